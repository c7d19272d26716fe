// Alternate-function I/O block (AFIO) of the STM32F10x, after RM0008
// ("AFIO registers").
//
// What is modelled
//   - Every register stored with its reset value and read back; SWJ_CFG is
//     write-only (reads 0) and kept apart for the board.
//   - The EXTI line source selection (EXTICR): EXTI line n takes its input
//     from pin n of the port its field selects (exti_port(n), 0 = port A ..
//     6 = port G; the codes 7..15 are reserved: a guest error, and no pin
//     drives the line). The board routes the pins and is told of every change
//     (on_exticr_change), a reset included.
//   - The USART remaps in MAPR (USART1_REMAP, USART2_REMAP, USART3_REMAP;
//     the value 10 of USART3_REMAP is reserved, a guest error): the board
//     moves the USARTs' TX pins with them (on_mapr_change).
//   - The AFIO clock (APB2ENR AFIOEN, hook clock_enabled): while it is off the
//     block ignores writes and reads as 0, reported as a guest error.
//
//   - The timer remaps TIM1_REMAP..TIM4_REMAP: the board reads them
//     (on_mapr_change tells it when MAPR changed) to put the timer outputs on
//     their pins. CAN_REMAP: the board reads it to know whether the CAN
//     pins reach its transceiver.
//
// What is not modelled (stored, reported as unimplemented when set)
//   - Every other remap in MAPR and MAPR2: the board models the default pin
//     assignment only (I2C1 on PB6/PB7, the FSMC on its fixed pins, NADV on
//     PB7).
//   - The event output (EVCR.EVOE) and the debug-port configuration
//     (SWJ_CFG; the debug port is not a pin model here).
//
// Access size: the APB bridge repeats an 8- or 16-bit write over the word, as
// for the GPIO ports; reads return the addressed lanes.
//
// Register map (offsets from 0x40010000, all reset 0)
//   0x00 EVCR     3:0 PIN, 6:4 PORT, 7 EVOE
//   0x04 MAPR     0 SPI1, 1 I2C1, 2 USART1, 3 USART2, 5:4 USART3, 7:6 TIM1,
//                 9:8 TIM2, 11:10 TIM3, 12 TIM4, 14:13 CAN, 15 PD01,
//                 16 TIM5CH4, 17..20 ADC trigger remaps, 26:24 SWJ_CFG w
//   0x08 EXTICR1  EXTI0..3, four bits each (0 = port A .. 6 = port G)
//   0x0C EXTICR2  EXTI4..7
//   0x10 EXTICR3  EXTI8..11
//   0x14 EXTICR4  EXTI12..15
//   0x1C MAPR2    5 TIM9, 6 TIM10, 7 TIM11, 8 TIM13, 9 TIM14, 10 FSMC_NADV
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Afio : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    explicit Afio(Diagnostics* diag);

    const char* name() const override { return "AFIO"; }
    bool stable_read(uint32_t offset) const override { return clock_on() && offset < 0x20; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    void reset() override;

    std::function<bool()> clock_enabled; // unset: clock on
    // EXTICR, resp. MAPR, may have changed (a write or a reset).
    std::function<void()> on_exticr_change;
    std::function<void()> on_mapr_change;

    struct State {
        uint32_t evcr = 0;
        uint32_t mapr = 0; // without SWJ_CFG
        uint32_t swj_cfg = 0;
        uint32_t exticr[4] = {0, 0, 0, 0};
        uint32_t mapr2 = 0;
    };
    const State& state() const { return s_; }
    bool i2c1_remapped() const { return s_.mapr & 2; }
    // The port (0 = A .. 6 = G) EXTI line `line` (0..15) takes its input
    // from; -1 for a reserved selection.
    int exti_port(int line) const;
    // USART1..3 remaps: 0 none, 1 (USART3: partial), 3 (USART3: full).
    int usart_remap(int usart) const;

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    bool clock_on() const { return !clock_enabled || clock_enabled(); }

    Diagnostics* diag_;
    State s_;
};

} // namespace sim
