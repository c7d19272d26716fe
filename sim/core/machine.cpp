#include "sim/core/machine.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kSysmemSize = 0x1000;
constexpr uint32_t kStackPaint = 0xA5A5A5A5u;
// A taken branch refills the three-stage pipeline: the branch instruction's
// own cycle is in the instruction count, the refill adds two more (1 + P with
// P = 2 on the Cortex-M3 for a branch to flash with the prefetch buffer).
constexpr uint32_t kBranchRefill = 2;

} // namespace

Machine::Machine(Diagnostics& diag)
    : diag_(diag), scs_(&diag), flash_(kFlash.size, 0xFF), flash_alias_(kFlash.size, 0xFF),
      ram_(kRam.size, 0), sysmem_(kSysmemSize, 0), flash_blocks_(kFlash.size / 2) {
    cpu_ = std::make_unique<Cpu>(static_cast<CpuListener&>(*this));
    cpu_->set_block_function(&Machine::block_function, this);
    diag_.set_time_source([this] { return clock_.now(); });
    // The harness return area: every halfword is `b .` (0xE7FE).
    for (uint32_t i = 0; i < kSysmemSize; i += 2) {
        sysmem_[i] = 0xFE;
        sysmem_[i + 1] = 0xE7;
    }
    // Booting from main flash aliases it at address 0. The alias gets its own
    // copy of the (read-only) bytes: the CPU library keeps per-block
    // bookkeeping by host address, and two mappings of one buffer make it
    // treat ordinary RAM stores as writes to code.
    cpu_->map_memory(0x00000000, kFlash.size, flash_alias_.data(), false, true);
    cpu_->map_memory(kFlash.base, kFlash.size, flash_.data(), false, true);
    cpu_->map_memory(kHarnessReturn, kSysmemSize, sysmem_.data(), false, true);
    cpu_->map_memory(kRam.base, kRam.size, ram_.data(), true, true);
    cpu_->map_io(0x40000000, 0x00030000);
    cpu_->map_io(0x60000000, 0x10000000);
    cpu_->map_io(0xA0000000, 0x00001000);
    cpu_->map_io(0xE0000000, 0x00100000);
    attach(0xE000E000, 0x1000, scs_);
    scs_.on_change = [this] { wake(); };
}

Machine::~Machine() = default;

void Machine::attach(uint32_t base, uint32_t size, Peripheral& p) {
    windows_.push_back({base, size, &p});
    std::sort(windows_.begin(), windows_.end(),
              [](const Window& a, const Window& b) { return a.base < b.base; });
    last_window_ = nullptr;
}

Machine::Window* Machine::find(uint32_t address) {
    if (last_window_ && address - last_window_->base < last_window_->size)
        return last_window_;
    for (auto& w : windows_)
        if (address - w.base < w.size)
            return last_window_ = &w;
    return nullptr;
}

void Machine::load(const ElfImage& image) {
    image_ = &image;
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    for (const auto& c : image.chunks())
        std::memcpy(flash_.data() + (c.address - kFlash.base), c.bytes.data(), c.bytes.size());
    flash_alias_ = flash_;
    cpu_->flush_translations(0, kFlash.size);
    cpu_->flush_translations(kFlash.base, kFlash.size);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    other_blocks_.clear();

    spin_watches_.clear();
    for (const char* name : {"HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
                             "UsageFault_Handler", "Default_Handler"}) {
        auto s = image.symbol(name);
        if (!s || !s->is_function)
            continue;
        const uint32_t size = std::max<uint32_t>(s->size, 2);
        spin_watches_.push_back({s->address, s->address + size, name, 0, 0});
        for (uint32_t a = s->address; a < s->address + size; a += 2)
            cpu_->add_code_hook(a);
    }
    auto bottom = image.symbol("Stack_Mem");
    auto top = image.symbol("__initial_sp");
    stack_bottom_ = bottom ? bottom->address : 0;
    stack_top_ = top ? top->address : 0;
    reset_core();
}

