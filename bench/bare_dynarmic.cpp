// bare_dynarmic: the dynarmic engine's ceiling. Runs a firmware image on
// Debian's libdynarmic with nothing of boardsim around it: no cost model, no
// peripheral models, no exception model, no traps for peripheral accesses or
// breakpoints. The counterpart of bare_unicorn.cpp for the other engine.
//
// The core: dynarmic's A32 JIT as ARMv7, in Thumb state from reset (SP and PC
// from the vector table at 0x08000000), little-endian, user mode (the images
// measured here use no system instruction).
//
// Memory, as boardsim maps it: flash (512 KB at 0x08000000, and a copy at
// 0x00000000 as when booting from main flash) and SRAM (64 KB at 0x20000000)
// are plain host memory, reached by the translated code through dynarmic's
// page table (loads and stores are a table look-up and a host access).
// Flash is declared read-only to the JIT, so that literal loads from it are
// folded into the code as boardsim's engine does. Code is fetched from the
// same memory. Nothing invalidates translations: code that changes flash or
// runs code it wrote to RAM is not run correctly here (the images measured
// do neither).
// The peripheral windows have no page-table entries, so their accesses reach
// the memory callbacks, which answer as bare_unicorn's do:
//   0x40000000-0x4002FFFF  APB1, APB2, AHB peripherals
//   0x60000000-0x6FFFFFFF  FSMC bank 1 (the panel on NE4)
//   0xA0000000-0xA0000FFF  FSMC registers
//   0xE0000000-0xE00FFFFF  private peripheral bus (NVIC, SCB, SysTick)
// Writes are dropped (and counted). Reads return 0, except what the firmware
// polls or branches on, so that it follows the same path as on boardsim:
//   RCC_CR   (0x40021000) 0x03030003: HSI, HSE and PLL on and ready;
//   RCC_CFGR (0x40021004) 0x00000008: SWS = PLL, the switch is done;
//   panel data (0x6C000002) 0x9325: the identification boardsim's default
//     (generic) controller answers, so the driver takes the same branches.
// Any other address stops the run with an error. With the same answers as
// bare_unicorn the instruction stream is the same as on bare libunicorn,
// instruction for instruction (scripts/bench compares the counts).
//
// What it counts: dynarmic's cycle counting is on, with one tick for every
// instruction (GetTicksForCode returns 1), so the tick counter is the number
// of instructions executed, exact at every return from the JIT. That is the
// cheapest cost accounting a simulator can keep (a constant added per
// translated block and one compare at each block's end, the same mechanism
// boardsim's engine uses with its cycle costs in the ticks), and the one
// that lets a run stop at a point without any hook in the code.
//
// How it stops at the K-th call of a function: two passes in one process,
// each on a fresh JIT and fresh memory.
//   1. Untimed: the code the JIT is given has a UDF at the entries of --exit
//      and --after (the trap costs no tick; the real instruction runs as a
//      single step after it). The run goes, as bare_unicorn and sim_bench do,
//      to the first call of --exit, then K-1 times to a call of --after and
//      the next call of --exit, and notes the instruction count at each.
//   2. Timed: the plain code, no trap anywhere. Each run is given a tick
//      budget that ends exactly at the next noted count. A function entry
//      reached by a call starts a translated block, and the JIT checks the
//      budget at every block's end, so the run returns at that instruction:
//      the PC is checked against --exit at each stop, and the FSMC data
//      writes so far against pass 1's. (A stop inside a block would overrun
//      the budget: reported as an error; --margin N then steps the last N
//      instructions one at a time.)
// Ending the image: a BKPT. BKPT 0xAB is served as ARM semihosting for what
// the bench images use (SYS_WRITEC, SYS_WRITE0 to standard output, SYS_EXIT
// ends the run); any other BKPT ends the run.
//
//   bare_dynarmic [--verify] --exit SYM --after SYM --hits K ELF
//       from reset, stops at each of the first K calls of --exit (as above);
//       prints, for each, the wall time since reset, the FSMC data writes
//       and the instructions executed so far.
//   bare_dynarmic [--verify] --until-exit ELF
//       from reset until the image ends (the delay-loop and plain-CPU
//       images); prints the wall time, the instructions executed and
//       whatever the image wrote by semihosting.
//   --verify     every instruction by a single step (Jit::Step) instead of
//                translated blocks, the stops found by comparing the PC with
//                the function's address before each step; prints the number
//                of steps beside the tick count. That checks the counting and
//                the stops independently of the budget; it is slow, and its
//                wall times mean nothing.
//   --timeout S  give up after S seconds of wall time.
// An experiment on the cost of a piece of the simulator, added to any mode:
//   --check-halt dynarmic's check_halt_on_memory_access on, as boardsim's
//                engine sets it (a memory callback can then stop the core
//                at that instruction); nothing here halts from a callback,
//                so only its cost shows.
#include "sim/core/elf_image.h"
#include "sim/core/machine.h"

