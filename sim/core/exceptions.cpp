// The ARMv7-M exception model for the emulated Cortex-M3.
//
// The CPU library executes instructions only; everything an M-profile core
// does around an exception is done here, following the ARMv7-M Architecture
// Reference Manual:
//   - modes and stacks: thread and handler mode, the main and the process
//     stack (CONTROL.SPSEL in thread mode), privileged and unprivileged
//     thread mode (CONTROL.nPRIV).
//   - entry: the eight-word frame (r0-r3, r12, lr, return address, xPSR) is
//     pushed on the stack in use, realigned to eight bytes when CCR.STKALIGN
//     is set (bit 9 of the stacked xPSR records it). The stacked xPSR is the
//     architectural one: the flags, EPSR.T (1 unless the core was about to
//     fault for a clear T), the IT state of the instruction the frame
//     returns to, and the number of the exception that was running (0 in
//     thread mode). The ICI bits are always 0: the core takes interrupts
//     between instructions only, and a faulting LDM/STM restarts from its
//     beginning. The handler runs in handler mode on the main stack; LR
//     receives EXC_RETURN (0xFFFFFFF1 from handler mode, 0xFFFFFFF9 from
//     thread mode on MSP, 0xFFFFFFFD from thread mode on PSP); IPSR takes
//     the exception number; the PC and EPSR.T come from the vector table at
//     VTOR. 12 cycles.
//   - EPSR.T is kept here, not by the CPU library: a vector or a stacked
//     xPSR with T clear makes the next instruction fault with INVSTATE
//     (taken before it runs, with T clear in that fault's frame), as on the
//     chip; a pending interrupt of enough priority is taken first.
//   - return: a branch to EXC_RETURN in handler mode deactivates the
//     exception and pops the frame from the stack EXC_RETURN names, back to
//     the mode it names, with the flags, IT state and T of the stacked xPSR
//     and the SP moved up four more bytes when its bit 9 is set. 10 cycles.
//     An invalid EXC_RETURN, a return to thread mode with other exceptions
//     still active (CCR.NONBASETHRDENA clear) or a return to handler mode
//     from the last active one is a UsageFault (INVPC), taken without
//     stacking, with LR holding the bad value.
//   - tail-chaining: a return that finds a pending exception able to preempt
//     the context it returns to enters it at once, keeping the frame where it
//     is and the same EXC_RETURN. 6 cycles.
//   - priority: an exception preempts when its group priority is more urgent
//     than the execution priority (active exceptions, PRIMASK, FAULTMASK,
//     BASEPRI); of the pending ones the most urgent priority (group and
//     subpriority) goes first, then the lowest number. FAULTMASK is cleared
//     by any exception return but NMI's.
//   - faults: UsageFault for undefined instructions (UNDEFINSTR), a clear
//     Thumb bit (INVSTATE), an invalid EXC_RETURN (INVPC), coprocessor
//     instructions (NOCP), division by zero with CCR.DIV_0_TRP (DIVBYZERO),
//     unaligned accesses with CCR.UNALIGN_TRP and of exclusive accesses
//     (UNALIGNED); BusFault for loads the bus refuses (precise: BFAR valid,
//     the stacked PC on the faulting instruction), for stores (imprecise:
//     the Cortex-M3's write buffer lets the core go on; precise with
//     ACTLR.DISDEFWBUF) and for instruction fetches (IBUSERR); MemManage
//     for execution from the execute-never region. A configurable fault that
//     is disabled in SHCSR or cannot preempt escalates to HardFault
//     (HFSR.FORCED), as do SVC at insufficient priority and BKPT with no
//     debug monitor. A fault while HardFault or NMI is active is a lockup.
//   - instruction fetches: from an execute-never region of the default
//     memory map (0x40000000-0x5FFFFFFF peripherals, 0xA0000000-0xFFFFFFFF
//     devices and the system region, where an erased flash's 0xFFFFFFFF
//     vector points) a MemManage fault with IACCVIOL and MMFAR not valid;
//     from an executable address where nothing answers, a BusFault IBUSERR.
//   - the instruction set: the CPU library runs a Cortex-M33 (ARMv8-M with
//     the DSP extension); the encodings only ARMv8-M has (TT, SG, LDA/STL and
//     their exclusive forms, MSR/MRS of MSPLIM/PSPLIM) and those of the DSP
//     extension are found by decoding each block the first time it runs and
//     take the Cortex-M3's UsageFault UNDEFINSTR; so the stack-limit
//     registers stay 0 and their checks never fire.
//   - messages: a fault names the instruction that faulted once (its
//     mnemonic, address and function; for an imprecise BusFault the store,
//     not where the core had got to); names are the image's, among aliases
//     the running exception's handler (symbol_name).
// Not modelled: late arrival (an exception that becomes pending during
// another's entry is taken after it, not instead of it), lazy stacking (no
// FPU on the M3), the MPU, derived faults during stacking and unstacking
// (they are reported as a lockup), on libunicorn unaligned LDM/STM/LDRD/STRD
// outside CCR.UNALIGN_TRP (the library performs them; on dynarmic they fault,
// Machine::on_unaligned, see cpu_dynarmic.cpp for where).
//
// Precision: the CPU library reports a data fault inside a translated
// block with the PC at the block's start and the registers as they were
// just before the faulting instruction. The machine finds the instruction
// by decoding the block: the first load or store of the block whose address,
// computed from the registers at the fault, covers the faulting address.
// When two accesses of one block compute the same address with those
// registers (a pointer stepped between them), the first is taken.
#include "sim/core/hex.h"
#include "sim/core/machine.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Qemu's exception numbers as the CPU library reports them.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                   kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNoCp = 17, kExcpInvState = 18,
                   kExcpUnaligned = 22;

