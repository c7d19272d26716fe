// The LCD driver's text layer on the real image: strings, characters and raw
// glyphs drawn through the firmware's own functions, compared pixel for pixel
// with pictures built here from the glyph tables read out of the image, and
// read back as text.
//
// The reference pictures use the picture's own orientation: picture column 0
// is the driver's column 319, so cell k of a text line starts at picture
// column k * width. Each font's bit order is written out below by width, apart
// from the firmware's shared mask formula.
#include "harness.h"

#include "sim/output/screen_text.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

using namespace fwtest;

namespace {

struct Font {
    const char* descriptor; // sFONT in RAM
    const char* table;      // glyph table in flash
    int width;
    int height;
    int glyphs; // codes 0x20 .. 0x20 + glyphs - 1
};

const Font k16x24{"Font16x24", "ASCII16x24_Table", 16, 24, 95};
const Font k12x12{"Font12x12", "ASCII12x12_Table", 12, 12, 96};
const Font k8x12{"Font8x12", "ASCII8x12_Table", 8, 12, 96};
const Font k8x8{"Font8x8", "ASCII8x8_Table", 8, 8, 96};
const Font* const kFonts[] = {&k16x24, &k12x12, &k8x12, &k8x8};

// A colour the text layer never uses here: whatever still has it was not
// written.
constexpr uint16_t kFill = 0x1234;
constexpr uint16_t kBlack = 0x0000, kWhite = 0xFFFF, kBlue = 0x001F, kYellow = 0xFFE0,
                   kRed = 0xF800, kGreen = 0x07E0;

// Column i (0 = leftmost) of a row word: bit i in the 16-wide font, the top
// bit of the used part first in the narrow ones.
bool pixel_set(const Font& f, uint16_t word, int column) {
    switch (f.width) {
    case 16:
        return (word >> column) & 1u;
    case 12:
        return word & (0x8000u >> column);
    default:
        return word & (0x80u >> column);
    }
}

// The glyph a code should come out as: its own, or '?' outside the table.
int glyph_of(const Font& f, uint8_t code) {
    return (code >= 0x20 && code < 0x20 + f.glyphs) ? code - 0x20 : '?' - 0x20;
}

// What the panel should show, built step by step beside the firmware.
struct Reference {
    sim::Picture pic;

