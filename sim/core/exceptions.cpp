// The ARMv7-M exception model for the emulated Cortex-M3.
//
// The CPU library executes instructions only; everything an M-profile core
// does around an exception is done here, following the ARMv7-M Architecture
// Reference Manual:
//   - entry: the eight-word frame (r0-r3, r12, lr, return address, xPSR) is
//     pushed on the current stack, realigned to eight bytes when CCR.STKALIGN
//     is set (bit 9 of the stacked xPSR records it); LR receives EXC_RETURN
//     (0xFFFFFFF1 from handler mode, 0xFFFFFFF9 from thread mode on MSP); IPSR
//     takes the exception number; the PC is fetched from the vector table at
//     VTOR. Costs 12 cycles.
//   - return: a branch to EXC_RETURN in handler mode pops the frame, restores
//     IPSR from the stacked xPSR, deactivates the exception. Costs 10 cycles.
//   - priority: an exception preempts when its group priority is more urgent
//     than the execution priority (active exceptions, PRIMASK, FAULTMASK,
//     BASEPRI). A configurable fault (MemManage, BusFault, UsageFault) that is
//     disabled in SHCSR or cannot preempt escalates to HardFault (HFSR.FORCED).
//     A fault while HardFault or NMI is active is a lockup.
// Not modelled: the process stack (threads using PSP), tail-chaining and
// late-arrival timing optimisations (a pending exception is simply taken after
// the return), lazy stacking (no FPU on the M3), the MPU.
//
// Precision: faults that a peripheral model raises (BusFault thrown from an
// MMIO access) are delivered at the next block boundary, as an imprecise bus
// fault; faults the CPU library reports (an unmapped address) leave the PC at
// the start of the block that faulted, which is what is stacked.
#include "sim/core/hex.h"
#include "sim/core/machine.h"

#include <cstdio>

namespace sim {

namespace {

const char* exception_name(int n) {
    switch (n) {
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
        return "IRQ";
    }
}

// Qemu's exception numbers as the CPU library reports them.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                   kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNoCp = 17, kExcpInvState = 18,
                   kExcpUnaligned = 22;
} // namespace

int Machine::execution_priority() const {
    int prio = 256;
    for (int n = 1; n < exc::kCount; ++n)
        if (scs_.active(n))
            prio = std::min(prio, scs_.priority(n));
    if (cpu_->reg(Reg::FAULTMASK) & 1)
        prio = std::min(prio, -1);
    if (cpu_->reg(Reg::PRIMASK) & 1)
        prio = std::min(prio, 0);
    const uint32_t basepri = cpu_->reg(Reg::BASEPRI) & 0xF0;
    if (basepri)
        prio = std::min(prio, static_cast<int>(basepri));
    return prio;
}

void Machine::take_pending_exceptions() {
    const int n = scs_.highest_pending();
    if (n == 0)
        return;
    if (scs_.priority(n) >= execution_priority())
        return;
    if (n >= exc::FirstIrq) {
        last_fault_ = "interrupt " + std::to_string(n - exc::FirstIrq) + " (exception " +
                      std::to_string(n) + ") taken";
        last_fault_pc_ = cpu_->reg(Reg::PC);
    }
    enter_exception(n, cpu_->reg(Reg::PC));
}

void Machine::lock_up(const std::string& why, uint32_t pc) {
    LockupInfo info;
    info.handler = "(lockup)";
    info.fault = why;
    info.fault_pc = pc;
    info.handler_pc = 0xFFFFFFFE;
    lockup_ = info;
}

bool Machine::enter_exception(int n, uint32_t return_address) {
    const uint32_t sp = cpu_->reg(Reg::SP);
    uint32_t xpsr = cpu_->reg(Reg::XPSR);
    const bool realign = scs_.stack_align8() && (sp & 4u);
    const uint32_t frame = (sp - 0x20u) & ~(realign ? 4u : 0u);
    if (realign)
        xpsr |= 1u << 9;
    const uint32_t words[8] = {
        cpu_->reg(Reg::R0),  cpu_->reg(Reg::R1), cpu_->reg(Reg::R2),   cpu_->reg(Reg::R3),
        cpu_->reg(Reg::R12), cpu_->reg(Reg::LR), return_address & ~1u, xpsr};
    if (!kRam.contains(frame, 32) || !cpu_->write(frame, words, sizeof words)) {
        lock_up("stacking for " + std::string(exception_name(n)) + " failed: SP " + hex8(sp) +
                    " is not in RAM",
                return_address);
        return false;
    }
    const uint32_t ipsr = xpsr & 0x1FFu;
    uint32_t vector = 0;
    if (!cpu_->read(scs_.vtor() + 4u * static_cast<uint32_t>(n), &vector, 4)) {
        lock_up("vector fetch for exception " + std::to_string(n) + " failed", return_address);
        return false;
    }
    cpu_->set_reg(Reg::SP, frame);
    cpu_->set_reg(Reg::LR, ipsr ? 0xFFFFFFF1u : 0xFFFFFFF9u);
    scs_.set_pending(n, false);
    scs_.set_active(n, true);
    cpu_->set_reg(Reg::IPSR, static_cast<uint32_t>(n));
    cpu_->set_reg(Reg::PC, vector & ~1u);
    for (auto& w : spin_watches_) {
        w.hits = 0;
        w.last_pc = 0;
    }
    clock_.advance_cycles(12);
    return true;
}

void Machine::exception_return(uint32_t exc_return) {
    const int n = static_cast<int>(cpu_->reg(Reg::IPSR) & 0x1FFu);
    if (exc_return != 0xFFFFFFF1u && exc_return != 0xFFFFFFF9u) {
        raise_fault(exc::UsageFault,
                    "exception return with unsupported EXC_RETURN " + hex8(exc_return) +
                        " (process stack not modelled, or invalid)",
                    cpu_->reg(Reg::LR));
        return;
    }
    const uint32_t sp = cpu_->reg(Reg::SP);
    uint32_t words[8];
    if (!kRam.contains(sp, 32) || !cpu_->read(sp, words, sizeof words)) {
        lock_up("unstacking failed: SP " + hex8(sp) + " is not in RAM", exc_return);
        return;
    }
    if (n > 0)
        scs_.set_active(n, false);
    static const Reg regs[6] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR};
    for (int i = 0; i < 6; ++i)
        cpu_->set_reg(regs[i], words[i]);
    const uint32_t xpsr = words[7];
    cpu_->set_reg(Reg::SP, sp + 0x20u + ((xpsr >> 9) & 1u) * 4u);
    cpu_->set_reg(Reg::XPSR, (xpsr & 0xF8000000u) | 0x01000000u);
    cpu_->set_reg(Reg::IPSR, exc_return == 0xFFFFFFF1u ? (xpsr & 0x1FFu) : 0u);
    cpu_->set_reg(Reg::PC, words[6] & ~1u);
    clock_.advance_cycles(10);
}

