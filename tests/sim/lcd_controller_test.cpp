// The three panel controllers driven through their bus as the board's LCD
// driver drives them: each must show the same upright picture for the same
// driver-level operations, whatever its own register layout.
#include "lcd_test_driver.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/lcd_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using lcdtest::Driver;
using sim::GlassPoint;
using sim::LcdController;
using sim::PanelKind;
using sim::Picture;

std::string kind_name(const testing::TestParamInfo<PanelKind>& info) {
    switch (info.param) {
    case PanelKind::Hx8347d:
        return "Hx8347d";
    case PanelKind::Spfd5408b:
        return "Spfd5408b";
    case PanelKind::Generic:
        return "Generic";
    }
    return "unknown";
}

// An asymmetric picture: every pixel distinct enough that a mirrored, shifted
// or transposed copy would not compare equal, with a letter F in the top left
// to read the orientation off a dump.
Picture test_picture() {
    Picture pic;
    for (int r = 0; r < Picture::kHeight; ++r)
        for (int c = 0; c < Picture::kWidth; ++c)
            pic.at(r, c) = static_cast<uint16_t>((r * 320 + c) % 65521 + 1);
    auto block = [&](int r0, int r1, int c0, int c1) {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c)
                pic.at(r, c) = 0xFFFF;
    };
    block(10, 110, 10, 30);
    block(10, 30, 10, 110);
    block(50, 65, 10, 80);
    return pic;
}

class LcdPanel : public testing::TestWithParam<PanelKind> {
protected:
    LcdPanel() : lcd(LcdController::make(GetParam(), 0x9325, &diag)), drv(*lcd) {
        diag.set_quiet(true);
    }
    void SetUp() override { drv.init(); }

    sim::Diagnostics diag;
    std::unique_ptr<LcdController> lcd;
    Driver drv;
};

TEST_P(LcdPanel, OwnSequenceSwitchesDisplayOnWithoutComplaint) {
    Driver fresh_drv(*lcd);
    lcd->reset();
    fresh_drv.init(/*skip_last=*/true);
    EXPECT_FALSE(lcd->display_on());
    fresh_drv.init();
    EXPECT_TRUE(lcd->display_on());
    // Nothing in the board's own sequences is a feature the models lack.
    for (const auto& m : diag.messages())
        ADD_FAILURE() << m.text;
}

struct RunCase {
    const char* name;
    uint16_t xpos, ypos, length;
};

// Runs that stay on their line: the driver's cursor placement then pixel
// after pixel, rightward from the cursor on every controller.
TEST_P(LcdPanel, CursorThenRunLandsRightwardOnTheLine) {
    const RunCase cases[] = {
        {"top-left corner", 0, 319, 5},
        {"single pixel mid-panel", 120, 160, 1},
        {"to the right edge", 17, 9, 10},
        {"bottom line", 239, 100, 30},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        drv.clear(0x0000);
        const uint16_t col = drv.column(c.ypos);
        drv.set_cursor(c.xpos, col);
        drv.ram_prepare();
        for (uint16_t i = 0; i < c.length; ++i)
            drv.ram(0x1000 + i);
        Picture want;
        for (uint16_t i = 0; i < c.length; ++i)
            want.at(c.xpos, 319 - c.ypos + i) = 0x1000 + i;
        EXPECT_EQ(lcd->view(), want);
    }
}

TEST_P(LcdPanel, ClearCoversEveryPixelOnceAndEndsAtTheStartCorner) {
    const uint64_t before = lcd->pixel_stores();
    drv.clear_with([](int i) { return static_cast<uint16_t>(i % 65535 + 1); });
    EXPECT_EQ(lcd->pixel_stores() - before, 76800u);
    const Picture pic = lcd->view();
    for (int i = 0; i < 76800; ++i)
        ASSERT_EQ(pic.at(i / 320, i % 320), i % 65535 + 1) << "pixel " << i;
    EXPECT_EQ(lcd->next_pixel_on_glass(), (GlassPoint{0, 0}));
}

