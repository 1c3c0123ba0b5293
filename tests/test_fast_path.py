"""The CPU fast path against MLX's own operations and the float64 reference.

run_network takes the fused kernels on the CPU and MLX's own operations with
--plain. The short chunks run on every kernel build. One full 1101-frame chunk
takes the native fast path alone, through one layer pair, against the
reference; repeated full chunks in one process are in test_service_requests.py.
"""

import functools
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
    # Widths that are no multiple of a vector length leave every kernel a tail.
    return make_checkpoint(tmp_path_factory.mktemp("checkpoint") / "narrow.safetensors", 40, 20, seed=11)


@pytest.fixture(scope="module")
def weights(checkpoint):
    return reference.read_safetensors(checkpoint)


def chunk_of(frames, seed):
    return np.random.default_rng(seed).standard_normal((1, frames, 4100)).astype(np.float32)


@pytest.fixture(scope="module")
def plain_and_reference(checkpoint, weights, tmp_path_factory):
    """frames -> (plain path's masks, reference masks) for chunk_of(frames, frames), computed
    once for all kernel builds."""
    folder = tmp_path_factory.mktemp("plain")

    @functools.cache
    def masks(frames):
        chunk = chunk_of(frames, frames)
        return run_network(checkpoint, chunk, folder, "--plain"), reference.forward(chunk, weights)

    return masks


# 62 frames: the time blocks then attend over as many positions as the freq
# blocks, whose sequences are always the 62 bands.
@each_build
@pytest.mark.parametrize("frames", [1, 2, 37, 62])
def test_fast_path_matches_plain_path_and_reference(checkpoint, plain_and_reference, tmp_path,
                                                    frames, build):
    fast = run_network(checkpoint, chunk_of(frames, frames), tmp_path, build=build)
    plain, expected = plain_and_reference(frames)
    assert fast.dtype == np.float32 and fast.shape == (3, frames, 4100)
    assert relative_error(fast, plain) <= TOLERANCE
    assert relative_error(fast, expected) <= TOLERANCE
    assert relative_error(plain, expected) <= TOLERANCE


@each_build
def test_loud_and_silent_bands(checkpoint, weights, tmp_path, build):
    # Silent bands meet the norm's floor; loud ones push the activations far out.
    chunk = chunk_of(5, 3) * np.float32(1e4)
    chunk[..., :200] = 0.0
    chunk[..., 3000:3100] = np.float32(1e-20)
    fast = run_network(checkpoint, chunk, tmp_path, build=build)
    assert np.all(np.isfinite(fast))
    assert relative_error(fast, reference.forward(chunk, weights)) <= TOLERANCE


def test_full_chunk(checkpoint, weights, tmp_path):
    # The length of every request: the time blocks attend over 1101 frames.
    # One layer pair, because the float64 reference spends minutes on each; the
    # whole stack is compared above at shorter lengths.
    chunk = chunk_of(1101, 1101)
    fast = run_network(checkpoint, chunk, tmp_path, "--layer-pairs", "1")
    assert fast.shape == (3, 1101, 4100)
    assert relative_error(fast, reference.forward(chunk, weights, layer_pairs=1)) <= TOLERANCE