void Machine::reset_core(bool keep_ram) {
    if (!keep_ram) {
        std::fill(ram_.begin(), ram_.end(), 0);
        // Paint the stack so that its deepest use can be read off afterwards.
        if (stack_bottom_ && stack_top_ > stack_bottom_ &&
            kRam.contains(stack_bottom_, stack_top_ - stack_bottom_))
            for (uint32_t a = stack_bottom_; a + 4 <= stack_top_; a += 4)
                std::memcpy(ram_.data() + (a - kRam.base), &kStackPaint, 4);
    }
    cpu_->flush_translations(kRam.base, kRam.size);
    scs_.reset();
    lockup_.reset();
    pending_fault_.reset();
    pending_interrupt_.reset();
    last_fault_.clear();
    cpu_->set_reg(Reg::IPSR, 0);
    cpu_->set_reg(Reg::CONTROL, 0);
    cpu_->set_reg(Reg::PRIMASK, 0);
    cpu_->set_reg(Reg::FAULTMASK, 0);
    cpu_->set_reg(Reg::BASEPRI, 0);
    cpu_->set_reg(Reg::XPSR, 0x01000000);
    cpu_->set_reg(Reg::SP, read32(0));
    cpu_->set_reg(Reg::LR, 0xFFFFFFFF);
    cpu_->set_reg(Reg::PC, read32(4) & ~1u);
}

uint32_t Machine::read32(uint32_t address) {
    uint32_t v = 0;
    cpu_->read(address, &v, 4);
    return v;
}

void Machine::set_flash_timing(unsigned wait_states, bool prefetch) {
    flash_ws_ = wait_states;
    prefetch_ = prefetch;
    update_flash_costs();
}

uint32_t Machine::block_cost(uint32_t address, uint32_t size, uint32_t& instructions) {
    BlockInfo* bi = nullptr;
    const uint8_t* code = nullptr;
    bool in_flash = false;
    if (address < kFlash.size || address - kFlash.base < kFlash.size) {
        const uint32_t off = address < kFlash.size ? address : address - kFlash.base;
        bi = &flash_blocks_[off >> 1];
        if (off + size <= kFlash.size)
            code = flash_.data() + off;
        in_flash = true;
    } else {
        bi = &other_blocks_[address];
        if (address - kRam.base < kRam.size && address - kRam.base + size <= kRam.size)
            code = ram_.data() + (address - kRam.base);
        else if (address - kHarnessReturn < kSysmemSize)
            code = sysmem_.data() + (address - kHarnessReturn);
    }
    if (bi->size != size || bi->instructions == 0) {
        bi->size = static_cast<uint16_t>(size);
        bi->fetch_lines = static_cast<uint16_t>((size + 7) / 8);
        bi->countdown_reg = code ? countdown_register(code, size) : 0xFF;
        bi->instructions = static_cast<uint16_t>(code ? count_thumb_instructions(code, size) : 1);
        if (bi->instructions == 0)
            bi->instructions = 1;
    }
    instructions = bi->instructions;
    uint32_t cycles = instructions + kBranchRefill;
    if (in_flash)
        cycles += flash_block_extra_ + flash_line_extra_ * bi->fetch_lines;
    return cycles;
}

// A busy-wait pass that touches nothing but one register:
//     1: subs rN, #1 ; nop ; nop ; cmp rN, #0 ; bne 1b
// (the applications' Delay). Running n passes of it has a result known in
// advance: rN drops by n and nothing else changes that a later instruction
// can see (the flags are set again by the last pass, which always runs).
uint8_t Machine::countdown_register(const uint8_t* code, uint32_t size) {
    if (size != 10)
        return 0xFF;
    uint16_t hw[5];
    for (int i = 0; i < 5; ++i)
        hw[i] = static_cast<uint16_t>(code[2 * i] | (code[2 * i + 1] << 8));
    const unsigned n = (hw[0] >> 8) & 7;
    if (hw[0] != (0x3801 | (n << 8)) || hw[1] != 0xBF00 || hw[2] != 0xBF00 ||
        hw[3] != (0x2800 | (n << 8)) || hw[4] != 0xD1FA)
        return 0xFF;
    return static_cast<uint8_t>(n);
}

