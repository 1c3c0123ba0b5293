"""Safetensors files in their parts: an 8-byte little-endian header length, the JSON header, the data."""

import json
import struct


def read_parts(path):
    """The header of the file at `path` as a dict, and its data bytes."""
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        return json.loads(f.read(length)), f.read()


def join_parts(header, data, length=None):
    """A file's bytes: `header` is a dict or raw header bytes; `length` replaces the length field."""
    raw = header if isinstance(header, bytes) else json.dumps(header).encode()
    return struct.pack("<Q", len(raw) if length is None else length) + raw + data
