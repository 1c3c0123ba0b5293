"""The CPU fast path against MLX's own operations and the float64 reference.

run_network takes the fused kernels on the CPU and MLX's own operations with
--plain. The short chunks run on every kernel build. One full 1101-frame chunk
takes the native fast path alone, through one layer pair, against the
reference; repeated full chunks in one process are in test_service_requests.py.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402
from network_helpers import (  # noqa: E402
    TOLERANCE, assert_matches_plain_path, each_build, relative_error, run_network)


def chunk_of(frames, seed):
    return np.random.default_rng(seed).standard_normal((1, frames, 4100)).astype(np.float32)


@pytest.fixture(scope="module")
def once():
    """once(key, compute): compute()'s result, computed the first time `key` comes. What
    every kernel build is compared with is computed for the first build only."""
    results = {}

    def get(key, compute):
        if key not in results:
            results[key] = compute()
        return results[key]

    return get


# 62 frames: the time blocks then attend over as many positions as the freq
# blocks, whose sequences are always the 62 bands.
@each_build
@pytest.mark.parametrize("frames", [1, 2, 37, 62])
def test_fast_path_matches_plain_path_and_reference(network_checkpoint, network_weights, once,
                                                    tmp_path, frames, build):
    chunk = chunk_of(frames, frames)
    fast = run_network(network_checkpoint, chunk, tmp_path, build=build)
    plain, expected = once(("plain and reference", frames), lambda: (
        run_network(network_checkpoint, chunk, tmp_path, "--plain"),
        reference.forward(chunk, network_weights)))
    assert fast.dtype == np.float32 and fast.shape == (3, frames, 4100)
    assert relative_error(fast, plain) <= TOLERANCE
    assert relative_error(fast, expected) <= TOLERANCE
    assert relative_error(plain, expected) <= TOLERANCE


@each_build
def test_loud_and_silent_bands(network_checkpoint, network_weights, once, tmp_path, build):
    # Silent bands meet the norm's floor; loud ones push the activations far out.
    chunk = chunk_of(5, 3) * np.float32(1e4)
    chunk[..., :200] = 0.0
    chunk[..., 3000:3100] = np.float32(1e-20)
    fast = run_network(network_checkpoint, chunk, tmp_path, build=build)
    expected = once("loud and silent", lambda: reference.forward(chunk, network_weights))
    assert np.all(np.isfinite(fast))
    assert relative_error(fast, expected) <= TOLERANCE


def test_full_chunk(network_checkpoint, network_weights, tmp_path):
    # The length of every request: the time blocks attend over 1101 frames.
    # One layer pair, because the float64 reference spends minutes on each; the
    # whole stack is compared above at shorter lengths.
    chunk = chunk_of(1101, 1101)
    fast = run_network(network_checkpoint, chunk, tmp_path, "--layer-pairs", "1")
    assert fast.shape == (3, 1101, 4100)
    assert relative_error(fast, reference.forward(chunk, network_weights, layer_pairs=1)) <= TOLERANCE


INF, NAN = np.float32(np.inf), np.float32(np.nan)

# Chunks whose values sit at the edges of float32 and of every step: squares
# that overflow or vanish in the norms, silent frames, infinities and NaN.
# Each case writes `value` over the given values of every frame, or of one.
EDGE_CASES = {
    "all zero": (slice(None), slice(None), np.float32(0)),
    "tiny values": (slice(None), slice(0, 4100, 3), np.float32(1e-30)),
    "tiny negative band": (slice(None), slice(8, 16), np.float32(-1e-30)),
    "huge values": (slice(None), slice(1, 4100, 5), np.float32(1e30)),
    "huge negative band": (slice(None), slice(400, 448), np.float32(-1e30)),
    "one infinite value": (1, 2000, INF),
    "negative infinity over a band": (0, slice(96, 144), -INF),
    "one NaN": (2, 5, NAN),
}


@each_build
@pytest.mark.parametrize("case", EDGE_CASES)
def test_fast_path_equals_plain_path_at_the_edges(network_checkpoint, once, tmp_path, case, build):
    frames, values, value = EDGE_CASES[case]
    chunk = chunk_of(3, 5)
    chunk[0, frames, values] = value
    fast = run_network(network_checkpoint, chunk, tmp_path, build=build)
    plain = once(("plain", case), lambda: run_network(network_checkpoint, chunk, tmp_path, "--plain"))
    assert_matches_plain_path(fast, plain)
