/*
 * Turns virtual time into wall-clock deadlines for a paced run, and measures its speed over a
 * sliding window of samples.
 */
#include "sim/web/pacer.h"

#include <thread>

namespace sim::web {

Pacer::Clock::time_point Pacer::due(Picoseconds v, Clock::time_point now) {
    if (pace_ <= 0)
        return now;
    if (!anchored_ || v < anchor_v_) {
        anchored_ = true;
        anchor_v_ = v;
        anchor_wall_ = now;
        return now;
    }
    const double wall_s = to_seconds(v - anchor_v_) / pace_;
    const auto at = anchor_wall_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(wall_s));
    // At pace 2, 1 s of virtual time is due 0.5 s after the anchor; reached after 0.8 s it is 0.3
    // s late, over kMaxLag, so the anchor moves here.
    if (at + kMaxLag < now) {
        anchor_v_ = v;
        anchor_wall_ = now;
        return now;
    }
    return at;
}

void Pacer::wait(Picoseconds v) {
    const auto now = Clock::now();
    const auto at = due(v, now);
    if (at > now)
        std::this_thread::sleep_until(at);
}

void SpeedMeter::sample(Picoseconds v, Clock::time_point now) {
    if (!samples_.empty() && v < samples_.back().second)
        samples_.clear();
    samples_.emplace_back(now, v);
    // The front goes only once the next sample is itself over a second old, so the window keeps
    // spanning that second.
    while (samples_.size() > 2 && now - samples_[1].first > std::chrono::seconds(1))
        samples_.pop_front();
    const auto& [w0, v0] = samples_.front();
    const double wall = std::chrono::duration<double>(now - w0).count();
    if (wall >= 0.05)
        speed_ = to_seconds(v - v0) / wall;
}

} // namespace sim::web