// Instead of translating and charging a countdown loop pass by pass, charge
// the passes that fit before the next stop at once and leave the register as
// they would have. The last pass always runs for real, so the loop exits (and
// sets its flags) exactly as it would. Instruction counts, cycles and virtual
// time are the same as running every pass.
void Machine::skip_countdown(uint32_t address, const BlockInfo& bi, uint32_t pass_cycles) {
    if (!skip_countdowns_ || stepping_)
        return;
    const auto bp = breakpoints_.lower_bound(address);
    if (bp != breakpoints_.end() && *bp < address + bi.size)
        return; // a breakpoint inside the loop must be hit pass by pass
    const Reg reg = static_cast<Reg>(bi.countdown_reg);
    const uint32_t remaining = cpu_->reg(reg);
    if (remaining < 64)
        return;
    const uint64_t now = clock_.cycles();
    if (stop_cycle_ <= now)
        return;
    // Stop one pass early of the next stop so that the stop itself is found
    // by the ordinary path.
    const uint64_t fit = (stop_cycle_ - now) / pass_cycles;
    const uint64_t k = std::min<uint64_t>(remaining - 1, fit > 0 ? fit - 1 : 0);
    if (k == 0)
        return;
    cpu_->set_reg(reg, remaining - static_cast<uint32_t>(k));
    clock_.advance_cycles(k * pass_cycles);
    instructions_ += k * bi.instructions;
    blocks_ += k;
}

void Machine::recompute_stop() {
    stop_cycle_ = std::min(clock_.cycle_at(deadline_), clock_.next_event_cycle());
}

// Runs for every translated block; keep the common case (a known block in
// flash, no reason to stop) to a few loads and adds, with no virtual call.
inline bool Machine::account_block(uint32_t address, uint32_t size) {
    if (stepping_) // a single step charges its one instruction itself and
        return step_blocks_++ == 0 && address != kHarnessReturn; // ends at a branch
    if (stop_request_ || clock_.cycles() >= stop_cycle_)
        return false;
    const uint32_t off = address - kFlash.base;
    if (off < kFlash.size) {
        const BlockInfo& bi = flash_blocks_[off >> 1];
        if (bi.size == size && size != 0) {
            current_block_ = address;
            if (bi.countdown_reg != 0xFF)
                skip_countdown(address, bi,
                               bi.instructions + kBranchRefill + flash_block_extra_ +
                                   flash_line_extra_ * bi.fetch_lines);
            charged_cycles_ = bi.instructions + kBranchRefill + flash_block_extra_ +
                              flash_line_extra_ * bi.fetch_lines;
            charged_instructions_ = bi.instructions;
            clock_.advance_cycles(charged_cycles_);
            instructions_ += bi.instructions;
            ++blocks_;
            return true;
        }
    }
    return on_block_slow(address, size);
}

bool Machine::on_block(uint32_t address, uint32_t size) {
    return account_block(address, size);
}

void Machine::block_function(void*, uint64_t address, uint32_t size, void* user) {
    auto* m = static_cast<Machine*>(user);
    if (!m->account_block(static_cast<uint32_t>(address), size))
        m->cpu_->stop_before(static_cast<uint32_t>(address));
}

bool Machine::on_block_slow(uint32_t address, uint32_t size) {
    if (address == kHarnessReturn) {
        returned_ = true;
        return false;
    }
    current_block_ = address;
    uint32_t n = 0;
    charged_cycles_ = block_cost(address, size, n);
    charged_instructions_ = n;
    clock_.advance_cycles(charged_cycles_);
    instructions_ += n;
    ++blocks_;
    return true;
}

void Machine::update_flash_costs() {
    flash_block_extra_ = prefetch_ ? flash_ws_ : 0;
    flash_line_extra_ = prefetch_ ? 0 : flash_ws_;
}

bool Machine::on_code(uint32_t address) {
    if (breakpoints_.count(address)) {
        if (address == skip_breakpoint_once_) {
            skip_breakpoint_once_ = 0xFFFFFFFF;
        } else {
            breakpoint_hit_ = true;
            refund_block_tail(address);
            return false;
        }
    }
    for (auto& w : spin_watches_) {
        if (address < w.start || address >= w.end)
            continue;
        // A handler that does its work and returns never runs the same
        // instruction twice; one that does is in its endless loop.
        if (w.hits > 0 && address == w.last_pc) {
            LockupInfo info;
            info.handler = w.name;
            info.fault = last_fault_.empty() ? "entered without a recorded exception" : last_fault_;
            info.fault_pc = last_fault_pc_;
            info.handler_pc = address;
            lockup_ = info;
            return false;
        }
        w.last_pc = address;
        ++w.hits;
    }
    return true;
}

