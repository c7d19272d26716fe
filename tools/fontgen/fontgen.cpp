// fontgen: makes the four glyph tables of the LCD driver (lcd/fonts.cpp).
//
// Each table is rasterised with FreeType from a freely licensed font that
// Debian packages (see LICENSE-font.txt), placed in its cell by a fixed
// baseline and column offset, and then patched with the hand-drawn glyphs of
// overrides.txt. The output is a C++ source file with one block per glyph and
// a picture of each row beside its word, so a reviewer can see the glyphs in
// the committed file.
//
//   fontgen --out lcd/fonts.cpp     write the tables
//   fontgen --check lcd/fonts.cpp   regenerate in memory, compare byte for byte
//                                   and verify the layout invariants
//   fontgen --png sheet.png         render all four fonts as a scaled sheet

#include <CLI/CLI.hpp>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// How the pixel of column i lands in a row word.
enum class BitOrder {
    Lsb,   // column i is bit i (16x24)
    Msb16, // column i is bit 15 - i (12x12)
    Msb8,  // column i is bit 7 - i (8x12, 8x8)
};

struct Source {
    const char* path;   // font file
    const char* credit; // copyright and licence, repeated in the generated file
    int pixelSize;      // 0: use the file's own bitmap strike (PCF)
    int embolden;       // extra pixels of horizontal stroke width
    int baseline;       // cell row just below the baseline
    int originColumn;   // cell column of the source pen position
};

struct FontSpec {
    const char* name; // as used in overrides.txt
    const char* descriptor;
    const char* table;
    int width;
    int height;
    int glyphs;
    BitOrder order;
    int drawColumns; // columns that may carry ink (12x12: column 11 is always clear)
    int firstRow;    // rows that may carry ink
    int lastRow;
    Source source;
};

constexpr const char* kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* kClean8x12 = "/usr/share/fonts/X11/misc/clR8x12.pcf.gz";
constexpr const char* kFixed6x12 = "/usr/share/fonts/X11/misc/6x12.pcf.gz";
constexpr const char* kClean6x8 = "/usr/share/fonts/X11/misc/clR6x8.pcf.gz";
constexpr const char* kVera =
    "Copyright (c) 2003 by Bitstream, Inc. (Bitstream Vera licence); DejaVu "
    "changes are in the public domain";
constexpr const char* kSchumacher = "Copyright 1989 Dale Schumacher (X11-style permission notice)";
constexpr const char* kMisc = "misc-fixed, public domain";

// The 16x24 glyphs keep row 0 and row 23 blank. The baselines follow the
// hand-drawn "A" of each font: its feet stand on the row above the baseline.
// DejaVu's one-pixel stems are widened by a pixel to read well on the panel;
// the small sizes use bitmap fonts drawn for those sizes rather than a hinted
// outline.
//
// Columns: name, descriptor, table, width, height, glyphs, bit order, ink
// columns, first and last ink row, then the source: file, credit, pixel size
// (0 = bitmap strike), extra stem width, baseline row, pen column.
// clang-format off
const FontSpec kFonts[] = {
    {"16x24", "Font16x24", "ASCII16x24_Table", 16, 24, 95, BitOrder::Lsb,   16, 1, 22, {kDejaVuMono, kVera, 23, 1, 18, 1}},
    {"12x12", "Font12x12", "ASCII12x12_Table", 12, 12, 96, BitOrder::Msb16, 11, 0, 11, {kClean8x12, kSchumacher, 0, 0, 9, 0}},
    {"8x12",  "Font8x12",  "ASCII8x12_Table",   8, 12, 96, BitOrder::Msb8,   8, 0, 11, {kFixed6x12, kMisc, 0, 0, 10, 0}},
    {"8x8",   "Font8x8",   "ASCII8x8_Table",    8,  8, 96, BitOrder::Msb8,   8, 0,  7, {kClean6x8, kSchumacher, 0, 0, 7, 0}},
};
// clang-format on

constexpr int kFirstCode = 0x20;

// One glyph as a grid of pixels, row-major, true = ink.
using Bitmap = std::vector<bool>;

struct Font {
    const FontSpec* layout;
    std::vector<Bitmap> glyphs;
    std::vector<std::string> notes; // glyphs moved or clipped to fit the cell
};

