// The run's side of whole-board snapshots (--snapshot-at, --restore).
//
// A snapshot holds the whole board (sim/board/board_snapshot.cpp). A run
// restored from it starts at the snapshot's time with the board exactly as
// it was; the run's outputs start there (a serial file holds what was sent
// from then on, --stats counts from power-on as the board's counters do),
// and --run-for is still the end in virtual time from power-on.
//
// The run's timed inputs of the command line (--press, --serial-in,
// --sd-insert) are held as data: a snapshot saves, in its own section, those
// still to come with their event ids and due times, and a restore re-creates
// them from that data, so the restored run receives exactly what the
// uninterrupted one would have. The CAN peer's frames to come (--can-in),
// the sensor's settings (--temp, --temp-profile, --sensor, --sensor-after)
// and the potentiometer (--pot) are in their parts' sections. A restored run
// is given none of these, or exactly those of the run that took the
// snapshot (its command line or scenario again): the section keeps a hash
// of what that run was given, and a restored run given other ones is
// refused in one line naming them (they would be a second schedule on top
// of the first, or be silently replaced by the snapshot's). Inputs
// scheduled as closures (at()) cannot be saved: a run that has any refuses
// both options, before it starts, as does a board with a part that cannot
// be saved.
#include "sim/core/snapshot.h"
#include "sim/output/gif_writer.h"
#include "sim/run/run.h"

#include <algorithm>

namespace sim::run {

std::function<void()> Run::input_action(size_t index) {
    return [this, index] {
        const TimedInput& in = inputs_[index];
        switch (in.kind) {
        case TimedInput::Serial:
            send_serial(in.port, in.text);
            break;
        case TimedInput::Button:
            board_->set_button(in.text, in.level);
            break;
        case TimedInput::SdSocket:
            board_->set_sd_inserted(in.level);
            break;
        }
    };
}

void Run::input_at(Picoseconds when, TimedInput input) {
    inputs_.push_back(std::move(input));
    const size_t index = inputs_.size() - 1;
    if (when <= now())
        input_action(index)();
    else
        inputs_[index].id = board_->clock().schedule_at(when, input_action(index));
}

namespace {

// The section "run inputs": the hash of what the run was given (see
// given_inputs_hash()), the count of inputs still pending, then per input
// its kind, port, text and level, and its event (id, due time); then where
// the run's sampled outputs stand: the GIF's time origin, next sample and
// interval (zeros without --gif) and the VCD's latest time stamp. A
// restored run with the same --gif-interval samples its GIF at the same
// times as the run that took the snapshot, so that its frames from the
// first change on are that run's frames.
class InputsPart : public SnapshotPart {
public:
    explicit InputsPart(std::function<void(SnapshotWriter&)> save,
                        std::function<void(SnapshotReader&)> restore)
        : save_(std::move(save)), restore_(std::move(restore)) {}
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override { save_(out); }
    void restore(SnapshotReader& in) override { restore_(in); }

private:
    std::function<void(SnapshotWriter&)> save_;
    std::function<void(SnapshotReader&)> restore_;
};

} // namespace

bool Run::start_snapshots(std::string& error) {
    // Any snapshot of this run holds its inputs to come (a scenario's
    // snapshot step too).
    inputs_part_ = std::make_unique<InputsPart>(
        [this](SnapshotWriter& out) {
            const VirtualClock& clock = board_->clock();
            out.u64(inputs_hash_);
            uint32_t pending = 0;
            for (const auto& i : inputs_)
                pending += i.id && clock.due(i.id) != VirtualClock::kNever;
            out.u32(pending);
            for (const auto& i : inputs_) {
                if (!i.id || clock.due(i.id) == VirtualClock::kNever)
                    continue;
                out.u8(i.kind);
                out.u32(static_cast<uint32_t>(i.port));
                out.string(i.text);
                out.boolean(i.level);
                clock.save_event(out, i.id);
            }
            // Where the outputs that sample the board stand.
            // (A run without a GIF of its own restored from one that had
            // it keeps that GIF's samples in step, so that its snapshots
            // are the files of the run it goes on from.)
            out.u64(gif_ ? gif_->origin() : gif_origin_);
            out.u64(gif_ ? gif_->next_sample_at() : gif_next_);
            out.u64(gif_ ? gif_->interval() : gif_interval_);
            out.u64(vcd_last_);
        },
        [this](SnapshotReader& in) {
            restored_inputs_hash_ = in.u64();
            inputs_.clear();
            const uint32_t count = in.u32();
            for (uint32_t n = 0; n < count; ++n) {
                TimedInput i;
                const uint8_t kind = in.u8();
                if (kind > TimedInput::SdSocket)
                    throw SnapshotError("corrupt snapshot: unknown kind of timed input " +
                                        std::to_string(kind));
                i.kind = static_cast<TimedInput::Kind>(kind);
                i.port = static_cast<int>(in.u32());
                i.text = in.string();
                i.level = in.boolean();
                if (i.kind == TimedInput::Serial && (i.port < 1 || i.port > 5))
                    throw SnapshotError("corrupt snapshot: serial input on port " +
                                        std::to_string(i.port));
                inputs_.push_back(std::move(i));
                inputs_.back().id = board_->clock().restore_event(in, input_action(n));
            }
            gif_origin_ = in.u64();
            gif_next_ = in.u64();
            gif_interval_ = in.u64();
            vcd_last_ = in.u64();
            if (gif_ && gif_next_ >= board_->now() && gif_->interval() == gif_interval_)
                gif_->resume(gif_origin_, gif_next_);
        });
    board_->set_outside_part("run inputs", inputs_part_.get());
    inputs_hash_ = given_inputs_hash();
    if (setup_.restore.empty() && setup_.snapshots_at.empty())
        return true;
    const std::string option = setup_.restore.empty() ? "--snapshot-at" : "--restore";
    std::vector<std::string> missing = board_->snapshot_blockers();
    if (timed_inputs_ > 0)
        missing.push_back("actions scheduled on the clock by the program driving the run");
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing)
            list += (list.empty() ? "" : ", ") + m;
        error = option + ": snapshots are not supported here yet: " + list + " cannot be saved";
        return false;
    }
    snaps_ = setup_.snapshots_at;
    std::stable_sort(snaps_.begin(), snaps_.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    if (setup_.restore.empty())
        return true;
    // What this run was given of the inputs and conditions the snapshot
    // holds: none, or the same as the run that took it.
    std::string given;
    if (std::any_of(inputs_.begin(), inputs_.end(),
                    [](const auto& i) { return i.kind == TimedInput::Serial; }))
        given = "--serial-in";
    if (board_->can_peer().queued())
        given += std::string(given.empty() ? "" : ", ") + "--can-in";
    for (const char* o : {"press", "sd-insert", "sd-remove", "temp", "temp-profile", "sensor",
                          "sensor-after", "pot"})
        if (setup_.was_given(o))
            given += (given.empty() ? "--" : ", --") + std::string(o);
    try {
        SnapshotReader in = SnapshotReader::read_file(setup_.restore);
        board_->restore_snapshot(in);
    } catch (const SnapshotError& e) {
        error = std::string("--restore: ") + e.what();
        return false;
    }
    if (!given.empty() && restored_inputs_hash_ != inputs_hash_) {
        error = "--restore: " + given +
                ": not those of the run that took the snapshot; the snapshot holds the board's "
                "inputs still to come and its conditions (presses, serial input, the SD socket, "
                "CAN frames, the sensor, the potentiometer): give new ones to the run that takes "
                "it";
        return false;
    }
    // The snapshots this run takes hold what the first run was given.
    inputs_hash_ = restored_inputs_hash_;
    for (const auto& s : snaps_)
        if (s.at < board_->now()) {
            error = "--snapshot-at " + format_duration(s.at) + "=" + s.path +
                    " is before the time of the snapshot restored (" +
                    format_duration(board_->now()) + ")";
            return false;
        }
    return true;
}