#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/exclusive_monitor.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Dynarmic;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bare_dynarmic: %s\n", what.c_str());
    std::exit(2);
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

constexpr uint32_t kPage = 4096;
constexpr uint32_t kCpsrThumbUser = (1u << 5) | 0x10;
constexpr uint16_t kTrap = 0xDEFE; // UDF #0xFE
// Ticks given to one call of the JIT at most (a run with no stop in sight
// returns this often, for the timeout).
constexpr uint64_t kChunk = 1ull << 28;

struct Window {
    uint32_t base, size;
};
constexpr Window kWindows[] = {{0x40000000, 0x00030000},
                               {0x60000000, 0x10000000},
                               {0xA0000000, 0x00001000},
                               {0xE0000000, 0x00100000}};

struct Bus {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t panel_data_writes = 0;
};

class Core final : public A32::UserCallbacks {
public:
    // What ended a call of go().
    enum class Stop { Count, Trap, Exit };

    Core(const std::vector<uint8_t>& flash_image, std::vector<uint32_t> traps, bool check_halt)
        : flash_(flash_image), alias_(flash_image), ram_(sim::kRam.size, 0),
          traps_(std::move(traps)) {
        pages_ = std::make_unique<std::array<uint8_t*, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>>();
        pages_->fill(nullptr);
        map(0, alias_);
        map(sim::kFlash.base, flash_);
        map(sim::kRam.base, ram_);
        A32::UserConfig c;
        c.callbacks = this;
        c.global_monitor = &monitor_;
        c.arch_version = A32::ArchVersion::v7;
        c.page_table = pages_.get();
        c.define_unpredictable_behaviour = true;
        c.always_little_endian = true;
        c.enable_cycle_counting = true;
        c.check_halt_on_memory_access = check_halt;
        c.code_cache_size = 64 * 1024 * 1024;
        jit_ = std::make_unique<A32::Jit>(c);
        jit_->SetCpsr(kCpsrThumbUser);
        uint32_t sp = 0, pc = 0;
        std::memcpy(&sp, flash_.data(), 4);
        std::memcpy(&pc, flash_.data() + 4, 4);
        jit_->Regs()[13] = sp;
        jit_->Regs()[15] = pc & ~1u;
    }

    uint32_t pc() const { return jit_->Regs()[15]; }
    uint64_t instructions() const { return ticks_; }
    uint64_t steps() const { return steps_; }
    const Bus& bus() const { return bus_; }
    const std::string& console() const { return console_; }
    uint32_t exit_code() const { return exit_code_; }
    void set_deadline(std::chrono::steady_clock::time_point d) {
        deadline_ = d;
        has_deadline_ = true;
    }

