// The Cortex-M3 System Control Space at 0xE000E000: the NVIC, the system
// control block (SCB) and the SysTick registers.
//
// Models: interrupt enable, pending and active state for the 60 interrupt
// lines of an STM32F10x high-density part (IRQ 0..59) and for the system
// exceptions; 4-bit priorities (the upper nibble of each priority byte, as
// the STM32 implements them) with PRIGROUP; ICSR's pend/clear bits and its
// read-only VECTACTIVE/VECTPENDING/ISRPENDING fields; VTOR; AIRCR with its key
// (SYSRESETREQ asks the board for a reset); SHCSR's fault enables; the fault
// status registers CFSR/HFSR/BFAR/MMFAR, written by the exception model and
// cleared by the guest writing ones; CCR (STKALIGN); STIR.
// Does not model: SysTick counting (the registers are stored; enabling the
// counter is reported as unimplemented), the MPU, debug registers, sleep.
// The decision of which exception to take and the entry/return sequences are
// the machine's (sim/core/exceptions.cpp); this model only keeps the state.
//
// Register map (offsets from 0xE000E000):
//   0x004 ICTR   RO  0x00000001 (64 interrupt lines implemented)
//   0x010 SYST_CSR, 0x014 RVR, 0x018 CVR, 0x01C CALIB (0x40002328: 9000 at 72/8)
//   0x100..0x104 ISER0..1, 0x180.. ICER, 0x200.. ISPR, 0x280.. ICPR, 0x300.. IABR (RO)
//   0x400..0x43B IPR (byte-accessible priorities of IRQ 0..59)
//   0xD00 CPUID  RO  0x411FC231 (Cortex-M3 r1p1)
//   0xD04 ICSR, 0xD08 VTOR, 0xD0C AIRCR (reads 0xFA05xxxx), 0xD10 SCR,
//   0xD14 CCR (reset 0x00000000 on r1p1: STKALIGN clear),
//   0xD18..0xD23 SHPR1..3, 0xD24 SHCSR, 0xD28 CFSR, 0xD2C HFSR, 0xD30 DFSR,
//   0xD34 MMFAR, 0xD38 BFAR, 0xD3C AFSR
//   0xF00 STIR   WO
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

// Exception numbers of the ARMv7-M exception model.
namespace exc {
constexpr int Reset = 1, NMI = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
              SVCall = 11, DebugMonitor = 12, PendSV = 14, SysTick = 15, FirstIrq = 16;
constexpr int kIrqCount = 60;
constexpr int kCount = FirstIrq + kIrqCount;
} // namespace exc

class SystemControl : public Peripheral {
public:
    explicit SystemControl(Diagnostics* diag = nullptr) : diag_(diag) {}

    const char* name() const override { return "SCS"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Core reset. The interrupt request inputs are the peripherals' to drive
    // and keep their levels; an input that is still high pends again.
    void reset() {
        const auto lines = s_.line;
        s_ = State{};
        s_.line = lines;
        s_.pending = lines;
    }

    // --- used by the exception model ---
    bool pending(int n) const { return s_.pending[n]; }
    bool active(int n) const { return s_.active[n]; }
    void set_pending(int n, bool p) {
        s_.pending[n] = p;
        changed();
    }
    void set_active(int n, bool a) {
        s_.active[n] = a;
        // A level-sensitive interrupt whose line is still asserted when its
        // handler returns is pending again.
        if (!a && n >= exc::FirstIrq && s_.line[n] && !s_.pending[n]) {
            s_.pending[n] = true;
            changed();
        }
    }
    // The interrupt request line of IRQ `irq` (0..59), as a peripheral drives
    // it. The NVIC samples it as a level: while it is high the interrupt is
    // pending (clearing the pending bit does not hold against it), and a line
    // still high at the handler's return pends it again.
    void set_irq_line(int irq, bool level);
    bool irq_line(int irq) const { return s_.line[exc::FirstIrq + irq]; }
    bool irq_enabled(int irq) const { return s_.enabled[irq]; }
    // Is a configurable fault (MemManage, BusFault, UsageFault) enabled?
    bool fault_enabled(int n) const;
    // Group priority of exception n (lower is more urgent); Reset -3, NMI -2,
    // HardFault -1.
    int priority(int n) const;
    uint32_t vtor() const { return s_.vtor; }
    bool stack_align8() const { return (s_.ccr >> 9) & 1; }

    // Fault status, as the exception model records a fault.
    void record_bus_fault(uint8_t bfsr_bits, bool address_valid, uint32_t address);
    void record_usage_fault(uint16_t ufsr_bits);
    void record_forced_hardfault() { s_.hfsr |= 1u << 30; }
    uint32_t cfsr() const { return s_.cfsr; }
    uint32_t hfsr() const { return s_.hfsr; }

    // The highest-priority pending exception that is allowed to run (enabled
    // interrupt, or any pending system exception), or 0.
    int highest_pending() const;

    // Raised whenever pending/enable state changes, so the machine looks for
    // an exception to take. SYSRESETREQ calls on_reset_request.
    std::function<void()> on_change;
    std::function<void()> on_reset_request;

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
        uint32_t shcsr = 0;
        uint32_t cfsr = 0;
        uint32_t hfsr = 0;
        uint32_t dfsr = 0;
        uint32_t mmfar = 0;
        uint32_t bfar = 0;
        uint32_t syst_csr = 0, syst_rvr = 0, syst_cvr = 0;
    };

    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value, uint32_t byte_mask);
    uint32_t icsr() const;
    void changed() {
        if (on_change)
            on_change();
    }

    Diagnostics* diag_;
    State s_;
};

} // namespace sim
