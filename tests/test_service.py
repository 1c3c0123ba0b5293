"""The service process driven through real pipes: command line, request
framing, faults, probe mode and the statistics report."""

import copy
import ctypes
import os
import struct
import subprocess
import sys

import pytest

from safetensors_file import join_parts, read_parts
from service_helpers import (PARLUNE, READY_FRAME, REQUEST_BYTES, STATS_KEYS, TIMEOUT, header,
                             only_line, run_leaving_input, run_measuring_memory, run_parlune, wait_for)

USAGE = "Usage: parlune WEIGHTS.safetensors [--stats]"
LOAD_FAILURE = "Couldn't load the stem model: "


@pytest.fixture
def weights_dir(tmp_path, small_checkpoint):
    """A working directory with good weights under refused names, and broken files."""
    for name in ("weights.bin", "weights", "weights.SAFETENSORS", "-v"):
        (tmp_path / name).symlink_to(small_checkpoint)
    (tmp_path / "good.safetensors").symlink_to(small_checkpoint)
    (tmp_path / "empty.safetensors").write_bytes(struct.pack("<Q", 2) + b"{}")
    (tmp_path / "truncated.safetensors").write_bytes(small_checkpoint.read_bytes()[:-1000])
    return tmp_path


@pytest.mark.parametrize("args, status, message", [
    ([], 2, USAGE),
    (["--stats"], 2, USAGE),
    (["--probe", "--stats"], 2, USAGE),
    (["--stats", "--probe"], 2, USAGE),
    (["weights.bin"], 1, LOAD_FAILURE + 'unknownExtension("bin")'),
    (["weights"], 1, LOAD_FAILURE + 'unknownExtension("")'),
    (["weights.SAFETENSORS"], 1, LOAD_FAILURE + 'unknownExtension("SAFETENSORS")'),
    (["-v", "good.safetensors"], 1, LOAD_FAILURE + 'unknownExtension("")'),
    (["--stats", "--STATS", "weights.bin", "good.safetensors"], 1, LOAD_FAILURE + 'unknownExtension("bin")'),
    (["--probe", "weights.bin"], 1, LOAD_FAILURE + 'unknownExtension("bin")'),
    (["empty.safetensors"], 1, LOAD_FAILURE + "Missing weight band_split.to_features.0.0.gamma"),
])
def test_refused_start(weights_dir, args, status, message):
    result = run_parlune(args, cwd=weights_dir)
    assert (result.returncode, result.stdout) == (status, b"")
    assert only_line(result.stderr) == {"error": message}


def quoted(text):
    """A load-failure detail: in quotation marks, with \\, " and ' escaped by a backslash."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'")
    return f'"{escaped}"'


@pytest.mark.parametrize("name", ["missing.safetensors", "it's \"quoted\" \\ here.safetensors"])
def test_missing_file_is_resolved_from_the_working_directory(tmp_path, name):
    result = run_parlune([name], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    detail = f"[load_safetensors] Failed to open file {tmp_path / name}"
    assert only_line(result.stderr) == {"error": f"{LOAD_FAILURE}caught({quoted(detail)})"}


def test_message_with_invalid_utf8_is_still_json(tmp_path):
    result = run_parlune([b"not utf-8 \xff.safetensors"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    assert "not utf-8 \ufffd.safetensors" in only_line(result.stderr)["error"]


def test_truncated_file_is_a_load_failure(weights_dir):
    result = run_parlune(["truncated.safetensors"], cwd=weights_dir)
    assert (result.returncode, result.stdout) == (1, b"")
    message = only_line(result.stderr)["error"]
    assert message.startswith(LOAD_FAILURE + 'caught("') and message.endswith('")')
    assert "run past the end of the data" in message


GAMMA = "final_norm.gamma"
BAND_WEIGHT = "band_split.to_features.0.1.weight"  # [384, 8]
LAST_IN_DATA = "band_split.to_features.0.0.gamma"


def edited(name, value=None, **fields):
    """An edit of the header's entry `name`: replaced by `value`, or with `fields` replaced or added."""
    def edit(header, data):
        header[name] = value if value is not None else {**header.get(name, {}), **fields}
        return join_parts(header, data)
    return edit


def overlapping_gamma(header, data):
    begin = header[GAMMA]["data_offsets"][0]
    return edited("extra", dtype="F32", shape=[1], data_offsets=[begin + 4, begin + 8])(header, data)


