/*
 * Answers guest reads and writes of the System Control Space and tracks which exceptions are
 * enabled, pending and active. A guest access is checked for privilege, reduced to an aligned word
 * with a byte-lane mask and dispatched on its offset; peripherals come in through set_irq_line(),
 * the exception model through set_pending() and set_active(). These paths share the arrays in s_,
 * from which the most urgent pending exception and the active priority are computed on demand and
 * cached. Code that changes those arrays therefore has to drop the cache with invalidate(),
 * changed() or pended(); the last two also run the hooks.
 */
#include "sim/periph/system_control.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {
// Priority bytes keep only the four bits the STM32 implements.
constexpr uint8_t kPrioMask = 0xF0;
} // namespace

// Interrupts share the name "IRQ" without their line number; 7 to 10 and 13 give "reserved
// exception".
const char* exception_name(int n) {
    switch (n) {
    case exc::Reset:
        return "Reset";
    case exc::NMI:
        return "NMI";
    case exc::HardFault:
        return "HardFault";
    case exc::MemManage:
        return "MemManage";
    case exc::BusFault:
        return "BusFault";
    case exc::UsageFault:
        return "UsageFault";
    case exc::SVCall:
        return "SVCall";
    case exc::DebugMonitor:
        return "DebugMonitor";
    case exc::PendSV:
        return "PendSV";
    case exc::SysTick:
        return "SysTick";
    default:
        return n >= exc::FirstIrq ? "IRQ" : "reserved exception";
    }
}

SystemControl::SystemControl(VirtualClock& clock, Diagnostics* diag,
                             std::function<uint64_t()> cycle_now)
    : diag_(diag) {
    // The callback captures this, so the object must stay at its address while SysTick lives. A
    // SysTick request that finds the exception still pending is absorbed by set_pending().
    systick_ = std::make_unique<SysTick>(
        clock, [this] { set_pending(exc::SysTick, true); }, std::move(cycle_now));
}

// The saved levels also become the pending flags, but the enables are cleared, so no interrupt can
// be selected until the guest enables it again. No hook runs here.
void SystemControl::reset() {
    const auto lines = s_.line;
    s_ = State{};
    s_.line = lines;
    s_.pending = lines;
    invalidate();
    systick_->reset();
}

// A clear is refused only while the interrupt is inactive, so on entry to a handler with the line
// high, set_active(n, true) has to come before set_pending(n, false); in the other order the
// interrupt would stay pending.
void SystemControl::set_pending(int n, bool p) {
    if (s_.pending[n] == p)
        return;
    // A level input still high keeps its interrupt pending.
    if (!p && n >= exc::FirstIrq && s_.line[n] && !s_.active[n])
        return;
    s_.pending[n] = p;
    // pended() runs on_pend before it drops the cache, so the cache is dropped here first;
    // otherwise a hook asking highest_pending() would get the old answer.
    invalidate();
    if (p)
        pended();
    else
        changed();
}

// Changing the active flag alone runs no hook; on_pend and on_change follow only if the interrupt
// pends again.
void SystemControl::set_active(int n, bool a) {
    s_.active[n] = a;
    invalidate();
    // A level-sensitive interrupt whose line is still asserted when its
    // handler returns is pending again.
    if (!a && n >= exc::FirstIrq && s_.line[n] && !s_.pending[n]) {
        s_.pending[n] = true;
        pended();
    }
}

int SystemControl::active_count() const {
    int count = 0;
    for (int n = 1; n < exc::kCount; ++n)
        count += s_.active[n];
    return count;
}

// A rising level latches the pending flag, even while the handler is active. A falling level
// leaves it set, so a short pulse still gets its interrupt. Numbers outside 0..59 are ignored.
void SystemControl::set_irq_line(int irq, bool level) {
    if (irq < 0 || irq >= exc::kIrqCount)
        return;
    const int n = exc::FirstIrq + irq;
    if (s_.line[n] == level)
        return;
    s_.line[n] = level;
    if (level && !s_.pending[n]) {
        s_.pending[n] = true;
        invalidate();
        pended();
    }
}

