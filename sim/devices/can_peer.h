// The rest of the CAN network as boardsim simulates it: one peer node on the
// bus beside the board's bxCAN, behind the board's transceiver.
//
// The peer, while present, acknowledges every frame it sees (as every
// receiving CAN node does, whatever it filters) and sends the frames it is
// given at their virtual times (--can-in, the scenario step send-can). It
// stands for a network of working nodes: its own frames are taken as
// acknowledged by them, so it sends each frame once. Its bit timing is
// the one the board's node is programmed with (a network where every node
// agrees). Without the peer the node is alone on the bus: nothing
// acknowledges its frames.
//
// The bus itself (arbitration, frame times, errors) is run by the bxCAN
// model (sim/periph/bxcan.h), which asks the peer for its next frame.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/time.h"
#include "sim/devices/can_frame.h"

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class CanPeer : public SnapshotPart {
public:
    bool present() const { return present_; }
    void set_present(bool on) { present_ = on; }

    // Queues a frame to send at `at` (or as soon after as the bus is free).
    // Frames go out in the order of their times, queued order for equal
    // times.
    void send(Picoseconds at, const CanFrame& frame) {
        auto it = queue_.end();
        while (it != queue_.begin() && std::prev(it)->first > at)
            --it;
        queue_.insert(it, {at, frame});
        if (on_queue)
            on_queue();
    }
    std::optional<Picoseconds> next_time() const {
        if (!present_ || queue_.empty())
            return std::nullopt;
        return queue_.front().first;
    }
    const CanFrame& peek() const { return queue_.front().second; }
    CanFrame take() {
        CanFrame f = queue_.front().second;
        queue_.pop_front();
        return f;
    }
    size_t queued() const { return queue_.size(); }

    // The bus model tells it when the queue may have a new head.
    std::function<void()> on_queue;

    // Snapshots: whether the node is on the bus and the frames it has yet
    // to send.
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override {
        out.boolean(present_);
        out.u64(queue_.size());
        for (const auto& [t, f] : queue_) {
            out.u64(t);
            out.pod(f);
        }
    }
    void restore(SnapshotReader& in) override {
        present_ = in.boolean();
        const uint64_t n = in.u64();
        if (n > in.left() / (8 + sizeof(CanFrame)))
            throw SnapshotError("the snapshot's CAN peer section is corrupt");
        queue_.clear();
        for (uint64_t i = 0; i < n; ++i) {
            const Picoseconds t = in.u64();
            CanFrame f;
            in.pod(f);
            queue_.emplace_back(t, f);
        }
    }

private:
    bool present_ = false;
    std::deque<std::pair<Picoseconds, CanFrame>> queue_;
};

} // namespace sim
