"""The CPU fast path against MLX's own operations and the float64 reference.

run_network takes the fused kernels on the CPU and MLX's own operations with
--plain; the service runs a full 1101-frame chunk twice in one process.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402
from service_helpers import REQUEST_BYTES, RESPONSE_BYTES, header, run_parlune, split_frames  # noqa: E402

BUILD = Path(os.environ.get("PARLUNE_BUILD_DIR", "build"))
TOLERANCE = 1e-4
FULL_FRAMES = REQUEST_BYTES // (4 * 4100)


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    # Widths that are no multiple of a vector length leave every kernel a tail.
    path = tmp_path_factory.mktemp("checkpoint") / "narrow.safetensors"
    subprocess.run([BUILD / "make_checkpoint", "--out", path, "--hidden", "40",
                    "--mask-hidden", "20", "--seed", "11"], check=True)
    return path


@pytest.fixture(scope="module")
def weights(checkpoint):
    return reference.read_safetensors(checkpoint)


def run_network(checkpoint, chunk, folder, *flags):
    source, result = folder / "chunk.npy", folder / "masks.npy"
    np.save(source, chunk)
    subprocess.run([BUILD / "run_network", "--checkpoint", checkpoint, "--input", source,
                    "--output", result, *flags], check=True)
    return np.load(result)


def relative_error(actual, expected):
    return np.max(np.abs(actual - expected)) / np.max(np.abs(expected))


def chunk_of(frames, seed):
    return np.random.default_rng(seed).standard_normal((1, frames, 4100)).astype(np.float32)


# 62 frames: the time blocks then attend over as many positions as the freq
# blocks, whose sequences are always the 62 bands.
@pytest.mark.parametrize("frames", [1, 2, 37, 62])
def test_fast_path_matches_plain_path_and_reference(checkpoint, weights, tmp_path, frames):
    chunk = chunk_of(frames, frames)
    fast = run_network(checkpoint, chunk, tmp_path)
    plain = run_network(checkpoint, chunk, tmp_path, "--plain")
    expected = reference.forward(chunk, weights)
    assert fast.dtype == np.float32 and fast.shape == (3, frames, 4100)
    assert relative_error(fast, plain) <= TOLERANCE
    assert relative_error(fast, expected) <= TOLERANCE
    assert relative_error(plain, expected) <= TOLERANCE


def test_loud_and_silent_bands(checkpoint, weights, tmp_path):
    # Silent bands meet the norm's floor; loud ones push the activations far out.
    chunk = chunk_of(5, 3) * np.float32(1e4)
    chunk[..., :200] = 0.0
    chunk[..., 3000:3100] = np.float32(1e-20)
    fast = run_network(checkpoint, chunk, tmp_path)
    assert np.all(np.isfinite(fast))
    assert relative_error(fast, reference.forward(chunk, weights)) <= TOLERANCE


def in_groups(attention):
    """The reference's attention a group of sequences at a time, its float64 scores within 0.5 GB."""
    def grouped(x, w, prefix):
        length = x.shape[1]
        size = max(1, int(0.5e9 // (8 * reference.HEADS * length * length)))
        return np.concatenate([attention(x[i:i + size], w, prefix) for i in range(0, len(x), size)])
    return grouped


def test_full_chunk_twice_in_one_process(checkpoint, weights, monkeypatch):
    chunk = chunk_of(FULL_FRAMES, 1101)
    request = header(REQUEST_BYTES) + chunk.tobytes()
    result = run_parlune([checkpoint], stdin=request * 2, timeout=600)
    assert result.returncode == 0, result.stderr
    ready, first, second = split_frames(result.stdout)
    assert ready == b"" and len(first) == RESPONSE_BYTES
    assert first == second
    masks = np.frombuffer(first, dtype="<f4").reshape(3, FULL_FRAMES, 4100)
    monkeypatch.setattr(reference, "attention", in_groups(reference.attention))
    assert relative_error(masks, reference.forward(chunk, weights)) <= TOLERANCE
