// The Cortex-M3 core, emulated by libunicorn. This is the only unit that
// includes unicorn.h; the rest of the simulator sees this plain interface.
//
// What the library does and does not do for an M-profile core (measured with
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
#include <string>
#include <vector>

namespace sim {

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
};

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
        OtherError
    };

    explicit Cpu(CpuListener& listener);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Host memory shown to the guest; the buffer must outlive the CPU. The
    // same buffer may be mapped at two addresses (flash and its alias at 0).
    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable, bool executable);
    void map_io(uint32_t base, uint32_t size);

    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t value);

    // Runs from the current PC until the listener stops it or an error.
    Exit run();
    // Runs exactly one instruction from the current PC.
    Exit step();
    // Callable from on_block/on_code only (a clean stop before the block).
    void request_stop();

    // The block callback is the hottest path of the simulator: it runs for
    // every translated block. A listener that wants it without the virtual
    // dispatch installs a plain function instead of on_block; the function
    // calls stop_before(address) to stop before the block.
    using BlockFunction = void (*)(void* engine, uint64_t address, uint32_t size, void* user);
    void set_block_function(BlockFunction fn, void* user);
    void stop_before(uint32_t address);

    bool read(uint32_t address, void* out, uint32_t length) const;
    bool write(uint32_t address, const void* data, uint32_t length);

    // Instruction hooks at single addresses (breakpoints, loop detection).
    void add_code_hook(uint32_t address);
    void remove_code_hook(uint32_t address);
    // Data watch hooks on [address, address + length).
    void add_watch(uint32_t address, uint32_t length);
    void remove_watch(uint32_t address, uint32_t length);

    // Drops translated code for a range (after a code hook is added, or code
    // in RAM changed).
    void flush_translations(uint32_t address, uint32_t length);

    // Calls the listener's on_access for every data access (alignment
    // checking). Slows every memory access down while on.
    void set_access_checks(bool on);

    // The stack pointers, whatever mode and privilege the core is in (the
    // library answers MSP/PSP reads only to privileged code).
    uint32_t stack_pointer(bool process) const;
    void set_stack_pointer(bool process, uint32_t value);
    // Mode switch for exception entry and return: IPSR, CONTROL.SPSEL and
    // the xPSR flags, IT and T bits, with the banked stack pointers left
    // as given.
    void set_mode(uint32_t ipsr, bool spsel, uint32_t xpsr, uint32_t msp, uint32_t psp);


    std::string last_error() const { return last_error_; }
    // The last run ended on an instruction the library does not execute
    // (UDF, an undefined encoding, a Thumb bit of 0, WFE).
    bool last_error_was_invalid_instruction() const;
    // Address of the access behind the last unmapped/protection error.
    uint32_t last_fault_address() const;

    // The version of the libunicorn this program runs on ("2.0.1").
    static std::string library_version();

private:
    Exit start(size_t count);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string last_error_;
    int last_error_code_ = 0;
};

// Number of Thumb instructions in `bytes` of code: a halfword whose top five
// bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
uint32_t count_thumb_instructions(const uint8_t* code, uint32_t bytes);

} // namespace sim
