#pragma once

// Frames on standard input and output: a 4-byte little-endian byte count,
// then that many payload bytes. No buffering lies between these routines and
// descriptors 0 and 1.

#include <cstddef>
#include <cstdint>
#include <span>

namespace parlune {

// Fills `destination` with the next `count` bytes of standard input and never
// reads past them. False when the input ends first; a read error is reported
// and ends the process.
bool readExactly(std::int64_t count, void* destination);

// Writes every byte to standard output; a failed write ends the process
// silently with status 0.
void writeAll(std::span<const std::byte> bytes);

// Writes the payload's byte count, then the payload.
void writeFrame(std::span<const std::byte> payload);

}  // namespace parlune
