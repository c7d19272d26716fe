// Timer behaviour: the counter as a function of the kernel clock's ticks, the
// compare channels and their outputs, the trigger connections between timers,
// and the scheduling of the events that something outside the timer can see.
//
// The engine (next_point and what it calls) works on a State passed to it, so
// that the same code advances the real state and looks ahead on a copy to
// find when the next visible thing happens. It moves from "point" to "point":
// a counter overflow/underflow or a compare match, the only moments at which
// anything but CNT changes. Between points the counter is linear in the number
// of ticks, so a point is found in constant time and CNT in between is plain
// arithmetic.
#include "sim/periph/timer.h"
#include "sim/periph/timer_registers.h"

#include <optional>

namespace sim {

using namespace timer_regs;

namespace {

// How many points the look-ahead walks before it schedules a wake-up anyway;
// the longest cycle of points (repetition count 255, centre-aligned, four
// compare channels) is about 2600.
constexpr int kLookahead = 4096;

uint16_t step_value(uint16_t cnt, uint32_t steps, bool down) {
    return static_cast<uint16_t>(down ? cnt - steps : cnt + steps);
}

} // namespace

// --- Engine -----------------------------------------------------------------

bool Timer::centre(const State& st) const {
    return st.cr1 & kCms;
}

bool Timer::compares(const State& st, int ch) const {
    return kind_ != Kind::Basic && ((st.ccmr[ch / 2] >> (8 * (ch % 2))) & 3) == 0;
}

uint8_t Timer::oc_mode(const State& st, int ch) const {
    return (st.ccmr[ch / 2] >> (8 * (ch % 2) + 4)) & 7;
}

// Counter clocks until the next overflow (up) or underflow (down). In
// edge-aligned mode that is the step that reloads the counter; in
// centre-aligned mode the step that reaches ARR (going up) or 0 (going down).
uint32_t Timer::steps_to_wrap(const State& st) const {
    const uint32_t arr = st.arr_active, c = st.cnt;
    const bool down = st.cr1 & kDir;
    if (!centre(st)) {
        if (down)
            return c + 1;
        // Above ARR the counter runs on to 0xFFFF and rolls over silently.
        return c <= arr ? arr - c + 1 : 0x10000 - c + arr + 1;
    }
    if (!down)
        return ((arr - c - 1) & 0xFFFF) + 1;
    return ((c - 1) & 0xFFFF) + 1;
}

bool Timer::counts_on_clock(const State& st) const {
    if (!(st.cr1 & kCen) || hz_ == 0 || st.arr_active == 0 || (st.smcr & kEce))
        return false;
    switch (st.smcr & kSms) {
    case kSmsEncoder1:
    case kSmsEncoder2:
    case kSmsEncoder3:
    case kSmsExternal1:
        return false;
    case kSmsGated:
        return st.trgi;
    default:
        return true;
    }
}

// Advances `st` by at most `max_ticks` CK_PSC cycles. If a point falls within
// them, stops there, applies it and returns true with the ticks used;
// otherwise uses all of them and returns false.
bool Timer::next_point(State& st, uint64_t max_ticks, uint64_t& used) const {
    if (st.arr_active == 0) { // RM0008: the counter is blocked while ARR is 0
        used = max_ticks;
        return false;
    }
    const uint64_t p = uint64_t{st.psc_active} + 1;
    const bool down = st.cr1 & kDir;
    const uint32_t wrap = steps_to_wrap(st);
    uint32_t s = wrap;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!compares(st, ch))
            continue;
        const uint32_t d =
            (down ? st.cnt - st.ccr_active[ch] : st.ccr_active[ch] - st.cnt) & 0xFFFF;
        if (d != 0 && d < s)
            s = d;
    }
    const uint64_t need = (p - st.prescaler) + uint64_t{s - 1} * p;
    if (max_ticks < need) {
        const uint64_t total = st.prescaler + max_ticks;
        st.cnt = step_value(st.cnt, static_cast<uint32_t>(total / p), down);
        st.prescaler = static_cast<uint32_t>(total % p);
        used = max_ticks;
        return false;
    }
    used = need;
    st.prescaler = 0;
    arrive(st, s, s == wrap);
    return true;
}

