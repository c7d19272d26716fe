// Each controller family's own scan registers, its glass mounting, what it
// makes of addresses past the glass, and what it reports.
#include "lcd_test_driver.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/hx8347d.h"
#include "sim/devices/ili932x.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using lcdtest::Driver;
using sim::GlassPoint;
using sim::Hx8347d;
using sim::Ili932x;
using sim::LcdController;
using sim::PanelKind;
using sim::Picture;

struct StepCase {
    uint16_t entry_mode;
    uint16_t x, y;           // address before the pixel
    uint16_t next_x, next_y; // address after it
};

// The address counter of the ILI932x family under each entry mode, whole-panel
// window, including the wraps at the panel's edges.
TEST(LcdIli932x, EntryModeStepsAndWrapsTheAddress) {
    const StepCase cases[] = {
        {0x1018, 10, 20, 10, 19}, {0x1018, 5, 0, 6, 319},   {0x1018, 239, 0, 0, 319},
        {0x1008, 5, 0, 4, 319},   {0x1008, 0, 0, 239, 319}, {0x1030, 10, 20, 11, 20},
        {0x1030, 239, 5, 0, 6},   {0x1030, 239, 319, 0, 0}, {0x1038, 10, 319, 11, 0},
        {0x1000, 0, 0, 239, 319}, {0x1028, 10, 319, 9, 0},
    };
    Ili932x lcd(Ili932x::generic(0x9325));
    Driver drv(lcd);
    for (const StepCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "entry mode 0x" << std::hex << c.entry_mode << " from ("
                                        << std::dec << c.x << ", " << c.y << ")");
        drv.write_reg(0x03, c.entry_mode);
        drv.write_reg(0x20, c.x);
        drv.write_reg(0x21, c.y);
        drv.write_reg(0x22, 0xFFFF);
        EXPECT_EQ(lcd.state().x, c.next_x);
        EXPECT_EQ(lcd.state().y, c.next_y);
    }
}

struct MountCase {
    uint16_t r01, r60;
    GlassPoint generic, spfd; // where GRAM (x 10, y 20) shows
};

// SS and GS flip the scan-out; the two glasses are mounted opposite ways
// along the gates, so each shows (x, y) at row x, column 319 - y under its
// own sequence's settings (generic: 0x2700, SPFD5408B: 0xA700).
TEST(LcdIli932x, GlassMountingAndScanDirectionBits) {
    const MountCase cases[] = {
        {0x0100, 0x2700, {10, 299}, {10, 20}},
        {0x0100, 0xA700, {10, 20}, {10, 299}},
        {0x0000, 0x2700, {229, 299}, {229, 20}},
        {0x0000, 0xA700, {229, 20}, {229, 299}},
    };
    for (const MountCase& c : cases) {
        for (bool spfd : {false, true}) {
            Ili932x lcd(spfd ? Ili932x::spfd5408b() : Ili932x::generic(0x9325));
            Driver drv(lcd);
            drv.write_reg(0x01, c.r01);
            drv.write_reg(0x60, c.r60);
            drv.write_reg(0x07, 0x0002);
            drv.write_reg(0x20, 10);
            drv.write_reg(0x21, 20);
            drv.write_reg(0x22, 0x07E0);
            const GlassPoint want = spfd ? c.spfd : c.generic;
            SCOPED_TRACE(testing::Message()
                         << lcd.name() << std::hex << " 0x01=" << c.r01 << " 0x60=" << c.r60);
            EXPECT_EQ(lcd.view().at(want.row, want.col), 0x07E0);
        }
    }
}

struct AccessCase {
    uint8_t r16;
    uint16_t column, page;
    GlassPoint want;
};

