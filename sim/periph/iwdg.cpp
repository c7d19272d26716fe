/*
 * Models a watchdog down-counter without stepping it: the state holds a count and the time at
 * which that count was reached, and the run-out time is worked out from the two. Guest reads and
 * writes first pass through settle(), which brings PR and RLR up to the present, and then reach
 * the register code. Starting, reloading or writing PR moves the single clock event. When it
 * fires, expire() latches the run-out and calls on_timeout; no new event is made after that until
 * reset() clears the state or restore() replaces it.
 */
#include "sim/periph/iwdg.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <algorithm>

namespace sim {

namespace {

using u128 = unsigned __int128;
constexpr Picoseconds kPsPerSecond = 1'000'000'000'000ULL;

constexpr uint32_t kKeyUnlock = 0x5555;
constexpr uint32_t kKeyReload = 0xAAAA;
constexpr uint32_t kKeyStart = 0xCCCC;
constexpr uint32_t kPvu = 1u << 0;
constexpr uint32_t kRvu = 1u << 1;

uint32_t divider(uint32_t pr) {
    return 4u << std::min<uint32_t>(pr & 7, 6);
}

// The time `ticks` prescaled counter ticks take.
Picoseconds span(uint32_t pr, uint64_t ticks, uint32_t lsi_hz) {
    // The product is formed in 128 bits before the division, which rounds down. With PR = 0 at 40
    // kHz one tick is 4 * 10^12 / 40000 = 10^8 ps, or 100 us.
    return static_cast<Picoseconds>(static_cast<u128>(ticks) * divider(pr) * kPsPerSecond / lsi_hz);
}

// Whole ticks in `dt`.
uint64_t ticks_in(uint32_t pr, Picoseconds dt, uint32_t lsi_hz) {
    return static_cast<uint64_t>(static_cast<u128>(dt) * lsi_hz /
                                 (static_cast<u128>(divider(pr)) * kPsPerSecond));
}

} // namespace

// The rate is a divisor in span() and in the crossing time, so 0 is raised to 1.
Iwdg::Iwdg(VirtualClock& clock, Diagnostics* diag, uint32_t lsi_hz)
    : clock_(clock), diag_(diag), lsi_hz_(std::max<uint32_t>(lsi_hz, 1)) {}

Iwdg::~Iwdg() {
    // The scheduled callback captures this, so it must not outlive the object.
    clock_.cancel(event_);
}

void Iwdg::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error("IWDG: " + text);
}

void Iwdg::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved("IWDG: " + text);
}

Picoseconds Iwdg::timeout(uint32_t pr, uint32_t rlr, uint32_t lsi_hz) {
    return span(pr, (rlr & 0xFFF) + 1ull, std::max<uint32_t>(lsi_hz, 1));
}

void Iwdg::reset() {
    clock_.cancel(event_);
    event_ = 0;
    s_ = State{};
}

// Needs no settle() first: a prescaler still on its way is allowed for through pr_at, so the
// crossing needs no event of its own.
Picoseconds Iwdg::deadline() const {
    if (!s_.running || s_.expired)
        return VirtualClock::kNever;
    const Picoseconds plain = s_.since + span(s_.pr, s_.count + 1ull, lsi_hz_);
    if (!s_.pr_pending || plain <= s_.pr_at)
        return plain;
    // The new prescaler takes over at the last tick before it has crossed.
    const uint64_t k = ticks_in(s_.pr, s_.pr_at - s_.since, lsi_hz_);
    // PR 0 to 1 written at `since` with count 4095, at 40 kHz: the crossing ends after 125 us, so
    // k = 1 and the boundary is at 100 us. The other 4095 ticks take 200 us each, 819.1 ms in all.
    const Picoseconds boundary = s_.since + span(s_.pr, k, lsi_hz_);
    return boundary + span(s_.pr_new, s_.count - k + 1, lsi_hz_);
}

void Iwdg::apply_prescaler() {
    if (s_.running) {
        // Rebases count and since to the last old-rate tick, as deadline() does. The clamp keeps
        // count from wrapping below 0 when more ticks have passed than were left.
        const uint64_t k =
            std::min<uint64_t>(ticks_in(s_.pr, s_.pr_at - s_.since, lsi_hz_), s_.count);
        s_.since += span(s_.pr, k, lsi_hz_);
        s_.count -= static_cast<uint32_t>(k);
    }
    s_.pr = s_.pr_new;
    s_.pr_pending = false;
}

// Has to run before a register access uses the state. It also ensures that a prescaler still
// pending has pr_at later than now, so a reload cannot move since past pr_at.
void Iwdg::settle(Picoseconds now) {
    if (s_.pr_pending && now >= s_.pr_at)
        apply_prescaler();
    if (s_.rlr_pending && now >= s_.rlr_at) {
        s_.rlr = s_.rlr_new;
        s_.rlr_pending = false;
    }
}