std::string charName(int code) {
    char buf[16];
    if (code == 0x7F)
        std::snprintf(buf, sizeof buf, "0x7F DEL");
    else if (code == '\\')
        std::snprintf(buf, sizeof buf, "0x5C '\\\\'");
    else
        std::snprintf(buf, sizeof buf, "0x%02X '%c'", code, code);
    return buf;
}

// ---------------------------------------------------------------- rasterising

struct FreeType {
    FT_Library lib = nullptr;
    FreeType() {
        if (FT_Init_FreeType(&lib))
            throw std::runtime_error("FreeType initialisation failed");
    }
    ~FreeType() { FT_Done_FreeType(lib); }
};

// Rasterises one character of the face into a cell of the font's size. The
// source pen starts at originColumn on the baseline row; a glyph that would
// overflow the rows or columns it may use is moved back inside as a whole
// (the tall "$" of the 16x24 font moves down a row), and only if it is larger than
// that area is it clipped.
Bitmap rasterise(FT_Face face, const FontSpec& f, int code, std::vector<std::string>& notes) {
    const Source& s = f.source;
    Bitmap cell(f.width * f.height, false);
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0)
        return cell;
    FT_Int32 flags = FT_LOAD_RENDER;
    if (s.pixelSize != 0)
        flags |= FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME; // hinted for one bit per pixel
    if (FT_Load_Glyph(face, index, flags))
        throw std::runtime_error("cannot load glyph " + charName(code));
    const FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;

    // Ink pixels in pen coordinates (x right from the pen, y down from the baseline).
    struct Px {
        int x, y;
    };
    std::vector<Px> ink;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const unsigned char* row = bm.buffer + static_cast<long>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            bool on;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                on = (row[c >> 3] >> (7 - (c & 7))) & 1;
            else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
                on = row[c] >= 128;
            else
                throw std::runtime_error("unexpected bitmap format");
            if (!on)
                continue;
            for (int e = 0; e <= s.embolden; ++e)
                ink.push_back({g->bitmap_left + static_cast<int>(c) + e,
                               static_cast<int>(r) - g->bitmap_top});
        }
    }
    if (ink.empty())
        return cell;

    int minX = ink[0].x, maxX = ink[0].x, minY = ink[0].y, maxY = ink[0].y;
    for (const Px& p : ink) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    int dx = s.originColumn;
    int dy = s.baseline;
    auto fit = [&](int lo, int hi, int first, int last, int& d, const char* what) {
        int shift = 0;
        if (hi + d > last)
            shift = last - (hi + d);
        if (lo + d + shift < first)
            shift = first - (lo + d);
        if (shift != 0)
            notes.push_back(charName(code) + " moved " + std::to_string(shift) + " " + what);
        d += shift;
        if (hi - lo > last - first)
            notes.push_back(charName(code) + " clipped " + what);
    };
    fit(minX, maxX, 0, f.drawColumns - 1, dx, "columns");
    fit(minY, maxY, f.firstRow, f.lastRow, dy, "rows");
    for (const Px& p : ink) {
        const int x = p.x + dx, y = p.y + dy;
        if (x >= 0 && x < f.drawColumns && y >= f.firstRow && y <= f.lastRow)
            cell[y * f.width + x] = true;
    }
    return cell;
}

Font rasteriseFont(FT_Library lib, const FontSpec& f) {
    FT_Face face;
    if (FT_New_Face(lib, f.source.path, 0, &face))
        throw std::runtime_error(std::string("cannot open font ") + f.source.path +
                                 " (install fonts-dejavu-core and xfonts-base)");
    if (f.source.pixelSize != 0) {
        if (FT_Set_Pixel_Sizes(face, 0, f.source.pixelSize))
            throw std::runtime_error("cannot size font");
    } else if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0)) {
        throw std::runtime_error(std::string("no bitmap strike in ") + f.source.path);
    }
    Font font{&f, {}, {}};
    for (int i = 0; i < f.glyphs; ++i)
        font.glyphs.push_back(rasterise(face, f, kFirstCode + i, font.notes));
    FT_Done_Face(face);
    return font;
}

// ------------------------------------------------------------------ overrides

