// The simulated microcontroller: the CPU, flash and RAM, the peripheral
// address decoder, the virtual clock and the ARMv7-M exception model.
//
// Memory map (STM32F103ZE):
//   0x00000000  flash alias (boot from main flash), read-only
//   0x08000000  flash, 512 KB, read-only to the CPU (writes are bus faults)
//   0x1FFFF000  system memory: here a 4 KB ROM of `b .` loops that the test
//               harness uses as the return address of a called function
//   0x20000000  SRAM, 64 KB
//   0x40000000  peripherals (APB1, APB2, AHB), served by attached models
//   0x60000000  FSMC bank 1 (NOR/SRAM regions 1..4), served by the FSMC model
//   0xA0000000  FSMC registers
//   0xE000E000  System Control Space (NVIC, SCB, SysTick)
// An access inside a peripheral window that no model serves reads 0 and
// ignores writes, reported once per address. Any other address is a bus fault.
//
// Virtual time: see sim/core/clock.h and docs/timing.md. The CPU is charged per
// translated block: its instruction count, a refill penalty for the branch
// that ends or enters it, and flash wait states as the flash interface is set
// up; each peripheral access adds the peripheral's access cycles.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/diagnostics.h"
#include "sim/core/elf_image.h"
#include "sim/core/memory_port.h"
#include "sim/core/peripheral.h"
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

struct LockupInfo {
    std::string handler;     // e.g. "HardFault_Handler"
    std::string fault;       // what raised it
    uint32_t fault_pc = 0;   // PC of the faulting code (stacked return address)
    uint32_t handler_pc = 0; // where the core spins
};

class Machine : private CpuListener, public MemoryPort {
public:
    explicit Machine(Diagnostics& diag);
    ~Machine() override;

