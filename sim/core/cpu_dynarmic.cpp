// The Cortex-M3 on dynarmic (Debian's libdynarmic, a JIT for the 32-bit Arm
// instruction sets): one of the two engines (sim::kDefaultEngine says which
// is the default). dynarmic translates Thumb-2 code
// into host code and runs it with RAM accessed directly through a page
// table; everything else reaches it through memory callbacks.
//
// dynarmic is an A-profile, user-mode translator. What this unit adds to make
// it an ARMv7-M core (the machine's exception model does the rest):
//   - the M-profile registers (IPSR, CONTROL, PRIMASK, BASEPRI, FAULTMASK and
//     the banked MSP/PSP) are kept here. MRS and MSR come out of the library
//     as undefined instructions and are executed here as ARMv7-M defines
//     them; CPS (a no-operation in the library) is replaced at translation
//     by a trapping encoding and executed here on PRIMASK and FAULTMASK.
//     After an MSR or CPS the run returns, so that an interrupt they unmask
//     is taken before the next instruction.
//   - Thumb only: a branch to an even address switches the library to ARM
//     state; its first fetch then fails and is reported as INVSTATE. A
//     branch to an EXC_RETURN value (0xFxxxxxxx) fails its fetch too and is
//     reported as an exception return in handler mode.
//   - exclusive accesses go through the library's exclusive monitor; it is
//     cleared on exception entry and return (set_mode).
//   - time: every instruction's cost is fixed when it is translated
//     (sim/core/cycle_model.h) and the library counts it in its tick counter
//     (cycles in the upper bits, one per instruction in the lower ones). A
//     run is given the cycles up to the machine's next event less a margin;
//     the last cycles are run one instruction at a time, so that a run ends
//     exactly at the first instruction boundary at or after the event.
//   - peripherals: inside translated code the time is not known, so an
//     instruction that reaches a peripheral is a trap: the library stops
//     before it, and the access is made here (a plain load or store) or by a
//     single step of the library, with the machine's clock at the
//     instruction's start. Such instructions are found on the first run of
//     each stretch of code, which goes one instruction at a time; one found
//     later (its first peripheral access inside translated code) has that
//     access abandoned, and the cycles of the instructions before it in the
//     block are lost, once.
//   - stores of fixed cost (the panel's, on the FSMC): single stores found to
//     reach a device that takes a fixed time per store are charged at
//     translation, the write buffer's wait for the store before included
//     (see FixedStore), and where nothing depends on their time they stay
//     in the translated code: the memory callback hands them to the machine
//     without the JIT stopping. The translation tells the callback which
//     instruction it serves through a word the IR it adds before the
//     instruction writes (a coprocessor register of our own, a plain host
//     store; the guest's coprocessor space is trapped and never reaches it).
//     With it goes the instruction's place in its block (the instructions
//     and cycles before it), so that abandoning such a store charges what
//     the block ran before it. The callback touches no guest register and no
//     halt state.
//   - code hooks (breakpoints, the machine's loops to fast-forward, the
//     harness' return address) are traps too: the code the library is given
//     to translate has UDF (or UDF.W, the instruction's own length) at those
//     addresses; the real instruction runs as a single step after the hook.
//   - precise faults: an access the bus refuses is abandoned, and the core
//     stops at the instruction with the registers as before it (the base
//     register, which the library writes back first, is put back).
//   - RAM is reached through the library's page table, but for pages that
//     hold translated code (stores to them drop the translations), pages
//     with a watched address, and all of them while CCR.UNALIGN_TRP has
//     every access checked. Flash is read through callbacks and folded into
//     the code as constants (the flash interface and the debugger drop all
//     translations when they change it).
//   - observers (traces, coverage, profiles): while one is set the core runs
//     one instruction at a time and each instruction is shown as a block of
//     its own (set_observe_instructions); slow, but nothing else changes.
//   - unaligned accesses: the library performs all of them; ARMv7-M faults
//     LDM, STM, LDRD, STRD and the exclusives at an unaligned address
//     (UsageFault UNALIGNED, CCR.UNALIGN_TRP or not). The page table sends
//     misaligned word and doubleword accesses to the callbacks (the
//     exclusives always go there); with the instruction known (a single
//     step) one of those is refused before it is made. Inside translated
//     code a doubleword one (only LDRD and STRD make them) is abandoned and
//     its instruction runs alone from then on, like a peripheral access found
//     late; a word one is made, since it may be an LDR's: an LDM or STM at an
//     unaligned address faults only where it runs alone (the first pass of
//     its code, a single step), and is performed inside translated code.
//     STREX, which the library fails without an access while its monitor
//     is clear, always runs alone and is checked before it begins.
// The library is set up as ARMv7 (ARMv8 encodings such as LDA/STL are
// undefined to it); the DSP instructions of ARMv7E-M and MRS and MSR of
// ARMv8-M's MSPLIM and PSPLIM are undefined instructions here.
#include "sim/core/cpu.h"
#include "sim/core/cycle_model.h"
#include "sim/core/peripheral.h"
#include "sim/core/thumb.h"

#include <dynarmic/frontend/A32/a32_ir_emitter.h>
#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/A32/coprocessor.h>
#include <dynarmic/interface/A32/coprocessor_util.h>
#include <dynarmic/interface/exclusive_monitor.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef BOARDSIM_DYNARMIC_VERSION
#define BOARDSIM_DYNARMIC_VERSION "6"
#endif

namespace sim {

namespace {

using namespace Dynarmic;

// ticks = cycles << kInsnBits | instructions. A run is kept short enough for
// its instruction count to fit the lower bits.
constexpr unsigned kInsnBits = 24;
constexpr uint64_t kInsnMask = (1ull << kInsnBits) - 1;
constexpr uint64_t kMaxRunCycles = 1ull << 22;
// Translated code runs to this many cycles before the end of the time given
// (a block may overrun its budget by its own length); the rest is stepped.
constexpr uint64_t kStepMargin = 48;

// The exception numbers the machine's exception model takes from an engine
// (those of QEMU's Arm target, which libunicorn reports).
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8,
                   kExcpNoCp = 17;

// What the library is given at a trapped address: UDF #0xFE, or UDF.W for a
// 32-bit instruction (the same length, so that an IT block that skips it
// lands on the next instruction).
constexpr uint16_t kTrap = 0xDEFE;
constexpr uint16_t kTrapWide1 = 0xF7FF, kTrapWide2 = 0xAFFE;

constexpr uint32_t kPage = 4096;

constexpr uint32_t kCpsrT = 1u << 5;
constexpr uint32_t kCpsrUser = 0x10;

// The coprocessor number through which translated code tells the memory
// callbacks which fixed store an access comes from (see FixedStore). The
// guest never reaches it: coprocessor space is trapped.
constexpr size_t kTokenCoprocessor = 7;

// A coprocessor of which only one register exists, a word in host memory:
// an MCR to it from the IR the translation adds is a plain host store.
class TokenCoprocessor final : public A32::Coprocessor {
public:
    TokenCoprocessor(uint32_t* word, uint32_t* second) : word_(word), second_(second) {}
    std::optional<Callback> CompileInternalOperation(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                                     A32::CoprocReg, unsigned) override {
        return std::nullopt;
    }
    CallbackOrAccessOneWord CompileSendOneWord(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                               unsigned) override {
        return word_;
    }
    CallbackOrAccessTwoWords CompileSendTwoWords(bool, unsigned, A32::CoprocReg) override {
        return std::array<uint32_t*, 2>{word_, second_};
    }
    CallbackOrAccessOneWord CompileGetOneWord(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                              unsigned) override {
        return std::monostate{};
    }
    CallbackOrAccessTwoWords CompileGetTwoWords(bool, unsigned, A32::CoprocReg) override {
        return std::monostate{};
    }
    std::optional<Callback> CompileLoadWords(bool, bool, A32::CoprocReg,
                                             std::optional<std::uint8_t>) override {
        return std::nullopt;
    }
    std::optional<Callback> CompileStoreWords(bool, bool, A32::CoprocReg,
                                              std::optional<std::uint8_t>) override {
        return std::nullopt;
    }

private:
    uint32_t* word_;
    uint32_t* second_;
};

bool is_cps(uint16_t hw) {
    return (hw & 0xFFE8) == 0xB660;
}
bool is_32bit(uint16_t hw) {
    return (hw >> 11) >= 0x1D;
}
// Coprocessor space (111x 11xx ...): NOCP on the Cortex-M3, which has none;
// the library cannot raise a coprocessor exception itself.
bool is_coprocessor(uint16_t hw) {
    return (hw & 0xEC00) == 0xEC00;
}
// Encodings of the library's architecture (ARMv7-A, ARMv8's load-acquire and
// store-release) that ARMv7-M does not have: undefined instructions on the
// Cortex-M3. Among them the DSP extension of ARMv7E-M (thumb::armv7em_only),
// LDREXD/STREXD and the acquire/release family.
bool not_armv7m(uint16_t hw1, uint16_t hw2) {
    if (!is_32bit(hw1))
        return false;
    if ((hw1 & 0xFFE0) == 0xE8C0) { // exclusives, TBB/TBH, acquire/release
        const unsigned op3 = (hw2 >> 4) & 0xF;
        return op3 == 7 || op3 >= 8;
    }
    return thumb::armv7em_only(hw1, hw2); // the DSP extension
}
// Whether the instruction the IT state of `cpsr` is for executes (outside
// an IT block: always).
bool it_condition_passes(uint32_t cpsr) {
    const uint32_t it = ((cpsr >> 25) & 3u) | (((cpsr >> 10) & 0x3Fu) << 2);
    if ((it & 0xF) == 0)
        return true;
    const bool n = cpsr >> 31, z = (cpsr >> 30) & 1, c = (cpsr >> 29) & 1, v = (cpsr >> 28) & 1;
    const unsigned cond = it >> 4;
    bool pass = true;
    switch (cond >> 1) {
    case 0:
        pass = z;
        break;
    case 1:
        pass = c;
        break;
    case 2:
        pass = n;
        break;
    case 3:
        pass = v;
        break;
    case 4:
        pass = c && !z;
        break;
    case 5:
        pass = n == v;
        break;
    case 6:
        pass = !z && n == v;
        break;
    default:
        return true; // AL
    }
    return (cond & 1) ? !pass : pass;
}
// STREX, STREXB, STREXH. Run alone, so that an unaligned one faults before
// the library looks at its monitor: without a mark the library fails the
// store without making an access, where ARMv7-M checks the alignment first.
bool is_exclusive_store(uint16_t hw1, uint16_t hw2) {
    if ((hw1 & 0xFFF0) == 0xE840)
        return (hw2 & 0xF000) != 0xF000; // not TT (ARMv8-M)
    const unsigned op3 = (hw2 >> 4) & 0xF;
    return (hw1 & 0xFFF0) == 0xE8C0 && (op3 == 4 || op3 == 5);
}
// MRS of any register: the library would read its A-profile CPSR for SYSm 0
// (APSR), mode and Thumb bits with the flags.
bool is_mrs(uint16_t hw1, uint16_t hw2) {
    return hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000;
}
// Encodings executed (or refused) here, never by the library.
bool always_trapped(uint16_t hw1, uint16_t hw2) {
    return is_cps(hw1) || is_mrs(hw1, hw2) || is_coprocessor(hw1) || not_armv7m(hw1, hw2);
}

class DynarmicCpu final : public Cpu, private A32::UserCallbacks {
public:
    explicit DynarmicCpu(CpuListener& listener);
    ~DynarmicCpu() override = default;

