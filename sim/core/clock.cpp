/*
 * Keeps virtual time as a cycle count and converts it to picoseconds from a base, the cycle and
 * time of the last clock change, so rounding does not build up from call to call. Events wait in a
 * map ordered by due time, then id; a second map finds the time by id, and both must change
 * together. The front event's cycle is cached until the front or the rate changes. After a
 * snapshot the time base is restored first, then the events, and check_restored() compares the
 * queue.
 */
#include "sim/core/clock.h"

#include "sim/core/snapshot.h"

namespace sim {

namespace {
using u128 = unsigned __int128;
constexpr u128 kPsPerSecond = 1'000'000'000'000ULL;
} // namespace

VirtualClock::VirtualClock(uint32_t cpu_hz) : hz_(cpu_hz ? cpu_hz : 1) {
    set_ratio();
}

// At 72 MHz this gives 13888 ps per cycle and a rest of 64,000,000; span(3) is then 41664 +
// 192,000,000 / 72,000,000 = 41666 ps.
void VirtualClock::set_ratio() {
    ps_per_cycle_ = static_cast<uint64_t>(kPsPerSecond) / hz_;
    ps_rest_ = static_cast<uint64_t>(kPsPerSecond) % hz_;
}

// floor(dc * 10^12 / hz) with dc = a * hz + b:
//   a * 10^12 + b * ps_per_cycle_ + floor(b * ps_rest_ / hz),
// where b * ps_rest_ < hz^2 fits in 64 bits.
Picoseconds VirtualClock::span(uint64_t dc) const {
    // Multiplying dc by 10^12 directly would overflow 64 bits beyond some 18 million cycles.
    const uint64_t a = dc / hz_, b = dc % hz_;
    return a * static_cast<uint64_t>(kPsPerSecond) + b * ps_per_cycle_ + b * ps_rest_ / hz_;
}

Picoseconds VirtualClock::now() const {
    return base_ps_ + span(cycles_ - base_cycles_);
}

void VirtualClock::set_cpu_hz(uint32_t hz) {
    if (hz == 0)
        hz = 1;
    if (hz == hz_)
        return;
    // The time so far has to be taken while hz_ and its ratio are still the old ones.
    base_ps_ = now();
    base_cycles_ = cycles_;
    hz_ = hz;
    set_ratio();
    next_cycle_valid_ = false;
    // Comes last, so that listeners that move their events already see the new rate.
    for (auto& l : rate_listeners_)
        l();
}

Picoseconds VirtualClock::time_at_cycle(uint64_t c) const {
    if (c <= base_cycles_)
        return base_ps_;
    // As now() counts it: the event is due exactly when the core reaches c.
    return base_ps_ + span(c - base_cycles_);
}

uint64_t VirtualClock::cycle_at(Picoseconds t) const {
    if (t == kNever)
        return kNever;
    if (t <= base_ps_)
        return base_cycles_;
    // Rounds up where span() rounds down: at 8 MHz, 125000 ps a cycle, a time 200000 ps after the
    // base falls on the second cycle from it.
    return base_cycles_ + first_cycle_from(t - base_ps_, hz_);
}

void VirtualClock::advance_time(Picoseconds dt) {
    const Picoseconds target = now() + dt;
    // Step from event to event so that an event that changes the core clock
    // (a clock switch) is honoured for the rest of the interval.
    for (;;) {
        const Picoseconds next = next_event_time();
        if (next > target)
            break;
        // An event already overdue runs without touching the cycle count, which would otherwise go
        // back.
        if (next > now())
            cycles_ = cycle_at(next);
        run_due();
    }
    cycles_ = cycle_at(target);
    // Rounding up to a whole cycle may pass target, so events due in that gap run too.
    run_due();
}

VirtualClock::EventId VirtualClock::schedule_at(Picoseconds when, std::function<void()> action) {
    const EventId id = next_id_++;
    // A tie with the front sorts behind it by its higher id, so the cached cycle still holds.
    if (events_.empty() || when < events_.begin()->first.when)
        next_cycle_valid_ = false;
    events_.emplace(Key{when, id}, std::move(action));
    when_of_.emplace(id, when);
    return id;
}

VirtualClock::EventId VirtualClock::schedule_restored(EventId id, Picoseconds when,
                                                      std::function<void()> action) {
    if (id == 0 || id >= next_id_ || when_of_.count(id))
        throw SnapshotError("a restored event has an id the clock never gave (corrupt snapshot)");
    next_cycle_valid_ = false;
    events_.emplace(Key{when, id}, std::move(action));
    when_of_.emplace(id, when);
    return id;
}

void VirtualClock::save_event(SnapshotWriter& out, EventId id) const {
    const Picoseconds when = id ? due(id) : kNever;
    out.u64(when == kNever ? 0 : id); // an id kept after its event ran is none
    out.u64(when == kNever ? 0 : when);
}

VirtualClock::EventId VirtualClock::restore_event(SnapshotReader& in,
                                                  std::function<void()> action) {
    const EventId id = in.u64();
    // Read even when id is 0, since save_event() writes two values either way.
    const Picoseconds when = in.u64();
    return id ? schedule_restored(id, when, std::move(action)) : 0;
}

void VirtualClock::save(SnapshotWriter& out) const {
    // The running event has already left the queue, so a snapshot taken here would lose it.
    if (in_event_)
        throw SnapshotError("a snapshot cannot be taken inside a clock event");
    out.u32(hz_);
    out.u64(cycles_);
    out.u64(base_cycles_);
    out.u64(base_ps_);
    out.u64(next_id_);
    out.u64(events_.size());
    for (const auto& [key, action] : events_) {
        out.u64(key.when);
        out.u64(key.id);
    }
}

void VirtualClock::restore_time_base(SnapshotReader& in) {
    const uint32_t hz = in.u32();
    if (hz == 0)
        throw SnapshotError("the snapshot's clock runs at 0 Hz (corrupt file)");
    hz_ = hz;
    set_ratio();
    cycles_ = in.u64();
    base_cycles_ = in.u64();
    base_ps_ = in.u64();
    next_id_ = in.u64();
    const uint64_t n = in.u64();
    // An entry takes 16 bytes, two u64; checking first keeps a corrupt count from driving the loop
    // past the data.
    if (n > in.left() / 16)
        throw SnapshotError("the snapshot's clock section is too short (corrupt file)");
    restored_queue_.clear();
    for (uint64_t i = 0; i < n; ++i) {
        // Read in its own statement, because C++ does not fix the order in which call arguments
        // are evaluated.
        const Picoseconds when = in.u64();
        restored_queue_.emplace_back(when, in.u64());
    }
    events_.clear();
    when_of_.clear();
    in_event_ = false;
    next_cycle_valid_ = false;
}

void VirtualClock::check_restored() const {
    std::vector<std::pair<Picoseconds, EventId>> now_queue;
    for (const auto& [key, action] : events_)
        now_queue.emplace_back(key.when, key.id);
    if (now_queue == restored_queue_)
        return;
    for (const auto& e : restored_queue_)
        if (std::find(now_queue.begin(), now_queue.end(), e) == now_queue.end())
            throw SnapshotError("restoring left out the pending event " + std::to_string(e.second) +
                                " due at " + std::to_string(e.first) + " ps");
    throw SnapshotError("restoring scheduled events the snapshot did not have");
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

void VirtualClock::run_due_events() {
    while (!events_.empty() && cycles_ >= next_event_cycle()) {
        auto it = events_.begin();
        // The event leaves both maps before it runs, so its action can schedule or cancel events
        // freely, and due() already answers kNever for its id.
        auto action = std::move(it->second);
        const Picoseconds due = it->first.when;
        when_of_.erase(it->first.id);
        events_.erase(it);
        next_cycle_valid_ = false;
        // Saved because an action may itself run events, through advance_time() or run_due(); the
        // outer due time must hold again afterwards.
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