void Machine::raise_fault(int fault, const std::string& why, uint32_t return_address) {
    int target = fault;
    const int current = execution_priority();
    if (fault != exc::HardFault &&
        (!scs_.fault_enabled(fault) || scs_.priority(fault) >= current)) {
        target = exc::HardFault;
        scs_.record_forced_hardfault();
    }
    if (target == exc::HardFault && current <= -1) {
        lock_up(why + ", while HardFault or NMI was active", return_address);
        return;
    }
    last_fault_ = std::string(exception_name(target)) +
                  (target != fault ? std::string(" (escalated from ") + exception_name(fault) + ")"
                                   : std::string()) +
                  ": " + why;
    last_fault_pc_ = return_address;
    enter_exception(target, return_address);
}

void Machine::handle_cpu_exit(Cpu::Exit exit) {
    const uint32_t pc = cpu_->reg(Reg::PC);
    if (pending_fault_) {
        const PendingFault f = *pending_fault_;
        pending_fault_.reset();
        scs_.record_bus_fault(1u << 2, false, 0); // IMPRECISERR
        raise_fault(f.fault, f.why + " (access to " + hex8(f.bfar) + ")", pc);
        return;
    }
    if (pending_interrupt_) {
        const uint32_t number = *pending_interrupt_;
        pending_interrupt_.reset();
        switch (number) {
        case kExcpExceptionExit:
            exception_return(pc | 1u);
            return;
        case kExcpSwi:
            enter_exception(exc::SVCall, pc);
            return;
        case kExcpUdef:
            scs_.record_usage_fault(1u << 0);
            raise_fault(exc::UsageFault, "undefined instruction at " + hex8(pc), pc);
            return;
        case kExcpNoCp:
            scs_.record_usage_fault(1u << 3);
            raise_fault(exc::UsageFault, "coprocessor instruction at " + hex8(pc), pc);
            return;
        case kExcpInvState:
            scs_.record_usage_fault(1u << 1);
            raise_fault(exc::UsageFault, "branch to ARM state (even address) near " + hex8(pc), pc);
            return;
        case kExcpUnaligned:
            scs_.record_usage_fault(1u << 8);
            raise_fault(exc::UsageFault, "unaligned access near " + hex8(pc), pc);
            return;
        case kExcpBkpt:
            // No debug monitor and no halting debugger attached: a BKPT
            // escalates to HardFault.
            raise_fault(exc::HardFault, "breakpoint instruction at " + hex8(pc), pc);
            return;
        case kExcpPrefetchAbort:
        case kExcpDataAbort:
        default:
            scs_.record_bus_fault(1u << 1, false, 0);
            raise_fault(exc::BusFault,
                        "CPU exception " + std::to_string(number) + " near " + hex8(pc), pc);
            return;
        }
    }
    switch (exit) {
    case Cpu::Exit::Stopped:
        return;
    case Cpu::Exit::ReadUnmapped:
    case Cpu::Exit::WriteUnmapped: {
        const uint32_t a = cpu_->last_fault_address();
        scs_.record_bus_fault(1u << 1, true, a); // PRECISERR
        raise_fault(exc::BusFault,
                    std::string(exit == Cpu::Exit::ReadUnmapped ? "read" : "write") + " of " +
                        hex8(a) + ", where there is no memory or peripheral, in code near " +
                        describe(pc),
                    pc);
        return;
    }
    case Cpu::Exit::WriteProtected: {
        const uint32_t a = cpu_->last_fault_address();
        scs_.record_bus_fault(1u << 1, true, a);
        raise_fault(exc::BusFault,
                    "write to flash at " + hex8(a) +
                        " (not programmed through the flash interface), in code near " +
                        describe(pc),
                    pc);
        return;
    }
    case Cpu::Exit::FetchUnmapped:
        scs_.record_bus_fault(1u << 0, false, 0); // IBUSERR
        raise_fault(exc::BusFault,
                    "instruction fetch from " + hex8(pc) + ", where there is no memory", pc);
        return;
    case Cpu::Exit::FetchProtected:
        raise_fault(exc::MemManage,
                    "instruction fetch from the execute-never region at " + hex8(pc), pc);
        return;
    case Cpu::Exit::OtherError:
        lock_up("CPU emulator error: " + cpu_->last_error(), pc);
        return;
    }
}

} // namespace sim
