// The simulated microcontroller: the CPU, flash and RAM, the peripheral
// address decoder, the virtual clock and the ARMv7-M exception model.
//
// Memory map (STM32F103ZE):
//   0x00000000  flash alias (boot from main flash), read-only
//   0x08000000  flash, 512 KB, read-only to the CPU (writes are bus faults)
//   0x1FFFF000  system memory: here a 2 KB ROM of `b .` loops (the test
//               harness uses one as the return address of a called
//               function), the flash-size register (0x1FFFF7E0: 512 KB), the
//               96-bit unique ID (0x1FFFF7E8) and the option bytes
//               (0x1FFFF800, as delivered: no protection)
//   0x20000000  SRAM, 64 KB
//   0x22000000  SRAM bit-band alias (32 MB: one word per bit of 0x20000000..)
//   0x40000000  peripherals (APB1, APB2, AHB), served by attached models
//   0x42000000  peripheral bit-band alias (one word per bit of 0x40000000..)
//   0x60000000  FSMC bank 1 (NOR/SRAM regions 1..4), served by the FSMC model
//   0x70000000  FSMC bank 2 (NAND), served by the FSMC model
//   0xA0000000  FSMC registers
//   0xE0000000  private peripheral bus: ITM, DWT (0xE0001000), the System
//               Control Space (0xE000E000: NVIC, SCB, SysTick), DBGMCU
//               (0xE0042000)
// An access inside a peripheral window that no model serves reads 0 and
// ignores writes, reported once per address and named after the chip's
// peripheral there. Any other address is a bus fault.
//
// Bit-band accesses: a read of an alias word reads the target (at the
// alias access's size, aligned down) and returns the bit in bit 0; a write
// reads, changes the one bit and writes back, as one locked transfer on the
// bus; the peripheral sees both. The target behaves as a direct access to
// it would: where no model serves it inside the peripheral window it reads
// 0 and ignores the write, reported once (by the target's address) as the
// direct access is; where nothing answers it is a bus fault.
//
// Virtual time: see sim/core/clock.h and docs/timing.md. The CPU is charged per
// translated block: its instruction count, a refill penalty for the branch
// that ends or enters it, and flash wait states as the flash interface is set
// up; each peripheral access adds the peripheral's access cycles.
//
// Sleep: WFI and WFE (with the event register, SEV and SCR.SEVONPEND) and
// SCR.SLEEPONEXIT put the core to sleep; a sleeping core jumps virtual time
// to the next scheduled event (or the end of the run) and wakes when an
// interrupt would be taken (WFI: as if PRIMASK were clear) or an event is
// signalled (WFE). The cycles slept pass; no instructions are counted.
//
// Loops that can only wait: a block made of no-operations that branches to
// itself (`b .`, `nop; b .`) changes nothing each time round. In thread
// mode, or in a handler that something of higher priority could still
// preempt, its passes up to the next event are charged at once (same
// instructions and cycles as running them). In a handler that nothing can
// preempt it can never be left: the core is locked up, and the run ends
// naming the handler, the exception and the fault state.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/diagnostics.h"
#include "sim/core/elf_image.h"
#include "sim/core/loop_pass.h"
#include "sim/core/memory_port.h"
#include "sim/core/peripheral.h"
#include "sim/core/thumb.h"
#include "sim/periph/debug_units.h"
#include "sim/periph/system_control.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

constexpr MemoryRange kFlash{0x08000000, 512 * 1024};
constexpr MemoryRange kRam{0x20000000, 64 * 1024};
constexpr uint32_t kHarnessReturn = 0x1FFFF000;
constexpr uint32_t kFlashSizeRegister = 0x1FFFF7E0; // 16 bits, KB
constexpr uint32_t kUniqueId = 0x1FFFF7E8;          // 96 bits
// The unique device ID this simulated chip reports (bits 0..95, three words
// from kUniqueId). Real parts carry their wafer position and lot number
// here; this fixed value makes runs reproducible.
constexpr uint32_t kUniqueIdWords[3] = {0x0656FF33, 0x32355743, 0x43236112};

struct LockupInfo {
    std::string handler;     // the function the core is stuck in, e.g. "HardFault_Handler"
    std::string exception;   // the exception being handled, e.g. "HardFault"
    std::string fault;       // what happened: cause, fault status, addresses
    uint32_t fault_pc = 0;   // the faulting instruction (else the stacked return address)
    uint32_t handler_pc = 0; // where the core spins (0xFFFFFFFE: architectural lockup)
    Picoseconds time = 0;    // when the core locked up (the run ended there)
};