constexpr uint32_t kReturnHandler = 0xFFFFFFF1, kReturnThreadMain = 0xFFFFFFF9,
                   kReturnThreadProcess = 0xFFFFFFFD;

// The IT state (ITSTATE[7:0]) in and out of the xPSR's two fields.
uint32_t it_of(uint32_t xpsr) {
    return ((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2);
}
uint32_t it_bits(uint32_t it) {
    return ((it & 3u) << 25) | (((it >> 2) & 0x3Fu) << 10);
}

// Whether the instruction at `code` may be one the Cortex-M3 does not have
// (thumb::not_on_cortex_m3: ARMv8-M's additions, ARMv7E-M's DSP encodings) by
// its first halfword: the check the core makes before every run, ahead of
// the full decode. A superset: SG, TT and the acquire/release space (0xE8xx,
// 0xE9xx), PKHBT/PKHTB (0xEACx), SSAT16/USAT16 and MRS/MSR (0xF3xx), the
// extends, parallel arithmetic and multiplies (0xFAxx, 0xFBxx).
bool may_be_absent(const uint8_t* code) {
    const uint16_t a = static_cast<uint16_t>(code[0] | (code[1] << 8));
    const unsigned top = a >> 8;
    return top == 0xE8 || top == 0xE9 || (a & 0xFFE0) == 0xEAC0 || top == 0xF3 || top == 0xFA ||
           top == 0xFB;
}

void append_bits(std::string& out, uint32_t value,
                 std::initializer_list<std::pair<uint32_t, const char*>> names) {
    bool first = true;
    for (const auto& [bit, name] : names)
        if (value & bit) {
            out += first ? " (" : " ";
            out += name;
            first = false;
        }
    if (!first)
        out += ")";
}

} // namespace

std::string Machine::exception_label(int n) const {
    if (n >= exc::FirstIrq) {
        std::string s = "IRQ " + std::to_string(n - exc::FirstIrq);
        if (irq_namer_) {
            const std::string name = irq_namer_(n - exc::FirstIrq);
            if (!name.empty())
                s += " (" + name + ")";
        }
        return s;
    }
    return exception_name(n);
}

namespace {

// A handler's name reduced to what identifies its exception: lower case,
// letters and digits only, the usual suffix gone ("EXTI0_IRQHandler",
// "exti0_isr" -> "exti0"; "HardFault_Handler", "hard_fault_handler" ->
// "hardfault").
std::string handler_key(const std::string& name) {
    std::string k;
    for (const char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* suffix : {"irqhandler", "handler", "isr", "irq"}) {
        const size_t n = std::strlen(suffix);
        if (k.size() > n && k.compare(k.size() - n, n, suffix) == 0) {
            k.resize(k.size() - n);
            break;
        }
    }
    return k;
}

} // namespace

bool Machine::names_handler_of(const std::string& name, int n) const {
    const std::string key = handler_key(name);
    if (n >= exc::FirstIrq) {
        if (!irq_namer_)
            return false;
        const std::string irq = irq_namer_(n - exc::FirstIrq);
        return !irq.empty() && key == handler_key(irq);
    }
    switch (n) {
    case exc::SVCall:
        return key == "svcall" || key == "svc";
    case exc::DebugMonitor:
        return key == "debugmonitor" || key == "debugmon";
    case exc::MemManage:
        return key == "memmanage" || key == "memmanagefault";
    default:
        return n > 0 && key == handler_key(exception_name(n));
    }
}

// Of several names for the code at `address` the one of the handler of the
// exception that runs, if one is; else the image's preference (global,
// weak, local).
std::string Machine::symbol_name(uint32_t address) const {
    if (!image_)
        return {};
    const auto s = image_->symbol_at(address);
    if (!s)
        return {};
    if (const int n = static_cast<int>(current_exception()))
        for (const Symbol& alias : image_->aliases_at(s->address))
            if (address - alias.address < alias.size && names_handler_of(alias.name, n))
                return alias.name;
    return s->name;
}

uint32_t Machine::current_exception() const {
    return cpu_->reg(Reg::IPSR) & 0x1FF;
}

bool Machine::privileged() const {
    return current_exception() != 0 || !(cpu_->reg(Reg::CONTROL) & 1);
}

uint32_t Machine::xpsr() const {
    return (cpu_->reg(Reg::XPSR) & ~kEpsrT) | (thumb_clear_ ? 0u : kEpsrT);
}

void Machine::set_xpsr(uint32_t value) {
    thumb_clear_ = !(value & kEpsrT);
    cpu_->set_reg(Reg::XPSR, value | kEpsrT);
}

void Machine::set_thumb(bool on) {
    thumb_clear_ = !on;
}

bool Machine::execute_never(uint32_t address) {
    return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}