    Engine engine() const override { return Engine::Dynarmic; }
    bool block_callbacks() const override { return false; }
    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable,
                    bool executable) override;
    void map_io(uint32_t base, uint32_t size) override { io_.push_back({base, size}); }
    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t value) override;
    Exit run() override {
        stretch_starts_ = true; // the machine may have moved the core (an exception)
        return returned_to(run_loop());
    }
    Exit step() override;
    Exit run_loop();
    // A run that ends on a branch to an EXC_RETURN value in handler mode
    // (the time given ran out before the fetch that would have failed) is
    // an exception return all the same, as libunicorn reports it.
    Exit returned_to(Exit exit) {
        if (exit == Exit::Stopped && event_ != Event::NoExecute &&
            jit_->Regs()[15] >= 0xF0000000u && ipsr_ != 0)
            l_.on_interrupt(kExcpExceptionExit);
        return exit;
    }
    // From a memory callback: with the time exact (a single instruction)
    // the instruction is abandoned, as for a precise fault.
    void request_stop() override {
        stop_requested_ = true;
        if (jit_->IsExecuting())
            halt(exact_ ? HaltReason::MemoryAbort : HaltReason::UserDefined1);
    }
    void set_block_function(BlockFunction, void*) override {}
    void stop_before(uint32_t) override { request_stop(); }
    bool read(uint32_t address, void* out, uint32_t length) const override;
    bool write(uint32_t address, const void* data, uint32_t length) override;
    void add_code_hook(uint32_t address) override {
        if (hooks_.insert(address).second)
            jit_->InvalidateCacheRange(address, 4);
    }
    void remove_code_hook(uint32_t address) override {
        if (hooks_.erase(address))
            jit_->InvalidateCacheRange(address, 4);
    }
    void add_watch(uint32_t address, uint32_t length) override;
    void remove_watch(uint32_t address, uint32_t length) override;
    void flush_translations(uint32_t address, uint32_t length) override;
    void ask_again(uint32_t address) override {
        if (listener_traps_.erase(address))
            jit_->InvalidateCacheRange(address, 2);
    }
    void set_observe_instructions(bool on) override {
        observe_ = on;
        stretch_starts_ = true;
    }
    bool observe_ = false;
    bool stretch_starts_ = true;
    // Observed runs go one instruction at a time and translate nothing the
    // listener sees: it is asked about each straight-line stretch as it
    // begins (after any branch, taken or not), as a translation would ask,
    // so that its stops (the loops' fast-forward) happen as without an
    // observer.
    void observe_next() {
        if (!observe_)
            return;
        const uint32_t pc = jit_->Regs()[15];
        uint8_t code[4] = {};
        read(pc, code, 4);
        const thumb::Insn insn = thumb::decode(code, pc);
        l_.on_instruction(pc, insn.length);
        stretch_starts_ = insn.branch || insn.cond_branch || (insn.writes & (1u << 15)) ||
                          insn.kind == thumb::Kind::Undefined || insn.wfi || insn.wfe;
    }
    void ask_observed(uint32_t pc) {
        if (observe_ && stretch_starts_ && !listener_traps_.count(pc) && l_.on_translate(pc) &&
            listener_traps_.insert(pc).second)
            jit_->InvalidateCacheRange(pc, 2);
    }
    void set_access_checks(bool on) override {
        access_checks_ = on;
        update_plain();
        update_page_table();
    }
    void set_flash_timing(unsigned wait_states, bool prefetch) override {
        if (params_.flash_wait_states == wait_states && params_.prefetch == prefetch)
            return;
        params_.flash_wait_states = wait_states;
        params_.prefetch = prefetch;
        for (auto& [pc, i] : fixed_)
            find_pred(fixed_list_[i]);
        stretch_cycles_.clear();
        jit_->ClearCache(); // the costs are part of the translated code
    }
    uint32_t stack_pointer(bool process) const override {
        return process == on_psp() ? jit_->Regs()[13] : banked_sp_;
    }
    void set_stack_pointer(bool process, uint32_t value) override {
        if (process == on_psp())
            jit_->Regs()[13] = value;
        else
            banked_sp_ = value;
    }
    void set_mode(uint32_t ipsr, bool spsel, uint32_t xpsr, uint32_t msp, uint32_t psp) override {
        ipsr_ = ipsr & 0x1FF;
        control_ = (control_ & ~2u) | (spsel ? 2u : 0u);
        set_xpsr(xpsr);
        jit_->Regs()[13] = on_psp() ? psp : msp;
        banked_sp_ = on_psp() ? msp : psp;
        jit_->ClearExclusiveState();
        last_fixed_pc_ = kNoStore; // stacking or unstacking came between
    }
    void devices_changed() override {
        bool any = false;
        for (auto& [pc, i] : fixed_)
            if (fixed_list_[i].anytime) {
                fixed_list_[i].anytime = false;
                io_insns_.insert(pc);
                any = true;
            }
        if (any)
            jit_->ClearCache();
    }
    // 0: no store (the state another engine saves).
    uint64_t write_buffer_state() const override {
        if (last_fixed_pc_ == kNoStore)
            return 0;
        return (static_cast<uint64_t>(last_fixed_pc_) << 32) | last_fixed_bus_;
    }
    void set_write_buffer_state(uint64_t state) override {
        last_fixed_pc_ = state ? static_cast<uint32_t>(state >> 32) : kNoStore;
        last_fixed_bus_ = static_cast<uint32_t>(state);
    }
    bool exact_time() const override { return exact_; }
    bool halted_ = false;
    void halt(HaltReason reason) {
        halted_ = true;
        jit_->HaltExecution(reason);
    }
    bool last_error_was_invalid_instruction() const override { return invalid_instruction_; }
    uint32_t last_fault_address() const override { return fault_address_; }
    std::string library() const override { return library_version(Engine::Dynarmic); }

private:
    struct Region {
        uint32_t base, size;
        uint8_t* host;
        bool writable, executable;
    };
    struct Range {
        uint32_t base, size;
    };
    // What ended the library's run, found in a callback.
    enum class Event : uint8_t {
        None,
        Trap,       // a trapped address reached (pc_)
        IoLearn,    // a peripheral access from an instruction not yet known (abandoned)
        Unaligned,  // a misaligned access inside translated code (abandoned)
        Undefined,  // an undefined encoding (or MRS, MSR, CPS) at pc_
        NoExecute,  // a fetch that failed at pc_
        Breakpoint, // BKPT at pc_
        Svc,        // SVC; the PC is past it
        Wfi,        // WFI at pc_
        Wfe,        // WFE at pc_
        Fault,      // an access the bus refused (abandoned); fault_exit_
        Refused,    // the listener refused an access (abandoned)
        Watch,      // a watched access (abandoned, runs again as a step)
        Error,      // the library needs an interpreter it does not have
    };

    bool on_psp() const { return ipsr_ == 0 && (control_ & 2); }
    void set_xpsr(uint32_t xpsr) {
        const uint32_t cpsr = (xpsr & 0xF8000000u) | (xpsr & 0x0600FC00u) |
                              ((xpsr & (1u << 24)) ? kCpsrT : 0u) | kCpsrUser;
        jit_->SetCpsr(cpsr);
    }
    bool privileged() const { return ipsr_ != 0 || !(control_ & 1); }

    const Region* region(uint32_t address, uint32_t length) const {
        for (const auto& r : regions_)
            if (address - r.base < r.size && address - r.base + length <= r.size)
                return &r;
        return nullptr;
    }
    bool is_io(uint32_t address) const {
        for (const auto& r : io_)
            if (address - r.base < r.size)
                return true;
        return false;
    }
    uint16_t halfword(uint32_t address) const {
        uint16_t v = 0xFFFF;
        read(address, &v, 2);
        return v;
    }
    bool trapped(uint32_t address) const {
        return hooks_.count(address) || listener_traps_.count(address) ||
               io_insns_.count(address) || first_visit_.count(address);
    }
    void update_page_table();
    bool watched(uint32_t address, uint32_t length) const {
        for (const auto& w : watches_)
            if (address < w.base + w.size && w.base < address + length)
                return true;
        return false;
    }

