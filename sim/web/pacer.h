// Pacing a run against the wall clock, and measuring how fast it goes.
//
// A paced run still runs exactly as an unpaced one: the run goes in slices
// of virtual time, and the pacer only says how long to wait between them,
// so the host clock decides when a slice starts, never what it does.
//
// The pacer anchors virtual time to the wall clock at its first slice and
// after every change (a new pace, a pause); virtual time v is then due at
// anchor_wall + (v - anchor_v) / pace. A host that cannot keep up is not
// asked to catch up later in a rush: once the run is more than kMaxLag
// behind, the pacer anchors anew where it is.
#pragma once

#include "sim/core/time.h"

#include <chrono>
#include <deque>
#include <utility>

namespace sim::web {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMaxLag{250};

    // pace: virtual seconds per wall second; 0: as fast as the host can.
    explicit Pacer(double pace = 0) : pace_(pace) {}
    double pace() const { return pace_; }
    void set_pace(double pace) {
        pace_ = pace;
        anchored_ = false;
    }
    // Forget the anchor (after a pause: time did not run meanwhile).
    void restart() { anchored_ = false; }

    // When the run, now at virtual time `v`, should go on: `now` when it is
    // unpaced or late.
    Clock::time_point due(Picoseconds v, Clock::time_point now);
    // Sleeps until due(v, now): for front ends with nothing else to wait on.
    void wait(Picoseconds v);

private:
    double pace_;
    bool anchored_ = false;
    Picoseconds anchor_v_ = 0;
    Clock::time_point anchor_wall_;
};

// Virtual seconds per wall second over the last second or so.
class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;
    void sample(Picoseconds v, Clock::time_point now);
    // Time stood still (paused): the speed is 0 until it runs again.
    void stop() {
        samples_.clear();
        speed_ = 0;
    }
    double speed() const { return speed_; }

private:
    std::deque<std::pair<Clock::time_point, Picoseconds>> samples_;
    double speed_ = 0;
};

} // namespace sim::web