    void fill(uint16_t c) { pic.rgb565.assign(pic.rgb565.size(), c); }
    // A glyph whose rows start at word `first` of `words`, top-left pixel at
    // picture row `top`, picture column `left`.
    void cell(int top, int left, const Font& f, const std::vector<uint16_t>& words, size_t first,
              uint16_t fg, uint16_t bg) {
        for (int r = 0; r < f.height; ++r)
            for (int c = 0; c < f.width; ++c)
                if (top + r < sim::Picture::kHeight && left + c < sim::Picture::kWidth)
                    pic.at(top + r, left + c) = pixel_set(f, words[first + r], c) ? fg : bg;
    }
    void string(int top, const std::string& s, const Font& f, const std::vector<uint16_t>& words,
                uint16_t fg, uint16_t bg) {
        const size_t cells = std::min(s.size(), static_cast<size_t>(320 / f.width));
        for (size_t k = 0; k < cells; ++k)
            cell(top, static_cast<int>(k) * f.width, f, words,
                 static_cast<size_t>(glyph_of(f, static_cast<uint8_t>(s[k])) * f.height), fg, bg);
    }
};

std::string hex(unsigned v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// "" if the pictures agree, else how many pixels differ and the first one.
std::string difference(const sim::Picture& got, const sim::Picture& want) {
    size_t count = 0;
    std::ostringstream first;
    for (int r = 0; r < sim::Picture::kHeight; ++r)
        for (int c = 0; c < sim::Picture::kWidth; ++c)
            if (got.at(r, c) != want.at(r, c) && count++ == 0)
                first << std::hex << "first at row " << std::dec << r << " column " << c << std::hex
                      << ": 0x" << got.at(r, c) << ", want 0x" << want.at(r, c);
    if (count == 0)
        return "";
    return std::to_string(count) + " pixels differ, " + first.str();
}

// A board brought up to the end of STM3210E_LCD_Init, with the text calls.
class Text : public testing::Test {
protected:
    void start(const sim::BoardOptions& options = {}) {
        board = boot(VISTARO_ELF, options);
        bring_up(*board);
        recorder = std::make_unique<PanelRecorder>(*board);
        scratch = board->address_of("Heap_Mem"); // reserved, never used by the firmware
    }

    void call(const char* name, const std::vector<uint32_t>& args) {
        if (!board->call(name, args).has_value())
            ADD_FAILURE() << name << " did not return";
    }
    void set_font(const Font& f) { call("LCD_SetFont", {board->address_of(f.descriptor)}); }
    void colours(uint16_t fg, uint16_t bg) {
        call("LCD_SetTextColor", {fg});
        call("LCD_SetBackColor", {bg});
    }
    void clear(uint16_t c) { call("LCD_Clear", {c}); }
    void string(uint32_t line, const std::string& s) {
        ASSERT_LT(s.size(), 512u);
        board->machine().debug_write(scratch, s.c_str(), static_cast<uint32_t>(s.size() + 1));
        call("LCD_DisplayStringLine", {line, scratch});
    }
    void display_char(uint32_t line, uint32_t column, uint8_t code) {
        call("LCD_DisplayChar", {line, column, code});
    }

    // The font's glyph table as the image holds it.
    const std::vector<uint16_t>& words(const Font& f) {
        auto& w = tables[f.table];
        if (w.empty()) {
            w.resize(static_cast<size_t>(f.glyphs * f.height));
            board->machine().debug_read(board->address_of(f.table), w.data(),
                                        static_cast<uint32_t>(w.size() * 2));
        }
        return w;
    }
    sim::FontTable table(const Font& f) {
        return sim::font_from_words(f.width, f.height, 0x20, f.glyphs, words(f));
    }

    fwtest::BoardPtr board;
    std::unique_ptr<PanelRecorder> recorder;
    uint32_t scratch = 0;
    std::map<std::string, std::vector<uint16_t>> tables;
};

class TextOnEveryPanel : public Text, public testing::WithParamInterface<PanelCase> {};

} // namespace

// One screen in all four fonts, built line by line on every controller; after
// each step the whole panel must be exactly the reference picture, and the
// firmware must have stored exactly the pixels of the cells it drew.
TEST_P(TextOnEveryPanel, StringLinesInAllFontsGiveTheSamePicture) {
    start(options_for(GetParam()));
    struct Step {
        const char* behaviour;
        const Font* font;
        uint16_t fg, bg;
        uint32_t line;
        std::string text;
    };
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const Step steps[] = {
        {"a 16x24 line holds 20 cells, the 21st and later are not drawn", &k16x24, kBlack, kWhite,
         0, letters},
        {"a full 20-cell line", &k16x24, kBlue, kYellow, 24, "abcdefghijklmnopqrst"},
        {"a 15-character string leaves the last five cells as they were", &k16x24, kWhite, kBlack,
         24, "0123456789 {|}~"},
        {"spaces erase: a space is a whole cell of background", &k16x24, kRed, kWhite, 0, "   "},
        {"a 12x12 line holds 26 cells and never writes columns 7..0", &k12x12, kBlack, kGreen, 48,
         letters},
        {"an 8x12 line holds 40 cells, the last one at columns 7..0", &k8x12, kYellow, kBlue, 60,
         letters},
        {"an 8x8 line holds 40 cells", &k8x8, kWhite, kRed, 72, letters},
        {"any pixel line, also one that is no multiple of the height", &k16x24, kGreen, kBlack, 83,
         "Line 83 !\"#$%&'()*+"},
        {"an empty string draws nothing", &k16x24, kBlack, kWhite, 120, ""},
        {"12x12 at a pixel line of its own", &k12x12, kWhite, kBlue, 131, "The quick brown fox"},
        {"8x12 punctuation and digits", &k8x12, kBlack, kWhite, 150, "0123456789 .,:;-_=+[]"},
        {"8x8 beside the rest", &k8x8, kGreen, kBlack, 170, "jumps over the lazy dog @ 8x8"},
        {"pixel line 216 is the last whole 16x24 line, ending on line 239", &k16x24, kYellow, kRed,
         216, "Last line: 216..239!"},
    };
    Reference want;
    want.fill(kFill);
    clear(kFill);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.behaviour);
        set_font(*s.font);
        colours(s.fg, s.bg);
        recorder->clear();
        string(s.line, s.text);
        want.string(static_cast<int>(s.line), s.text, *s.font, words(*s.font), s.fg, s.bg);
        const size_t cells = std::min(s.text.size(), static_cast<size_t>(320 / s.font->width));
        EXPECT_EQ(recorder->pixels(), cells * s.font->width * s.font->height);
        EXPECT_EQ(difference(board->screen(), want.pic), "");
    }
}

