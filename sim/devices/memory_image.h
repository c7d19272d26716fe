// Contents of a non-volatile memory (the NOR flash, the serial flash, a card
// or a NAND image) kept in a file between runs: a raw image, byte 0 of the
// file at address 0.
//
// The file is the user's: it is written back as a careful editor writes a
// file. Only a regular file (or a symbolic link to one) is taken; the link's
// target is the file updated. The new contents go to a temporary file beside
// the target (a unique name of our own, created exclusively: never a file of
// the user's), are flushed to the disk and renamed over the target, and the
// directory is flushed, so that the image is always either the old one or the
// new one, never torn. The temporary file gets the image's mode and owner
// before the rename. Where that cannot keep the file as it was (a file with
// more than one hard link, or an owner we may not give a file), the complete
// temporary copy is written back into the image in place instead and then
// removed: the links and the owner stay, at the price of an image that a
// crash in the middle of that copy can leave torn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Fills `contents` (its size is the device's) from the file at `path`. A file
// shorter than the device leaves the rest erased (0xFF); a missing file
// leaves it all erased and sets `missing` (the image is created when saved).
// Everything a later save needs is checked here, before the run: the path is
// a regular file (or a link to one) or does not exist yet, and the file or
// its directory can be written. Temporary files that an earlier run killed
// while saving left beside the image are removed. False with a one-line
// error for a file longer than the device, one that is not a regular file or
// one that cannot be read or written back; `contents` is then all erased.
bool load_memory_image(const std::string& path, std::vector<uint8_t>& contents,
                       const std::string& what, bool& missing, std::string& error);

// Writes the whole of `contents` to `path` as described above. False with a
// one-line error; the image is then as it was.
bool save_memory_image(const std::string& path, const std::vector<uint8_t>& contents,
                       const std::string& what, std::string& error);

} // namespace sim