// The block that holds a breakpoint was charged in full when it began; the
// instructions from the breakpoint on did not run and will be charged again
// when the core goes on from there.
void Machine::refund_block_tail(uint32_t address) {
    if (address < current_block_)
        return;
    uint32_t ran = 0;
    if (address > current_block_) {
        const uint32_t off = current_block_ - kFlash.base;
        if (off < kFlash.size && off + (address - current_block_) <= kFlash.size)
            ran = count_thumb_instructions(flash_.data() + off, address - current_block_);
    }
    if (ran > charged_instructions_)
        return;
    instructions_ -= charged_instructions_ - ran;
    clock_.retract_cycles(charged_cycles_ - ran);
    charged_instructions_ = ran;
    charged_cycles_ = ran;
}

void Machine::on_watch(uint32_t address, unsigned size, bool is_write) {
    for (const auto& w : watches_) {
        if (address + size <= w.address || address >= w.address + w.length)
            continue;
        const bool match = (w.kind == Watch::Access) || (w.kind == Watch::Write && is_write) ||
                           (w.kind == Watch::Read && !is_write);
        if (match) {
            watch_hit_ = WatchHit{address, is_write};
            watch_hit_pending_ = true;
            stop_request_ = true;
            return;
        }
    }
}

void Machine::on_interrupt(uint32_t number) {
    pending_interrupt_ = number;
}

std::string Machine::describe(uint32_t address) const {
    if (image_) {
        if (auto s = image_->symbol_at(address))
            return hex8(address) + " (" + s->name + ")";
    }
    return hex8(address);
}

// Blocks are charged when they begin, so the clock is already at the block's
// end when one of its loads or stores reaches a peripheral. For the bus, an
// access is placed where it would issue: the block's start, plus one cycle for
// each earlier access in the block, plus the stalls so far.
uint64_t Machine::io_issue_cycle() {
    if (io_block_ != blocks_) {
        io_block_ = blocks_;
        io_in_block_ = 0;
        io_stall_in_block_ = 0;
        io_block_start_ = clock_.cycles() - charged_cycles_;
    }
    return io_block_start_ + io_stall_in_block_ + io_in_block_++;
}

void Machine::io_stall(uint64_t cycles) {
    io_stall_in_block_ += cycles;
    clock_.advance_cycles(cycles);
}

void Machine::report_unserved(uint32_t address, unsigned size, bool is_write) {
    if (!reported_unserved_.insert(address).second)
        return;
    const std::string what = std::string(is_write ? "write of " : "read of ") +
                             std::to_string(size * 8) + " bits at " + hex8(address);
    const std::string effect = is_write ? "ignored" : "reads 0";
    const std::string peripheral = namer_ ? namer_(address) : std::string();
    if (!peripheral.empty())
        diag_.unimplemented(peripheral + ": " + what + " (" + effect + "), in code near " +
                            describe(current_block_));
    else
        diag_.guest_error(what + ", where the chip has no peripheral (" + effect +
                          "), in code near " + describe(current_block_));
}

uint32_t Machine::on_io_read(uint32_t address, unsigned size) {
    Window* w = find(address);
    if (!w) {
        report_unserved(address, size, false);
        return 0;
    }
    uint32_t v = 0;
    try {
        v = w->p->read(address - w->base, size);
    } catch (const BusFault& e) {
        if (!pending_fault_)
            pending_fault_ = PendingFault{exc::BusFault, e.what(), address};
        stop_request_ = true;
    }
    // A load waits for the bus (a buffered store may still be on it), then
    // for its own access; the core stalls until the data are there.
    const uint64_t issue = io_issue_cycle();
    const uint64_t start = std::max(issue, bus_free_cycle_);
    bus_free_cycle_ = start + w->p->access_cycles(address - w->base, false);
    io_stall(bus_free_cycle_ - issue - 1);
    recompute_stop();
    return v;
}

void Machine::on_io_write(uint32_t address, unsigned size, uint32_t value) {
    Window* w = find(address);
    if (!w) {
        report_unserved(address, size, true);
        return;
    }
    try {
        w->p->write(address - w->base, size, value);
    } catch (const BusFault& e) {
        if (!pending_fault_)
            pending_fault_ = PendingFault{exc::BusFault, e.what(), address};
        stop_request_ = true;
    }
    // The Cortex-M3's write buffer takes the store and the core goes on; it
    // waits only while the previous buffered store still holds the bus.
    const uint64_t issue = io_issue_cycle();
    const uint64_t start = std::max(issue, bus_free_cycle_);
    io_stall(start - issue);
    bus_free_cycle_ = start + w->p->access_cycles(address - w->base, true);
    recompute_stop();
}