void Timer::arrive(State& st, uint32_t steps, bool wrap) const {
    const bool was_down = st.cr1 & kDir;
    if (!wrap) {
        st.cnt = step_value(st.cnt, steps, was_down);
    } else if (!centre(st)) {
        // The reload value of a down-counter is the ARR that the update
        // event at this very step may have just made active.
        counter_overflow(st);
        st.cnt = was_down ? st.arr_active : 0;
    } else {
        st.cnt = step_value(st.cnt, steps, was_down);
        st.cr1 ^= kDir;
        counter_overflow(st);
    }
    compare(st, !was_down);
    refresh_refs(st);
}

void Timer::counter_overflow(State& st) const {
    if (kind_ == Kind::Advanced) {
        if (st.repetition > 0) {
            --st.repetition;
            return;
        }
        st.repetition = st.rcr;
    }
    update_event(st, true);
}

void Timer::update_event(State& st, bool from_counter) const {
    if (st.cr1 & kUdis)
        return;
    st.update_happened = true;
    st.psc_active = st.psc;
    st.arr_active = st.arr;
    if (kind_ != Kind::Basic)
        st.ccr_active = st.ccr;
    if (from_counter || !(st.cr1 & kUrs)) {
        st.sr |= kUif;
        if (st.dier & kUde)
            st.pulses |= kPulseUp;
    }
    if (kind_ != Kind::Basic && (st.cr2 & kCcds))
        for (int ch = 0; ch < kChannels; ++ch)
            if (st.dier & (kCc1de << ch))
                st.pulses |= static_cast<uint16_t>(kPulseCh1 << ch);
    if (((st.cr2 & kMms) >> kMmsShift) == kMmsUpdate)
        st.pulses |= kPulseTrgo;
    if (kind_ == Kind::Advanced && (st.bdtr & kAoe))
        st.bdtr |= kMoe;
    if (from_counter && (st.cr1 & kOpm))
        st.cr1 &= ~kCen;
}

// UG, or a rising edge on TRGI in reset mode.
void Timer::reinitialise(State& st) const {
    update_event(st, false);
    st.prescaler = 0;
    if (kind_ == Kind::Advanced)
        st.repetition = st.rcr;
    if (centre(st)) {
        st.cr1 &= ~kDir;
        st.cnt = 0;
    } else {
        st.cnt = (st.cr1 & kDir) ? st.arr_active : 0;
    }
    if (((st.cr2 & kMms) >> kMmsShift) == kMmsReset)
        st.pulses |= kPulseTrgo;
    refresh_refs(st);
}

void Timer::compare(State& st, bool counted_up) const {
    if (kind_ == Kind::Basic)
        return;
    const int cms = (st.cr1 & kCms) >> kCmsShift;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!compares(st, ch) || st.cnt != st.ccr_active[ch])
            continue;
        const bool flag =
            cms == 0 || cms == 3 || (cms == 1 && !counted_up) || (cms == 2 && counted_up);
        if (flag) {
            st.sr |= static_cast<uint16_t>(kCc1if << ch);
            if ((st.dier & (kCc1de << ch)) && !(st.cr2 & kCcds))
                st.pulses |= static_cast<uint16_t>(kPulseCh1 << ch);
            if (ch == 0 && ((st.cr2 & kMms) >> kMmsShift) == kMmsComparePulse)
                st.pulses |= kPulseTrgo;
        }
        switch (oc_mode(st, ch)) {
        case kActiveOnMatch:
            st.ref[ch] = true;
            break;
        case kInactiveOnMatch:
            st.ref[ch] = false;
            break;
        case kToggle:
            st.ref[ch] = !st.ref[ch];
            break;
        default:
            break;
        }
    }
}

