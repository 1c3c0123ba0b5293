"""Whole requests through the service process. Each is a full 1101-frame
forward pass, so these are kept apart from the quick process tests."""

import numpy as np

from service_helpers import REQUEST_BYTES, RESPONSE_BYTES, STATS_KEYS, header, only_line, run_parlune, split_frames

FRAMES = 1101
SLOW = 1800  # a hang guard, not a timing check


def spectrogram_chunk(seed):
    return np.random.default_rng(seed).standard_normal((1, FRAMES, 4100)).astype("<f4")


def test_requests_in_one_write_are_answered_in_order(small_checkpoint):
    # A, B, A: answers in request order, and A's two answers bit-identical, so
    # nothing of one request leaks into the next. The masks' values are checked
    # against the float64 reference at small T in test_fast_path.py.
    first, second = spectrogram_chunk(1), spectrogram_chunk(2)
    chunks = [first, second, first]
    result = run_parlune([small_checkpoint, "--stats"],
                         b"".join(header(REQUEST_BYTES) + chunk.tobytes() for chunk in chunks), timeout=SLOW)
    assert result.returncode == 0
    ready, *responses = split_frames(result.stdout)
    assert ready == b""
    assert [len(response) for response in responses] == [RESPONSE_BYTES] * 3
    assert responses[0] == responses[2] != responses[1]
    assert set(only_line(result.stderr)) == STATS_KEYS