TEST(LcdHx8347d, MemoryAccessControlPlacesPixelsOnTheGlass) {
    const AccessCase cases[] = {
        {0x28, 5, 10, {10, 5}},   // landscape: row = page, col = column
        {0x68, 5, 10, {229, 5}},  // MX: page 0 is the bottom line
        {0xA8, 5, 10, {10, 314}}, // MY: column 0 is the right edge
        {0x08, 5, 10, {5, 10}},   // portrait: row = column, col = page
        {0x48, 5, 10, {234, 10}}, // portrait with MX
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "0x16 = 0x" << std::hex << int(c.r16));
        Hx8347d lcd;
        Driver drv(lcd);
        drv.write_reg(0x28, 0x3C);
        drv.write_reg(0x16, c.r16);
        drv.write_reg(0x02, c.column >> 8);
        drv.write_reg(0x03, c.column & 0xFF);
        drv.write_reg(0x06, c.page >> 8);
        drv.write_reg(0x07, c.page & 0xFF);
        ASSERT_EQ(lcd.next_pixel_on_glass(), c.want);
        drv.write_reg(0x22, 0x07E0);
        EXPECT_EQ(lcd.view().at(c.want.row, c.want.col), 0x07E0);
    }
}

// The driver's cursor placement on the HX8347D also sets the window's start
// column and page: a run that passes the end column comes back at the cursor's
// column on the next line.
TEST(LcdHx8347d, CursorIsTheWindowStart) {
    Hx8347d lcd;
    Driver drv(lcd);
    drv.init();
    drv.set_cursor(7, 315); // driver column 4, i.e. 4 pixels from the right edge
    EXPECT_EQ(lcd.window(), (Hx8347d::Window{315, 319, 7, 239}));
    drv.ram_prepare();
    for (int i = 0; i < 6; ++i)
        drv.ram(0xFFFF);
    EXPECT_EQ(lcd.next_pixel_on_glass(), (GlassPoint{8, 316}));
    EXPECT_EQ(lcd.view().at(8, 315), 0xFFFF);
    EXPECT_EQ(lcd.view().at(8, 0), 0x0000);
}

// Addresses past the glass: whatever the registers say, no pixel lands
// outside the 240x320 memory, off-glass pixels are dropped and reported,
// and the counter keeps moving. Run under the sanitizers this also proves
// there is no out-of-bounds access while the counter wanders.
struct OutOfRangeCase {
    const char* name;
    PanelKind kind;
    std::vector<lcdtest::RegWrite> writes;
    bool first_pixel_dropped;
};

TEST(LcdPanels, OutOfRangeAddressesNeverWriteOutsideTheGlass) {
    std::vector<OutOfRangeCase> cases;
    for (PanelKind k : {PanelKind::Spfd5408b, PanelKind::Generic}) {
        cases.push_back({"x past the glass", k, {{0x20, 240}, {0x21, 100}}, true});
        cases.push_back({"y past the glass", k, {{0x20, 0}, {0x21, 320}}, true});
        cases.push_back({"address at register width", k, {{0x20, 0xFFFF}, {0x21, 0xFFFF}}, true});
        cases.push_back({"window start above end",
                         k,
                         {{0x50, 200}, {0x51, 100}, {0x52, 300}, {0x53, 10}, {0x20, 0}, {0x21, 0}},
                         false});
        cases.push_back(
            {"window past the glass",
             k,
             {{0x50, 230}, {0x51, 0xFFFF}, {0x52, 300}, {0x53, 0xFFFF}, {0x20, 235}, {0x21, 310}},
             false});
        cases.push_back({"cursor outside the window",
                         k,
                         {{0x50, 10}, {0x51, 20}, {0x52, 10}, {0x53, 20}, {0x20, 250}, {0x21, 400}},
                         true});
    }
    const PanelKind hx = PanelKind::Hx8347d;
    cases.push_back({"column past the glass", hx, {{0x02, 0x01}, {0x03, 0x40}}, true});
    cases.push_back({"page past the glass", hx, {{0x06, 0x00}, {0x07, 0xF0}}, true});
    cases.push_back(
        {"counters at 0xFFFF", hx, {{0x02, 0xFF}, {0x03, 0xFF}, {0x06, 0xFF}, {0x07, 0xFF}}, true});
    cases.push_back({"window start above end",
                     hx,
                     {{0x04, 0},
                      {0x05, 10},
                      {0x08, 0},
                      {0x09, 5},
                      {0x02, 0x01},
                      {0x03, 0x2C},
                      {0x06, 0},
                      {0x07, 200}},
                     false});
    cases.push_back({"window past the glass",
                     hx,
                     {{0x04, 0xFF},
                      {0x05, 0xFF},
                      {0x08, 0xFF},
                      {0x09, 0xFF},
                      {0x02, 0x01},
                      {0x03, 0x36},
                      {0x06, 0},
                      {0x07, 235}},
                     false});

    for (const OutOfRangeCase& c : cases) {
        sim::Diagnostics diag;
        diag.set_quiet(true);
        auto lcd = LcdController::make(c.kind, 0x9325, &diag);
        SCOPED_TRACE(std::string(lcd->name()) + ": " + c.name);
        Driver drv(*lcd);
        drv.init();
        for (const auto& w : c.writes)
            drv.write_reg(w.reg, w.value);
        drv.ram_prepare();
        drv.ram(0xF800);
        const bool dropped = lcd->view() == Picture{};
        EXPECT_EQ(dropped, c.first_pixel_dropped);
        for (int i = 0; i < 2 * 76800; ++i)
            drv.ram(0xF800);
        EXPECT_EQ(lcd->pixel_stores(), 2u * 76800 + 1);
        if (const auto p = lcd->next_pixel_on_glass()) {
            EXPECT_LT(p->row, 240);
            EXPECT_LT(p->col, 320);
        }
        EXPECT_TRUE(diag.contains("outside the 240x320 GRAM") ||
                    diag.contains("window start above its end"));
    }
}