class Machine : private CpuListener, public MemoryPort {
public:
    explicit Machine(Diagnostics& diag);
    ~Machine() override;

    VirtualClock& clock() { return clock_; }
    const VirtualClock& clock() const { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }
    SystemControl& scs() { return scs_; }
    Dwt& dwt() { return dwt_; }
    Itm& itm() { return itm_; }

    // Serves [base, base + size) with `p`; offsets passed to p are from base.
    void attach(uint32_t base, uint32_t size, Peripheral& p);
    // Names what the chip has at an address no attached model serves (e.g.
    // "USART3 at 0x40004800 is not modelled"); empty where the chip has
    // nothing. Set by the board from the chip's peripheral table.
    void set_address_namer(std::function<std::string(uint32_t)> namer) {
        namer_ = std::move(namer);
    }
    // Names an interrupt line as the vector table does ("TIM2", "USART1").
    void set_irq_namer(std::function<std::string(int irq)> namer) { irq_namer_ = std::move(namer); }
    // "HardFault", "SysTick", "IRQ 28 (TIM2)".
    std::string exception_label(int n) const;
    // The name of the function or object at `address` for messages: among
    // aliases the handler of the running exception, else global over weak
    // over local (ElfImage::symbol_at). Empty if the image has none.
    std::string symbol_name(uint32_t address) const;

    // Loads the image's bytes into flash and resets the core.
    void load(const ElfImage& image);
    const ElfImage* image() const { return image_; }
    // Core reset: SP and PC from the vector table, the System Control Space
    // at its reset values. At power-on RAM is cleared (and the stack
    // painted); a system reset (`keep_ram`) leaves RAM as it was, as the
    // chip's SRAM keeps its content through a reset.
    void reset_core(bool keep_ram = false);

    // Flash access timing, set by the flash interface model.
    void set_flash_timing(unsigned wait_states, bool prefetch);
    // The board attached something else to a bus (Cpu::devices_changed).
    void devices_changed() { cpu_->devices_changed(); }

    // Why a run stopped. Failed: --strict ended the run on a diagnostic
    // (failure() says which). Exited: the program ended itself through
    // semihosting (exit_status()); the core stays stopped until a reset.
    enum class Stop {
        TimeReached,
        Breakpoint,
        Returned,
        Lockup,
        Watchpoint,
        Step,
        Interrupted,
        Failed,
        Exited
    };
    // Runs until virtual time `deadline` or something else stops the core.
    Stop run_until(Picoseconds deadline);
    // Executes one instruction (exception entry counts as the step's work).
    Stop step();
    // One instruction of the run as the run makes it without stepping
    // (reverse execution records the board this way, so that a recorded run
    // is the run the board makes without it): a block's cycles and
    // instructions are charged at its first instruction, and events,
    // exception entries and sleep happen only between blocks (or right
    // after a store that made an exception takeable, where a run ends its
    // block too). An exception entry is a step of its own: it returns
    // ExceptionEntered with the PC at the handler's first instruction, not
    // yet run. Sleeping: the core waits up to the next event and returns
    // Slept.
    enum class ExactStep { Executed, ExceptionEntered, Slept, Ended };
    // `sleep_limit`: a sleeping core waits no later than this (the end of a
    // run), as run_until() stops at its deadline.
    ExactStep step_exact(Picoseconds sleep_limit = VirtualClock::kNever);
    // step_exact() stands between blocks, not inside one it charged in full:
    // a snapshot taken here goes on with the same steps when restored.
    bool between_exact_blocks() const { return !exact_in_block_; }
    // The instructions retired and the core cycles, counted as a run that
    // stops here counts them (at a breakpoint, refund_block_tail): inside a
    // block step_exact() charged in full, without the part not yet run. A
    // run and single steps reach the same place with the same counts.
    uint64_t exact_instructions() const { return instructions_ - exact_tail().first; }
    uint64_t exact_cycles() const { return clock_.cycles() - exact_tail().second; }
    // Breakpoints stay set but do not stop the core (re-executing the past
    // runs through them; a program's BKPT still halts it).
    void suspend_breakpoints(bool on) { breakpoints_suspended_ = on; }

