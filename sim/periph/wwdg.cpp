/*
 * Models a down-counting watchdog as a function of virtual time: the state holds a count, the
 * moment it was valid and the clock rate, and the present value is computed from these on demand.
 * Changes to the counter, divider or clock first settle the interrupt flag under the old settings,
 * then move the base point and plan the single pending event again. That event ends either in an
 * update of the interrupt line or in a request for a chip reset, after which CR writes are ignored
 * until reset().
 */
#include "sim/periph/wwdg.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kDefaultPclk1 = 8'000'000; // HSI after reset, no prescaler

constexpr uint32_t kWdga = 1u << 7;
constexpr uint32_t kT6 = 0x40;
constexpr uint32_t kWdgtb = 3u << 7;
constexpr uint32_t kEwi = 1u << 9;
constexpr uint32_t kEwif = 1u << 0;

} // namespace

Wwdg::Wwdg(VirtualClock& clock, Diagnostics* diag) : clock_(clock), diag_(diag) {
    reset();
}

// The pending event's callback captures this, so it must not outlive the object.
Wwdg::~Wwdg() {
    clock_.cancel(event_);
}

void Wwdg::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error("WWDG: " + text);
}

void Wwdg::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved("WWDG: " + text);
}

// Counts the steps from t down to 0x3F. With WDGTB = 0 and t = 0x7F that is 4096 x 64 = 262144
// cycles, 32.768 ms at 8 MHz. A rate of 0 is raised to 1 Hz.
Picoseconds Wwdg::timeout(uint32_t pclk1_hz, uint32_t wdgtb, uint32_t t) {
    const uint64_t cycles = uint64_t{4096u << (wdgtb & 3)} * ((t & 0x3F) + 1);
    return cycle_start(cycles, std::max<uint32_t>(pclk1_hz, 1)); // as tick_time()
}

void Wwdg::reset() {
    clock_.cancel(event_);
    event_ = 0;
    s_ = State{};
    // State{} leaves the clock off and the rate 0, so both are fetched from the hooks again. No
    // event is needed, as WDGA and EWI are clear.
    s_.since = clock_.event_now();
    s_.clocked = clock_enabled ? clock_enabled() : true;
    s_.hz = std::max<uint32_t>(pclk1_hz ? pclk1_hz() : kDefaultPclk1, 1);
    update();
}

// ---------------------------------------------------------------------------
// The counter, as a function of time

uint64_t Wwdg::ticks(Picoseconds t) const {
    if (!s_.clocked || t <= s_.since)
        return 0;
    // PCLK1 cycles begun, rounded as the core's (sim/core/time.h), in
    // ticks of the 4096 x 2^WDGTB divider.
    return cycles_begun(t - s_.since, s_.hz) / divider();
}

Picoseconds Wwdg::tick_time(uint64_t k) const {
    return s_.since + cycle_start(k * divider(), s_.hz);
}

uint32_t Wwdg::counter_at(Picoseconds t) const {
    // Adding 128 keeps the unsigned subtraction from going below zero: count 5 after 10 ticks
    // gives 5 + 128 - 10 = 123, or 0x7B.
    return (s_.count + 128 - static_cast<uint32_t>(ticks(t) % 128)) & 0x7F;
}

uint32_t Wwdg::counter() {
    return counter_at(clock_.event_now());
}

// EWIF: set if the counter stepped onto 0x40 at a tick not yet looked at.
void Wwdg::catch_up(Picoseconds t) {
    const uint64_t now_ticks = ticks(t);
    if (now_ticks <= s_.checked)
        return;
    // After tick k the counter is count - k (mod 128): 0x40 for k = r mod 128.
    const uint64_t r = (s_.count + 64) & 0x7F;
    const uint64_t first = s_.checked + 1;
    // Finds the first unchecked tick congruent to r. With count 0x7F, r is 63; if 100 ticks were
    // checked, first is 101 and k = 101 + 90 = 191, which is 63 mod 128.
    const uint64_t k = first + ((r + 128 - first % 128) % 128);
    if (k <= now_ticks)
        s_.sr |= kEwif;
    s_.checked = now_ticks;
}

void Wwdg::rebase(Picoseconds t) {
    // The order matters: the flag and the count are both worked out from the old since, which is
    // replaced only afterwards. The part of a tick already elapsed is dropped.
    catch_up(t);
    s_.count = counter_at(t);
    s_.since = t;
    s_.checked = 0;
}

void Wwdg::clock_changed() {
    const bool on = clock_enabled ? clock_enabled() : true;
    const uint32_t hz = std::max<uint32_t>(pclk1_hz ? pclk1_hz() : kDefaultPclk1, 1);
    if (on == s_.clocked && hz == s_.hz)
        return;
    // Must run before the new rate is stored, or the time already elapsed would be counted at the
    // new rate.
    rebase(clock_.event_now());
    s_.clocked = on;
    s_.hz = hz;
    reschedule();
    update();
}

