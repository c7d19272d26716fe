// Reverse execution for the debugger, on whole-board snapshots and
// deterministic re-execution, served through the remote protocol's bs and bc.
//
// Positions. While a debugger runs the board with a reverse window, the
// board goes on as it does without one: at the machine's speed (its blocks,
// fast-forward), and one Machine::step_exact() at a time only where it must
// (a single step, near where a re-execution must stop, the rest of a block
// a step began). A position is a pair that a run and single steps count the
// same way: the instructions retired (run or fast-forwarded) plus the
// exceptions entered, then the core cycles (a sleep moves only those). Both
// only grow, so positions are ordered as the run went, and the board's whole
// state at a position is a function of the state at any earlier one: a
// position names one exact state.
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
// Going back to a position restores the latest snapshot before it and
// re-executes: at the machine's speed to a little before it (a deadline
// some cycles short of it; a run that went past is made again from the
// snapshot with a wider margin, down to stepping all the way), then step by
// step to it. reverse-stepi goes back to the start of the last step that
// was not sleep (a watch hit on the way is reported, as going forward);
// reverse-continue re-executes each interval forward, from the latest back,
// with the breakpoints and watchpoints set, noting the last hit before
// where the board stood, and stops at the latest one found (a watch hit:
// before the access). A run stops at a breakpoint inside a block, counted
// as a run counts it there; the board of the history at that position is
// the one the steps make, so the history goes there again by re-execution
// before it goes on or stops (a breakpoint hit at the frontier too). A run
// stops after the block that made a watched access; the step that made it
// is found by stepping that block again. Going back past the oldest
// snapshot stops there with "replaylog:begin" (gdb: "No more
// reverse-execution history"), and the first time with a line about the
// window. Forward inside the history re-executes to the newest position
// reached (the frontier), stopping at breakpoints and watchpoints on the
// way, then the run goes on for real.
//
// The debugger's changes (registers, memory) are edits at a position: made at
// once and again by every re-execution that passes there (a snapshot notes
// which of its position's edits it holds; re-execution steps through a
// stretch that holds edits). An edit in the past makes a new history from
// there: what came after is dropped, the outputs are cut back to the
// snapshot before the edit and written again from it to the edit. (A
// debugger's read of a peripheral, which may change it, is made on a board
// saved and restored around it: sim/gdb/board_target.cpp.)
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
    // Re-execution runs at the machine's speed to this many core cycles
    // before where it must stop (more than a block costs), then steps.
    static constexpr uint64_t kMargin = 2048;
    // After a part refused a snapshot (caught mid-transfer), the next try.
    static constexpr Picoseconds kRetry = 100 * kMicrosecond;

    // Throws SnapshotError (one line) if the board cannot be saved at all.
    History(Board& board, Picoseconds window, OutputHistory* outputs);

    struct Env {
        const std::vector<uint32_t>* breakpoints;
        // The stop for the watch hit the machine just reported, if it is one
        // of the debugger's watchpoints.
        std::function<std::optional<StopInfo>()> watch_stop;
        bool (*interrupt_requested)(void*);
        void* ctx;
        // Called after each stretch of the run for real (outputs, pacing);
        // true when the run's end is reached.
        std::function<bool()> live_slice;
        // The run's end: a sleeping core waits no later (run for real).
        Picoseconds sleep_limit = VirtualClock::kNever;
        // Where the next stretch of the run for real ends at the latest
        // (called once that time is reached); unset: every millisecond.
        std::function<Picoseconds()> slice_end = nullptr;
    };
    StopInfo forward(bool single_step, const Env& env);
    StopInfo backward(bool single_step, const Env& env);

    struct Pos {
        uint64_t n = 0; // instructions retired plus exceptions entered
        uint64_t c = 0; // core cycles
        auto operator<=>(const Pos&) const = default;
    };
    // Where the board stands.
    Pos here() const;

    // The board stands in the past of the newest history.
    bool replaying() const { return here() < frontier_; }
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
        Pos pos;
        size_t edits_in = 0; // of the edits at `pos`, those the snapshot holds
        Picoseconds time = 0;
        SnapshotHeader header;
        std::vector<Part> parts;
        OutputHistory::Mark outputs;
    };
    struct Edit {
        Pos pos;
        std::function<void()> apply;
    };
    enum class Kind { Executed, Entered, Slept, Idle, Ended };
    using Found = std::optional<std::pair<Pos, StopInfo>>;
    static constexpr Pos kEnd{~0ull, ~0ull};

    std::optional<Snap> make_snap(const Snap* share) const;
    bool take_snapshot();
    void restore(const Snap& s);
    Kind step(Picoseconds live_limit = VirtualClock::kNever, Pos bound = kEnd);
    Machine::Stop run(Picoseconds deadline, bool breakpoints);
    bool approach(Pos target, uint64_t margin);
    bool edits_before(Pos target) const;
    void note_frontier();
    void apply_edits();
    void set_mute(bool on);
    // The newest snapshot before `pos` (or at it, `or_at`); null if there
    // is none.
    const Snap* base(Pos pos, bool or_at) const;
    bool go_to(const Snap& from, Pos target);
    bool go_to(Pos target) { return go_to(*base(target, true), target); }
    std::optional<StopInfo> step_forward(const Env& env, bool single_step);
    Found last_step(const Snap& from, Pos end, const Env& env);
    Found last_hit(const Snap& from, Pos end, const Env& env, bool& interrupted, bool exact);
    Found watch_in_block(Pos stop, Pos after, const Env& env, bool first);
    StopInfo ended() const;
    void forget_after(Pos pos);
    void trim();
    StopInfo at_begin();
    std::optional<StopInfo> hit(const Env& env, uint32_t pc_before, uint64_t watch_hits_before,
                                bool forward) const;

    Board& board_;
    Picoseconds window_;
    OutputHistory* outputs_;
    std::deque<Snap> ring_;
    std::deque<Edit> edits_;
    size_t next_edit_ = 0; // the first edit not yet applied on this pass
    Pos frontier_;
    Picoseconds next_snapshot_ = 0;
    Picoseconds frontier_time_ = 0;
    bool muted_ = false;
    bool told_begin_ = false;
    std::string console_;
    mutable std::string last_refusal_;
};

} // namespace sim::gdb
