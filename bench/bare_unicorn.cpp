// bare_unicorn: the engine's ceiling. Runs a firmware image on libunicorn with
// nothing of boardsim around it: no block or instruction hooks, no cost model,
// no peripheral models, no exception model.
//
// Memory, as boardsim maps it: flash (512 KB at 0x08000000, and a copy at
// 0x00000000 as when booting from main flash) and SRAM (64 KB at 0x20000000,
// readable, writable and executable) are plain host memory. The peripheral
// windows are MMIO with trivial callbacks:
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
// That is an honest ceiling for the CPU emulation, not a working board: the
// polls pass at the first read where boardsim's models take a little virtual
// time, so the boot path is a few hundred instructions shorter; from the
// first drawing on the instruction stream is the same (checked with --verify).
//
// Stopping without hooks: libunicorn stops at an exit address compiled into
// the translated code (uc_emu_start's `until`). To stop at the K-th call of a
// function, the run alternates between two exits: the function itself and a
// second function that runs after it and before its next call.
//
//   bare_unicorn [--verify] --exit SYM --after SYM --hits K ELF
//       from reset, stops at each of the first K calls of --exit; prints, for
//       each, the wall time since reset and the FSMC data writes so far (and,
//       with --verify, the instruction count from a block hook: that run is
//       for checking the path, not for timing).
//   bare_unicorn [--verify] --until-exit ELF
//       from reset until the image ends (a BKPT; the delay-loop and
//       plain-CPU images); with --verify, the instruction count from a
//       block hook. BKPT 0xAB is served as ARM semihosting for what those
//       images call (SYS_WRITEC, SYS_WRITE0 to standard output, SYS_EXIT
//       ends the run), from an interrupt hook, which runs only when a BKPT
//       is executed; any other BKPT ends the run.
// (uc_emu_start's own instruction count is not offered: libunicorn counts
// with an instruction hook of its own, so it would time that hook, not the
// engine.)
// Experiments on the cost of pieces of the simulator, added to any mode:
//   --empty-hook   a block hook that only counts blocks (the hook mechanism);
//   --lean-hook    a block hook doing the least a cost model must (one table
//                  load, two adds, one compare);
//   --ram-noexec   SRAM mapped without execute permission (stores to RAM take
//                  libunicorn's code-invalidation path either way);
//   --timeout S    give up a run after S seconds of wall time.
#include "sim/core/cpu.h"
#include "sim/core/elf_image.h"
#include "sim/core/machine.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Bus {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t panel_data_writes = 0;
};

struct Window {
    uint32_t base;
    Bus* bus;
};

uint64_t io_read(uc_engine*, uint64_t offset, unsigned, void* user) {
    auto* w = static_cast<Window*>(user);
    ++w->bus->reads;
    switch (w->base + static_cast<uint32_t>(offset)) {
    case 0x40021000:
        return 0x03030003; // RCC_CR: HSI, HSE, PLL on and ready
    case 0x40021004:
        return 0x00000008; // RCC_CFGR: SWS = PLL
    case 0x6C000002:
        return 0x9325; // panel identification (generic controller)
    default:
        return 0;
    }
}

void io_write(uc_engine*, uint64_t offset, unsigned, uint64_t, void* user) {
    auto* w = static_cast<Window*>(user);
    ++w->bus->writes;
    if (w->base + static_cast<uint32_t>(offset) == 0x6C000002)
        ++w->bus->panel_data_writes;
}

// --verify only: exact instruction count per block, as boardsim counts.
struct Counter {
    std::vector<uint8_t>* flash;
    std::vector<uint8_t>* ram;
    uint64_t instructions = 0;
    uint64_t last = 0;
    std::unordered_map<uint64_t, uint32_t> cache;
};

void count_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* c = static_cast<Counter*>(user);
    const uint64_t key = (address << 16) | size;
    auto it = c->cache.find(key);
    if (it == c->cache.end()) {
        const uint8_t* code = nullptr;
        const uint32_t a = static_cast<uint32_t>(address);
        if (a - sim::kFlash.base < sim::kFlash.size)
            code = c->flash->data() + (a - sim::kFlash.base);
        else if (a < sim::kFlash.size)
            code = c->flash->data() + a;
        else if (a - sim::kRam.base < sim::kRam.size)
            code = c->ram->data() + (a - sim::kRam.base);
        uint32_t n = code ? sim::count_thumb_instructions(code, size) : 1;
        it = c->cache.emplace(key, n ? n : 1).first;
    }
    c->instructions += it->second;
    c->last = address;
}

// --empty-hook: a block hook that only counts, for the cost of the hook
// mechanism itself.
void empty_block(uc_engine*, uint64_t, uint32_t, void* user) {
    ++*static_cast<uint64_t*>(user);
}

