// The three stored photographs streamed by LCD_WriteBMP on every controller:
// how many words go to the panel, which bytes of the array are read, and
// whether the panel then shows the source picture upright, wherever the
// write address stood before.
#include "harness.h"

#include <png.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace fwtest;

namespace {

constexpr uint32_t kFileSize = 153'672; // the byte at this offset is past the file
constexpr uint32_t kWords = 76'801;     // (153,672 - 70) / 2

struct Photo {
    const char* name;
    sim::Picture source; // decoded from the PNG the array is made from
};

// The source picture in the panel's RGB565, rounded as the photo tool does.
sim::Picture decode(const std::string& name) {
    const std::string path = std::string(SOURCE_DIR) + "/showcase/foto240x320/src/" + name + ".png";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    sim::Picture pic;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return pic;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) ||
        image.width != sim::Picture::kWidth || image.height != sim::Picture::kHeight) {
        ADD_FAILURE() << path << ": not a readable 320x240 picture";
        return pic;
    }
    for (size_t i = 0; i < pic.rgb565.size(); ++i) {
        const unsigned r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        pic.rgb565[i] = static_cast<uint16_t>(((r * 31 + 127) / 255) << 11 |
                                              ((g * 63 + 127) / 255) << 5 | ((b * 31 + 127) / 255));
    }
    return pic;
}

const std::vector<Photo>& photos() {
    static const std::vector<Photo> p = {{"surykatka", decode("surykatka")},
                                         {"Pelko", decode("Pelko")},
                                         {"chomik", decode("chomik")}};
    return p;
}

// Calls `fn` like Board::call, but notes the address of every watch hit.
bool call_watching(sim::Board& b, const std::string& fn, const std::vector<uint32_t>& args,
                   std::vector<uint32_t>& hits) {
    auto& m = b.machine();
    static const sim::Reg regs[] = {sim::Reg::R0, sim::Reg::R1, sim::Reg::R2, sim::Reg::R3};
    for (size_t i = 0; i < args.size(); ++i)
        m.cpu().set_reg(regs[i], args[i]);
    m.cpu().set_reg(sim::Reg::LR, sim::kHarnessReturn | 1u);
    m.cpu().set_reg(sim::Reg::PC, b.address_of(fn) & ~1u);
    const auto end = b.now() + 10 * sim::kSecond;
    for (;;) {
        const auto stop = m.run_until(end);
        if (stop == sim::Machine::Stop::Returned)
            return true;
        if (stop != sim::Machine::Stop::Watchpoint)
            return false;
        hits.push_back(m.last_watch_hit()->address);
    }
}

// Where the panel differs from `expected`, apart from the bottom-left pixel.
std::string differences(const sim::Picture& got, const sim::Picture& expected) {
    int n = 0;
    std::string first;
    for (int row = 0; row < sim::Picture::kHeight; ++row)
        for (int col = 0; col < sim::Picture::kWidth; ++col)
            if (!(row == 239 && col == 0) && got.at(row, col) != expected.at(row, col)) {
                if (n++ == 0)
                    first =
                        " first at row " + std::to_string(row) + " column " + std::to_string(col);
            }
    return n == 0 ? "" : std::to_string(n) + " pixels differ;" + first;
}

class Photos : public testing::TestWithParam<PanelCase> {
protected:
    void SetUp() override {
        b = boot(VISTARO_ELF, options_for(GetParam()));
        bring_up(*b);
        rec = std::make_unique<PanelRecorder>(*b);
    }
    fwtest::BoardPtr b;
    std::unique_ptr<PanelRecorder> rec;
};

