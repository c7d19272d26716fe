// The stored photographs of the showcase: each is a complete 320 x 240 BMP
// file with 16-bit RGB565 pixels described by bit-field masks, rows bottom-up,
// exactly as the LCD driver streams it to the panel, plus one zero byte behind
// the file. This unit builds those bytes from a picture, writes and reads them
// as a C++ array source, checks their layout and decodes them back to RGB.
#pragma once

#include "picture.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bmpgen {

inline constexpr uint32_t kPhotoWidth = 320;
inline constexpr uint32_t kPhotoHeight = 240;
inline constexpr uint32_t kPixelOffset = 70;           // 14-byte file header + 56-byte info header
inline constexpr uint32_t kPixelBytes = 320 * 240 * 2; // 153,600
inline constexpr uint32_t kFileSize = 70 + kPixelBytes + 2; // two zero bytes end the pixel data
inline constexpr uint32_t kArraySize = kFileSize + 1;       // one zero byte after the file: 153,673

// 8-bit channels to the panel's colour word (red 15..11, green 10..5, blue
// 4..0), each channel rounded to the nearest level: (c * 31 + 127) / 255 for
// the 5-bit ones, (c * 63 + 127) / 255 for green. 255 is odd, so there are no
// ties to break.
uint16_t to_rgb565(uint8_t r, uint8_t g, uint8_t b);

// The kArraySize bytes for a 320 x 240 picture. Throws std::invalid_argument
// for any other size.
std::vector<uint8_t> make_photo(const Picture& pic);

// The BMP file alone (the first kFileSize bytes of the photo).
std::vector<uint8_t> make_bmp_file(const Picture& pic);

// The array source text: a comment naming `source_label` (the picture, as a
// path relative to the folder of the source file) and the command that
// regenerates it, then the byte-aligned definition
// `extern "C" const uint8_t NAME[153673] __attribute__((aligned(1))) = {...};`.
std::string make_source(const std::vector<uint8_t>& photo, const std::string& name,
                        const std::string& source_label, const std::string& out_label);

// The bytes of array `name` in an array source. Throws std::runtime_error if
// the array is missing or its text is malformed.
std::vector<uint8_t> parse_source(const std::string& text, const std::string& name);

// Everything wrong with a photo's layout (length, the 70 header bytes, the
// zero bytes at the end); empty when it is right.
std::vector<std::string> layout_problems(std::span<const uint8_t> photo);

// Decodes a 16-bit bit-field BMP by its own header (pixel offset, width,
// height and its sign, masks), independent of how make_photo lays it out.
// Channels are widened to 8 bits by rounding to nearest. Throws
// std::runtime_error on anything else.
Picture decode_bmp(std::span<const uint8_t> file);

} // namespace bmpgen
