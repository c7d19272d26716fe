// The Cortex-M3 core behind a plain interface, executed by one of two CPU
// libraries: dynarmic (cpu_dynarmic.cpp) or libunicorn (cpu_unicorn.cpp).
// Those two units are the only ones that include an engine's headers.
//
// What libunicorn does and does not do for an M-profile core (measured with
// libunicorn 2.0.1, see docs/timing.md):
//   - runs Thumb-2 code in UC_MODE_THUMB | UC_MODE_MCLASS as a Cortex-M3;
//   - has no NVIC and no exception entry: SVC and UDF arrive as interrupt
//     callbacks, a branch to an EXC_RETURN value in handler mode as interrupt
//     number 8, a bad memory access as an error result of run();
//   - the PC it reports inside memory callbacks is the start of the current
//     translated block, and a stop requested there is not clean. A stop
//     requested from the block callback is clean: the block has not run yet.
// The machine builds the exception model on top of these facts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Peripheral;

enum class Reg : int {
    R0 = 0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP = 13,
    LR = 14,
    PC = 15,
    XPSR,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL,
    IPSR,
};

class CpuListener {
public:
    virtual ~CpuListener() = default;
    // A translated block is about to run. Returning false stops the CPU before
    // the block (clean: PC is `address`).
    virtual bool on_block(uint32_t address, uint32_t size) = 0;
    // A synchronous exception the library raised (SVC, UDF, EXC_RETURN...).
    // The CPU stops right after the callback.
    virtual void on_interrupt(uint32_t number) = 0;
    // An MMIO access inside a region mapped with map_io.
    virtual uint32_t on_io_read(uint32_t address, unsigned size) = 0;
    virtual void on_io_write(uint32_t address, unsigned size, uint32_t value) = 0;
    // A hooked instruction address (breakpoints, handler loops) is about to
    // execute. Returning false stops the CPU before it.
    virtual bool on_code(uint32_t address) = 0;
    // A watched data address was accessed (before the access).
    virtual void on_watch(uint32_t address, unsigned size, bool is_write) = 0;
    // Any data access, while access checking is on (set_access_checks);
    // before the access. Returning false stops the CPU right after it (the
    // machine undoes a store it refuses).
    virtual bool on_access(uint32_t address, unsigned size, bool is_write) {
        (void)address;
        (void)size;
        (void)is_write;
        return true;
    }

    // An access that must be aligned and is not: LDM, STM, LDRD and STRD to
    // an address that is not a word's, an exclusive access to one that is
    // not its size's. ARMv7-M faults them whatever CCR.UNALIGN_TRP says (a
    // UsageFault UNALIGNED). Called before the access, which the CPU then
    // abandons with its instruction.
    virtual void on_unaligned(uint32_t address, unsigned size, bool is_write) {
        (void)address;
        (void)size;
        (void)is_write;
    }