std::string Machine::fault_state() const {
    std::string s = "CFSR " + hex8(scs_.cfsr());
    append_bits(s, scs_.cfsr(),
                {{fsr::kIaccviol, "IACCVIOL"},
                 {fsr::kDaccviol, "DACCVIOL"},
                 {fsr::kMunstkerr, "MUNSTKERR"},
                 {fsr::kMstkerr, "MSTKERR"},
                 {fsr::kMmarvalid, "MMARVALID"},
                 {fsr::kIbuserr, "IBUSERR"},
                 {fsr::kPreciserr, "PRECISERR"},
                 {fsr::kImpreciserr, "IMPRECISERR"},
                 {fsr::kUnstkerr, "UNSTKERR"},
                 {fsr::kStkerr, "STKERR"},
                 {fsr::kBfarvalid, "BFARVALID"},
                 {fsr::kUndefinstr, "UNDEFINSTR"},
                 {fsr::kInvstate, "INVSTATE"},
                 {fsr::kInvpc, "INVPC"},
                 {fsr::kNocp, "NOCP"},
                 {fsr::kUnaligned, "UNALIGNED"},
                 {fsr::kDivbyzero, "DIVBYZERO"}});
    s += ", HFSR " + hex8(scs_.hfsr());
    append_bits(
        s, scs_.hfsr(),
        {{fsr::kVecttbl, "VECTTBL"}, {fsr::kForced, "FORCED"}, {fsr::kDebugevt, "DEBUGEVT"}});
    if (scs_.cfsr() & fsr::kBfarvalid)
        s += ", BFAR " + hex8(scs_.bfar());
    if (scs_.cfsr() & fsr::kMmarvalid)
        s += ", MMFAR " + hex8(scs_.mmfar());
    return s;
}

// The execution priority: the most urgent group priority among the active
// exceptions and the boosts of the mask registers.
int Machine::execution_priority(bool ignore_primask) const {
    int prio = scs_.active_priority();
    if (cpu_->reg(Reg::FAULTMASK) & 1)
        prio = std::min(prio, -1);
    if (!ignore_primask && (cpu_->reg(Reg::PRIMASK) & 1))
        prio = std::min(prio, 0);
    prio = std::min(prio, scs_.basepri_priority(cpu_->reg(Reg::BASEPRI)));
    return prio;
}

int Machine::takeable_exception() const {
    const int n = scs_.highest_pending();
    if (n == 0 || scs_.priority(n) >= execution_priority())
        return 0;
    return n;
}

// Could anything preempt the code running now? An enabled interrupt (its
// line may rise), SysTick counting with TICKINT, or a pending exception of
// sufficient priority.
bool Machine::can_be_preempted() const {
    const int current = execution_priority();
    if (takeable_exception())
        return true;
    for (int n = exc::FirstIrq; n < exc::kCount; ++n)
        if (scs_.enabled(n) && scs_.priority(n) < current)
            return true;
    auto& systick = const_cast<SystemControl&>(scs_).systick();
    if (systick.enabled() && (systick.peek(0) & 2) && scs_.priority(exc::SysTick) < current)
        return true;
    return false;
}

bool Machine::take_pending_exceptions() {
    const int n = takeable_exception();
    if (n != 0) {
        if (n >= exc::FirstIrq) {
            last_fault_pc_ = cpu_->reg(Reg::PC);
            last_fault_ = exception_label(n) + " taken at " + describe(last_fault_pc_);
        }
        enter_exception(n, cpu_->reg(Reg::PC));
    }
    // The instruction the core goes on with may not be able to run at all:
    // a clear T (from a vector or a stacked xPSR) or an address in an
    // execute-never region faults before it executes, whatever the engine.
    // The fault's own handler is looked at the same way (an erased vector
    // table ends in a lockup).
    for (int depth = 0; depth < 4 && !lockup_ && !sleeping_; ++depth) {
        const uint32_t pc = cpu_->reg(Reg::PC);
        if (thumb_clear_)
            raise_usage_fault(fsr::kInvstate,
                              "execution with the Thumb bit clear (a vector or a stacked xPSR "
                              "without T)",
                              pc);
        else if (execute_never(pc))
            fetch_fault(pc);
        else if (const uint8_t* code = code_at(pc, 4);
                 code && may_be_absent(code) && thumb::not_on_cortex_m3(thumb::decode(code, pc)) &&
                 !(breakpoints_.count(pc) && skip_breakpoint_once_ != pc))
            // An ARMv8-M or DSP encoding the core is about to start on (a
            // single step, a return to it); inside a block the hooks catch
            // them. A breakpoint on it halts first.
            raise_usage_fault(fsr::kUndefinstr,
                              "undefined instruction (" +
                                  thumb::absent_from_cortex_m3(thumb::decode(code, pc)) + ")",
                              pc);
        else
            break;
    }
    // What is still pending may wait only for a mask register (PRIMASK,
    // FAULTMASK, BASEPRI); CPSIE and MSR end their translated block, so the
    // next block start looks again. Waiting for a handler to return needs
    // no watching: the return looks.
    const int p = scs_.highest_pending();
    masked_pending_ = p != 0 && scs_.priority(p) < scs_.active_priority();
    return n != 0;
}

void Machine::lock_up(const std::string& why, uint32_t pc) {
    LockupInfo info;
    info.handler = "(lockup)";
    info.exception = exception_label(static_cast<int>(current_exception()));
    info.fault = why + "; " + fault_state();
    info.fault_pc = pc;
    info.handler_pc = 0xFFFFFFFE;
    info.time = clock_.now();
    lockup_ = info;
}

namespace {
bool write_words(Machine& m, Cpu& cpu, uint32_t at, const uint32_t* words, int n) {
    if (kRam.contains(at, 4u * static_cast<uint32_t>(n)))
        return cpu.write(at, words, 4u * static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i)
        if (!m.bus_write(at + 4u * static_cast<uint32_t>(i), 4, words[i]))
            return false;
    return true;
}
bool read_words(Machine& m, Cpu& cpu, uint32_t at, uint32_t* words, int n) {
    if (kRam.contains(at, 4u * static_cast<uint32_t>(n)))
        return cpu.read(at, words, 4u * static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i)
        if (!m.bus_read(at + 4u * static_cast<uint32_t>(i), 4, words[i]))
            return false;
    return true;
}
} // namespace