    // Memory access from the guest.
    template <unsigned N> uint64_t guest_read(uint32_t address);
    template <unsigned N> void guest_write(uint32_t address, uint64_t value);
    // A STREX about to run alone at an unaligned address: refused (the
    // listener is told) before the library tries its monitor.
    bool unaligned_exclusive_store() {
        const uint32_t pc = jit_->Regs()[15];
        const uint16_t hw1 = halfword(pc), hw2 = halfword(pc + 2);
        if (!is_exclusive_store(hw1, hw2))
            return false;
        if (!it_condition_passes(jit_->Cpsr()))
            return false; // skipped by its IT block: no access, no fault
        uint8_t code[4] = {};
        read(pc, code, 4);
        const thumb::Insn insn = thumb::decode(code, pc);
        uint32_t r[16];
        for (int i = 0; i < 16; ++i)
            r[i] = jit_->Regs()[static_cast<size_t>(i)];
        r[15] = pc;
        uint32_t start = 0, length = 0;
        if (!thumb::access(insn, r, start, length) || (start & (insn.size - 1)) == 0)
            return false;
        l_.on_unaligned(start, insn.size, true);
        return true;
    }
    // A misaligned access: true if it is not to be made (refused, or
    // abandoned to run again alone).
    bool refuse_misaligned(uint32_t address, unsigned n, bool is_write) {
        if (n < 2 || (address & (std::min(n, 4u) - 1)) == 0)
            return false;
        if (!exact_) {
            // Only LDRD and STRD make 8-byte accesses: that one faults, and
            // runs again alone to do it. A word could be an LDR's, which may
            // be unaligned: it is made (abandoning it would cost the cycles
            // of the translated block so far).
            if (n < 8)
                return false;
            abandon(Event::Unaligned, address);
            return true;
        }
        uint8_t code[4] = {};
        if (!read(step_pc_, code, 4))
            return false;
        const thumb::Insn insn = thumb::decode(code, step_pc_);
        const unsigned need = std::min<unsigned>(insn.size, 4);
        if (!insn.aligned_only || need < 2 || (address & (need - 1)) == 0)
            return false;
        l_.on_unaligned(address, need, is_write);
        abandon(Event::Refused, address);
        return true;
    }
    void learn_io() {
        if (io_insns_.insert(step_pc_).second)
            jit_->InvalidateCacheRange(step_pc_, 4);
    }
    uint32_t abandoned_address_ = 0;
    // The library writes a load's or store's base register back before the
    // access it abandons: put the base back as it was before the instruction.
    void restore_base();
    void abandon(Event e, uint32_t address) {
        if (event_ == Event::None) {
            event_ = e;
            abandoned_address_ = address;
            if (token_used_) {
                cycles_adjust_ += token_pos_ & 0xFFFFu;
                insns_adjust_ += token_pos_ >> 16;
            }
        }
        token_used_ = false;
        halt(HaltReason::MemoryAbort);
    }

    Exit run_segment(bool single, uint64_t budget = 64);
    // After a single step: the run goes on where the step raised nothing
    // for the machine (the listener's should_stop() and the time given
    // decide, as after a translated stretch), instead of returning to the
    // machine's run loop once per trapped instruction.
    bool stepped_on(bool go_on) const { return go_on || event_ == Event::None; }
    // The most cycles the translated block at `pc` can take: its
    // instructions' costs up to the first that surely ends it (a branch, a
    // write to the PC, an exception), 0 if none is found soon. Kept per
    // address until the costs or the code change.
    std::unordered_map<uint32_t, uint32_t> stretch_cycles_;
    uint32_t stretch_cycles(uint32_t pc);
    void charge();
    Exit finish_event(bool& go_on);
    bool emulate_system(uint32_t pc, bool& returns);

    // UserCallbacks.
    std::optional<std::uint32_t> MemoryReadCode(A32::VAddr vaddr) override;
    void PreCodeTranslationHook(bool is_thumb, A32::VAddr pc, A32::IREmitter& ir) override;
    std::uint64_t GetTicksForCode(bool is_thumb, A32::VAddr vaddr,
                                  std::uint32_t instruction) override;
    // The common cases first, with nothing else to look at (no access
    // checks, no watches): a read of the region read last (constant data in
    // flash), a fixed store made from inside translated code.
    bool plain_ = true;
    const Region* hot_ = nullptr;
    void update_plain() { plain_ = !access_checks_ && watches_.empty(); }
    template <unsigned N> uint64_t read_fast(uint32_t a) {
        if (plain_ && hot_ && a - hot_->base <= hot_->size - N && event_ == Event::None) {
            uint64_t v = 0;
            std::memcpy(&v, hot_->host + (a - hot_->base), N);
            return v;
        }
        return guest_read<N>(a);
    }
    template <unsigned N> void write_fast(uint32_t a, uint64_t v) {
        if (fixed_token_ && plain_ && !exact_ && event_ == Event::None) {
            FixedStore& f = fixed_list_[fixed_token_ - 1];
            fixed_token_ = 0;
            if (f.bus && a - f.model_base < f.model_size &&
                f.model->write_anytime(a - f.model_base, N, static_cast<uint32_t>(v), f.bus)) {
                made_fixed(f);
                return;
            }
            if (f.bus && l_.on_fixed_store(a, N, static_cast<uint32_t>(v), f.bus)) {
                f.model = l_.io_model(a, f.model_base, f.model_size);
                made_fixed(f);
                return;
            }
            token_pos_ = fixed_pos_;
            token_used_ = true;
            guest_write<N>(a, v);
            token_used_ = false;
            return;
        }
        guest_write<N>(a, v);
    }
    std::uint8_t MemoryRead8(A32::VAddr a) override {
        return static_cast<uint8_t>(read_fast<1>(a));
    }
    std::uint16_t MemoryRead16(A32::VAddr a) override {
        return static_cast<uint16_t>(read_fast<2>(a));
    }
    std::uint32_t MemoryRead32(A32::VAddr a) override {
        return static_cast<uint32_t>(read_fast<4>(a));
    }
    std::uint64_t MemoryRead64(A32::VAddr a) override { return guest_read<8>(a); }
    void MemoryWrite8(A32::VAddr a, std::uint8_t v) override { write_fast<1>(a, v); }
    void MemoryWrite16(A32::VAddr a, std::uint16_t v) override { write_fast<2>(a, v); }
    void MemoryWrite32(A32::VAddr a, std::uint32_t v) override { write_fast<4>(a, v); }
    void MemoryWrite64(A32::VAddr a, std::uint64_t v) override { guest_write<8>(a, v); }
    template <typename T> bool exclusive_write(A32::VAddr a, T value, T expected) {
        T now = static_cast<T>(guest_read<sizeof(T)>(a));
        if (event_ != Event::None || now != expected)
            return false;
        guest_write<sizeof(T)>(a, value);
        return event_ == Event::None;
    }
    bool MemoryWriteExclusive8(A32::VAddr a, std::uint8_t v, std::uint8_t e) override {
        return exclusive_write<uint8_t>(a, v, e);
    }
    bool MemoryWriteExclusive16(A32::VAddr a, std::uint16_t v, std::uint16_t e) override {
        return exclusive_write<uint16_t>(a, v, e);
    }
    bool MemoryWriteExclusive32(A32::VAddr a, std::uint32_t v, std::uint32_t e) override {
        return exclusive_write<uint32_t>(a, v, e);
    }
    bool MemoryWriteExclusive64(A32::VAddr a, std::uint64_t v, std::uint64_t e) override {
        return exclusive_write<uint64_t>(a, v, e);
    }
    bool IsReadOnlyMemory(A32::VAddr a) override {
        // Flash (and its alias) changes only through the flash interface or
        // the debugger, both of which drop every translation.
        return in_flash(a) && in_flash(a + 7) && !watched(a, 8);
    }
    void InterpreterFallback(A32::VAddr pc, std::size_t) override {
        pc_ = pc;
        event_ = Event::Error;
        halt(HaltReason::UserDefined2);
    }
    void CallSVC(std::uint32_t) override {
        event_ = Event::Svc;
        halt(HaltReason::UserDefined2);
    }
    void ExceptionRaised(A32::VAddr pc, A32::Exception exception) override;
    void AddTicks(std::uint64_t ticks) override {
        ticks_ += ticks;
        budget_ticks_ = budget_ticks_ > ticks ? budget_ticks_ - ticks : 0;
    }
    std::uint64_t GetTicksRemaining() override { return budget_ticks_; }

    CpuListener& l_;
    ExclusiveMonitor monitor_{1};
    std::unique_ptr<std::array<std::uint8_t*, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>> pages_;
    std::unique_ptr<A32::Jit> jit_;
    std::vector<Region> regions_;
    std::vector<Range> io_;
    std::vector<Range> watches_;
    std::set<uint32_t> code_pages_; // RAM pages code was translated from
    bool access_checks_ = false;
    CycleParams params_;

    // M-profile state.
    uint32_t ipsr_ = 0, control_ = 0, primask_ = 0, faultmask_ = 0, basepri_ = 0;
    uint32_t banked_sp_ = 0; // the stack pointer not in r13

