// The panel bring-up and the addressing operations, on every controller and
// on the identification words that select the generic path.
#include "../sim/lcd_test_driver.h"
#include "harness.h"

using namespace fwtest;
using sim::kMillisecond;

namespace {

class LcdInit : public testing::TestWithParam<PanelCase> {};

struct Wait {
    size_t after_write; // 1-based number of the write that the wait follows
    unsigned units;     // delay(units)
};

std::vector<RegAccess> expected_sequence(sim::PanelKind kind) {
    const auto& seq = kind == sim::PanelKind::Hx8347d     ? lcdtest::hx8347d_sequence()
                      : kind == sim::PanelKind::Spfd5408b ? lcdtest::spfd5408b_sequence()
                                                          : lcdtest::default_sequence();
    std::vector<RegAccess> out;
    for (const auto& w : seq)
        out.push_back(W(w.reg, w.value));
    return out;
}

std::vector<Wait> expected_waits(sim::PanelKind kind) {
    if (kind == sim::PanelKind::Hx8347d)
        return {{45, 6}, {46, 6}, {47, 6}, {48, 6}, {62, 20}};
    if (kind == sim::PanelKind::Spfd5408b)
        return {{14, 60}, {15, 20}, {16, 20}, {17, 20}, {19, 20}};
    return {{16, 20}, {18, 20}, {19, 20}, {21, 20}};
}

// One unit of the driver's wait is 100,000 passes of a loop that loads,
// decrements and stores a volatile counter and branches back: at least four
// cycles a pass, so at least 5.5 ms at 72 MHz.
constexpr sim::Picoseconds kMinDelayUnit = 100'000ull * 4 * sim::kSecond / 72'000'000;

} // namespace

TEST_P(LcdInit, SequenceMatchesTheControllerExactlyWithItsWaits) {
    auto b = boot(VISTARO_ELF, options_for(GetParam()));
    PanelRecorder rec(*b);
    ASSERT_TRUE(b->run_to("main"));
    ASSERT_TRUE(b->call("RCC_Config").has_value());
    ASSERT_TRUE(b->call("GPIO_Config").has_value());
    const auto init = b->now();
    ASSERT_TRUE(b->call("STM3210E_LCD_Init").has_value());
    const bool hx = GetParam().kind == sim::PanelKind::Hx8347d;
    // The controller is given delay(5) after the bus is set up before the
    // first access, the identification read.
    ASSERT_FALSE(rec.log.empty());
    EXPECT_GE(rec.log[0].time - init, 5 * kMinDelayUnit) << "wait before the identification";
    // The identification read(s) come first: one read of register 0 on the
    // HX8347D, two (the SPFD5408B test reads afresh) on the others.
    size_t reads = 0;
    while (reads < rec.log.size() && rec.log[reads].kind == RegAccess::Read) {
        EXPECT_EQ(rec.log[reads].reg, 0x00);
        ++reads;
    }
    EXPECT_EQ(reads, hx ? 1u : 2u);
    const auto writes = rec.writes();
    const auto expected = expected_sequence(GetParam().kind);
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].reg, expected[i].reg) << "write " << i + 1;
        EXPECT_EQ(writes[i].value, expected[i].value) << "write " << i + 1;
    }
    EXPECT_EQ(rec.pixels(), 0u);
    for (const auto& w : expected_waits(GetParam().kind)) {
        const auto gap = writes[w.after_write].time - writes[w.after_write - 1].time;
        EXPECT_GE(gap, w.units * kMinDelayUnit) << "wait after write " << w.after_write;
    }
    const uint16_t id = b->read_u16("LCD_ID");
    EXPECT_EQ(id, GetParam().kind == sim::PanelKind::Hx8347d     ? 0x0047
                  : GetParam().kind == sim::PanelKind::Spfd5408b ? 0x5408
                                                                 : GetParam().id);
    EXPECT_TRUE(b->lcd().display_on());
}

TEST_P(LcdInit, CursorAndWindowRegisters) {
    auto b = boot(VISTARO_ELF, options_for(GetParam()));
    PanelRecorder rec(*b);
    bring_up(*b);
    const bool hx = GetParam().kind == sim::PanelKind::Hx8347d;

    rec.clear();
    ASSERT_TRUE(b->call("LCD_SetCursor", {0, 319}).has_value());
    if (hx)
        EXPECT_EQ(rec.writes(),
                  (std::vector<RegAccess>{W(0x02, 0x01), W(0x03, 0x3F), W(0x06, 0), W(0x07, 0)}));
    else
        EXPECT_EQ(rec.writes(), (std::vector<RegAccess>{W(0x20, 0), W(0x21, 0x13F)}));

    rec.clear();
    ASSERT_TRUE(b->call("LCD_WindowModeDisable").has_value());
    std::vector<RegAccess> expect;
    if (hx)
        expect = {W(0x02, 0), W(0x03, 0), W(0x04, 0x01), W(0x05, 0x3F), W(0x06, 0),
                  W(0x07, 0), W(0x08, 0), W(0x09, 0xEF), W(0x16, 0x28)};
    else
        expect = {W(0x50, 0),   W(0x51, 239), W(0x52, 0),     W(0x53, 319),
                  W(0x20, 239), W(0x21, 319), W(0x03, 0x1018)};
    EXPECT_EQ(rec.writes(), expect);
    // The scan setting is chosen from a fresh read of register 0, made just
    // before the last write.
    ASSERT_GE(rec.log.size(), 2u);
    EXPECT_EQ(rec.log[rec.log.size() - 2].kind, RegAccess::Read);
    EXPECT_EQ(rec.log[rec.log.size() - 2].reg, 0x00);

    if (!hx) {
        rec.clear();
        ASSERT_TRUE(b->call("LCD_SetDisplayWindow", {5, 10, 20, 30}).has_value());
        EXPECT_EQ(rec.writes(), (std::vector<RegAccess>{W(0x50, 0), W(0x51, 5), W(0x52, 0),
                                                        W(0x53, 10), W(0x20, 5), W(0x21, 10)}));
    }
}

TEST_P(LcdInit, ClearIsOnePlacementOnePrepareAndEveryPixelOnce) {
    auto b = boot(VISTARO_ELF, options_for(GetParam()));
    PanelRecorder rec(*b);
    bring_up(*b);
    rec.clear();
    ASSERT_TRUE(b->call("LCD_Clear", {0x07E0}).has_value());
    const bool hx = GetParam().kind == sim::PanelKind::Hx8347d;
    const auto writes = rec.writes();
    ASSERT_EQ(writes.size(), hx ? 4u : 2u);
    if (!hx) {
        EXPECT_EQ(writes[0], W(0x20, 0));
        EXPECT_EQ(writes[1], W(0x21, 319));
    }
    EXPECT_EQ(rec.selects_gram, 1);
    EXPECT_EQ(rec.pixels(), 76'800u);
    const auto pic = b->screen();
    for (auto px : pic.rgb565)
        ASSERT_EQ(px, 0x07E0);
}

INSTANTIATE_TEST_SUITE_P(Panels, LcdInit, testing::ValuesIn(all_panels()), panel_name);
