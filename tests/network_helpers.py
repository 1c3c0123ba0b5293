"""Running tools/run_network on a chunk and comparing masks, for the network tests."""

import os
import subprocess

import numpy as np
import pytest

from service_helpers import BUILD_DIR

TOLERANCE = 1e-4  # relative to the largest reference value

# The kernel builds of run_network this machine runs: the native one, and
# those ctest names in PARLUNE_VARIANTS (run_network-NAME).
BUILDS = ["native", *os.environ.get("PARLUNE_VARIANTS", "").split()]
each_build = pytest.mark.parametrize("build", BUILDS)


def run_network(checkpoint, chunk, folder, *flags, build="native"):
    program = "run_network" if build == "native" else f"run_network-{build}"
    source, result = folder / "chunk.npy", folder / "masks.npy"
    np.save(source, chunk)
    subprocess.run([BUILD_DIR / program, "--checkpoint", checkpoint, "--input", source,
                    "--output", result, *flags], check=True)
    return np.load(result)


def relative_error(actual, expected):
    return np.max(np.abs(actual - expected)) / np.max(np.abs(expected))


def assert_matches_plain_path(actual, expected):
    """NaN and infinities where `expected` has them; finite values within the
    tolerance of the largest finite expected magnitude."""
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    infinite = np.isinf(expected)
    np.testing.assert_array_equal(actual[infinite], expected[infinite])
    finite = np.isfinite(expected)
    assert np.all(np.isfinite(actual[finite]))
    if finite.any():
        scale = max(np.max(np.abs(expected[finite])), np.finfo(np.float32).tiny)
        assert np.max(np.abs(actual[finite] - expected[finite])) / scale <= TOLERANCE