    // Calls a firmware function with up to four word arguments and runs until
    // it returns to the harness; result is r0, or nothing if `limit` of
    // virtual time passed or the core locked up first.
    std::optional<uint32_t> call(uint32_t function, const std::vector<uint32_t>& args,
                                 Picoseconds limit = 10 * kSecond);

    // Breakpoints and watchpoints (GDB server, tests).
    void add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    bool at_breakpoint() const { return breakpoint_hit_; }
    bool has_breakpoint(uint32_t address) const { return breakpoints_.count(address & ~1u) != 0; }
    enum class Watch { Write = 1, Read = 2, Access = 3 };
    void add_watchpoint(uint32_t address, uint32_t length, Watch kind);
    void remove_watchpoint(uint32_t address, uint32_t length, Watch kind);
    struct WatchHit {
        uint32_t address;
        bool is_write;
    };
    std::optional<WatchHit> last_watch_hit() const { return watch_hit_; }
    // Watch hits so far: a step hit a watch if this grew across it.
    uint64_t watch_hits() const { return watch_hits_; }
    // Ask a running core to stop at the next block (thread-safe flag).
    void request_interrupt() {
        interrupt_flag_ = true;
        stop_request_ = true;
    }

    const std::optional<LockupInfo>& lockup() const { return lockup_; }
    // Every fault the core takes, as its message says it (--strict ends the
    // run on it).
    std::function<void(const std::string& what)> on_fault;
    // --strict: the diagnostic that ended the run, and when.
    const std::optional<std::string>& failure() const { return failure_; }
    Picoseconds failure_time() const { return failure_time_; }
    // Ends the run at the next instruction boundary with Stop::Failed.
    void fail(const std::string& why);

    // Semihosting (semihosting.cpp): BKPT 0xAB calls served as a debugger
    // would serve them, instead of the HardFault a BKPT takes with no
    // debugger. Off by default, as on a board without a probe.
    void set_semihosting(bool on) { semihosting_ = on; }
    // A debugger is attached (the GDB server): a BKPT halts the core at the
    // instruction, as halting debug does on the chip, instead of the
    // HardFault it takes with no debugger.
    void set_debugger_attached(bool on) { debugger_attached_ = on; }
    // Console text the program writes: stream 1 standard output, 2 standard
    // error.
    std::function<void(int stream, const std::string& text)> on_semihosting_output;
    // The status the program passed to SYS_EXIT or SYS_EXIT_EXTENDED.
    const std::optional<int>& exit_status() const { return exit_status_; }

    // Fast-forward: the passes of loops that only wait (busy-wait
    // countdowns, `b .`) are charged in one go instead of run one by one:
    // the same instructions, cycles and results, in less host time. On by
    // default; off for exact single stepping and for measuring.
    void set_fast_forward(bool on) {
        fast_forward_ = on;
        special_mask_ = on ? 0xFF : static_cast<uint8_t>(~(kCountdown | kLoopHead));
    }
    bool fast_forward() const { return fast_forward_; }

    // The core sleeps (WFI, WFE, sleep-on-exit) until an interrupt or event.
    bool sleeping() const { return sleeping_; }

    // Deep sleep (SCR.SLEEPDEEP set as the core goes to sleep): the chip's
    // power controller says which mode it enters. Sleep: as without
    // SLEEPDEEP. Stop: only the interrupts `stop_wakeup_irq` accepts (the
    // EXTI's lines) or an event wake the core, and `on_stop_wakeup` runs as
    // it wakes (the clocks restart on the HSI). Standby: nothing in the core
    // wakes it; the board ends it with a reset.
    enum class DeepSleep { Sleep, Stop, Standby };
    std::function<DeepSleep()> on_deep_sleep;
    std::function<bool(int irq)> stop_wakeup_irq;
    std::function<void()> on_stop_wakeup;
    DeepSleep sleep_depth() const { return sleeping_ ? depth_ : DeepSleep::Sleep; }
    // Thread or handler mode, and the exception being handled (0: thread).
    uint32_t current_exception() const;
    // The architectural xPSR (APSR, IPSR and EPSR with T and the IT state),
    // as a debugger shows it; writing it with T clear makes the next
    // instruction fault with INVSTATE, as on the chip.
    uint32_t xpsr() const;
    void set_xpsr(uint32_t value);

