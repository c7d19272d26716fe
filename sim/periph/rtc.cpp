/*
 * Computes a 32-bit seconds counter with prescaler and alarm from elapsed virtual time instead of
 * stepping it. The core c_ holds counter and divider at a base cycle, and later values come from
 * arithmetic on the cycles since then. The register side a_ holds flags, enables and writes staged
 * in configuration mode, which reach the core when their commit cycle comes. Accesses run
 * catch_up() first, so they see what is already due even if its event has not run. reschedule()
 * keeps one event for the next flag, alarm, commit or sync.
 */
#include "sim/periph/rtc.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

using u128 = unsigned __int128;
constexpr Picoseconds kPsPerSecond = 1'000'000'000'000ULL;

// kSecf to kRtoff are CRL bits; kSecie to kOwie are CRH bits and reuse positions 0 to 2, so the
// two sets must not be mixed.
constexpr uint32_t kSecf = 1u << 0;
constexpr uint32_t kAlrf = 1u << 1;
constexpr uint32_t kOwf = 1u << 2;
constexpr uint32_t kRsf = 1u << 3;
constexpr uint32_t kCnf = 1u << 4;
constexpr uint32_t kRtoff = 1u << 5;
constexpr uint32_t kSecie = 1u << 0;
constexpr uint32_t kAlrie = 1u << 1;
constexpr uint32_t kOwie = 1u << 2;

// Registers held in configuration mode, by their index in Apb::staged.
enum Staged { kPrlh, kPrll, kCnth, kCntl, kAlrh, kAlrl };

const char* reg_name(uint32_t offset) {
    static const char* const kNames[] = {"CRH",  "CRL",  "PRLH", "PRLL", "DIVH",
                                         "DIVL", "CNTH", "CNTL", "ALRH", "ALRL"};
    return offset <= 0x24 ? kNames[offset / 4] : "?";
}

// A 32-bit value from two staged halves, the current value where a half
// was not written.
uint32_t merge(uint32_t current, const uint32_t* staged, uint8_t mask, int high) {
    const uint32_t hi = (mask & (1u << high)) ? staged[high] : current >> 16;
    // The low half sits one index after the high half, so the order of Staged matters. With
    // current 0x00012345 and only a low half of 0 staged, the result is 0x00010000.
    const uint32_t lo = (mask & (1u << (high + 1))) ? staged[high + 1] : current & 0xFFFF;
    return (hi << 16) | lo;
}

} // namespace

Rtc::Rtc(VirtualClock& clock, Diagnostics* diag) : clock_(clock), diag_(diag) {}

Rtc::~Rtc() {
    // The pending event's callback captures this, so it must not outlive the object.
    clock_.cancel(event_);
}

void Rtc::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error("RTC: " + text);
}

void Rtc::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved("RTC: " + text);
}

// --- The RTC core's time line -------------------------------------------

uint64_t Rtc::cycles_at(Picoseconds t) const {
    if (c_.hz == 0 || t < c_.since)
        return c_.checked; // no clock: the chain stands still
    // The product needs 128 bits: at 32768 Hz, picoseconds times hz pass 64 bits after about 563
    // seconds.
    return static_cast<uint64_t>(static_cast<u128>(t - c_.since) * c_.hz / kPsPerSecond);
}

Picoseconds Rtc::time_of(uint64_t cycle) const {
    // Rounds up, so that cycles_at() of the result has reached the cycle: at 32768 Hz cycle 1
    // falls at 30517578.125 ps and gives 30517579. Needs a nonzero hz.
    const u128 ps = (static_cast<u128>(cycle) * kPsPerSecond + c_.hz - 1) / c_.hz;
    const u128 t = c_.since + ps;
    return t >= VirtualClock::kNever ? VirtualClock::kNever : static_cast<Picoseconds>(t);
}

// Ticks (prescaler reloads) of the chain in cycles (base, n].
uint64_t Rtc::ticks_at(uint64_t n) const {
    // The divider runs from div down to 0 and the next cycle reloads it, which is the tick. With
    // base 0, div 2 and prl 4, ticks fall at cycles 3, 8 and 13, so n = 7 gives 1 and n = 8 gives
    // 2. n must not be below base.
    const uint64_t m = n - c_.base;
    if (m <= c_.div)
        return 0;
    return 1 + (m - c_.div - 1) / (uint64_t{c_.prl} + 1);
}

