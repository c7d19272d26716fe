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
    checkpoints_.clear();
    edits_.clear();
    sleep_limits_.clear();
    next_edit_ = 0;
    pos_ = frontier_ = retry_at_ = 0;
    frontier_time_ = board_.now();
    next_snapshot_ = board_.now();
    set_mute(false);
    told_begin_ = false;
    take_snapshot();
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
    s.pos = pos_;
    s.time = board_.now();
    s.header = parsed.header();
    for (size_t i = next_edit_; i-- > 0 && edits_[i].pos == pos_;)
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
    if (pos_ < retry_at_ || !board_.machine().between_exact_blocks())
        return false;
    auto s = make_snap(ring_.empty() ? nullptr : &ring_.back());
    if (!s) {
        // A part refused (mid-transfer): saving the board costs a few
        // milliseconds, so the next try is some steps later.
        retry_at_ = pos_ + kRetrySteps;
        return false;
    }
    if (outputs_)
        s->outputs = outputs_->mark();
    ring_.push_back(std::move(*s));
    next_snapshot_ = board_.now() + kInterval;
    trim();
    return true;
}

// A checkpoint while re-executing the past, on every kCheckpointSteps-th
// position (or the first one after it that can be saved).
void History::checkpoint() {
    // Only near a multiple: the rest of a stretch is re-executed anyway.
    if (pos_ % kCheckpointSteps > kCheckpointSteps / 2 || pos_ < retry_at_ ||
        !board_.machine().between_exact_blocks())
        return;
    const uint64_t slot = pos_ - pos_ % kCheckpointSteps;
    const auto at = checkpoints_.lower_bound(slot);
    if (at != checkpoints_.end() && at->first <= pos_)
        return; // this stretch has one
    const Snap* near = base(pos_, true);
    if (near && near->pos >= slot)
        return; // a ring snapshot serves it
    auto s = make_snap(near);
    if (!s) {
        retry_at_ = pos_ + kRetrySteps; // a part refused: as for the ring
        return;
    }
    checkpoints_.emplace(pos_, std::move(*s));
    while (checkpoints_.size() > kCheckpointsKept) {
        // The one farthest from here goes.
        auto first = checkpoints_.begin();
        auto last = std::prev(checkpoints_.end());
        checkpoints_.erase(pos_ - first->first > last->first - pos_ ? first : last);
    }
}

// Drops the snapshots the window no longer needs: the oldest kept is the
// newest at or before the window's start.
void History::trim() {
    const Picoseconds now = board_.now();
    const Picoseconds start = now > window_ ? now - window_ : 0;
    while (ring_.size() >= 2 && ring_[1].time <= start)
        ring_.pop_front();
    const uint64_t oldest = ring_.front().pos;
    checkpoints_.erase(checkpoints_.begin(), checkpoints_.lower_bound(oldest));
    sleep_limits_.erase(sleep_limits_.begin(), sleep_limits_.lower_bound(oldest));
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
    pos_ = s.pos;
    retry_at_ = 0;
    next_edit_ = 0;
    while (next_edit_ < edits_.size() && edits_[next_edit_].pos < pos_)
        ++next_edit_;
    next_edit_ += s.edits_in; // made before the snapshot was taken
}

void History::apply_edits() {
    while (next_edit_ < edits_.size() && edits_[next_edit_].pos <= pos_)
        edits_[next_edit_++].apply();
}

History::Kind History::step(Picoseconds live_limit) {
    apply_edits();
    set_mute(pos_ < frontier_);
    Machine& m = board_.machine();
    const uint64_t cycles = m.clock().cycles();
    Picoseconds limit = live_limit;
    if (pos_ < frontier_) {
        const auto it = sleep_limits_.find(pos_);
        limit = it == sleep_limits_.end() ? VirtualClock::kNever : it->second;
    }
    Kind kind;
    switch (m.step_exact(limit)) {
    case Machine::ExactStep::Ended:
        return Kind::Ended;
    case Machine::ExactStep::Slept:
        if (m.clock().cycles() == cycles)
            return Kind::Idle; // nothing scheduled: the state stands still
        kind = Kind::Slept;
        if (pos_ >= frontier_ && limit != VirtualClock::kNever && board_.now() == limit)
            sleep_limits_[pos_] = limit;
        break;
    case Machine::ExactStep::ExceptionEntered:
        kind = Kind::Entered;
        break;
    case Machine::ExactStep::Executed:
    default:
        kind = Kind::Executed;
        break;
    }
    ++pos_;
    if (pos_ > frontier_) {
        frontier_ = pos_;
        frontier_time_ = board_.now();
    }
    apply_edits(); // the state at a position is the one after the debugger's changes there
    if (pos_ < frontier_)
        checkpoint();
    return kind;
}