// --lean-hook: what the least a cost-model block callback can do: one
// table load of a precomputed (instructions, cycles) pair for the block, two
// adds and one compare against a stop cycle that also carries every other
// reason to stop.
struct Lean {
    uint64_t cycles = 0;
    uint64_t instructions = 0;
    uint64_t stop_cycle = ~0ull;
    std::vector<uint32_t> cost; // per flash halfword: instructions << 16 | cycles, 0 = unknown
    std::vector<uint8_t>* flash;
};

void lean_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* l = static_cast<Lean*>(user);
    const uint32_t off = static_cast<uint32_t>(address) - sim::kFlash.base;
    uint32_t c = 0;
    if (off < sim::kFlash.size) {
        c = l->cost[off >> 1];
        if (c == 0) {
            const uint32_t n = sim::count_thumb_instructions(l->flash->data() + off, size);
            c = l->cost[off >> 1] = (n << 16) | (n + 2 + 2);
        }
    } else {
        c = (1u << 16) | 3u; // not used by the delay image
    }
    l->cycles += c & 0xFFFF;
    l->instructions += c >> 16;
    if (l->cycles >= l->stop_cycle)
        uc_emu_stop(uc);
}

// --until-exit: a BKPT stops translated code with an interrupt; semihosting
// calls (BKPT 0xAB) are answered and the run goes on after the BKPT.
struct Semihosting {
    std::string console;
    uint32_t exit_reason = 0;
    bool ended = false;
};

void on_interrupt(uc_engine* uc, uint32_t, void* user) {
    auto* sh = static_cast<Semihosting*>(user);
    uint32_t pc = 0, r0 = 0, r1 = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_R1, &r1);
    uint16_t insn = 0;
    uc_mem_read(uc, pc & ~1u, &insn, 2);
    auto stop = [&] {
        sh->ended = true;
        uc_emu_stop(uc);
    };
    if ((insn & 0xFF00) != 0xBE00 || (insn & 0xFF) != 0xAB)
        return stop();
    auto byte = [&](uint32_t a) {
        uint8_t b = 0;
        uc_mem_read(uc, a, &b, 1);
        return static_cast<char>(b);
    };
    switch (r0) {
    case 0x03: // SYS_WRITEC
        sh->console += byte(r1);
        break;
    case 0x04: // SYS_WRITE0
        for (uint32_t a = r1; byte(a); ++a)
            sh->console += byte(a);
        break;
    case 0x18: // SYS_EXIT: the reason in r1 (AArch32)
        sh->exit_reason = r1;
        return stop();
    default:
        return stop();
    }
    pc = (pc & ~1u) + 2;
    pc |= 1u;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bare_unicorn: %s\n", what.c_str());
    std::exit(2);
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
        die(std::string(what) + ": " + uc_strerror(e));
}

uint32_t symbol_address(const sim::ElfImage& image, const std::string& name) {
    auto s = image.symbol(name);
    if (!s)
        die("no symbol " + name);
    return s->address & ~1u;
}

} // namespace