// LCD_DisplayChar takes the driver's column (319 at the left) on every
// controller; LCD_DrawChar hands its column to the controller unchanged, so
// on the HX8347D, whose column 0 is the left edge, the cell lands at picture
// column `column` instead of 319 - `column`. The glyph itself is upright
// either way.
TEST_P(TextOnEveryPanel, DisplayCharIsMirroredForTheHx8347dAndDrawCharIsNot) {
    start(options_for(GetParam()));
    const bool hx = GetParam().kind == sim::PanelKind::Hx8347d;
    clear(kFill);
    colours(kBlue, kWhite);
    Reference want;
    want.fill(kFill);
    const auto& w = words(k16x24);
    const uint32_t table = board->address_of(k16x24.table);
    const size_t a = 792; // ('A' - 0x20) * 24

    display_char(30, 100, 'A');
    want.cell(30, 319 - 100, k16x24, w, a, kBlue, kWhite);
    EXPECT_EQ(difference(board->screen(), want.pic), "") << "LCD_DisplayChar";

    call("LCD_DrawChar", {100, 100, table + 2 * static_cast<uint32_t>(a)});
    want.cell(100, hx ? 100 : 319 - 100, k16x24, w, a, kBlue, kWhite);
    EXPECT_EQ(difference(board->screen(), want.pic), "") << "LCD_DrawChar";

    // One character: 24 rows of 16 pixels, each row its own pixel stream, and
    // a cursor placement before the glyph and after every row.
    recorder->clear();
    display_char(150, 319 - 8, 'A');
    want.cell(150, 8, k16x24, w, a, kBlue, kWhite);
    EXPECT_EQ(difference(board->screen(), want.pic), "") << "LCD_DisplayChar at column 311";
    EXPECT_EQ(recorder->pixels(), 384u);
    EXPECT_EQ(recorder->selects_gram, 24);
    const uint8_t line_register = hx ? 0x07 : 0x20;
    size_t placements = 0;
    for (const auto& access : recorder->writes())
        placements += access.reg == line_register;
    EXPECT_EQ(placements, 25u);
}

INSTANTIATE_TEST_SUITE_P(Panels, TextOnEveryPanel, testing::ValuesIn(all_panels()), panel_name);