bool Machine::enter_exception(int n, uint32_t return_address, bool tail_chain,
                              uint32_t tail_exc_return) {
    uint32_t xpsr = cpu_->reg(Reg::XPSR);
    uint32_t msp = cpu_->stack_pointer(false);
    uint32_t psp = cpu_->stack_pointer(true);
    uint32_t exc_return = tail_exc_return;
    if (!tail_chain) {
        const uint32_t ipsr = xpsr & 0x1FFu;
        const bool on_psp = ipsr == 0 && (cpu_->reg(Reg::CONTROL) & 2);
        const uint32_t sp = on_psp ? psp : msp;
        const bool realign = scs_.stack_align8() && (sp & 4u);
        const uint32_t frame = (sp - 0x20u) & ~(realign ? 4u : 0u);
        // Flags, T, the IT state the return address executes with, the
        // running exception's number, the realignment.
        const uint32_t it = frame_it_ ? *frame_it_ : it_of(xpsr);
        const uint32_t stacked_xpsr = (xpsr & 0xF8000000u) | (thumb_clear_ ? 0u : kEpsrT) |
                                      it_bits(it) | ipsr | (realign ? 1u << 9 : 0u);
        const uint32_t words[8] = {cpu_->reg(Reg::R0),   cpu_->reg(Reg::R1),  cpu_->reg(Reg::R2),
                                   cpu_->reg(Reg::R3),   cpu_->reg(Reg::R12), cpu_->reg(Reg::LR),
                                   return_address & ~1u, stacked_xpsr};
        frame_it_.reset();
        if (!write_words(*this, *cpu_, frame, words, 8)) {
            scs_.record_fault(fsr::kStkerr);
            lock_up("stacking for " + exception_label(n) +
                        " failed: " + std::string(on_psp ? "PSP " : "MSP ") + hex8(sp) +
                        " does not point to writable memory",
                    return_address);
            return false;
        }
        (on_psp ? psp : msp) = frame;
        exc_return = ipsr ? kReturnHandler : on_psp ? kReturnThreadProcess : kReturnThreadMain;
    }
    uint32_t vector = 0;
    if (!cpu_->read(scs_.vtor() + 4u * static_cast<uint32_t>(n), &vector, 4)) {
        scs_.record_hard_fault(fsr::kVecttbl);
        lock_up("vector fetch for " + exception_label(n) + " from " +
                    hex8(scs_.vtor() + 4u * static_cast<uint32_t>(n)) + " failed",
                return_address);
        return false;
    }
    // Handler mode on the main stack; the flags stay, the IT state clears,
    // EPSR.T comes from bit 0 of the vector (0: the first instruction
    // faults with INVSTATE).
    const uint32_t new_xpsr = (xpsr & 0xF8000000u) | ((vector & 1u) << 24);
    cpu_->set_mode(static_cast<uint32_t>(n), false, new_xpsr, msp, psp);
    thumb_clear_ = !(vector & 1u);
    cpu_->set_reg(Reg::LR, exc_return);
    cpu_->set_reg(Reg::PC, vector & ~1u);
    scs_.set_active(n, true);
    scs_.set_pending(n, false);
    event_register_ = true;
    ++exceptions_taken_;
    observe_exception(true, n, exc_return);
    clock_.advance_cycles(tail_chain ? 6 : 12);
    return true;
}

