#include "sim/periph/systick.h"

namespace sim {

namespace {
constexpr uint64_t kNone = ~uint64_t{0};
constexpr uint32_t kMask24 = 0x00FFFFFF;
} // namespace

SysTick::SysTick(VirtualClock& clock, std::function<void()> pend,
                 std::function<uint64_t()> cycle_now)
    : clock_(clock), pend_(std::move(pend)), cycle_now_(std::move(cycle_now)) {
    clock_.on_rate_change([this] { schedule(); });
}

SysTick::~SysTick() {
    clock_.cancel(event_);
}

void SysTick::reset() {
    clock_.cancel(event_);
    event_ = 0;
    csr_ = rvr_ = cvr_ = 0;
    countflag_ = false;
    start_tick_ = flag_checked_ = 0;
    start_zero_flags_ = false;
}

// Edge k (k >= 1) after the start: from cvr_ the counter steps down to 0 at
// edge cvr_, then reloads RVR at the next edge and reaches 0 again every
// RVR + 1 edges. A start at 0 reloads at the first edge.
uint32_t SysTick::value_at(uint64_t tick) const {
    if (!(csr_ & kEnable) || tick <= start_tick_)
        return cvr_;
    const uint64_t k = tick - start_tick_;
    if (k <= cvr_)
        return static_cast<uint32_t>(cvr_ - k);
    if (rvr_ == 0)
        return 0;
    const uint64_t period = uint64_t{rvr_} + 1;
    const uint64_t j = (k - cvr_ - 1) % period;
    return static_cast<uint32_t>(rvr_ - j);
}

uint64_t SysTick::next_zero_after(uint64_t tick) const {
    if (!(csr_ & kEnable))
        return kNone;
    const uint64_t first = start_tick_ + cvr_; // the counter reaches 0 here
    if (cvr_ > 0 && tick < first)
        return first;
    if (rvr_ == 0)
        return kNone;
    const uint64_t period = uint64_t{rvr_} + 1;
    const uint64_t from = tick < first ? first : tick;
    const uint64_t m = (from - first) / period + 1;
    return first + m * period;
}

void SysTick::collect_flag() {
    const uint64_t now = now_tick();
    if (now <= flag_checked_)
        return;
    const uint64_t z = next_zero_after(flag_checked_);
    if (z != kNone && z <= now)
        countflag_ = true;
    flag_checked_ = now;
}

void SysTick::rebase() {
    collect_flag();
    const uint64_t now = now_tick();
    cvr_ = value_at(now);
    start_tick_ = now;
    flag_checked_ = now;
}

uint32_t SysTick::current() const {
    return value_at(now_tick());
}

bool SysTick::countflag_clear() const {
    if (countflag_)
        return false;
    if (!(csr_ & kEnable))
        return true;
    if (event_ == 0)
        return false; // the flag would rise with no event to say so
    const uint64_t z = next_zero_after(flag_checked_);
    return z == kNone || z > now_tick();
}

// An event at the next wrap: always with TICKINT (it pends the exception),
// and without it once CSR has been read with COUNTFLAG clear, so that a
// loop polling the flag waits for an event (and is fast-forwarded to it)
// while a SysTick nobody polls costs nothing.
void SysTick::schedule(bool for_flag) {
    clock_.cancel(event_);
    event_ = 0;
    if (!(csr_ & kEnable) || (!(csr_ & kTickInt) && !for_flag))
        return;
    const uint64_t z = next_zero_after(now_tick());
    if (z == kNone)
        return;
    event_ = clock_.schedule_at(clock_.time_at_cycle(cycle_of(z)), [this] { fire(); });
}

void SysTick::fire() {
    event_ = 0;
    collect_flag();
    countflag_ = true;
    if (csr_ & kTickInt)
        pend_();
    schedule(false);
}

void SysTick::save(SnapshotWriter& out) const {
    out.u32(csr_);
    out.u32(rvr_);
    out.u32(cvr_);
    out.boolean(countflag_);
    out.u64(start_tick_);
    out.boolean(start_zero_flags_);
    out.u64(flag_checked_);
    clock_.save_event(out, event_);
}

void SysTick::restore(SnapshotReader& in) {
    csr_ = in.u32();
    rvr_ = in.u32();
    cvr_ = in.u32();
    countflag_ = in.boolean();
    start_tick_ = in.u64();
    start_zero_flags_ = in.boolean();
    flag_checked_ = in.u64();
    event_ = clock_.restore_event(in, [this] { fire(); });
}

uint32_t SysTick::peek(uint32_t offset) const {
    switch (offset) {
    case 0x0:
        return csr_ | (countflag_ ? kCountFlag : 0);
    case 0x4:
        return rvr_;
    case 0x8:
        return current();
    case 0xC:
        return kCalib;
    default:
        return 0;
    }
}

// As peek(), but a read of CSR clears COUNTFLAG.
uint32_t SysTick::read(uint32_t offset) {
    if (offset != 0x0)
        return peek(offset);
    collect_flag();
    const uint32_t v = peek(0x0);
    countflag_ = false;
    if (!(v & kCountFlag) && event_ == 0)
        schedule(true);
    return v;
}

void SysTick::write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x0: {
        rebase();
        csr_ = value & (kEnable | kTickInt | kClkSource);
        // Counting goes on from the value now, in the (new) clock's edges.
        start_tick_ = flag_checked_ = now_tick();
        break;
    }
    case 0x4:
        rebase();
        rvr_ = value & kMask24;
        break;
    case 0x8:
        rebase();
        cvr_ = 0;
        countflag_ = false;
        break;
    default:
        return;
    }
    schedule();
}

} // namespace sim