void Machine::at_boundary(std::function<void()> action) {
    if (!running_) {
        action();
        return;
    }
    boundary_actions_.push_back(std::move(action));
    stop_request_ = true;
}

void Machine::run_boundary_actions() {
    while (!boundary_actions_.empty()) {
        auto actions = std::move(boundary_actions_);
        boundary_actions_.clear();
        for (auto& a : actions)
            a();
    }
}

Machine::Stop Machine::run_until(Picoseconds deadline) {
    const Stop stop = run_loop(deadline);
    skip_breakpoint_once_ = 0xFFFFFFFF;
    return stop;
}

Machine::Stop Machine::run_loop(Picoseconds deadline) {
    deadline_ = deadline;
    // Going on from a breakpoint runs the instruction it stopped before, as
    // a debugger's continue does.
    if (breakpoint_hit_ && breakpoints_.count(cpu_->reg(Reg::PC)))
        skip_breakpoint_once_ = cpu_->reg(Reg::PC);
    for (;;) {
        clock_.run_due();
        if (lockup_)
            return Stop::Lockup;
        take_pending_exceptions();
        if (lockup_)
            return Stop::Lockup;
        if (clock_.now() >= deadline_)
            return Stop::TimeReached;
        wake_ = false;
        stop_request_ = interrupt_flag_;
        breakpoint_hit_ = false;
        watch_hit_pending_ = false;
        recompute_stop();
        running_ = true;
        const Cpu::Exit exit = cpu_->run();
        running_ = false;
        handle_cpu_exit(exit);
        run_boundary_actions();
        if (returned_) {
            returned_ = false;
            return Stop::Returned;
        }
        if (lockup_)
            return Stop::Lockup;
        if (breakpoint_hit_)
            return Stop::Breakpoint;
        if (watch_hit_pending_) {
            watch_hit_pending_ = false;
            return Stop::Watchpoint;
        }
        if (interrupt_flag_) {
            interrupt_flag_ = false;
            return Stop::Interrupted;
        }
    }
}

Machine::Stop Machine::step() {
    clock_.run_due();
    take_pending_exceptions();
    if (lockup_)
        return Stop::Lockup;
    const uint32_t pc = cpu_->reg(Reg::PC);
    skip_breakpoint_once_ = pc;
    breakpoint_hit_ = false;
    watch_hit_pending_ = false;
    wake_ = false;
    stop_request_ = false;
    deadline_ = VirtualClock::kNever;
    recompute_stop();
    stepping_ = true;
    step_blocks_ = 0;
    running_ = true;
    const Cpu::Exit exit = cpu_->step();
    running_ = false;
    stepping_ = false;
    skip_breakpoint_once_ = 0xFFFFFFFF;
    if (cpu_->reg(Reg::PC) != pc || exit != Cpu::Exit::Stopped || pending_interrupt_) {
        // The single instruction ran; charge it like a one-instruction block.
        clock_.advance_cycles(1);
        ++instructions_;
    }
    handle_cpu_exit(exit);
    run_boundary_actions();
    returned_ = false;
    return lockup_ ? Stop::Lockup : Stop::Step;
}

std::optional<uint32_t> Machine::call(uint32_t function, const std::vector<uint32_t>& args,
                                      Picoseconds limit) {
    static const Reg arg_regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3};
    for (size_t i = 0; i < args.size() && i < 4; ++i)
        cpu_->set_reg(arg_regs[i], args[i]);
    cpu_->set_reg(Reg::LR, kHarnessReturn | 1u);
    cpu_->set_reg(Reg::PC, function & ~1u);
    const Picoseconds end = clock_.now() + limit;
    for (;;) {
        const Stop s = run_until(end);
        if (s == Stop::Returned)
            return cpu_->reg(Reg::R0);
        if (s == Stop::Breakpoint || s == Stop::Watchpoint)
            continue;
        return std::nullopt;
    }
}

void Machine::add_breakpoint(uint32_t address) {
    breakpoints_.insert(address & ~1u);
    cpu_->add_code_hook(address & ~1u);
}