    // Observers of the run (traces, coverage, profiles); an empty function
    // turns one off. They read; they never change what the board does.
    //
    // The block observer sees every block of straight-line code that
    // executes, before it runs: its address, size in bytes, instructions and
    // the core cycle at which it begins. A single step is a block of one
    // instruction. Passes of a loop that fast-forward charges at once are
    // reported as one block, the loop's head (where the passes start), with
    // the instructions of all the passes; every block of the loop has run
    // for real before. On an engine without block callbacks (dynarmic)
    // every instruction is a block of its own, and the core runs one
    // instruction at a time while an observer is set.
    void set_block_observer(
        std::function<void(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycle)>
            observer) {
        block_observer_ = std::move(observer);
        cpu_->set_observe_instructions(static_cast<bool>(block_observer_));
    }
    // Exception entry (after the stacking, the handler's first block comes
    // next) and return (the exception is no longer active; a tail-chained
    // entry may follow at once).
    struct ExceptionNote {
        bool entry;
        int exception;  // 2..15 system exceptions, 16 + n interrupt n
        bool to_thread; // a return that goes back to thread mode
        bool on_psp;    // entered from, or returning to, thread mode on the process stack
        uint32_t psp;   // PSP after the entry's stacking or before the return's unstacking
        uint64_t cycle;
    };
    void set_exception_observer(std::function<void(const ExceptionNote&)> observer) {
        exception_observer_ = std::move(observer);
    }

    // Statistics.
    // Instructions the core executed (all of them, whether run by the CPU
    // library or charged by fast-forward), and of those, the fast-forwarded
    // (a measure of the simulator's work, not of the board: counted from
    // power-on or from the restore of a snapshot).
    uint64_t instructions() const { return instructions_; }
    uint64_t fast_forwarded_instructions() const { return skipped_instructions_; }
    uint64_t blocks() const { return blocks_; }
    uint64_t sleep_cycles() const { return sleep_cycles_; }
    uint64_t exceptions_taken() const { return exceptions_taken_; }
    // Deepest stack use below the initial stack pointer, from the painted
    // stack region; 0 if the image has no Stack_Mem/__initial_sp symbols.
    uint32_t stack_high_water() const;

    // Bus master access (DMA) and debugger access; no CPU time is charged.
    bool bus_read(uint32_t address, unsigned size, uint32_t& value) override;
    bool bus_write(uint32_t address, unsigned size, uint32_t value) override;
    bool debug_read(uint32_t address, void* out, uint32_t length);
    bool debug_write(uint32_t address, const void* data, uint32_t length);
    uint32_t read32(uint32_t address);

    // The core cycle at which the peripheral access being served happens (a
    // block is charged when it begins; this places the access inside it).
    // Outside an access: the clock's cycle count.
    uint64_t access_cycle() const { return in_access_ ? access_cycle_ : clock_.cycles(); }
    // Flash programming by the debugger (the GDB server's `load`): writes
    // `length` bytes at `address` in main flash and in its alias at 0, and
    // forgets every translation and block cost made from the old bytes (and the
    // loops learnt on them). False (nothing written) if the range is not
    // all in flash or the core runs.
    bool program_flash(uint32_t address, const void* data, uint32_t length);

    // Snapshots (machine_snapshot.cpp, format in snapshot.h): the core's
    // registers (through the Cpu interface), its exception, sleep and fault
    // state, flash and RAM, the counters of the run, the clock's time base
    // and the private peripherals (NVIC/SCB/SysTick, DWT, ITM, DBGMCU), in
    // the sections "core", "clock", "SCS", "DWT", "ITM" and "DBGMCU". Taken
    // between instructions only, and not after the run ended (throws
    // SnapshotError). restore() drops every pending clock event first (each
    // part re-schedules its own), the translated code and fast-forward's
    // learnt loops (they are learnt again and charge the same counts).
    void save(SnapshotWriter& out) const;
    void restore(SnapshotReader& in);

    // The flash interface's programming and erasing: `length` bytes at
    // `offset` from 0x08000000 (and in the alias at 0), the translations and
    // block costs made from the bytes around them forgotten. May be called
    // while the core runs (between blocks).
    void write_flash(uint32_t offset, const uint8_t* bytes, uint32_t length);
    uint16_t flash_halfword(uint32_t offset) const;
    // A CPU store into the flash (offset from 0x08000000, its size and the
    // value stored): empty if the flash interface took it; otherwise why
    // the bus refuses it. Unset: every store into the flash is refused.
    std::function<std::optional<std::string>(uint32_t offset, unsigned size, uint32_t value)>
        on_flash_store;