const History::Snap* History::base(uint64_t pos, bool or_at) const {
    const Snap* best = nullptr;
    const uint64_t limit = or_at ? pos + 1 : pos; // the first position not wanted
    const auto r = std::lower_bound(ring_.begin(), ring_.end(), limit,
                                    [](const Snap& x, uint64_t p) { return x.pos < p; });
    if (r != ring_.begin())
        best = &*std::prev(r);
    auto it = checkpoints_.lower_bound(pos);
    if (or_at && it != checkpoints_.end() && it->first == pos)
        return &it->second;
    if (it != checkpoints_.begin()) {
        --it;
        if (!best || it->first > best->pos)
            best = &it->second;
    }
    return best;
}

// Everything after `pos` is of a history that is gone.
void History::forget_after(uint64_t pos) {
    while (ring_.size() > 1 && ring_.back().pos > pos)
        ring_.pop_back();
    checkpoints_.erase(checkpoints_.upper_bound(pos), checkpoints_.end());
}

// Restores `from` and re-executes to `target`, muted (the outputs hold it
// already) unless it passes the frontier. False if the history could not
// be re-made (said on stderr).
bool History::go_to(const Snap& from, uint64_t target) {
    const Picoseconds from_time = from.time;
    restore(from);
    while (pos_ < target) {
        const Kind k = step();
        if (k == Kind::Idle || k == Kind::Ended) {
            // Re-execution is deterministic; a history that cannot be
            // re-made is a fault of the simulator, said rather than hidden.
            std::fprintf(stderr,
                         "boardsim: reverse execution: re-executing from %.9f s ended at position "
                         "%llu before %llu; the history after it is dropped\n",
                         to_seconds(from_time), static_cast<unsigned long long>(pos_),
                         static_cast<unsigned long long>(target));
            frontier_ = pos_;
            frontier_time_ = board_.now();
            forget_after(pos_);
            return false;
        }
    }
    apply_edits();
    return true;
}