// The levels that follow from the counter and the mode alone (forced, PWM);
// the match modes keep what their last match left.
void Timer::refresh_refs(State& st) const {
    if (kind_ == Kind::Basic)
        return;
    const bool up = !(st.cr1 & kDir);
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!compares(st, ch))
            continue;
        const uint8_t mode = oc_mode(st, ch);
        if (mode == kForceInactive) {
            st.ref[ch] = false;
        } else if (mode == kForceActive) {
            st.ref[ch] = true;
        } else if (mode == kPwm1 || mode == kPwm2) {
            const uint16_t c = st.ccr_active[ch];
            const bool active = up ? st.cnt < c : st.cnt <= c;
            st.ref[ch] = mode == kPwm1 ? active : !active;
        }
    }
}

// RM0008, "Output control bits for complementary OCx and OCxN channels with
// break feature" (TIM1/TIM8) and "Output control bit for standard OCx
// channels" (TIM2..TIM5). Dead time is not inserted.
uint8_t Timer::output_level(const State& st, int o) const {
    if (kind_ == Kind::Basic)
        return 0;
    const bool comp = o >= kChannels;
    const int ch = comp ? o - kChannels : o;
    if (!compares(st, ch))
        return 0;
    const uint16_t bits = st.ccer >> (4 * ch);
    const bool e = bits & kCce, p = bits & kCcp;
    const bool ref = st.ref[ch];
    auto level = [](bool high) -> uint8_t { return high ? 2 : 1; };
    if (kind_ == Kind::General)
        return !comp && e ? level(ref != p) : 0;
    const bool ne = ch < 3 && (bits & kCcne), np = bits & kCcnp;
    if (st.bdtr & kMoe) {
        const bool ossr = st.bdtr & kOssr;
        if (!comp) {
            if (e)
                return level(ref != p);
            return ossr && ne ? level(p) : 0;
        }
        if (ne) // with both on, OCxN is the complement; alone it follows OCxREF
            return level((e ? !ref : ref) != np);
        return ossr && e ? level(np) : 0;
    }
    if (!(st.bdtr & kOssi) || !(e || ne))
        return 0;
    // Off state with outputs enabled: the idle levels OISx / OISxN.
    return level((st.cr2 >> (8 + 2 * ch + (comp ? 1 : 0))) & 1);
}

uint8_t Timer::irq_levels(const State& st) const {
    const uint16_t active = st.sr & st.dier;
    if (kind_ != Kind::Advanced)
        return (active & (kUif | kCcifAll | kTif)) ? 1 : 0;
    return static_cast<uint8_t>(((active & kUif) ? 1 : 0) | ((active & kCcifAll) ? 2 : 0) |
                                ((active & (kTif | kComif)) ? 4 : 0) | ((active & kBif) ? 8 : 0));
}

bool Timer::trgo_level(const State& st) const {
    const int mms = (st.cr2 & kMms) >> kMmsShift;
    if (mms == kMmsEnable)
        return st.cr1 & kCen;
    if (mms >= kMmsOc1Ref && kind_ != Kind::Basic)
        return st.ref[mms - kMmsOc1Ref];
    return false;
}

// Everything the outside sees of a state, as one number to compare.
uint64_t Timer::signature(const State& st) const {
    uint64_t sig = irq_levels(st);
    for (int o = 0; o < kOutputs; ++o)
        if (visible_ & (1u << o))
            sig |= uint64_t{output_level(st, o)} << (4 + 2 * o);
    if (trgo_listened() && trgo_level(st))
        sig |= uint64_t{1} << 20;
    for (int ch = 0; ch < 4; ++ch)
        if ((wanted_ >> (ch + 1)) & 1)
            sig |= uint64_t{st.ref[static_cast<size_t>(ch)]} << (21 + ch);
    return sig;
}

bool Timer::pulses_visible(uint16_t pulses) const {
    return (pulses & kPulseDma) || ((pulses & kPulseTrgo) && trgo_listened());
}

