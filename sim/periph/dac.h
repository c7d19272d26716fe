// Digital-to-analog converter (DAC) of the STM32F10x high-density line, after
// RM0008 (chapter "Digital-to-analog converter (DAC)").
//
// What is modelled
//   - Two 12-bit channels, each with its data holding register written in
//     the three alignments (DHR12Rx, DHR12Lx, DHR8Rx) and for both channels
//     at once (DHR12RD, DHR12LD, DHR8RD), and its output register DORx.
//   - Without a trigger (TENx = 0) a write to the holding register reaches
//     DORx at once (RM0008: one APB1 cycle later). With TENx the selected
//     trigger moves it: TSELx 000 TIM6 TRGO, 001 TIM8 TRGO, 010 TIM7 TRGO,
//     011 TIM5 TRGO, 100 TIM2 TRGO, 101 TIM4 TRGO (their rising edges, which
//     the board routes to trigger()), 111 SWTRIGx (cleared as it is taken).
//     The three APB1 cycles of the transfer are not charged.
//   - Wave generation on each trigger: noise (WAVEx = 01: a 12-bit LFSR
//     preloaded 0xAAA, its bits above MAMPx masked, added to the holding
//     register) and triangle (WAVEx = 1x: a counter stepping up to
//     2^(MAMPx + 1) - 1 and back down, added to it), the sum taken to 12 bits.
//   - DMA: with DMAENx an external trigger (not SWTRIG) raises the
//     channel's DMA request (channel 1 to DMA2 channel 3, channel 2 to DMA2
//     channel 4), so that the DMA writes the next sample into the holding
//     register.
//   - The output: while ENx is set, PA4 (channel 1) or PA5 (channel 2)
//     carries VREF+ x DORx / 4095 (volts()); the ADC reads it there. BOFFx
//     (the output buffer) changes nothing here.
//
// What is not modelled
//   - The EXTI line 9 trigger (TSELx = 110): reported as unimplemented.
//   - The output's settling time (tSETTLING, a few us) and its load.
//
// Register map (offsets from 0x40007400; bits 31:16 of CR for channel 2)
//   0x00 CR       0 EN1, 1 BOFF1, 2 TEN1, 5:3 TSEL1, 7:6 WAVE1, 11:8 MAMP1,
//                 12 DMAEN1
//   0x04 SWTRIGR  0 SWTRIG1, 1 SWTRIG2 (w, cleared by the hardware)
//   0x08 DHR12R1, 0x0C DHR12L1, 0x10 DHR8R1, 0x14 DHR12R2, 0x18 DHR12L2,
//   0x1C DHR8R2, 0x20 DHR12RD, 0x24 DHR12LD, 0x28 DHR8RD
//   0x2C DOR1, 0x30 DOR2 (r)
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

class Dac : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr double kVrefPlus = 3.3;

    explicit Dac(Diagnostics* diag) : diag_(diag) {}

    const char* name() const override { return "DAC"; }
    bool stable_read(uint32_t offset) const override { return offset < 0x34; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* dma_line(std::string_view role) override;

    // Channel `ch` (0, 1): its trigger selection (TSELx) while TENx and ENx
    // are set, else -1.
    int trigger_source(int ch) const;
    // A rising edge of trigger source `tsel` (0..5).
    void trigger(int tsel);
    // The voltage on the channel's pin, or a negative value while the
    // channel is off (the pin is the GPIO's).
    double volts(int ch) const;
    uint16_t output(int ch) const { return dor_[static_cast<size_t>(ch)]; }

    // Hooks set by the board.
    // The trigger selection changed (the timers learn what to deliver).
    std::function<void()> on_trigger_selection;
    // An output is about to change (the ADCs catch up first).
    std::function<void()> before_output_change;

private:
    uint32_t config(int ch) const { return (cr_ >> (16 * ch)) & 0xFFFF; }
    void set_holding(int ch, uint32_t value);
    void load(int ch, bool external);
    void set_output(int ch, uint16_t value);

    Diagnostics* diag_;
    uint32_t cr_ = 0;
    std::array<uint16_t, 2> dhr_{};
    std::array<uint16_t, 2> dor_{};
    std::array<uint16_t, 2> lfsr_{0xAAA, 0xAAA};
    std::array<uint16_t, 2> triangle_{};
    std::array<bool, 2> falling_{};
    std::array<Line, 2> dma_;
};

} // namespace sim