    // Runs `action` where the core is between instructions: at once when the
    // core is not running, else as soon as the current block has finished
    // (a model that resets the chip from inside a register write).
    void at_boundary(std::function<void()> action);

    // An event for WFE from outside the core (the EXTI controller's event
    // output).
    void signal_event() {
        event_register_ = true;
        wake();
    }

    // Something (a model) changed what may be pending or when the next event
    // is due; the run loop re-evaluates at the next block.
    void wake() {
        wake_ = true;
        stop_request_ = true;
    }

private:
    struct Window {
        uint32_t base;
        uint32_t size;
        Peripheral* p;
    };

    // CpuListener
    bool on_block(uint32_t address, uint32_t size) override;
    void on_interrupt(uint32_t number) override;
    uint32_t on_io_read(uint32_t address, unsigned size) override;
    void on_io_write(uint32_t address, unsigned size, uint32_t value) override;
    unsigned fixed_store_cycles(uint32_t address, unsigned size, bool& anytime) override;
    Peripheral* io_model(uint32_t address, uint32_t& base, uint32_t& size) override {
        const Window* w = find(address);
        base = w ? w->base : 0;
        size = w ? w->size : 0;
        return w ? w->p : nullptr;
    }
    bool on_fixed_store(uint32_t address, unsigned size, uint32_t value, unsigned cycles) override;
    bool on_code(uint32_t address) override;
    void on_watch(uint32_t address, unsigned size, bool is_write) override;
    bool on_access(uint32_t address, unsigned size, bool is_write) override;
    void on_unaligned(uint32_t address, unsigned size, bool is_write) override;
    uint64_t cycle_budget() override;
    void on_ticks(uint64_t cycles, uint64_t instructions) override;
    bool on_translate(uint32_t address) override;
    bool should_stop() override;
    void on_send_event() override { event_register_ = true; }
    // The tick engine's instructions, one by one, for the block observer.
    void on_instruction(uint32_t address, uint32_t size) override {
        observe_block(address, size, 1);
    }
    // An engine without block callbacks (dynarmic): time comes from the
    // engine's per-instruction costs (sim/core/cycle_model.h).
    bool tick_engine_ = false;
    bool special_code(uint32_t address);

    Window* find(uint32_t address);
    uint32_t block_cost(uint32_t address, uint32_t size, uint32_t& instructions);
    void recompute_stop() { stop_cycle_ = std::min(deadline_cycle(), clock_.next_event_cycle()); }
    // cycle_at(deadline_): the run's end in cycles, kept until the deadline
    // or the core clock changes. Virtual time reaches the deadline exactly
    // when the cycle count reaches it.
    uint64_t deadline_cycle() {
        if (deadline_cycle_for_ != deadline_) {
            deadline_cycle_ = clock_.cycle_at(deadline_);
            deadline_cycle_for_ = deadline_;
        }
        return deadline_cycle_;
    }
    bool deadline_reached() { return clock_.cycles() >= deadline_cycle(); }
    std::string describe(uint32_t address) const;
    const uint8_t* code_at(uint32_t address, uint32_t length) const;

    // Exception model (exceptions.cpp).
    bool take_pending_exceptions();
    int takeable_exception() const;
    bool enter_exception(int number, uint32_t return_address, bool tail_chain = false,
                         uint32_t tail_exc_return = 0);
    void exception_return(uint32_t exc_return);
    void raise_fault(int fault, const std::string& why, uint32_t return_address);
    void raise_fault_at(int fault, const std::string& why, uint32_t return_address,
                        std::optional<uint32_t> instruction);
    std::string describe_instruction(uint32_t address) const;
    void raise_usage_fault(uint32_t ufsr_bit, const std::string& why, uint32_t pc);
    int execution_priority(bool ignore_primask = false) const;
    int execution_priority_without(int deactivating) const;
    bool can_be_preempted() const;
    void handle_cpu_exit(Cpu::Exit exit);
    void handle_data_abort(uint32_t pc);
    void lock_up(const std::string& why, uint32_t pc);
    void fetch_fault(uint32_t pc);
    bool names_handler_of(const std::string& name, int n) const;
    static bool execute_never(uint32_t address);
    void set_thumb(bool on);
    // EPSR.T, kept by the machine (the CPU library's own follows every PC
    // written to it): set, the next instruction faults with INVSTATE.
    static constexpr uint32_t kEpsrT = 1u << 24;
    bool thumb_clear_ = false;
    // The IT state for the next frame, when it is not the xPSR's.
    std::optional<uint32_t> frame_it_;
    bool it_from_block_start_ = false;
    std::string fault_state() const;
    bool privileged() const;
    void config_changed();