// --- Time base ----------------------------------------------------------------

uint64_t Timer::tick_at(Picoseconds t) const {
    if (hz_ == 0 || t < origin_)
        return 0;
    return cycles_begun(t - origin_, hz_);
}

// Rounded as the core's cycles are (sim/core/time.h): a tick at the instant
// of a core cycle is due at that cycle's picosecond, so the core sees it at
// that cycle, and a counter read there already counts it.
Picoseconds Timer::time_of(uint64_t tick) const {
    return origin_ + cycle_start(tick, hz_);
}

void Timer::sync(Picoseconds t) {
    if (syncing_)
        return;
    syncing_ = true;
    // A master's TRGO edges up to `t` must reach this timer first.
    if (Timer* m = trigger_source())
        m->sync(t);
    run_to(t);
    syncing_ = false;
}

// Brings the state to time `t`, reporting every point on the way at its own
// time. True if any point was passed.
bool Timer::run_to(Picoseconds t) {
    const uint64_t k = tick_at(t);
    if (hz_ == 0 || k <= tick_)
        return false;
    // Without DMA requests or listeners of TRGO, a stretch that returns to
    // exactly the state it started from (same counter, prescaler, flags,
    // references, shadows) repeats for ever, so whole repeats of it are
    // skipped: a counter left running for an hour with nobody looking is not
    // walked period by period. The repeat is found with Brent's cycle search
    // over the points passed.
    const bool may_skip = !(s_.dier & 0x7F00) && !trgo_listened() && !(wanted_ & 0x1E);
    std::optional<State> mark;
    uint64_t mark_tick = 0, power = 1, lam = 0;
    bool passed = false;
    while (tick_ < k) {
        if (!counts_on_clock(s_)) {
            tick_ = k;
            break;
        }
        uint64_t used = 0;
        const bool point = next_point(s_, k - tick_, used);
        tick_ += used;
        if (!point)
            break;
        passed = true;
        emit(time_of(tick_));
        if (!may_skip)
            continue;
        if (mark && *mark == s_) {
            const uint64_t period = tick_ - mark_tick;
            tick_ += (k - tick_) / period * period;
            mark.reset();
            power = 1;
            lam = 0;
            continue;
        }
        if (++lam >= power) {
            mark = s_;
            mark_tick = tick_;
            power *= 2;
            lam = 0;
        }
    }
    return passed;
}

// Sends out what the last step produced and recomputes the lines.
void Timer::emit(Picoseconds at) {
    const uint16_t p = s_.pulses;
    s_.pulses = 0;
    s_.update_happened = false;
    for (size_t i = 0; i < dma_.size(); ++i) {
        if (p & (1u << i)) {
            dma_[i].set(true);
            dma_[i].set(false);
        }
    }
    if ((p & kPulseTrgo) && !trgo_) {
        set_trgo(true, at);
        set_trgo(false, at);
    }
    update(at);
}

void Timer::update(Picoseconds at) {
    const uint8_t irq = irq_levels(s_);
    for (size_t i = 0; i < irq_.size(); ++i)
        irq_[i].set(irq & (1u << i));
    for (int o = 0; o < kOutputs; ++o) {
        const uint8_t level = output_level(s_, o);
        if (level == out_[static_cast<size_t>(o)])
            continue;
        out_[static_cast<size_t>(o)] = level;
        if (on_output)
            on_output(o, level ? std::optional<bool>(level == 2) : std::nullopt, at);
    }
    set_trgo(trgo_level(s_), at);
    if (wanted_ & 0x1E) {
        for (int ch = 0; ch < 4; ++ch) {
            const bool ref = s_.ref[static_cast<size_t>(ch)];
            const bool was = (refs_seen_ >> ch) & 1;
            refs_seen_ = static_cast<uint8_t>((refs_seen_ & ~(1u << ch)) | (ref << ch));
            if (ref && !was && ((wanted_ >> (ch + 1)) & 1) && on_signal_rise)
                on_signal_rise(ch + 1, at);
        }
    }
}

