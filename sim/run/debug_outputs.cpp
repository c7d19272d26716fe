/*
 * Turns the machine's block and exception callbacks into traces, coverage and a cycle profile.
 * Opening builds only the parts the setup needs and installs the observers last, once nothing can
 * fail any more. Each block first settles the elapsed cycles, then goes to the call tracker, whose
 * call and return callbacks feed the execution trace and the profile, and then to coverage and the
 * instruction trace. Exceptions take a parallel path that keeps the tracker, trace and profile
 * nested alike. Finishing detaches the observers, charges the remaining cycles and closes the
 * tracker before the files are written.
 */
#include "sim/run/debug_outputs.h"

#include "sim/output/call_tracker.h"
#include "sim/output/coverage.h"
#include "sim/output/exec_trace.h"
#include "sim/output/insn_trace.h"

#include <cctype>
#include <filesystem>

namespace sim::run {

// lcov's test names are letters, digits and '_'.
std::string test_name(const std::string& path) {
    std::string name = std::filesystem::path(path).stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    // The stem is empty for an empty path, hence the fallback; "out/run-1.info" gives "run_1".
    return name.empty() ? "boardsim" : name;
}

// Only references are kept, so the setup and the board must outlive this object.
DebugOutputs::DebugOutputs(const Setup& setup, Board& board) : setup_(setup), board_(board) {}

DebugOutputs::~DebugOutputs() {
    // The observers hold a raw pointer to this object, so they must be gone before it is, even
    // when finish() was not called.
    board_.machine().set_block_observer({});
    board_.machine().set_exception_observer({});
}

bool DebugOutputs::open(const Setup& setup, Board& board, const std::string& image_path,
                        std::shared_ptr<Coverage> coverage, std::unique_ptr<DebugOutputs>& out,
                        std::string& error) {
    out.reset();
    // These three need the call tracker and the exception observer; coverage alone gets by with
    // blocks.
    const bool follow =
        !setup.trace_exec.empty() || !setup.trace_insn.empty() || !setup.profile.empty();
    if (!follow && setup.coverage.empty() && !coverage)
        return true;
    // Held locally until everything has opened: an early return destroys it and leaves `out` null.
    std::unique_ptr<DebugOutputs> d(new DebugOutputs(setup, board));
    Machine& m = board.machine();
    auto code = [&m](uint32_t address, void* bytes, uint32_t length) {
        return m.debug_read(address, bytes, length);
    };
    if (follow)
        d->tracker_ = std::make_unique<CallTracker>(board.image(), code);
    std::string why;
    if (!setup.trace_exec.empty()) {
        d->exec_ = std::make_unique<ExecTrace>(setup.trace_exec, setup.trace_from, setup.trace_to);
        if (!d->exec_->open("boardsim " + std::filesystem::path(image_path).filename().string(),
                            &why)) {
            error = "--trace-exec: " + why;
            return false;
        }
    }
    if (!setup.trace_insn.empty()) {
        d->insn_ = std::make_unique<InsnTrace>(setup.trace_insn, setup.trace_from, setup.trace_to);
        if (!d->insn_->open(code, d->tracker_.get(), &why)) {
            error = "--trace-insn: " + why;
            return false;
        }
    }
    if (!setup.profile.empty()) {
        const CallTracker* t = d->tracker_.get();
        // Keys from 0 up are functions; an exception's key is -1000 minus its number, so -1015
        // turns back into exception 15.
        d->profile_ = std::make_unique<Profile>([t, &m](int key) -> std::string {
            if (key >= 0 || key == Profile::kUnknownFunction)
                return t->name(key);
            if (key == Profile::kSleep)
                return "[sleep]";
            return "[" + m.exception_label(-1000 - key) + "]";
        });
    }
    if (coverage) {
        // A collector handed in is neither loaded nor written here: own_coverage_ stays false, and
        // finish() leaves the file to its owner.
        d->coverage_ = std::move(coverage);
    } else if (!setup.coverage.empty()) {
        d->coverage_ = std::make_shared<Coverage>();
        d->own_coverage_ = true;
        if (!d->coverage_->load(image_path, board.image(), &why)) {
            error = "--coverage: " + why;
            return false;
        }
    }
    if (d->tracker_) {
        // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved
        // to `out`.
        DebugOutputs* self = d.get();
        const auto track = [](int exception) {
            return exception ? ExecTrace::kExceptions : ExecTrace::kThread;
        };
        d->tracker_->on_call = [self, track](int exception, int function, size_t, uint64_t cycle) {
            if (self->exec_)
                self->exec_->call(track(exception), self->tracker_->name(function),
                                  self->time_at(cycle));
            if (self->profile_)
                self->profile_->call(function);
        };
        d->tracker_->on_return = [self, track](int exception, int, size_t, uint64_t cycle) {
            if (self->exec_)
                self->exec_->leave(track(exception), self->time_at(cycle));
            if (self->profile_)
                self->profile_->leave();
        };
    }
    // The vector's bit 0 is the Thumb flag, not part of the address: 0x08000131 is cleared to
    // 0x08000130 to compare with block addresses.
    d->reset_entry_ = m.read32(4) & ~1u;
    // Both counters start from their current values, so cycles from before the observation are not
    // charged.
    d->last_cycle_ = board.clock().cycles();
    d->last_sleep_ = m.sleep_cycles();
    DebugOutputs* self = d.get();
    m.set_block_observer(
        [self](uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycle) {
            self->on_block(address, size, instructions, cycle);
        });
    if (follow)
        m.set_exception_observer(
            [self](const Machine::ExceptionNote& note) { self->on_exception(note); });
    out = std::move(d);
    return true;
}

Picoseconds DebugOutputs::time_at(uint64_t cycle) const {
    return board_.clock().time_at_cycle(cycle);
}

// The cycles since the last look went to the path the core was on; the
// ones it slept, to its sleep.
void DebugOutputs::charge(uint64_t cycle) {
    if (!profile_)
        return;
    const uint64_t sleep = board_.machine().sleep_cycles();
    // With last_cycle_ 1000, `cycle` 1500 and 200 more sleep cycles, 200 go to sleep and 300 to
    // the current path. The min() keeps the unsigned subtraction from wrapping if the sleep
    // counter moved further than `cycle`.
    const uint64_t slept = sleep - last_sleep_;
    const uint64_t ran = cycle > last_cycle_ ? cycle - last_cycle_ : 0;
    profile_->charge_sleep(std::min(slept, ran));
    profile_->charge(ran - std::min(slept, ran));
    last_sleep_ = sleep;
    // Never moves back, so an earlier `cycle` cannot cause a span to be charged twice.
    last_cycle_ = std::max(last_cycle_, cycle);
}

void DebugOutputs::on_block(uint32_t address, uint32_t size, uint32_t instructions,
                            uint64_t cycle) {
    // Must come before the tracker moves on: the elapsed cycles belong to the path the profile is
    // still in.
    charge(cycle);
    // The reset handler's first block, or thread mode with exceptions still
    // open: the chip was reset (a watchdog, SYSRESETREQ, the debugger), in
    // thread mode or from inside a handler. What was open ends here.
    if (tracker_ && (address == reset_entry_ || (tracker_->contexts().size() > 1 &&
                                                 board_.machine().current_exception() == 0))) {
        const Picoseconds t = time_at(cycle);
        // Closes contexts from the innermost outwards until only thread mode is left. The size is
        // read again after each removal, so the trace is told of a return to thread mode only on
        // the last one.
        while (tracker_->contexts().size() > 1) {
            tracker_->exception(false, tracker_->contexts().back().exception, cycle);
            if (exec_)
                exec_->exception_return(false, 0, tracker_->contexts().size() == 1, t);
            if (profile_)
                profile_->exception_return();
        }
        // Thread mode's own frames end only when the reset handler is entered; in the other case
        // they stay open.
        if (address == reset_entry_)
            tracker_->leave_frames(cycle);
    }
    if (tracker_)
        tracker_->block(address, size, cycle);
    if (coverage_)
        coverage_->block(address, size);
    if (insn_)
        insn_->block(address, size, instructions, cycle, time_at(cycle), board_.clock().cpu_hz());
}

void DebugOutputs::on_exception(const Machine::ExceptionNote& note) {
    charge(note.cycle);
    const Picoseconds t = time_at(note.cycle);
    // Taken before the tracker changes: an outermost entry finds only the thread context, an
    // outermost return finds thread plus the handler. The tracker needs no null check, as this
    // observer is installed only along with it.
    const bool outermost = tracker_->contexts().size() == (note.entry ? 1u : 2u);
    if (note.entry) {
        if (exec_)
            exec_->exception_entry(board_.machine().exception_label(note.exception), note.on_psp,
                                   note.psp, outermost, t);
        if (profile_)
            profile_->exception_entry(note.exception);
        tracker_->exception(true, note.exception, note.cycle);
        return;
    }
    // The reverse of the entry order: the tracker goes first, so returns it reports reach the
    // trace and profile while the exception is still open there.
    tracker_->exception(false, note.exception, note.cycle);
    if (exec_)
        exec_->exception_return(note.to_thread && note.on_psp, note.psp, outermost, t);
    if (profile_)
        profile_->exception_return();
}

bool DebugOutputs::finish(std::string& error) {
    if (finished_)
        return true;
    // Set before any writing, so a second call does nothing and returns true even if the first one
    // failed.
    finished_ = true;
    Machine& m = board_.machine();
    m.set_block_observer({});
    m.set_exception_observer({});
    const uint64_t now = board_.clock().cycles();
    charge(now);
    // Before the outputs are written, so that calls it closes still reach the trace and the
    // profile.
    if (tracker_)
        tracker_->finish(now);
    std::string why;
    bool ok = true;
    // Keeps only the first error, while the remaining outputs are still written.
    const auto fail = [&](const char* option) {
        if (ok)
            error = std::string(option) + ": " + why;
        ok = false;
    };
    if (exec_ && !exec_->finish(time_at(now), &why))
        fail("--trace-exec");
    if (insn_ && !insn_->finish(&why))
        fail("--trace-insn");
    if (profile_ && !profile_->write_collapsed(setup_.profile, &why))
        fail("--profile");
    if (coverage_ && own_coverage_ &&
        !coverage_->write(setup_.coverage, test_name(setup_.coverage), &why))
        fail("--coverage");
    return ok;
}

std::vector<Profile::FunctionCycles> DebugOutputs::top_functions(size_t n) const {
    return profile_ ? profile_->top(n) : std::vector<Profile::FunctionCycles>{};
}

} // namespace sim::run
