// The board's timers: TIM1..TIM8 installed from the chip table, clocked from
// the RCC's timer clocks, their trigger inputs wired to each other, and their
// compare outputs put on the pins the alternate-function map gives them.
//
// Pins (RM0008, "Timer alternate function remapping"; the datasheet's pin
// table for the high-density line):
//   TIM1 (MAPR TIM1_REMAP, bits 7:6)
//     00: CH1..CH4 PA8..PA11, CH1N..CH3N PB13..PB15
//     01: CH1..CH4 PA8..PA11, CH1N PA7, CH2N PB0, CH3N PB1
//     11: CH1 PE9, CH2 PE11, CH3 PE13, CH4 PE14, CH1N PE8, CH2N PE10, CH3N PE12
//   TIM2 (TIM2_REMAP, bits 9:8): CH1 PA0 / PA15 (bit 8), CH2 PA1 / PB3 (bit 8),
//     CH3 PA2 / PB10 (bit 9), CH4 PA3 / PB11 (bit 9)
//   TIM3 (TIM3_REMAP, bits 11:10)
//     00: PA6, PA7, PB0, PB1;  10: PB4, PB5, PB0, PB1;  11: PC6..PC9
//   TIM4 (TIM4_REMAP, bit 12): PB6..PB9 / PD12..PD15
//   TIM5: PA0..PA3.  TIM8: CH1..CH4 PC6..PC9, CH1N PA7, CH2N PB0, CH3N PB1.
//   TIM6, TIM7: no pins.
// The remap codes RM0008 marks "not used" (TIM1 10, TIM3 01) put the outputs
// on no pin and are reported as guest errors.
//
// A channel's input TIx is the same pin as its output, read as the pin reads
// (IDR), so a button, an external drive or another timer's output on that pin
// can be captured. An output shows on its pin only while the pin is an
// alternate-function output; the timer is told which outputs are seen, so that it schedules
// nothing for a waveform no pin shows. Where two timers drive the same pin
// (TIM2 and TIM5 share PA0..PA3, TIM3's full remap and TIM8 share PC6..PC9),
// the chip's result is undefined: the board reports it and ORs the levels.
//
// Internal triggers (RM0008, "TIMx internal trigger connection"):
//          ITR0  ITR1  ITR2  ITR3
//   TIM1   TIM5  TIM2  TIM3  TIM4
//   TIM2   TIM1  TIM8  TIM3  TIM4
//   TIM3   TIM1  TIM2  TIM5  TIM4
//   TIM4   TIM1  TIM2  TIM3  TIM8
//   TIM5   TIM2  TIM3  TIM4  TIM8
//   TIM8   TIM1  TIM2  TIM4  TIM5
#include "sim/board/board.h"

#include <string>

