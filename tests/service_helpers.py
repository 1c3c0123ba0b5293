"""Running the built parlune binary over real pipes."""

import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

BUILD_DIR = Path(os.environ.get("PARLUNE_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
PARLUNE = BUILD_DIR / "parlune"
MAKE_CHECKPOINT = BUILD_DIR / "make_checkpoint"

REQUEST_BYTES = 18_056_400
RESPONSE_BYTES = 54_169_200
READY_FRAME = b"\x00\x00\x00\x00"
# ru_maxrss counts kilobytes on Linux and bytes on macOS.
MAXRSS_UNIT = 1 if sys.platform == "darwin" else 1024
STATS_KEYS = {"footprint", "peakFootprint", "mlxPeak", "mlxCache"}

# A guard against hangs only; every run here ends in well under a second.
TIMEOUT = 120


def header(count):
    return struct.pack("<I", count)


def run_parlune(args, stdin=b"", **options):
    """Runs parlune to its end with `stdin` as its whole input (bytes or a descriptor)."""
    if isinstance(stdin, bytes):
        options["input"] = stdin
    else:
        options["stdin"] = stdin
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    options.setdefault("timeout", TIMEOUT)
    return subprocess.run([PARLUNE, *map(os.fspath, args)], **options)


def wait_for(pid):
    """Waits for the child `pid` to end (killing it after TIMEOUT); returns its exit status and
    resource usage."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status), usage
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    raise AssertionError(f"process {pid} still ran after {TIMEOUT} s")


# Runs the program in its arguments as its own child, then writes the child's
# exit status and peak resident memory (ru_maxrss) to the file named first.
# A process forked from the test process would count the test's memory as its
# own; one forked from this small interpreter counts only its own.
MEASURING_PARENT = ("import os, sys\n"
                    "pid = os.fork()\n"
                    "if pid == 0:\n"
                    "    os.execv(sys.argv[2], sys.argv[2:])\n"
                    "_, status, usage = os.wait4(pid, 0)\n"
                    "with open(sys.argv[1], 'w') as f:\n"
                    "    f.write(f'{os.waitstatus_to_exitcode(status)} {usage.ru_maxrss}')\n")


def run_measuring_memory(args, folder):
    """Runs parlune on empty input; returns the result, with parlune's exit status, and its own peak
    resident memory in bytes."""
    measured = folder / "measured"
    result = subprocess.run([sys.executable, "-c", MEASURING_PARENT, measured, PARLUNE,
                             *map(os.fspath, args)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    status, peak = map(int, measured.read_text().split())
    result.returncode = status
    return result, peak * MAXRSS_UNIT


def run_leaving_input(args, data, **options):
    """Runs parlune on a pipe holding `data`; returns the result and the bytes it left unread."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, data)
        os.close(write_end)
        result = run_parlune(args, stdin=read_end, **options)
        return result, os.read(read_end, len(data) + 1)
    finally:
        os.close(read_end)


def split_frames(stream):
    """The payloads of the frames that make up `stream`, which must end after a whole frame."""
    payloads, offset = [], 0
    while offset < len(stream):
        (count,) = struct.unpack_from("<I", stream, offset)
        payloads.append(stream[offset + 4:offset + 4 + count])
        offset += 4 + count
    assert offset == len(stream), "the output ends inside a frame"
    return payloads


def only_line(stderr):
    """The one JSON object of a stderr that holds exactly one line."""
    assert stderr.endswith(b"\n") and stderr.count(b"\n") == 1, stderr
    return json.loads(stderr)


def make_checkpoint(path, hidden, mask_hidden, seed=0):
    subprocess.run(
        [MAKE_CHECKPOINT, "--out", path, "--hidden", str(hidden), "--mask-hidden", str(mask_hidden),
         "--seed", str(seed)],
        check=True, timeout=TIMEOUT)
    return Path(path)

