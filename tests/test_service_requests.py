"""Whole requests through the service process. Each is a full 1101-frame
forward pass, so these are kept apart from the quick process tests."""

import numpy as np
import pytest

import reference
from service_helpers import REQUEST_BYTES, RESPONSE_BYTES, STATS_KEYS, header, only_line, run_parlune, split_frames

FRAMES = 1101
TOLERANCE = 1e-4  # relative to the largest mask value
SLOW = 4 * 3600  # a hang guard sized for MLX's plain CPU path


def spectrogram_chunk(seed):
    return np.random.default_rng(seed).standard_normal((1, FRAMES, 4100)).astype("<f4")


def in_slices(block):
    """`block` run on a few sequences at a time, so 1101-frame attention scores stay small."""
    def sliced(x, w, prefix):
        step = max(1, 2**22 // x.shape[1] ** 2)
        return np.concatenate([block(x[i:i + step], w, prefix) for i in range(0, len(x), step)])
    return sliced


def test_two_requests_in_one_write(small_checkpoint, monkeypatch):
    chunks = [spectrogram_chunk(1), spectrogram_chunk(2)]
    result = run_parlune([small_checkpoint, "--stats"],
                         b"".join(header(REQUEST_BYTES) + chunk.tobytes() for chunk in chunks), timeout=SLOW)
    assert result.returncode == 0
    ready, *responses = split_frames(result.stdout)
    assert ready == b""
    assert [len(response) for response in responses] == [RESPONSE_BYTES, RESPONSE_BYTES]
    assert set(only_line(result.stderr)) == STATS_KEYS

    monkeypatch.setattr(reference, "block", in_slices(reference.block))
    expected = reference.forward(chunks[1], reference.read_safetensors(small_checkpoint))
    masks = np.frombuffer(responses[1], dtype="<f4").reshape(3, FRAMES, 4100)
    error = np.max(np.abs(masks - expected)) / np.max(np.abs(expected))
    print(f"worst relative error {error:.2e}")
    assert error <= TOLERANCE
