// Panel pictures on disk for scenarios: reading a reference PNG back into
// the panel's RGB565 words, and the picture of where two panels differ.
#pragma once

#include "sim/devices/picture.h"

#include <optional>
#include <string>

namespace sim::scenario {

// A 320 x 240 PNG (as --screenshot writes it) as RGB565 words: each channel's
// top bits, so a picture written by write_png reads back as the same words.
// Nothing, with a one-line reason, for anything else.
std::optional<Picture> read_png(const std::string& path, std::string* error);

// Pixels whose RGB565 words differ.
uint64_t count_differences(const Picture& a, const Picture& b);

// `actual` dimmed to a quarter of its brightness in grey, with every pixel
// that differs from `expected` in full red: the differences stand out
// whatever the picture shows.
Picture difference_picture(const Picture& expected, const Picture& actual);

} // namespace sim::scenario
