// Text read-back from composed pictures, with small synthetic fonts.
#include "sim/output/screen_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint16_t kBlack = 0x0000;
constexpr uint16_t kWhite = 0xFFFF;
constexpr uint16_t kBlue = 0x001F;
constexpr uint16_t kYellow = 0xFFE0;
constexpr uint16_t kRed = 0xF800;

// A 96-glyph font from 0x20, all blank but the glyphs given.
FontTable make_font(int width, int height,
                    const std::vector<std::pair<char, std::vector<uint16_t>>>& glyphs) {
    std::vector<uint16_t> words(static_cast<size_t>(96) * height, 0);
    for (const auto& [code, rows] : glyphs)
        for (size_t r = 0; r < rows.size(); ++r)
            words[static_cast<size_t>(code - 0x20) * height + r] = rows[r];
    return font_from_words(width, height, 0x20, 96, words);
}

// 8x8 glyphs with the 8-wide bit order (0x80 = leftmost column).
const std::vector<uint16_t> kGlyphA = {0x18, 0x24, 0x42, 0x7E, 0x42, 0x42, 0x42, 0x00};
const std::vector<uint16_t> kGlyphB = {0x7C, 0x42, 0x42, 0x7C, 0x42, 0x42, 0x7C, 0x00};
const std::vector<uint16_t> kBlock = std::vector<uint16_t>(8, 0xFF);
std::vector<uint16_t> inverse(const std::vector<uint16_t>& rows) {
    std::vector<uint16_t> out;
    for (uint16_t row : rows)
        out.push_back(static_cast<uint16_t>(~row & 0xFF));
    return out;
}

Picture filled(uint16_t colour) {
    Picture pic;
    pic.rgb565.assign(pic.rgb565.size(), colour);
    return pic;
}

void fill_rows(Picture& pic, int top, int height, uint16_t colour) {
    for (int y = top; y < top + height; ++y)
        for (int x = 0; x < Picture::kWidth; ++x)
            pic.at(y, x) = colour;
}

// Draws like the firmware's opaque text: every pixel of the cell written.
void draw(Picture& pic, const FontTable& font, int line, int cell, char code, uint16_t fg,
          uint16_t bg) {
    for (int r = 0; r < font.height; ++r)
        for (int c = 0; c < font.width; ++c)
            pic.at(line * font.height + r, cell * font.width + c) =
                glyph_bit(font, code - font.first_code, r, c) ? fg : bg;
}

void draw_string(Picture& pic, const FontTable& font, int line, const std::string& text,
                 uint16_t fg, uint16_t bg) {
    for (size_t i = 0; i < text.size(); ++i)
        draw(pic, font, line, static_cast<int>(i), text[i], fg, bg);
}

std::string padded(const std::string& text, size_t cells) {
    return text + std::string(cells - text.size(), ' ');
}

TEST(OutputScreenText, GlyphBitFollowsEachWidthsBitOrder) {
    struct Case {
        int width;
        uint16_t word;
        std::vector<int> columns;
    };
    const Case cases[] = {
        {16, 0x0380, {7, 8, 9}}, // bit i = column i
        {16, 0xC006, {1, 2, 14, 15}},
        {12, 0x3E00, {2, 3, 4, 5, 6}}, // 0x8000 >> i
        {12, 0x000F, {}},              // bits 3..0 belong to no column
        {8, 0x0088, {0, 4}},           // 0x80 >> i
        {8, 0xFF00, {}},               // the high byte belongs to no column
    };
    for (const Case& c : cases) {
        const FontTable font = font_from_words(c.width, 1, 0x20, 1, {c.word});
        std::vector<int> set;
        for (int col = 0; col < c.width; ++col)
            if (glyph_bit(font, 0, 0, col))
                set.push_back(col);
        EXPECT_EQ(set, c.columns) << "width " << c.width << " word " << std::hex << c.word;
    }
}

TEST(OutputScreenText, DecodesTextInAnyColourPairAndBlankLinesAsEmpty) {
    const FontTable font = make_font(8, 8, {{'A', kGlyphA}, {'B', kGlyphB}});
    Picture pic = filled(kWhite);
    draw_string(pic, font, 0, "AB A", kBlack, kWhite);
    fill_rows(pic, 8 * 3, 8, kBlue); // a full-width text line in yellow on blue
    draw_string(pic, font, 3, "BBA", kYellow, kBlue);

    const auto lines = read_text(pic, font);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], padded("AB A", 40));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[3], padded("BBA", 40));
    EXPECT_EQ(lines[29], "");

    // A line that is one colour throughout is empty, whatever the colour.
    fill_rows(pic, 8 * 5, 8, kRed);
    EXPECT_EQ(read_text(pic, font)[5], "");
}

TEST(OutputScreenText, CellsThatMatchNoGlyphReadAsQuestionMarks) {
    const FontTable font = make_font(8, 8, {{'A', kGlyphA}});
    Picture pic = filled(kWhite);
    draw_string(pic, font, 0, "A A", kBlack, kWhite);
    pic.at(0, 8 + 3) = kBlack;  // cell 1: two colours, a pattern no glyph has
    pic.at(0, 16 + 0) = kBlack; // cell 2: 'A' with a third colour in it
    draw(pic, font, 0, 2, 'A', kBlack, kWhite);
    pic.at(1, 16 + 0) = kRed;
    EXPECT_EQ(read_text(pic, font)[0], padded("A??", 40));
}

