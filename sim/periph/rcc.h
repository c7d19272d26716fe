// Reset and clock control (RCC) of the STM32F10x high-density line, after the
// reference manual RM0008 (chapter "Low-, medium-, high- and XL-density reset
// and clock control").
//
// What is modelled
//   - The oscillators that make SYSCLK: HSI (8 MHz RC, on and ready at reset),
//     HSE (the board's 8 MHz crystal) and the PLL. HSE becomes ready a start-up
//     time after HSEON, the PLL locks a lock time after PLLON, both through
//     events on the virtual clock; without a crystal HSE never becomes ready,
//     and a PLL whose input is not running never locks.
//   - The system clock switch. RM0008: "Switching from one clock source to
//     another occurs only if the target clock source is ready. If a clock
//     source which is not yet ready is selected, the switch will occur when
//     the clock source will be ready." So writing SW does not change SWS until
//     the selected source runs; the model completes the switch the moment it
//     does. SW = 11 is "not allowed" and leaves SWS where it is.
//   - The derived clocks SYSCLK, HCLK, PCLK1 and PCLK2 from SW/SWS, PLLSRC,
//     PLLXTPRE, PLLMUL, HPRE, PPRE1 and PPRE2, reported through
//     on_clock_change whenever one of them changes.
//   - Peripheral clock enables (AHBENR, APB2ENR, APB1ENR) and resets (APB2RSTR,
//     APB1RSTR). A peripheral is held in reset while its RSTR bit is 1; the
//     model announces the 0->1 edge through on_reset (the board resets the
//     model then) and answers in_reset() so the board can ignore accesses
//     while the bit stays set.
//   - The ready-interrupt flags and enables of CIR, and the RCC interrupt line
//     they make (on_irq).
//   - The protections RM0008 describes: HSEON, HSION and PLLON cannot be
//     cleared while their clock drives SYSCLK directly or through the PLL;
//     PLLSRC, PLLXTPRE and PLLMUL can be written only while the PLL is off;
//     HSEBYP only while HSE is off. Such writes keep the old bits and are
//     reported as guest errors.
//   - Guest errors for clocks beyond the datasheet limits: SYSCLK, HCLK, PCLK2
//     over 72 MHz, PCLK1 over 36 MHz.
//
//   - The LSI RC oscillator: LSIRDY rises lsi_startup after LSION (and
//     LSIRDYF with LSIRDYIE), and falls at once when LSION is cleared.
//   - The backup domain's part (BDCR). LSEON starts the board's 32.768 kHz
//     crystal (X2): LSERDY rises lse_startup later (and LSERDYF with
//     LSERDYIE), and falls at once when LSEON is cleared. LSEBYP can be
//     changed only while LSEON is 0; with it set nothing clocks OSC32_IN
//     (the board has a crystal there), so LSE never becomes ready (a guest
//     error). RTCSEL picks the RTC clock (none, LSE, LSI, HSE / 128) and
//     cannot be changed again once set, until a backup-domain reset; RTCEN
//     gates it (rtc_clock_hz(), on_rtc_clock_change). LSEON, LSEBYP, RTCSEL
//     and RTCEN are in the backup domain: they are written only while
//     backup_writable() (PWR_CR.DBP; RM0008 lists exactly these four as
//     write-protected), a write that would change them without it is a
//     guest error, and a system reset keeps them and the running LSE.
//     BDRST is not protected: while it is 1 the backup domain is held in
//     reset (on_backup_domain_reset on its rising edge, the four bits and
//     LSERDY held at 0).
//
// What is not modelled (stored, and reported as unimplemented when used)
//   - The clock-security system (CSSON, CSSF), the MCO output. HSE bypass: the
//     board has a crystal, not an oscillator, on OSC_IN, so with HSEBYP set
//     nothing ever clocks HSE.
//   - HSI trimming: HSITRIM is stored, the HSI stays at 8 MHz.
//   - Low-power modes (the hardware's own changes to HSEON, PLLON, SW when
//     entering Stop or Standby).
//
// Readings of what RM0008 leaves open
//   - HSI starts in 1..2 us (datasheet tSU(HSI)); the model makes HSIRDY follow
//     HSION at once. RM0008 drops HSERDY and HSIRDY six oscillator cycles after
//     the enable bit is cleared (under a microsecond); the model drops them at
//     once. PLLRDY drops at once when PLLON is cleared or the PLL input stops.
//   - HSICAL reads as kHsiCal, a fixed stand-in for the factory calibration.
//
// Timing defaults (RccOptions)
//   - hse_startup = 500 us. The datasheet gives tSU(HSE) for an 8 MHz crystal
//     as typically 2 ms, but the start-up the firmware tolerates is bounded by
//     its own wait: 0x0500 polls of HSERDY while running from the 8 MHz HSI
//     with zero flash wait states. A poll (read RCC_CR, test, count, branch)
//     takes at least about 6 cycles, so the budget is at least ~1 ms; 500 us
//     fits in it with margin while still being long enough that a firmware
//     that does not wait at all is caught. The board on the bench starts
//     within the library's budget, so this is what a working crystal does
//     here; tests lengthen it to exercise the time-out path.
//   - pll_lock = 200 us: the datasheet's maximum PLL lock time tLOCK.
//   - lse_startup = 3 s: the datasheet's typical tSU(LSE) for a 32.768 kHz
//     crystal (from LSEON to a stable oscillation, with VDD stable; it
//     varies a lot with the crystal). Firmware that waits for LSERDY with a
//     short count instead of a time-out of seconds fails here as it may on
//     a board.
//
// Register map (offsets from 0x40021000; r = read-only, w = write-only,
// rc_w1 = cleared by writing 1)
//   0x00 CR       reset 0x0000'XX83 (XX = HSICAL)
//                 0 HSION, 1 HSIRDY r, 7:3 HSITRIM (reset 0x10), 15:8 HSICAL r,
//                 16 HSEON, 17 HSERDY r, 18 HSEBYP, 19 CSSON, 24 PLLON,
//                 25 PLLRDY r
//   0x04 CFGR     reset 0x0000'0000
//                 1:0 SW, 3:2 SWS r, 7:4 HPRE, 10:8 PPRE1, 13:11 PPRE2,
//                 15:14 ADCPRE, 16 PLLSRC, 17 PLLXTPRE, 21:18 PLLMUL,
//                 22 USBPRE, 26:24 MCO
//   0x08 CIR      reset 0x0000'0000
//                 0 LSIRDYF r, 1 LSERDYF r, 2 HSIRDYF r, 3 HSERDYF r,
//                 4 PLLRDYF r, 7 CSSF r, 8..12 LSIRDYIE..PLLRDYIE,
//                 16..20 LSIRDYC..PLLRDYC w, 23 CSSC w
//   0x0C APB2RSTR reset 0; bits 0 AFIO, 2..8 IOPA..IOPG, 9 ADC1, 10 ADC2,
//                 11 TIM1, 12 SPI1, 13 TIM8, 14 USART1, 15 ADC3
//   0x10 APB1RSTR reset 0; bits 0..5 TIM2..TIM7, 11 WWDG, 14 SPI2, 15 SPI3,
//                 17 USART2, 18 USART3, 19 UART4, 20 UART5, 21 I2C1, 22 I2C2,
//                 23 USB, 25 CAN, 27 BKP, 28 PWR, 29 DAC
//   0x14 AHBENR   reset 0x0000'0014; bits 0 DMA1, 1 DMA2, 2 SRAM, 4 FLITF,
//                 6 CRC, 8 FSMC, 10 SDIO
//   0x18 APB2ENR  reset 0; bits as APB2RSTR
//   0x1C APB1ENR  reset 0; bits as APB1RSTR
//   0x20 BDCR     reset 0; 0 LSEON, 1 LSERDY r, 2 LSEBYP, 9:8 RTCSEL,
//                 15 RTCEN, 16 BDRST
//   0x24 CSR      reset 0x0C00'0000; 0 LSION, 1 LSIRDY r, 24 RMVF,
//                 26 PINRSTF, 27 PORRSTF, 28 SFTRSTF, 29 IWDGRSTF,
//                 30 WWDGRSTF, 31 LPWRRSTF (flags cleared by writing RMVF)
//
// Accesses of 8 or 16 bits read the addressed byte lanes and write only them.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