void Machine::exception_return(uint32_t exc_return) {
    const int n = static_cast<int>(current_exception());
    if (n == 0) {
        // In thread mode the EXC_RETURN values are just addresses in the
        // execute-never system region.
        scs_.record_fault(fsr::kIaccviol);
        raise_fault(exc::MemManage,
                    "instruction fetch from " + hex8(exc_return & ~1u) +
                        " (execute-never system region; an EXC_RETURN value used in thread mode)",
                    exc_return & ~1u);
        return;
    }
    const int nested = scs_.active_count();
    const bool valid = exc_return == kReturnHandler || exc_return == kReturnThreadMain ||
                       exc_return == kReturnThreadProcess;
    std::string bad;
    if (!scs_.active(n))
        bad = "return from " + exception_label(n) + ", which is not active";
    else if (!valid)
        bad = "exception return with the invalid EXC_RETURN " + hex8(exc_return);
    else if (exc_return == kReturnHandler && nested == 1)
        bad = "EXC_RETURN " + hex8(exc_return) +
              " returns to handler mode from the only active "
              "exception";
    else if (exc_return != kReturnHandler && nested != 1 && !scs_.nonbase_thread_enable())
        bad = "EXC_RETURN " + hex8(exc_return) + " returns to thread mode with " +
              std::to_string(nested - 1) + " other exception(s) still active";
    if (!bad.empty()) {
        // ARMv7-M: deactivate, UFSR.INVPC, LR = EXC_RETURN, take the
        // UsageFault without stacking.
        scs_.set_active(n, false);
        observe_exception(false, n, kReturnHandler);
        scs_.record_fault(fsr::kInvpc);
        int target = exc::UsageFault;
        if (!scs_.fault_enabled(target) || scs_.priority(target) >= execution_priority()) {
            target = exc::HardFault;
            scs_.record_hard_fault(fsr::kForced);
        }
        if (target == exc::HardFault && execution_priority() <= -1) {
            lock_up(bad + ", while HardFault or NMI was active", exc_return);
            return;
        }
        last_fault_ = std::string(exception_name(target)) +
                      (target != exc::UsageFault ? " (escalated from UsageFault)" : "") + ": " +
                      bad;
        last_fault_pc_ = exc_return;
        if (on_fault)
            on_fault(last_fault_);
        enter_exception(target, 0, true, exc_return | 0xF0000000u);
        return;
    }
    scs_.set_active(n, false);
    if (n != exc::NMI)
        cpu_->set_reg(Reg::FAULTMASK, 0);
    event_register_ = true;
    observe_exception(false, n, exc_return);

    // Tail-chain into a pending exception that may preempt where the return
    // goes.
    if (const int p = takeable_exception()) {
        if (p >= exc::FirstIrq) {
            last_fault_ =
                exception_label(p) + " taken (tail-chained from " + exception_label(n) + ")";
            last_fault_pc_ = 0;
        }
        enter_exception(p, 0, true, exc_return);
        return;
    }

    const bool to_psp = exc_return == kReturnThreadProcess;
    uint32_t msp = cpu_->stack_pointer(false);
    uint32_t psp = cpu_->stack_pointer(true);
    const uint32_t frame = to_psp ? psp : msp;
    uint32_t words[8];
    if (!read_words(*this, *cpu_, frame, words, 8)) {
        scs_.record_fault(fsr::kUnstkerr);
        lock_up("unstacking from " + std::string(to_psp ? "PSP " : "MSP ") + hex8(frame) +
                    " failed: no readable memory there",
                exc_return);
        return;
    }
    const uint32_t xpsr = words[7];
    (to_psp ? psp : msp) = frame + 0x20u + ((xpsr >> 9) & 1u) * 4u;
    const uint32_t ipsr = exc_return == kReturnHandler ? (xpsr & 0x1FFu) : 0u;
    cpu_->set_mode(ipsr, to_psp, xpsr & ~(1u << 9), msp, psp);
    // A frame with T clear returns to an instruction that faults (INVSTATE)
    // before it runs.
    thumb_clear_ = !(xpsr & kEpsrT);
    static const Reg regs[6] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR};
    for (int i = 0; i < 6; ++i)
        cpu_->set_reg(regs[i], words[i]);
    cpu_->set_reg(Reg::PC, words[6] & ~1u);
    clock_.advance_cycles(10);
    // Sleep-on-exit: back at thread level the core sleeps instead of going
    // on (the next interrupt is taken straight from the sleep).
    if (ipsr == 0 && scs_.sleep_on_exit())
        begin_sleep(false);
}

// "STR at 0x08000124 (main)": the instruction at `address` as a fault
// message names it.
std::string Machine::describe_instruction(uint32_t address) const {
    const uint8_t* code = code_at(address, 4);
    if (!code)
        code = code_at(address, 2);
    if (!code)
        return "the instruction at " + describe(address);
    const thumb::Insn insn = thumb::decode(code, address);
    return thumb::mnemonic(insn) + " at " + describe(address);
}

void Machine::raise_fault(int fault, const std::string& why, uint32_t return_address) {
    raise_fault_at(fault, why, return_address, return_address);
}

// `instruction`: the instruction that faulted, named once in the message
// (for an imprecise fault it is not the return address; unknown: none).
void Machine::raise_fault_at(int fault, const std::string& why, uint32_t return_address,
                             std::optional<uint32_t> instruction) {
    const std::string faulting =
        instruction ? "; faulting instruction: " + describe_instruction(*instruction) : "";
    int target = fault;
    const int current = execution_priority();
    if (fault != exc::HardFault &&
        (!scs_.fault_enabled(fault) || scs_.priority(fault) >= current)) {
        target = exc::HardFault;
        scs_.record_hard_fault(fsr::kForced);
    }
    if (target == exc::HardFault && current <= -1) {
        lock_up(std::string(exception_name(fault)) + ": " + why +
                    ", while HardFault or NMI was active (or FAULTMASK set)" + faulting,
                instruction.value_or(return_address));
        return;
    }
    last_fault_ = std::string(exception_name(target)) +
                  (target != fault ? std::string(" (escalated from ") + exception_name(fault) + ")"
                                   : std::string()) +
                  ": " + why + faulting;
    last_fault_pc_ = instruction.value_or(return_address);
    if (on_fault)
        on_fault(last_fault_);
    // The frame returns to an instruction of the block that just ran: its IT
    // state is walked from the block's start (the library leaves EPSR.IT as
    // it was there).
    if (it_from_block_start_ && return_address - current_block_ <= current_block_size_)
        frame_it_ = it_state_at(return_address);
    enter_exception(target, return_address);
}

void Machine::fetch_fault(uint32_t pc) {
    if (execute_never(pc)) {
        // The default memory map's XN regions: MemManage, with MMFAR not
        // valid (a fetch records no fault address).
        scs_.record_fault(fsr::kIaccviol);
        raise_fault_at(
            exc::MemManage,
            "instruction fetch from " + hex8(pc) + " in an execute-never region" +
                (pc >= 0xE0000000u ? " (the system region; an erased vector is 0xFFFFFFFF)" : ""),
            pc, std::nullopt);
        return;
    }
    scs_.record_fault(fsr::kIbuserr);
    raise_fault_at(exc::BusFault,
                   "instruction fetch from " + hex8(pc) + ", where there is no memory", pc,
                   std::nullopt);
}