    // Runs translated code until the instruction count reaches `until`, or,
    // with `single`, one instruction. Events the run can go on from (a
    // semihosting call) are served here.
    Stop go(uint64_t until, bool single, uint64_t margin = 0) {
        for (;;) {
            if (!single && ticks_ >= until)
                return Stop::Count;
            const bool step = single || until - ticks_ <= margin;
            event_ = Event::None;
            budget_ = step ? 1 : std::min(until - ticks_ - margin, kChunk);
            if (step) {
                jit_->Step();
                ++steps_;
            } else {
                jit_->Run();
            }
            if (halted_) {
                halted_ = false;
                jit_->ClearHalt(HaltReason::UserDefined1);
            }
            if (event_ != Event::None) {
                const Stop s = serve();
                if (s != Stop::Count)
                    return s;
            }
            if (single)
                return Stop::Count;
            if (has_deadline_ && std::chrono::steady_clock::now() > deadline_)
                die("timed out at pc " + hex(pc()) + " after " + std::to_string(ticks_) +
                    " instructions");
        }
    }

    // Past a trap: the real instruction at the PC, as a single step (its
    // translation for single-stepping is kept apart from the blocks').
    Stop step_real() {
        real_ = true;
        const Stop s = go(0, true);
        real_ = false;
        return s;
    }

private:
    enum class Event { None, Trap, Undefined, Breakpoint, NoExecute, Error };

    void map(uint32_t base, std::vector<uint8_t>& mem) {
        for (uint32_t off = 0; off < mem.size(); off += kPage)
            (*pages_)[(base + off) / kPage] = mem.data() + off;
    }
    uint8_t* host(uint32_t a, uint32_t n) {
        if (a - sim::kFlash.base < sim::kFlash.size && a - sim::kFlash.base + n <= sim::kFlash.size)
            return flash_.data() + (a - sim::kFlash.base);
        if (a < sim::kFlash.size && a + n <= sim::kFlash.size)
            return alias_.data() + a;
        if (a - sim::kRam.base < sim::kRam.size && a - sim::kRam.base + n <= sim::kRam.size)
            return ram_.data() + (a - sim::kRam.base);
        return nullptr;
    }
    static bool in_window(uint32_t a) {
        for (const auto& w : kWindows)
            if (a - w.base < w.size)
                return true;
        return false;
    }
    bool is_trap(uint32_t a) const {
        return std::find(traps_.begin(), traps_.end(), a) != traps_.end();
    }
    uint16_t halfword(uint32_t a) {
        const uint8_t* p = host(a, 2);
        uint16_t v = 0;
        if (p)
            std::memcpy(&v, p, 2);
        return v;
    }

    template <typename T> T read(uint32_t a) {
        if (const uint8_t* p = host(a, sizeof(T))) {
            T v;
            std::memcpy(&v, p, sizeof(T));
            return v;
        }
        if (!in_window(a))
            die("read of " + std::to_string(sizeof(T)) + " bytes at " + hex(a) + " (pc " +
                hex(pc()) + "): nothing there");
        ++bus_.reads;
        switch (a) {
        case 0x40021000:
            return static_cast<T>(0x03030003); // RCC_CR: HSI, HSE, PLL on and ready
        case 0x40021004:
            return static_cast<T>(0x00000008); // RCC_CFGR: SWS = PLL
        case 0x6C000002:
            return static_cast<T>(0x9325); // panel identification (generic controller)
        default:
            return 0;
        }
    }
    template <typename T> void write(uint32_t a, T v) {
        if (uint8_t* p = host(a, sizeof(T))) {
            std::memcpy(p, &v, sizeof(T));
            return;
        }
        if (!in_window(a))
            die("write of " + std::to_string(sizeof(T)) + " bytes at " + hex(a) + " (pc " +
                hex(pc()) + "): nothing there");
        ++bus_.writes;
        if (a == 0x6C000002)
            ++bus_.panel_data_writes;
    }

