// The Cortex-M3 System Control Space at 0xE000E000: the NVIC, the system
// control block (SCB), SysTick (sim/periph/systick.h) and the core-debug
// registers software uses (DHCSR, DEMCR), after the ARMv7-M Architecture
// Reference Manual.
//
// Models: enable, pending, active state and the request inputs of the 60
// interrupt lines of an STM32F10x high-density part (IRQ 0..59), and the
// system exceptions; 4-bit priorities (the upper nibble of each priority
// byte, as the STM32 implements them) split into group priority and
// subpriority by AIRCR.PRIGROUP; ICSR's pend/clear bits and its read-only
// VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING; VTOR; AIRCR with its key
// (SYSRESETREQ asks the board for a system reset); SCR (SLEEPONEXIT,
// SLEEPDEEP, SEVONPEND, used by the machine's sleep); CCR (STKALIGN,
// DIV_0_TRP, UNALIGN_TRP, NONBASETHRDENA, USERSETMPEND, BFHFNMIGN); ACTLR
// (DISDEFWBUF makes stores' bus faults precise); SHPR1..3; SHCSR's fault
// enables and its active and pending bits; the fault status registers
// CFSR/HFSR/DFSR/BFAR/MMFAR, written by the exception model and cleared by
// the guest writing ones; STIR; DEMCR (TRCENA gates the DWT); DHCSR reads
// with no debugger halting the core (C_DEBUGEN clear: the GDB server halts
// the simulation, not the core's debug logic).
// The Interrupt Controller Type register says 64 lines (ICTR = 1).
//
// Interrupt request inputs are levels (set_irq_line): while a line is high
// its interrupt is pending; clearing the pending bit does not hold against a
// high line; a line still high when its handler returns pends it again.
//
// Accesses from unprivileged thread mode are bus errors, as on the chip,
// except STIR when CCR.USERSETMPEND is set.
//
// Does not model: the MPU (0xE000ED90, reads as no regions: MPU_TYPE = 0),
// the debug halting registers' effects (DCRSR/DCRDR), AIRCR.VECTRESET and
// VECTCLRACTIVE (debug-only), SHCSR writes of active bits.
// The decision of which exception to take and the entry/return sequences are
// the machine's (sim/core/exceptions.cpp); this model keeps the state.
//
// Register map (offsets from 0xE000E000):
//   0x004 ICTR   RO  0x00000001 (64 interrupt lines implemented)
//   0x008 ACTLR  reset 0: 0 DISMCYCINT, 1 DISDEFWBUF, 2 DISFOLD
//   0x010..0x01F SysTick (CSR, RVR, CVR, CALIB)
//   0x100..0x104 ISER0..1, 0x180.. ICER, 0x200.. ISPR, 0x280.. ICPR, 0x300.. IABR (RO)
//   0x400..0x43B IPR (byte-accessible priorities of IRQ 0..59)
//   0xD00 CPUID  RO  0x411FC231 (Cortex-M3 r1p1)
//   0xD04 ICSR, 0xD08 VTOR, 0xD0C AIRCR (reads 0xFA05xxxx), 0xD10 SCR,
//   0xD14 CCR (reset 0x00000000 on r1p1: STKALIGN clear),
//   0xD18..0xD23 SHPR1..3, 0xD24 SHCSR, 0xD28 CFSR, 0xD2C HFSR, 0xD30 DFSR,
//   0xD34 MMFAR, 0xD38 BFAR, 0xD3C AFSR, 0xD90 MPU_TYPE (0)
//   0xDF0 DHCSR, 0xDF4 DCRSR, 0xDF8 DCRDR, 0xDFC DEMCR
//   0xF00 STIR   WO
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/periph/systick.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace sim {

// Exception numbers of the ARMv7-M exception model.
namespace exc {
constexpr int Reset = 1, NMI = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
              SVCall = 11, DebugMonitor = 12, PendSV = 14, SysTick = 15, FirstIrq = 16;
constexpr int kIrqCount = 60;
constexpr int kCount = FirstIrq + kIrqCount;
} // namespace exc

// Fault status bits (CFSR = UFSR:BFSR:MMFSR, HFSR).
namespace fsr {
constexpr uint32_t kIaccviol = 1u << 0, kDaccviol = 1u << 1, kMunstkerr = 1u << 3,
                   kMstkerr = 1u << 4, kMmarvalid = 1u << 7;
constexpr uint32_t kIbuserr = 1u << 8, kPreciserr = 1u << 9, kImpreciserr = 1u << 10,
                   kUnstkerr = 1u << 11, kStkerr = 1u << 12, kBfarvalid = 1u << 15;
constexpr uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18,
                   kNocp = 1u << 19, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
constexpr uint32_t kVecttbl = 1u << 1, kForced = 1u << 30, kDebugevt = 1u << 31;
} // namespace fsr

const char* exception_name(int n);

class SystemControl : public Peripheral {
public:
    // `cycle_now` gives the core cycle of the access being served (SysTick's
    // counter is read exactly inside a translated block).
    SystemControl(VirtualClock& clock, Diagnostics* diag, std::function<uint64_t()> cycle_now);

    const char* name() const override { return "SCS"; }
    // Reads are pure but SysTick's: CVR counts, and CSR clears COUNTFLAG
    // (a read while it is clear changes nothing, and only SysTick's event
    // at the next wrap sets it).
    bool stable_read(uint32_t offset) const override {
        if (privileged && !privileged())
            return false;
        if ((offset & ~3u) == 0x010)
            return systick_->countflag_clear();
        return (offset & ~3u) != 0x018;
    }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Core reset. The interrupt request inputs are the peripherals' to drive
    // and keep their levels; an input that is still high pends again.
    void reset() override;

    // --- used by the exception model ---
    bool pending(int n) const { return s_.pending[n]; }
    bool active(int n) const { return s_.active[n]; }
    void set_pending(int n, bool p);
    void set_active(int n, bool a);
    int active_count() const;
    bool irq_enabled(int irq) const { return s_.enabled[exc::FirstIrq + irq]; }
    bool enabled(int n) const { return n < exc::FirstIrq || s_.enabled[n]; }
    // The interrupt request line of IRQ `irq` (0..59), as a peripheral drives
    // it (see the header comment).
    void set_irq_line(int irq, bool level);
    bool irq_input(int irq) const { return s_.line[exc::FirstIrq + irq]; }
    // Is a configurable fault (MemManage, BusFault, UsageFault) enabled?
    bool fault_enabled(int n) const;
    // Group priority of exception n (lower is more urgent): Reset -3, NMI -2,
    // HardFault -1, the others their priority byte with the subpriority bits
    // cleared. What preemption compares.
    int priority(int n) const;
    // The whole priority byte (group and subpriority): what orders pending
    // exceptions of the same group priority.
    int raw_priority(int n) const;
    // Group priority that a BASEPRI value gives (0: none, 256 returned).
    int basepri_priority(uint32_t basepri) const;
    uint32_t vtor() const { return s_.vtor; }
    bool stack_align8() const { return (s_.ccr >> 9) & 1; }
    bool div0_trap() const { return (s_.ccr >> 4) & 1; }
    bool unaligned_trap() const { return (s_.ccr >> 3) & 1; }
    bool nonbase_thread_enable() const { return s_.ccr & 1; }
    bool sleep_on_exit() const { return (s_.scr >> 1) & 1; }
    bool sleep_deep() const { return (s_.scr >> 2) & 1; }
    bool sev_on_pend() const { return (s_.scr >> 4) & 1; }
    bool precise_stores() const { return (s_.actlr >> 1) & 1; } // ACTLR.DISDEFWBUF
    bool trace_enabled() const { return (s_.demcr >> 24) & 1; } // DEMCR.TRCENA

    // Fault status, as the exception model records a fault.
    void record_fault(uint32_t cfsr_bits) { s_.cfsr |= cfsr_bits; }
    void record_bus_fault_address(uint32_t address) {
        s_.cfsr |= fsr::kBfarvalid;
        s_.bfar = address;
    }
    void record_mem_fault_address(uint32_t address) {
        s_.cfsr |= fsr::kMmarvalid;
        s_.mmfar = address;
    }
    void record_hard_fault(uint32_t hfsr_bits) { s_.hfsr |= hfsr_bits; }
    void record_debug_event(uint32_t dfsr_bits) { s_.dfsr |= dfsr_bits; }
    uint32_t cfsr() const { return s_.cfsr; }
    uint32_t hfsr() const { return s_.hfsr; }
    uint32_t bfar() const { return s_.bfar; }
    uint32_t mmfar() const { return s_.mmfar; }

    // The pending exception that comes first (the most urgent priority, then
    // the lowest number) among enabled interrupts and pending system
    // exceptions, or 0. Asked between every two runs of the core: kept
    // until the pending, enable or priority state changes.
    int highest_pending() const {
        if (!pending_valid_) {
            highest_pending_ = find_highest_pending();
            pending_valid_ = true;
        }
        return highest_pending_;
    }
    // The most urgent group priority among the active exceptions (256 with
    // none active): the execution priority before the mask registers. Kept
    // until the active state or a priority changes.
    int active_priority() const {
        if (!active_valid_) {
            active_priority_ = find_active_priority();
            active_valid_ = true;
        }
        return active_priority_;
    }

    SysTick& systick() { return *systick_; }

    // Raised whenever pending/enable/priority state changes, so the machine
    // looks for an exception to take; on_pend when an exception becomes
    // pending (SEVONPEND). SYSRESETREQ calls on_reset_request. CCR and
    // ACTLR changes call on_config (the machine re-arms its traps).
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;

    std::function<void()> on_change;
    std::function<void()> on_pend;
    std::function<void()> on_reset_request;
    std::function<void()> on_config;
    // True while the core runs privileged (handler mode, or thread mode
    // with CONTROL.nPRIV clear). Unset: privileged.
    std::function<bool()> privileged;

private:
    struct State {
        std::array<bool, exc::kCount> enabled{};
        std::array<bool, exc::kCount> pending{};
        std::array<bool, exc::kCount> active{};
        std::array<bool, exc::kCount> line{};    // interrupt request inputs
        std::array<uint8_t, exc::kCount> prio{}; // raw byte per exception (4..15, IRQs)
        uint32_t vtor = 0;
        uint32_t prigroup = 0;
        uint32_t scr = 0;
        uint32_t ccr = 0;
        uint32_t actlr = 0;
        uint32_t shcsr = 0;
        uint32_t cfsr = 0;
        uint32_t hfsr = 0;
        uint32_t dfsr = 0;
        uint32_t mmfar = 0;
        uint32_t bfar = 0;
        uint32_t demcr = 0;
    };

    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value, uint32_t byte_mask);
    uint32_t icsr() const;
    int find_highest_pending() const;
    int find_active_priority() const;
    // Every change of the state the two answers above come from goes
    // through one of these (or invalidate()).
    void invalidate() { pending_valid_ = active_valid_ = false; }
    void changed() {
        invalidate();
        if (on_change)
            on_change();
    }
    void pended() {
        if (on_pend)
            on_pend();
        changed();
    }

    Diagnostics* diag_;
    State s_;
    mutable int highest_pending_ = 0, active_priority_ = 256;
    mutable bool pending_valid_ = false, active_valid_ = false;
    std::unique_ptr<SysTick> systick_;
};

} // namespace sim
