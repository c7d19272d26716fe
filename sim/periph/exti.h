// External interrupt/event controller (EXTI) of the STM32F10x, after RM0008
// (chapter "Interrupts and events", section "External interrupt/event
// controller (EXTI)"). The high-density line has 19 lines: 0..15 from the
// GPIO pins (line n from pin n of the port AFIO_EXTICR selects; the board
// routes the pins), 16 from the PVD output, 17 from the RTC alarm, 18 from
// the USB wake-up event.
//
// What is modelled
//   - Edge detection on each line's input level (set_input): a rising edge
//     triggers the line when its RTSR bit is set, a falling edge when its
//     FTSR bit is set (both: either edge).
//   - Software trigger (SWIER): writing 1 to a bit that is 0 triggers the
//     line; the SWIER bit stays 1 until the line's PR bit is cleared
//     (writing 0 to it has no effect).
//   - Pending register PR (rc_w1): a trigger on a line whose IMR bit is set
//     sets its PR bit (RM0008's block diagram: the interrupt mask gates the
//     trigger on its way to the pending register, which drives the NVIC).
//     Writing 1 clears a PR bit and the line's SWIER bit.
//   - Events: a trigger on a line whose EMR bit is set sends an event pulse
//     (on_event(line)), for the core's wake-up from WFE. Nothing is latched.
//   - Interrupt lines to the NVIC by role: "0".."4" (lines 0..4, one each),
//     "9_5" (lines 5..9 ORed), "15_10" (lines 10..15 ORed), "16" (PVD), "17"
//     (RTC alarm), "18" (USB wake-up). A line's output is high while its PR
//     bit is set.
//
// Readings of ambiguous points
//   - Clearing an IMR bit does not clear a PR bit already set, and the
//     pending request stays with the NVIC until software clears PR: the mask
//     only gates new triggers.
//   - The input levels belong to the pins, not to the controller: reset()
//     brings every register to 0 but keeps the levels, so an edge after the
//     reset is measured against the real level.
//   - Edge and software triggers need no clock: the EXTI has no clock enable
//     of its own (its register interface runs on APB2).
//
// Access size: 32-bit registers; an 8- or 16-bit write is widened by the APB
// bridge (the value repeated over the word); reads return the addressed lanes.
//
// Register map (offsets from 0x40010400; bits 18:0 used, all reset 0)
//   0x00 IMR    interrupt mask (1: interrupt request from the line not masked)
//   0x04 EMR    event mask (1: event request not masked)
//   0x08 RTSR   rising trigger selection
//   0x0C FTSR   falling trigger selection
//   0x10 SWIER  software interrupt event
//   0x14 PR     pending, rc_w1
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

class Exti : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr int kLines = 19;
    static constexpr uint32_t kLineMask = (1u << kLines) - 1;

    explicit Exti(Diagnostics* diag);

    const char* name() const override { return "EXTI"; }
    bool stable_read(uint32_t offset) const override { return offset < 0x18; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override;

    // The level on line `line` (0..18) changed, or is being told.
    void set_input(int line, bool high);
    bool input(int line) const { return (levels_ >> line) & 1; }

    // An event pulse on `line` (EMR set), for the core's WFE.
    std::function<void(int line)> on_event;

    struct State {
        uint32_t imr = 0;
        uint32_t emr = 0;
        uint32_t rtsr = 0;
        uint32_t ftsr = 0;
        uint32_t swier = 0;
        uint32_t pr = 0;
    };
    const State& state() const { return s_; }

private:
    void trigger(uint32_t lines);
    void update();

    Diagnostics* diag_;
    State s_;
    uint32_t levels_ = 0;
    // Outputs: 0..4, 9_5, 15_10, 16, 17, 18.
    std::array<Line, 10> lines_;
};

} // namespace sim
