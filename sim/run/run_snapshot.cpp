// The run's side of whole-board snapshots (--snapshot-at, --restore).
//
// A snapshot holds the whole board (sim/board/board_snapshot.cpp). A run
// restored from it starts at the snapshot's time with the board exactly as
// it was; the run's outputs start there (a serial file holds what was sent
// from then on, --stats counts from power-on as the board's counters do),
// and --run-for is still the end in virtual time from power-on.
//
// The run's timed inputs (--press, --serial-in, --sd-insert, ...) are
// events on the board's clock made of closures and are not saved yet: a
// run that has any refuses both options, before it starts, as does a board
// with a part that cannot be saved.
#include "sim/core/snapshot.h"
#include "sim/run/run.h"

#include <algorithm>

namespace sim::run {

bool Run::start_snapshots(std::string& error) {
    if (setup_.restore.empty() && setup_.snapshots_at.empty())
        return true;
    const std::string option = setup_.restore.empty() ? "--snapshot-at" : "--restore";
    std::vector<std::string> missing = board_->snapshot_blockers();
    if (timed_inputs_ > 0)
        missing.push_back(
            "the run's timed inputs (--press, --serial-in, --sd-insert, --can-in...)");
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
    try {
        SnapshotReader in = SnapshotReader::read_file(setup_.restore);
        board_->restore_snapshot(in);
    } catch (const SnapshotError& e) {
        error = std::string("--restore: ") + e.what();
        return false;
    }
    for (const auto& s : snaps_)
        if (s.at < board_->now()) {
            error = "--snapshot-at " + format_duration(s.at) + "=" + s.path +
                    " is before the time of the snapshot restored (" +
                    format_duration(board_->now()) + ")";
            return false;
        }
    return true;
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