// A block with an ARMv8-M-only encoding, the first time it runs: a code
// hook goes on each such instruction and the block is translated again
// (it was charged already and runs again from its start).
bool Machine::hook_armv8m(uint32_t address, const BlockInfo& bi) {
    if (!armv8m_blocks_.insert(address).second)
        return true;
    const uint8_t* code = code_at(address, bi.size);
    if (!code)
        return true;
    for (uint32_t off = 0; off + 4 <= bi.size;) {
        const thumb::Insn insn = thumb::decode(code + off, address + off);
        if (thumb::not_on_cortex_m3(insn) && armv8m_hooks_.insert(address + off).second)
            cpu_->add_code_hook(address + off);
        off += insn.length;
    }
    instructions_ -= charged_instructions_;
    clock_.retract_cycles(charged_cycles_);
    --blocks_;
    return false;
}

// The hook: the instruction does not run; UNDEFINSTR at it, as on the
// Cortex-M3. False stops the core before it.
bool Machine::armv8m_hook(uint32_t address) {
    const uint8_t* code = code_at(address, 4);
    if (!code || !thumb::not_on_cortex_m3(thumb::decode(code, address)))
        return true; // the code there changed
    refund_block_tail(address);
    signal_fault({exc::UsageFault, fsr::kUndefinstr,
                  "undefined instruction (" +
                      thumb::absent_from_cortex_m3(thumb::decode(code, address)) + ")",
                  address, false, true});
    pending_fault_->address = address;
    return false;
}

void Machine::raise_usage_fault(uint32_t ufsr_bit, const std::string& why, uint32_t pc) {
    scs_.record_fault(ufsr_bit);
    raise_fault(exc::UsageFault, why, pc);
}

void Machine::read_registers(uint32_t regs[16]) {
    for (int r = 0; r < 16; ++r)
        regs[r] = cpu_->reg(static_cast<Reg>(r));
}

std::optional<thumb::Insn> Machine::locate_access(uint32_t address, bool is_write) {
    uint32_t regs[16];
    read_registers(regs);
    const uint8_t* code = code_at(current_block_, current_block_size_);
    if (!code)
        return std::nullopt;
    for (uint32_t off = 0; off + 2 <= current_block_size_;) {
        const thumb::Insn insn = thumb::decode(code + off, current_block_ + off);
        regs[15] = insn.address;
        uint32_t start = 0, length = 0;
        const bool writes = insn.kind == thumb::Kind::Store;
        if (writes == is_write && thumb::access(insn, regs, start, length) &&
            address - start < length)
            return insn;
        off += insn.length;
    }
    return std::nullopt;
}

// A store the bus refused, delivered as an imprecise fault: for the core the
// instruction completed (its base register written back) and it went on.
namespace {
// ITAdvance: the IT state after an instruction of the block executed.
uint32_t it_advance(uint32_t it) {
    return (it & 7u) == 0 ? 0 : (it & 0xE0u) | ((it << 1) & 0x1Fu);
}
} // namespace

// The IT state the instruction at `address` of the current block executes
// with. The library keeps the IT state of a block's instructions to itself
// and leaves EPSR.IT as it was where the block began, so the block is walked
// from there: an IT instruction sets the state, every other one advances it.
uint32_t Machine::it_state_at(uint32_t address) {
    uint32_t it = it_of(cpu_->reg(Reg::XPSR));
    const uint8_t* code = code_at(current_block_, current_block_size_);
    if (!code)
        return it;
    for (uint32_t off = 0; off + 2 <= current_block_size_;) {
        const thumb::Insn insn = thumb::decode(code + off, current_block_ + off);
        if (insn.address >= address)
            break;
        it = insn.sets_it ? (insn.hw1 & 0xFFu) : it_advance(it);
        off += insn.length;
    }
    return it;
}

void Machine::complete_refused_store(const thumb::Insn& insn, const uint32_t regs[16]) {
    // A store inside an IT block: the library does not stop at it but runs
    // on past the end of the IT block before it gives the store up, so the
    // core's state is no longer the state after the store, and nothing here
    // can take the extra instructions back. Said, not hidden.
    if (it_state_at(insn.address))
        diag_.unimplemented("a store into the flash or a refused store as a conditional "
                            "instruction of an IT block (at " +
                            describe(insn.address) +
                            ") is not modelled: the instructions after it ran before it "
                            "was taken, and the run is not what the chip would do from here");
    if (insn.writeback && insn.rn < 15) {
        uint32_t base = regs[insn.rn];
        if (insn.multiple)
            base += insn.imm == 0 ? 4u * insn.count : static_cast<uint32_t>(insn.imm);
        else
            base += static_cast<uint32_t>(insn.imm);
        cpu_->set_reg(static_cast<Reg>(insn.rn), base);
    }
    cpu_->set_reg(Reg::PC, insn.address + insn.length);
}

void Machine::handle_data_abort(uint32_t pc) {
    // The library raises a data abort for an exclusive access that is not
    // aligned (the only alignment it checks).
    const uint8_t* code = code_at(pc, 4);
    if (code) {
        const thumb::Insn insn = thumb::decode(code, pc);
        uint32_t regs[16];
        read_registers(regs);
        regs[15] = pc;
        uint32_t start = 0, length = 0;
        if (insn.aligned_only && thumb::access(insn, regs, start, length) &&
            (start & (insn.size - 1)) != 0) {
            raise_usage_fault(fsr::kUnaligned, "unaligned exclusive access to " + hex8(start), pc);
            return;
        }
    }
    scs_.record_fault(fsr::kPreciserr);
    raise_fault(exc::BusFault, "data abort", pc);
}