    std::unordered_set<uint32_t> hooks_, listener_traps_, io_insns_;
    // Stretches of code not run yet: the first time, they are run one
    // instruction at a time, so that the instructions that reach a
    // peripheral are found at an exact time (and trapped from then on)
    // instead of by abandoning an access inside a translated block, which
    // loses the cycles of the block's instructions before it.
    std::unordered_set<uint32_t> first_visit_, visited_;
    uint32_t step_pc_ = 0;
    void step_through(Exit& exit, bool& leave);
    // A single load or store to a peripheral, executed here instead of by a
    // step of the library (the common case of a trapped instruction).
    struct FastIo {
        bool ok = false;
        thumb::Insn insn;
        uint8_t rt = 0;
        uint32_t cycles = 0;
    };
    std::unordered_map<uint32_t, FastIo> fast_io_;
    enum class FastIoResult { NotDone, Done, Abandoned };
    FastIoResult fast_io(uint32_t pc);

    // Fixed stores: single stores (one register, outside IT blocks) found to
    // reach a device that takes a fixed time per store (the panel on the
    // FSMC, `bus` cycles). The write buffer takes such a store in the
    // instruction's own cycle; the core waits only if the store before it
    // still holds the bus. That wait is known from the code: `pred`, the
    // single store before it in its straight-line stretch, and the cycles
    // from that store's start to this one's (`pred_cycles`) give the most it
    // can be, `stall`, charged with the instruction wherever it runs (fixed
    // at translation). When the store before this one was not `pred` made as
    // a fixed store (the stretch entered by a branch, an exception between),
    // or a shorter one, the difference is given back as the store is made
    // (time can only come out earlier than the translated code counted, so
    // no run overshoots its end). Those that may be made at any time
    // (`anytime`) are left in the translated code: the translation writes
    // their index + 1 to fixed_token_ before them (and 0 after them), and the
    // memory callback hands such a store to the machine with it. A store to
    // a peripheral without a token (an instruction not known yet) is
    // abandoned and learnt as before. The others are trapped as peripheral
    // instructions, and charged the same when run alone.
    static constexpr uint32_t kNoStore = 0xFFFFFFFFu;
    struct FixedStore {
        uint32_t pc = 0;
        uint32_t bus = 0; // memory cycles; 0: no longer a fixed store
        bool anytime = false;
        uint32_t pred = kNoStore, pred_cycles = 0, stall = 0;
        // The model the store was made to last, to hand the next one to.
        Peripheral* model = nullptr;
        uint32_t model_base = 0, model_size = 0;
    };
    std::vector<FixedStore> fixed_list_;
    std::unordered_map<uint32_t, uint32_t> fixed_; // pc -> index in fixed_list_
    uint32_t fixed_token_ = 0;
    // With the token: the instructions (upper half) and cycles (lower half)
    // of its translated block before the instruction, which the library has
    // not counted yet. An access abandoned there (the library returns
    // without counting any of the block) is charged them, so that
    // abandoning a known store loses no time.
    uint32_t fixed_pos_ = 0;
    uint32_t token_pos_ = 0;
    bool token_used_ = false;                     // an access with a token is on the slow path
    uint32_t trans_cycles_ = 0, trans_insns_ = 0; // of the translation so far
    int64_t insns_adjust_ = 0;
    bool token_set_ = false;    // the translation in progress left a token set
    uint32_t step_it_ = 0;      // the IT bits of the CPSR at a single step's start
    int64_t cycles_adjust_ = 0; // to the cycles of the segment (stalls given back)
    // The last fixed store made (the write buffer's state): its address and
    // memory cycles.
    uint32_t last_fixed_pc_ = kNoStore, last_fixed_bus_ = 0;
    // A store at an exact time by the instruction at `pc`: its fixed store
    // (-1: timed by the bus model), what is known of the instruction updated.
    int classify_store(uint32_t pc, uint32_t address, unsigned size);
    void find_pred(FixedStore& f) const;
    void made_fixed(const FixedStore& f) {
        uint32_t wait = 0;
        if (f.stall && last_fixed_pc_ == f.pred)
            wait = std::min(f.stall,
                            last_fixed_bus_ > f.pred_cycles ? last_fixed_bus_ - f.pred_cycles : 0);
        cycles_adjust_ -= static_cast<int64_t>(f.stall - wait);
        last_fixed_pc_ = f.pc;
        last_fixed_bus_ = f.bus;
    }
    const FixedStore* fixed_at(uint32_t pc) const {
        if (fixed_.empty())
            return nullptr;
        const auto f = fixed_.find(pc);
        return f == fixed_.end() ? nullptr : &fixed_list_[f->second];
    }

    // The translation in progress: where it began and the next instruction.
    bool translating_ = false;
    uint32_t trans_start_ = 0, next_pc_ = 0;
    thumb::Insn prev_insn_;
    bool have_prev_ = false;
    unsigned it_left_ = 0;
    uint32_t it_ = 0; // the IT state of the instruction at next_pc_
    // The IT state of instructions inside IT blocks, as translated: a run
    // that stops at one (a trap, an undefined instruction) leaves the
    // library's IT state past it.
    std::unordered_map<uint32_t, uint8_t> it_at_;
    void rewind_to(uint32_t pc) {
        jit_->Regs()[15] = pc;
        const auto found = it_at_.find(pc);
        const uint32_t it = found == it_at_.end() ? 0 : found->second;
        const uint32_t cpsr = jit_->Cpsr() & ~0x0600FC00u;
        jit_->SetCpsr(cpsr | ((it & 3u) << 25) | ((it >> 2) << 10));
    }
    void note_it(uint32_t pc, bool sets_it, uint16_t hw1) {
        if (it_)
            it_at_[pc] = static_cast<uint8_t>(it_);
        else if (!it_at_.empty())
            it_at_.erase(pc);
        if (sets_it)
            it_ = hw1 & 0xFFu;
        else
            it_ = (it_ & 7u) == 0 ? 0 : (it_ & 0xE0u) | ((it_ << 1) & 0x1Fu);
    }

    // Run state.
    bool stepping_ = false; // a single step: the real code, exact time
    bool exact_ = false;    // the time is exact for a peripheral access
    bool stop_requested_ = false;
    uint64_t ticks_ = 0, budget_ticks_ = 0;
    Event event_ = Event::None;
    uint32_t pc_ = 0;
    Exit fault_exit_ = Exit::Stopped;
    uint32_t fault_address_ = 0;
    bool invalid_instruction_ = false;
};

DynarmicCpu::DynarmicCpu(CpuListener& listener) : l_(listener) {
    pages_ = std::make_unique<std::array<std::uint8_t*, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>>();
    pages_->fill(nullptr);
    A32::UserConfig c;
    c.callbacks = this;
    c.global_monitor = &monitor_;
    c.arch_version = A32::ArchVersion::v7;
    c.page_table = pages_.get();
    c.check_halt_on_memory_access = true;
    c.detect_misaligned_access_via_page_table = 32 | 64;
    c.hook_hint_instructions = true;
    c.define_unpredictable_behaviour = true;
    c.always_little_endian = true;
    c.enable_cycle_counting = true;
    c.code_cache_size = 64 * 1024 * 1024;
    c.coprocessors[kTokenCoprocessor] =
        std::make_shared<TokenCoprocessor>(&fixed_token_, &fixed_pos_);
    jit_ = std::make_unique<A32::Jit>(c);
    jit_->SetCpsr(kCpsrUser | kCpsrT);
}

void DynarmicCpu::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable,
                             bool executable) {
    regions_.push_back({base, size, host, writable, executable});
    hot_ = nullptr;
    update_page_table();
}

// RAM is reached directly, but for the pages that hold translated code (their
// stores must drop the translations), those with a watched address, and all
// of them while every access is checked.
void DynarmicCpu::update_page_table() {
    for (const auto& r : regions_) {
        if (!r.writable)
            continue;
        for (uint32_t off = 0; off + kPage <= r.size; off += kPage) {
            const uint32_t a = r.base + off;
            const bool direct =
                !access_checks_ && !code_pages_.count(a / kPage) && !watched(a, kPage);
            (*pages_)[a / kPage] = direct ? r.host + off : nullptr;
        }
    }
}

void DynarmicCpu::add_watch(uint32_t address, uint32_t length) {
    if (!length)
        return;
    watches_.push_back({address, length});
    update_plain();
    update_page_table();
    if (in_flash(address))
        jit_->ClearCache(); // loads from flash were folded into the code
}

void DynarmicCpu::remove_watch(uint32_t address, uint32_t length) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (it->base == address && it->size == length) {
            watches_.erase(it);
            break;
        }
    update_plain();
    update_page_table();
}

void DynarmicCpu::flush_translations(uint32_t address, uint32_t length) {
    stretch_cycles_.clear();
    // The listener is asked again where to stop when the code is translated,
    // and changed code is run step by step again the first time.
    for (auto it = listener_traps_.begin(); it != listener_traps_.end();)
        it = *it - address < length ? listener_traps_.erase(it) : std::next(it);
    for (auto it = visited_.begin(); it != visited_.end();)
        it = *it - address < length ? visited_.erase(it) : std::next(it);
    for (auto it = fast_io_.begin(); it != fast_io_.end();)
        it = it->first - address < length ? fast_io_.erase(it) : std::next(it);
    for (auto it = fixed_.begin(); it != fixed_.end();) {
        if (it->first - address < length) {
            fixed_list_[it->second].bus = 0;
            it = fixed_.erase(it);
        } else {
            ++it;
        }
    }
    if (in_flash(address) || length >= 0x80000) {
        // Loads from flash are folded into the code that makes them.
        jit_->ClearCache();
        return;
    }
    jit_->InvalidateCacheRange(address & ~1u, length + 2);
}

