// Text read back from the panel: which characters of a bitmap font the panel
// shows, cell by cell.
//
// The firmware's text is opaque and fixed-pitch: a character is a cell of the
// font's width and height in which set glyph bits have the text colour and
// clear bits the background colour. Text lines start at the top of the panel
// (text line n at pixel row n * height) and cells at the left edge (the
// driver's column 319 is picture column 0), so there are 240 / height lines
// of 320 / width cells; the leftover columns at the right and rows at the
// bottom are ignored (a 12-pixel font has 26 cells and 8 unused columns).
//
// Glyph tables have the firmware's layout: glyphs in code order from
// `first_code`, one 16-bit word per glyph row, top row first; the bit of
// column i (0 = leftmost) is, for width <= 12, (0x80 << 8 * (width / 12)) >> i
// (0x80 >> i for 8 wide, 0x8000 >> i for 12 wide) and for wider fonts 1 << i.
// Bits no column uses (bits 3..0 of the 12-wide font, the high byte of the
// 8-wide fonts) play no part.
//
// Decoding a cell:
//   - more than two colours: '?';
//   - exactly two colours a and b: the glyph whose set bits are exactly the
//     pixels of one colour (the text colour) and whose clear bits are the
//     others (the background), in either assignment; no such glyph: '?'.
//     When several glyphs fit (a glyph and its inverse), the one whose
//     background is the line's background wins, then the lowest code;
//   - one colour: a blank glyph (no set bits, normally the space) if the
//     colour is the line's background, else a solid block glyph (every drawn
//     bit set) if the font has one, else the blank glyph.
// The line's background is the background most two-colour cells with a
// single match agree on; failing those, the backgrounds any match of the
// line allows; failing those (no text at all), the colour of most of the
// line's solid cells. Ties go to the colour met first from the left.
// A text line whose cells are all one colour reads as "" (nothing written, or
// a fill); any other line reads as one character per cell, trailing spaces
// kept, so a 20-cell line is always 20 characters. A character is its
// glyph's code (the 8x8 font's solid block is 0x7F); two glyphs with the
// same bitmap read as the lower code.
#pragma once

#include "sim/devices/picture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct FontTable {
    int width = 0;
    int height = 0;
    int first_code = 0x20;
    int count = 0;
    std::vector<uint16_t> rows; // count * height words
};

// A font as the firmware carries it: the glyph table's symbol and geometry.
struct FontSpec {
    std::string name;   // "16x24", "12x12", "8x12", "8x8"
    std::string symbol; // "ASCII16x24_Table", ...
    int width;
    int height;
    int first_code;
    int count;
};

// "16x24", "12x12", "8x12" or "8x8" (also "Font16x24" etc.).
std::optional<FontSpec> font_spec_by_name(const std::string& name);

// A font table from the words read out of the image. Throws
// std::invalid_argument if the geometry is impossible or `words` holds fewer
// than count * height words (extra words are ignored).
FontTable font_from_words(int width, int height, int first_code, int count,
                          const std::vector<uint16_t>& words);

// Whether glyph number `glyph` (code first_code + glyph) has its pixel at
// `row`, `column` (0 = leftmost) set, by the table's bit rule.
bool glyph_bit(const FontTable& font, int glyph, int row, int column);

// One string per text line, top line first.
std::vector<std::string> read_text(const Picture& pic, const FontTable& font);

} // namespace sim
