// The run's side of whole-board snapshots (--snapshot-at, --restore).
//
// A snapshot holds the board (sim/board/board_snapshot.cpp) and the run's
// own state: where each timed input has got to and where each output
// stands, so that a restored run appends to nothing and its outputs start
// from the snapshot's time. The run's part is not saved yet, so a run
// refuses both options, naming everything that is missing, before it
// starts.
#include "sim/run/run.h"

namespace sim::run {

bool Run::snapshots_possible(std::string& error) const {
    std::vector<std::string> missing = board_->snapshot_blockers();
    missing.push_back("the run's timed inputs and outputs");
    std::string list;
    for (const auto& m : missing)
        list += (list.empty() ? "" : ", ") + m;
    error = std::string(setup_.restore.empty() ? "--snapshot-at" : "--restore") +
            ": snapshots are not supported on this board yet: " + list + " cannot be saved";
    return false;
}

} // namespace sim::run