uint32_t DynarmicCpu::reg(Reg r) const {
    const auto& regs = jit_->Regs();
    switch (r) {
    case Reg::XPSR: {
        const uint32_t cpsr = jit_->Cpsr();
        return (cpsr & 0xF8000000u) | (cpsr & 0x0600FC00u) | ((cpsr & kCpsrT) ? 1u << 24 : 0u) |
               ipsr_;
    }
    case Reg::MSP:
        return stack_pointer(false);
    case Reg::PSP:
        return stack_pointer(true);
    case Reg::PRIMASK:
        return primask_;
    case Reg::BASEPRI:
        return basepri_;
    case Reg::FAULTMASK:
        return faultmask_;
    case Reg::CONTROL:
        return control_;
    case Reg::IPSR:
        return ipsr_;
    default:
        return regs[static_cast<int>(r)];
    }
}

void DynarmicCpu::set_reg(Reg r, uint32_t value) {
    auto& regs = jit_->Regs();
    switch (r) {
    case Reg::XPSR: {
        const bool was = on_psp();
        set_xpsr(value);
        ipsr_ = value & 0x1FF;
        if (was != on_psp())
            std::swap(regs[13], banked_sp_);
        return;
    }
    case Reg::MSP:
        set_stack_pointer(false, value);
        return;
    case Reg::PSP:
        set_stack_pointer(true, value);
        return;
    case Reg::PRIMASK:
        primask_ = value & 1;
        return;
    case Reg::BASEPRI:
        basepri_ = value & 0xFF;
        return;
    case Reg::FAULTMASK:
        faultmask_ = value & 1;
        return;
    case Reg::CONTROL: {
        const bool was = on_psp();
        control_ = value & 3;
        if (was != on_psp())
            std::swap(regs[13], banked_sp_);
        return;
    }
    case Reg::IPSR: {
        const bool was = on_psp();
        ipsr_ = value & 0x1FF;
        if (was != on_psp())
            std::swap(regs[13], banked_sp_);
        return;
    }
    case Reg::PC:
        regs[15] = value & ~1u;
        return;
    default:
        regs[static_cast<int>(r)] = value;
        return;
    }
}

// Host access (the machine, a debugger). Peripheral space is read and written
// through the listener, as a bus access, like libunicorn does for its MMIO.
bool DynarmicCpu::read(uint32_t address, void* out, uint32_t length) const {
    const Region* r = region(address, length);
    if (!r && is_io(address) && is_io(address + length - 1)) {
        auto* bytes = static_cast<uint8_t*>(out);
        for (uint32_t i = 0; i < length;) {
            const unsigned n = (length - i >= 4 && !((address + i) & 3))   ? 4
                               : (length - i >= 2 && !((address + i) & 1)) ? 2
                                                                           : 1;
            const uint32_t v = l_.on_io_read(address + i, n);
            std::memcpy(bytes + i, &v, n);
            i += n;
        }
        return true;
    }
    if (!r)
        return false;
    std::memcpy(out, r->host + (address - r->base), length);
    return true;
}

bool DynarmicCpu::write(uint32_t address, const void* data, uint32_t length) {
    const Region* r = region(address, length);
    if (!r && is_io(address) && is_io(address + length - 1)) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < length;) {
            const unsigned n = (length - i >= 4 && !((address + i) & 3))   ? 4
                               : (length - i >= 2 && !((address + i) & 1)) ? 2
                                                                           : 1;
            uint32_t v = 0;
            std::memcpy(&v, bytes + i, n);
            l_.on_io_write(address + i, n, v);
            i += n;
        }
        return true;
    }
    if (!r)
        return false;
    std::memcpy(r->host + (address - r->base), data, length);
    if (r->writable && !code_pages_.empty()) {
        for (uint32_t p = address / kPage; p <= (address + length - 1) / kPage; ++p)
            if (code_pages_.count(p)) {
                jit_->InvalidateCacheRange(address, length);
                break;
            }
    }
    return true;
}

template <unsigned N> uint64_t DynarmicCpu::guest_read(uint32_t address) {
    if (event_ != Event::None)
        return 0; // the instruction is being abandoned
    if (refuse_misaligned(address, N, false))
        return 0;
    if (access_checks_ && N <= 4 && !l_.on_access(address, N, false)) {
        abandon(Event::Refused, address);
        return 0;
    }
    if (!watches_.empty() && watched(address, N)) {
        if (!exact_) {
            abandon(Event::Watch, address);
            return 0;
        }
        l_.on_watch(address, N, false);
    }
    if (const Region* r = region(address, N)) {
        uint64_t v = 0;
        std::memcpy(&v, r->host + (address - r->base), N);
        if (!r->writable)
            hot_ = r; // RAM is read through the page table but for code pages
        return v;
    }
    if (N == 8) {
        const uint64_t lo = guest_read<4>(address);
        const uint64_t hi = guest_read<4>(address + 4);
        return lo | (hi << 32);
    }
    if (exact_ && is_io(address)) {
        learn_io();
        return l_.on_io_read(address, N);
    }
    if (is_io(address)) {
        abandon(Event::IoLearn, address);
        return 0;
    }
    fault_exit_ = Exit::ReadUnmapped;
    fault_address_ = address;
    abandon(Event::Fault, address);
    return 0;
}

template <unsigned N> void DynarmicCpu::guest_write(uint32_t address, uint64_t value) {
    if (event_ != Event::None)
        return;
    if (refuse_misaligned(address, N, true))
        return;
    if (access_checks_ && N <= 4 && !l_.on_access(address, N, true)) {
        abandon(Event::Refused, address);
        return;
    }
    if (!watches_.empty() && watched(address, N)) {
        if (!exact_) {
            abandon(Event::Watch, address);
            return;
        }
        l_.on_watch(address, N, true);
    }
    if (fixed_token_ && !exact_) {
        // A fixed store left in the translated code (or a RAM store of one).
        const FixedStore& f = fixed_list_[fixed_token_ - 1];
        fixed_token_ = 0;
        token_pos_ = fixed_pos_;
        token_used_ = true;
        if (N <= 4 && f.bus && l_.on_fixed_store(address, N, static_cast<uint32_t>(value), f.bus)) {
            token_used_ = false;
            made_fixed(f);
            return;
        }
    }
    if (const Region* r = region(address, N)) {
        if (!r->writable) {
            fault_exit_ = Exit::WriteProtected;
            fault_address_ = address;
            abandon(Event::Fault, address);
            return;
        }
        std::memcpy(r->host + (address - r->base), &value, N);
        if (!code_pages_.empty() &&
            (code_pages_.count(address / kPage) || code_pages_.count((address + N - 1) / kPage)))
            jit_->InvalidateCacheRange(address, N);
        return;
    }
    if (N == 8) {
        guest_write<4>(address, value & 0xFFFFFFFFu);
        guest_write<4>(address + 4, value >> 32);
        return;
    }
    if (exact_ && is_io(address)) {
        const int i = classify_store(step_pc_, address, N);
        if (i >= 0 && l_.on_fixed_store(address, N, static_cast<uint32_t>(value),
                                        fixed_list_[static_cast<size_t>(i)].bus)) {
            made_fixed(fixed_list_[static_cast<size_t>(i)]);
            return;
        }
        if (!fixed_.count(step_pc_))
            learn_io();
        l_.on_io_write(address, N, static_cast<uint32_t>(value));
        return;
    }
    if (is_io(address)) {
        abandon(Event::IoLearn, address);
        return;
    }
    fault_exit_ = Exit::WriteUnmapped;
    fault_address_ = address;
    abandon(Event::Fault, address);
}

// The library fetches code one aligned word at a time, in the order of the
// instructions it translates, starting at the PC it dispatches to (r13..r15
// hold the state of that location while it translates). Following that order
// tells which halfword of a word starts an instruction, so that a trap can
// replace exactly that one.
std::optional<std::uint32_t> DynarmicCpu::MemoryReadCode(A32::VAddr vaddr) {
    const uint32_t r15 = jit_->Regs()[15];
    const bool continues = translating_ && r15 == trans_start_ &&
                           (vaddr == (next_pc_ & ~3u) || vaddr == ((next_pc_ + 2) & ~3u));
    if (!continues) {
        translating_ = true;
        trans_start_ = r15;
        next_pc_ = r15;
        have_prev_ = false;
        token_set_ = false;
        trans_cycles_ = trans_insns_ = 0;
        const uint32_t cpsr = jit_->Cpsr();
        const uint32_t it = ((cpsr >> 25) & 3u) | (((cpsr >> 10) & 0x3Fu) << 2);
        // Instructions left in an IT block the stretch starts inside.
        it_left_ = 0;
        it_ = it;
        if (it & 0xF)
            it_left_ = (it & 1) ? 4 : (it & 2) ? 3 : (it & 4) ? 2 : 1;
        if (!(cpsr & kCpsrT))
            return std::nullopt; // ARM state: INVSTATE on the Cortex-M3
        const Region* r = region(r15, 2);
        if (!r || !r->executable)
            return std::nullopt;
        if (!stepping_ && l_.on_translate(r15))
            listener_traps_.insert(r15);
        if (!stepping_ && !visited_.count(r15))
            first_visit_.insert(r15);
        if (r->writable && code_pages_.insert(r15 / kPage).second)
            update_page_table();
    }
    const Region* r = region(vaddr, 4);
    if (!r || !r->executable)
        return std::nullopt;
    uint32_t word = 0;
    std::memcpy(&word, r->host + (vaddr - r->base), 4);
    const uint16_t first = halfword(next_pc_);
    const uint16_t second = halfword(next_pc_ + 2);
    if ((!stepping_ && (trapped(next_pc_) || is_exclusive_store(first, second))) ||
        always_trapped(first, second)) {
        const bool wide = is_32bit(first);
        for (uint32_t at = vaddr; at < vaddr + 4; at += 2) {
            const unsigned shift = (at & 2) * 8;
            uint32_t hw = 0;
            if (at == next_pc_)
                hw = wide ? kTrapWide1 : kTrap;
            else if (wide && at == next_pc_ + 2)
                hw = kTrapWide2;
            else
                continue;
            word = (word & ~(0xFFFFu << shift)) | (hw << shift);
        }
    }
    return word;
}