TEST_P(Photos, EachArrayStreamsItsFileAndShowsUprightFromAnyStart) {
    const bool hx = GetParam().kind == sim::PanelKind::Hx8347d;
    // What comes before each picture: a clear (the slideshow's case), a cursor
    // left at an odd place, the previous picture, and the text layer's window.
    struct Step {
        const char* before;
        const char* fn;
        std::vector<uint32_t> args;
        size_t photo;
    };
    const std::vector<Step> steps = {
        {"after LCD_Clear", "LCD_Clear", {0x1234}, 0},
        {"after LCD_SetCursor(37, 201)", "LCD_SetCursor", {37, 201}, 1},
        {"right after the previous picture", nullptr, {}, 2},
        {"after LCD_SetCursor(238, 3)", "LCD_SetCursor", {238, 3}, 0},
        {"right after the previous picture", nullptr, {}, 1},
        {"after LCD_DrawUniLine", "LCD_DrawUniLine", {0, 0, 239, 319}, 2},
    };
    for (const auto& s : steps) {
        const Photo& photo = photos()[s.photo];
        const uint32_t array = b->address_of(photo.name);
        SCOPED_TRACE(std::string(photo.name) + (array & 1 ? " (at an odd address) " : " ") +
                     s.before);
        if (s.fn) {
            ASSERT_TRUE(b->call(s.fn, s.args).has_value());
        }
        // The byte past the file must never be read; the file's last word
        // is, which proves the watch sees the stream's reads.
        auto& m = b->machine();
        m.add_watchpoint(array + kFileSize, 1, sim::Machine::Watch::Read);
        m.add_watchpoint(array + kFileSize - 2, 2, sim::Machine::Watch::Read);
        rec->clear();
        std::vector<uint32_t> hits;
        ASSERT_TRUE(call_watching(*b, "LCD_WriteBMP", {array}, hits));
        m.remove_watchpoint(array + kFileSize, 1, sim::Machine::Watch::Read);
        m.remove_watchpoint(array + kFileSize - 2, 2, sim::Machine::Watch::Read);
        EXPECT_EQ(hits, std::vector<uint32_t>{array + kFileSize - 2})
            << "reads of the file's last word (once) and of the byte after it (never)";

        EXPECT_EQ(rec->pixels(), kWords) << "words streamed";
        EXPECT_EQ(rec->selects_gram, 1) << "graphics memory selected once for the stream";
        ASSERT_FALSE(rec->log.empty());
        size_t last_pixel = rec->log.size();
        while (last_pixel-- > 0 && rec->log[last_pixel].kind != RegAccess::Pixel) {
        }
        ASSERT_LT(last_pixel, rec->log.size());
        EXPECT_EQ(rec->log[last_pixel].value, 0x0000) << "the last word is the file's end";

        // The normal scan comes back afterwards (and, but for the HX8347D,
        // the cursor goes to 0, 0).
        const auto writes = rec->writes();
        const std::vector<RegAccess> restore =
            hx ? std::vector<RegAccess>{W(0x16, 0x28)}
               : std::vector<RegAccess>{W(0x03, 0x1018), W(0x20, 0), W(0x21, 0)};
        ASSERT_GE(writes.size(), restore.size());
        EXPECT_EQ(
            std::vector<RegAccess>(writes.end() - static_cast<long>(restore.size()), writes.end()),
            restore);

        // Upright, every pixel the source's; the 76,801st word wraps round to
        // the bottom-left pixel, where the stream started, and leaves 0x0000.
        const auto screen = b->screen();
        EXPECT_EQ(differences(screen, photo.source), "");
        EXPECT_EQ(screen.at(239, 0), 0x0000) << "bottom-left pixel after the extra word";
        EXPECT_NE(photo.source.at(239, 0), 0x0000) << "source's bottom-left pixel (test strength)";
    }
}

INSTANTIATE_TEST_SUITE_P(Panels, Photos, testing::ValuesIn(all_panels()), panel_name);

// Of the header, only the file size (offsets 2..5) and the pixel-data offset
// (10..13) are read, so no other field can change what is shown.
TEST(PhotoArrays, ReadsNoHeaderFieldButSizeAndOffset) {
    auto b = boot(VISTARO_ELF);
    bring_up(*b);
    auto& m = b->machine();
    for (const auto& photo : photos()) {
        SCOPED_TRACE(photo.name);
        const uint32_t array = b->address_of(photo.name);
        const std::pair<uint32_t, uint32_t> others[] = {{0, 2}, {6, 4}, {14, 56}};
        for (const auto& [offset, length] : others)
            m.add_watchpoint(array + offset, length, sim::Machine::Watch::Read);
        // Proof that the watch sees header reads: the size field.
        m.add_watchpoint(array + 2, 1, sim::Machine::Watch::Read);
        std::vector<uint32_t> hits;
        ASSERT_TRUE(call_watching(*b, "LCD_WriteBMP", {array}, hits));
        for (const auto& [offset, length] : others)
            m.remove_watchpoint(array + offset, length, sim::Machine::Watch::Read);
        m.remove_watchpoint(array + 2, 1, sim::Machine::Watch::Read);
        EXPECT_EQ(hits, std::vector<uint32_t>{array + 2});
    }
}

// The arrays have byte alignment and an odd length, so lying back to back one
// of them starts at an odd address; that one is covered by the tests above
// like the others.
TEST(PhotoArrays, OneStartsAtAnOddAddress) {
    auto b = boot(VISTARO_ELF);
    int odd = 0;
    for (const auto& p : photos())
        odd += b->address_of(p.name) & 1;
    EXPECT_GE(odd, 1);
}

} // namespace