// overrides.txt holds hand-drawn glyphs:
//
//   glyph 8x8 'A'        (or a code: glyph 8x8 0x7F)
//   ..###...
//   ...                  exactly Height rows of Width characters, '#' = ink
//
// '#' starts a comment only at the start of a line outside a glyph block.
void applyOverrides(const std::string& path, std::vector<Font>& fonts) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& msg) {
        throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": " + msg);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string kw, name, ch;
        words >> kw >> name >> ch;
        if (kw != "glyph")
            fail("expected 'glyph FONT CHAR'");
        Font* font = nullptr;
        for (Font& f : fonts)
            if (name == f.layout->name)
                font = &f;
        if (font == nullptr)
            fail("unknown font " + name);
        int code;
        if (ch.size() == 3 && ch[0] == '\'' && ch[2] == '\'')
            code = static_cast<unsigned char>(ch[1]);
        else if (ch.rfind("0x", 0) == 0)
            code = static_cast<int>(std::stoul(ch, nullptr, 16));
        else
            fail("character must be 'c' or 0xNN");
        const FontSpec& f = *font->layout;
        if (code < kFirstCode || code >= kFirstCode + f.glyphs)
            fail("character outside the font");
        Bitmap cell(f.width * f.height, false);
        for (int r = 0; r < f.height; ++r) {
            ++lineNo;
            if (!std::getline(in, line) || static_cast<int>(line.size()) != f.width ||
                line.find_first_not_of("#.") != std::string::npos)
                fail("expected a row of " + std::to_string(f.width) + " '#'/'.' characters");
            for (int c = 0; c < f.width; ++c)
                cell[r * f.width + c] = line[c] == '#';
        }
        font->glyphs[code - kFirstCode] = cell;
    }
}

// --------------------------------------------------------------------- tables

uint16_t rowWord(const FontSpec& f, const Bitmap& g, int row) {
    uint16_t w = 0;
    for (int c = 0; c < f.width; ++c) {
        if (!g[row * f.width + c])
            continue;
        switch (f.order) {
        case BitOrder::Lsb:
            w |= static_cast<uint16_t>(1u << c);
            break;
        case BitOrder::Msb16:
            w |= static_cast<uint16_t>(0x8000u >> c);
            break;
        case BitOrder::Msb8:
            w |= static_cast<uint16_t>(0x80u >> c);
            break;
        }
    }
    return w;
}

std::vector<uint16_t> tableOf(const Font& font) {
    std::vector<uint16_t> t;
    for (const Bitmap& g : font.glyphs)
        for (int r = 0; r < font.layout->height; ++r)
            t.push_back(rowWord(*font.layout, g, r));
    return t;
}

// The rows that fix each table's orientation, and the bits that no glyph may set.
std::vector<std::string> layoutErrors(const std::vector<Font>& fonts) {
    struct Fixed {
        const char* font;
        int code;
        int row;
        uint16_t word;
    };
    std::vector<Fixed> fixed = {
        {"16x24", 'A', 0, 0x0000},  {"16x24", 'A', 1, 0x0380},  {"16x24", 'A', 2, 0x0380},
        {"16x24", 'A', 11, 0x3FF8}, {"16x24", 'A', 16, 0xC006}, {"16x24", 'A', 17, 0xC006},
        {"12x12", 'A', 1, 0x0800},  {"12x12", 'A', 6, 0x3E00},  {"12x12", 'A', 8, 0x4100},
        {"8x12", 'A', 3, 0x0020},   {"8x12", 'A', 8, 0x0070},   {"8x12", 'A', 9, 0x0088},
        {"8x8", 'A', 0, 0x0038},    {"8x8", 'A', 4, 0x007C},
    };
    for (int r = 18; r < 24; ++r)
        fixed.push_back({"16x24", 'A', r, 0x0000});
    for (int r = 0; r < 8; ++r)
        fixed.push_back({"8x8", 0x7F, r, 0x00FF});

    std::vector<std::string> errors;
    char buf[160];
    for (const Font& font : fonts) {
        const FontSpec& f = *font.layout;
        const std::vector<uint16_t> t = tableOf(font);
        if (static_cast<int>(t.size()) != f.glyphs * f.height)
            errors.push_back(std::string(f.table) + " has the wrong size");
        uint16_t never = 0;
        if (f.order == BitOrder::Msb16)
            never = 0x001F; // column 11 and the four bits past it
        else if (f.order == BitOrder::Msb8)
            never = 0xFF00;
        for (int i = 0; i < f.glyphs; ++i) {
            const int code = kFirstCode + i;
            for (int r = 0; r < f.height; ++r) {
                const uint16_t w = t[i * f.height + r];
                if (w & never) {
                    std::snprintf(buf, sizeof buf, "%s %s row %d = 0x%04X sets never-drawn bits",
                                  f.table, charName(code).c_str(), r, w);
                    errors.push_back(buf);
                }
            }
            if (f.order == BitOrder::Lsb && (t[i * f.height] || t[i * f.height + f.height - 1])) {
                std::snprintf(buf, sizeof buf, "%s %s has ink in its top or bottom row", f.table,
                              charName(code).c_str());
                errors.push_back(buf);
            }
        }
        for (const Fixed& x : fixed) {
            if (std::string(x.font) != f.name)
                continue;
            const uint16_t w = t[(x.code - kFirstCode) * f.height + x.row];
            if (w != x.word) {
                std::snprintf(buf, sizeof buf, "%s %s row %d = 0x%04X, must be 0x%04X", f.table,
                              charName(x.code).c_str(), x.row, w, x.word);
                errors.push_back(buf);
            }
        }
    }
    return errors;
}

