// Text read-back: every glyph of the font becomes a bit pattern (one byte per
// pixel, row by row); a two-colour cell is turned into the pattern of one of
// its colours and looked up, in both assignments of text and background.
#include "sim/output/screen_text.h"

#include <map>
#include <stdexcept>

namespace sim {

namespace {

using Pattern = std::string; // width * height bytes of '0' / '1'

// blank and block stay -1 if the font has no such glyph. decode_line() uses them for cells of one
// colour, which have no pattern to look up.
struct GlyphIndex {
    std::map<Pattern, int> by_pattern; // lowest glyph number for each pattern
    int blank = -1;                    // first glyph with no set bit
    int block = -1;                    // first glyph with every drawn bit set
};

GlyphIndex index_glyphs(const FontTable& font) {
    GlyphIndex index;
    for (int glyph = 0; glyph < font.count; ++glyph) {
        Pattern pattern;
        pattern.reserve(static_cast<size_t>(font.width) * font.height);
        for (int row = 0; row < font.height; ++row)
            for (int col = 0; col < font.width; ++col)
                pattern.push_back(glyph_bit(font, glyph, row, col) ? '1' : '0');
        // emplace leaves an existing entry alone, so with glyphs visited in ascending order a
        // duplicate shape keeps its lowest number.
        index.by_pattern.emplace(pattern, glyph);
        if (index.blank < 0 && pattern.find('1') == Pattern::npos)
            index.blank = glyph;
        if (index.block < 0 && pattern.find('0') == Pattern::npos)
            index.block = glyph;
    }
    return index;
}

// One possible reading of a two-colour cell: the glyph it shows if `background` is the colour
// behind the text.
struct Candidate {
    int glyph;
    uint16_t background;
};

// A kTwoColours cell holds up to two candidates, one for each choice of text colour, and none if
// neither pattern is in the font. kMany cells have none either.
struct Cell {
    enum Kind { kUniform, kTwoColours, kMany } kind = kUniform;
    uint16_t colour = 0; // the colour of a uniform cell
    std::vector<Candidate> candidates;
};

// Compares every pixel with the top left one, which may be text or background. For a white letter
// on black whose corner is black, of_first is the letter's inverse, and the flipped pattern finds
// the glyph with `first` as its background. The whole cell must lie inside the picture.
Cell classify(const Picture& pic, const FontTable& font, const GlyphIndex& index, int top,
              int left) {
    Cell cell;
    const uint16_t first = pic.at(top, left);
    std::optional<uint16_t> second;
    Pattern of_first;
    of_first.reserve(static_cast<size_t>(font.width) * font.height);
    for (int row = 0; row < font.height; ++row)
        for (int col = 0; col < font.width; ++col) {
            const uint16_t pixel = pic.at(top + row, left + col);
            if (pixel != first) {
                if (!second)
                    second = pixel;
                else if (pixel != *second) {
                    // A third colour cannot come from a plain glyph, so the scan stops and the
                    // cell will read as '?'.
                    cell.kind = Cell::kMany;
                    return cell;
                }
            }
            of_first.push_back(pixel == first ? '1' : '0');
        }
    // One colour alone does not tell a space from a solid block; decode_line() decides that from
    // the background of the whole line.
    if (!second) {
        cell.colour = first;
        return cell;
    }
    cell.kind = Cell::kTwoColours;
    // `first` as the text colour, then `second` as the text colour.
    if (auto found = index.by_pattern.find(of_first); found != index.by_pattern.end())
        cell.candidates.push_back({found->second, *second});
    // With only two colours present, the pattern of the second is the exact complement of the
    // first, so no second pass over the pixels is needed.
    Pattern of_second = of_first;
    for (char& bit : of_second)
        bit = bit == '1' ? '0' : '1';
    if (auto found = index.by_pattern.find(of_second); found != index.by_pattern.end())
        cell.candidates.push_back({found->second, first});
    return cell;
}

// The most frequent of `votes`; ties go to the colour that was voted first.
std::optional<uint16_t> most_common(const std::vector<std::pair<uint16_t, long>>& votes) {
    // A vector rather than a map, because it keeps the colours in the order of their first vote;
    // the strict comparison below then lets the earlier one win a tie.
    std::vector<std::pair<uint16_t, long>> totals;
    for (const auto& [colour, weight] : votes) {
        bool found = false;
        for (auto& total : totals)
            if (total.first == colour) {
                total.second += weight;
                found = true;
            }
        if (!found)
            totals.push_back({colour, weight});
    }
    std::optional<std::pair<uint16_t, long>> best;
    for (const auto& total : totals)
        if (!best || total.second > best->second)
            best = total;
    if (!best)
        return std::nullopt;
    return best->first;
}

// Works in two passes: classify all cells, then settle on one background for the line and use it
// to resolve the cells that are ambiguous alone. Pixels right of the last whole cell are ignored:
// a 12 pixel font gives 26 cells and leaves 8 columns unread.
std::string decode_line(const Picture& pic, const FontTable& font, const GlyphIndex& index,
                        int top) {
    const int cells = Picture::kWidth / font.width;
    std::vector<Cell> line;
    line.reserve(static_cast<size_t>(cells));
    bool one_colour = true;
    for (int c = 0; c < cells; ++c) {
        line.push_back(classify(pic, font, index, top, c * font.width));
        const Cell& cell = line.back();
        if (cell.kind != Cell::kUniform || cell.colour != line.front().colour)
            one_colour = false;
    }
    // A line filled with a single colour gives an empty string, not a row of spaces.
    if (one_colour)
        return "";

    std::vector<std::pair<uint16_t, long>> votes;
    // Votes come from the strongest evidence available: cells with exactly one reading, then all
    // readings of ambiguous cells, then the colours of uniform cells. Each weaker group is asked
    // only if the one before gave no vote.
    for (const Cell& cell : line)
        if (cell.kind == Cell::kTwoColours && cell.candidates.size() == 1)
            votes.push_back({cell.candidates[0].background, 1});
    if (votes.empty())
        for (const Cell& cell : line)
            for (const Candidate& candidate : cell.candidates)
                votes.push_back({candidate.background, 1});
    if (votes.empty())
        for (const Cell& cell : line)
            if (cell.kind == Cell::kUniform)
                votes.push_back({cell.colour, 1});
    const std::optional<uint16_t> background = most_common(votes);

    std::string text;
    for (const Cell& cell : line) {
        int glyph = -1;
        if (cell.kind == Cell::kUniform) {
            const bool is_background = background && cell.colour == *background;
            // A uniform cell in the background colour reads as the blank glyph, in another colour
            // as the solid block. If the font lacks the preferred glyph, the other one stands in.
            if (is_background)
                glyph = index.blank >= 0 ? index.blank : index.block;
            else
                glyph = index.block >= 0 ? index.block : index.blank;
        } else if (cell.kind == Cell::kTwoColours && !cell.candidates.empty()) {
            // Two candidates arise when the font holds both a shape and its inverse. The reading
            // on the line's background wins; if that does not separate them, the lower glyph
            // number does.
            const Candidate* chosen = nullptr;
            for (const Candidate& candidate : cell.candidates) {
                const bool on_background = background && candidate.background == *background;
                const bool chosen_on_background =
                    chosen && background && chosen->background == *background;
                if (!chosen || (on_background && !chosen_on_background) ||
                    (on_background == chosen_on_background && candidate.glyph < chosen->glyph))
                    chosen = &candidate;
            }
            glyph = chosen->glyph;
        }
        // '?' marks cells with more than two colours or no matching glyph. Otherwise the glyph
        // number is offset by the font's first code: glyph 33 in a font starting at 0x20 gives
        // 0x41, 'A'.
        text.push_back(glyph < 0 ? '?' : static_cast<char>(font.first_code + glyph));
    }
    return text;
}

} // namespace

// Accepts the bare size or the size with "Font" in front, such as "8x12" or "Font8x12"; the match
// is case sensitive.
std::optional<FontSpec> font_spec_by_name(const std::string& name) {
    static const FontSpec kFonts[] = {
        {"16x24", "ASCII16x24_Table", 16, 24, 0x20, 95},
        {"12x12", "ASCII12x12_Table", 12, 12, 0x20, 96},
        {"8x12", "ASCII8x12_Table", 8, 12, 0x20, 96},
        {"8x8", "ASCII8x8_Table", 8, 8, 0x20, 96},
    };
    for (const FontSpec& candidate : kFonts)
        if (name == candidate.name || name == "Font" + candidate.name)
            return candidate;
    return std::nullopt;
}

FontTable font_from_words(int width, int height, int first_code, int count,
                          const std::vector<uint16_t>& words) {
    // Each glyph row is one 16-bit word, hence the width limit, and character codes must stay
    // below 256 to fit one byte.
    if (width < 1 || width > 16 || height < 1 || height > Picture::kHeight || count < 0 ||
        first_code < 0 || first_code + count > 256)
        throw std::invalid_argument("impossible font geometry");
    // One word per row: 95 glyphs of 24 rows need 2280 words. Surplus words are accepted and left
    // out of the table.
    const size_t needed = static_cast<size_t>(count) * height;
    if (words.size() < needed)
        throw std::invalid_argument("font table holds " + std::to_string(words.size()) +
                                    " words, needs " + std::to_string(needed));
    return FontTable{width, height, first_code, count,
                     std::vector<uint16_t>(words.begin(), words.begin() + needed)};
}

// The bit order depends on the width. At 8 pixels column 0 is bit 7, and at 12 pixels it is bit
// 15, with column 11 at bit 4. Wider fonts run the other way, with column 0 at bit 0. The caller
// must keep glyph, row and column within the font.
bool glyph_bit(const FontTable& font, int glyph, int row, int column) {
    const unsigned mask =
        font.width <= 12 ? (0x80u << (8 * (font.width / 12))) >> column : 1u << column;
    return (font.rows[static_cast<size_t>(glyph) * font.height + row] & mask) != 0;
}

std::vector<std::string> read_text(const Picture& pic, const FontTable& font) {
    // Checked first because decode_line() divides by the width, the loop below advances by the
    // height, and glyph_bit() reads the rows without a bounds check.
    if (font.width < 1 || font.height < 1 ||
        font.rows.size() < static_cast<size_t>(font.count) * static_cast<size_t>(font.height))
        throw std::invalid_argument("malformed font table");
    const GlyphIndex index = index_glyphs(font);
    std::vector<std::string> lines;
    // Text is expected on a grid starting at the top of the panel. Empty lines are kept, so a
    // line's position in the result times the font height is its top row; a partial line at the
    // bottom is not read.
    for (int top = 0; top + font.height <= Picture::kHeight; top += font.height)
        lines.push_back(decode_line(pic, font, index, top));
    return lines;
}

} // namespace sim