// A window set in the controller's own registers, glass rows top..bottom and
// columns left..right, cursor on its top-left pixel.
void set_window(Driver& drv, int top, int bottom, int left, int right) {
    if (drv.hx()) {
        drv.write_reg(0x04, right >> 8);
        drv.write_reg(0x05, right & 0xFF);
        drv.write_reg(0x08, bottom >> 8);
        drv.write_reg(0x09, bottom & 0xFF);
        drv.write_reg(0x02, left >> 8);
        drv.write_reg(0x03, left & 0xFF);
        drv.write_reg(0x06, top >> 8);
        drv.write_reg(0x07, top & 0xFF);
    } else {
        drv.write_reg(0x50, top);
        drv.write_reg(0x51, bottom);
        drv.write_reg(0x52, 319 - right);
        drv.write_reg(0x53, 319 - left);
        drv.set_cursor(top, 319 - left);
    }
}

TEST_P(LcdPanel, WindowRestrictsWritesAndWrapsToItsStart) {
    const int top = 50, bottom = 53, left = 100, right = 109; // 4 lines x 10 columns
    const int w = right - left + 1, h = bottom - top + 1;
    set_window(drv, top, bottom, left, right);
    drv.ram_prepare();
    const int n = w * h + w + 3; // once round, then into the second pass
    for (int k = 0; k < n; ++k)
        drv.ram(static_cast<uint16_t>(k + 1));
    Picture want;
    for (int k = 0; k < n; ++k)
        want.at(top + (k / w) % h, left + k % w) = static_cast<uint16_t>(k + 1);
    EXPECT_EQ(lcd->view(), want);
    EXPECT_EQ(lcd->next_pixel_on_glass(), (GlassPoint{top + 1, left + 3}));
}

// The BMP scan (0x1008 / 0x68) from the bottom-left pixel: each stored row
// fills a line left to right, the next row goes one line up, so a BMP's
// bottom-up rows give the upright picture and the address ends where it began.
TEST_P(LcdPanel, BmpScanFromBottomLeftShowsPictureUpright) {
    const Picture pic = test_picture();
    drv.write_bmp(lcdtest::bmp_rows(pic));
    lcdtest::dump(lcd->view(), std::string("bmp_") + lcd->name());
    EXPECT_EQ(lcd->view(), pic);
}

TEST_P(LcdPanel, BmpScanEndsBackOnTheBottomLeftPixel) {
    if (drv.hx()) {
        drv.write_reg(0x16, 0x68);
        drv.set_cursor(0, 0);
    } else {
        drv.write_reg(0x03, 0x1008);
        drv.set_cursor(239, 319);
    }
    ASSERT_EQ(lcd->next_pixel_on_glass(), (GlassPoint{239, 0}));
    drv.ram_prepare();
    for (int i = 0; i < 320; ++i)
        drv.ram(0xF800);
    EXPECT_EQ(lcd->next_pixel_on_glass(), (GlassPoint{238, 0})) << "second row goes up";
    for (int i = 320; i < 76800; ++i)
        drv.ram(0xF800);
    EXPECT_EQ(lcd->next_pixel_on_glass(), (GlassPoint{239, 0}));
}

TEST_P(LcdPanel, DisplayOffShowsBlackAndKeepsTheGraphicsMemory) {
    drv.clear(0xF81F);
    const Picture shown = lcd->view();
    ASSERT_EQ(shown.at(120, 160), 0xF81F);
    const bool hx = drv.hx();
    const uint8_t reg = hx ? 0x28 : 0x07;
    const uint16_t on = lcd->register_value(reg);
    drv.write_reg(reg, hx ? 0x0038 : (on & ~0x0002));
    EXPECT_FALSE(lcd->display_on());
    EXPECT_EQ(lcd->view(), Picture{});
    drv.write_reg(reg, on);
    EXPECT_EQ(lcd->view(), shown);
}

TEST_P(LcdPanel, GramReadGivesDummyThenPixelsInScanOrder) {
    const uint16_t col = drv.column(200);
    drv.set_cursor(30, col);
    drv.ram_prepare();
    drv.ram(0x1234);
    drv.ram(0x5678);
    drv.set_cursor(30, col);
    drv.ram_prepare();
    lcd->bus_read(true); // dummy
    EXPECT_EQ(lcd->bus_read(true), 0x1234);
    EXPECT_EQ(lcd->bus_read(true), 0x5678);
}