    // Precise faults (exceptions.cpp): the instruction of the current block
    // that accessed `address`, and what is left of an instruction whose
    // store the bus refused when it must complete (imprecise fault).
    std::optional<thumb::Insn> locate_access(uint32_t address, bool is_write);
    void read_registers(uint32_t regs[16]);
    void complete_refused_store(const thumb::Insn& insn, const uint32_t regs[16]);
    uint32_t it_state_at(uint32_t address);

    // Semihosting (semihosting.cpp): serves the call at `pc` if it is one.
    bool semihost(uint32_t pc);
    bool read_word(uint32_t address, uint32_t& value);
    void semihosting_output(uint32_t handle, const std::string& text);
    bool semihosting_ = false;
    bool debugger_attached_ = false;
    uint32_t semihosting_errno_ = 0;
    uint32_t semihosting_features_at_ = 0; // read position in the feature file
    std::optional<int> exit_status_;

    // Sleep (exceptions.cpp).
    bool wake_condition() const;
    Stop sleep_until(Picoseconds deadline);

    Diagnostics& diag_;
    VirtualClock clock_;
    std::unique_ptr<Cpu> cpu_;
    SystemControl scs_;
    Dwt dwt_;
    Itm itm_;
    Dbgmcu dbgmcu_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> flash_alias_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> sysmem_;
    std::vector<Window> windows_;
    Window* last_window_ = nullptr;
    // The address decode as tables: per 1 KB granule of the peripheral
    // window and per 4 KB granule of the private peripheral bus, the index
    // in windows_ of the one window that covers the whole granule, kNone
    // where none reaches into it, kMixed where the list must be searched
    // (windows that share the granule). Rebuilt after attach().
    static constexpr int16_t kNone = -1, kMixed = -2;
    std::vector<int16_t> periph_granules_, ppb_granules_;
    bool decode_stale_ = true;
    void rebuild_decode();
    const ElfImage* image_ = nullptr;

    // Cost model.
    unsigned flash_ws_ = 0;
    bool prefetch_ = true;
    enum BlockFlag : uint8_t {
        kCountdown = 1,  // a pure countdown loop on countdown_reg
        kIdleLoop = 2,   // no-operations branching to the block's own start
        kHasSev = 4,     // contains SEV
        kHasDivide = 8,  // contains SDIV/UDIV
        kEndsInWfe = 16, // its last instruction is WFE
        kLoopHead = 32,  // a backward branch comes here: a loop may start here
        kArmv8m = 64,    // holds an ARMv8-M-only encoding (undefined here)
    };
    struct BlockInfo {
        uint16_t size = 0;
        uint16_t instructions = 0;
        uint16_t fetch_lines = 0;     // 64-bit flash lines the block spans
        uint8_t countdown_reg = 0xFF; // a pure countdown loop on this register
        uint8_t flags = 0;
        uint16_t cycles = 0; // one pass, with a tick engine's cost model
    };
    const BlockInfo* find_block(uint32_t address) const;
    bool idle_loop_start(uint32_t address) const;
    void classify_block(BlockInfo& bi, const uint8_t* code, uint32_t address, uint32_t size);
    bool special_block(uint32_t address, BlockInfo& bi, uint32_t pass_cycles);
    void skip_countdown(uint32_t address, const BlockInfo& bi, uint32_t pass_cycles);
    bool idle_loop(uint32_t address, const BlockInfo& bi, uint32_t pass_cycles);
    bool stuck_in_handler(uint32_t address);
    bool hook_divides(uint32_t address, const BlockInfo& bi);
    // The CPU library runs a Cortex-M33: the ARMv8-M encodings it would
    // execute get code hooks that raise the Cortex-M3's UNDEFINSTR instead
    // (exceptions.cpp).
    bool hook_armv8m(uint32_t address, const BlockInfo& bi);
    bool armv8m_hook(uint32_t address);
    std::set<uint32_t> armv8m_hooks_, armv8m_blocks_;