std::optional<StopInfo> History::hit(const Env& env, uint32_t pc_before, uint64_t watch_hits_before,
                                     bool forward) const {
    Machine& m = board_.machine();
    if (m.watch_hits() != watch_hits_before && env.watch_stop)
        if (auto w = env.watch_stop())
            return w;
    if (!forward)
        return std::nullopt;
    const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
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

StopInfo History::forward(bool single_step, const Env& env) {
    Machine& m = board_.machine();
    for (uint64_t n = 0;; ++n) {
        const bool live = pos_ >= frontier_;
        if (live && board_.now() >= next_snapshot_)
            take_snapshot();
        apply_edits();
        const uint32_t pc = m.cpu().reg(Reg::PC);
        const uint64_t watch_hits = m.watch_hits();
        const uint64_t slept = m.sleep_cycles();
        const Kind k = step(env.sleep_limit);
        if (k == Kind::Ended) {
            StopInfo s;
            s.reason = m.exit_status() ? StopReason::Exited : StopReason::Lockup;
            if (m.exit_status())
                s.exit_code = *m.exit_status();
            return s;
        }
        if (k == Kind::Idle) {
            // Asleep with nothing to wake the core: only the debugger can
            // change anything. Give the host a moment instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (env.live_slice && env.live_slice())
                return {StopReason::Exited};
            if (interrupted(env))
                return {StopReason::Interrupted};
            continue;
        }
        if (auto h = hit(env, pc, watch_hits, true))
            return *h;
        // The run's end, where the run without a debugger stops: the first
        // block boundary at or after it.
        if (pos_ >= frontier_ && board_.now() >= env.sleep_limit && m.between_exact_blocks())
            return {StopReason::Exited};
        if (single_step && k != Kind::Slept)
            return {StopReason::Step};
        const bool woke = m.sleep_cycles() != slept;
        if (live && (woke || (n & 1023) == 0) && env.live_slice && env.live_slice())
            return {StopReason::Exited};
        if ((woke || (n & 1023) == 1023) && interrupted(env))
            return {StopReason::Interrupted};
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

StopInfo History::backward(bool single_step, const Env& env) {
    uint64_t end = pos_;
    const Snap* from = base(end, false);
    if (!from)
        return at_begin();
    Machine& m = board_.machine();
    for (;;) {
        // Re-execute [from, end) noting the last stop in it.
        const uint64_t from_pos = from->pos;
        restore(*from);
        std::optional<uint64_t> best;
        StopInfo best_stop;
        for (uint64_t n = 0; pos_ < end; ++n) {
            apply_edits();
            const uint64_t q = pos_;
            const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
            const bool on_breakpoint =
                !single_step && std::find(env.breakpoints->begin(), env.breakpoints->end(), pc) !=
                                    env.breakpoints->end();
            const uint64_t watch_hits = m.watch_hits();
            const Kind k = step();
            if (k == Kind::Idle || k == Kind::Ended)
                break; // cannot happen in a history that was made; go_to says so
            if (single_step) {
                if (k != Kind::Slept) {
                    // A step back over an access to a watched variable says
                    // so, as a step forward over it does.
                    best = q;
                    const auto w = hit(env, 0, watch_hits, false);
                    best_stop = w ? *w : StopInfo{StopReason::Step};
                }
                continue;
            }
            if (on_breakpoint) {
                best = q;
                best_stop = {StopReason::Breakpoint};
            }
            if (auto w = hit(env, 0, watch_hits, false)) {
                best = q;
                best_stop = *w;
            }
            if ((n & 1023) == 1023 && interrupted(env)) {
                const uint64_t to = best.value_or(from_pos);
                go_to(*base(to, true), to);
                return {StopReason::Interrupted};
            }
        }
        if (best) {
            go_to(*base(*best, true), *best);
            return best_stop;
        }
        end = from_pos;
        from = base(end, false);
        if (!from) {
            go_to(ring_.front(), ring_.front().pos);
            return at_begin();
        }
    }
}

void History::edit(std::function<void()> apply) {
    if (pos_ < frontier_) {
        // A new history from here: the outputs go back to the snapshot at
        // or before this position and are written again from there up to
        // here; everything after is dropped.
        const uint64_t here = pos_;
        while (!edits_.empty() && edits_.back().pos > here)
            edits_.pop_back();
        sleep_limits_.erase(sleep_limits_.lower_bound(here), sleep_limits_.end());
        forget_after(here);
        checkpoints_.clear(); // they hold no outputs' marks
        if (outputs_ && !ring_.empty()) {
            const Snap& from = *base(here, true);
            restore(from);
            const std::string why = outputs_->rewind(from.outputs);
            if (!why.empty())
                std::fprintf(stderr, "boardsim: reverse execution: %s\n", why.c_str());
            frontier_ = pos_;
            go_to(from, here);
        }
        frontier_ = pos_;
        frontier_time_ = board_.now();
        next_snapshot_ = ring_.empty() ? board_.now() : ring_.back().time + kInterval;
    }
    edits_.push_back({pos_, std::move(apply)});
    next_edit_ = edits_.size() - 1;
    apply_edits();
}

void History::to_frontier() {
    if (pos_ >= frontier_)
        return;
    const Snap* from = base(frontier_, true);
    if (from && from->pos > pos_)
        go_to(*from, frontier_);
    else {
        while (pos_ < frontier_) {
            const Kind k = step();
            if (k == Kind::Idle || k == Kind::Ended)
                break;
        }
        apply_edits();
    }
    set_mute(false);
}

size_t History::memory_bytes() const {
    std::unordered_set<const void*> seen;
    size_t total = 0;
    const auto add = [&](const Snap& s) {
        for (const auto& part : s.parts)
            for (const auto& page : part.pages)
                if (seen.insert(page.get()).second)
                    total += page->size();
    };
    for (const auto& s : ring_)
        add(s);
    for (const auto& [pos, s] : checkpoints_)
        add(s);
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
    std::snprintf(text, sizeof text,
                  "reverse execution: history from %.6f s to %.6f s (window %.6f s), %zu "
                  "snapshots every %.3f s and %zu checkpoints in %.1f MB; the board is at %.6f s, "
                  "%llu steps before the newest position\n",
                  to_seconds(ring_.front().time), to_seconds(frontier_time_), to_seconds(window_),
                  ring_.size(), to_seconds(kInterval), checkpoints_.size(),
                  static_cast<double>(memory_bytes()) / 1e6, to_seconds(board_.now()),
                  static_cast<unsigned long long>(frontier_ - pos_));
    return text;
}

std::string History::take_console_text() {
    std::string out;
    out.swap(console_);
    return out;
}

} // namespace sim::gdb