def rewritten(raw=None, length=None):
    """An edit that writes the header as the bytes `raw` (unchanged when None) and the length
    field as `length`."""
    return lambda header, data: join_parts(header if raw is None else raw, data, length)


def caught(detail):
    return f'caught("{detail}")'


# Headers of the small checkpoint, edited; the data stays as it is. {data} and
# {size} stand for the byte counts of the data and of the whole file.
EDITED_HEADERS = [
    pytest.param(edited(GAMMA, shape=[-1, -384]),
                 caught(f"{GAMMA}: shape holds the negative size -1"), id="negative size"),
    pytest.param(edited("extra", dtype="F32", shape=[-4], data_offsets=[0, 2**64 - 16]),
                 caught("extra: shape holds the negative size -4"), id="negative size, huge offsets"),
    pytest.param(edited(BAND_WEIGHT, shape=[2**32 + 384, 8]),
                 caught(f"{BAND_WEIGHT}: shape size 4294967680 exceeds 2147483647"),
                 id="size beyond 32 bits"),
    pytest.param(edited("extra", dtype="F32", shape=[65536] * 4, data_offsets=[0, 0]),
                 caught("extra: shape and dtype F32 need 2^64 bytes or more"),
                 id="byte count beyond 64 bits"),
    pytest.param(edited(GAMMA, data_offsets=[1536, 0]),
                 caught(f"{GAMMA}: data_offsets [1536, 0] run backwards"), id="reversed offsets"),
    pytest.param(edited(GAMMA, data_offsets=[2**40, 2**40 + 1536]),
                 caught(f"{GAMMA}: data_offsets [1099511627776, 1099511629312] run past the end of "
                        "the data ({data} bytes)"), id="offsets past the data"),
    pytest.param(edited(LAST_IN_DATA, data_offsets=[2**64 - 64, 2**64 - 32]),
                 caught(f"{LAST_IN_DATA}: data_offsets [18446744073709551552, 18446744073709551584] "
                        "run past the end of the data ({data} bytes)"), id="offsets wrapping around"),
    pytest.param(overlapping_gamma, caught(f"{GAMMA} and extra overlap"), id="overlapping tensors"),
    pytest.param(edited(GAMMA, shape=[383]),
                 caught(f"{GAMMA}: data_offsets hold 1536 bytes, but shape and dtype F32 need 1532"),
                 id="offsets not matching the shape"),
    pytest.param(rewritten(length=2**64 - 1),
                 caught("the header length 18446744073709551615 runs past the end of the "
                        "{size}-byte file"), id="header length past the file"),
    pytest.param(rewritten(b"[]"), caught("the header is not a JSON object"),
                 id="header not an object"),
    pytest.param(rewritten(b'{"a":'), caught("the header is not valid JSON at byte 5"),
                 id="not JSON"),
    pytest.param(edited(GAMMA, [0]), caught(f"{GAMMA}: not an object"),
                 id="entry not an object"),
    pytest.param(edited("__metadata__", {"format": 1}),
                 caught("__metadata__ is not a map of strings"), id="metadata not text"),
    pytest.param(rewritten(b'{"x":{"extra":' + b"[" * 20_000_000),
                 caught("the header nests deeper than 64 levels"), id="20 MB of nesting"),
    pytest.param(rewritten(b'{"x":{"shape":[[1]]}}'), caught("x: shape is not a list of sizes"),
                 id="nested shape"),
    pytest.param(edited(GAMMA, dtype="X9"), caught("[safetensor] unsupported dtype X9"),
                 id="dtype left to MLX"),
]


@pytest.fixture(scope="module")
def checkpoint_parts(small_checkpoint):
    return read_parts(small_checkpoint)


def expect_refused_from_header(path, description):
    result, peak_memory = run_measuring_memory([path], path.parent)
    assert (result.returncode, result.stdout) == (1, b"")
    assert only_line(result.stderr) == {"error": LOAD_FAILURE + description}
    # Refused from the header alone: nothing near the sizes it claims is allocated.
    assert peak_memory < 300 * 2**20