void Machine::handle_cpu_exit(Cpu::Exit exit) {
    if (exit == Cpu::Exit::Stopped && !pending_fault_ && !pending_interrupt_ && !resume_pc_) {
        // The common exit (the time given ran out, a stop was asked for):
        // nothing to deliver.
        if (tick_engine_) {
            current_block_ = cpu_->reg(Reg::PC);
            current_block_size_ = 4;
            charged_cycles_ = charged_instructions_ = 0;
        }
        fault_insn_pc_.reset();
        return;
    }
    struct Forget {
        std::optional<uint32_t>& pc;
        ~Forget() { pc.reset(); }
    } forget_fault_insn{fault_insn_pc_};
    if (tick_engine_) {
        // The engine stops at the instruction it reports (a fault abandons
        // it); nothing of a block was charged in advance.
        current_block_ = pending_fault_ && fault_insn_pc_ ? *fault_insn_pc_ : cpu_->reg(Reg::PC);
        current_block_size_ = 4;
        charged_cycles_ = charged_instructions_ = 0;
    }
    // The library reports faults inside a block with the PC (and EPSR.IT)
    // where the block began.
    it_from_block_start_ = cpu_->reg(Reg::PC) == current_block_;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset_it{it_from_block_start_};
    if (resume_pc_) {
        if (exit == Cpu::Exit::Stopped && !pending_fault_ && !pending_interrupt_)
            cpu_->set_reg(Reg::PC, *resume_pc_);
        resume_pc_.reset();
    }
    uint32_t pc = cpu_->reg(Reg::PC);
    if (pending_fault_) {
        const PendingFault f = *pending_fault_;
        pending_fault_.reset();
        if (refused_store_) {
            cpu_->write(refused_store_->address, refused_store_->bytes, refused_store_->length);
            refused_store_.reset();
        }
        uint32_t at = pc;
        std::optional<uint32_t> instruction;
        if (f.status == fsr::kDivbyzero || f.status == fsr::kUndefinstr) {
            at = f.address; // a hooked instruction: the address is its own
            instruction = at;
        } else if (f.precise) {
            if (auto insn = locate_access(f.address, f.is_write))
                at = insn->address;
            refund_block_tail(at);
            cpu_->set_reg(Reg::PC, at);
            instruction = at;
        } else if (auto insn = locate_access(f.address, f.is_write)) {
            // Imprecise: the core went on; the store is still in the block
            // that ran.
            instruction = insn->address;
        }
        scs_.record_fault(f.status);
        if (f.fault == exc::BusFault && f.precise)
            scs_.record_bus_fault_address(f.address);
        raise_fault_at(f.fault, f.why, at, instruction);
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
            // SVC is synchronous: at insufficient priority it escalates.
            if (scs_.priority(exc::SVCall) < execution_priority()) {
                enter_exception(exc::SVCall, pc);
            } else {
                scs_.record_hard_fault(fsr::kForced);
                raise_fault(exc::HardFault,
                            "SVC executed where SVCall cannot preempt (priority or PRIMASK)", pc);
            }
            return;
        case kExcpUdef:
            raise_usage_fault(fsr::kUndefinstr, "undefined instruction", pc);
            return;
        case kExcpNoCp:
            raise_usage_fault(fsr::kNocp, "coprocessor instruction (the Cortex-M3 has none)", pc);
            return;
        case kExcpInvState:
            thumb_clear_ = true;
            raise_usage_fault(fsr::kInvstate, "execution with the Thumb bit clear", pc);
            return;
        case kExcpUnaligned:
            raise_usage_fault(fsr::kUnaligned, "unaligned access", pc);
            return;
        case kExcpBkpt:
            if (semihost(pc)) {
                refund_block_tail(pc + 2);
                return;
            }
            if (debugger_attached_) {
                // Halting debug: the core stops at the BKPT (DFSR.BKPT).
                scs_.record_debug_event(1u << 1);
                refund_block_tail(pc);
                cpu_->set_reg(Reg::PC, pc);
                breakpoint_hit_ = true;
                return;
            }
            // No halting debugger and no debug monitor: BKPT escalates.
            scs_.record_debug_event(1u << 1);
            scs_.record_hard_fault(fsr::kDebugevt);
            raise_fault(exc::HardFault, "breakpoint instruction (BKPT) with no debugger", pc);
            return;
        case kExcpDataAbort:
            handle_data_abort(pc);
            return;
        case kExcpPrefetchAbort:
            fetch_fault(pc);
            return;
        default:
            lock_up("CPU exception " + std::to_string(number) + " the model does not know", pc);
            return;
        }
    }
    switch (exit) {
    case Cpu::Exit::Stopped:
        return;
    case Cpu::Exit::Halted: // WFI
        begin_sleep(false);
        return;
    case Cpu::Exit::WaitForEvent:
        // WFE: an event already signalled is consumed and the core goes on;
        // otherwise it sleeps until one.
        if (event_register_)
            event_register_ = false;
        else
            begin_sleep(true);
        return;
    case Cpu::Exit::ReadUnmapped:
    case Cpu::Exit::WriteUnmapped:
    case Cpu::Exit::WriteProtected: {
        const uint32_t a = cpu_->last_fault_address();
        const bool is_write = exit != Cpu::Exit::ReadUnmapped;
        std::string what =
            exit == Cpu::Exit::WriteProtected
                ? "write to flash at " + hex8(a) + " (not programmed through the flash interface)"
                : std::string(is_write ? "write to " : "read of ") + hex8(a) +
                      ", where there is no memory or peripheral";
        const auto insn = locate_access(a, is_write);
        const uint32_t at = insn ? insn->address : pc;
        if (exit == Cpu::Exit::WriteProtected && insn && on_flash_store) {
            // A store into the flash goes to the flash interface, which
            // programs it while PG is set.
            uint32_t regs[16];
            read_registers(regs);
            regs[15] = insn->address;
            uint32_t start = 0, length = 0;
            thumb::access(*insn, regs, start, length);
            const unsigned rt = insn->length == 2 ? insn->hw1 & 7u : insn->hw2 >> 12;
            const uint32_t offset = start < kFlash.size ? start : start - kFlash.base;
            const auto refused =
                on_flash_store(offset, insn->count == 1 ? insn->size : length, regs[rt]);
            if (!refused) {
                refund_block_tail(insn->address + insn->length);
                complete_refused_store(*insn, regs);
                return;
            }
            what = *refused;
        }
        if (is_write && !scs_.precise_stores()) {
            uint32_t regs[16];
            read_registers(regs);
            if (insn) {
                refund_block_tail(insn->address + insn->length);
                complete_refused_store(*insn, regs);
            }
            scs_.record_fault(fsr::kImpreciserr);
            raise_fault_at(exc::BusFault, "imprecise: " + what, cpu_->reg(Reg::PC),
                           insn ? std::optional<uint32_t>(insn->address) : std::nullopt);
            return;
        }
        refund_block_tail(at);
        scs_.record_fault(fsr::kPreciserr);
        scs_.record_bus_fault_address(a);
        raise_fault(exc::BusFault, "precise: " + what, at);
        return;
    }
    case Cpu::Exit::FetchUnmapped:
    case Cpu::Exit::FetchProtected:
        fetch_fault(pc);
        return;
    case Cpu::Exit::OtherError:
        if (cpu_->last_error_was_invalid_instruction()) {
            if (!(cpu_->reg(Reg::XPSR) & kEpsrT)) {
                thumb_clear_ = true;
                raise_usage_fault(fsr::kInvstate,
                                  "execution with the Thumb bit clear (a branch to an even "
                                  "address, or a vector without bit 0)",
                                  pc);
                return;
            }
            const BlockInfo* bi = find_block(current_block_);
            if (bi && (bi->flags & kEndsInWfe) && pc == current_block_ + current_block_size_) {
                // WFE: an event already signalled is consumed and the core
                // goes on; otherwise it sleeps until one.
                if (event_register_)
                    event_register_ = false;
                else
                    begin_sleep(true);
                return;
            }
            raise_usage_fault(fsr::kUndefinstr, "undefined instruction", pc);
            return;
        }
        lock_up("CPU emulator error: " + cpu_->last_error(), pc);
        return;
    }
}

