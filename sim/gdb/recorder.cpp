/*
 * Steps the machine one instruction or exception entry at a time, logs what each step overwrites,
 * and moves along that log in either direction by swapping an entry with the machine. position_
 * divides the log: entries before it hold the state before their step, entries from it on hold the
 * state after. forward() replays from position_ until the log is used up, then runs live through
 * step_live(), appends and trims; backward() only swaps. The shadow copy of RAM serves live steps
 * alone, so whatever moves the board or cuts the log invalidates it.
 */
#include "sim/gdb/recorder.h"

#include "sim/core/thumb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim::gdb {

namespace {

// The order of Entry::regs. The index constants below and the loops in swap() depend on it, so a
// register moved here must move there too.
constexpr Reg kOrder[23] = {
    Reg::R0,   Reg::R1,  Reg::R2,  Reg::R3,      Reg::R4,      Reg::R5,        Reg::R6,     Reg::R7,
    Reg::R8,   Reg::R9,  Reg::R10, Reg::R11,     Reg::R12,     Reg::SP,        Reg::LR,     Reg::PC,
    Reg::XPSR, Reg::MSP, Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};
enum : int { kPc = 15, kXpsr = 16, kMsp = 17, kPsp = 18, kPrimask = 19, kControl = 22 };

// The RAM word a bit-band alias address stands for.
uint32_t bit_band_word(uint32_t address) {
    // The unsigned subtraction makes one comparison test both ends of the alias region. Each alias
    // word stands for one bit, so 32 alias bytes map to one RAM byte: 0x22000080 gives offset 0x80
    // >> 5 = 4, hence 0x20000004.
    if (address - 0x22000000u < 0x02000000u)
        return (0x20000000u + ((address & 0x01FFFFFFu) >> 5)) & ~3u;
    return address;
}

// Ranges are half open, so neighbours do not overlap: 4 bytes at 0x20000004 meet 2 bytes at
// 0x20000006, but not a range starting at 0x20000008.
bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    return a < b + blen && b < a + alen;
}

} // namespace

Recorder::Recorder(Machine& machine, Picoseconds window) : m_(machine), window_(window) {}

void Recorder::clear() {
    log_.clear();
    position_ = 0;
    shadow_valid_ = false;
}

std::string Recorder::describe() const {
    char text[256];
    if (log_.empty()) {
        std::snprintf(text, sizeof text,
                      "reverse execution: nothing recorded yet (window %.6f s of virtual time)\n",
                      to_seconds(window_));
        return text;
    }
    // Inside the log, the board's time is the start time of the next entry to replay, because the
    // clock itself stays at the end of the log.
    const Picoseconds at = position_ < log_.size() ? log_[position_].time : m_.clock().now();
    std::snprintf(text, sizeof text,
                  "reverse execution: %zu instructions recorded, from %.6f s to %.6f s "
                  "(window %.6f s); the board is %zu instructions back, at %.6f s\n",
                  log_.size(), to_seconds(log_.front().time), to_seconds(m_.clock().now()),
                  to_seconds(window_), log_.size() - position_, to_seconds(at));
    return text;
}

// Drops the entries that could still be replayed and makes this point the end of the log, so the
// next forward step runs live.
void Recorder::truncate_here() {
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(position_), log_.end());
    shadow_valid_ = false;
}

void Recorder::capture_registers(uint32_t regs[kRegs]) const {
    for (int i = 0; i < kRegs; ++i)
        regs[i] = m_.cpu().reg(kOrder[i]);
}