@pytest.mark.parametrize("edit, description", EDITED_HEADERS)
def test_edited_header_is_refused(checkpoint_parts, tmp_path, edit, description):
    header, data = checkpoint_parts
    path = tmp_path / "edited.safetensors"
    path.write_bytes(edit(copy.deepcopy(header), data))
    expect_refused_from_header(path, description.format(data=len(data), size=path.stat().st_size))


@pytest.mark.parametrize("size", [200_000_000, 2**40], ids=["200 MB", "1 TiB"])
def test_sparse_file_claiming_a_huge_header_is_refused(tmp_path, size):
    """A file that is one hole after its length field, which claims all the rest for the header."""
    path = tmp_path / "sparse.safetensors"
    with open(path, "wb") as file:
        file.write(struct.pack("<Q", size - 8))
        file.truncate(size)
    expect_refused_from_header(
        path, caught(f"the header length {size - 8} exceeds the limit of 100000000 bytes"))


# Members the format does not define, and an empty tensor, as other writers give them.
ACCEPTED_EDITS = [
    pytest.param(edited(GAMMA, extra={"nested": [1, {"deeper": [[[]]]}], "text": "x"}),
                 id="unknown fields nesting"),
    pytest.param(edited("__metadata__", {"format": "pt"}), id="metadata"),
    pytest.param(edited("empty", dtype="F32", shape=[0, 3], data_offsets=[0, 0]), id="empty tensor"),
]


@pytest.mark.parametrize("edit", ACCEPTED_EDITS)
def test_edited_header_still_loads(checkpoint_parts, tmp_path, edit):
    header, data = checkpoint_parts
    path = tmp_path / "edited.safetensors"
    path.write_bytes(edit(copy.deepcopy(header), data))
    result = run_parlune([path])
    assert (result.returncode, result.stdout, result.stderr) == (0, READY_FRAME, b"")


@pytest.mark.parametrize("received", [b"", b"\xd0", b"\xd0\x84", b"\xd0\x84\x13"])
def test_input_ending_before_a_whole_header_ends_normally(small_checkpoint, received):
    result = run_parlune([small_checkpoint], received)
    assert (result.returncode, result.stdout, result.stderr) == (0, READY_FRAME, b"")


@pytest.mark.parametrize("count", [0, REQUEST_BYTES - 1, REQUEST_BYTES + 1, 2**32 - 1])
def test_wrong_length_is_refused_before_the_payload(small_checkpoint, count):
    payload_start = b"payload bytes that must stay unread"
    result, unread = run_leaving_input([small_checkpoint, "--stats"], header(count) + payload_start)
    assert (result.returncode, result.stdout) == (2, READY_FRAME)
    assert only_line(result.stderr) == {"error": f"Expected a 18056400-byte spectrogram, got {count}"}
    assert unread == payload_start


@pytest.mark.parametrize("payload_bytes", [0, 1, REQUEST_BYTES - 1])
def test_request_ending_early(small_checkpoint, payload_bytes):
    result = run_parlune([small_checkpoint, "--stats"], header(REQUEST_BYTES) + bytes(payload_bytes))
    assert (result.returncode, result.stdout) == (1, READY_FRAME)
    assert only_line(result.stderr) == {"error": "The request ended early"}


def test_reader_of_stdout_gone_ends_silently(small_checkpoint):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = run_parlune([small_checkpoint, "--stats"], stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (0, b"")


def stdin_directory(tmp_path):
    return os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)


def stdin_write_only(tmp_path):
    return os.open(tmp_path / "input", os.O_WRONLY | os.O_CREAT)


@pytest.mark.parametrize("open_stdin", [stdin_directory, stdin_write_only])
def test_read_error(small_checkpoint, tmp_path, open_stdin):
    descriptor = open_stdin(tmp_path)
    try:
        result = run_parlune([small_checkpoint, "--stats"], stdin=descriptor)
    finally:
        os.close(descriptor)
    assert (result.returncode, result.stdout) == (1, READY_FRAME)
    assert only_line(result.stderr) == {"error": "Couldn't read the request"}