    // Fast-forward of loops that wait (fast_forward.cpp). At the head of a
    // loop the machine works out one pass (loop_pass.h) and checks its
    // prediction against the next real pass; once a loop is known, passes
    // that cannot differ from the one worked out (up to the next event, the
    // run's end, or the pass where its counter makes it leave) are charged
    // at once and their result written into the registers and memory.
    struct LoopState {
        enum class Phase : uint8_t { Fresh, Predicted, Known } phase = Phase::Fresh;
        bool dead = false;
        uint32_t backoff = 0, failures = 0;
        uint64_t cycles = 0, instructions = 0, blocks = 0; // at the last visit
        uint64_t skipped_cycles = 0, skipped_instructions = 0, skipped_blocks = 0;
        // One pass as measured (Known): its cost and the path it took.
        uint64_t pass_cycles = 0, pass_instructions = 0, pass_blocks = 0;
        std::vector<uint32_t> path;
        // What the last analysis predicts for the next visit (Predicted).
        uint32_t predicted_regs[15] = {};
        uint32_t predicted_flags = 0;
        std::vector<std::pair<uint32_t, std::pair<uint32_t, unsigned>>> predicted_stores;
    };
    std::unordered_map<uint32_t, LoopState> loops_;
    std::set<uint32_t> loop_heads_;
    void mark_loop_head(uint32_t target);
    bool loop_visit(uint32_t address, BlockInfo& bi);
    std::optional<LoopPass> analyse_loop(uint32_t head);
    bool loop_prediction_holds(const LoopState& st);
    void predict_loop(LoopState& st, const LoopPass& pass);
    bool skip_loop(uint32_t head, LoopState& st, const LoopPass& pass);
    class LoopMemoryView;
    friend class LoopMemoryView;
    static uint8_t countdown_register(const uint8_t* code, uint32_t size);
    bool account_block(uint32_t address, uint32_t size);
    void refund_block_tail(uint32_t address);
    Stop run_loop(Picoseconds deadline);
    uint32_t charged_cycles_ = 0;       // what the current block was charged
    uint32_t charged_instructions_ = 0; // on entry
    bool on_block_slow(uint32_t address, uint32_t size);
    static void block_function(void* engine, uint64_t address, uint32_t size, void* user);
    void update_flash_costs();
    uint32_t flash_block_extra_ = 0; // cycles added to every block in flash
    uint32_t flash_line_extra_ = 0;  // cycles added per fetch line (no prefetch)
    uint64_t blocks_ = 0;
    std::vector<BlockInfo> flash_blocks_; // indexed by halfword of flash
    std::unordered_map<uint32_t, BlockInfo> other_blocks_;
    uint64_t instructions_ = 0;
    uint64_t skipped_instructions_ = 0;
    uint64_t sleep_cycles_ = 0;
    uint64_t exceptions_taken_ = 0;
    uint64_t bus_free_cycle_ = 0; // when the last peripheral access leaves the bus
    uint64_t io_block_ = ~0ull;   // the block the counters below belong to
    uint64_t io_block_start_ = 0;
    uint64_t io_in_block_ = 0;
    uint64_t io_stall_in_block_ = 0;
    uint64_t io_issue_cycle();
    void io_stall(uint64_t cycles);
    bool in_access_ = false;
    uint64_t access_cycle_ = 0;
    uint32_t bitband_read(uint32_t alias, unsigned size, bool& handled);
    bool bitband_write(uint32_t alias, unsigned size, uint32_t value);
    Peripheral* io_target(uint32_t address, uint32_t& offset);