int main(int argc, char** argv) {
    std::string elf, exit_sym, after_sym;
    unsigned hits = 0;
    bool verify = false, until_exit = false, empty_hook = false, lean_hook = false;
    bool ram_noexec = false;
    uint64_t timeout_us = 0;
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
            timeout_us = static_cast<uint64_t>(std::stod(next()) * 1e6);
        else if (a == "--ram-noexec")
            ram_noexec = true;
        else if (a == "--lean-hook")
            lean_hook = true;
        else if (a == "--empty-hook")
            empty_hook = true;
        else if (a == "--verify")
            verify = true;
        else if (a == "--until-exit")
            until_exit = true;
        else
            elf = a;
    }
    if (elf.empty() || (!until_exit && (exit_sym.empty() || after_sym.empty() || !hits)))
        die("usage: bare_unicorn [--verify] --exit SYM --after SYM --hits K ELF | [--verify] "
            "--until-exit ELF");

    std::string error;
    auto image = sim::ElfImage::load(elf, sim::kFlash, sim::kRam, error);
    if (!image)
        die(error);

    std::vector<uint8_t> flash(sim::kFlash.size, 0xFF);
    for (const auto& c : image->chunks())
        std::memcpy(flash.data() + (c.address - sim::kFlash.base), c.bytes.data(), c.bytes.size());
    std::vector<uint8_t> alias = flash; // own copy, as boardsim does
    std::vector<uint8_t> ram(sim::kRam.size, 0);

    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
          "uc_open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc, 0, sim::kFlash.size, UC_PROT_READ | UC_PROT_EXEC, alias.data()),
          "map alias");
    check(uc_mem_map_ptr(uc, sim::kFlash.base, sim::kFlash.size, UC_PROT_READ | UC_PROT_EXEC,
                         flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, sim::kRam.base, sim::kRam.size,
                         ram_noexec ? (UC_PROT_READ | UC_PROT_WRITE) : UC_PROT_ALL, ram.data()),
          "map ram");
    Bus bus;
    Window windows[] = {
        {0x40000000, &bus}, {0x60000000, &bus}, {0xA0000000, &bus}, {0xE0000000, &bus}};
    const uint32_t sizes[] = {0x00030000, 0x10000000, 0x00001000, 0x00100000};
    for (size_t i = 0; i < 4; ++i)
        check(
            uc_mmio_map(uc, windows[i].base, sizes[i], io_read, &windows[i], io_write, &windows[i]),
            "map io");

    Counter counter{&flash, &ram, 0, 0, {}};
    uint64_t blocks = 0;
    if (empty_hook) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&empty_block), &blocks, 1,
                          0),
              "block hook");
    }
    Lean lean;
    lean.cost.assign(sim::kFlash.size / 2, 0);
    lean.flash = &flash;
    if (lean_hook) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&lean_block), &lean, 1, 0),
              "block hook");
    }
    if (verify) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&count_block), &counter, 1,
                          0),
              "block hook");
    }

    Semihosting semihosting;
    if (until_exit) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt),
                          &semihosting, 1, 0),
              "interrupt hook");
    }

    uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash.data(), 4);
    std::memcpy(&pc, flash.data() + 4, 4);
    check(uc_reg_write(uc, UC_ARM_REG_SP, &sp), "sp");

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(clock::now() - t0).count(); };

    if (until_exit) {
        // A BKPT other than a semihosting call, or SYS_EXIT, ends the run
        // (on_interrupt).
        const uc_err e = uc_emu_start(uc, pc | 1u, 0xFFFFFFFFu, 0, 0);
        const double wall = seconds();
        uint32_t end_pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &end_pc);
        std::fwrite(semihosting.console.data(), 1, semihosting.console.size(), stdout);
        std::printf("mode: until-exit\nwall_s: %.6f\nend_pc: 0x%08X\nresult: %s\n"
                    "exit_reason: 0x%X\n",
                    wall, end_pc, uc_strerror(e), semihosting.exit_reason);
        if (verify)
            std::printf("instructions: %llu\n",
                        static_cast<unsigned long long>(counter.instructions));
    } else {
        const uint32_t stop_at = symbol_address(*image, exit_sym);
        const uint32_t after = symbol_address(*image, after_sym);
        uint32_t from = pc;
        for (unsigned k = 1; k <= hits; ++k) {
            // To the next call of `after` (skipped before the first hit), then
            // to the next call of `stop_at`.
            for (uint32_t target : {after, stop_at}) {
                if (k == 1 && target == after)
                    continue;
                // The exit check is compiled into the translation of the
                // exit address: drop what was translated there under the
                // other exit, or the stop would be missed.
                check(uc_ctl_remove_cache(uc, after, after + 4), "remove cache");
                check(uc_ctl_remove_cache(uc, stop_at, stop_at + 4), "remove cache");
                const uc_err e = uc_emu_start(uc, from | 1u, target, timeout_us, 0);
                uc_reg_read(uc, UC_ARM_REG_PC, &from);
                if (verify && (e != UC_ERR_OK || (from & ~1u) != target))
                    std::fprintf(stderr, "DEBUG instructions %llu last block 0x%08llx\n",
                                 (unsigned long long)counter.instructions,
                                 (unsigned long long)counter.last);
                if (e != UC_ERR_OK || (from & ~1u) != target)
                    die("run to " + std::string(target == after ? after_sym : exit_sym) +
                        " ended at " + std::to_string(from) + ": " + uc_strerror(e));
            }
            std::printf("hit: %u wall_s: %.6f panel_data_writes: %llu", k, seconds(),
                        static_cast<unsigned long long>(bus.panel_data_writes));
            if (verify)
                std::printf(" instructions: %llu",
                            static_cast<unsigned long long>(counter.instructions));
            std::printf("\n");
        }
    }
    if (lean_hook)
        std::printf("instructions: %llu\ncycles: %llu\n",
                    static_cast<unsigned long long>(lean.instructions),
                    static_cast<unsigned long long>(lean.cycles));
    if (empty_hook)
        std::printf("blocks: %llu\n", static_cast<unsigned long long>(blocks));
    std::printf("io_reads: %llu\nio_writes: %llu\n", static_cast<unsigned long long>(bus.reads),
                static_cast<unsigned long long>(bus.writes));
    uc_close(uc);
    return 0;
}