TEST(LcdIli932x, AddressRegistersKeepTheirDocumentedWidth) {
    Ili932x lcd(Ili932x::generic(0x9325));
    Driver drv(lcd);
    drv.write_reg(0x20, 0x0105);
    drv.write_reg(0x21, 0x0213);
    EXPECT_EQ(lcd.state().x, 0x05);
    EXPECT_EQ(lcd.state().y, 0x13);
    drv.write_reg(0x51, 0x01EF);
    drv.write_reg(0x53, 0xFF3F);
    EXPECT_EQ(lcd.window(), (Ili932x::Window{0, 0xEF, 0, 0x13F}));
}

struct ReportCase {
    PanelKind kind;
    uint8_t reg;
    uint16_t value;
    const char* fragment;
};

// Features a firmware would visibly rely on and the models lack are reported;
// the power registers the sequences write are not (checked with the sequences).
TEST(LcdPanels, UnmodelledVisibleFeaturesAreReported) {
    const ReportCase cases[] = {
        {PanelKind::Generic, 0x61, 0x0003, "vertical scroll"},
        {PanelKind::Spfd5408b, 0x07, 0x1173, "partial images"},
        {PanelKind::Generic, 0x03, 0x1098, "origin"},
        {PanelKind::Generic, 0x60, 0x1D00, "gate line count"},
        {PanelKind::Hx8347d, 0x01, 0x0008, "display mode"},
        {PanelKind::Hx8347d, 0x17, 0x0006, "pixel formats"},
    };
    for (const ReportCase& c : cases) {
        sim::Diagnostics diag;
        diag.set_quiet(true);
        auto lcd = LcdController::make(c.kind, 0x9325, &diag);
        Driver drv(*lcd);
        drv.write_reg(c.reg, c.value);
        EXPECT_TRUE(diag.contains(c.fragment)) << lcd->name() << " " << c.fragment;
        EXPECT_EQ(lcd->register_value(c.reg), c.value) << "still stored";
    }
}

TEST(LcdPanels, StatusReadReturnsZeroAndIsReported) {
    for (PanelKind kind : {PanelKind::Hx8347d, PanelKind::Spfd5408b, PanelKind::Generic}) {
        sim::Diagnostics diag;
        diag.set_quiet(true);
        auto lcd = LcdController::make(kind, 0x9325, &diag);
        lcd->bus_write(false, 0x00);
        EXPECT_EQ(lcd->bus_read(false), 0);
        EXPECT_TRUE(diag.contains("status read")) << lcd->name();
    }
}

TEST(LcdPanels, ResetRestoresPowerOnState) {
    for (PanelKind kind : {PanelKind::Hx8347d, PanelKind::Spfd5408b, PanelKind::Generic}) {
        auto lcd = LcdController::make(kind);
        Driver drv(*lcd);
        drv.init();
        drv.clear(0xFFFF);
        lcd->reset();
        EXPECT_FALSE(lcd->display_on()) << lcd->name();
        EXPECT_EQ(lcd->pixel_stores(), 0u);
        drv.init();
        EXPECT_EQ(lcd->view(), Picture{}) << lcd->name() << ": GRAM black after reset";
    }
}

} // namespace