std::uint64_t DynarmicCpu::GetTicksForCode(bool is_thumb, A32::VAddr vaddr,
                                           std::uint32_t instruction) {
    if (!is_thumb)
        return 0;
    const bool wide = instruction > 0xFFFF;
    const bool member = it_left_ > 0;
    if (it_left_)
        --it_left_;
    const bool trap =
        wide ? instruction == ((uint32_t{kTrapWide1} << 16) | kTrapWide2) : instruction == kTrap;
    const uint16_t hw1 = halfword(vaddr), hw2 = halfword(vaddr + 2);
    if (trap && (trapped(vaddr) || is_exclusive_store(hw1, hw2) || always_trapped(hw1, hw2))) {
        // The trap costs nothing; the instruction it stands for is charged
        // when it runs.
        note_it(vaddr, false, 0);
        next_pc_ = vaddr + (wide ? 4 : 2);
        have_prev_ = false;
        return 0;
    }
    uint8_t code[4];
    if (wide) {
        code[0] = static_cast<uint8_t>(instruction >> 16);
        code[1] = static_cast<uint8_t>(instruction >> 24);
        code[2] = static_cast<uint8_t>(instruction);
        code[3] = static_cast<uint8_t>(instruction >> 8);
    } else {
        code[0] = static_cast<uint8_t>(instruction);
        code[1] = static_cast<uint8_t>(instruction >> 8);
        code[2] = code[3] = 0;
    }
    const thumb::Insn insn = thumb::decode(code, vaddr);
    note_it(vaddr, insn.sets_it, insn.hw1);
    uint32_t cycles = instruction_cycles(insn, member, params_);
    if (!member)
        if (const FixedStore* f = fixed_at(vaddr))
            cycles += f->stall;
    if (insn.sets_it) {
        const unsigned mask = insn.hw1 & 0xF;
        it_left_ = (mask & 1) ? 4 : (mask & 2) ? 3 : (mask & 4) ? 2 : 1;
    }
    prev_insn_ = insn;
    have_prev_ = true;
    next_pc_ = vaddr + insn.length;
    trans_cycles_ += cycles;
    ++trans_insns_;
    return (static_cast<uint64_t>(cycles) << kInsnBits) | 1u;
}

// Before each instruction translated for a run: a fixed store left in the
// code sets the token to its index + 1, the instruction after it clears it.
void DynarmicCpu::PreCodeTranslationHook(bool is_thumb, A32::VAddr pc, A32::IREmitter& ir) {
    if (!is_thumb || stepping_)
        return;
    uint32_t token = 0;
    if (const FixedStore* f = fixed_at(pc); f && f->anytime && !trapped(pc))
        token = fixed_.at(pc) + 1;
    if (!token && !token_set_)
        return;
    if (token) {
        // The instruction's place in its block: the hook comes before the
        // library asks the instruction's cost.
        const uint32_t pos = (std::min<uint32_t>(trans_insns_, 0xFFFF) << 16) |
                             std::min<uint32_t>(trans_cycles_, 0xFFFF);
        ir.CoprocSendTwoWords(kTokenCoprocessor, false, 0, A32::CoprocReg::C0, ir.Imm32(token),
                              ir.Imm32(pos));
    } else {
        ir.CoprocSendOneWord(kTokenCoprocessor, false, 0, A32::CoprocReg::C0, A32::CoprocReg::C0, 0,
                             ir.Imm32(0));
    }
    token_set_ = token != 0;
}

bool single_store(const thumb::Insn& insn) {
    return insn.kind == thumb::Kind::Store && insn.count == 1 && !insn.multiple;
}
bool ends_stretch(const thumb::Insn& insn) {
    return insn.branch || insn.cond_branch || (insn.writes & (1u << 15)) || insn.sets_it ||
           insn.kind == thumb::Kind::Undefined || insn.wfi || insn.wfe;
}

int DynarmicCpu::classify_store(uint32_t pc, uint32_t address, unsigned size) {
    bool anytime = false;
    unsigned bus = size <= 4 ? l_.fixed_store_cycles(address, size, anytime) : 0;
    if (bus) {
        // Only single stores outside IT blocks: their cost is one access.
        uint8_t code[4] = {};
        read(pc, code, 4);
        if (!single_store(thumb::decode(code, pc)) || step_it_)
            bus = 0;
    }
    const auto found = fixed_.find(pc);
    if (found == fixed_.end() && !bus)
        return -1; // a timed store, as it always was
    int index = found == fixed_.end() ? -1 : static_cast<int>(found->second);
    FixedStore* f = index < 0 ? nullptr : &fixed_list_[static_cast<size_t>(index)];
    if (f && f->bus == bus && f->anytime == anytime)
        return index;
    // A single step was translated with what was known then.
    const uint32_t charged = f ? f->stall : 0;
    if (!bus) {
        f->bus = 0;
        fixed_.erase(found);
        io_insns_.insert(pc);
        index = -1;
    } else {
        if (!f) {
            index = static_cast<int>(fixed_list_.size());
            fixed_list_.push_back({});
            fixed_[pc] = static_cast<uint32_t>(index);
            f = &fixed_list_.back();
            f->pc = pc;
        }
        f->bus = bus;
        f->anytime = anytime;
        find_pred(*f);
        if (anytime)
            io_insns_.erase(pc);
        else
            io_insns_.insert(pc);
    }
    if (exact_ && stepping_)
        cycles_adjust_ += static_cast<int64_t>(bus ? f->stall : 0) - charged;
    stretch_cycles_.clear();
    jit_->InvalidateCacheRange(pc, 4);
    return index;
}

// The single store before `f` in its straight-line stretch, found from the
// code alone: decoding forward from a little before it (Thumb code falls into
// step within an instruction or two, whatever halfword decoding starts at)
// to the first path that lands on it, then back to a store, a branch or
// anything else that ends a stretch.
void DynarmicCpu::find_pred(FixedStore& f) const {
    f.pred = kNoStore;
    f.pred_cycles = f.stall = 0;
    constexpr uint32_t kWindow = 40;
    for (uint32_t from = f.pc >= kWindow ? f.pc - kWindow : 0; from < f.pc; from += 2) {
        thumb::Insn path[kWindow / 2];
        unsigned n = 0;
        uint32_t at = from;
        while (at < f.pc) {
            uint8_t code[4] = {};
            if (!read(at, code, 4))
                break;
            path[n] = thumb::decode(code, at);
            at += path[n++].length;
        }
        if (at != f.pc)
            continue;
        uint32_t between = 0;
        for (unsigned i = n; i-- > 0;) {
            if (ends_stretch(path[i]))
                return;
            const uint32_t c = instruction_cycles(path[i], false, params_);
            if (single_store(path[i])) {
                f.pred = path[i].address;
                f.pred_cycles = c + between;
                f.stall = f.bus > f.pred_cycles ? f.bus - f.pred_cycles : 0;
                return;
            }
            between += c;
        }
        return;
    }
}

void DynarmicCpu::ExceptionRaised(A32::VAddr pc, A32::Exception exception) {
    using E = A32::Exception;
    switch (exception) {
    case E::SendEvent:
    case E::SendEventLocal:
        l_.on_send_event();
        return;
    case E::Yield:
    case E::PreloadData:
    case E::PreloadDataWithIntentToWrite:
    case E::PreloadInstruction:
        return;
    case E::WaitForInterrupt:
        event_ = Event::Wfi;
        break;
    case E::WaitForEvent:
        event_ = Event::Wfe;
        break;
    case E::Breakpoint:
        event_ = Event::Breakpoint;
        break;
    case E::NoExecuteFault:
        event_ = Event::NoExecute;
        break;
    case E::UndefinedInstruction:
    case E::UnpredictableInstruction:
    case E::DecodeError:
        event_ =
            (!stepping_ && (trapped(pc) || is_exclusive_store(halfword(pc), halfword(pc + 2))) &&
             halfword(pc) != kTrap)
                ? Event::Trap
                : Event::Undefined;
        break;
    }
    pc_ = pc;
    halt(HaltReason::UserDefined2);
}

uint32_t DynarmicCpu::stretch_cycles(uint32_t pc) {
    if (const auto found = stretch_cycles_.find(pc); found != stretch_cycles_.end())
        return found->second;
    uint32_t cycles = 0, at = pc;
    bool ends = false;
    for (int n = 0; n < 64 && !ends; ++n) {
        uint8_t code[4] = {};
        if (!read(at, code, 4))
            break;
        const thumb::Insn insn = thumb::decode(code, at);
        cycles += instruction_cycles(insn, false, params_);
        if (const FixedStore* f = fixed_at(at))
            cycles += f->stall;
        const uint16_t hw = insn.hw1;
        const bool cbz = insn.length == 2 && (hw & 0xF500) == 0xB100;
        const bool svc_bkpt =
            insn.length == 2 && ((hw & 0xFF00) == 0xDF00 || (hw & 0xFF00) == 0xBE00);
        ends = insn.branch || insn.cond_branch || cbz || svc_bkpt || (insn.writes & (1u << 15)) ||
               insn.kind == thumb::Kind::Undefined || insn.wfi || insn.wfe;
        at += insn.length;
    }
    if (!ends)
        cycles = 0;
    stretch_cycles_.emplace(pc, cycles);
    return cycles;
}

