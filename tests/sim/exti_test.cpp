// The EXTI controller on its own: edge selection, masks, software triggers,
// the pending register, events and the grouped NVIC outputs.
#include "sim/core/diagnostics.h"
#include "sim/periph/exti.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;

// Holds a fresh controller with its diagnostics silenced and its events recorded by line number.
// PR and the event list carry over between steps, so cases that must start clean build their own
// rig.
struct ExtiRig {
    Diagnostics diag;
    Exti exti{&diag};
    std::vector<int> events;
    ExtiRig() {
        diag.set_quiet(true);
        exti.on_event = [this](int line) { events.push_back(line); };
    }
    uint32_t pr() { return exti.read(kPr, 4); }
};

TEST(Exti, SelectedEdgesSetThePendingBit) {
    struct Case {
        const char* name;
        bool rising, falling;
        std::vector<bool> levels; // driven in turn, starting from low
        int pending_after;        // index into levels after which PR is first set; -1 never
    };
    const Case cases[] = {
        {"rising only: the press", true, false, {false, true, false}, 1},
        {"rising only ignores the fall", true, false, {false, false, false}, -1},
        {"falling only: the release", false, true, {true, false}, 1},
        {"falling only ignores the rise", false, true, {true}, -1},
        {"both edges: the first one", true, true, {true}, 0},
        {"no edge selected", false, false, {true, false, true}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtiRig r;
        r.exti.write(kImr, 4, 1u << 3);
        r.exti.write(kRtsr, 4, c.rising ? 1u << 3 : 0);
        r.exti.write(kFtsr, 4, c.falling ? 1u << 3 : 0);
        int first = -1;
        for (size_t i = 0; i < c.levels.size(); ++i) {
            r.exti.set_input(3, c.levels[i]);
            // PR stays set once an edge has been latched, so only the first index is kept. For the
            // press case, levels low, high, low give first = 1, and the later fall changes
            // nothing.
            if (first < 0 && r.pr())
                first = static_cast<int>(i);
        }
        EXPECT_EQ(first, c.pending_after);
        EXPECT_EQ(r.exti.irq_line("3")->level(), first >= 0);
        r.exti.write(kPr, 4, 1u << 3); // rc_w1
        EXPECT_EQ(r.pr(), 0u);
        EXPECT_FALSE(r.exti.irq_line("3")->level());
    }
}

TEST(Exti, MasksGateInterruptsAndEventsSeparately) {
    ExtiRig r;
    r.exti.write(kRtsr, 4, 0x3);
    r.exti.write(kImr, 4, 0x1);
    r.exti.write(kEmr, 4, 0x2);
    r.exti.set_input(0, true);
    r.exti.set_input(1, true);
    EXPECT_EQ(r.pr(), 0x1u); // line 1 is masked for interrupts
    EXPECT_EQ(r.events, std::vector<int>{1});
    // Masking later does not take back what is pending.
    r.exti.write(kImr, 4, 0);
    EXPECT_TRUE(r.exti.irq_line("0")->level());
}

TEST(Exti, SoftwareTriggerOnceUntilThePendingBitIsCleared) {
    ExtiRig r;
    r.exti.write(kImr, 4, 1u << 12);
    r.exti.write(kEmr, 4, 1u << 12);
    r.exti.write(kSwier, 4, 1u << 12);
    EXPECT_EQ(r.pr(), 1u << 12);
    EXPECT_EQ(r.exti.read(kSwier, 4), 1u << 12);
    r.exti.write(kSwier, 4, 1u << 12); // already 1: no new trigger
    r.exti.write(kSwier, 4, 0);        // 0 does not clear it
    // The trigger is the 0 to 1 change of a SWIER bit, so the three writes give a single event.
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.exti.read(kSwier, 4), 1u << 12);
    r.exti.write(kPr, 4, 1u << 12); // clears PR and SWIER
    EXPECT_EQ(r.exti.read(kSwier, 4), 0u);
    // SWIER is 0 again after the PR clear, so this write is a new 0 to 1 change and triggers a
    // second time.
    r.exti.write(kSwier, 4, 1u << 12);
    EXPECT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.pr(), 1u << 12);
}

TEST(Exti, LinesShareTheirNvicOutputsByGroup) {
    const struct {
        int line;
        const char* role;
    } cases[] = {{0, "0"},      {4, "4"},   {5, "9_5"}, {9, "9_5"}, {10, "15_10"},
                 {15, "15_10"}, {16, "16"}, {17, "17"}, {18, "18"}};
    const char* roles[] = {"0", "1", "2", "3", "4", "9_5", "15_10", "16", "17", "18"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A pending line keeps its output high until PR is cleared, so each case needs a new rig.
        ExtiRig r;
        r.exti.write(kImr, 4, Exti::kLineMask);
        r.exti.write(kSwier, 4, 1u << c.line);
        for (const char* role : roles)
            EXPECT_EQ(r.exti.irq_line(role)->level(), std::string(role) == c.role) << role;
    }
    ExtiRig r;
    r.exti.write(kImr, 4, 0xFFFFFFFF);
    EXPECT_EQ(r.exti.read(kImr, 4), Exti::kLineMask);
    EXPECT_TRUE(r.diag.contains("reserved bits"));
}

TEST(Exti, ResetKeepsThePinLevels) {
    ExtiRig r;
    // No edge is selected yet, so this only records the level as high.
    r.exti.set_input(8, true);
    r.exti.write(kImr, 4, 1u << 8);
    r.exti.write(kPr, 4, 0);
    r.exti.reset();
    EXPECT_EQ(r.exti.read(kImr, 4), 0u);
    r.exti.write(kImr, 4, 1u << 8);
    r.exti.write(kRtsr, 4, 1u << 8);
    // The level survived the reset, so driving high again is no change. Had reset() gone back to
    // low, this call would look like a rising edge and set PR.
    r.exti.set_input(8, true); // still high: no edge
    EXPECT_EQ(r.pr(), 0u);
    r.exti.set_input(8, false);
    r.exti.set_input(8, true);
    EXPECT_EQ(r.pr(), 1u << 8);
}

} // namespace
} // namespace sim