struct RccOptions {
    bool crystal_present = true;
    bool pll_locks = true;
    Picoseconds hse_startup = 500 * kMicrosecond;
    Picoseconds pll_lock = 200 * kMicrosecond;
    // The LSI RC oscillator's start-up, the datasheet's tSU(LSI) maximum.
    Picoseconds lsi_startup = 85 * kMicrosecond;
    // The 32.768 kHz crystal's start-up, the datasheet's typical tSU(LSE).
    Picoseconds lse_startup = 3 * kSecond;
};

struct ClockFrequencies {
    uint32_t sysclk;
    uint32_t hclk;
    uint32_t pclk1;
    uint32_t pclk2;
    bool operator==(const ClockFrequencies&) const = default;
};

// Clock-enable and reset bit masks used by the board.
namespace rcc_bits {
// RCC_CSR reset flags.
constexpr uint32_t kPinRstf = 1u << 26;
constexpr uint32_t kPorRstf = 1u << 27;
constexpr uint32_t kSftRstf = 1u << 28;
constexpr uint32_t kIwdgRstf = 1u << 29;
constexpr uint32_t kWwdgRstf = 1u << 30;
constexpr uint32_t kLpwrRstf = 1u << 31;
constexpr uint32_t kAhbDma1 = 1u << 0;
constexpr uint32_t kAhbDma2 = 1u << 1;
constexpr uint32_t kAhbSram = 1u << 2;
constexpr uint32_t kAhbFlitf = 1u << 4;
constexpr uint32_t kAhbCrc = 1u << 6;
constexpr uint32_t kAhbFsmc = 1u << 8;
constexpr uint32_t kAhbSdio = 1u << 10;
constexpr uint32_t kApb2Afio = 1u << 0;
constexpr uint32_t kApb2GpioA = 1u << 2; // GPIOB..GPIOG follow in bits 3..8
constexpr uint32_t kApb1I2c1 = 1u << 21;
constexpr uint32_t kApb1I2c2 = 1u << 22;
constexpr uint32_t apb2_gpio(int port /*0 = A .. 6 = G*/) {
    return kApb2GpioA << port;
}
} // namespace rcc_bits

