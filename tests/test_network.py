"""run_network's masks against the float64 reference on a small synthetic checkpoint."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402
from network_helpers import TOLERANCE, each_build, relative_error, run_network  # noqa: E402
from service_helpers import make_checkpoint  # noqa: E402


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    return make_checkpoint(tmp_path_factory.mktemp("checkpoint") / "small.safetensors", 32, 24, seed=7)


@pytest.fixture(scope="module")
def weights(checkpoint):
    return reference.read_safetensors(checkpoint)


@each_build
@pytest.mark.parametrize("frames", [1, 2, 13])
def test_masks_match_reference(checkpoint, weights, tmp_path, frames, build):
    chunk = np.random.default_rng(frames).standard_normal((1, frames, 4100)).astype(np.float32)
    masks = run_network(checkpoint, chunk, tmp_path, build=build)
    expected = reference.forward(chunk, weights)
    error = relative_error(masks, expected)
    print(f"{build}, T = {frames}: worst relative error {error:.3e}")
    assert masks.dtype == np.float32
    assert masks.shape == (3, frames, 4100)
    assert error <= TOLERANCE


def test_sources_follow_estimators_0_1_3(checkpoint, weights, tmp_path):
    chunk = np.random.default_rng(99).standard_normal((1, 2, 4100)).astype(np.float32)
    masks = run_network(checkpoint, chunk, tmp_path)
    with_estimator_2 = reference.forward(chunk, weights, estimators=(0, 1, 2))
    assert relative_error(masks[:2], with_estimator_2[:2]) <= TOLERANCE
    assert relative_error(masks[2], with_estimator_2[2]) > 0.1