    // For an engine without block callbacks (block_callbacks() false):
    // The cycles it may run before it must come back (the next event or
    // the end of the run).
    virtual uint64_t cycle_budget() { return ~0ull; }
    // Time the core spent: cycles and instructions since the last call.
    virtual void on_ticks(uint64_t cycles, uint64_t instructions) {
        (void)cycles;
        (void)instructions;
    }
    // Stores a device charges a fixed time for (Peripheral::fixed_write_cycles),
    // for an engine that folds their cost into the storing instruction's: the
    // cycles a store of `size` bytes at `address` costs, 0 if it is timed by
    // the bus model (on_io_write). `anytime`: it may be made from inside
    // translated code, at no known time.
    virtual unsigned fixed_store_cycles(uint32_t address, unsigned size, bool& anytime) {
        (void)address;
        (void)size;
        anytime = false;
        return 0;
    }
    // Such a store, its cost (`cycles`) charged by the engine: at the exact
    // time if the engine's exact_time(), else from inside translated code.
    // False, and nothing done, if the store no longer costs `cycles` or, at
    // no known time, may not be made so now.
    virtual bool on_fixed_store(uint32_t address, unsigned size, uint32_t value, unsigned cycles) {
        (void)address;
        (void)size;
        (void)value;
        (void)cycles;
        return false;
    }
    // The model serving peripheral address `address` and its window, for an
    // engine that hands it stores of fixed cost itself from inside
    // translated code (Peripheral::write_anytime); null if none.
    virtual Peripheral* io_model(uint32_t address, uint32_t& base, uint32_t& size) {
        (void)address;
        base = size = 0;
        return nullptr;
    }
    // A stretch of code starting at `address` is being translated: true to
    // have on_code called there before every execution.
    virtual bool on_translate(uint32_t address) {
        (void)address;
        return false;
    }
    // After an instruction the engine ran on its own (a trapped one): true
    // to end the run here.
    virtual bool should_stop() { return false; }
    // SEV executed.
    virtual void on_send_event() {}
    // While instruction observation is on (Cpu::set_observe_instructions):
    // the instruction at `address`, `size` bytes long, is about to run.
    virtual void on_instruction(uint32_t address, uint32_t size) {
        (void)address;
        (void)size;
    }
};

// Which library executes the guest's instructions. Both run behind this
// interface and the machine's exception model; see cpu_unicorn.cpp and
// cpu_dynarmic.cpp for what each does and does not do.
enum class Engine { Unicorn, Dynarmic };

// The engine new machines get when neither --engine nor BOARDSIM_ENGINE names
// one. The one place that decides it: the help text, --version and the
// engine-specific expectations of the tests follow it.
constexpr Engine kDefaultEngine = Engine::Dynarmic;

class Cpu {
public:
    enum class Exit {
        Stopped, // the listener stopped it
        Halted,  // a WFI: the library halts the core and returns
        ReadUnmapped,
        WriteUnmapped,
        FetchUnmapped,
        WriteProtected,
        FetchProtected,
        OtherError,
        WaitForEvent, // a WFE executed (the PC is past it)
    };

    virtual ~Cpu() = default;
    Cpu() = default;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    virtual Engine engine() const = 0;
    // The engine calls on_block for every translated block (libunicorn).
    // Without it (dynarmic) the engine charges time itself through
    // CpuListener::on_ticks, from per-instruction costs fixed at
    // translation, and calls on_code at the addresses the listener asks for.
    virtual bool block_callbacks() const = 0;

