// The NVIC's answers the exception model asks between every two runs of the
// core: which pending exception comes first, and the priority of the active
// ones. Both are kept between changes; every way software or a peripheral
// changes pending, enable, active or priority state must show in the next
// answer.
#include "sim/periph/system_control.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using sim::SystemControl;
namespace exc = sim::exc;

constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIpr = 0x400;
constexpr uint32_t kIcsr = 0xD04, kAircr = 0xD0C, kShpr3 = 0xD20, kStir = 0xF00;

struct Step {
    const char* what;
    std::function<void(SystemControl&)> change;
    int highest_pending;
    int active_priority;
};

TEST(SystemControl, PendingAndActiveAnswersFollowEveryChange) {
    sim::VirtualClock clock(8'000'000);
    SystemControl scs(clock, nullptr, [&] { return clock.cycles(); });
    const int irq = exc::FirstIrq;
    const Step steps[] = {
        {"SysTick's handler entered", [](auto& s) { s.set_active(exc::SysTick, true); }, 0, 0},
        {"SysTick's handler returns", [](auto& s) { s.set_active(exc::SysTick, false); }, 0, 256},
        {"IRQ 5 pended but disabled", [](auto& s) { s.write(kIspr, 4, 1u << 5); }, 0, 256},
        {"IRQ 5 enabled", [](auto& s) { s.write(kIser, 4, 1u << 5); }, irq + 5, 256},
        {"IRQ 3 pended and enabled at the same priority: the lower number first",
         [](auto& s) {
             s.write(kIspr, 4, 1u << 3);
             s.write(kIser, 4, 1u << 3);
         },
         irq + 3, 256},
        {"IRQ 3 made less urgent (byte write of its priority)",
         [](auto& s) { s.write(kIpr + 3, 1, 0x40); }, irq + 5, 256},
        {"IRQ 5 disabled", [](auto& s) { s.write(kIcer, 4, 1u << 5); }, irq + 3, 256},
        {"IRQ 3 cleared", [](auto& s) { s.write(kIcpr, 4, 1u << 3); }, 0, 256},
        {"IRQ 7's line rises, then IRQ 7 is enabled",
         [](auto& s) {
             s.set_irq_line(7, true);
             s.write(kIser, 4, 1u << 7);
         },
         irq + 7, 256},
        {"PendSV set: same priority, lower number", [](auto& s) { s.write(kIcsr, 4, 1u << 28); },
         exc::PendSV, 256},
        {"PendSV made least urgent", [](auto& s) { s.write(kShpr3, 4, 0xF0u << 16); }, irq + 7,
         256},
        {"IRQ 7 taken at priority 0x30 (active; its pending bit clears though the line is high)",
         [](auto& s) {
             s.write(kIpr + 7, 1, 0x30);
             s.set_active(irq + 7, true);
             s.set_pending(irq + 7, false);
         },
         exc::PendSV, 0x30},
        {"PRIGROUP 5: only bits 7:6 are group priority",
         [](auto& s) { s.write(kAircr, 4, 0x05FA0000u | (5u << 8)); }, exc::PendSV, 0x00},
        {"IRQ 7's handler returns with the line high: pending again",
         [](auto& s) { s.set_active(irq + 7, false); }, irq + 7, 256},
        {"STIR pends IRQ 2 (disabled: no change)", [](auto& s) { s.write(kStir, 4, 2); }, irq + 7,
         256},
        {"NMI pended", [](auto& s) { s.set_pending(exc::NMI, true); }, exc::NMI, 256},
        {"core reset: the line is still high", [](auto& s) { s.reset(); }, 0, 256},
        {"IRQ 7 enabled after the reset", [](auto& s) { s.write(kIser, 4, 1u << 7); }, irq + 7,
         256},
    };
    for (const Step& step : steps) {
        // Ask before the change too, so that an answer kept from before it
        // would show.
        (void)scs.highest_pending();
        (void)scs.active_priority();
        step.change(scs);
        EXPECT_EQ(scs.highest_pending(), step.highest_pending) << step.what;
        EXPECT_EQ(scs.active_priority(), step.active_priority) << step.what;
    }
}

} // namespace