// Schedules one event at the next point whose outcome someone can see,
// found by running the engine ahead on a copy of the state.
void Timer::schedule() {
    if (event_) {
        clock_.cancel(event_);
        event_ = 0;
    }
    if (!counts_on_clock(s_))
        return;
    State st = s_;
    st.pulses = 0;
    st.update_happened = false;
    const uint64_t base = signature(s_);
    uint64_t ticks = 0;
    // As in run_to: a state seen before means nothing will ever show.
    std::optional<State> mark;
    int power = 1, lam = 0;
    for (int i = 0; i < kLookahead; ++i) {
        uint64_t used = 0;
        if (!next_point(st, ~uint64_t{0} >> 1, used))
            return;
        ticks += used;
        if (pulses_visible(st.pulses) || signature(st) != base)
            break;
        if (!counts_on_clock(st))
            return; // stopped (one-pulse mode) with nothing to show
        st.pulses = 0;
        st.update_happened = false;
        if (mark && *mark == st)
            return;
        if (++lam >= power) {
            mark = st;
            power *= 2;
            lam = 0;
        }
    }
    event_time_ = time_of(tick_ + ticks);
    event_ = clock_.schedule_at(event_time_, [this] {
        event_ = 0;
        on_event();
    });
}

void Timer::on_event() {
    sync(now());
    settle();
}

void Timer::settle() {
    update(now());
    schedule();
}

void Timer::clock_changed() {
    sync(now());
    const uint32_t hz = clock_hz ? clock_hz() : 72'000'000;
    if (hz != hz_) {
        hz_ = hz;
        origin_ = now();
        tick_ = 0;
    }
    settle();
}

void Timer::pins_changed() {
    sync(now());
    uint8_t visible = 0;
    for (int o = 0; o < kOutputs; ++o)
        if (!output_visible || output_visible(o))
            visible |= static_cast<uint8_t>(1u << o);
    visible_ = visible;
    seed_inputs();
    settle();
}

void Timer::listeners_changed() {
    sync(now());
    wanted_ = signals_wanted ? signals_wanted() : 0;
    refs_seen_ = 0;
    for (int ch = 0; ch < 4; ++ch)
        refs_seen_ = static_cast<uint8_t>(refs_seen_ | (s_.ref[static_cast<size_t>(ch)] << ch));
    settle();
}

uint16_t Timer::counter() {
    sync(now());
    return s_.cnt;
}

std::optional<bool> Timer::output(int o) const {
    const uint8_t level = out_[static_cast<size_t>(o)];
    return level ? std::optional<bool>(level == 2) : std::nullopt;
}

// --- Master/slave ---------------------------------------------------------------

void Timer::connect_trigger(int itr, Timer& master) {
    itr_[static_cast<size_t>(itr)] = &master;
    master.slaves_.push_back({this, itr});
}

bool Timer::listens(int itr) const {
    if (kind_ == Kind::Basic || (s_.smcr & kEce))
        return false;
    return (s_.smcr & kSms) >= kSmsReset && ((s_.smcr & kTs) >> kTsShift) == itr;
}

Timer* Timer::trigger_source() const {
    if (kind_ == Kind::Basic || (s_.smcr & kSms) < kSmsReset)
        return nullptr;
    const int ts = (s_.smcr & kTs) >> kTsShift;
    return ts < 4 ? itr_[static_cast<size_t>(ts)] : nullptr;
}

bool Timer::trgo_listened() const {
    if (wanted_ & 1)
        return true;
    for (const auto& s : slaves_)
        if (s.timer->listens(s.itr))
            return true;
    return false;
}

void Timer::set_trgo(bool level, Picoseconds at) {
    if (level == trgo_)
        return;
    trgo_ = level;
    if (level && (wanted_ & 1) && on_signal_rise)
        on_signal_rise(kTrgo, at);
    for (const auto& s : slaves_)
        s.timer->trigger_input(s.itr, level, at);
}