class Rcc : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kHsiHz = 8'000'000;
    static constexpr uint32_t kHseHz = 8'000'000;
    static constexpr uint32_t kHsiCal = 0x5A;
    static constexpr uint32_t kLseHz = 32'768;

    // System clock sources as SW/SWS encode them.
    enum class Source : uint32_t { Hsi = 0, Hse = 1, Pll = 2 };

    Rcc(VirtualClock& clock, Diagnostics* diag, RccOptions options = {});
    ~Rcc() override;
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;

    const char* name() const override { return "RCC"; }
    // Reads are pure; the ready flags change at the oscillators' events.
    bool stable_read(uint32_t offset) const override { return offset < 0x28; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Power-on reset: every register to its reset value, pending oscillator
    // events dropped. Reports the clock change if the clocks were not at reset.
    void reset();
    // System reset (a watchdog, SYSRESETREQ, NRST): as reset(), but the
    // reset flags in RCC_CSR are kept and the flags in `csr_flags` are added
    // (RM0008: the flags are cleared only by RMVF or a power reset), and the
    // backup domain's BDCR and the LSE are kept.
    void system_reset(uint32_t csr_flags);

    // RTCCLK: the clock RTCSEL selects while RTCEN is set and that clock
    // runs (LSE, LSI, HSE / 128); 0 otherwise.
    uint32_t rtc_clock_hz() const;
    // The LSI frequency (the board's; 40 kHz typical).
    void set_lsi_hz(uint32_t hz) { lsi_hz_ = hz; }
    bool lse_ready() const;
    // The chip wakes from Stop: the HSI runs and is the system clock, HSE and
    // PLL are off (RM0008: "when exiting Stop mode ... the HSI RC oscillator
    // is selected as system clock").
    void exit_stop();

    ClockFrequencies frequencies() const { return freq_; }
    // The clock of the timers on APB1 (TIM2..TIM7) or APB2 (TIM1, TIM8):
    // RM0008 "the timer clock frequencies are automatically fixed": the bus
    // clock when its prescaler is 1, twice the bus clock otherwise.
    uint32_t timer_clock(bool apb2) const;
    // ADCCLK: PCLK2 divided by ADCPRE (2, 4, 6 or 8).
    uint32_t adc_clock() const;
    // USBCLK: the PLL's output divided by 1.5 (USBPRE = 0) or 1 (USBPRE =
    // 1) while the PLL is locked; 0 otherwise. The USB needs 48 MHz.
    uint32_t usb_clock() const;
    Source sysclk_source() const { return static_cast<Source>((s_.cfgr >> 2) & 3); }

    // True when every bit of `mask` is set in the enable register.
    bool ahb_enabled(uint32_t mask) const { return (s_.ahbenr & mask) == mask; }
    bool apb1_enabled(uint32_t mask) const { return (s_.apb1enr & mask) == mask; }
    bool apb2_enabled(uint32_t mask) const { return (s_.apb2enr & mask) == mask; }
    // True when any bit of `mask` is held in reset on that bus (1 = APB1, 2 = APB2).
    bool in_reset(int bus, uint32_t mask) const;

    // Hooks set by the board.
    std::function<void(const ClockFrequencies&)> on_clock_change;
    std::function<void(int bus /*1 = APB1, 2 = APB2*/, uint32_t bits_rising)> on_reset;
    std::function<void(bool level)> on_irq; // RCC global interrupt line
    // PWR_CR.DBP: writes into the backup domain allowed (unset: allowed).
    std::function<bool()> backup_writable;
    // BDRST went to 1: the backup domain is reset.
    std::function<void()> on_backup_domain_reset;
    // rtc_clock_hz() changed.
    std::function<void()> on_rtc_clock_change;

    // Register contents, for tests and the debugger.
    struct State {
        uint32_t cr = 0x00000083 | (kHsiCal << 8);
        uint32_t cfgr = 0;
        uint32_t cir = 0;
        uint32_t apb2rstr = 0;
        uint32_t apb1rstr = 0;
        uint32_t ahbenr = 0x00000014;
        uint32_t apb2enr = 0;
        uint32_t apb1enr = 0;
        uint32_t bdcr = 0;
        uint32_t csr = 0x0C000000;
    };
    const State& state() const { return s_; }
    bool irq_level() const { return irq_; }

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void write_cir(uint32_t value);
    void write_rstr(int bus, uint32_t& reg, uint32_t value, uint32_t valid);

    bool hsi_ready() const;
    bool hse_ready() const;
    bool pll_ready() const;
    bool source_ready(Source s) const;
    bool pll_input_running() const;
    bool uses_hsi() const;
    bool uses_hse() const;
    void hse_became_ready();
    void write_lsion(bool on);
    void write_bdcr(uint32_t value);
    void clear_events(bool keep_backup_domain);
    void pll_locked();
    void set_ready_flag(uint32_t flag_bit);
    void update();
    ClockFrequencies compute() const;
    void check_limits(const ClockFrequencies& f);
    void guest_error(const char* text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const char* text);
    void unimplemented(const char* text);

    void lse_became_ready();
    void lsi_became_ready();
    VirtualClock& clock_;
    Diagnostics* diag_;
    RccOptions opt_;
    State s_;
    ClockFrequencies freq_{};
    bool irq_ = false;
    VirtualClock::EventId hse_event_ = 0;
    VirtualClock::EventId pll_event_ = 0;
    VirtualClock::EventId lsi_event_ = 0;
    VirtualClock::EventId lse_event_ = 0;
    uint32_t lsi_hz_ = 40'000;
    uint32_t rtc_hz_ = 0; // rtc_clock_hz() as last announced
};

} // namespace sim