uint32_t Rtc::div_at(uint64_t n) const {
    const uint64_t m = n - c_.base;
    if (m <= c_.div)
        return static_cast<uint32_t>(c_.div - m);
    // With the same numbers, cycle 3 reads 4 (just reloaded), cycle 7 reads 0 and cycle 8 reads 4
    // again.
    return static_cast<uint32_t>(c_.prl - (m - c_.div - 1) % (uint64_t{c_.prl} + 1));
}

uint64_t Rtc::tick_cycle(uint64_t j) const {
    // Inverse of ticks_at(): the cycle at which tick j happens, with j counted from 1.
    return c_.base + c_.div + 1 + (j - 1) * (uint64_t{c_.prl} + 1);
}

// The first tick after tick k that brings the counter to `target`.
uint64_t Rtc::next_match(uint64_t k, uint32_t target) const {
    // After tick j the counter is cnt + j, modulo 2^32. With cnt 10 and k 0, target 12 gives tick
    // 2, while target 10 gives tick 2^32, a full wrap, because the present value does not count as
    // a match.
    const uint32_t d = target - c_.cnt - static_cast<uint32_t>(k + 1);
    return k + 1 + d;
}

void Rtc::process_flags(uint64_t n) {
    if (n <= c_.checked)
        return;
    const uint64_t k0 = ticks_at(c_.checked), k1 = ticks_at(n);
    // Moved forward before the lines are driven, so that a nested call for the same cycle finds
    // nothing left to do.
    c_.checked = n;
    if (k1 == k0)
        return;
    a_.secf = true;
    // Overflow is the tick that brings the counter to 0.
    if (next_match(k0, 0) <= k1)
        a_.owf = true;
    const bool alarm = next_match(k0, c_.alr) <= k1;
    if (alarm)
        a_.alrf = true;
    update();
    // The alarm line pulses on a match even if ALRF was already set or ALRIE is clear, once per
    // call however many ticks it covers.
    if (alarm) {
        alarm_.set(true);
        alarm_.set(false);
    }
}

void Rtc::settle(uint64_t n) {
    // Flags come first, while base, div and cnt still describe the old stretch. The divider is
    // likewise taken before base and div are replaced.
    process_flags(n);
    const uint32_t div = div_at(n);
    c_.cnt += static_cast<uint32_t>(ticks_at(n));
    c_.div = div;
    c_.base = c_.checked = n;
}

// The end of a write operation: the values held since configuration mode
// go into the core.
void Rtc::commit() {
    // Ticks up to the commit cycle count with the old values. The running divider is kept, so a
    // new PRL takes effect from the next reload. A CNT written equal to ALR raises no alarm by
    // itself, as matches are found on ticks.
    settle(a_.commit_at);
    const uint8_t m = a_.staged_mask;
    if (m & ((1u << kPrlh) | (1u << kPrll))) {
        c_.prl = merge(c_.prl, a_.staged, m, kPrlh) & 0xFFFFF;
        if (c_.prl == 0)
            guest_error("PRL = 0 (RM0008: not recommended; the flags and interrupts are not "
                        "asserted correctly)");
    }
    if (m & ((1u << kCnth) | (1u << kCntl)))
        c_.cnt = merge(c_.cnt, a_.staged, m, kCnth);
    if (m & ((1u << kAlrh) | (1u << kAlrl)))
        c_.alr = merge(c_.alr, a_.staged, m, kAlrh);
    a_.staged_mask = 0;
    a_.busy = false;
}

// Everything due up to now, whether or not its event has run yet.
void Rtc::catch_up() {
    if (c_.hz == 0)
        return;
    const uint64_t n = cycles_at(clock_.event_now());
    // The commit must precede process_flags(n), or ticks after it would be judged by the old
    // counter and alarm.
    if (a_.busy && a_.commit_at <= n)
        commit();
    if (a_.sync_pending && a_.sync_at <= n) {
        a_.sync_pending = false;
        a_.rsf = a_.synced = true;
    }
    process_flags(n);
    update();
}

void Rtc::reschedule() {
    clock_.cancel(event_);
    event_ = 0;
    if (c_.hz == 0)
        return;
    const uint64_t k = ticks_at(c_.checked);
    // The alarm is always a candidate because its line pulses regardless of ALRF. SECF and OWF
    // need an event only while clear, which spares one event per tick when nobody clears SECF.
    uint64_t next = tick_cycle(next_match(k, c_.alr));
    if (a_.busy)
        next = std::min(next, a_.commit_at);
    if (a_.sync_pending)
        next = std::min(next, a_.sync_at);
    if (!a_.secf)
        next = std::min(next, tick_cycle(k + 1));
    if (!a_.owf)
        next = std::min(next, tick_cycle(next_match(k, 0)));
    const Picoseconds t = time_of(next);
    if (t == VirtualClock::kNever)
        return;
    // event_ is zeroed first because this event has already fired and reschedule() would otherwise
    // cancel a stale id.
    event_ = clock_.schedule_at(std::max(t, clock_.event_now()), [this] {
        event_ = 0;
        catch_up();
        reschedule();
    });
}