void Timer::trigger_input(int itr, bool level, Picoseconds at) {
    if (!listens(itr))
        return;
    run_to(at);
    trigger_edge(level);
    emit(at);
    schedule();
}

void Timer::trigger_edge(bool level) {
    const bool rising = level && !s_.trgi;
    const bool falling = !level && s_.trgi;
    s_.trgi = level;
    if (!rising && !falling)
        return;
    auto trigger_event = [this] {
        s_.sr |= kTif;
        if (s_.dier & kTde)
            s_.pulses |= kPulseTrig;
    };
    switch (s_.smcr & kSms) {
    case kSmsReset:
        if (rising) {
            trigger_event();
            reinitialise(s_);
        }
        break;
    case kSmsGated: // counts while TRGI is high; both edges are trigger events
        trigger_event();
        break;
    case kSmsTrigger:
        if (rising) {
            trigger_event();
            s_.cr1 |= kCen;
        }
        break;
    case kSmsExternal1:
        if (rising) {
            trigger_event();
            if (s_.cr1 & kCen) {
                uint64_t used = 0;
                next_point(s_, 1, used);
            }
        }
        break;
    default:
        break;
    }
}

// --- Input capture -------------------------------------------------------------

// The pins as they are, taken without edges (after a reset or a remap).
void Timer::seed_inputs() {
    for (int ch = 0; ch < kChannels; ++ch)
        s_.ti[static_cast<size_t>(ch)] = input_level && input_level(ch);
    if ((s_.smcr & kSms) >= kSmsReset && ((s_.smcr & kTs) >> kTsShift) >= 5)
        s_.trgi = ti_trigger_level();
}

bool Timer::ti_trigger_level() const {
    const int ts = (s_.smcr & kTs) >> kTsShift;
    if (ts == 5)
        return s_.ti[0] != static_cast<bool>(s_.ccer & kCcp);
    if (ts == 6)
        return s_.ti[1] != static_cast<bool>(s_.ccer & (kCcp << 4));
    return false;
}

// Every input channel fed by pin `ch`: its own (CCxS = 01) or its
// neighbour's (CCxS = 10: TI2 for channel 1, TI1 for channel 2, ...).
uint8_t Timer::capturing_from(int ch) const {
    uint8_t capturing = 0;
    for (int y = 0; y < kChannels; ++y) {
        const int ccs = (s_.ccmr[y / 2] >> (8 * (y % 2))) & 3;
        const int source = ccs == 1 ? y : ccs == 2 ? (y ^ 1) : -1;
        if (source == ch && (s_.ccer & (kCce << (4 * y))))
            capturing |= static_cast<uint8_t>(1u << y);
    }
    return capturing;
}

// The pin as a trigger input: TI1F_ED (both edges), TI1FP1, TI2FP2.
bool Timer::triggers_from(int ch) const {
    const int ts = (s_.smcr & kTs) >> kTsShift;
    return (s_.smcr & kSms) >= kSmsReset && !(s_.smcr & kEce) &&
           ((ts == 4 && ch == 0) || (ts == 5 && ch == 0) || (ts == 6 && ch == 1));
}

uint8_t Timer::listened_inputs() const {
    // Asked once per serial frame for every timer: most have no channel
    // enabled and no slave mode.
    if (kind_ == Kind::Basic || (!(s_.ccer & 0x1111) && (s_.smcr & kSms) < kSmsReset))
        return 0;
    uint8_t inputs = 0;
    for (int y = 0; y < kChannels; ++y) {
        const int ccs = (s_.ccmr[y / 2] >> (8 * (y % 2))) & 3;
        const int source = ccs == 1 ? y : ccs == 2 ? (y ^ 1) : -1;
        if (source >= 0 && (s_.ccer & (kCce << (4 * y))))
            inputs |= static_cast<uint8_t>(1u << source);
    }
    for (int ch = 0; ch < 2; ++ch)
        if (triggers_from(ch))
            inputs |= static_cast<uint8_t>(1u << ch);
    return inputs;
}