TEST(OutputScreenText, SolidCellsAreSpacesOnTheLineBackgroundAndBlocksElsewhere) {
    const FontTable with_block = make_font(8, 8, {{'A', kGlyphA}, {'\x7f', kBlock}});
    const FontTable without_block = make_font(8, 8, {{'A', kGlyphA}});
    Picture pic = filled(kWhite);
    draw_string(pic, with_block, 0, "A A", kBlack, kWhite);
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x)
            pic.at(y, x) = kBlack; // cell 1 solid in the text colour

    EXPECT_EQ(read_text(pic, with_block)[0], padded("A\x7f"
                                                    "A",
                                                    40));
    EXPECT_EQ(read_text(pic, without_block)[0], padded("A A", 40));

    // No text in the line: the colour of most cells is the background.
    Picture bars = filled(kWhite);
    fill_rows(bars, 0, 8, kRed);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            bars.at(y, x) = kBlue;
    EXPECT_EQ(read_text(bars, with_block)[0], padded("\x7f\x7f", 40));
}

TEST(OutputScreenText, AGlyphAndItsInverseAreToldApartByTheLineBackground) {
    const FontTable font =
        make_font(8, 8, {{'A', kGlyphA}, {'B', kGlyphB}, {'C', inverse(kGlyphA)}});
    Picture pic = filled(kWhite);
    draw_string(pic, font, 0, "BAB", kBlack, kWhite); // 'A' black on white = 'C' white on black
    draw_string(pic, font, 1, "BCB", kBlack, kWhite);
    fill_rows(pic, 16, 8, kBlack);
    draw_string(pic, font, 2, "BAB", kWhite, kBlack);
    const auto lines = read_text(pic, font);
    EXPECT_EQ(lines[0], padded("BAB", 40));
    EXPECT_EQ(lines[1], padded("BCB", 40));
    EXPECT_EQ(lines[2], padded("BAB", 40));
}

TEST(OutputScreenText, PartialCellsAtTheRightAndBottomAreIgnored) {
    // 12 wide: 26 cells and 8 spare columns. 7 high: 34 lines and 2 spare rows.
    const std::vector<uint16_t> h12 = {0x8400, 0x8400, 0xFC00, 0x8400, 0x8400, 0x8400, 0x0000};
    const FontTable font = make_font(12, 7, {{'H', h12}});
    Picture pic = filled(kWhite);
    draw_string(pic, font, 0, "HH", kBlack, kWhite);
    for (int y = 0; y < Picture::kHeight; ++y)
        for (int x = 312; x < 320; ++x)
            pic.at(y, x) = kRed; // scribbles in the spare columns
    for (int x = 0; x < Picture::kWidth; ++x)
        pic.at(239, x) = kRed; // and in the spare rows
    const auto lines = read_text(pic, font);
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[0], padded("HH", 26));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[33], "");

    const FontTable tall = make_font(16, 24, {});
    const auto tall_lines = read_text(pic, tall);
    EXPECT_EQ(tall_lines.size(), 10u);
}

TEST(OutputScreenText, TwelveWideCellsKeepTheirLastColumnInTheBackground) {
    // Bits 3..0 are junk that the drawing never shows; column 11 is bit 4,
    // always clear in the data, so the cell's last column is background.
    const std::vector<uint16_t> rows = {0x080F, 0x140F, 0x2200, 0x3E00, 0x4100, 0x4100,
                                        0x4100, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000};
    const FontTable font = make_font(12, 12, {{'A', rows}});
    Picture pic = filled(kWhite);
    draw_string(pic, font, 0, "AA", kBlue, kYellow);
    fill_rows(pic, 12, 12, kYellow);
    draw_string(pic, font, 1, "AA", kBlue, kYellow);
    pic.at(12 + 5, 12 + 11) = kBlue; // text colour where no glyph has a bit
    const auto lines = read_text(pic, font);
    EXPECT_EQ(lines[0], padded("AA", 26));
    EXPECT_EQ(lines[1].substr(0, 2), "A?");
}

TEST(OutputScreenText, FontSpecsAndTableChecks) {
    const auto big = font_spec_by_name("16x24");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->symbol, "ASCII16x24_Table");
    EXPECT_EQ(big->count, 95);
    const auto small = font_spec_by_name("Font8x8");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->symbol, "ASCII8x8_Table");
    EXPECT_EQ(small->width * 100 + small->height, 808);
    EXPECT_EQ(small->count, 96);
    EXPECT_EQ(small->first_code, 0x20);
    EXPECT_FALSE(font_spec_by_name("10x10"));
    EXPECT_THROW(font_from_words(8, 8, 0x20, 96, std::vector<uint16_t>(767)),
                 std::invalid_argument);
}

} // namespace
} // namespace sim
