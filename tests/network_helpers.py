"""Running tools/run_network on a chunk and comparing masks, for the network tests."""

import subprocess

import numpy as np

from service_helpers import BUILD_DIR

TOLERANCE = 1e-4  # relative to the largest reference value


def run_network(checkpoint, chunk, folder, *flags):
    source, result = folder / "chunk.npy", folder / "masks.npy"
    np.save(source, chunk)
    subprocess.run([BUILD_DIR / "run_network", "--checkpoint", checkpoint, "--input", source,
                    "--output", result, *flags], check=True)
    return np.load(result)


def relative_error(actual, expected):
    return np.max(np.abs(actual - expected)) / np.max(np.abs(expected))
