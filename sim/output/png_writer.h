// The panel as a PNG file.
//
// The picture is written as a person looking at the board sees it: 320 pixels
// wide, 240 high, 8-bit RGB. The controller's RGB565 words are widened by
// replicating their high bits into the new low bits, so black stays 0 and full
// white is 255 in every channel. The file carries no time or text chunk: the
// same picture gives the same bytes on every run.
#pragma once

#include "sim/devices/picture.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The 8-bit channels (red, green, blue) of an RGB565 word, high bits replicated.
std::array<uint8_t, 3> rgb565_to_rgb888(uint16_t pixel);

// Writes `pic` to `path`. On failure returns false and, if `error` is given,
// stores a one-line reason ("cannot open out.png: No such file or directory").
bool write_png(const std::string& path, const Picture& pic, std::string* error);
// The same file's bytes, in memory (the live page's screenshot download).
std::vector<uint8_t> png_bytes(const Picture& pic);

} // namespace sim