// Exchanges the machine's registers and RAM bytes with the entry's: the
// step is undone, or done again.
void Recorder::swap(Entry& e) {
    uint32_t now[kRegs];
    capture_registers(now);
    Cpu& cpu = m_.cpu();
    const uint32_t* r = e.regs;
    // The low nine bits of XPSR are the exception number and CONTROL bit 1 selects the process
    // stack. Both stack pointers are passed here, which is why the loops below leave out index 13,
    // SP.
    cpu.set_mode(r[kXpsr] & 0x1FFu, (r[kControl] & 2u) != 0, r[kXpsr], r[kMsp], r[kPsp]);
    cpu.set_reg(Reg::CONTROL, r[kControl]);
    for (int i = 0; i < 13; ++i)
        cpu.set_reg(kOrder[i], r[i]);
    cpu.set_reg(Reg::LR, r[14]);
    cpu.set_reg(Reg::PC, r[kPc]);
    for (int i = kPrimask; i < kControl; ++i)
        cpu.set_reg(kOrder[i], r[i]);
    // Only now may the entry be overwritten: r points into e.regs, and every register above was
    // read through it.
    std::memcpy(e.regs, now, sizeof now);
    // Each record is a 4-byte address, a 2-byte length and then the bytes, packed without
    // alignment, hence the memcpy calls.
    for (size_t at = 0; at + 6 <= e.memory.size();) {
        uint32_t address;
        uint16_t length;
        std::memcpy(&address, &e.memory[at], 4);
        std::memcpy(&length, &e.memory[at + 4], 2);
        uint8_t* bytes = &e.memory[at + 6];
        std::vector<uint8_t> current(length);
        m_.debug_read(address, current.data(), length);
        m_.debug_write(address, bytes, length);
        std::memcpy(bytes, current.data(), length);
        at += 6u + length;
    }
    shadow_valid_ = false; // the copy of RAM is taken afresh when the run goes on for real
}

// Must run before the step, since it saves the bytes about to be overwritten. A range outside RAM
// leaves no record, and the length has to fit the 16-bit field.
void Recorder::add_bytes(Entry& e, uint32_t address, uint32_t length) {
    if (length == 0 || length > 0xFFFF || !kRam.contains(address, length))
        return;
    const size_t at = e.memory.size();
    e.memory.resize(at + 6 + length);
    std::memcpy(&e.memory[at], &address, 4);
    const auto len16 = static_cast<uint16_t>(length);
    std::memcpy(&e.memory[at + 4], &len16, 2);
    m_.debug_read(address, &e.memory[at + 6], length);
}

// Does the step recorded in `e` (which ran from pc_before) stop the run for a
// breakpoint or a watchpoint, in the direction given?
bool Recorder::hits(const Entry& e, uint32_t pc_before, const Env& env, bool forward,
                    StopInfo& stop) const {
    (void)pc_before;
    // Only the address and length of a record are used, so the test works whichever side of the
    // step the entry holds. Watchpoints come first and win over a breakpoint on the same step.
    for (size_t at = 0; at + 6 <= e.memory.size();) {
        uint32_t address;
        uint16_t length;
        std::memcpy(&address, &e.memory[at], 4);
        std::memcpy(&length, &e.memory[at + 4], 2);
        for (const auto& w : *env.watches)
            if (w.kind != WatchKind::Read && overlaps(address, length, w.address, w.length)) {
                stop.reason = StopReason::Watchpoint;
                stop.watch_kind = w.kind;
                // The first watched byte that was touched: a 4-byte store at 0x20000000 against a
                // watch at 0x20000002 reports 0x20000002.
                stop.watch_address = std::max(address, w.address);
                return true;
            }
        at += 6u + length;
    }
    // This is the PC after the move, so the run stops with the instruction at the breakpoint not
    // yet executed, in both directions.
    const uint32_t pc = m_.cpu().reg(Reg::PC) & ~1u;
    (void)forward;
    if (std::find(env.breakpoints->begin(), env.breakpoints->end(), pc) != env.breakpoints->end()) {
        stop.reason = StopReason::Breakpoint;
        return true;
    }
    return false;
}

