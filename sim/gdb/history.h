// Reverse execution for the debugger, on whole-board snapshots and
// deterministic re-execution, served through the remote protocol's bs and bc.
//
// Positions. While a debugger runs the board with a reverse window, the
// board goes one Machine::step_exact() at a time (the run the board makes
// without a debugger, instruction by instruction). A position is the number
// of steps since the history began: an instruction, an exception entry (a
// step of its own, stopped at the handler's first instruction) or a stretch
// of sleep up to the next event each count one. The board's whole state at
// a position is a function of the state at any earlier one, so a position
// names one exact state.
//
// The ring. Every kInterval of virtual time (at the first step between
// blocks from then on) the board's whole state is saved in memory: core,
// memories, clock and pending events, every peripheral and device, the
// run's timed inputs (Board::save_snapshot), with where the outputs stand.
// Snapshots older than the window are dropped: the ring holds at
// most window / kInterval + 2 of them, the oldest at or before the window's
// start. Consecutive snapshots share the 4 KB pages of each part that did
// not change (flash, the panel's memory while nothing is drawn), so a
// snapshot costs what changed, not the whole board.
//
// Going back to a position restores the latest snapshot at or before it and
// re-executes to it; re-executing leaves checkpoints (snapshots outside the
// ring, the nearest kept) so that the next steps back start closer.
// reverse-stepi goes back to the start of the last step that was not sleep (a
// watch hit on the way is reported, as going forward); reverse-continue
// re-executes each interval forward, from the latest back, noting the last
// breakpoint or watch hit before where the board stood, and stops at the
// latest one found (a watch hit: before the access). Going back past the
// oldest snapshot stops there with "replaylog:begin" (gdb: "No more
// reverse-execution history"), and the first time with a line about the
// window. Forward inside the history re-executes to the newest position
// reached (the frontier), then the run goes on for real.
//
// The debugger's changes (registers, memory) are edits at a position: made at
// once and again by every re-execution that passes there (a snapshot notes
// which of its position's edits it holds). A sleep that the run's end cut
// short is noted the same way, so that re-execution cuts it there too. An edit
// in the past makes a new history from there: what came after is dropped, the
// outputs are cut back to the snapshot before the edit and written again from
// it to the edit. (A debugger's read of a peripheral, which may change it, is
// made on a board saved and restored around it: sim/gdb/board_target.cpp.)
//
// Outputs (sim/gdb/output_history.h) are written only at the frontier:
// re-executing the past is muted, so nothing is written twice, and the
// files hold the run as it went on the newest history.
#pragma once

#include "sim/board/board.h"
#include "sim/gdb/output_history.h"
#include "sim/gdb/target.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::gdb {

class History {
public:
    // Virtual time between two snapshots of the ring. Going back costs a
    // restore (about 2 ms) and the re-execution of up to one interval.
    static constexpr Picoseconds kInterval = 10 * kMillisecond;
    // Re-executing the past also leaves checkpoints (snapshots of the
    // board) every kCheckpointSteps positions, at most kCheckpointsKept of
    // them, the nearest to where the board stands: consecutive steps back
    // then re-execute from one of them instead of from the ring's snapshot.
    static constexpr uint64_t kCheckpointSteps = 20000;
    static constexpr size_t kCheckpointsKept = 32;
    // After a part refused a snapshot (caught mid-transfer), the next try.
    static constexpr uint64_t kRetrySteps = 1000;

    // Throws SnapshotError (one line) if the board cannot be saved at all.
    History(Board& board, Picoseconds window, OutputHistory* outputs);

    struct Env {
        const std::vector<uint32_t>* breakpoints;
        // The stop for the watch hit the machine just reported, if it is one
        // of the debugger's watchpoints.
        std::function<std::optional<StopInfo>()> watch_stop;
        bool (*interrupt_requested)(void*);
        void* ctx;
        // Called now and then while the run goes on for real (outputs,
        // pacing); true when the run's end is reached.
        std::function<bool()> live_slice;
        // The run's end: a sleeping core waits no later (run for real).
        Picoseconds sleep_limit = VirtualClock::kNever;
    };
    StopInfo forward(bool single_step, const Env& env);
    StopInfo backward(bool single_step, const Env& env);

    // The board stands in the past of the newest history.
    bool replaying() const { return pos_ < frontier_; }
    // A change the debugger makes here (applied now by this call).
    void edit(std::function<void()> apply);
    // Re-executes to the frontier (the debugger leaves: the run goes on, or
    // ends, as it went).
    void to_frontier();
    // Forgets everything: a reset, a snapshot load, new code in flash. The
    // history starts again from here.
    void clear();
    // One line for `monitor reverse`.
    std::string describe() const;
    // A line for the debugger's console, once (the start of the window).
    std::string take_console_text();
    size_t memory_bytes() const;
    size_t snapshots() const { return ring_.size(); }

private:
    using Page = std::shared_ptr<const std::vector<uint8_t>>;
    struct Part {
        std::string name;
        size_t size = 0;
        std::vector<Page> pages;
    };
    struct Snap {
        uint64_t pos = 0;
        size_t edits_in = 0; // of the edits at `pos`, those the snapshot holds
        Picoseconds time = 0;
        SnapshotHeader header;
        std::vector<Part> parts;
        OutputHistory::Mark outputs;
    };
    struct Edit {
        uint64_t pos;
        std::function<void()> apply;
    };
    enum class Kind { Executed, Entered, Slept, Idle, Ended };

    std::optional<Snap> make_snap(const Snap* share) const;
    bool take_snapshot();
    void checkpoint();
    void restore(const Snap& s);
    Kind step(Picoseconds live_limit = VirtualClock::kNever);
    void apply_edits();
    void set_mute(bool on);
    // The newest snapshot or checkpoint before `pos` (or at it, `or_at`);
    // null if there is none.
    const Snap* base(uint64_t pos, bool or_at) const;
    bool go_to(const Snap& from, uint64_t target);
    void forget_after(uint64_t pos);
    void trim();
    StopInfo at_begin();
    std::optional<StopInfo> hit(const Env& env, uint32_t pc_before, uint64_t watch_hits_before,
                                bool forward) const;

    Board& board_;
    Picoseconds window_;
    OutputHistory* outputs_;
    std::deque<Snap> ring_;
    std::map<uint64_t, Snap> checkpoints_;
    std::deque<Edit> edits_;
    // Positions whose sleep the run's end cut short (run for real), so that
    // re-executing cuts it at the same time.
    std::map<uint64_t, Picoseconds> sleep_limits_;
    size_t next_edit_ = 0; // the first edit not yet applied on this pass
    uint64_t pos_ = 0;
    uint64_t frontier_ = 0;
    uint64_t retry_at_ = 0; // no snapshot is tried before this position (a part refused)
    Picoseconds next_snapshot_ = 0;
    Picoseconds frontier_time_ = 0;
    bool muted_ = false;
    bool told_begin_ = false;
    std::string console_;
    mutable std::string last_refusal_;
};

} // namespace sim::gdb
