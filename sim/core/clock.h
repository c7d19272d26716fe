// The virtual clock: CPU cycles at the current core clock (HCLK), turned into
// picoseconds, plus the queue of device events scheduled on that time line.
//
// The CPU is the only thing that advances time while an image runs: it adds
// the cycles of what it executed. Devices never look at a host timer; they
// schedule an event (an oscillator becoming ready, a PLL locking, a bit on the
// I2C wire) and the event runs when virtual time reaches it. Events at the same
// time run in the order they were scheduled, so a run is reproducible.
//
// Model tests that have no CPU step the clock with advance_time().
#pragma once

#include "sim/core/time.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace sim {

class VirtualClock {
public:
    using EventId = uint64_t;
    static constexpr Picoseconds kNever = ~Picoseconds{0};

    explicit VirtualClock(uint32_t cpu_hz = 8'000'000);

    Picoseconds now() const;
    // The time a device should stamp what it does: inside an event, the time
    // the event was due; otherwise now().
    Picoseconds event_now() const { return in_event_ ? event_time_ : now(); }
    uint64_t cycles() const { return cycles_; }
    uint32_t cpu_hz() const { return hz_; }

    // The core clock changed (clock switch, prescaler). Time already run stays
    // as it was; cycles from now on last 1/hz each.
    void set_cpu_hz(uint32_t hz);

    // The CPU ran `n` more cycles. Does not run events; call run_due().
    void advance_cycles(uint64_t n) { cycles_ += n; }
    // Takes back cycles charged in advance for work that did not run (a
    // block stopped at a breakpoint). Never reaches back past a clock change.
    void retract_cycles(uint64_t n) { cycles_ -= std::min(n, cycles_ - base_cycles_); }

    // Moves time forward by at least `dt` (whole cycles at the current clock)
    // and runs every event that has become due, including events scheduled by
    // those events within the interval.
    void advance_time(Picoseconds dt);

    EventId schedule_at(Picoseconds when, std::function<void()> action);
    // Relative to now, or, from inside an event, to the time the event was
    // due: the CPU reaches an event only at the end of a block, slightly
    // late, and a device that times its next step from the late moment would
    // drift (an I2C bit would last longer than its SCL period).
    EventId schedule_in(Picoseconds delay, std::function<void()> action) {
        return schedule_at((in_event_ ? event_time_ : now()) + delay, std::move(action));
    }
    void cancel(EventId id);
    // Restoring a snapshot (sim/core/snapshot.h): a part puts back an event
    // it had pending, with the id and due time it had, so that ties between
    // events due at the same time keep their order.
    // When the pending event `id` is due (kNever: not pending).
    Picoseconds due(EventId id) const {
        auto it = when_of_.find(id);
        return it == when_of_.end() ? kNever : it->second;
    }
    EventId schedule_restored(EventId id, Picoseconds when, std::function<void()> action);
    // The time base, the next event id and the (time, id) of every pending
    // event. restore_time_base() drops every pending event (their owners
    // re-schedule them); check_restored() then refuses (SnapshotError) a
    // queue that is not the one saved, naming what is missing or extra.
    // A part's pending event `id` (0: none), and the same put back with the
    // action it runs: the helpers for schedule_restored().
    void save_event(class SnapshotWriter& out, EventId id) const;
    EventId restore_event(class SnapshotReader& in, std::function<void()> action);
    void save(class SnapshotWriter& out) const;
    void restore_time_base(class SnapshotReader& in);
    void check_restored() const;
    size_t pending_events() const { return events_.size(); }

    Picoseconds next_event_time() const;
    // Cycle count at which the next event becomes due (kNever as none).
    uint64_t next_event_cycle() const {
        return next_cycle_valid_ ? next_cycle_ : refresh_next_event_cycle();
    }

    // Runs every event whose time is at or before now(), oldest first.
    // Called between every two runs of the core: the common case (nothing
    // due) is one comparison of cycle counts (an event at time t is due
    // exactly when the cycle count reaches cycle_at(t)).
    void run_due() {
        if (cycles_ >= next_event_cycle())
            run_due_events();
    }

    // Cycle number at which virtual time reaches `t` (rounded up).
    uint64_t cycle_at(Picoseconds t) const;
    // The time at which cycle `c` (not before the last clock change) starts
    // at the current core clock.
    Picoseconds time_at_cycle(uint64_t c) const;

    // Called after every change of the core clock, for devices that count
    // core cycles (SysTick) and must move their events.
    void on_rate_change(std::function<void()> listener) {
        rate_listeners_.push_back(std::move(listener));
    }

private:
    struct Key {
        Picoseconds when;
        EventId id;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
    };

    uint32_t hz_;
    // 10^12 = ps_per_cycle_ * hz_ + ps_rest_: cycles to picoseconds in
    // 64-bit arithmetic, exactly (span()).
    uint64_t ps_per_cycle_ = 0, ps_rest_ = 0;
    void set_ratio();
    // The picoseconds of `dc` cycles at hz_, rounded down.
    Picoseconds span(uint64_t dc) const;
    void run_due_events();
    uint64_t cycles_ = 0;
    uint64_t base_cycles_ = 0;
    Picoseconds base_ps_ = 0;
    EventId next_id_ = 1;
    std::map<Key, std::function<void()>> events_;
    std::map<EventId, Picoseconds> when_of_;
    bool in_event_ = false;
    Picoseconds event_time_ = 0;
    std::vector<std::function<void()>> rate_listeners_;
    std::vector<std::pair<Picoseconds, EventId>> restored_queue_;
    // The next event's cycle, asked for on every peripheral access: kept
    // until the queue or the core clock changes.
    mutable uint64_t next_cycle_ = 0;
    mutable bool next_cycle_valid_ = false;
    uint64_t refresh_next_event_cycle() const;
};

} // namespace sim