void DynarmicCpu::charge() {
    if (ticks_ || cycles_adjust_ || insns_adjust_) {
        const int64_t cycles = static_cast<int64_t>(ticks_ >> kInsnBits) + cycles_adjust_;
        const int64_t insns = static_cast<int64_t>(ticks_ & kInsnMask) + insns_adjust_;
        l_.on_ticks(static_cast<uint64_t>(std::max<int64_t>(cycles, 0)),
                    static_cast<uint64_t>(std::max<int64_t>(insns, 0)));
        ticks_ = 0;
        cycles_adjust_ = 0;
        insns_adjust_ = 0;
    }
}

// One call into the library: a run up to the budget, or a single step.
Cpu::Exit DynarmicCpu::run_segment(bool single, uint64_t budget) {
    event_ = Event::None;
    translating_ = false;
    stepping_ = single;
    exact_ = single;
    step_pc_ = jit_->Regs()[15];
    step_it_ = single ? jit_->Cpsr() & 0x0600FC00u : 0;
    fixed_token_ = 0;
    budget = std::clamp<uint64_t>(budget, 1, kMaxRunCycles);
    budget_ticks_ = budget << kInsnBits;
    ticks_ = 0;
    cycles_adjust_ = 0;
    insns_adjust_ = 0;
    token_used_ = false;
    if (single && unaligned_exclusive_store())
        event_ = Event::Refused; // faulted before it began
    else if (single)
        jit_->Step();
    else
        jit_->Run();
    if (halted_) {
        halted_ = false;
        jit_->ClearHalt(static_cast<HaltReason>(static_cast<uint32_t>(HaltReason::MemoryAbort) |
                                                static_cast<uint32_t>(HaltReason::UserDefined1) |
                                                static_cast<uint32_t>(HaltReason::UserDefined2)));
    }
    stepping_ = false;
    exact_ = false;
    translating_ = false;
    // A fetch that fails (a branch to EXC_RETURN, to an even address or to
    // nowhere) is counted by the library as one more instruction of no
    // cost; the core executed no instruction there.
    if (event_ == Event::NoExecute && (ticks_ & kInsnMask) != 0)
        --ticks_;
    charge();
    return Exit::Stopped;
}

// MRS, MSR and CPS, as ARMv7-M defines them (B5.2). False if the
// instruction at `pc` is none of them. `returns`: the run must return (a
// mask or the stack changed).
bool DynarmicCpu::emulate_system(uint32_t pc, bool& returns) {
    auto& regs = jit_->Regs();
    const uint16_t hw1 = halfword(pc);
    returns = false;
    if (is_cps(hw1)) {
        const bool disable = hw1 & 0x10;
        if (privileged()) {
            if (hw1 & 2)
                primask_ = disable ? 1 : 0;
            if ((hw1 & 1) && (!disable || (ipsr_ != 2 && ipsr_ != 3)))
                faultmask_ = disable ? 1 : 0;
        }
        regs[15] = pc + 2;
        returns = true;
        return true;
    }
    const uint16_t hw2 = halfword(pc + 2);
    if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000) { // MRS
        const unsigned rd = (hw2 >> 8) & 0xF, sysm = hw2 & 0xFF;
        if (rd == 13 || rd == 15)
            return false;
        uint32_t v = 0;
        const uint32_t xpsr = reg(Reg::XPSR);
        if (sysm <= 7) {
            if (sysm & 1)
                v |= xpsr & 0x1FF;
            if (!(sysm & 4))
                v |= xpsr & 0xF8000000u;
        } else if (sysm == 8 || sysm == 9) {
            if (privileged())
                v = stack_pointer(sysm == 9);
        } else if (sysm == 16) {
            v = privileged() ? primask_ : 0;
        } else if (sysm == 17 || sysm == 18) {
            v = privileged() ? basepri_ : 0;
        } else if (sysm == 19) {
            v = privileged() ? faultmask_ : 0;
        } else if (sysm == 20) {
            v = control_;
        } else {
            return false; // MSPLIM, PSPLIM... are ARMv8-M's
        }
        regs[rd] = v;
        regs[15] = pc + 4;
        return true;
    }
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0x0300) == 0x0000) {
        // MSR (mask 0b10 in hw2 bits 11:10)
        const unsigned rn = hw1 & 0xF, sysm = hw2 & 0xFF;
        if (rn == 13 || rn == 15)
            return false;
        const uint32_t v = regs[rn];
        if (sysm <= 7) {
            if (!(sysm & 4)) {
                const uint32_t cpsr = jit_->Cpsr();
                jit_->SetCpsr((cpsr & ~0xF8000000u) | (v & 0xF8000000u));
            }
        } else if (sysm == 8 || sysm == 9) {
            if (privileged())
                set_stack_pointer(sysm == 9, v & ~3u);
            returns = true;
        } else if (sysm == 16) {
            if (privileged())
                primask_ = v & 1;
            returns = true;
        } else if (sysm == 17) {
            if (privileged())
                basepri_ = v & 0xF0; // four priority bits on the STM32F10x
            returns = true;
        } else if (sysm == 18) {
            const uint32_t b = v & 0xF0;
            if (privileged() && b != 0 && (b < basepri_ || basepri_ == 0))
                basepri_ = b;
            returns = true;
        } else if (sysm == 19) {
            if (privileged() && ipsr_ != 2 && ipsr_ != 3)
                faultmask_ = v & 1;
            returns = true;
        } else if (sysm == 20) {
            if (privileged()) {
                const bool was = on_psp();
                control_ = (control_ & ~1u) | (v & 1);
                if (ipsr_ == 0)
                    control_ = (control_ & ~2u) | (v & 2);
                if (was != on_psp())
                    std::swap(regs[13], banked_sp_);
            }
            returns = true;
        } else {
            return false;
        }
        regs[15] = pc + 4;
        return true;
    }
    return false;
}

// What the event of the last segment means: an exit for the machine, or
// (go_on) the run continues.
Cpu::Exit DynarmicCpu::finish_event(bool& go_on) {
    go_on = false;
    auto& regs = jit_->Regs();
    invalid_instruction_ = false;
    switch (event_) {
    case Event::None:
        // The time given ran out (or a stop was asked for).
        return Exit::Stopped;
    case Event::Trap:
    case Event::IoLearn:
    case Event::Unaligned:
    case Event::Watch:
        // Handled by the caller.
        return Exit::Stopped;
    case Event::Undefined: {
        rewind_to(pc_);
        bool returns = false;
        if (emulate_system(pc_, returns)) {
            // Inside an IT block the state moves on past the instruction.
            const uint32_t cpsr = jit_->Cpsr();
            uint32_t it = ((cpsr >> 25) & 3u) | (((cpsr >> 10) & 0x3Fu) << 2);
            it = (it & 7u) == 0 ? 0 : (it & 0xE0u) | ((it << 1) & 0x1Fu);
            jit_->SetCpsr((cpsr & ~0x0600FC00u) | ((it & 3u) << 25) | ((it >> 2) << 10));
            l_.on_ticks(1, 1);
            go_on = !returns;
            return Exit::Stopped;
        }
        const uint16_t hw1 = halfword(pc_);
        // Coprocessor space: 111x 11xx xxxx xxxx.
        if (is_coprocessor(hw1)) {
            l_.on_interrupt(kExcpNoCp);
            return Exit::Stopped;
        }
        last_error_ = "undefined instruction";
        invalid_instruction_ = true;
        return Exit::OtherError;
    }
    case Event::NoExecute:
        regs[15] = pc_;
        if (!(jit_->Cpsr() & kCpsrT)) {
            last_error_ = "execution in ARM state";
            invalid_instruction_ = true;
            return Exit::OtherError;
        }
        if (pc_ >= 0xF0000000u && ipsr_ != 0) {
            l_.on_interrupt(kExcpExceptionExit);
            return Exit::Stopped;
        }
        if (pc_ >= 0xE0000000u)
            return Exit::FetchProtected;
        fault_address_ = pc_;
        return Exit::FetchUnmapped;
    case Event::Breakpoint:
        rewind_to(pc_);
        l_.on_interrupt(kExcpBkpt);
        return Exit::Stopped;
    case Event::Svc:
        l_.on_interrupt(kExcpSwi);
        return Exit::Stopped;
    case Event::Wfi:
        regs[15] = pc_ + 2;
        return Exit::Halted;
    case Event::Wfe:
        regs[15] = pc_ + 2;
        return Exit::WaitForEvent;
    case Event::Fault:
        return fault_exit_;
    case Event::Refused:
        return Exit::Stopped;
    case Event::Error:
        regs[15] = pc_;
        last_error_ = "the CPU library cannot translate the code at this address";
        return Exit::OtherError;
    }
    return Exit::Stopped;
}

Cpu::Exit DynarmicCpu::step() {
    stop_requested_ = false;
    observe_next();
    run_segment(true);
    bool go_on = false;
    const Event e = event_;
    if (e == Event::Trap || e == Event::IoLearn || e == Event::Unaligned || e == Event::Watch)
        return Exit::Stopped; // not in a step; kept for safety
    const Exit exit = finish_event(go_on);
    (void)e;
    return returned_to(exit);
}

