// The small interface through which the GDB server drives a simulated board.
// The protocol code knows nothing else of the machine: no CPU library, no
// models. A fake target in the tests implements the same interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::gdb {

enum class StopReason {
    Breakpoint,   // a software breakpoint was reached
    Trap,         // the program's own BKPT halted the core (SIGTRAP, not a gdb breakpoint)
    Step,         // a single step completed
    Watchpoint,   // a watched address was accessed; see watch_address
    Interrupted,  // the debugger asked for a halt
    Lockup,       // the core settled in a fault handler's endless loop
    Exited,       // the run reached its end (virtual time limit), or the program exited
    HistoryBegin, // going back reached the oldest recorded instruction
};

enum class WatchKind { Write, Read, Access };

struct StopInfo {
    StopReason reason = StopReason::Interrupted;
    uint32_t watch_address = 0;
    WatchKind watch_kind = WatchKind::Write;
    int exit_code = 0; // Exited: the program's status (semihosting), else 0
};

class Target {
public:
    virtual ~Target() = default;

    // Core registers in GDB's M-profile numbering: 0..15 = r0..r15 (sp, lr,
    // pc), 16 = xPSR, 17 = MSP, 18 = PSP.
    static constexpr int kRegisterCount = 19;
    virtual uint32_t read_register(int n) = 0;
    virtual void write_register(int n, uint32_t value) = 0;

    // Memory of the board as the debugger sees it. read_memory returns false
    // if any byte is unreadable. write_memory refuses flash with an error text:
    // flash changes only through flash programming, below.
    virtual bool read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) = 0;
    virtual bool write_memory(uint32_t address, const std::vector<uint8_t>& data,
                              std::string& error) = 0;

    // Flash programming, as GDB's `load` does it after reading the memory
    // map: erase whole erase blocks, write bytes that are erased, then done.
    // Each returns false with a one-line error text when it refuses.
    virtual bool flash_erase(uint32_t address, uint32_t length, std::string& error) = 0;
    virtual bool flash_write(uint32_t address, const std::vector<uint8_t>& data,
                             std::string& error) = 0;
    virtual bool flash_done(std::string& error) = 0;

    virtual bool add_breakpoint(uint32_t address) = 0;
    virtual bool remove_breakpoint(uint32_t address) = 0;
    virtual bool add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;
    virtual bool remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;

    // Runs until something stops it. `interrupt_requested` is polled between
    // slices of execution; when it returns true the target stops with
    // Interrupted.
    virtual StopInfo resume(bool single_step, bool (*interrupt_requested)(void*), void* ctx) = 0;

    // Reverse execution (bs, bc): one instruction back, or back until a
    // breakpoint, a watchpoint or the start of what was recorded. Only
    // asked for when reverse_supported().
    virtual bool reverse_supported() const { return false; }
    virtual StopInfo reverse(bool single_step, bool (*interrupt_requested)(void*), void* ctx) {
        (void)single_step;
        (void)interrupt_requested;
        (void)ctx;
        return {StopReason::HistoryBegin};
    }

    // Text for the debugger's console that a resume or a reverse produced
    // (sent as output before the stop reply); empty: none.
    virtual std::string console_text() { return {}; }

    // `monitor` commands: "reset", "screenshot FILE.png". Returns the text to
    // show the user; sets ok false for a command that failed. An unknown
    // command is answered with the list of commands (ok).
    virtual std::string monitor(const std::string& command, bool& ok) = 0;

    // The target description XML (org.gnu.gdb.arm.m-profile feature).
    virtual std::string target_xml() const = 0;
    // GDB's memory map XML: RAM, ROM and flash with its erase block size.
    virtual std::string memory_map_xml() const = 0;
    // A debugger connected (true) or left (false); the server says so
    // around each connection.
    virtual void set_attached(bool attached) { (void)attached; }
};

} // namespace sim::gdb
