"""run_network's masks against the float64 reference on a small synthetic checkpoint."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402

BUILD = Path(os.environ.get("PARLUNE_BUILD_DIR", "build"))
TOLERANCE = 1e-4


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    path = tmp_path_factory.mktemp("checkpoint") / "small.safetensors"
    subprocess.run([BUILD / "make_checkpoint", "--out", path, "--hidden", "32",
                    "--mask-hidden", "24", "--seed", "7"], check=True)
    return path


@pytest.fixture(scope="module")
def weights(checkpoint):
    return reference.read_safetensors(checkpoint)


def run_network(checkpoint, chunk, folder):
    source, result = folder / "chunk.npy", folder / "masks.npy"
    np.save(source, chunk)
    subprocess.run([BUILD / "run_network", "--checkpoint", checkpoint, "--input", source,
                    "--output", result], check=True)
    return np.load(result)


def relative_error(actual, expected):
    return np.max(np.abs(actual - expected)) / np.max(np.abs(expected))


@pytest.mark.parametrize("frames", [1, 2, 13])
def test_masks_match_reference(checkpoint, weights, tmp_path, frames):
    chunk = np.random.default_rng(frames).standard_normal((1, frames, 4100)).astype(np.float32)
    masks = run_network(checkpoint, chunk, tmp_path)
    expected = reference.forward(chunk, weights)
    error = relative_error(masks, expected)
    print(f"T = {frames}: worst relative error {error:.3e}")
    assert masks.dtype == np.float32
    assert masks.shape == (3, frames, 4100)
    assert error <= TOLERANCE


def test_sources_follow_estimators_0_1_3(checkpoint, weights, tmp_path):
    chunk = np.random.default_rng(99).standard_normal((1, 2, 4100)).astype(np.float32)
    masks = run_network(checkpoint, chunk, tmp_path)
    with_estimator_2 = reference.forward(chunk, weights, estimators=(0, 1, 2))
    assert relative_error(masks[:2], with_estimator_2[:2]) <= TOLERANCE
    assert relative_error(masks[2], with_estimator_2[2]) > 0.1