DynarmicCpu::FastIoResult DynarmicCpu::fast_io(uint32_t pc) {
    auto found = fast_io_.find(pc);
    if (found == fast_io_.end()) {
        FastIo f;
        uint8_t code[4] = {};
        if (read(pc, code, 4)) {
            const thumb::Insn insn = thumb::decode(code, pc);
            const bool load = insn.kind == thumb::Kind::Load;
            const bool signed_load = (insn.length == 2 && ((insn.hw1 & 0xFE00) == 0x5600 ||
                                                           (insn.hw1 & 0xFE00) == 0x5E00)) ||
                                     (insn.length == 4 && (insn.hw1 & 0xFF00) == 0xF900);
            f.ok = (load || insn.kind == thumb::Kind::Store) && insn.count == 1 && !insn.multiple &&
                   !insn.writeback && !insn.aligned_only && insn.rn < 13 && !signed_load &&
                   (insn.size == 1 || insn.size == 2 || insn.size == 4);
            if (load) {
                f.ok = f.ok && __builtin_popcount(insn.writes) == 1 && insn.writes < (1u << 13);
                f.rt = static_cast<uint8_t>(__builtin_ctz(insn.writes ? insn.writes : 1));
            } else {
                f.rt = static_cast<uint8_t>(insn.length == 2 ? insn.hw1 & 7u : insn.hw2 >> 12);
                f.ok = f.ok && f.rt < 13;
            }
            f.insn = insn;
            f.cycles = instruction_cycles(insn, false, params_);
        }
        found = fast_io_.emplace(pc, f).first;
    }
    const FastIo& f = found->second;
    if (!f.ok || (jit_->Cpsr() & 0x0600FC00u))
        return FastIoResult::NotDone; // not a plain access, or inside an IT block
    auto& regs = jit_->Regs();
    uint32_t r[16];
    for (int i = 0; i < 16; ++i)
        r[i] = regs[static_cast<size_t>(i)];
    r[15] = pc;
    uint32_t start = 0, length = 0;
    if (!thumb::access(f.insn, r, start, length) || (!watches_.empty() && watched(start, length)))
        return FastIoResult::NotDone;
    if (f.insn.kind == thumb::Kind::Load && !access_checks_) {
        // A load from memory at a hooked address (the head of a loop the
        // machine looks at): made here as well, without a single step.
        if (const Region* m = region(start, length)) {
            uint32_t v = 0;
            std::memcpy(&v, m->host + (start - m->base), f.insn.size);
            regs[f.rt] = v;
            regs[15] = pc + f.insn.length;
            l_.on_ticks(f.cycles, 1);
            return FastIoResult::Done;
        }
    }
    if (!is_io(start) || !is_io(start + length - 1))
        return FastIoResult::NotDone;
    exact_ = true;
    step_pc_ = pc;
    stop_requested_ = false;
    const unsigned size = f.insn.size;
    const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    uint32_t loaded = 0;
    int64_t cycles = f.cycles;
    if (f.insn.kind == thumb::Kind::Load) {
        loaded = l_.on_io_read(start, size) & mask;
    } else {
        step_it_ = 0; // fast_io runs nothing inside an IT block
        cycles_adjust_ = 0;
        const int i = classify_store(pc, start, size);
        const FixedStore* fs = i < 0 ? nullptr : &fixed_list_[static_cast<size_t>(i)];
        if (fs && l_.on_fixed_store(start, size, r[f.rt] & mask, fs->bus)) {
            made_fixed(*fs);
            cycles += fs->stall + cycles_adjust_;
        } else {
            l_.on_io_write(start, size, r[f.rt] & mask);
        }
        cycles_adjust_ = 0;
    }
    exact_ = false;
    if (stop_requested_) {
        // The access faulted precisely: the instruction does not complete.
        stop_requested_ = false;
        return FastIoResult::Abandoned;
    }
    if (f.insn.kind == thumb::Kind::Load)
        regs[f.rt] = loaded;
    regs[15] = pc + f.insn.length;
    l_.on_ticks(static_cast<uint64_t>(std::max<int64_t>(cycles, 0)), 1);
    return FastIoResult::Done;
}

void DynarmicCpu::restore_base() {
    auto& regs = jit_->Regs();
    uint8_t code[4] = {};
    if (!read(regs[15], code, 4))
        return;
    const thumb::Insn insn = thumb::decode(code, regs[15]);
    if (!insn.writeback || insn.multiple || insn.rn >= 15 ||
        (insn.kind != thumb::Kind::Load && insn.kind != thumb::Kind::Store))
        return;
    // Post-indexed: the first access is at the base; pre-indexed with
    // writeback: at the base plus the offset.
    regs[insn.rn] =
        insn.index ? abandoned_address_ - static_cast<uint32_t>(insn.imm) : abandoned_address_;
}

// The first run of a stretch: one instruction at a time up to the branch that
// ends it (or a trap, or a reason to return).
void DynarmicCpu::step_through(Exit& exit, bool& leave) {
    const uint32_t start = jit_->Regs()[15];
    first_visit_.erase(start);
    visited_.insert(start);
    jit_->InvalidateCacheRange(start, 2);
    for (int n = 0; n < 256; ++n) {
        const uint32_t pc = jit_->Regs()[15];
        if (n > 0 && (hooks_.count(pc) || listener_traps_.count(pc)))
            return; // the run stops there
        uint8_t code[4] = {};
        read(pc, code, 4);
        const thumb::Insn insn = thumb::decode(code, pc);
        run_segment(true);
        bool go_on = false;
        exit = finish_event(go_on);
        if (!go_on || l_.should_stop() || l_.cycle_budget() == 0) {
            leave = true;
            return;
        }
        if (jit_->Regs()[15] != pc + insn.length || insn.branch || insn.cond_branch ||
            (insn.writes & (1u << 15)))
            return; // a branch ended the stretch
    }
}

// The run stops exactly at the first instruction boundary at or after the end
// of the time given: translated code runs until close to it, the last
// cycles one instruction at a time. Where traps split the code (fast-forward
// on or off, a breakpoint elsewhere) therefore changes no count.
Cpu::Exit DynarmicCpu::run_loop() {
    stop_requested_ = false;
    for (;;) {
        const uint64_t budget = l_.cycle_budget();
        if (budget == 0 || stop_requested_)
            return Exit::Stopped;
        bool last_block = false;
        if (budget <= kStepMargin || observe_) {
            const uint32_t pc = jit_->Regs()[15];
            ask_observed(pc);
            const bool hooked = hooks_.count(pc) || listener_traps_.count(pc);
            // A translated block that ends within the time left runs as
            // one: the instruction boundaries it passes are all before the
            // end.
            if (!observe_ && !hooked) {
                const uint32_t most = stretch_cycles(pc);
                last_block = most && most <= budget;
            }
            if (!last_block) {
                if (hooked) {
                    if (!l_.on_code(pc))
                        return Exit::Stopped;
                    if (jit_->Regs()[15] != pc)
                        continue;
                    if (!observe_) {
                        const FastIoResult done = fast_io(pc);
                        if (done == FastIoResult::Abandoned)
                            return Exit::Stopped;
                        if (done == FastIoResult::Done) {
                            if (l_.should_stop())
                                return Exit::Stopped;
                            continue;
                        }
                    }
                }
                observe_next();
                run_segment(true);
                bool go_on = false;
                const Exit exit = finish_event(go_on);
                if (!stepped_on(go_on) || l_.should_stop())
                    return exit;
                continue;
            }
        }
        // A budget of one cycle: the library runs one block and returns.
        run_segment(false, last_block ? 1 : budget - kStepMargin);
        const Event e = event_;
        const bool learn = e == Event::IoLearn || e == Event::Unaligned;
        if (learn || e == Event::Watch || e == Event::Fault || e == Event::Refused)
            restore_base();
        if (e == Event::Trap || learn || e == Event::Watch) {
            const uint32_t pc = jit_->Regs()[15];
            if (e == Event::Trap) {
                rewind_to(pc_);
                if (hooks_.count(pc_) || listener_traps_.count(pc_)) {
                    if (!l_.on_code(pc_))
                        return Exit::Stopped;
                    if (jit_->Regs()[15] != pc_)
                        continue; // the hook moved the core on (fast-forward)
                }
                if (first_visit_.count(pc_)) {
                    Exit exit = Exit::Stopped;
                    bool leave = false;
                    step_through(exit, leave);
                    if (leave)
                        return exit;
                    continue;
                }
            } else if (learn) {
                // The access was abandoned with the core at its instruction
                // (a fixed store that may no longer be made at any time is
                // learnt again).
                if (const auto found = fixed_.find(pc); found != fixed_.end()) {
                    fixed_list_[found->second].bus = 0;
                    fixed_.erase(found);
                }
                if (io_insns_.insert(pc).second)
                    jit_->InvalidateCacheRange(pc, 4);
            }
            const uint32_t at = jit_->Regs()[15];
            if (e != Event::Watch &&
                (io_insns_.count(at) || hooks_.count(at) || listener_traps_.count(at))) {
                const FastIoResult done = fast_io(jit_->Regs()[15]);
                if (done == FastIoResult::Abandoned)
                    return Exit::Stopped;
                if (done == FastIoResult::Done) {
                    if (l_.should_stop())
                        return Exit::Stopped;
                    continue;
                }
            }
            // The instruction itself, alone, with the time exact.
            run_segment(true);
            bool go_on = false;
            const Exit exit = finish_event(go_on);
            if (!stepped_on(go_on) || e == Event::Watch || l_.should_stop())
                return exit;
            continue;
        }
        bool go_on = false;
        const Exit exit = finish_event(go_on);
        if (e == Event::None)
            continue; // the time given to the translated code ran out
        if (!go_on || l_.should_stop())
            return exit;
    }
}

} // namespace

std::string dynarmic_library_version() {
    return BOARDSIM_DYNARMIC_VERSION;
}

std::unique_ptr<Cpu> make_dynarmic_cpu(CpuListener& listener) {
    return std::make_unique<DynarmicCpu>(listener);
}

} // namespace sim