bool SystemControl::fault_enabled(int n) const {
    switch (n) {
    case exc::MemManage:
        return (s_.shcsr >> 16) & 1;
    case exc::BusFault:
        return (s_.shcsr >> 17) & 1;
    case exc::UsageFault:
        return (s_.shcsr >> 18) & 1;
    default:
        return true;
    }
}

// The fixed priorities are negative, so they come before every configurable one, whose lowest
// value is 0.
int SystemControl::raw_priority(int n) const {
    if (n == exc::Reset)
        return -3;
    if (n == exc::NMI)
        return -2;
    if (n == exc::HardFault)
        return -1;
    return s_.prio[n] & kPrioMask;
}

// With PRIGROUP 5 the shift is 6, so 0x70 becomes 0x40; with PRIGROUP 7 the shift is 8 and every
// configurable priority becomes 0. Negative values return early because rounding would turn
// HardFault's -1 into -2 or lower and lose its order against NMI.
int SystemControl::priority(int n) const {
    const int raw = raw_priority(n);
    if (raw < 0)
        return raw;
    // PRIGROUP p splits the byte into group bits [7:p+1] and subpriority.
    const unsigned group_shift = s_.prigroup + 1;
    return raw >> group_shift << group_shift;
}

// 256 lies above any priority byte, so it masks nothing. The zero test comes after the mask but
// before grouping: 0x0F counts as no BASEPRI, while 0x40 with PRIGROUP 7 gives 0, not 256.
int SystemControl::basepri_priority(uint32_t basepri) const {
    const int raw = static_cast<int>(basepri & kPrioMask);
    if (raw == 0)
        return 256;
    const unsigned group_shift = s_.prigroup + 1;
    return raw >> group_shift << group_shift;
}

int SystemControl::find_active_priority() const {
    int prio = 256;
    for (int n = 1; n < exc::kCount; ++n)
        if (s_.active[n])
            prio = std::min(prio, priority(n));
    return prio;
}

// Comparing whole bytes orders by group first and subpriority second, since the group bits are the
// upper ones. Two interrupts at 0x40 with numbers 19 and 21 give 19. The result ignores what is
// active and whether a configurable fault is enabled, so the caller has to check those.
int SystemControl::find_highest_pending() const {
    int best = 0;
    int best_prio = 1 << 30;
    for (int n = 2; n < exc::kCount; ++n) {
        if (!s_.pending[n])
            continue;
        if (n >= exc::FirstIrq && !s_.enabled[n])
            continue;
        const int p = raw_priority(n);
        if (p < best_prio) { // lower number first on equal priority
            best_prio = p;
            best = n;
        }
    }
    return best;
}

uint32_t SystemControl::icsr() const {
    uint32_t v = 0;
    // VECTACTIVE is the exception being handled now: of the active ones, the
    // most urgent (a preempting exception is always more urgent).
    int best_prio = 1 << 30;
    int vectactive = 0;
    // With <= a tie goes to the higher number, the reverse of find_highest_pending().
    for (int n = 1; n < exc::kCount; ++n)
        if (s_.active[n] && priority(n) <= best_prio) {
            best_prio = priority(n);
            vectactive = n;
        }
    v |= static_cast<uint32_t>(vectactive) & 0x1FF;
    // Also set when nothing is active.
    if (active_count() <= 1)
        v |= 1u << 11; // RETTOBASE
    const int pend = highest_pending();
    v |= static_cast<uint32_t>(pend & 0x3FF) << 12;
    // Disabled interrupts count here, while VECTPENDING above leaves them out, so ISRPENDING can
    // be set with VECTPENDING at 0.
    for (int n = exc::FirstIrq; n < exc::kCount; ++n)
        if (s_.pending[n])
            v |= 1u << 22; // ISRPENDING
    if (s_.pending[exc::SysTick])
        v |= 1u << 26;
    if (s_.pending[exc::PendSV])
        v |= 1u << 28;
    if (s_.pending[exc::NMI])
        v |= 1u << 31;
    return v;
}

