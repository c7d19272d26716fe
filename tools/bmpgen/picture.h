// 8-bit RGB pictures for bmpgen: PNG in and out through libpng, cropping and
// area-averaging down-scaling in integer arithmetic so that the same input
// gives the same pixels on every host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bmpgen {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb; // width * height * 3 bytes, top row first, R G B

    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t{y} * width + x) * 3]; }
    uint8_t* at(uint32_t x, uint32_t y) { return &rgb[(size_t{y} * width + x) * 3]; }
};

struct Rect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t w = 0;
    uint32_t h = 0;
};

// Reads any PNG as 8-bit RGB. Throws std::runtime_error on failure, and on a
// picture with an alpha channel (compositing would depend on a background
// colour that nobody chose).
Picture read_png(const std::filesystem::path& path);

// Writes 8-bit RGB. Throws std::runtime_error on failure.
void write_png(const std::filesystem::path& path, const Picture& pic);

// Parses "x,y,w,h". Throws std::invalid_argument on a malformed text.
Rect parse_rect(const std::string& text);

// Cuts `crop` out of `src` and scales it to out_w x out_h by area averaging:
// every output pixel is the mean of the source area it covers, partial source
// pixels weighted by the part covered. Exact integer arithmetic, rounded to
// nearest. Meant for down-scaling, where it is a proper low-pass filter; up-
// scaling works but gives blocks. The crop must be non-empty and lie inside the
// picture; throws std::invalid_argument otherwise.
Picture crop_and_scale(const Picture& src, const Rect& crop, uint32_t out_w, uint32_t out_h);

} // namespace bmpgen