// The rows that fix each font's orientation, in the table at the glyph's
// offset and on the panel pixel for pixel (text colour exactly in the listed
// columns, 0 = leftmost).
TEST_F(Text, GlyphsOfAAndTheSolidBlockSitWhereTheTablesSay) {
    start();
    struct FixedRows {
        const Font* font;
        uint8_t code;
        size_t offset; // word of the glyph's first row in the table
        int first_row, last_row;
        uint16_t word;
        std::set<int> columns;
    };
    const FixedRows cases[] = {
        {&k16x24, 'A', 792, 0, 0, 0x0000, {}},
        {&k16x24, 'A', 792, 1, 2, 0x0380, {7, 8, 9}},
        {&k16x24, 'A', 792, 11, 11, 0x3FF8, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {&k16x24, 'A', 792, 16, 17, 0xC006, {1, 2, 14, 15}},
        {&k16x24, 'A', 792, 18, 23, 0x0000, {}},
        {&k12x12, 'A', 396, 1, 1, 0x0800, {4}},
        {&k12x12, 'A', 396, 6, 6, 0x3E00, {2, 3, 4, 5, 6}},
        {&k12x12, 'A', 396, 8, 8, 0x4100, {1, 7}},
        {&k8x12, 'A', 396, 3, 3, 0x0020, {2}},
        {&k8x12, 'A', 396, 8, 8, 0x0070, {1, 2, 3}},
        {&k8x12, 'A', 396, 9, 9, 0x0088, {0, 4}},
        {&k8x8, 'A', 264, 0, 0, 0x0038, {2, 3, 4}},
        {&k8x8, 'A', 264, 4, 4, 0x007C, {1, 2, 3, 4, 5}},
        {&k8x8, 0x7F, 760, 0, 7, 0x00FF, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    constexpr int kTop = 40, kLeft = 32; // driver column 287
    for (const auto& c : cases) {
        const Font& f = *c.font;
        SCOPED_TRACE(std::string(f.descriptor) + " code " + hex(c.code) + " rows " +
                     std::to_string(c.first_row) + ".." + std::to_string(c.last_row));
        set_font(f);
        colours(kRed, kWhite);
        clear(kFill);
        display_char(kTop, 319 - kLeft, c.code);
        const auto pic = board->screen();
        const uint32_t table = board->address_of(f.table);
        for (int r = c.first_row; r <= c.last_row; ++r) {
            EXPECT_EQ(board->read_u16(table + 2 * static_cast<uint32_t>(c.offset + r)), c.word)
                << "table word of row " << r;
            for (int col = 0; col < f.width; ++col)
                EXPECT_EQ(pic.at(kTop + r, kLeft + col), c.columns.count(col) ? kRed : kWhite)
                    << "row " << r << " column " << col;
        }
        // And the whole cell is the glyph at that offset, nothing around it.
        Reference want;
        want.fill(kFill);
        want.cell(kTop, kLeft, f, words(f), c.offset, kRed, kWhite);
        EXPECT_EQ(difference(pic, want.pic), "");
    }
}

// Every glyph of every font, drawn by the firmware, is the table's bitmap:
// the 12x12 font leaves column 11 of every cell in the background colour and
// every 16x24 glyph has a blank top and bottom row.
TEST_F(Text, EveryGlyphOfEveryFontIsDrawnFromItsTable) {
    start();
    for (const Font* fp : kFonts) {
        const Font& f = *fp;
        SCOPED_TRACE(f.descriptor);
        set_font(f);
        colours(kBlack, kYellow);
        clear(kFill);
        Reference want;
        want.fill(kFill);
        const int per_line = 320 / f.width;
        std::string all;
        for (int g = 0; g < f.glyphs; ++g)
            all.push_back(static_cast<char>(0x20 + g));
        for (int n = 0; n * per_line < f.glyphs; ++n) {
            const std::string part = all.substr(static_cast<size_t>(n * per_line));
            string(static_cast<uint32_t>(n * f.height), part);
            want.string(n * f.height, part, f, words(f), kBlack, kYellow);
        }
        const auto pic = board->screen();
        EXPECT_EQ(difference(pic, want.pic), "");
        for (int g = 0; g < f.glyphs; ++g) {
            const int top = g / per_line * f.height, left = g % per_line * f.width;
            for (int r = 0; r < f.height; ++r) {
                if (f.width == 12) {
                    EXPECT_EQ(pic.at(top + r, left + 11), kYellow)
                        << "12x12 column 11 of code " << 0x20 + g << " row " << r;
                }
                if (f.width == 8) {
                    EXPECT_EQ(words(f)[static_cast<size_t>(g * f.height + r)] & 0xFF00, 0)
                        << "unused high byte of code " << 0x20 + g << " row " << r;
                }
            }
            for (int c = 0; f.height == 24 && c < f.width; ++c) {
                EXPECT_EQ(pic.at(top, left + c), kYellow) << "top row of code " << 0x20 + g;
                EXPECT_EQ(pic.at(top + 23, left + c), kYellow) << "bottom row of code " << 0x20 + g;
            }
        }
    }
}

// Codes the fonts have no glyph for come out as '?', and the firmware reads
// nothing of the flash around the table while drawing them.
TEST_F(Text, CodesOutsideATableDrawQuestionMarkAndReadNothingBeyondIt) {
    start();
    for (const Font* fp : kFonts) {
        const Font& f = *fp;
        SCOPED_TRACE(f.descriptor);
        std::vector<uint8_t> codes = {0x00, 0x1F, 0x80, 0xFF};
        if (f.glyphs == 95)
            codes.push_back(0x7F);
        const uint32_t table = board->address_of(f.table);
        const uint32_t glyph_bytes = 2u * static_cast<uint32_t>(f.height);
        // Where an unchecked code would read: up to 32 glyphs before the
        // table, and anything after its end that an 8-bit glyph number
        // reaches.
        const uint32_t before = table - 32 * glyph_bytes, end = table + f.glyphs * glyph_bytes;
        const uint32_t after_len = 256 * glyph_bytes - f.glyphs * glyph_bytes;
        using W = sim::Machine::Watch;
        const auto earlier = board->machine().last_watch_hit();
        board->machine().add_watchpoint(before, 32 * glyph_bytes, W::Read);
        board->machine().add_watchpoint(end, after_len, W::Read);

        set_font(f);
        colours(kWhite, kBlue);
        clear(kFill);
        Reference want;
        want.fill(kFill);
        for (size_t k = 0; k < codes.size(); ++k) {
            display_char(0, 319 - static_cast<uint32_t>(k * f.width), codes[k]);
            want.cell(0, static_cast<int>(k) * f.width, f, words(f),
                      static_cast<size_t>(('?' - 0x20) * f.height), kWhite, kBlue);
        }
        board->machine().remove_watchpoint(before, 32 * glyph_bytes, W::Read);
        board->machine().remove_watchpoint(end, after_len, W::Read);
        EXPECT_EQ(difference(board->screen(), want.pic), "");
        const auto hit = board->machine().last_watch_hit();
        const bool new_hit = hit && (!earlier || hit->address != earlier->address);
        EXPECT_FALSE(new_hit) << "read at " << hex(hit ? hit->address : 0);
    }
}

// LINE(n) is n times the current font's height: after LCD_SetFont, LCD_GetFont
// hands back the new descriptor, whose Height places text line n where the
// read-back in that font finds it.
TEST_F(Text, LineFollowsTheFontSetLast) {
    start();
    const uint32_t initial = board->call("LCD_GetFont").value_or(0);
    EXPECT_EQ(initial, board->address_of("Font16x24")) << "STM3210E_LCD_Init leaves Font16x24";
    for (const Font* fp : {&k8x12, &k12x12, &k8x8, &k16x24}) {
        const Font& f = *fp;
        SCOPED_TRACE(f.descriptor);
        set_font(f);
        const auto current = board->call("LCD_GetFont");
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(*current, board->address_of(f.descriptor));
        // sFONT: table pointer, then 16-bit Width and Height.
        EXPECT_EQ(board->read_u32(*current), board->address_of(f.table));
        EXPECT_EQ(board->read_u16(*current + 4), f.width);
        const uint16_t height = board->read_u16(*current + 6);
        ASSERT_EQ(height, f.height);

        colours(kBlack, kWhite);
        clear(kWhite);
        const std::string text = "LINE(3) in " + std::string(f.descriptor);
        string(3u * height, text);
        const auto lines = sim::read_text(board->screen(), table(f));
        ASSERT_EQ(lines.size(), static_cast<size_t>(240 / f.height));
        const std::string padded = text + std::string(320 / f.width - text.size(), ' ');
        for (size_t n = 0; n < lines.size(); ++n)
            EXPECT_EQ(lines[n], n == 3 ? padded : "") << "text line " << n;
    }
}

// The read-back finds the same text whatever the colours, inverted ones
// included, and a line that is all background (never written, or spaces in
// the line's own colour) reads as empty.
TEST_F(Text, ReadBackIgnoresColoursAndBlankLinesAreEmpty) {
    start();
    clear(kWhite);
    const std::string text = "Read me: 09 ~{|}#@!?";
    ASSERT_EQ(text.size(), 20u);
    struct Pair {
        uint32_t line;
        uint16_t fg, bg;
    };
    for (const Pair& p :
         {Pair{1, kBlack, kWhite}, Pair{3, kYellow, kBlue}, Pair{5, kWhite, kBlack}}) {
        colours(p.fg, p.bg);
        string(p.line * 24, text);
    }
    colours(kBlack, kWhite);
    string(7 * 24, std::string(20, ' '));
    colours(kBlack, kRed);
    string(8 * 24, std::string(20, ' '));
    const auto lines = sim::read_text(board->screen(), table(k16x24));
    const std::vector<std::string> want = {"", text, "", text, "", text, "", "", "", ""};
    EXPECT_EQ(lines, want);
}