// ------------------------------------------------------------------ C++ output

constexpr const char* kRegenerate = "build/tools/fontgen/fontgen --out lcd/fonts.cpp";

std::string emit(const std::vector<Font>& fonts) {
    std::ostringstream o;
    o << "// GENERATED by tools/fontgen -- do not edit. Regenerate with\n"
         "//   "
      << kRegenerate
      << "\n"
         "// from a configured host build (see tools/fontgen/README.md).\n"
         "//\n"
         "// Source fonts (licences in tools/fontgen/LICENSE-font.txt):\n";
    for (const Font& font : fonts) {
        const Source& s = font.layout->source;
        o << "//   " << font.layout->descriptor << ": " << s.path;
        if (s.pixelSize)
            o << " at " << s.pixelSize << " px";
        o << "\n//     " << s.credit << "\n";
    }
    o << "// with the hand-drawn glyphs of tools/fontgen/overrides.txt.\n"
         "//\n"
         "// Each row word is followed by a picture of the row, leftmost column first.\n"
         "\n"
         "// clang-format off\n"
         "#include \"fonts.h\"\n"
         "\n"
         "extern \"C\" {\n";
    char buf[64];
    for (const Font& font : fonts) {
        const FontSpec& f = *font.layout;
        o << "\nconst uint16_t " << f.table << "[" << f.glyphs * f.height << "] = {\n";
        for (int i = 0; i < f.glyphs; ++i) {
            const Bitmap& g = font.glyphs[i];
            o << "    // " << charName(kFirstCode + i) << "\n";
            for (int r = 0; r < f.height; ++r) {
                std::snprintf(buf, sizeof buf, "    0x%04X, // ", rowWord(f, g, r));
                o << buf;
                for (int c = 0; c < f.width; ++c)
                    o << (g[r * f.width + c] ? '#' : '.');
                o << "\n";
            }
        }
        o << "};\n";
    }
    o << "\n";
    for (const Font& font : fonts) {
        const FontSpec& f = *font.layout;
        o << "sFONT " << f.descriptor << " = {" << f.table << ", " << f.width << ", " << f.height
          << "};\n";
    }
    o << "}\n";
    return o.str();
}

// ------------------------------------------------------------------ PNG sheet

