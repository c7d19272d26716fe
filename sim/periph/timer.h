// The timers of the STM32F10x high-density line, after RM0008: the
// advanced-control timers TIM1 and TIM8, the general-purpose timers TIM2..TIM5
// and the basic timers TIM6 and TIM7. One model, one instance per timer; its
// Kind selects the registers and bits the timer has (timer_registers.h holds
// the register map).
//
// Time base (all kinds)
//   - The counter runs on CK_PSC, which is the timer kernel clock CK_INT
//     (clock_hz(): RCC's timer clock, twice the APB clock when the APB
//     prescaler is not 1) or, in external clock mode 1, the rising edges of
//     the trigger input. The prescaler divides by PSC+1; PSC is preloaded and
//     reaches the prescaler at the next update event (UEV).
//   - Edge-aligned up-counting (0..ARR, overflow to 0), down-counting (ARR..0,
//     underflow to ARR), centre-aligned modes 1..3 (0 up to ARR, overflow, ARR
//     down to 0, underflow: a period of 2*ARR counter clocks; DIR reads the
//     direction and is not writable there). A counter above ARR (ARR lowered
//     without preload, CNT written) counts on to 0xFFFF and rolls over to 0
//     without an update. ARR = 0 blocks the counter. ARPE selects whether ARR
//     is preloaded.
//   - Repetition counter (TIM1/TIM8): an overflow or underflow makes an update
//     event only when REP_CNT is 0; REP_CNT then reloads from RCR, otherwise it
//     counts down. In centre-aligned mode both overflow and underflow count.
//   - Update event: the preloaded PSC, ARR (ARPE) and CCRx (OCxPE) become
//     active, UIF is set and the UP DMA request made (with URS = 1 only for a
//     counter overflow/underflow, not for UG or a slave-mode reset); UDIS
//     suppresses the update event altogether. UG re-initialises the counter (0,
//     or ARR when counting down) and the prescaler, and generates an update
//     event unless UDIS. One-pulse mode (OPM) clears CEN at the update event of
//     an overflow/underflow; UG and a slave-mode reset do not stop the counter.
//
// Capture/compare (TIM1..TIM5, TIM8; four channels)
//   - Input capture (CCxS = 01: from TIx, 10: from the neighbour's input, TI2
//     for channel 1 and so on): an edge of the selected polarity (CCxP: 0
//     rising, 1 falling) on the pin, counted by the input prescaler ICxPSC,
//     copies CNT into CCRx and sets CCxIF (CCxOF if CCxIF was still set),
//     with the CHx DMA request; reading CCRx clears CCxIF. CCxG captures by
//     software. The pins come from the board (input_changed()).
//   - Output compare: a match is the counter taking the value of the active
//     CCRx. It sets CCxIF (in centre-aligned mode 1 only while counting down,
//     mode 2 only while counting up, mode 3 both ways; the direction of a match
//     is that of the count that reached it) and makes the CHx DMA request
//     (CCxDE; with CCDS = 1 the request goes out at the update event instead).
//     OCxREF: frozen, active / inactive / toggle on match, force inactive /
//     active, PWM mode 1 (up: CNT < CCR, down: CNT <= CCR) and PWM mode 2
//     (the inverse). CCxG in EGR sets CCxIF (and the requests).
//   - Outputs: OCx = OCxREF xor CCxP while CCxE is set, otherwise not driven.
//     On TIM1/TIM8, MOE gates the outputs, with the complementary outputs
//     OC1N..OC3N (CCxNE, CCxNP) and the off states of RM0008's "output control
//     bits" table (OSSR, OSSI, OISx/OISxN); AOE sets MOE at an update event;
//     BG in EGR is a software break (BIF set, MOE cleared). LOCK freezes what
//     its level protects once the first BDTR write has set it.
//   - The outputs are reported through on_output() with the exact time of the
//     change; the board puts them on the GPIO pins they map to.
//
// Master/slave
//   - TRGO (MMS): reset (a pulse on UG and on a slave-mode reset), enable
//     (CEN), update (a pulse at each update event), compare pulse (a pulse
//     whenever CC1IF is to be set by a match), OC1REF..OC4REF. TRGO reaches the
//     timers whose ITRx it is wired to (connect_trigger()).
//   - Slave modes on TRGI = ITR0..ITR3, TI1F_ED (both edges of TI1), TI1FP1
//     or TI2FP2 (the inputs with their CCxP polarity) (TS): reset, gated
//     (counts while TRGI is high), trigger (a rising edge sets CEN), external
//     clock mode 1 (each rising edge is a CK_PSC cycle). Reset mode on TI1FP1
//     with two captures is RM0008's PWM input mode. TIF is set on the active
//     edge (both edges in gated mode), with the trigger interrupt and the TRIG
//     DMA request.
//
// Interrupt lines: TIM2..TIM7 have one (role ""); TIM1/TIM8 have "UP" (UIF),
// "CC" (CC1IF..CC4IF), "TRG_COM" (TIF, COMIF) and "BRK" (BIF). DMA requests
// ("UP", "CH1".."CH4", "TRIG", "COM") are pulses: the DMA model serves one
// transfer per rising edge, and a request it cannot serve then is lost.
//
// Cost: the model never ticks per timer clock. The counter state is known at a
// tick of the kernel clock and computed forward to the present whenever a
// register is accessed (CNT, SR and CR1 read what the counter did meanwhile);
// a clock event is scheduled only for the next point something outside can
// see: an interrupt line rising, a DMA request, an output level changing on a
// pin that is in alternate-function mode, TRGO changing for a timer that
// listens. Times are computed from the tick count since the clock was last
// set, so a periodic update never drifts. A change of the timer clock takes
// effect at the moment it happens (the fraction of a tick in progress is
// dropped).
//
// Not modelled (reported as unimplemented when used): capture from TRC (CCxS
// = 11), the input filters ICxF (edges are taken as they come), the encoder
// modes, the external trigger input ETR and external clock mode 2 (ECE),
// TI1S, OCxFE, OCxCE, the commutation preload (CCPC; COMG sets COMIF only),
// the break input pin (BKE), dead-time insertion (the outputs switch without
// the dead time), DMA bursts (DCR/DMAR). MSM and CKD are stored: the trigger
// delays and input filters they adjust do not exist here.
//
// Readings of what RM0008 leaves open
//   - In centre-aligned mode a match at ARR (reached counting up) counts as
//     counting up, one at 0 as counting down, for the CMS flag rule.
//   - With UDIS set the repetition counter still counts and reloads; the
//     update it would make is suppressed.
//   - MMS = enable gives CEN on TRGO (RM0008's remark about the gated-mode
//     trigger being ORed in is not modelled).
//   - An input edge is taken at the time of the event that made it (another
//     timer's output) or at the present (a button, a pin driven from outside).
//   - Writing CNT, or a compare value equal to CNT, is not a match; a match is
//     the counter arriving at the value.
//
// Access: the registers are 16 bits wide; a 16- or 8-bit write is repeated
// over the word by the APB bridge, as for the other APB peripherals; reads
// return the addressed lanes. Reserved bits written as 1 are guest errors
// (except in SR, which firmware commonly clears with a complemented mask).
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/core/signal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Timer : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    enum class Kind { Advanced, General, Basic };
    static constexpr int kChannels = 4;
    // Outputs: 0..3 are OC1..OC4, 4..6 the complementary OC1N..OC3N.
    static constexpr int kOutputs = 7;

    Timer(std::string name, Kind kind, VirtualClock& clock, Diagnostics* diag);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override;
    Line* dma_line(std::string_view role) override;

    Kind kind() const { return kind_; }

    // --- Set by the board ---
    // The kernel clock CK_INT in Hz; 0 while the RCC does not clock the timer.
    // Unset: 72 MHz.
    std::function<uint32_t()> clock_hz;
    // True while output `o` reaches a pin that shows it (an alternate-function
    // output). Unset: every output is seen.
    std::function<bool(int output)> output_visible;
    // Output `o` changed at `at`: a level, or nothing (not driven).
    std::function<void(int output, std::optional<bool> level, Picoseconds at)> on_output;
    // The timer clock may have changed (clock tree, RCC enable): re-read clock_hz.
    void clock_changed();
    // Which outputs are seen may have changed (pin configuration, remap).
    void pins_changed();
    // ITRx (0..3) of this timer is wired to the TRGO of `master`.
    void connect_trigger(int itr, Timer& master);
    // Internal signals other peripherals take as triggers (the ADCs'
    // EXTSEL/JEXTSEL): bit 0 TRGO, bits 1..4 OC1REF..OC4REF. The rising
    // edges of those `signals_wanted` returns reach `on_signal_rise` at
    // their time; call listeners_changed() when the wanted set may change.
    static constexpr int kTrgo = 0; // signal numbers: 0 TRGO, 1..4 OCxREF
    std::function<uint8_t()> signals_wanted;
    std::function<void(int signal, Picoseconds at)> on_signal_rise;
    void listeners_changed();
    // The level on the pin of channel input TIx (ch 0..3); unset: low. Read
    // at reset and whenever pins_changed() is called, without making an edge.
    std::function<bool(int ch)> input_level;
    // The pin of input TIx changed to `level` (an edge).
    void input_changed(int ch, bool level);
    // The inputs TIx (bit ch) on which an edge would do something: a
    // channel captures from it, or the slave mode controller takes it as
    // its trigger.
    uint8_t listened_inputs() const;

    // --- For tests and the debugger ---
    uint16_t counter(); // CNT now
    std::optional<bool> output(int o) const;
    bool trgo() const { return trgo_; }
    uint32_t kernel_hz() const { return hz_; }
    // When the next scheduled event is due (VirtualClock::kNever: none).
    Picoseconds next_event() const { return event_ ? event_time_ : VirtualClock::kNever; }

    struct State {
        // Registers as software wrote them (preload values where preloaded).
        uint16_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0;
        std::array<uint16_t, 2> ccmr{};
        uint16_t ccer = 0, cnt = 0, psc = 0, arr = 0xFFFF, rcr = 0;
        std::array<uint16_t, kChannels> ccr{};
        uint16_t bdtr = 0, dcr = 0;
        // Active (shadow) registers.
        uint16_t psc_active = 0, arr_active = 0xFFFF;
        std::array<uint16_t, kChannels> ccr_active{};
        // Counter internals.
        uint32_t prescaler = 0;                     // prescaler counter, 0..PSC
        uint16_t repetition = 0;                    // REP_CNT
        std::array<bool, kChannels> ref{};          // OCxREF
        std::array<bool, kChannels> ti{};           // the input pins TI1..TI4
        std::array<uint8_t, kChannels> ic_events{}; // input prescaler count
        bool trgi = false;                          // the trigger input as last seen
        bool bdtr_written = false;                  // LOCK is frozen from the first write
        // What the last step produced (cleared once reported).
        uint16_t pulses = 0;
        bool update_happened = false;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    struct Slave {
        Timer* timer;
        int itr;
    };

    // Registers (timer.cpp).
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint16_t value, bool upper_set);
    void write_cr1(uint16_t value);
    void write_cr2(uint16_t value);
    void write_smcr(uint16_t value);
    void write_egr(uint16_t value);
    void write_ccmr(int index, uint16_t value);
    void write_ccer(uint16_t value);
    void write_bdtr(uint16_t value);
    bool check_reserved(const char* reg, uint16_t value, uint16_t valid);
    bool reg_exists(uint32_t offset) const;
    void guest_error(const std::string& text) const;
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text) const;
    void unimplemented(const std::string& text) const;
    void check_dead_time();

    // Counter and compare engine (timer_counter.cpp); works on any State.
    bool centre(const State& st) const;
    bool compares(const State& st, int ch) const;
    uint8_t oc_mode(const State& st, int ch) const;
    uint32_t steps_to_wrap(const State& st) const;
    bool next_point(State& st, uint64_t max_ticks, uint64_t& used) const;
    void arrive(State& st, uint32_t steps, bool wrap) const;
    void counter_overflow(State& st) const;
    void update_event(State& st, bool from_counter) const;
    void reinitialise(State& st) const;
    void compare(State& st, bool counted_up) const;
    void refresh_refs(State& st) const;
    bool counts_on_clock(const State& st) const;
    uint8_t output_level(const State& st, int o) const; // 0 not driven, 1 low, 2 high
    uint8_t irq_levels(const State& st) const;          // bit n: irq_[n]
    bool trgo_level(const State& st) const;             // TRGO between pulses
    uint64_t signature(const State& st) const;
    bool pulses_visible(uint16_t pulses) const;

    // Time base and scheduling (timer_counter.cpp).
    uint64_t tick_at(Picoseconds t) const;
    Picoseconds time_of(uint64_t tick) const;
    Picoseconds now() const { return clock_.now(); }
    void sync(Picoseconds t);
    bool run_to(Picoseconds t);
    void emit(Picoseconds at);
    void update(Picoseconds at);
    void schedule();
    void on_event();
    void settle(); // after a register access: lines, outputs, next event

    // Master/slave (timer_counter.cpp).
    bool trgo_listened() const;
    bool listens(int itr) const;
    Timer* trigger_source() const;
    void set_trgo(bool level, Picoseconds at);
    void trigger_input(int itr, bool level, Picoseconds at);
    void trigger_edge(bool level);
    void capture(int ch);
    void seed_inputs();
    uint8_t capturing_from(int ch) const; // the channels that capture TIx
    bool triggers_from(int ch) const;     // TIx is the slave mode's trigger
    bool ti_trigger_level() const;        // TRGI from TI1FP1 / TI2FP2
    void triggers_reconfigured();

    std::string name_;
    Kind kind_;
    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    // Time base: tick_ ticks of a hz_ clock since origin_ have been counted.
    uint32_t hz_ = 0;
    Picoseconds origin_ = 0;
    uint64_t tick_ = 0;
    VirtualClock::EventId event_ = 0;
    Picoseconds event_time_ = 0;
    bool syncing_ = false;
    uint8_t visible_ = 0x7F; // outputs whose pin shows them
    uint8_t wanted_ = 0;     // signals_wanted() as last asked
    uint8_t refs_seen_ = 0;  // OCxREF levels as last reported (bit ch)
    std::array<uint8_t, kOutputs> out_{};
    bool trgo_ = false;
    std::array<Timer*, 4> itr_{};
    std::vector<Slave> slaves_;
    // Interrupt lines: [0] the only line of TIM2..7, or TIM1/8's UP; [1] CC,
    // [2] TRG_COM, [3] BRK.
    std::array<Line, 4> irq_;
    // DMA requests: UP, CH1..CH4, TRIG, COM.
    std::array<Line, 7> dma_;
};

} // namespace sim
