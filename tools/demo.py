"""Runs parlune the way the application does: start it on a synthetic
checkpoint, wait for its ready frame, send one random spectrogram chunk and
time the answer.

    tools/setup.sh && .venv/bin/python tools/demo.py
"""

import argparse
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
FRAMES, VALUES, SOURCES = 1101, 4100, 3
RESPONSE_BYTES = SOURCES * FRAMES * VALUES * 4


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hidden", type=int, default=1536, help="feed-forward hidden width (default: full size)")
    parser.add_argument("--mask-hidden", type=int, default=1536, help="mask-head hidden width (default: full size)")
    parser.add_argument("--seed", type=int, default=0, help="checkpoint and chunk seed")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build", help="where parlune and make_checkpoint are")
    return parser.parse_args()


def cached_checkpoint(arguments):
    """The synthetic checkpoint for these widths, written once into .cache/."""
    cache = ROOT / ".cache"
    path = cache / f"checkpoint-h{arguments.hidden}-m{arguments.mask_hidden}-s{arguments.seed}.safetensors"
    if not path.exists():
        cache.mkdir(exist_ok=True)
        partial = path.with_suffix(".partial.safetensors")  # an interrupted run leaves no usable file
        print(f"writing {path.name} ...", flush=True)
        subprocess.run([arguments.build_dir / "make_checkpoint", "--out", partial, "--hidden", str(arguments.hidden),
                        "--mask-hidden", str(arguments.mask_hidden), "--seed", str(arguments.seed)], check=True)
        partial.rename(path)
    return path


def read_exactly(stream, count):
    data = stream.read(count)
    if len(data) != count:
        raise EOFError(f"parlune's output ended after {len(data)} of {count} bytes")
    return data


def read_frame(stream):
    (count,) = struct.unpack("<I", read_exactly(stream, 4))
    return read_exactly(stream, count)


def main():
    arguments = parse_arguments()
    checkpoint = cached_checkpoint(arguments)
    chunk = np.random.default_rng(arguments.seed).standard_normal((1, FRAMES, VALUES), dtype=np.float32)
    started = time.perf_counter()
    with subprocess.Popen([arguments.build_dir / "parlune", checkpoint], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as parlune:
        try:
            if read_frame(parlune.stdout) != b"":
                raise RuntimeError("the first frame was not the ready frame")
            ready = time.perf_counter()
            print(f"ready after {ready - started:.2f} s", flush=True)
            parlune.stdin.write(struct.pack("<I", chunk.nbytes) + chunk.astype("<f4").tobytes())
            parlune.stdin.flush()
            response = read_frame(parlune.stdout)
            answered = time.perf_counter()
        except (EOFError, BrokenPipeError) as error:
            sys.exit(f"parlune stopped ({error}); its report is above")
        finally:
            parlune.stdin.close()
    if len(response) != RESPONSE_BYTES:
        sys.exit(f"the response holds {len(response)} bytes, not {RESPONSE_BYTES}")
    masks = np.frombuffer(response, dtype="<f4").reshape(SOURCES, FRAMES, VALUES)
    print(f"one chunk of {FRAMES} frames answered in {answered - ready:.2f} s "
          f"({len(response)} bytes, {np.isfinite(masks).mean():.0%} finite)")


if __name__ == "__main__":
    main()