    Stop serve() {
        auto& r = jit_->Regs();
        r[15] = event_pc_;
        switch (event_) {
        case Event::Trap:
            return Stop::Trap;
        case Event::Breakpoint:
            if ((halfword(event_pc_) & 0xFF) != 0xAB)
                return Stop::Exit;
            if (!semihost(r[0], r[1]))
                return Stop::Exit;
            r[15] = event_pc_ + 2;
            return Stop::Count;
        case Event::Undefined:
            die("undefined instruction " + hex(halfword(event_pc_)) + " at " + hex(event_pc_));
        case Event::NoExecute:
            die("no code at " + hex(event_pc_));
        default:
            die("the JIT asked for an interpreter at " + hex(event_pc_));
        }
    }
    // ARM semihosting, the calls the bench images make. False: the run ends.
    bool semihost(uint32_t op, uint32_t arg) {
        switch (op) {
        case 0x03: // SYS_WRITEC: the character at arg
            console_ += static_cast<char>(read<uint8_t>(arg));
            return true;
        case 0x04: // SYS_WRITE0: the string at arg
            for (uint32_t a = arg;; ++a) {
                const char c = static_cast<char>(read<uint8_t>(a));
                if (!c)
                    break;
                console_ += c;
            }
            return true;
        case 0x18: // SYS_EXIT: the reason in r1 (AArch32)
            exit_code_ = arg;
            return false;
        default:
            die("semihosting call " + hex(op) + " at " + hex(event_pc_) + " is not served");
        }
    }
    void halt() {
        halted_ = true;
        jit_->HaltExecution(HaltReason::UserDefined1);
    }

    // UserCallbacks.
    std::optional<std::uint32_t> MemoryReadCode(A32::VAddr a) override {
        const uint8_t* p = host(a, 4);
        if (!p)
            return std::nullopt;
        uint32_t word;
        std::memcpy(&word, p, 4);
        if (!real_)
            for (unsigned half = 0; half < 2; ++half)
                if (is_trap(a + 2 * half))
                    word = (word & ~(0xFFFFu << (16 * half))) | (uint32_t{kTrap} << (16 * half));
        return word;
    }
    std::uint64_t GetTicksForCode(bool, A32::VAddr a, std::uint32_t instruction) override {
        // The trap stands for the instruction, which is counted when it runs.
        return (!real_ && instruction == kTrap && is_trap(a)) ? 0 : 1;
    }
    std::uint8_t MemoryRead8(A32::VAddr a) override { return read<uint8_t>(a); }
    std::uint16_t MemoryRead16(A32::VAddr a) override { return read<uint16_t>(a); }
    std::uint32_t MemoryRead32(A32::VAddr a) override { return read<uint32_t>(a); }
    std::uint64_t MemoryRead64(A32::VAddr a) override { return read<uint64_t>(a); }
    void MemoryWrite8(A32::VAddr a, std::uint8_t v) override { write(a, v); }
    void MemoryWrite16(A32::VAddr a, std::uint16_t v) override { write(a, v); }
    void MemoryWrite32(A32::VAddr a, std::uint32_t v) override { write(a, v); }
    void MemoryWrite64(A32::VAddr a, std::uint64_t v) override { write(a, v); }
    template <typename T> bool exclusive(A32::VAddr a, T v, T expected) {
        if (read<T>(a) != expected)
            return false;
        write(a, v);
        return true;
    }
    bool MemoryWriteExclusive8(A32::VAddr a, std::uint8_t v, std::uint8_t e) override {
        return exclusive(a, v, e);
    }
    bool MemoryWriteExclusive16(A32::VAddr a, std::uint16_t v, std::uint16_t e) override {
        return exclusive(a, v, e);
    }
    bool MemoryWriteExclusive32(A32::VAddr a, std::uint32_t v, std::uint32_t e) override {
        return exclusive(a, v, e);
    }
    bool MemoryWriteExclusive64(A32::VAddr a, std::uint64_t v, std::uint64_t e) override {
        return exclusive(a, v, e);
    }
    bool IsReadOnlyMemory(A32::VAddr a) override {
        return (a - sim::kFlash.base < sim::kFlash.size - 8) || a < sim::kFlash.size - 8;
    }
    void InterpreterFallback(A32::VAddr pc, std::size_t) override {
        event_ = Event::Error;
        event_pc_ = pc;
        halt();
    }
    void CallSVC(std::uint32_t) override {
        event_ = Event::Error;
        event_pc_ = pc() - 2;
        halt();
    }
    void ExceptionRaised(A32::VAddr pc, A32::Exception e) override {
        using E = A32::Exception;
        switch (e) {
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
                (!real_ && is_trap(pc) && halfword(pc) != kTrap) ? Event::Trap : Event::Undefined;
            break;
        default:
            return; // hints: not hooked
        }
        event_pc_ = pc;
        halt();
    }
    void AddTicks(std::uint64_t t) override {
        ticks_ += t;
        budget_ = budget_ > t ? budget_ - t : 0;
    }
    std::uint64_t GetTicksRemaining() override { return budget_; }