    // Run state.
    bool running_ = false; // inside cpu_->run() / step()
    std::vector<std::function<void()>> boundary_actions_;
    void run_boundary_actions() {
        if (!boundary_actions_.empty())
            run_pending_boundary_actions();
    }
    void run_pending_boundary_actions();
    uint64_t stop_cycle_ = ~0ull;
    Picoseconds deadline_ = 0;
    // cycle_at(deadline_), kept until the deadline or the core clock changes.
    uint64_t deadline_cycle_ = 0;
    Picoseconds deadline_cycle_for_ = ~Picoseconds{0} - 1;
    bool wake_ = false;
    bool stepping_ = false;
    bool fast_forward_ = true;
    // The block flags that need special_block() on the hot path: without
    // fast-forward a countdown or a loop head needs nothing, and the call
    // alone costs more than the rest of the per-block accounting.
    uint8_t special_mask_ = 0xFF;
    int step_blocks_ = 0;
    bool exact_charge_ = false; // step_exact(): charge the block the step begins
    bool charge_exact_block(uint32_t address, uint32_t size);
    // step_exact() inside a block: the block is charged; [start, end).
    bool exact_in_block_ = false;
    uint32_t exact_block_start_ = 0, exact_block_end_ = 0;
    void leave_exact_block();
    std::pair<uint64_t, uint64_t> exact_tail() const; // instructions, cycles
    uint32_t it_block_end(uint32_t address) const;
    uint32_t exact_stop_at_ = 0;
    // Any reason to stop at the next block: one flag for the block callback
    // to test (wake, interrupt, a fault or watch hit from a memory callback).
    volatile bool stop_request_ = false;
    volatile bool interrupt_flag_ = false;
    // An exception is pending and enabled but masked (PRIMASK, BASEPRI,
    // FAULTMASK, priority): every block start checks whether it has become
    // takeable (a CPSIE or MSR ends its block).
    bool masked_pending_ = false;
    bool returned_ = false;
    bool breakpoint_hit_ = false;
    bool breakpoints_suspended_ = false;
    uint32_t skip_breakpoint_once_ = 0xFFFFFFFF;
    std::set<uint32_t> breakpoints_;
    struct WatchSpec {
        uint32_t address, length;
        Watch kind;
    };
    std::vector<WatchSpec> watches_;
    std::optional<WatchHit> watch_hit_;
    uint64_t watch_hits_ = 0;
    bool watch_hit_pending_ = false;

    // Sleep.
    bool sleeping_ = false;
    bool sleep_wfe_ = false; // woken by an event as well
    DeepSleep depth_ = DeepSleep::Sleep;
    void begin_sleep(bool wfe);
    bool event_register_ = false; // WFE's event latch

    // Traps the CCR arms.
    bool div0_trap_ = false;
    std::set<uint32_t> divide_hooks_;  // SDIV/UDIV addresses with a code hook
    std::set<uint32_t> divide_blocks_; // blocks whose divides are hooked
    bool unaligned_trap_ = false;
    bool traps_changed_ = false; // by the store being served
    struct Undo {
        uint32_t address;
        uint8_t bytes[8];
        unsigned length;
    };
    std::optional<Undo> refused_store_;

    // Faults signalled inside memory callbacks, delivered when the CPU stops.
    struct PendingFault {
        int fault;       // exception number
        uint32_t status; // CFSR bits
        std::string why;
        uint32_t address; // the data address
        bool is_write;
        bool precise; // stop at the faulting instruction
    };
    std::optional<PendingFault> pending_fault_;
    // On the tick engine: the accessing instruction of the pending fault
    // (the core may have gone on past it, for an imprecise one).
    std::optional<uint32_t> fault_insn_pc_;
    void signal_fault(PendingFault f);
    std::optional<uint32_t> pending_interrupt_; // from on_interrupt
    // A store that changed what the core must look at (an interrupt pended,
    // a trap armed, the clock switched) ends the run right after itself;
    // the core goes on here.
    std::optional<uint32_t> resume_pc_;
    void stop_after_store(uint32_t address);
    std::string last_fault_;
    uint32_t last_fault_pc_ = 0;
    std::optional<LockupInfo> lockup_;
    std::optional<std::string> failure_;
    Picoseconds failure_time_ = 0;
    std::set<uint32_t> reported_unserved_;
    std::function<std::string(uint32_t)> namer_;
    std::function<std::string(int)> irq_namer_;
    void report_unserved(uint32_t address, unsigned size, bool is_write, uint32_t alias = 0);
    bool bitband_unserved(uint32_t target);
    uint32_t current_block_ = 0;
    uint32_t current_block_size_ = 0;
    uint32_t stack_bottom_ = 0, stack_top_ = 0;

    std::function<void(uint32_t, uint32_t, uint32_t, uint64_t)> block_observer_;
    std::function<void(const ExceptionNote&)> exception_observer_;
    void observe_block(uint32_t address, uint32_t size, uint64_t instructions) {
        if (block_observer_)
            block_observer_(address, size,
                            static_cast<uint32_t>(std::min<uint64_t>(instructions, ~0u)),
                            clock_.cycles());
    }
    void observe_exception(bool entry, int exception, uint32_t exc_return);
};

} // namespace sim