// Every byte of RAM that differs from the copy, as it was there, into the
// entry; the copy then follows RAM.
void Recorder::diff_ram(Entry& e) {
    std::vector<uint8_t> ram(kRam.size);
    m_.debug_read(kRam.base, ram.data(), kRam.size);
    for (uint32_t i = 0; i < kRam.size;) {
        if (ram[i] == shadow_[i]) {
            ++i;
            continue;
        }
        // Extends the run of differing bytes, up to what a 16-bit length can hold; a longer run
        // continues in a further record. Four changed bytes at offset 0x10 become one record of 6
        // + 4 bytes.
        uint32_t j = i;
        while (j < kRam.size && j - i < 0xFFFF && ram[j] != shadow_[j])
            ++j;
        const size_t at = e.memory.size();
        e.memory.resize(at + 6 + (j - i));
        const uint32_t address = kRam.base + i;
        const auto len16 = static_cast<uint16_t>(j - i);
        std::memcpy(&e.memory[at], &address, 4);
        std::memcpy(&e.memory[at + 4], &len16, 2);
        std::memcpy(&e.memory[at + 6], &shadow_[i], j - i);
        i = j;
    }
    shadow_ = std::move(ram);
}

// One step for real (Machine::step_exact): an exception entry that is due,
// or one instruction.
Recorder::Live Recorder::step_live(Entry& e, const Env& env, StopInfo& stop) {
    // The copy has to be taken before the step, or a later diff would have no old bytes to save.
    if (!shadow_valid_) {
        shadow_.resize(kRam.size);
        m_.debug_read(kRam.base, shadow_.data(), kRam.size);
        shadow_valid_ = true;
    }
    capture_registers(e.regs);
    e.memory.clear();
    e.time = m_.clock().now();
    const uint64_t cycles = m_.clock().cycles();
    const uint32_t pc = e.regs[kPc] & ~1u;
    // The instruction's own stores, from its encoding (unless the step
    // turns out to be an exception entry).
    uint8_t code[4] = {};
    bool read_hit = false;
    if (!m_.sleeping() && m_.debug_read(pc, code, 4)) {
        const thumb::Insn insn = thumb::decode(code, pc);
        uint32_t regs[16];
        std::memcpy(regs, e.regs, sizeof regs);
        regs[15] = pc;
        uint32_t start = 0, length = 0;
        if (thumb::access(insn, regs, start, length)) {
            // A store through the bit-band alias changes a bit of a RAM word, so the whole 4-byte
            // word is saved instead of the alias address.
            if (insn.kind == thumb::Kind::Store)
                add_bytes(e, bit_band_word(start), start == bit_band_word(start) ? length : 4);
            else
                for (const auto& w : *env.watches)
                    read_hit = read_hit || (w.kind != WatchKind::Write &&
                                            overlaps(start, length, w.address, w.length));
        }
    }
    const uint64_t taken = m_.exceptions_taken();
    const auto s = m_.step_exact();
    if (s == Machine::ExactStep::Slept) {
        // Time went on to the next event and the core sleeps on: nothing to
        // record. With nothing scheduled at all, give the host a moment
        // instead of spinning.
        if (m_.clock().cycles() == cycles)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Live::Slept;
    }
    if (m_.exceptions_taken() != taken) {
        // An exception entry (due, or taken by the instruction): the
        // stacking too, and whatever else changed.
        e.memory.clear();
        diff_ram(e);
        // When the step was only the entry, the decoded load has not run, so its hit does not
        // count.
        read_hit = read_hit && s != Machine::ExactStep::ExceptionEntered;
    } else {
        // Brings the copy up to date with this step's own store. Otherwise the next exception's
        // diff would record it again, as part of the wrong step.
        for (size_t at = 0; at + 6 <= e.memory.size();) {
            uint32_t address;
            uint16_t length;
            std::memcpy(&address, &e.memory[at], 4);
            std::memcpy(&length, &e.memory[at + 4], 2);
            m_.debug_read(address, &shadow_[address - kRam.base], length);
            at += 6u + length;
        }
    }
    if (s == Machine::ExactStep::Ended) {
        stop.reason = m_.exit_status() ? StopReason::Exited : StopReason::Lockup;
        if (m_.exit_status())
            stop.exit_code = *m_.exit_status();
        return Live::Ended;
    }
    if (read_hit) {
        stop.reason = StopReason::Watchpoint;
        stop.watch_kind = WatchKind::Read;
        for (const auto& w : *env.watches)
            if (w.kind != WatchKind::Write) {
                stop.watch_kind = w.kind;
                stop.watch_address = w.address;
                break;
            }
    }
    return Live::Stepped;
}