void Rtc::update() {
    const bool irq = (a_.secf && (a_.crh & kSecie)) || (a_.alrf && (a_.crh & kAlrie)) ||
                     (a_.owf && (a_.crh & kOwie));
    irq_.set(irq);
}

void Rtc::clock_changed() {
    const uint32_t hz = rtc_clock_hz ? rtc_clock_hz() : 0;
    if (hz == c_.hz)
        return;
    // Time up to now must be counted at the old rate before hz and since change. Cycle numbers
    // then restart at 0 from the present moment.
    catch_up();
    const uint64_t n = cycles_at(clock_.event_now());
    settle(n);
    // What is pending carries over as cycles still to go on the new clock.
    const uint64_t commit_left = a_.commit_at > n ? a_.commit_at - n : 0;
    const uint64_t sync_left = a_.sync_at > n ? a_.sync_at - n : 0;
    c_.since = clock_.event_now();
    c_.base = c_.checked = 0;
    c_.hz = hz;
    a_.commit_at = commit_left;
    a_.sync_at = sync_left;
    reschedule();
}

// --- Resets ---------------------------------------------------------------

void Rtc::reset() {
    // Work already due is completed before the register side is replaced. The core c_ is left
    // alone, so the counter runs on through this reset.
    catch_up();
    a_ = Apb{};
    a_.sync_at = cycles_at(clock_.event_now()) + 1;
    reschedule();
    update();
}

void Rtc::backup_domain_reset() {
    clock_.cancel(event_);
    event_ = 0;
    c_ = Core{};
    c_.since = clock_.event_now();
    c_.hz = rtc_clock_hz ? rtc_clock_hz() : 0;
    // The APB side keeps its interrupt enables and flags; a write
    // operation in progress has nothing left to write to.
    a_.busy = false;
    a_.staged_mask = 0;
    a_.sync_pending = true;
    a_.sync_at = 1;
    reschedule();
    update();
}

// --- Registers ------------------------------------------------------------

bool Rtc::stable_read(uint32_t offset) const {
    const uint32_t reg = offset & ~3u;
    if (reg >= 0x10 && reg <= 0x1C)
        return c_.hz == 0; // DIV and CNT run with the clock
    // CRL counts as stable since its bits change on their own at moments reschedule() has an event
    // for.
    return reg <= 0x24;
}

uint32_t Rtc::counter() {
    catch_up();
    // Computed anew per call, so a tick between reads of CNTH and CNTL yields halves of two
    // different counts.
    return c_.cnt + static_cast<uint32_t>(ticks_at(cycles_at(clock_.event_now())));
}

uint32_t Rtc::divider() {
    catch_up();
    return div_at(cycles_at(clock_.event_now()));
}

uint32_t Rtc::read(uint32_t offset, unsigned size) {
    catch_up();
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

uint32_t Rtc::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return a_.crh;
    case 0x04:
        return (a_.secf ? kSecf : 0) | (a_.alrf ? kAlrf : 0) | (a_.owf ? kOwf : 0) |
               (a_.rsf ? kRsf : 0) | (a_.cnf ? kCnf : 0) | (a_.busy ? 0 : kRtoff);
    case 0x08: // PRL and ALR are write-only
    case 0x0C:
    case 0x20:
    case 0x24:
        return 0;
    case 0x10:
        // DIV and CNT read 0 until catch_up() sets synced along with RSF. Clearing RSF later
        // leaves synced set.
        return a_.synced ? divider() >> 16 : 0;
    case 0x14:
        return a_.synced ? divider() & 0xFFFF : 0;
    case 0x18:
        return a_.synced ? counter() >> 16 : 0;
    case 0x1C:
        return a_.synced ? counter() & 0xFFFF : 0;
    default:
        guest_error("read of unknown offset " + hex(offset));
        return 0;
    }
}

void Rtc::write(uint32_t offset, unsigned size, uint32_t value) {
    catch_up();
    write_reg(offset & ~3u, apb_widen(size, value) & 0xFFFF);
}