namespace sim {

namespace {

constexpr int kItr[8][4] = {
    {5, 2, 3, 4}, // TIM1
    {1, 8, 3, 4}, // TIM2
    {1, 2, 5, 4}, // TIM3
    {1, 2, 3, 8}, // TIM4
    {2, 3, 4, 8}, // TIM5
    {0, 0, 0, 0}, // TIM6: no slave mode controller
    {0, 0, 0, 0}, // TIM7
    {1, 2, 4, 5}, // TIM8
};

Timer::Kind timer_kind(int n) {
    if (n == 1 || n == 8)
        return Timer::Kind::Advanced;
    return n == 6 || n == 7 ? Timer::Kind::Basic : Timer::Kind::General;
}

std::string timer_name(int n) {
    return "TIM" + std::to_string(n);
}

} // namespace

namespace {
// The ADCs' external trigger sources by EXTSEL/JEXTSEL code 0..6 (RM0008,
// "External trigger for regular/injected channels"): a timer and its signal
// (Timer::kTrgo, or 1..4 for the CCx event: the channel's OCxREF). Code 6 of
// ADC1 and ADC2 is EXTI line 11/15 (or a TIM8 remap): no timer here.
struct AdcTrigger {
    int timer; // 0: none
    int signal;
    const char* name;
};
constexpr AdcTrigger kAdc12Regular[7] = {
    {1, 1, "TIM1 CC1"},  {1, 2, "TIM1 CC2"}, {1, 3, "TIM1 CC3"}, {2, 2, "TIM2 CC2"},
    {3, 0, "TIM3 TRGO"}, {4, 4, "TIM4 CC4"}, {0, 0, nullptr}};
constexpr AdcTrigger kAdc12Injected[7] = {
    {1, 0, "TIM1 TRGO"}, {1, 4, "TIM1 CC4"},  {2, 0, "TIM2 TRGO"}, {2, 1, "TIM2 CC1"},
    {3, 4, "TIM3 CC4"},  {4, 0, "TIM4 TRGO"}, {0, 0, nullptr}};
constexpr AdcTrigger kAdc3Regular[7] = {{3, 1, "TIM3 CC1"}, {2, 3, "TIM2 CC3"},  {1, 3, "TIM1 CC3"},
                                        {8, 1, "TIM8 CC1"}, {8, 0, "TIM8 TRGO"}, {5, 1, "TIM5 CC1"},
                                        {5, 3, "TIM5 CC3"}};
constexpr AdcTrigger kAdc3Injected[7] = {
    {1, 0, "TIM1 TRGO"}, {1, 4, "TIM1 CC4"},  {4, 3, "TIM4 CC3"}, {8, 2, "TIM8 CC2"},
    {8, 4, "TIM8 CC4"},  {5, 0, "TIM5 TRGO"}, {5, 4, "TIM5 CC4"}};

const AdcTrigger* adc_trigger(int adc, bool injected, int code) {
    if (code < 0 || code > 6)
        return nullptr;
    const AdcTrigger* table = adc == 3 ? (injected ? kAdc3Injected : kAdc3Regular)
                                       : (injected ? kAdc12Injected : kAdc12Regular);
    return table[code].timer ? &table[code] : nullptr;
}
} // namespace

// The DAC's trigger sources by TSELx code 0..5 (RM0008, "DAC trigger
// selection"): a timer's TRGO.
constexpr int kDacTriggerTimer[6] = {6, 8, 7, 5, 2, 4};

// The ADCs' and the DAC's timer triggers: each timer is told which of its
// signals a converter selects, and delivers their rising edges.
void Board::wire_adc_triggers() {
    install("DAC", dac_);
    dac_.before_output_change = [this] { sync_adcs(); };
    dac_.on_trigger_selection = [this] {
        for (auto& t : timers_)
            t->listeners_changed();
    };
    for (int n = 1; n <= 8; ++n) {
        Timer& t = timer(n);
        t.signals_wanted = [this, n] {
            uint8_t wanted = 0;
            for (int a = 1; a <= 3; ++a)
                for (const bool injected : {false, true})
                    if (const AdcTrigger* s =
                            adc_trigger(a, injected, adc(a).external_source(injected));
                        s && s->timer == n)
                        wanted = static_cast<uint8_t>(wanted | (1u << s->signal));
            for (int ch = 0; ch < 2; ++ch) {
                const int tsel = dac_.trigger_source(ch);
                if (tsel >= 0 && tsel < 6 && kDacTriggerTimer[tsel] == n)
                    wanted |= 1u << Timer::kTrgo;
            }
            return wanted;
        };
        t.on_signal_rise = [this, n](int signal, Picoseconds) {
            for (int a = 1; a <= 3; ++a)
                for (const bool injected : {false, true}) {
                    const int code = adc(a).external_source(injected);
                    if (const AdcTrigger* s = adc_trigger(a, injected, code);
                        s && s->timer == n && s->signal == signal)
                        adc(a).external_trigger(injected, code, s->name);
                }
            if (signal == Timer::kTrgo)
                for (int tsel = 0; tsel < 6; ++tsel)
                    if (kDacTriggerTimer[tsel] == n)
                        dac_.trigger(tsel);
        };
    }
    for (int a = 1; a <= 3; ++a)
        adc(a).on_trigger_selection = [this] {
            for (auto& t : timers_)
                t->listeners_changed();
        };
}

void Board::wire_timers() {
    for (int n = 1; n <= 8; ++n) {
        const size_t i = static_cast<size_t>(n - 1);
        timers_[i] =
            std::make_unique<Timer>(timer_name(n), timer_kind(n), machine_.clock(), &diag_);
        Timer& t = *timers_[i];
        const ChipPeripheral* row = chip_peripheral(timer_name(n));
        const bool apb2 = row->bus == Bus::Apb2;
        t.clock_hz = [this, row, apb2]() -> uint32_t {
            if (!clocked(*row) || rcc_.in_reset(apb2 ? 2 : 1, 1u << row->reset_bit))
                return 0;
            return rcc_.timer_clock(apb2);
        };
        t.output_visible = [this, n](int o) {
            const auto pin = timer_pin(n, o);
            if (!pin)
                return false;
            const PinMode mode = gpio(pin->port).pin_mode(pin->pin);
            return is_alternate_output(mode);
        };
        t.on_output = [this, n](int o, std::optional<bool> level, Picoseconds at) {
            timer_output(n, o, level, at);
        };
        t.input_level = [this, n](int ch) {
            const auto pin = timer_pin(n, ch);
            return pin && ((gpio(pin->port).idr() >> pin->pin) & 1);
        };
        install(timer_name(n), t);
    }
    for (int n = 1; n <= 8; ++n)
        for (int itr = 0; itr < 4; ++itr)
            if (const int m = kItr[n - 1][itr])
                timer(n).connect_trigger(itr, timer(m));
    for (size_t i = 0; i < gpio_.size(); ++i) {
        Gpio& g = *gpio_[i];
        g.on_config_change = [this](uint16_t) {
            for (auto& t : timers_)
                t->pins_changed();
        };
        // The channel inputs: what the pin reads (IDR), whoever drives it.
        g.on_input_change = [this, &g, port = static_cast<char>('A' + i),
                             before = g.on_input_change](uint16_t changed) {
            if (before)
                before(changed);
            for (int n = 1; n <= 8; ++n) {
                for (int ch = 0; ch < Timer::kChannels; ++ch) {
                    const auto pin = timer_pin(n, ch);
                    if (pin && pin->port == port && (changed & (1u << pin->pin)))
                        timer(n).input_changed(ch, (g.idr() >> pin->pin) & 1);
                }
            }
        };
    }
    afio_.on_mapr_change = [this, before = afio_.on_mapr_change] {
        if (before)
            before();
        timer_pins_remapped();
    };
    wire_adc_triggers();
    for (auto& t : timers_) {
        t->reset();
        t->pins_changed();
    }
}

void Board::refresh_timer_clocks() {
    for (auto& t : timers_)
        if (t)
            t->clock_changed();
}

std::optional<Board::TimerPin> Board::timer_pin(int n, int output) const {
    const uint32_t mapr = afio_.state().mapr;
    const bool comp = output >= Timer::kChannels;
    const int ch = comp ? output - Timer::kChannels : output;
    switch (n) {
    case 1: {
        const uint32_t remap = (mapr >> 6) & 3;
        if (remap == 3) {
            static constexpr int kFull[] = {9, 11, 13, 14};
            static constexpr int kFullN[] = {8, 10, 12};
            return TimerPin{'E', comp ? kFullN[ch] : kFull[ch]};
        }
        if (remap == 2)
            return std::nullopt;
        if (!comp)
            return TimerPin{'A', 8 + ch};
        if (remap == 1)
            return ch == 0 ? TimerPin{'A', 7} : TimerPin{'B', ch - 1};
        return TimerPin{'B', 13 + ch};
    }
    case 2: {
        if (comp)
            return std::nullopt;
        const uint32_t remap = (mapr >> 8) & 3;
        if (ch < 2)
            return remap & 1 ? TimerPin{ch == 0 ? 'A' : 'B', ch == 0 ? 15 : 3} : TimerPin{'A', ch};
        return remap & 2 ? TimerPin{'B', 8 + ch} : TimerPin{'A', ch};
    }
    case 3: {
        if (comp)
            return std::nullopt;
        const uint32_t remap = (mapr >> 10) & 3;
        if (remap == 3)
            return TimerPin{'C', 6 + ch};
        if (remap == 1)
            return std::nullopt;
        if (ch >= 2)
            return TimerPin{'B', ch - 2};
        return remap == 2 ? TimerPin{'B', 4 + ch} : TimerPin{'A', 6 + ch};
    }
    case 4:
        if (comp)
            return std::nullopt;
        return (mapr >> 12) & 1 ? TimerPin{'D', 12 + ch} : TimerPin{'B', 6 + ch};
    case 5:
        return comp ? std::nullopt : std::optional<TimerPin>(TimerPin{'A', ch});
    case 8:
        if (!comp)
            return TimerPin{'C', 6 + ch};
        return ch == 0 ? TimerPin{'A', 7} : TimerPin{'B', ch - 1};
    default:
        return std::nullopt;
    }
}

void Board::timer_output(int n, int output, std::optional<bool> level,
                         std::optional<Picoseconds> at) {
    const std::optional<Picoseconds> outer = pin_time_;
    if (at)
        pin_time_ = at;
    auto& slot = timer_driven_[static_cast<size_t>(n - 1)][static_cast<size_t>(output)];
    const std::optional<TimerPin> old = slot;
    const std::optional<TimerPin> pin = level ? timer_pin(n, output) : std::nullopt;
    slot = pin;
    if (old && old != pin)
        drive_timer_pin(*old);
    if (pin)
        drive_timer_pin(*pin);
    pin_time_ = outer;
}

// MAPR changed: every driven output moves to its new pin, and every timer
// learns which of its outputs are seen now.
void Board::timer_pins_remapped() {
    const uint32_t mapr = afio_.state().mapr;
    if (((mapr >> 6) & 3) == 2)
        diag_.guest_error("AFIO: TIM1_REMAP = 10 is not a valid remap (no pins)");
    if (((mapr >> 10) & 3) == 1)
        diag_.guest_error("AFIO: TIM3_REMAP = 01 is not a valid remap (no pins)");
    for (int n = 1; n <= 8; ++n)
        for (int o = 0; o < Timer::kOutputs; ++o)
            timer_output(n, o, timer(n).output(o));
    for (auto& t : timers_)
        t->pins_changed();
}

void Board::drive_timer_pin(const TimerPin& pin) {
    int drivers = 0;
    bool high = false;
    std::string names;
    for (int n = 1; n <= 8; ++n) {
        for (int o = 0; o < Timer::kOutputs; ++o) {
            if (timer_driven_[static_cast<size_t>(n - 1)][static_cast<size_t>(o)] != pin)
                continue;
            ++drivers;
            high = high || timer(n).output(o).value_or(false);
            names += (names.empty() ? "" : " and ") + timer_name(n);
        }
    }
    Gpio& port = gpio(pin.port);
    if (drivers == 0) {
        port.release_alternate_output(pin.pin);
        return;
    }
    if (drivers > 1)
        diag_.guest_error(std::string("P") + pin.port + std::to_string(pin.pin) + " is driven by " +
                          names + " at once (undefined on the chip; taken as their OR)");
    port.set_alternate_output(pin.pin, high);
}

} // namespace sim