void Timer::input_changed(int ch, bool level) {
    if (kind_ == Kind::Basic || s_.ti[static_cast<size_t>(ch)] == level)
        return;
    const uint8_t capturing = capturing_from(ch);
    const int ts = (s_.smcr & kTs) >> kTsShift;
    const bool triggers = triggers_from(ch);
    if (!capturing && !triggers) { // nothing listens: an I2C line, a button
        s_.ti[static_cast<size_t>(ch)] = level;
        return;
    }
    const Picoseconds at = clock_.event_now();
    sync(at);
    s_.ti[static_cast<size_t>(ch)] = level;
    for (int y = 0; y < kChannels; ++y) {
        if (!(capturing & (1u << y)))
            continue;
        const bool falling_edge = s_.ccer & (kCcp << (4 * y));
        if (level == falling_edge)
            continue;
        // ICxPSC: capture once every 1, 2, 4 or 8 edges.
        const int psc = (s_.ccmr[y / 2] >> (8 * (y % 2) + 2)) & 3;
        auto& n = s_.ic_events[static_cast<size_t>(y)];
        if (++n < (1u << psc))
            continue;
        n = 0;
        capture(y);
    }
    if (triggers) {
        if (ts == 4) {
            trigger_edge(true);
            trigger_edge(false);
        } else {
            trigger_edge(ti_trigger_level());
        }
    }
    emit(at);
    schedule();
}

void Timer::capture(int ch) {
    const uint16_t flag = static_cast<uint16_t>(kCc1if << ch);
    if (s_.sr & flag)
        s_.sr |= static_cast<uint16_t>(kCc1of << ch); // the last capture was not read
    s_.ccr[static_cast<size_t>(ch)] = s_.cnt;
    s_.ccr_active[static_cast<size_t>(ch)] = s_.cnt;
    s_.sr |= flag;
    if ((s_.dier & (kCc1de << ch)) && !(s_.cr2 & kCcds))
        s_.pulses |= static_cast<uint16_t>(kPulseCh1 << ch);
    if (ch == 0 && ((s_.cr2 & kMms) >> kMmsShift) == kMmsComparePulse)
        s_.pulses |= kPulseTrgo;
}

// This timer now listens to other masters (or no longer): they must know
// whether their TRGO needs events.
void Timer::triggers_reconfigured() {
    for (size_t i = 0; i < itr_.size(); ++i) {
        Timer* m = itr_[i];
        if (!m)
            continue;
        bool seen = false;
        for (size_t j = 0; j < i; ++j)
            seen = seen || itr_[j] == m;
        if (seen)
            continue;
        m->sync(now());
        m->schedule();
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers, the counter's time base (tick at origin), the
// outputs as last shown, the lines and the next event. The wiring between
// timers (ITR, slaves) is the board's and stays as it is.
void Timer::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.u32(hz_);
    out.u64(origin_);
    out.u64(tick_);
    out.u64(event_time_);
    out.boolean(syncing_);
    out.u8(visible_);
    out.u8(wanted_);
    out.u8(refs_seen_);
    out.pod(out_);
    out.boolean(trgo_);
    for (const auto& l : irq_)
        out.boolean(l.level());
    for (const auto& l : dma_)
        out.boolean(l.level());
    clock_.save_event(out, event_);
}

void Timer::restore(SnapshotReader& in) {
    in.pod(s_);
    hz_ = in.u32();
    origin_ = in.u64();
    tick_ = in.u64();
    event_time_ = in.u64();
    syncing_ = in.boolean();
    visible_ = in.u8();
    wanted_ = in.u8();
    refs_seen_ = in.u8();
    in.pod(out_);
    trgo_ = in.boolean();
    for (auto& l : irq_)
        l.restore_level(in.boolean());
    for (auto& l : dma_)
        l.restore_level(in.boolean());
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        on_event();
    });
}

} // namespace sim
