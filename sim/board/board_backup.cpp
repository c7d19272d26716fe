// The backup domain as the board wires it: PWR's DBP protecting the BKP
// registers, the RTC and RCC_BDCR; the TAMPER button on the tamper pin
// PC13; the WAKEUP button on the WKUP pin PA0; the RTC clocked from what
// RCC_BDCR selects (the board's 32.768 kHz crystal X2, the LSI, HSE / 128);
// the PVD output and the RTC alarm on EXTI lines 16 and 17. The CRC unit is
// installed here too (an AHB peripheral with nothing wired to it).
//
// What survives what: a system reset (watchdog, SYSRESETREQ) resets the
// models' VDD-domain parts only (their reset()); a power-on reset (reset())
// and RCC_BDCR.BDRST also reset the backup domain.
//
// The low-power modes a WFI or WFE with SCR.SLEEPDEEP enters (RM0008,
// "Low-power modes"):
//   - Stop (PWR_CR.PDDS = 0): SRAM and registers kept; only an EXTI line
//     (an interrupt through the NVIC, or an event) wakes the core, and it
//     wakes with the HSI as its clock, the HSE and the PLL off. Not
//     modelled: the peripherals on the stopped bus clocks keep their timing
//     here (a timer counts on; its interrupt does not wake the core but is
//     taken after the wakeup), and the wakeup time.
//   - Standby (PDDS = 1): the core and the VDD domain are off, every pin
//     but the backup domain's floats (the LEDs go dark); a rising edge on
//     WKUP with EWUP, an RTC alarm or the IWDG ends it with a reset that
//     loses SRAM and sets PWR_CSR.SBF. Entering it with WUF still set
//     wakes at once (RM0008 asks for WUF to be cleared first).
#include "sim/board/board.h"

namespace sim {

namespace {
constexpr uint32_t kBdrst = 1u << 16; // RCC_BDCR
constexpr char kTamperPort = 'C';
constexpr int kTamperPin = 13;
constexpr char kWakeupPort = 'A';
constexpr int kWakeupPin = 0;
constexpr int kPvdLine = 16;      // EXTI
constexpr int kRtcAlarmLine = 17; // EXTI
} // namespace

void Board::wire_backup_domain() {
    install("PWR", pwr_);
    install("BKP", bkp_);
    install("RTC", rtc_);
    install("CRC", crc_);

    // DBP opens the backup domain to writes; while BDRST holds the domain in
    // reset nothing in it can be written either.
    auto writable = [this] { return pwr_.backup_writable() && !(rcc_.state().bdcr & kBdrst); };
    bkp_.backup_writable = writable;
    rtc_.backup_writable = writable;
    rcc_.backup_writable = [this] { return pwr_.backup_writable(); };
    rcc_.on_backup_domain_reset = [this] {
        bkp_.backup_domain_reset();
        rtc_.backup_domain_reset();
    };
    rcc_.set_lsi_hz(options_.lsi_hz);
    rtc_.rtc_clock_hz = [this] { return rcc_.rtc_clock_hz(); };
    rcc_.on_rtc_clock_change = [this] { rtc_.clock_changed(); };

    machine_.on_deep_sleep = [this] { return enter_deep_sleep(); };
    // The interrupts the EXTI raises: PVD, EXTI0..4, EXTI9_5, EXTI15_10,
    // RTCAlarm, USBWakeUp.
    machine_.stop_wakeup_irq = [](int irq) {
        return irq == 1 || (irq >= 6 && irq <= 10) || irq == 23 || (irq >= 40 && irq <= 42);
    };
    machine_.on_stop_wakeup = [this] { rcc_.exit_stop(); };
    pwr_.on_wakeup_event = [this](const char* source) {
        if (standby_)
            wake_from_standby(source);
    };

    pwr_.pvd_output().connect([this](bool high) { exti_.set_input(kPvdLine, high); });
    rtc_.alarm_output().connect([this](bool high) {
        exti_.set_input(kRtcAlarmLine, high);
        if (high)
            pwr_.rtc_alarm();
    });

    // With TPE set the tamper pin is the detector's input whatever the GPIO
    // configuration: it sees what drives the pad from outside (the button;
    // the board's pull-up holds it high otherwise).
    bkp_.tamper_pin_high = [this] {
        return gpio(kTamperPort).external_level(kTamperPin).value_or(true);
    };
    Gpio& c = gpio(kTamperPort);
    c.on_input_change = [this, chained = c.on_input_change](uint16_t changed) {
        if (chained)
            chained(changed);
        if (changed & (1u << kTamperPin))
            bkp_.tamper_pin_changed();
    };
    Gpio& a = gpio(kWakeupPort);
    a.on_input_change = [this, chained = a.on_input_change](uint16_t changed) {
        if (chained)
            chained(changed);
        if (changed & (1u << kWakeupPin))
            pwr_.set_wakeup_pin(gpio(kWakeupPort).external_level(kWakeupPin).value_or(false));
    };
}

Machine::DeepSleep Board::enter_deep_sleep() {
    if (!pwr_.standby_selected())
        return Machine::DeepSleep::Stop;
    standby_ = true;
    // The VDD domain is off: every pin floats (the board's LEDs go dark).
    for (char port = 'A'; port <= 'G'; ++port)
        gpio(port).reset();
    if (pwr_.wakeup_flag())
        wake_from_standby("WUF already set");
    return Machine::DeepSleep::Standby;
}

void Board::wake_from_standby(const std::string& why) {
    // From an event (the clock's, at once if needed): the reset happens
    // between instructions, after the core has gone to sleep.
    machine_.clock().schedule_in(0, [this, why] {
        if (!standby_)
            return;
        reset_chip("wakeup from Standby (" + why + ")", 0, false);
        pwr_.standby_reset();
    });
}

void Board::power_on_backup_domain() {
    pwr_.power_on();
    pwr_.set_wakeup_pin(gpio(kWakeupPort).external_level(kWakeupPin).value_or(false));
    bkp_.backup_domain_reset();
    rtc_.backup_domain_reset();
}

} // namespace sim