@pytest.mark.parametrize("closed, received, status, stdout, stderr", [
    (0, None, 1, READY_FRAME, b'{"error":"Couldn\'t read the request"}\n'),
    (1, b"", 0, None, b""),
])
def test_closed_standard_descriptor_keeps_its_meaning(small_checkpoint, closed, received, status, stdout,
                                                      stderr):
    streams = {"stdin": received, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    streams[("stdin", "stdout", "stderr")[closed]] = None  # inherited, then closed
    result = run_parlune([small_checkpoint], **streams, preexec_fn=lambda: os.close(closed))
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


def access_mode(pid, descriptor):
    """O_RDONLY, O_WRONLY or O_RDWR: how the process holds the descriptor."""
    with open(f"/proc/{pid}/fdinfo/{descriptor}") as info:
        flags = next(line for line in info if line.startswith("flags:")).split()[1]
    return int(flags, 8) & os.O_ACCMODE


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="descriptors are read from /proc")
def test_closed_stderr_stays_reserved(small_checkpoint):
    """Standard error closed at start is held read-only on /dev/null while requests are served, so no
    file takes its number, and a report is lost without changing the exit status."""
    process = subprocess.Popen([PARLUNE, small_checkpoint], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               preexec_fn=lambda: os.close(2))
    try:
        assert process.stdout.read(4) == READY_FRAME  # now waiting for a request
        assert os.readlink(f"/proc/{process.pid}/fd/2") == os.devnull
        assert access_mode(process.pid, 2) == os.O_RDONLY
        process.stdin.write(header(0))
        process.stdin.close()
        assert process.wait(timeout=TIMEOUT) == 2
        assert process.stdout.read() == b""
    finally:
        process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()


# Starts parlune as its own child, tells its pid on stderr and waits for it.
INTERMEDIATE = ("import subprocess, sys\n"
                "child = subprocess.Popen(sys.argv[1:])\n"
                "print(child.pid, file=sys.stderr, flush=True)\n"
                "child.wait()\n")
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def adopt_orphans():
    """Makes this test process the one that adopts orphaned descendants, so their status can be read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.skip("cannot adopt orphans here")
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="adopting orphans is Linux-only")
def test_ends_with_its_parent(small_checkpoint, adopt_orphans):
    parent = subprocess.Popen([sys.executable, "-c", INTERMEDIATE, PARLUNE, small_checkpoint, "--stats"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pid = int(parent.stderr.readline())
        assert parent.stdout.read(4) == READY_FRAME  # now waiting for a request
        parent.kill()
        parent.wait()
        assert wait_for(pid)[0] == 0
        assert parent.stdout.read() == b"" and parent.stderr.read() == b""
    finally:
        parent.stdin.close()
        parent.stdout.close()
        parent.stderr.close()


def test_probe(tmp_path):
    pending = b"never read"
    read_end, write_end = os.pipe()
    os.write(write_end, pending)
    try:
        # The write end stays open: the probe must end without waiting for input.
        result = run_parlune(["--probe"], stdin=read_end, cwd=tmp_path)
        unread = os.read(read_end, len(pending) + 1)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert (result.returncode, result.stdout, result.stderr) == (0, b'{"ok":true}\n', b"")
    assert unread == pending


def stats_of(result):
    assert (result.returncode, result.stdout) == (0, READY_FRAME)
    report = only_line(result.stderr)
    assert set(report) == STATS_KEYS
    assert all(type(value) is int and value >= 0 for value in report.values())
    return report


@pytest.mark.parametrize("flags_before, flags_after", [
    (["--stats"], []),
    ([], ["--stats"]),
    (["--stats"], ["--stats"]),
])
@pytest.mark.parametrize("received", [b"", b"\xd0\x84"])
def test_stats_report(small_checkpoint, flags_before, flags_after, received):
    stats_of(run_parlune([*flags_before, small_checkpoint, *flags_after], received))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the footprint is read from /proc")
def test_stats_footprint_is_plausible(small_checkpoint):
    report = stats_of(run_parlune([small_checkpoint, "--stats"]))
    assert 0 < report["footprint"] <= report["peakFootprint"]
    # The weights were read and evaluated, so both counts hold them.
    weight_bytes = small_checkpoint.stat().st_size // 2
    assert report["peakFootprint"] > weight_bytes and report["mlxPeak"] > weight_bytes


@pytest.mark.parametrize("flag", ["--STATS", "--stats=1", "-stats"])
def test_no_stats_without_the_exact_flag(small_checkpoint, flag):
    result = run_parlune([small_checkpoint, flag])
    assert (result.returncode, result.stdout, result.stderr) == (0, READY_FRAME, b"")