void Iwdg::reschedule() {
    clock_.cancel(event_);
    event_ = 0;
    const Picoseconds d = deadline();
    if (d == VirtualClock::kNever)
        return;
    // The deadline can lie in the past: with count 0, going from /256 to /4 at 5 ms into a 6.4 ms
    // tick puts it 0.1 ms after that tick began. The event then falls due now.
    event_ = clock_.schedule_at(std::max(d, clock_.event_now()), [this] {
        // Forgotten before expire(), since on_timeout may lead to reset(), which cancels event_.
        event_ = 0;
        expire();
    });
}

void Iwdg::expire() {
    s_.expired = true;
    if (diag_)
        diag_->info("IWDG: the counter ran out (no reload in time): system reset");
    if (on_timeout)
        on_timeout();
}

uint32_t Iwdg::read(uint32_t offset, unsigned size) {
    settle(clock_.event_now());
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

void Iwdg::write(uint32_t offset, unsigned size, uint32_t value) {
    settle(clock_.event_now());
    if (size == 1)
        guest_error("8-bit write at offset " + hex(offset) +
                    " (half-word or word accesses only; the bridge repeats the byte)");
    write_reg(offset & ~3u, apb_widen(size, value));
}

uint32_t Iwdg::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return 0; // KR is write-only
    case 0x04:
        return s_.pr;
    case 0x08:
        return s_.rlr;
    case 0x0C:
        return (s_.pr_pending ? kPvu : 0) | (s_.rlr_pending ? kRvu : 0);
    default:
        guest_error("read of unknown offset " + hex(offset));
        return 0;
    }
}

void Iwdg::write_reg(uint32_t offset, uint32_t value) {
    const uint32_t low = value & 0xFFFF;
    // Rounded up, so that the crossing never ends before five full LSI cycles.
    const Picoseconds crossing =
        (kCrossingLsiCycles * kPsPerSecond + lsi_hz_ - 1) / lsi_hz_; // 125 us at 40 kHz
    switch (offset) {
    case 0x00:
        write_key(low);
        return;
    case 0x04:
    case 0x08: {
        const bool is_pr = offset == 0x04;
        const char* reg = is_pr ? "PR" : "RLR";
        const uint32_t valid = is_pr ? 0x7u : 0xFFFu;
        if (!s_.unlocked) {
            guest_error(std::string(reg) + " written while write-protected (write 0x5555 to KR "
                                           "first; ignored)");
            return;
        }
        if (low & ~valid)
            reserved_bits(std::string(reg) + " write sets reserved bits");
        if (is_pr ? s_.pr_pending : s_.rlr_pending) {
            guest_error(std::string(reg) + " written while " + (is_pr ? "PVU" : "RVU") +
                        " is set (the previous value is still crossing; ignored)");
            return;
        }
        const Picoseconds at = clock_.event_now() + crossing;
        if (is_pr) {
            s_.pr_pending = true;
            s_.pr_new = low & valid;
            s_.pr_at = at;
            // Only PR moves the deadline; a new RLR has no effect on the running count until the
            // next reload.
            reschedule();
        } else {
            s_.rlr_pending = true;
            s_.rlr_new = low & valid;
            s_.rlr_at = at;
        }
        return;
    }
    case 0x0C:
        guest_error("write to read-only SR");
        return;
    default:
        guest_error("write to unknown offset " + hex(offset));
        return;
    }
}

void Iwdg::write_key(uint32_t key) {
    s_.unlocked = key == kKeyUnlock;
    switch (key) {
    case kKeyUnlock:
        return;
    case kKeyReload:
        // Takes RLR as it reads now, not a value still crossing. Before the start this also sets
        // the count from which the watchdog will begin.
        s_.count = s_.rlr;
        s_.since = clock_.event_now();
        reschedule();
        return;
    case kKeyStart:
        // A repeated start key must not move since, or it would act as a reload.
        if (!s_.running) {
            s_.running = true;
            s_.since = clock_.event_now();
            reschedule();
        }
        return;
    default:
        guest_error("KR written with " + hex4(key) +
                    ", not a key (PR and RLR are write-protected again)");
        return;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the pending run-out.
void Iwdg::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.u32(lsi_hz_);
    clock_.save_event(out, event_);
}

void Iwdg::restore(SnapshotReader& in) {
    in.pod(s_);
    lsi_hz_ = in.u32();
    // The callback is supplied anew and must do the same as the one in reschedule().
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        expire();
    });
}

} // namespace sim