    // Host memory shown to the guest; the buffer must outlive the CPU. The
    // same buffer may be mapped at two addresses (flash and its alias at 0).
    virtual void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable,
                            bool executable) = 0;
    virtual void map_io(uint32_t base, uint32_t size) = 0;

    virtual uint32_t reg(Reg r) const = 0;
    virtual void set_reg(Reg r, uint32_t value) = 0;

    // Runs from the current PC until the listener stops it or an error.
    virtual Exit run() = 0;
    // Runs exactly one instruction from the current PC.
    virtual Exit step() = 0;
    // Callable from on_block/on_code only (a clean stop before the block).
    virtual void request_stop() = 0;

    // The block callback is the hottest path of the simulator: it runs for
    // every translated block. A listener that wants it without the virtual
    // dispatch installs a plain function instead of on_block; the function
    // calls stop_before(address) to stop before the block.
    using BlockFunction = void (*)(void* engine, uint64_t address, uint32_t size, void* user);
    virtual void set_block_function(BlockFunction fn, void* user) = 0;
    virtual void stop_before(uint32_t address) = 0;

    virtual bool read(uint32_t address, void* out, uint32_t length) const = 0;
    virtual bool write(uint32_t address, const void* data, uint32_t length) = 0;

    // Instruction hooks at single addresses (breakpoints, loop detection).
    virtual void add_code_hook(uint32_t address) = 0;
    virtual void remove_code_hook(uint32_t address) = 0;
    // Data watch hooks on [address, address + length).
    virtual void add_watch(uint32_t address, uint32_t length) = 0;
    virtual void remove_watch(uint32_t address, uint32_t length) = 0;

    // Drops translated code for a range (after a code hook is added, or code
    // in RAM changed).
    virtual void flush_translations(uint32_t address, uint32_t length) = 0;

    // The code at `address` is unchanged, but the listener's answer to
    // on_translate there may have changed (an engine without block
    // callbacks asks it again).
    virtual void ask_again(uint32_t address) { (void)address; }

    // Calls the listener's on_access for every data access (alignment
    // checking). Slows every memory access down while on.
    virtual void set_access_checks(bool on) = 0;

    // Flash access timing (FLASH_ACR): an engine that fixes instruction
    // costs at translation translates again.
    virtual void set_flash_timing(unsigned wait_states, bool prefetch) {
        (void)wait_states;
        (void)prefetch;
    }

    // An engine without block callbacks has no blocks to show an observer:
    // while this is on it runs one instruction at a time and calls
    // on_instruction before each (traces, coverage and profiles; slow).
    virtual void set_observe_instructions(bool on) { (void)on; }

    // Whether a memory callback happens at a known time: the machine's clock
    // is at the start of the accessing instruction (always so with block
    // callbacks, where a block is charged when it begins). False inside a
    // dynarmic run, where only the external memories are reached.
    virtual bool exact_time() const { return true; }

    // The stack pointers, whatever mode and privilege the core is in (the
    // library answers MSP/PSP reads only to privileged code).
    virtual uint32_t stack_pointer(bool process) const = 0;
    virtual void set_stack_pointer(bool process, uint32_t value) = 0;
    // Mode switch for exception entry and return: IPSR, CONTROL.SPSEL and
    // the xPSR flags, IT and T bits, with the banked stack pointers left
    // as given. The local exclusive monitor is cleared, as the architecture
    // requires on exception entry and return.
    virtual void set_mode(uint32_t ipsr, bool spsel, uint32_t xpsr, uint32_t msp, uint32_t psp) = 0;

    // What is attached to a bus changed (an observer or a decorator of a
    // device added): stores learnt as makeable at any time are looked at
    // again before they are made so.
    virtual void devices_changed() {}

    // What the engine keeps of the write buffer beyond the machine's bus
    // model (the dynarmic engine: the last store of fixed cost, on which the
    // next one's wait depends), so that a snapshot carries it. Set after
    // set_mode(), which clears it.
    virtual uint64_t write_buffer_state() const { return 0; }
    virtual void set_write_buffer_state(uint64_t state) { (void)state; }

    std::string last_error() const { return last_error_; }
    // The last run ended on an instruction the library does not execute
    // (UDF, an undefined encoding, a Thumb bit of 0, WFE).
    virtual bool last_error_was_invalid_instruction() const = 0;
    // Address of the access behind the last unmapped/protection error.
    virtual uint32_t last_fault_address() const = 0;

    // "libunicorn 2.0.1", "dynarmic 6.4.5".
    virtual std::string library() const = 0;

    // The library an engine runs on, with its version ("libunicorn 2.0.1",
    // "dynarmic 6.4.5"); without an argument the default engine's.
    static std::string library_version(Engine engine = kDefaultEngine);

protected:
    std::string last_error_;
    int last_error_code_ = 0;
};

std::unique_ptr<Cpu> make_cpu(Engine engine, CpuListener& listener);
// The engine new machines get: set by --engine, else from the environment
// (BOARDSIM_ENGINE=unicorn|dynarmic), else kDefaultEngine.
Engine default_engine();
void set_default_engine(Engine engine);
// "unicorn", "dynarmic"; empty if unknown.
std::optional<Engine> engine_from_name(const std::string& name);
constexpr const char* engine_name(Engine engine) {
    return engine == Engine::Dynarmic ? "dynarmic" : "unicorn";
}

// Number of Thumb instructions in `bytes` of code: a halfword whose top five
// bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
uint32_t count_thumb_instructions(const uint8_t* code, uint32_t bytes);

} // namespace sim