uint32_t SystemControl::read(uint32_t offset, unsigned size) {
    if (privileged && !privileged())
        throw BusFault("unprivileged read of the System Control Space at " +
                       hex8(0xE000E000 + offset));
    // The whole word is read even for a byte, so a narrow read has the side effects of a word
    // read, such as clearing COUNTFLAG in SysTick's CSR.
    const uint32_t word = read32(offset & ~3u);
    const unsigned shift = (offset & 3u) * 8;
    if (size == 4)
        return word;
    return (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void SystemControl::write(uint32_t offset, unsigned size, uint32_t value) {
    const bool stir_allowed = (offset & ~3u) == 0xF00 && ((s_.ccr >> 1) & 1);
    if (privileged && !privileged() && !stir_allowed)
        throw BusFault("unprivileged write to the System Control Space at " +
                       hex8(0xE000E000 + offset));
    const unsigned shift = (offset & 3u) * 8;
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((size == 1 ? 0xFFu : 0xFFFFu) << shift);
    // The value is moved to its byte lanes and the other lanes are zero: byte 0x40 at offset 0x402
    // becomes 0x00400000 with mask 0x00FF0000.
    write32(offset & ~3u, (value << shift) & mask, mask);
}

uint32_t SystemControl::read32(uint32_t o) {
    // Maps one flag register to 32 array entries. Offset 0x104 with base 0x100 starts at exception
    // 48, so bits 0 to 27 are IRQ 32 to 59; bits past the last interrupt read as 0.
    auto bits = [&](uint32_t base, const std::array<bool, exc::kCount>& a) {
        const int first = exc::FirstIrq + static_cast<int>((o - base) / 4) * 32;
        uint32_t v = 0;
        for (int i = 0; i < 32; ++i)
            if (first + i < exc::kCount && a[first + i])
                v |= 1u << i;
        return v;
    };
    if (o == 0x004)
        return 1;
    if (o == 0x008)
        return s_.actlr;
    if (o >= 0x010 && o < 0x020)
        return systick_->read(o - 0x010);
    if (o >= 0x100 && o < 0x120)
        return bits(0x100, s_.enabled);
    if (o >= 0x180 && o < 0x1A0)
        return bits(0x180, s_.enabled);
    if (o >= 0x200 && o < 0x220)
        return bits(0x200, s_.pending);
    if (o >= 0x280 && o < 0x2A0)
        return bits(0x280, s_.pending);
    if (o >= 0x300 && o < 0x320)
        return bits(0x300, s_.active);
    if (o >= 0x400 && o < 0x4F0) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int n = exc::FirstIrq + static_cast<int>(o - 0x400) + i;
            if (n < exc::kCount)
                v |= static_cast<uint32_t>(s_.prio[n]) << (8 * i);
        }
        return v;
    }
    switch (o) {
    case 0xD00:
        return 0x411FC231;
    case 0xD04:
        return icsr();
    case 0xD08:
        return s_.vtor;
    case 0xD0C:
        return 0xFA050000u | (s_.prigroup << 8);
    case 0xD10:
        return s_.scr;
    case 0xD14:
        return s_.ccr;
    case 0xD18:
    case 0xD1C:
    case 0xD20: {
        uint32_t v = 0;
        // The byte offset from 0xD18 plus 4 is the exception number, so 0xD23 is SysTick's, 15.
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(s_.prio[4 + static_cast<int>(o - 0xD18) + i]) << (8 * i);
        return v;
    }
    case 0xD24: {
        // Only the three enables are stored; the active and pending bits are built from the
        // arrays, so they can't disagree with them.
        uint32_t v = s_.shcsr & (7u << 16);
        if (s_.active[exc::MemManage])
            v |= 1u << 0;
        if (s_.active[exc::BusFault])
            v |= 1u << 1;
        if (s_.active[exc::UsageFault])
            v |= 1u << 3;
        if (s_.active[exc::SVCall])
            v |= 1u << 7;
        if (s_.active[exc::DebugMonitor])
            v |= 1u << 8;
        if (s_.active[exc::PendSV])
            v |= 1u << 10;
        if (s_.active[exc::SysTick])
            v |= 1u << 11;
        if (s_.pending[exc::UsageFault])
            v |= 1u << 12;
        if (s_.pending[exc::MemManage])
            v |= 1u << 13;
        if (s_.pending[exc::BusFault])
            v |= 1u << 14;
        if (s_.pending[exc::SVCall])
            v |= 1u << 15;
        return v;
    }
    case 0xD28:
        return s_.cfsr;
    case 0xD2C:
        return s_.hfsr;
    case 0xD30:
        return s_.dfsr;
    case 0xD34:
        return s_.mmfar;
    case 0xD38:
        return s_.bfar;
    case 0xD3C:
        return 0;
    case 0xD90: // MPU_TYPE: no MPU regions
        return 0;
    case 0xDF0: // DHCSR: no debugger has halting debug enabled
    case 0xDF4:
    case 0xDF8:
        return 0;
    case 0xDFC:
        return s_.demcr;
    case 0xF00:
        return 0;
    default:
        break;
    }
    if (o >= 0xD90 && o < 0xDC0) {
        if (diag_)
            diag_->unimplemented("the MPU (read at " + hex8(0xE000E000 + o) + ")");
        return 0;
    }
    if (diag_)
        diag_->guest_error("read of unknown System Control Space register at offset " + hex(o, 3));
    return 0;
}