// With the colour order bit clear, red and blue trade places on the glass.
TEST_P(LcdPanel, ColourOrderBitSwapsRedAndBlue) {
    if (drv.hx())
        drv.write_reg(0x16, 0x20); // 0x28 without BGR
    else
        drv.write_reg(0x03, 0x0018); // 0x1018 without BGR
    drv.set_cursor(0, drv.column(319));
    drv.ram_prepare();
    drv.ram(0xF800);
    drv.ram(0x07E0);
    EXPECT_EQ(lcd->view().at(0, 0), 0x001F);
    EXPECT_EQ(lcd->view().at(0, 1), 0x07E0);
}

// Unmodelled registers keep what was written (8-bit registers on the
// HX8347D keep the low byte); the identification register ignores writes.
TEST_P(LcdPanel, RegistersReadBackWhatWasWritten) {
    const bool hx = drv.hx();
    const uint8_t reg = hx ? 0x40 : 0x30;
    drv.write_reg(reg, 0xAB5A);
    EXPECT_EQ(drv.read_reg(reg), hx ? 0x005A : 0xAB5A);
    EXPECT_EQ(lcd->register_value(reg), hx ? 0x005A : 0xAB5A);
    const uint16_t id = drv.read_reg(0x00);
    drv.write_reg(0x00, 0x0001);
    EXPECT_EQ(drv.read_reg(0x00), id);
    EXPECT_EQ(lcd->register_value(0x00), id);
}

INSTANTIATE_TEST_SUITE_P(Lcd, LcdPanel,
                         testing::Values(PanelKind::Hx8347d, PanelKind::Spfd5408b,
                                         PanelKind::Generic),
                         kind_name);

// The same driver-level drawing, each controller in its own layout, gives the
// same picture on all three, and the one the driver means.
TEST(LcdPanels, SameDriverOperationsGiveTheSameViewEverywhere) {
    Picture want;
    for (auto& p : want.rgb565)
        p = 0x001F;
    for (int i = 0; i < 100; ++i)
        want.at(20, 319 - 300 + i) = 0xFFE0; // rightward run on line 20
    for (int i = 0; i < 50; ++i)
        want.at(30 + i, 319 - 200) = 0xF800; // downward run in column 200
    want.at(0, 0) = want.at(0, 319) = want.at(239, 0) = want.at(239, 319) = 0x07E0;

    std::vector<Picture> views;
    for (PanelKind kind : {PanelKind::Hx8347d, PanelKind::Spfd5408b, PanelKind::Generic}) {
        auto lcd = LcdController::make(kind);
        Driver drv(*lcd);
        drv.init();
        drv.clear(0x001F);
        drv.draw_line(20, 300, 100, false, 0xFFE0);
        drv.draw_line(30, 200, 50, true, 0xF800);
        for (auto [x, y] : {std::pair{0, 0}, {0, 319}, {239, 0}, {239, 319}})
            drv.draw_line(x, y, 1, false, 0x07E0);
        lcdtest::dump(lcd->view(), std::string("drawing_") + lcd->name());
        EXPECT_EQ(lcd->view(), want) << lcd->name();
        views.push_back(lcd->view());
    }
    EXPECT_EQ(views[0], views[1]);
    EXPECT_EQ(views[1], views[2]);
}

struct IdCase {
    PanelKind kind;
    uint16_t generic_id;
    uint16_t want;
};

TEST(LcdPanels, IdentificationWordReadsBack) {
    const IdCase cases[] = {
        {PanelKind::Hx8347d, 0, 0x0047},      {PanelKind::Spfd5408b, 0, 0x5408},
        {PanelKind::Generic, 0x9325, 0x9325}, {PanelKind::Generic, 0x0000, 0x0000},
        {PanelKind::Generic, 0xFFFF, 0xFFFF}, {PanelKind::Generic, 0x0147, 0x0147},
    };
    for (const IdCase& c : cases) {
        auto lcd = LcdController::make(c.kind, c.generic_id);
        Driver drv(*lcd);
        EXPECT_EQ(drv.read_reg(0x00), c.want) << lcd->name();
        drv.init(); // the default sequence writes 0x00 = 0x0001
        EXPECT_EQ(drv.read_reg(0x00), c.want) << lcd->name();
        EXPECT_TRUE(lcd->display_on()) << lcd->name();
    }
}

} // namespace