    std::vector<uint8_t> flash_, alias_, ram_;
    std::vector<uint32_t> traps_;
    ExclusiveMonitor monitor_{1};
    std::unique_ptr<std::array<uint8_t*, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>> pages_;
    std::unique_ptr<A32::Jit> jit_;
    Bus bus_;
    std::string console_;
    uint32_t exit_code_ = 0;
    uint64_t ticks_ = 0, budget_ = 0, steps_ = 0;
    bool real_ = false, halted_ = false;
    Event event_ = Event::None;
    uint32_t event_pc_ = 0;
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

uint32_t symbol_address(const sim::ElfImage& image, const std::string& name) {
    auto s = image.symbol(name);
    if (!s)
        die("no symbol " + name);
    return s->address & ~1u;
}

struct Mark {
    uint64_t instructions;
    uint64_t panel_data_writes;
    uint64_t steps;
};

// Pass 1 of the hits mode (and the whole of it with --verify): to the first
// call of `stop_at`, then k-1 times to a call of `after` and the next call of
// `stop_at`; the counts at each stop. `step`: single steps only (a core
// without traps), the stops found by the PC.
std::vector<Mark> find_marks(Core& core, uint32_t stop_at, uint32_t after, unsigned hits, bool step,
                             const std::string& exit_sym, const std::string& after_sym,
                             std::vector<double>* walls, std::chrono::steady_clock::time_point t0) {
    std::vector<Mark> marks;
    bool at_trap = false; // the core stands at a trap: its instruction not run yet
    auto ended = [&](uint32_t target) {
        die("the image ended before " + (target == after ? after_sym : exit_sym));
    };
    for (unsigned k = 1; k <= hits; ++k) {
        for (uint32_t target : {after, stop_at}) {
            if (k == 1 && target == after)
                continue;
            if (step) {
                do {
                    if (core.go(0, true) == Core::Stop::Exit)
                        ended(target);
                } while (core.pc() != target);
                continue;
            }
            for (;;) {
                if (at_trap && core.step_real() == Core::Stop::Exit)
                    ended(target);
                at_trap = false;
                const Core::Stop s = core.go(~0ull, false);
                if (s == Core::Stop::Exit)
                    ended(target);
                if (s != Core::Stop::Trap)
                    continue;
                at_trap = true;
                if (core.pc() == target)
                    break;
            }
        }
        marks.push_back({core.instructions(), core.bus().panel_data_writes, core.steps()});
        if (walls)
            walls->push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return marks;
}

} // namespace

int main(int argc, char** argv) {
    std::string elf, exit_sym, after_sym;
    unsigned hits = 0;
    bool verify = false, until_exit = false, check_halt = false;
    uint64_t margin = 0;
    double timeout_s = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--exit")
            exit_sym = next();
        else if (a == "--after")
            after_sym = next();
        else if (a == "--hits")
            hits = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--timeout")
            timeout_s = std::stod(next());
        else if (a == "--margin")
            margin = std::stoull(next());
        else if (a == "--check-halt")
            check_halt = true;
        else if (a == "--verify")
            verify = true;
        else if (a == "--until-exit")
            until_exit = true;
        else if (!a.empty() && a[0] == '-')
            die("unknown option " + a);
        else
            elf = a;
    }
    if (elf.empty() || (!until_exit && (exit_sym.empty() || after_sym.empty() || !hits)))
        die("usage: bare_dynarmic [--verify] --exit SYM --after SYM --hits K ELF | [--verify] "
            "--until-exit ELF");

