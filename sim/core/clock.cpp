/*
 * Counts core cycles and converts them to picoseconds from a base pair of cycle and time that
 * moves at each clock change, so rounding does not build up from cycle to cycle. Events sit in a
 * map ordered by time and then id; a second map from id to time lets cancel() rebuild the key, and
 * the two must change together. The cached cycle of the next event is dropped when the front of
 * the queue or the rate changes.
 */
#include "sim/core/clock.h"

namespace sim {

namespace {
using u128 = unsigned __int128;
// Needs 128 bits: multiplied by a cycle count it passes 64 bits after about 18.4 million cycles,
// 2.3 s at 8 MHz.
constexpr u128 kPsPerSecond = 1'000'000'000'000ULL;
} // namespace

VirtualClock::VirtualClock(uint32_t cpu_hz) : hz_(cpu_hz ? cpu_hz : 1) {}

Picoseconds VirtualClock::now() const {
    const u128 dc = cycles_ - base_cycles_;
    return base_ps_ + static_cast<Picoseconds>(dc * kPsPerSecond / hz_);
}

void VirtualClock::set_cpu_hz(uint32_t hz) {
    if (hz == 0)
        hz = 1;
    if (hz == hz_)
        return;
    // Must come before hz_ changes: now() still has to count the elapsed cycles at the old rate.
    base_ps_ = now();
    base_cycles_ = cycles_;
    hz_ = hz;
    next_cycle_valid_ = false;
    for (auto& l : rate_listeners_)
        l();
}

Picoseconds VirtualClock::time_at_cycle(uint64_t c) const {
    if (c <= base_cycles_)
        return base_ps_;
    const u128 dc = c - base_cycles_;
    // As now() counts it: the event is due exactly when the core reaches c.
    return base_ps_ + static_cast<Picoseconds>(dc * kPsPerSecond / hz_);
}

uint64_t VirtualClock::cycle_at(Picoseconds t) const {
    if (t == kNever)
        return kNever;
    if (t <= base_ps_)
        return base_cycles_;
    const u128 dt = t - base_ps_;
    // Rounds up so that an event never runs early: at 8 MHz a cycle lasts 125000 ps, and 125001 ps
    // after the base gives 2 cycles.
    const u128 dc = (dt * hz_ + kPsPerSecond - 1) / kPsPerSecond;
    return base_cycles_ + static_cast<uint64_t>(dc);
}

void VirtualClock::advance_time(Picoseconds dt) {
    const Picoseconds target = now() + dt;
    // Step from event to event so that an event that changes the core clock
    // (a clock switch) is honoured for the rest of the interval.
    for (;;) {
        const Picoseconds next = next_event_time();
        if (next > target)
            break;
        // An event already overdue must not pull the cycle count back.
        if (next > now())
            cycles_ = cycle_at(next);
        run_due();
    }
    cycles_ = cycle_at(target);
    run_due();
}

VirtualClock::EventId VirtualClock::schedule_at(Picoseconds when, std::function<void()> action) {
    const EventId id = next_id_++;
    // An event at the same time as the front sorts behind it by id, so the cached cycle still
    // holds.
    if (events_.empty() || when < events_.begin()->first.when)
        next_cycle_valid_ = false;
    events_.emplace(Key{when, id}, std::move(action));
    when_of_.emplace(id, when);
    return id;
}

void VirtualClock::cancel(EventId id) {
    auto it = when_of_.find(id);
    if (it == when_of_.end())
        return;
    if (!events_.empty() && events_.begin()->first.id == id)
        next_cycle_valid_ = false;
    events_.erase(Key{it->second, id});
    when_of_.erase(it);
}

Picoseconds VirtualClock::next_event_time() const {
    return events_.empty() ? kNever : events_.begin()->first.when;
}

uint64_t VirtualClock::refresh_next_event_cycle() const {
    next_cycle_ = cycle_at(next_event_time());
    next_cycle_valid_ = true;
    return next_cycle_;
}

void VirtualClock::run_due() {
    while (!events_.empty()) {
        auto it = events_.begin();
        if (it->first.when > now())
            break;
        auto action = std::move(it->second);
        const Picoseconds due = it->first.when;
        // Removed from both maps before the action runs, since the action may schedule or cancel
        // events itself.
        when_of_.erase(it->first.id);
        events_.erase(it);
        next_cycle_valid_ = false;
        // Saved and restored because an action may advance the clock and so run further events
        // inside this one.
        const bool outer = in_event_;
        const Picoseconds outer_time = event_time_;
        in_event_ = true;
        event_time_ = due;
        action();
        in_event_ = outer;
        event_time_ = outer_time;
    }
}

} // namespace sim
