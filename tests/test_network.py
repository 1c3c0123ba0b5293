"""run_network's masks against the float64 reference on a small synthetic checkpoint."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402
from network_helpers import TOLERANCE, each_build, relative_error, run_network  # noqa: E402


@each_build
@pytest.mark.parametrize("frames", [1, 2, 13])
def test_masks_match_reference(network_checkpoint, network_weights, tmp_path, frames, build):
    chunk = np.random.default_rng(frames).standard_normal((1, frames, 4100)).astype(np.float32)
    masks = run_network(network_checkpoint, chunk, tmp_path, build=build)
    expected = reference.forward(chunk, network_weights)
    error = relative_error(masks, expected)
    print(f"{build}, T = {frames}: worst relative error {error:.3e}")
    assert masks.dtype == np.float32
    assert masks.shape == (3, frames, 4100)
    assert error <= TOLERANCE


def test_sources_follow_estimators_0_1_3(network_checkpoint, network_weights, tmp_path):
    chunk = np.random.default_rng(99).standard_normal((1, 2, 4100)).astype(np.float32)
    masks = run_network(network_checkpoint, chunk, tmp_path)
    with_estimator_2 = reference.forward(chunk, network_weights, estimators=(0, 1, 2))
    assert relative_error(masks[:2], with_estimator_2[:2]) <= TOLERANCE
    assert relative_error(masks[2], with_estimator_2[2]) > 0.1