void Recorder::trim() {
    const Picoseconds now = m_.clock().now();
    // At least one entry stays, which forward() relies on when it calls log_.back() after
    // trimming. Comparing now with the window first keeps the subtraction from going below zero
    // early in the run.
    while (log_.size() > 1 &&
           (log_.size() > kMaxEntries || (now > window_ && log_.front().time < now - window_))) {
        log_.pop_front();
        // Positions count from the front, so each dropped entry shifts the board's place down by
        // one.
        if (position_ > 0)
            --position_;
    }
}

StopInfo Recorder::forward(bool single_step, const Env& env) {
    StopInfo stop;
    for (uint64_t n = 0;; ++n) {
        if (replaying()) {
            Entry& e = log_[position_];
            const uint32_t pc = m_.cpu().reg(Reg::PC);
            swap(e);
            ++position_;
            // The entry now holds the state after the step: its bytes name
            // what the step wrote.
            if (hits(e, pc, env, true, stop))
                return stop;
        } else {
            Entry e;
            StopInfo why;
            why.reason = StopReason::Step;
            const uint64_t slept = m_.sleep_cycles();
            const Live live = step_live(e, env, why);
            if (live == Live::Ended)
                return why;
            const bool woke = m_.sleep_cycles() != slept; // the front end paces sleep
            // The slice callback runs on every sleep or wake, and otherwise once in 1024 steps.
            if ((live == Live::Slept || woke || (n & 1023) == 0) && env.live_slice &&
                env.live_slice()) {
                stop.reason = StopReason::Exited;
                return stop;
            }
            // Sleep leaves no entry and does not complete a single step, so the loop goes on until
            // something executes. The interrupt is polled here because continue skips the check at
            // the bottom.
            if (live == Live::Slept) {
                if (env.interrupt_requested && env.interrupt_requested(env.ctx)) {
                    stop.reason = StopReason::Interrupted;
                    return stop;
                }
                continue;
            }
            log_.push_back(std::move(e));
            position_ = log_.size();
            trim();
            // step_live() changes the reason from Step only for a read hit, which the log cannot
            // show; write hits are found from the new entry below.
            if (why.reason == StopReason::Watchpoint)
                return why;
            if (hits(log_.back(), 0, env, true, stop))
                return stop;
        }
        if (single_step) {
            stop.reason = StopReason::Step;
            return stop;
        }
        // Polled once in 1024 passes, first at n = 1023, to keep the cost per step low.
        if ((n & 1023) == 1023 && env.interrupt_requested && env.interrupt_requested(env.ctx)) {
            stop.reason = StopReason::Interrupted;
            return stop;
        }
    }
}

StopInfo Recorder::backward(bool single_step, const Env& env) {
    StopInfo stop;
    for (uint64_t n = 0;; ++n) {
        // Checked before moving, so undoing the oldest entry still counts as a normal step, and
        // only the next attempt reports the beginning of the history.
        if (position_ == 0) {
            stop.reason = StopReason::HistoryBegin;
            return stop;
        }
        // The entry just before position_ is the last step done. After the swap the board stands
        // before that step, so a watchpoint stop shows memory as it was before the store.
        Entry& e = log_[--position_];
        swap(e);
        if (hits(e, 0, env, false, stop))
            return stop;
        if (single_step) {
            stop.reason = StopReason::Step;
            return stop;
        }
        if ((n & 1023) == 1023 && env.interrupt_requested && env.interrupt_requested(env.ctx)) {
            stop.reason = StopReason::Interrupted;
            return stop;
        }
    }
}

} // namespace sim::gdb