bool Rtc::writable(const char* reg, bool would_change, bool backup_domain) {
    // A refused write is dropped either way; would_change only decides whether it is reported. An
    // unset backup_writable hook means allowed.
    if (backup_domain && backup_writable && !backup_writable()) {
        if (would_change)
            guest_error(std::string("write to ") + reg +
                        " while the backup domain is write-protected (PWR_CR.DBP = 0; ignored)");
        return false;
    }
    if (a_.busy) {
        if (would_change)
            guest_error(std::string("write to ") + reg +
                        " while RTOFF = 0 (the last write operation is still in progress; "
                        "ignored)");
        return false;
    }
    return true;
}

void Rtc::write_reg(uint32_t offset, uint32_t value) {
    if (offset > 0x24) {
        guest_error("write to unknown offset " + hex(offset));
        return;
    }
    const char* reg = reg_name(offset);
    switch (offset) {
    case 0x00: {
        const uint32_t next = value & (kSecie | kAlrie | kOwie);
        if (!writable(reg, next != a_.crh, false))
            return;
        if (value & ~next)
            reserved_bits("CRH write sets reserved bits");
        a_.crh = next;
        update();
        return;
    }
    case 0x04: {
        // The flags are rc_w0: a 0 clears, a 1 leaves them.
        const bool clears = (a_.secf && !(value & kSecf)) || (a_.alrf && !(value & kAlrf)) ||
                            (a_.owf && !(value & kOwf)) || (a_.rsf && !(value & kRsf));
        // Writing 0x10 enters configuration mode but also clears SECF, ALRF, OWF and RSF; 0x1F
        // enters it and keeps them.
        const bool cnf = value & kCnf;
        if (!writable(reg, clears || cnf != a_.cnf, false))
            return;
        a_.secf = a_.secf && (value & kSecf);
        a_.alrf = a_.alrf && (value & kAlrf);
        a_.owf = a_.owf && (value & kOwf);
        // RSF returns at the next RTC cycle. Clearing it again while it is 0 does not postpone
        // that.
        if (!(value & kRsf) && a_.rsf) {
            a_.rsf = false;
            a_.sync_pending = true;
            a_.sync_at = cycles_at(clock_.event_now()) + 1;
        }
        if (a_.cnf && !cnf) {
            // Leaving configuration mode starts the write operation.
            a_.busy = true;
            a_.commit_at = cycles_at(clock_.event_now()) + kWriteCycles;
        }
        a_.cnf = cnf;
        update();
        // A cleared flag needs an event again, and new sync or commit cycles may be earlier than
        // the one scheduled.
        reschedule();
        return;
    }
    case 0x10:
    case 0x14:
        guest_error(std::string("write to read-only ") + reg);
        return;
    default: {
        if (!writable(reg, true, true))
            return;
        if (!a_.cnf) {
            guest_error(std::string(reg) +
                        " written outside configuration mode (set CRL.CNF first; ignored)");
            return;
        }
        const int index = offset == 0x08   ? kPrlh
                          : offset == 0x0C ? kPrll
                          : offset == 0x18 ? kCnth
                          : offset == 0x1C ? kCntl
                          : offset == 0x20 ? kAlrh
                                           : kAlrl;
        if (index == kPrlh && (value & ~0xFu))
            reserved_bits("PRLH write sets reserved bits (PRL is 20 bits)");
        // Nothing reaches the core yet; a second write to the same register before the commit
        // replaces the first.
        a_.staged[index] = index == kPrlh ? value & 0xF : value;
        a_.staged_mask = static_cast<uint8_t>(a_.staged_mask | (1u << index));
        return;
    }
    }
}

} // namespace sim

namespace sim {

// Snapshots: the backup-domain core (counter, prescaler, alarm), the APB
// interface's copies and staged writes, the lines and the next event.
void Rtc::save(SnapshotWriter& out) const {
    // restore() must read these items in the same order.
    out.pod(c_);
    out.pod(a_);
    out.boolean(irq_.level());
    out.boolean(alarm_.level());
    clock_.save_event(out, event_);
}

void Rtc::restore(SnapshotReader& in) {
    in.pod(c_);
    in.pod(a_);
    irq_.restore_level(in.boolean());
    alarm_.restore_level(in.boolean());
    // The callback must do the same as the one in reschedule(), or the chain of events would end
    // after a restore.
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        catch_up();
        reschedule();
    });
}

} // namespace sim