void Machine::begin_sleep(bool wfe) {
    sleeping_ = true;
    sleep_wfe_ = wfe;
    depth_ = scs_.sleep_deep() && on_deep_sleep ? on_deep_sleep() : DeepSleep::Sleep;
}

// WFI wakes for an interrupt that would preempt if PRIMASK were clear, WFE
// also for an event (SEV, an exception entry or return, SEVONPEND). In Stop
// only the interrupts that reach the core through the EXTI do; in Standby
// nothing does.
bool Machine::wake_condition() const {
    if (depth_ == DeepSleep::Standby)
        return false;
    if (sleep_wfe_ && event_register_)
        return true;
    const int n = scs_.highest_pending();
    if (depth_ == DeepSleep::Stop &&
        (n < exc::FirstIrq || !stop_wakeup_irq || !stop_wakeup_irq(n - exc::FirstIrq)))
        return false;
    return n != 0 && scs_.priority(n) < execution_priority(!sleep_wfe_);
}

Machine::Stop Machine::sleep_until(Picoseconds deadline) {
    while (sleeping_) {
        if (wake_condition()) {
            if (sleep_wfe_)
                event_register_ = false;
            sleeping_ = false;
            if (depth_ == DeepSleep::Stop && on_stop_wakeup)
                on_stop_wakeup();
            depth_ = DeepSleep::Sleep;
            break;
        }
        if (interrupt_flag_) {
            interrupt_flag_ = false;
            return Stop::Interrupted;
        }
        if (failure_)
            return Stop::Failed;
        const Picoseconds next = std::min(clock_.next_event_time(), deadline);
        if (next == VirtualClock::kNever)
            return Stop::TimeReached; // nothing will ever wake it
        const uint64_t target = clock_.cycle_at(next);
        if (target > clock_.cycles()) {
            sleep_cycles_ += target - clock_.cycles();
            clock_.advance_cycles(target - clock_.cycles());
        }
        clock_.run_due();
        run_boundary_actions();
        if (clock_.now() >= deadline && !wake_condition())
            return Stop::TimeReached;
    }
    return Stop::TimeReached;
}

void Machine::config_changed() {
    if (div0_trap_ != scs_.div0_trap())
        traps_changed_ = true;
    if (tick_engine_ && div0_trap_ != scs_.div0_trap()) {
        // Divides are hooked when their code is translated.
        divide_hooks_.clear();
        cpu_->flush_translations(0, 0xFFFFFFFFu);
    }
    div0_trap_ = scs_.div0_trap();
    const bool trap = scs_.unaligned_trap();
    if (trap != unaligned_trap_) {
        unaligned_trap_ = trap;
        traps_changed_ = true;
        cpu_->set_access_checks(trap);
    }
    dwt_.enables_changed();
    // The traps apply from the next instruction on.
    if (running_)
        wake();
}

} // namespace sim