// All four fonts one under the other, 16 glyphs a row, each pixel a scale x
// scale square, cells on a light ground with grid lines between them, and a
// sample line of text per font at the same scale.
void writeSheet(const std::string& path, const std::vector<Font>& all, const std::string& only,
                int scale) {
    std::vector<Font> fonts;
    for (const Font& f : all)
        if (only.empty() || only == f.layout->name)
            fonts.push_back(f);
    constexpr int kPerRow = 16;
    constexpr int kGap = 8;
    const std::string sample = "Lazy fox: gjpq@5";
    int width = 0, height = kGap;
    for (const Font& font : fonts) {
        const FontSpec& f = *font.layout;
        const int rows = (f.glyphs + kPerRow - 1) / kPerRow;
        width = std::max(width, kPerRow * (f.width * scale + 1) + 1);
        width = std::max(width, static_cast<int>(sample.size()) * f.width * scale);
        height += rows * (f.height * scale + 1) + 1 + kGap + f.height * scale + 2 * kGap;
    }
    width += 2 * kGap;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 255);
    auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    auto glyphAt = [&](const FontSpec& f, const Bitmap& g, int x0, int y0, bool ground) {
        for (int r = 0; r < f.height; ++r)
            for (int c = 0; c < f.width; ++c) {
                const bool on = g[r * f.width + c];
                for (int yy = 0; yy < scale; ++yy)
                    for (int xx = 0; xx < scale; ++xx) {
                        const int x = x0 + c * scale + xx, y = y0 + r * scale + yy;
                        if (on)
                            put(x, y, 0, 0, 0);
                        else if (ground)
                            put(x, y, 255, 250, 220);
                    }
            }
    };
    int y = kGap;
    for (const Font& font : fonts) {
        const FontSpec& f = *font.layout;
        const int cw = f.width * scale + 1, ch = f.height * scale + 1;
        const int rows = (f.glyphs + kPerRow - 1) / kPerRow;
        for (int gy = 0; gy <= rows * ch; ++gy)
            for (int gx = 0; gx <= kPerRow * cw; ++gx)
                if (gy % ch == 0 || gx % cw == 0)
                    put(kGap + gx, y + gy, 160, 160, 200);
        for (int i = 0; i < f.glyphs; ++i)
            glyphAt(f, font.glyphs[i], kGap + (i % kPerRow) * cw + 1, y + (i / kPerRow) * ch + 1,
                    true);
        y += rows * ch + 1 + kGap;
        for (size_t i = 0; i < sample.size(); ++i)
            glyphAt(f, font.glyphs[sample[i] - kFirstCode],
                    kGap + static_cast<int>(i) * f.width * scale, y, false);
        y += f.height * scale + 2 * kGap;
    }

    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r)
        png_write_row(png, &rgb[static_cast<size_t>(r) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Generates the LCD driver's glyph tables (lcd/fonts.cpp)"};
    std::string out, check, png;
    std::vector<std::string> overrides = {FONTGEN_SOURCE_DIR "/overrides.txt"};
    std::string only;
    int scale = 3;
    bool verbose = false;
    app.add_option("--out", out, "write the generated C++ source to FILE");
    app.add_option("--check", check,
                   "compare FILE with the generated source and verify the table layout");
    app.add_option("--png", png, "render all fonts as a glyph sheet PNG");
    app.add_option("--scale", scale, "pixel scale of the sheet")->check(CLI::Range(1, 16));
    app.add_option("--overrides", overrides, "files of hand-drawn glyphs, applied in order")
        ->check(CLI::ExistingFile);
    app.add_option("--sheet-font", only, "put only this font (e.g. 8x8) on the sheet");
    app.add_flag("-v,--verbose", verbose, "list glyphs that were moved or clipped to fit");
    CLI11_PARSE(app, argc, argv);
    if (out.empty() && check.empty() && png.empty()) {
        std::cerr << app.help();
        return 2;
    }

    try {
        FreeType ft;
        std::vector<Font> fonts;
        for (const FontSpec& f : kFonts)
            fonts.push_back(rasteriseFont(ft.lib, f));
        if (verbose)
            for (const Font& font : fonts)
                for (const std::string& n : font.notes)
                    std::cerr << font.layout->name << ": " << n << "\n";
        for (const std::string& file : overrides)
            applyOverrides(file, fonts);

        const std::vector<std::string> errors = layoutErrors(fonts);
        for (const std::string& e : errors)
            std::cerr << "fontgen: " << e << "\n";
        if (!png.empty())
            writeSheet(png, fonts, only, scale);
        if (!errors.empty())
            return 1;

        const std::string text = emit(fonts);
        if (!out.empty()) {
            std::ofstream o(out, std::ios::binary);
            o << text;
            if (!o)
                throw std::runtime_error("cannot write " + out);
        }
        if (!check.empty()) {
            std::ifstream in(check, std::ios::binary);
            std::stringstream have;
            have << in.rdbuf();
            if (!in || have.str() != text) {
                std::cerr << "fontgen: " << check
                          << " is not what the generator makes; regenerate with `" << kRegenerate
                          << "`\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "fontgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