    std::string error;
    auto image = sim::ElfImage::load(elf, sim::kFlash, sim::kRam, error);
    if (!image)
        die(error);
    std::vector<uint8_t> flash(sim::kFlash.size, 0xFF);
    for (const auto& c : image->chunks())
        std::memcpy(flash.data() + (c.address - sim::kFlash.base), c.bytes.data(), c.bytes.size());

    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point t) {
        return std::chrono::duration<double>(clock::now() - t).count();
    };
    auto limit = [&](Core& core, clock::time_point t0) {
        if (timeout_s > 0)
            core.set_deadline(t0 +
                              std::chrono::microseconds(static_cast<int64_t>(timeout_s * 1e6)));
    };

    if (until_exit) {
        Core core(flash, {}, check_halt);
        const auto t0 = clock::now();
        limit(core, t0);
        while (core.go(~0ull, verify) != Core::Stop::Exit) {
        }
        const double wall = seconds_since(t0);
        std::fwrite(core.console().data(), 1, core.console().size(), stdout);
        std::printf("mode: until-exit\nwall_s: %.6f\nend_pc: 0x%08X\nexit_reason: 0x%X\n"
                    "instructions: %llu\n",
                    wall, core.pc(), core.exit_code(),
                    static_cast<unsigned long long>(core.instructions()));
        if (verify)
            std::printf("steps: %llu\n", static_cast<unsigned long long>(core.steps()));
        std::printf("io_reads: %llu\nio_writes: %llu\n",
                    static_cast<unsigned long long>(core.bus().reads),
                    static_cast<unsigned long long>(core.bus().writes));
        return 0;
    }

    const uint32_t stop_at = symbol_address(*image, exit_sym);
    const uint32_t after = symbol_address(*image, after_sym);
    if (verify) {
        Core core(flash, {}, check_halt);
        const auto t0 = clock::now();
        limit(core, t0);
        std::vector<double> walls;
        const auto marks =
            find_marks(core, stop_at, after, hits, true, exit_sym, after_sym, &walls, t0);
        for (unsigned k = 0; k < hits; ++k)
            std::printf("hit: %u wall_s: %.6f panel_data_writes: %llu instructions: %llu "
                        "steps: %llu\n",
                        k + 1, walls[k],
                        static_cast<unsigned long long>(marks[k].panel_data_writes),
                        static_cast<unsigned long long>(marks[k].instructions),
                        static_cast<unsigned long long>(marks[k].steps));
        return 0;
    }

    // Pass 1, untimed: where the stops are.
    std::vector<Mark> marks;
    {
        Core finder(flash, {stop_at, after}, check_halt);
        limit(finder, clock::now());
        marks = find_marks(finder, stop_at, after, hits, false, exit_sym, after_sym, nullptr, {});
    }
    // Pass 2, timed: the plain code, stopped by the tick budget.
    Core core(flash, {}, check_halt);
    const auto t0 = clock::now();
    limit(core, t0);
    for (unsigned k = 0; k < hits; ++k) {
        if (core.go(marks[k].instructions, false, margin) == Core::Stop::Exit)
            die("the image ended before stop " + std::to_string(k + 1));
        const double wall = seconds_since(t0);
        if (core.instructions() != marks[k].instructions)
            die("stop " + std::to_string(k + 1) +
                " overran its budget: " + std::to_string(core.instructions()) +
                " instructions for " + std::to_string(marks[k].instructions) +
                " (the stop is inside a translated block; try --margin 64)");
        if (core.pc() != stop_at)
            die("stop " + std::to_string(k + 1) + " at " + hex(core.pc()) + ", not at " + exit_sym +
                " (" + hex(stop_at) + ")");
        if (core.bus().panel_data_writes != marks[k].panel_data_writes)
            die("stop " + std::to_string(k + 1) + ": the timed run took another path");
        std::printf("hit: %u wall_s: %.6f panel_data_writes: %llu instructions: %llu\n", k + 1,
                    wall, static_cast<unsigned long long>(core.bus().panel_data_writes),
                    static_cast<unsigned long long>(core.instructions()));
    }
    std::printf("io_reads: %llu\nio_writes: %llu\n",
                static_cast<unsigned long long>(core.bus().reads),
                static_cast<unsigned long long>(core.bus().writes));
    return 0;
}
