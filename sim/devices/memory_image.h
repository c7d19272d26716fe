// Contents of a non-volatile memory (the NOR flash, the serial flash) kept in
// a file between runs: a raw image, byte 0 of the file at address 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Fills `contents` (its size is the device's) from the file at `path`. A file
// shorter than the device leaves the rest erased (0xFF); a missing file
// leaves it all erased and sets `missing` (the image is created when saved).
// False with a one-line error for a file longer than the device or one that
// cannot be read; `contents` is then all erased.
bool load_memory_image(const std::string& path, std::vector<uint8_t>& contents,
                       const std::string& what, bool& missing, std::string& error);

// Writes the whole of `contents` to `path`: to a temporary file beside it
// first, renamed over `path` once complete, so that a failed save never
// leaves half an image. False with a one-line error.
bool save_memory_image(const std::string& path, const std::vector<uint8_t>& contents,
                       const std::string& what, std::string& error);

} // namespace sim