// Only the steps that change something visible get an event (file comment).
void Wwdg::reschedule() {
    clock_.cancel(event_);
    event_ = 0;
    if (!s_.clocked || s_.fired)
        return;
    const Picoseconds t = clock_.event_now();
    const uint32_t c = counter_at(t);
    const uint64_t k0 = ticks(t);
    const bool ewi = s_.cfr & kEwi;
    uint64_t k;
    if (s_.wdga) {
        // With EWI the way down takes two events: from 0x43 the first comes 3 ticks on, at 0x40,
        // and on_event then plans the second one tick later, at 0x3F. With T6 already clear, the
        // event is due at once.
        if (c > kT6 && ewi)
            k = k0 + (c - kT6);
        else if (c >= kT6)
            k = k0 + (c - (kT6 - 1));
        else
            k = k0;
    } else if (ewi) {
        // Ticks until the next arrival at 0x40, through the wrap if need be: from 0x10 it is 80.
        // At 0x40 itself the distance is a whole lap of 128, since that step has already happened.
        const uint32_t d = (c + 128 - kT6) & 0x7F;
        k = k0 + (d == 0 ? 128 : d);
    } else {
        return;
    }
    // tick_time(k0) can lie before the present moment, hence the clamp to t. The callback clears
    // event_ first because that id is spent once the event runs.
    event_ = clock_.schedule_at(std::max(tick_time(k), t), [this] {
        event_ = 0;
        on_event();
    });
}

void Wwdg::on_event() {
    const Picoseconds t = clock_.event_now();
    catch_up(t);
    if (s_.wdga && !(counter_at(t) & kT6)) {
        expire("the counter went from 0x40 to 0x3F");
        return;
    }
    update();
    reschedule();
}

void Wwdg::expire(const std::string& why) {
    // Setting this first stops reschedule() from planning another event. The hook is called last,
    // when the state and the interrupt line are settled.
    s_.fired = true;
    clock_.cancel(event_);
    event_ = 0;
    update();
    if (diag_)
        diag_->info("WWDG: " + why + ": system reset");
    if (on_timeout)
        on_timeout();
}

void Wwdg::update() {
    irq_.set((s_.sr & kEwif) && (s_.cfr & kEwi));
}

// ---------------------------------------------------------------------------
// Register access

uint32_t Wwdg::read(uint32_t offset, unsigned size) {
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

void Wwdg::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size == 1)
        guest_error("8-bit write at offset " + hex(offset) +
                    " (half-word or word accesses only; the bridge repeats the byte)");
    // A byte write is reported but still carried out, with the widened value.
    write_reg(offset & ~3u, apb_widen(size, value));
}

uint32_t Wwdg::read_reg(uint32_t offset) {
    const Picoseconds t = clock_.event_now();
    switch (offset) {
    case 0x00:
        return (s_.wdga ? kWdga : 0) | counter_at(t);
    case 0x04:
        return s_.cfr;
    case 0x08:
        // Without EWI no event is planned for the step to 0x40, so the flag may be out of date
        // until this call.
        catch_up(t);
        return s_.sr;
    default:
        guest_error("read of unknown offset " + hex(offset));
        return 0;
    }
}

void Wwdg::write_reg(uint32_t offset, uint32_t value) {
    const uint32_t low = value & 0xFFFF;
    const Picoseconds t = clock_.event_now();
    switch (offset) {
    case 0x00:
        if (low & ~0xFFu)
            reserved_bits("CR write sets reserved bits");
        write_cr(low);
        return;
    case 0x04: {
        if (low & ~0x3FFu)
            reserved_bits("CFR write sets reserved bits");
        // EWI can be set but not cleared by software.
        const uint32_t cfr = (low & 0x3FF) | (s_.cfr & kEwi);
        // Either branch must run before s_.cfr changes, because ticks() takes the divider from it.
        // A new WDGTB also needs a new base, or past ticks would be recounted with the new
        // divider.
        if ((cfr ^ s_.cfr) & kWdgtb)
            rebase(t);
        else
            catch_up(t);
        s_.cfr = cfr;
        reschedule();
        update();
        return;
    }
    case 0x08:
        if (low & ~kEwif)
            reserved_bits("SR write sets reserved bits");
        // Flags a step to 0x40 that has already passed, so that this write can clear it and it
        // does not turn up at a later read.
        catch_up(t);
        s_.sr &= low; // rc_w0
        update();
        return;
    default:
        guest_error("write to unknown offset " + hex(offset));
        return;
    }
}

void Wwdg::write_cr(uint32_t value) {
    if (s_.fired)
        return;
    const Picoseconds t = clock_.event_now();
    catch_up(t);
    const uint32_t now_count = counter_at(t);
    const uint32_t window = s_.cfr & 0x7F;
    // Tests the stored WDGA, not the written one. With W = 0x50, a write at counter 0x60 expires,
    // and one at 0x50 reloads.
    if (s_.wdga && now_count > window) {
        expire("refresh while the counter (" + hex(now_count) + ") is above the window (" +
               hex(window) + ")");
        return;
    }
    // Once set, WDGA stays set: writing 0x7F to a running watchdog reloads it without stopping it.
    const bool wdga = s_.wdga || (value & kWdga);
    const uint32_t t_new = value & 0x7F;
    if (wdga && !(t_new & kT6)) {
        s_.wdga = true;
        expire("CR written with WDGA = 1 and T6 = 0");
        return;
    }
    s_.wdga = wdga;
    s_.count = t_new;
    s_.since = t;
    s_.checked = 0;
    reschedule();
    update();
}

} // namespace sim

namespace sim {

// Snapshots: the registers, the interrupt line and the next event of the counter.
void Wwdg::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.boolean(irq_.level());
    clock_.save_event(out, event_);
}

void Wwdg::restore(SnapshotReader& in) {
    in.pod(s_);
    irq_.restore_level(in.boolean());
    // The callback is supplied anew here and must do the same as the one in reschedule().
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        on_event();
    });
}

} // namespace sim