void SystemControl::write32(uint32_t o, uint32_t v, uint32_t mask) {
    // Most of these registers feed the cached answers; any write drops them.
    invalidate();
    // Needs no mask, because unwritten lanes are zero and a zero bit changes nothing. Returns true
    // only if a clear flag was set, which is how the ISPR write tells a new request from a
    // repeated one.
    auto set_bits = [&](uint32_t base, std::array<bool, exc::kCount>& a, bool to) {
        const int first = exc::FirstIrq + static_cast<int>((o - base) / 4) * 32;
        bool pend = false;
        for (int i = 0; i < 32; ++i)
            if (((v >> i) & 1) && first + i < exc::kCount) {
                pend |= to && !a[first + i];
                a[first + i] = to;
            }
        return pend;
    };
    if (o == 0x008) {
        s_.actlr = v & 7;
        if (on_config)
            on_config();
        return;
    }
    if (o >= 0x010 && o < 0x020) {
        // SysTick registers are word registers; a narrower write merges
        // with the other lanes.
        if (mask != 0xFFFFFFFFu)
            v = (systick_->peek(o - 0x010) & ~mask) | v;
        systick_->write(o - 0x010, v);
        return;
    }
    if (o >= 0x100 && o < 0x120) {
        set_bits(0x100, s_.enabled, true);
        // Enabling may expose an interrupt that was already pending, so on_change runs but on_pend
        // does not.
        return changed();
    }
    if (o >= 0x180 && o < 0x1A0) {
        set_bits(0x180, s_.enabled, false);
        return changed();
    }
    if (o >= 0x200 && o < 0x220) {
        if (set_bits(0x200, s_.pending, true))
            return pended();
        return changed();
    }
    if (o >= 0x280 && o < 0x2A0) {
        set_bits(0x280, s_.pending, false);
        // A line still asserted keeps its interrupt pending.
        for (int n = exc::FirstIrq; n < exc::kCount; ++n)
            if (s_.line[n] && !s_.active[n])
                s_.pending[n] = true;
        return changed();
    }
    if (o >= 0x400 && o < 0x4F0) {
        for (int i = 0; i < 4; ++i) {
            const int n = exc::FirstIrq + static_cast<int>(o - 0x400) + i;
            // Here zero is a real value, so the mask must pick the lanes or a byte write would
            // wipe its neighbours. Writing 0xFF reads back as 0xF0, which shows software how many
            // bits exist.
            if (((mask >> (8 * i)) & 0xFF) && n < exc::kCount)
                s_.prio[n] = static_cast<uint8_t>(v >> (8 * i)) & kPrioMask;
        }
        return changed();
    }
    switch (o) {
    case 0xD04: {
        bool pend = false;
        if ((v & (1u << 31)) && !s_.pending[exc::NMI])
            pend = s_.pending[exc::NMI] = true;
        if ((v & (1u << 28)) && !s_.pending[exc::PendSV])
            pend = s_.pending[exc::PendSV] = true;
        // Tested after the set bit, so a write with both bits leaves PendSV clear; SysTick's pair
        // below works the same way.
        if (v & (1u << 27))
            s_.pending[exc::PendSV] = false;
        if ((v & (1u << 26)) && !s_.pending[exc::SysTick])
            pend = s_.pending[exc::SysTick] = true;
        if (v & (1u << 25))
            s_.pending[exc::SysTick] = false;
        if (pend)
            return pended();
        return changed();
    }
    case 0xD08:
        // Drops the low seven bits, so the table base is a multiple of 128: 0x08004010 is stored
        // as 0x08004000.
        s_.vtor = (s_.vtor & ~mask) | (v & 0x3FFFFF80u & mask);
        return;
    case 0xD0C:
        // The key is in the upper half, so only a full word write can carry it together with the
        // fields.
        if (mask != 0xFFFFFFFFu || (v >> 16) != 0x05FA) {
            if (diag_)
                diag_->guest_error("AIRCR written without the 0x05FA key; write ignored");
            return;
        }
        s_.prigroup = (v >> 8) & 7;
        // A new PRIGROUP regroups every configurable priority, which can change what may preempt.
        changed();
        if ((v & (1u << 2)) && on_reset_request)
            on_reset_request();
        if (v & 3u && diag_)
            diag_->unimplemented("AIRCR.VECTRESET / VECTCLRACTIVE (debug-only local reset)");
        return;
    case 0xD10:
        s_.scr = (s_.scr & ~mask) | (v & 0x16 & mask);
        return;
    case 0xD14:
        s_.ccr = (s_.ccr & ~mask) | (v & 0x31B & mask);
        if (on_config)
            on_config();
        return;
    case 0xD18:
    case 0xD1C:
    case 0xD20:
        for (int i = 0; i < 4; ++i)
            if ((mask >> (8 * i)) & 0xFF)
                s_.prio[4 + static_cast<int>(o - 0xD18) + i] =
                    static_cast<uint8_t>(v >> (8 * i)) & kPrioMask;
        return changed();
    case 0xD24:
        s_.shcsr = (s_.shcsr & ~mask) | (v & (7u << 16) & mask);
        return changed();
    case 0xD28:
        // Writing ones clears: only bits written as 1 in the lanes accessed go to 0, so the guest
        // can acknowledge one fault and keep the others.
        s_.cfsr &= ~(v & mask);
        return;
    case 0xD2C:
        s_.hfsr &= ~(v & mask);
        return;
    case 0xD30:
        s_.dfsr &= ~(v & mask);
        return;
    case 0xD34:
        s_.mmfar = (s_.mmfar & ~mask) | (v & mask);
        return;
    case 0xD38:
        s_.bfar = (s_.bfar & ~mask) | (v & mask);
        return;
    case 0xDF0: // DHCSR: writes need the debug key and a debugger
    case 0xDF4:
    case 0xDF8:
        return;
    case 0xDFC:
        s_.demcr = (s_.demcr & ~mask) | (v & 0x010F07F1u & mask);
        if (on_config)
            on_config();
        return;
    case 0xF00: {
        // The value is an IRQ number, not an exception number: writing 3 pends exception 19. The
        // interrupt needn't be enabled; numbers past the last line and interrupts already pending
        // do nothing.
        const int n = exc::FirstIrq + static_cast<int>(v & 0x1FF);
        if (n < exc::kCount && !s_.pending[n]) {
            s_.pending[n] = true;
            pended();
        }
        return;
    }
    default:
        break;
    }
    if (o >= 0xD90 && o < 0xDC0) {
        if (diag_)
            diag_->unimplemented("the MPU (write to " + hex8(0xE000E000 + o) + ")");
        return;
    }
    if (diag_)
        diag_->guest_error("write to unknown System Control Space register at offset " + hex(o, 3));
}

} // namespace sim

namespace sim {

// The order, s_ and then SysTick, must match restore(). The cached answers are left out because
// restore() drops them.
void SystemControl::save(SnapshotWriter& out) const {
    out.pod(s_);
    systick_->save(out);
}

// The NVIC's and SCB's registers and the SysTick counter; the machine
// re-reads the exception state it caches (config_changed) after the restore.
void SystemControl::restore(SnapshotReader& in) {
    in.pod(s_);
    // The cache still describes the state before the restore.
    invalidate();
    systick_->restore(in);
}

} // namespace sim