// A hash of every input and condition the run was given that the snapshot
// carries on its own: the timed inputs with their due times, the CAN peer's
// frames to come and the sensor's settings (as their parts save them, before
// the run starts) and the potentiometer.
uint64_t Run::given_inputs_hash() const {
    StableHash h;
    const VirtualClock& clock = board_->clock();
    for (const auto& i : inputs_) {
        h.add_u64(i.kind);
        h.add_u64(static_cast<uint64_t>(i.port));
        h.add_string(i.text);
        h.add_u64(i.level);
        h.add_u64(i.id ? clock.due(i.id) : 0);
    }
    SnapshotWriter parts{SnapshotHeader{}};
    parts.section("CAN peer");
    board_->can_peer().save(parts);
    parts.section("sensor");
    board_->sensor().save(parts);
    parts.section("pot");
    parts.f64(board_->pot_volts());
    const std::vector<uint8_t> bytes = parts.finish();
    h.add(bytes.data(), bytes.size());
    return h.value();
}

void Run::take_snapshots(Picoseconds t) {
    while (next_snap_ < snaps_.size() && snaps_[next_snap_].at <= t) {
        try {
            board_->save_snapshot().write_file(snaps_[next_snap_].path);
        } catch (const SnapshotError& e) {
            if (sample_error_.empty())
                sample_error_ =
                    "--snapshot-at " + format_duration(snaps_[next_snap_].at) + ": " + e.what();
        }
        ++next_snap_;
    }
}

} // namespace sim::run