    VirtualClock& clock() { return clock_; }
    const VirtualClock& clock() const { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    Cpu& cpu() { return *cpu_; }
    SystemControl& scs() { return scs_; }

    // Serves [base, base + size) with `p`; offsets passed to p are from base.
    void attach(uint32_t base, uint32_t size, Peripheral& p);
    // Names what the chip has at an address no attached model serves (e.g.
    // "USART3 at 0x40004800 is not modelled"); empty where the chip has
    // nothing. Set by the board from the chip's peripheral table.
    void set_address_namer(std::function<std::string(uint32_t)> namer) {
        namer_ = std::move(namer);
    }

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

    enum class Stop { TimeReached, Breakpoint, Returned, Lockup, Watchpoint, Step, Interrupted };
    // Runs until virtual time `deadline` or something else stops the core.
    Stop run_until(Picoseconds deadline);
    // Executes one instruction (exception entry counts as the step's work).
    Stop step();

    // Calls a firmware function with up to four word arguments and runs until
    // it returns to the harness; result is r0, or nothing if `limit` of
    // virtual time passed or the core locked up first.
    std::optional<uint32_t> call(uint32_t function, const std::vector<uint32_t>& args,
                                 Picoseconds limit = 10 * kSecond);

    // Breakpoints and watchpoints (GDB server, tests).
    void add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    bool at_breakpoint() const { return breakpoint_hit_; }
    enum class Watch { Write = 1, Read = 2, Access = 3 };
    void add_watchpoint(uint32_t address, uint32_t length, Watch kind);
    void remove_watchpoint(uint32_t address, uint32_t length, Watch kind);
    struct WatchHit {
        uint32_t address;
        bool is_write;
    };
    std::optional<WatchHit> last_watch_hit() const { return watch_hit_; }
    // Ask a running core to stop at the next block (thread-safe flag).
    void request_interrupt() {
        interrupt_flag_ = true;
        stop_request_ = true;
    }

    const std::optional<LockupInfo>& lockup() const { return lockup_; }

    // Busy-wait countdown loops are charged in one go instead of pass by
    // pass (same counts, same time; see skip_countdown). On by default.
    void set_countdown_skip(bool on) { skip_countdowns_ = on; }

    // Statistics.
    uint64_t instructions() const { return instructions_; }
    uint64_t blocks() const { return blocks_; }
    // Deepest stack use below the initial stack pointer, from the painted
    // stack region; 0 if the image has no Stack_Mem/__initial_sp symbols.
    uint32_t stack_high_water() const;

    // Bus master access (DMA) and debugger access; no CPU time is charged.
    bool bus_read(uint32_t address, unsigned size, uint32_t& value) override;
    bool bus_write(uint32_t address, unsigned size, uint32_t value) override;
    bool debug_read(uint32_t address, void* out, uint32_t length);
    bool debug_write(uint32_t address, const void* data, uint32_t length);
    uint32_t read32(uint32_t address);

    // Flash programming by the debugger (the GDB server's `load`): writes
    // `length` bytes at `address` in main flash and in its alias at 0, and
    // forgets every translation and block cost made from the old bytes (and,
    // if flash no longer holds the loaded image, the fault-handler watches
    // made from its symbols). False (nothing written) if the range is not
    // all in flash or the core runs.
    bool program_flash(uint32_t address, const void* data, uint32_t length);

    // Runs `action` where the core is between instructions: at once when the
    // core is not running, else as soon as the current block has finished
    // (a model that resets the chip from inside a register write).
    void at_boundary(std::function<void()> action);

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
    bool on_code(uint32_t address) override;
    void on_watch(uint32_t address, unsigned size, bool is_write) override;

    Window* find(uint32_t address);
    uint32_t block_cost(uint32_t address, uint32_t size, uint32_t& instructions);
    void recompute_stop();
    std::string describe(uint32_t address) const;

    // Exception model (exceptions.cpp).
    void take_pending_exceptions();
    bool enter_exception(int number, uint32_t return_address);
    void exception_return(uint32_t exc_return);
    void raise_fault(int fault, const std::string& why, uint32_t return_address);
    int execution_priority() const;
    void handle_cpu_exit(Cpu::Exit exit);
    void lock_up(const std::string& why, uint32_t pc);

    Diagnostics& diag_;
    VirtualClock clock_;
    std::unique_ptr<Cpu> cpu_;
    SystemControl scs_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> flash_alias_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> sysmem_;
    std::vector<Window> windows_;
    Window* last_window_ = nullptr;
    const ElfImage* image_ = nullptr;

    // Cost model.
    unsigned flash_ws_ = 0;
    bool prefetch_ = true;
    struct BlockInfo {
        uint16_t size = 0;
        uint16_t instructions = 0;
        uint16_t fetch_lines = 0;     // 64-bit flash lines the block spans
        uint8_t countdown_reg = 0xFF; // a pure countdown loop on this register
    };
    void skip_countdown(uint32_t address, const BlockInfo& bi, uint32_t pass_cycles);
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
    uint64_t bus_free_cycle_ = 0; // when the last peripheral access leaves the bus
    uint64_t io_block_ = ~0ull;   // the block the counters below belong to
    uint64_t io_block_start_ = 0;
    uint64_t io_in_block_ = 0;
    uint64_t io_stall_in_block_ = 0;
    uint64_t io_issue_cycle();
    void io_stall(uint64_t cycles);

    // Run state.
    bool running_ = false; // inside cpu_->run() / step()
    std::vector<std::function<void()>> boundary_actions_;
    void run_boundary_actions();
    uint64_t stop_cycle_ = ~0ull;
    Picoseconds deadline_ = 0;
    bool wake_ = false;
    bool stepping_ = false;
    bool skip_countdowns_ = true;
    int step_blocks_ = 0;
    // Any reason to stop at the next block: one flag for the block callback
    // to test (wake, interrupt, a fault or watch hit from a memory callback).
    volatile bool stop_request_ = false;
    volatile bool interrupt_flag_ = false;
    bool returned_ = false;
    bool breakpoint_hit_ = false;
    uint32_t skip_breakpoint_once_ = 0xFFFFFFFF;
    std::set<uint32_t> breakpoints_;
    struct WatchSpec {
        uint32_t address, length;
        Watch kind;
    };
    std::vector<WatchSpec> watches_;
    std::optional<WatchHit> watch_hit_;
    bool watch_hit_pending_ = false;

    // Faults signalled inside memory callbacks, delivered at the next block.
    struct PendingFault {
        int fault;
        std::string why;
        uint32_t bfar;
    };
    std::optional<PendingFault> pending_fault_;
    std::optional<uint32_t> pending_interrupt_; // from on_interrupt
    std::string last_fault_;
    uint32_t last_fault_pc_ = 0;
    std::optional<LockupInfo> lockup_;
    std::set<uint32_t> reported_unserved_;
    std::function<std::string(uint32_t)> namer_;
    void report_unserved(uint32_t address, unsigned size, bool is_write);
    uint32_t current_block_ = 0;

    // Spinning handlers: address range -> name.
    struct SpinWatch {
        uint32_t start, end;
        std::string name;
        uint32_t last_pc = 0;
        uint32_t hits = 0;
    };
    std::vector<SpinWatch> spin_watches_;
    uint32_t stack_bottom_ = 0, stack_top_ = 0;
};

} // namespace sim
