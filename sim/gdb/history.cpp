#include "sim/gdb/history.h"

#include "sim/core/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace sim::gdb {

namespace {

constexpr size_t kPage = 4096;

bool interrupted(const History::Env& env) {
    return env.interrupt_requested && env.interrupt_requested(env.ctx);
}

// The debugger's breakpoints set in the machine while a run looks for them
// (a front end may have set them already).
class Armed {
public:
    Armed(Machine& m, const std::vector<uint32_t>& breakpoints) : m_(m) {
        for (const uint32_t a : breakpoints)
            if (!m.has_breakpoint(a)) {
                m.add_breakpoint(a);
                added_.push_back(a);
            }
    }
    ~Armed() {
        for (const uint32_t a : added_)
            m_.remove_breakpoint(a);
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

private:
    Machine& m_;
    std::vector<uint32_t> added_;
};

} // namespace

History::History(Board& board, Picoseconds window, OutputHistory* outputs)
    : board_(board), window_(window), outputs_(outputs) {
    const auto blockers = board_.snapshot_blockers();
    if (!blockers.empty()) {
        std::string list;
        for (const auto& b : blockers)
            list += (list.empty() ? "" : ", ") + b;
        throw SnapshotError("reverse execution needs snapshots of the whole board, and " + list +
                            " cannot be saved yet");
    }
    clear();
}

void History::clear() {
    ring_.clear();
    edits_.clear();
    next_edit_ = 0;
    frontier_ = here();
    frontier_time_ = board_.now();
    next_snapshot_ = board_.now();
    set_mute(false);
    told_begin_ = false;
    take_snapshot();
}

History::Pos History::here() const {
    const Machine& m = board_.machine();
    return {m.exact_instructions() + m.exceptions_taken(), m.exact_cycles()};
}

void History::set_mute(bool on) {
    if (on == muted_)
        return;
    muted_ = on;
    if (outputs_)
        outputs_->mute(on);
}

// The board's whole state at this position, sharing the pages that did not
// change since `share`. Not possible inside a block step_exact() charged,
// or while a part is caught mid-transfer: the caller tries again later.
std::optional<History::Snap> History::make_snap(const Snap* share) const {
    if (!board_.machine().between_exact_blocks())
        return std::nullopt;
    std::vector<uint8_t> archive;
    try {
        archive = board_.save_snapshot().finish();
    } catch (const SnapshotError& e) {
        last_refusal_ = e.what();
        return std::nullopt;
    }
    const SnapshotReader parsed(std::move(archive));
    Snap s;
    s.pos = here();
    s.time = board_.now();
    s.header = parsed.header();
    for (size_t i = next_edit_; i-- > 0 && edits_[i].pos == s.pos;)
        ++s.edits_in;
    for (const auto& [name, bytes] : parsed.sections()) {
        Part part;
        part.name = name;
        part.size = bytes.size();
        const Part* old = nullptr;
        if (share)
            for (const auto& p : share->parts)
                if (p.name == name) {
                    old = &p;
                    break;
                }
        for (size_t at = 0, k = 0; at < bytes.size(); at += kPage, ++k) {
            const size_t n = std::min(kPage, bytes.size() - at);
            if (old && k < old->pages.size() && old->pages[k]->size() == n &&
                std::memcmp(old->pages[k]->data(), bytes.data() + at, n) == 0) {
                part.pages.push_back(old->pages[k]);
                continue;
            }
            part.pages.push_back(std::make_shared<const std::vector<uint8_t>>(
                bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        s.parts.push_back(std::move(part));
    }
    return s;
}

// A snapshot into the ring (the run for real, at the frontier).
bool History::take_snapshot() {
    if (!board_.machine().between_exact_blocks())
        return false;
    auto s = make_snap(ring_.empty() ? nullptr : &ring_.back());
    if (!s) {
        // A part refused (mid-transfer): saving the board costs a few
        // milliseconds of host time, so the next try is a little later.
        next_snapshot_ = board_.now() + kRetry;
        return false;
    }
    if (outputs_)
        s->outputs = outputs_->mark();
    ring_.push_back(std::move(*s));
    next_snapshot_ = board_.now() + kInterval;
    trim();
    return true;
}

// Drops the snapshots the window no longer needs: the oldest kept is the
// newest at or before the window's start.
void History::trim() {
    const Picoseconds now = board_.now();
    const Picoseconds start = now > window_ ? now - window_ : 0;
    while (ring_.size() >= 2 && ring_[1].time <= start)
        ring_.pop_front();
    const Pos oldest = ring_.front().pos;
    while (!edits_.empty() && edits_.front().pos < oldest) {
        edits_.pop_front();
        if (next_edit_ > 0)
            --next_edit_;
    }
}

void History::restore(const Snap& s) {
    // Whatever the parts signal as they take their old state is of the past:
    // the outputs hold it.
    set_mute(true);
    SnapshotWriter w(s.header);
    for (const auto& part : s.parts) {
        w.section(part.name);
        for (const auto& page : part.pages)
            w.raw(page->data(), page->size());
    }
    SnapshotReader in(w.finish());
    board_.restore_snapshot(in);
    next_edit_ = 0;
    while (next_edit_ < edits_.size() && edits_[next_edit_].pos < s.pos)
        ++next_edit_;
    next_edit_ += s.edits_in; // made before the snapshot was taken
}

void History::apply_edits() {
    const Pos h = here();
    while (next_edit_ < edits_.size() && edits_[next_edit_].pos <= h)
        edits_[next_edit_++].apply();
}

bool History::edits_before(Pos target) const {
    return next_edit_ < edits_.size() && edits_[next_edit_].pos < target;
}

void History::note_frontier() {
    const Pos h = here();
    if (h > frontier_) {
        frontier_ = h;
        frontier_time_ = board_.now();
    }
}

// One step_exact(). `bound`: a sleep in the past ends no later than there
// (nor than the frontier), as the run that made the history cut it.
History::Kind History::step(Picoseconds live_limit, Pos bound) {
    apply_edits();
    Machine& m = board_.machine();
    const Pos before = here();
    const bool past = before < frontier_;
    set_mute(past);
    Picoseconds limit = past ? VirtualClock::kNever : live_limit;
    if (past && frontier_ < bound)
        bound = frontier_;
    if (m.sleeping() && bound != kEnd && bound.n == before.n)
        limit = std::min(limit, m.clock().time_at_cycle(bound.c));
    const uint64_t cycles = m.clock().cycles();
    Kind kind;
    switch (m.step_exact(limit)) {
    case Machine::ExactStep::Ended:
        return Kind::Ended;
    case Machine::ExactStep::Slept:
        if (m.clock().cycles() == cycles)
            return Kind::Idle; // nothing scheduled: the state stands still
        kind = Kind::Slept;
        break;
    case Machine::ExactStep::ExceptionEntered:
        kind = Kind::Entered;
        break;
    case Machine::ExactStep::Executed:
    default:
        kind = Kind::Executed;
        break;
    }
    if (here() == before)
        return Kind::Ended; // a BKPT of the program halts the core where it is
    if (!past)
        note_frontier();
    apply_edits(); // the state at a position is the one after the debugger's changes there
    return kind;
}

// A stretch at the machine's speed up to `deadline` (the first block
// boundary at or after it), muted in the past.
Machine::Stop History::run(Picoseconds deadline, bool breakpoints) {
    Machine& m = board_.machine();
    const bool past = here() < frontier_;
    set_mute(past);
    m.suspend_breakpoints(!breakpoints);
    const Machine::Stop stop = m.run_until(deadline);
    m.suspend_breakpoints(false);
    if (!past)
        note_frontier();
    return stop;
}

// At the machine's speed toward `target` (here or later), to a block
// boundary about `margin` cycles before it: the caller steps the rest.
// Stretches that hold edits are left to the steps. False if the run went
// past `target` (a wider margin is needed).
bool History::approach(Pos target, uint64_t margin) {
    Machine& m = board_.machine();
    for (;;) {
        apply_edits();
        const Pos h = here();
        if (h >= target)
            return h == target;
        if (target.c <= h.c + margin || edits_before(target))
            return true;
        if (!m.between_exact_blocks()) {
            // The rest of the block a step began is stepped: a run charges
            // a block from where it starts.
            const Kind k = step(VirtualClock::kNever, target);
            if (k == Kind::Ended || k == Kind::Idle)
                return true;
            continue;
        }
        const Picoseconds deadline = m.clock().time_at_cycle(target.c - margin);
        if (deadline <= board_.now())
            return true;
        switch (run(deadline, false)) {
        case Machine::Stop::TimeReached:
        case Machine::Stop::Watchpoint: // stopped between blocks: go on
        case Machine::Stop::Interrupted:
        case Machine::Stop::Step:
            continue;
        default:
            return here() <= target; // the end of the run, a BKPT: the steps see it
        }
    }
}

const History::Snap* History::base(Pos pos, bool or_at) const {
    const auto r = std::lower_bound(ring_.begin(), ring_.end(), pos, [or_at](const Snap& x, Pos p) {
        return or_at ? x.pos <= p : x.pos < p;
    });
    return r == ring_.begin() ? nullptr : &*std::prev(r);
}

// Everything after `pos` is of a history that is gone.
void History::forget_after(Pos pos) {
    while (ring_.size() > 1 && ring_.back().pos > pos)
        ring_.pop_back();
}

// Restores `from` and re-executes to `target`, muted (the outputs hold it
// already). False if the history could not be re-made (said on stderr).
bool History::go_to(const Snap& from, Pos target) {
    for (uint64_t margin = kMargin;; margin *= 16) {
        restore(from);
        // Re-making the history after an edit writes the outputs: it steps
        // (a run past the target could not be taken back).
        const bool exact =
            target.c - from.pos.c <= margin || margin > (1ull << 40) || here() >= frontier_;
        if (!exact && !approach(target, margin))
            continue; // ran past it: again, stepping more of the way
        while (here() < target) {
            const Kind k = step(VirtualClock::kNever, target);
            if (k == Kind::Idle || k == Kind::Ended)
                break;
        }
        if (here() == target) {
            apply_edits();
            return true;
        }
        if (!exact)
            continue;
        // Re-execution is deterministic; a history that cannot be re-made
        // is a fault of the simulator, said rather than hidden.
        const Pos h = here();
        std::fprintf(stderr,
                     "boardsim: reverse execution: re-executing from %.9f s ended at "
                     "instruction %llu, cycle %llu, not at instruction %llu, cycle %llu; the "
                     "history after it is dropped\n",
                     to_seconds(from.time), static_cast<unsigned long long>(h.n),
                     static_cast<unsigned long long>(h.c),
                     static_cast<unsigned long long>(target.n),
                     static_cast<unsigned long long>(target.c));
        frontier_ = h;
        frontier_time_ = board_.now();
        forget_after(h);
        return false;
    }
}

std::optional<StopInfo> History::hit(const Env& env, uint32_t pc_before, uint64_t watch_hits_before,
                                     bool forward) const {
    const Machine& m = board_.machine();
    if (m.watch_hits() != watch_hits_before && env.watch_stop)
        if (auto w = env.watch_stop())
            return w;
    if (!forward)
        return std::nullopt;
    const uint32_t pc = board_.machine().cpu().reg(Reg::PC) & ~1u;
    if (m.at_breakpoint() && pc == (pc_before & ~1u)) {
        StopInfo s;
        s.reason = StopReason::Trap; // the program's own BKPT
        return s;
    }
    if (std::find(env.breakpoints->begin(), env.breakpoints->end(), pc) != env.breakpoints->end()) {
        StopInfo s;
        s.reason = StopReason::Breakpoint;
        return s;
    }
    return std::nullopt;
}

StopInfo History::ended() const {
    const Machine& m = board_.machine();
    StopInfo s;
    s.reason = m.exit_status() ? StopReason::Exited : StopReason::Lockup;
    if (m.exit_status())
        s.exit_code = *m.exit_status();
    return s;
}

// One step forward, with what stops there.
std::optional<StopInfo> History::step_forward(const Env& env, bool single_step) {
    Machine& m = board_.machine();
    const bool live = here() >= frontier_;
    if (live && board_.now() >= next_snapshot_)
        take_snapshot();
    apply_edits();
    const uint32_t pc = m.cpu().reg(Reg::PC);
    const uint64_t watch_hits = m.watch_hits();
    const Kind k = step(env.sleep_limit);
    if (k == Kind::Ended) {
        if (m.at_breakpoint())
            return StopInfo{StopReason::Trap};
        return ended();
    }
    if (k == Kind::Idle) {
        // Asleep with nothing to wake the core: only the debugger can
        // change anything. Give the host a moment instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (env.live_slice && env.live_slice())
            return StopInfo{StopReason::Exited};
        if (interrupted(env))
            return StopInfo{StopReason::Interrupted};
        return std::nullopt;
    }
    if (auto h = hit(env, pc, watch_hits, true))
        return h;
    // The run's end, where the run without a debugger stops: the first
    // block boundary at or after it.
    if (here() >= frontier_ && board_.now() >= env.sleep_limit && m.between_exact_blocks())
        return StopInfo{StopReason::Exited};
    if (single_step && k != Kind::Slept)
        return StopInfo{StopReason::Step};
    return std::nullopt;
}

StopInfo History::forward(bool single_step, const Env& env) {
    Machine& m = board_.machine();
    if (single_step) {
        for (;;)
            if (auto s = step_forward(env, true))
                return *s;
    }
    // The first step is made exactly, and the rest of its block: the
    // breakpoint where the board stands is not hit again, and a run goes on
    // from between blocks.
    for (bool first = true; first || !m.between_exact_blocks(); first = false)
        if (auto s = step_forward(env, false))
            return *s;
    const Armed armed(m, *env.breakpoints);
    Picoseconds next_slice = 0;
    for (;;) {
        const Pos h = here();
        const bool live = h >= frontier_;
        Picoseconds deadline;
        if (live) {
            if (board_.now() >= next_snapshot_)
                take_snapshot();
            if (board_.now() >= next_slice)
                next_slice = env.slice_end ? env.slice_end() : board_.now() + kMillisecond;
            deadline = std::min({next_snapshot_, env.sleep_limit, next_slice});
        } else if (frontier_.c <= h.c + kMargin || edits_before(frontier_) ||
                   !m.between_exact_blocks() ||
                   m.clock().time_at_cycle(frontier_.c - kMargin) <= board_.now()) {
            if (auto s = step_forward(env, false))
                return *s;
            continue;
        } else {
            deadline = m.clock().time_at_cycle(frontier_.c - kMargin);
        }
        const Machine::Stop stop = run(deadline, true);
        if (!live && here() > frontier_) {
            // Past the frontier, muted: the frontier again, then for real.
            go_to(frontier_);
            continue;
        }
        switch (stop) {
        case Machine::Stop::Breakpoint:
        case Machine::Stop::Returned: {
            // The run stopped inside a block; the board of the history here
            // is the one the steps make.
            const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
            const bool ours = std::find(env.breakpoints->begin(), env.breakpoints->end(), pc) !=
                              env.breakpoints->end();
            go_to(here());
            return {ours || stop == Machine::Stop::Returned ? StopReason::Breakpoint
                                                            : StopReason::Trap};
        }
        case Machine::Stop::Watchpoint:
            if (env.watch_stop && env.watch_stop()) {
                // Stopped after the block that made the access: the step
                // that made it, and the board right after it.
                if (auto f = watch_in_block(here(), h, env, true)) {
                    go_to(f->first);
                    return f->second;
                }
            }
            break;
        case Machine::Stop::Lockup:
        case Machine::Stop::Failed:
        case Machine::Stop::Exited:
            return ended();
        default:
            break;
        }
        if (!live)
            continue;
        if (board_.now() >= env.sleep_limit)
            return {StopReason::Exited};
        if (env.live_slice && env.live_slice())
            return {StopReason::Exited};
        if (interrupted(env))
            return {StopReason::Interrupted};
    }
}

// The watched access in the block that ended at `stop` (a run stops after
// it): with `first`, the first after `after` and the position right after
// its step; else the last before `stop` and the position before its step.
History::Found History::watch_in_block(Pos stop, Pos after, const Env& env, bool first) {
    Machine& m = board_.machine();
    const Snap* from = base(stop, false);
    if (!from)
        return std::nullopt;
    for (uint64_t margin = kMargin;; margin *= 16) {
        restore(*from);
        const bool exact = stop.c - from->pos.c <= margin || margin > (1ull << 40);
        if (!exact && !approach(stop, margin))
            continue;
        Found found;
        while (here() < stop) {
            const Pos q = here();
            const uint64_t watch_hits = m.watch_hits();
            const Kind k = step(VirtualClock::kNever, stop);
            if (k == Kind::Idle || k == Kind::Ended)
                break;
            if (auto w = hit(env, 0, watch_hits, false)) {
                if (first && q >= after)
                    return std::make_pair(here(), *w);
                if (!first)
                    found = std::make_pair(q, *w);
            }
        }
        if (found || exact)
            return found;
    }
}

StopInfo History::at_begin() {
    if (!told_begin_) {
        told_begin_ = true;
        char text[320];
        std::snprintf(text, sizeof text,
                      "boardsim: this is the start of the reverse-execution history, at %.6f s: "
                      "it keeps the last %.6f s of virtual time (--reverse-window); what came "
                      "before is gone\n",
                      ring_.empty() ? to_seconds(board_.now()) : to_seconds(ring_.front().time),
                      to_seconds(window_));
        console_ += text;
    }
    return {StopReason::HistoryBegin};
}

// The start of the last step before `end` that was not sleep, in [from, end).
History::Found History::last_step(const Snap& from, Pos end, const Env& env) {
    Machine& m = board_.machine();
    for (uint64_t margin = kMargin;; margin *= 16) {
        restore(from);
        const bool exact = end.c - from.pos.c <= margin || margin > (1ull << 40);
        if (!exact && !approach(end, margin))
            continue;
        Found best;
        while (here() < end) {
            const Pos q = here();
            const uint64_t watch_hits = m.watch_hits();
            const Kind k = step(VirtualClock::kNever, end);
            if (k == Kind::Idle || k == Kind::Ended)
                break;
            if (k != Kind::Slept) {
                // A step back over an access to a watched variable says
                // so, as a step forward over it does.
                const auto w = hit(env, 0, watch_hits, false);
                best = std::make_pair(q, w ? *w : StopInfo{StopReason::Step});
            }
        }
        if (best || exact)
            return best;
    }
}

// The last breakpoint or watch hit in [from, end): runs at the machine's
// speed with them set, steps near `end` (or all the way, `exact`).
History::Found History::last_hit(const Snap& from, Pos end, const Env& env, bool& interrupted_out,
                                 bool exact) {
    Machine& m = board_.machine();
    const Armed armed(m, *env.breakpoints);
    restore(from);
    Found best;
    std::optional<Pos> watch_block; // best is a watch hit in the block that ended here
    const auto on_breakpoint = [&] {
        const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
        return std::find(env.breakpoints->begin(), env.breakpoints->end(), pc) !=
               env.breakpoints->end();
    };
    for (uint64_t n = 0;; ++n) {
        const Pos h = here();
        if (h >= end)
            break;
        // A breakpoint where a run starts is stepped (a run steps over the
        // one it stopped at).
        if (exact || end.c <= h.c + kMargin || edits_before(end) || !m.between_exact_blocks() ||
            on_breakpoint() || m.clock().time_at_cycle(end.c - kMargin) <= board_.now()) {
            const bool at_breakpoint = on_breakpoint();
            const uint64_t watch_hits = m.watch_hits();
            const Kind k = step(VirtualClock::kNever, end);
            if (k == Kind::Idle || k == Kind::Ended)
                break; // cannot happen in a history that was made; go_to says so
            if (at_breakpoint) {
                best = std::make_pair(h, StopInfo{StopReason::Breakpoint});
                watch_block.reset();
            }
            if (auto w = hit(env, 0, watch_hits, false)) {
                best = std::make_pair(h, *w);
                watch_block.reset();
            }
            if ((n & 1023) == 1023 && interrupted(env)) {
                interrupted_out = true;
                return best;
            }
            continue;
        }
        const Machine::Stop stop = run(m.clock().time_at_cycle(end.c - kMargin), true);
        const Pos p = here();
        if (p > end)
            return last_hit(from, end, env, interrupted_out, true); // ran past: step it all
        if (interrupted(env)) {
            interrupted_out = true;
            return best;
        }
        switch (stop) {
        case Machine::Stop::Breakpoint:
            if (p >= end)
                return best; // where the board stood: not before it
            if (on_breakpoint()) {
                best = std::make_pair(p, StopInfo{StopReason::Breakpoint});
                watch_block.reset();
            }
            // The board of the history here is the one the steps make; the
            // scan goes on from it with a step over the breakpoint.
            if (!go_to(from, p))
                return best;
            if (step(VirtualClock::kNever, end) == Kind::Ended)
                return best; // a BKPT of the program: nothing runs past it
            break;
        case Machine::Stop::Watchpoint:
            if (env.watch_stop)
                if (auto w = env.watch_stop()) {
                    best = std::make_pair(p, *w);
                    watch_block = p;
                }
            break;
        case Machine::Stop::Lockup:
        case Machine::Stop::Failed:
        case Machine::Stop::Exited:
        case Machine::Stop::Returned:
            return best;
        default:
            break;
        }
    }
    if (best && watch_block) {
        // The step that made the access, in the block the run stopped after.
        if (auto f = watch_in_block(*watch_block, from.pos, env, false))
            best = f;
    }
    return best;
}

StopInfo History::backward(bool single_step, const Env& env) {
    Pos end = here();
    const Snap* from = base(end, false);
    if (!from)
        return at_begin();
    for (;;) {
        bool stopped = false;
        const Found best =
            single_step ? last_step(*from, end, env) : last_hit(*from, end, env, stopped, false);
        if (stopped) {
            go_to(best ? best->first : from->pos);
            return {StopReason::Interrupted};
        }
        if (best) {
            go_to(best->first);
            return best->second;
        }
        end = from->pos;
        from = base(end, false);
        if (!from) {
            go_to(ring_.front(), ring_.front().pos);
            return at_begin();
        }
    }
}

void History::edit(std::function<void()> apply) {
    const Pos here_pos = here();
    if (here_pos < frontier_) {
        // A new history from here: the outputs go back to the snapshot at
        // or before this position and are written again from there up to
        // here; everything after is dropped.
        while (!edits_.empty() && edits_.back().pos > here_pos)
            edits_.pop_back();
        forget_after(here_pos);
        if (outputs_ && !ring_.empty()) {
            const Snap& from = *base(here_pos, true);
            restore(from);
            const std::string why = outputs_->rewind(from.outputs);
            if (!why.empty())
                std::fprintf(stderr, "boardsim: reverse execution: %s\n", why.c_str());
            frontier_ = here();
            go_to(from, here_pos);
        }
        frontier_ = here();
        frontier_time_ = board_.now();
        next_snapshot_ = ring_.empty() ? board_.now() : ring_.back().time + kInterval;
    }
    edits_.push_back({here(), std::move(apply)});
    next_edit_ = edits_.size() - 1;
    apply_edits();
}

void History::to_frontier() {
    if (here() < frontier_)
        go_to(frontier_);
    set_mute(false);
}

size_t History::memory_bytes() const {
    std::unordered_set<const void*> seen;
    size_t total = 0;
    for (const auto& s : ring_)
        for (const auto& part : s.parts)
            for (const auto& page : part.pages)
                if (seen.insert(page.get()).second)
                    total += page->size();
    return total;
}

std::string History::describe() const {
    char text[512];
    if (ring_.empty()) {
        std::snprintf(text, sizeof text,
                      "reverse execution: no snapshot of the board yet (%s); window %.6f s\n",
                      last_refusal_.c_str(), to_seconds(window_));
        return text;
    }
    const Pos h = here();
    std::snprintf(text, sizeof text,
                  "reverse execution: history from %.6f s to %.6f s (window %.6f s), %zu "
                  "snapshots every %.3f s in %.1f MB; the board is at %.6f s, %llu steps "
                  "before the newest position\n",
                  to_seconds(ring_.front().time), to_seconds(frontier_time_), to_seconds(window_),
                  ring_.size(), to_seconds(kInterval), static_cast<double>(memory_bytes()) / 1e6,
                  to_seconds(board_.now()),
                  static_cast<unsigned long long>(frontier_.n > h.n ? frontier_.n - h.n : 0));
    return text;
}

std::string History::take_console_text() {
    std::string out;
    out.swap(console_);
    return out;
}

} // namespace sim::gdb