void Machine::remove_breakpoint(uint32_t address) {
    address &= ~1u;
    breakpoints_.erase(address);
    for (const auto& w : spin_watches_)
        if (address >= w.start && address < w.end)
            return; // the hook also watches a handler
    cpu_->remove_code_hook(address);
}

void Machine::add_watchpoint(uint32_t address, uint32_t length, Watch kind) {
    watches_.push_back({address, length, kind});
    cpu_->add_watch(address, length);
}

void Machine::remove_watchpoint(uint32_t address, uint32_t length, Watch kind) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (it->address == address && it->length == length && it->kind == kind) {
            watches_.erase(it);
            break;
        }
    for (const auto& w : watches_)
        if (w.address == address && w.length == length)
            return;
    cpu_->remove_watch(address, length);
}

uint32_t Machine::stack_high_water() const {
    if (!stack_bottom_ || stack_top_ <= stack_bottom_)
        return 0;
    for (uint32_t a = stack_bottom_; a + 4 <= stack_top_; a += 4) {
        uint32_t v;
        std::memcpy(&v, ram_.data() + (a - kRam.base), 4);
        if (v != kStackPaint)
            return stack_top_ - a;
    }
    return 0;
}

bool Machine::bus_read(uint32_t address, unsigned size, uint32_t& value) {
    value = 0;
    if (kRam.contains(address, size)) {
        std::memcpy(&value, ram_.data() + (address - kRam.base), size);
        return true;
    }
    if (kFlash.contains(address, size)) {
        std::memcpy(&value, flash_.data() + (address - kFlash.base), size);
        return true;
    }
    Window* w = find(address);
    if (!w)
        return false;
    try {
        value = w->p->read(address - w->base, size);
    } catch (const BusFault&) {
        return false;
    }
    return true;
}

bool Machine::bus_write(uint32_t address, unsigned size, uint32_t value) {
    if (kRam.contains(address, size)) {
        std::memcpy(ram_.data() + (address - kRam.base), &value, size);
        return true;
    }
    Window* w = find(address);
    if (!w)
        return false;
    try {
        w->p->write(address - w->base, size, value);
    } catch (const BusFault&) {
        return false;
    }
    return true;
}

bool Machine::debug_read(uint32_t address, void* out, uint32_t length) {
    if (cpu_->read(address, out, length))
        return true;
    // Peripheral space: read as the debug port would, word by word.
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t v = 0;
        if (!bus_read(address + i, 1, v))
            return false;
        bytes[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool Machine::debug_write(uint32_t address, const void* data, uint32_t length) {
    if (kRam.contains(address, length)) {
        std::memcpy(ram_.data() + (address - kRam.base), data, length);
        cpu_->flush_translations(address, length);
        return true;
    }
    if (address < kFlash.size || kFlash.contains(address, 1) ||
        address - kHarnessReturn < kSysmemSize)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        if (!bus_write(address + i, 1, bytes[i]))
            return false;
    return true;
}

// --- Debugger flash programming (GDB server) ---

bool Machine::program_flash(uint32_t address, const void* data, uint32_t length) {
    if (running_ || !kFlash.contains(address, length))
        return false;
    const uint32_t offset = address - kFlash.base;
    std::memcpy(flash_.data() + offset, data, length);
    std::memcpy(flash_alias_.data() + offset, data, length);
    cpu_->flush_translations(offset, length);
    cpu_->flush_translations(address, length);
    // Block costs are kept by the block's first halfword, and a block that
    // starts before the range may run into it: forget them all.
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    // The fault-handler watches come from the loaded image's symbols. Once
    // flash holds other code they would watch that code's loops: drop them
    // (a fault handler's spin then shows as a run that goes on).
    const bool same_image =
        image_ && std::all_of(image_->chunks().begin(), image_->chunks().end(), [&](auto& c) {
            return std::memcmp(flash_.data() + (c.address - kFlash.base), c.bytes.data(),
                               c.bytes.size()) == 0;
        });
    if (!same_image) {
        for (const auto& w : spin_watches_)
            for (uint32_t a = w.start; a < w.end; a += 2)
                if (!breakpoints_.count(a))
                    cpu_->remove_code_hook(a);
        spin_watches_.clear();
    }
    return true;
}

} // namespace sim
