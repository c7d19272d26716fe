#include "sim/core/machine.h"
#include "sim/core/cycle_model.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kSysmemSize = 0x1000;
constexpr uint32_t kSysmemBootRom = 0x7E0; // up to the flash-size register
constexpr uint32_t kSramBitBand = 0x22000000, kPeriphBitBand = 0x42000000,
                   kBitBandSize = 0x02000000;
// The peripheral window of the bus matrix: an address here that no model
// serves reads 0 and ignores writes (reported); past it nothing answers.
constexpr MemoryRange kPeriphWindow{0x40000000, 0x00030000};
constexpr MemoryRange kPrivatePeripheralBus{0xE0000000, 0x00100000};
constexpr uint32_t kStackPaint = 0xA5A5A5A5u;

void put16(std::vector<uint8_t>& m, uint32_t at, uint32_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& m, uint32_t at, uint32_t v) {
    put16(m, at, v & 0xFFFF);
    put16(m, at + 2, v >> 16);
}
// A taken branch refills the three-stage pipeline: the branch instruction's
// own cycle is in the instruction count, the refill adds two more (1 + P with
// P = 2 on the Cortex-M3 for a branch to flash with the prefetch buffer).
constexpr uint32_t kBranchRefill = 2;

} // namespace

Machine::Machine(Diagnostics& diag)
    : diag_(diag), scs_(clock_, &diag, [this] { return access_cycle(); }),
      dwt_(
          &diag, [this] { return access_cycle(); }, [this] { return scs_.trace_enabled(); },
          [this] { return current_block_; }),
      itm_(&diag, [this] { return scs_.trace_enabled(); }), dbgmcu_(&diag),
      flash_(kFlash.size, 0xFF), flash_alias_(kFlash.size, 0xFF), ram_(kRam.size, 0),
      sysmem_(kSysmemSize, 0), flash_blocks_(kFlash.size / 2) {
    cpu_ = make_cpu(default_engine(), static_cast<CpuListener&>(*this));
    tick_engine_ = !cpu_->block_callbacks();
    cpu_->set_block_function(&Machine::block_function, this);
    diag_.set_time_source([this] { return clock_.now(); });
    // The harness return area: every halfword of the boot ROM is `b .`
    // (0xE7FE).
    for (uint32_t i = 0; i < kSysmemBootRom; i += 2) {
        sysmem_[i] = 0xFE;
        sysmem_[i + 1] = 0xE7;
    }
    // The factory-programmed words: flash size in KB, the unique ID, and the
    // option bytes as delivered (RDP 0xA5: no read protection; USER, DATA
    // and WRP erased, each byte followed by its complement).
    put16(sysmem_, kFlashSizeRegister - kHarnessReturn, kFlash.size / 1024);
    for (int i = 0; i < 3; ++i)
        put32(sysmem_, kUniqueId - kHarnessReturn + 4u * static_cast<uint32_t>(i),
              kUniqueIdWords[i]);
    static constexpr uint16_t kOptionBytes[8] = {0x5AA5, 0x00FF, 0x00FF, 0x00FF,
                                                 0x00FF, 0x00FF, 0x00FF, 0x00FF};
    for (uint32_t i = 0; i < 8; ++i)
        put16(sysmem_, 0x800 + 2 * i, kOptionBytes[i]);
    // Booting from main flash aliases it at address 0. The alias gets its own
    // copy of the (read-only) bytes: the CPU library keeps per-block
    // bookkeeping by host address, and two mappings of one buffer make it
    // treat ordinary RAM stores as writes to code.
    cpu_->map_memory(0x00000000, kFlash.size, flash_alias_.data(), false, true);
    cpu_->map_memory(kFlash.base, kFlash.size, flash_.data(), false, true);
    cpu_->map_memory(kHarnessReturn, kSysmemSize, sysmem_.data(), false, true);
    cpu_->map_memory(kRam.base, kRam.size, ram_.data(), true, true);
    cpu_->map_io(kSramBitBand, kBitBandSize);
    cpu_->map_io(kPeriphWindow.base, kPeriphWindow.size);
    cpu_->map_io(kPeriphBitBand, kBitBandSize);
    cpu_->map_io(0x60000000, 0x10000000);
    cpu_->map_io(0x70000000, 0x10000000);
    cpu_->map_io(0xA0000000, 0x00001000);
    cpu_->map_io(kPrivatePeripheralBus.base, kPrivatePeripheralBus.size);
    attach(0xE000E000, 0x1000, scs_);
    attach(0xE0001000, 0x1000, dwt_);
    attach(0xE0000000, 0x1000, itm_);
    attach(0xE0042000, 0x1000, dbgmcu_);
    scs_.on_change = [this] { wake(); };
    scs_.on_pend = [this] {
        if (scs_.sev_on_pend())
            event_register_ = true;
    };
    scs_.on_config = [this] { config_changed(); };
    clock_.on_rate_change([this] { deadline_cycle_for_ = ~Picoseconds{0} - 1; });
    scs_.privileged = [this] { return privileged(); };
}

Machine::~Machine() = default;

void Machine::attach(uint32_t base, uint32_t size, Peripheral& p) {
    windows_.push_back({base, size, &p});
    std::sort(windows_.begin(), windows_.end(),
              [](const Window& a, const Window& b) { return a.base < b.base; });
    last_window_ = nullptr;
    decode_stale_ = true;
}

void Machine::rebuild_decode() {
    const auto build = [this](std::vector<int16_t>& table, MemoryRange range, unsigned shift) {
        const uint32_t granule = 1u << shift;
        table.assign(range.size >> shift, kNone);
        for (size_t g = 0; g < table.size(); ++g) {
            const uint32_t start = range.base + static_cast<uint32_t>(g) * granule;
            int found = kNone;
            for (size_t i = 0; i < windows_.size(); ++i) {
                const Window& w = windows_[i];
                const uint64_t w_end = uint64_t{w.base} + w.size;
                if (w_end <= start || w.base >= uint64_t{start} + granule)
                    continue; // does not reach into the granule
                const bool covers = w.base <= start && w_end >= uint64_t{start} + granule;
                found = found == kNone && covers ? static_cast<int>(i) : kMixed;
            }
            table[g] = static_cast<int16_t>(found);
        }
    };
    build(periph_granules_, kPeriphWindow, 10);
    build(ppb_granules_, kPrivatePeripheralBus, 12);
    decode_stale_ = false;
}

Machine::Window* Machine::find(uint32_t address) {
    if (last_window_ && address - last_window_->base < last_window_->size)
        return last_window_;
    if (decode_stale_)
        rebuild_decode();
    int idx = kMixed;
    if (address - kPeriphWindow.base < kPeriphWindow.size)
        idx = periph_granules_[(address - kPeriphWindow.base) >> 10];
    else if (address - kPrivatePeripheralBus.base < kPrivatePeripheralBus.size)
        idx = ppb_granules_[(address - kPrivatePeripheralBus.base) >> 12];
    if (idx == kNone)
        return nullptr;
    if (idx >= 0)
        return last_window_ = &windows_[static_cast<size_t>(idx)];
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

    divide_hooks_.clear();
    divide_blocks_.clear();
    for (const uint32_t a : armv8m_hooks_)
        if (!breakpoints_.count(a))
            cpu_->remove_code_hook(a);
    armv8m_hooks_.clear();
    armv8m_blocks_.clear();
    loops_.clear();
    loop_heads_.clear();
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
    dwt_.reset();
    itm_.reset();
    if (itm_.probe())
        scs_.write(0xDFC, 4, scs_.read(0xDFC, 4) | (1u << 24)); // the probe sets TRCENA
    lockup_.reset();
    failure_.reset();
    exit_status_.reset();
    pending_fault_.reset();
    pending_interrupt_.reset();
    refused_store_.reset();
    last_fault_.clear();
    sleeping_ = sleep_wfe_ = event_register_ = false;
    depth_ = DeepSleep::Sleep;
    masked_pending_ = false;
    for (auto& [head, st] : loops_)
        if (!st.dead)
            st = LoopState{};
    config_changed();
    // Thread mode, privileged, on the main stack loaded from word 0 of the
    // vector table; EPSR.T from bit 0 of the reset vector (0 faults on the
    // first instruction, as on the chip).
    const uint32_t reset_vector = read32(4);
    cpu_->set_mode(0, false, (reset_vector & 1u) << 24, read32(0) & ~3u, 0);
    set_thumb(reset_vector & 1u);
    cpu_->set_reg(Reg::CONTROL, 0);
    cpu_->set_reg(Reg::PRIMASK, 0);
    cpu_->set_reg(Reg::FAULTMASK, 0);
    cpu_->set_reg(Reg::BASEPRI, 0);
    cpu_->set_reg(Reg::LR, 0xFFFFFFFF);
    cpu_->set_reg(Reg::PC, reset_vector & ~1u);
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
    cpu_->set_flash_timing(wait_states, prefetch);
}

const uint8_t* Machine::code_at(uint32_t address, uint32_t length) const {
    if (address < kFlash.size && address + length <= kFlash.size)
        return flash_.data() + address;
    if (kFlash.contains(address, length))
        return flash_.data() + (address - kFlash.base);
    if (kRam.contains(address, length))
        return ram_.data() + (address - kRam.base);
    if (address - kHarnessReturn < kSysmemSize && address - kHarnessReturn + length <= kSysmemSize)
        return sysmem_.data() + (address - kHarnessReturn);
    return nullptr;
}

const Machine::BlockInfo* Machine::find_block(uint32_t address) const {
    if (address < kFlash.size)
        return &flash_blocks_[address >> 1];
    if (address - kFlash.base < kFlash.size)
        return &flash_blocks_[(address - kFlash.base) >> 1];
    const auto it = other_blocks_.find(address);
    return it == other_blocks_.end() ? nullptr : &it->second;
}

uint32_t Machine::block_cost(uint32_t address, uint32_t size, uint32_t& instructions) {
    BlockInfo* bi = nullptr;
    bool in_flash = false;
    if (address < kFlash.size || address - kFlash.base < kFlash.size) {
        const uint32_t off = address < kFlash.size ? address : address - kFlash.base;
        bi = &flash_blocks_[off >> 1];
        in_flash = true;
    } else {
        bi = &other_blocks_[address];
    }
    if (bi->size != size || bi->instructions == 0) {
        const uint8_t* code = code_at(address, size);
        bi->size = static_cast<uint16_t>(size);
        bi->fetch_lines = static_cast<uint16_t>((size + 7) / 8);
        bi->countdown_reg = code ? countdown_register(code, size) : 0xFF;
        bi->instructions = static_cast<uint16_t>(code ? count_thumb_instructions(code, size) : 1);
        if (bi->instructions == 0)
            bi->instructions = 1;
        classify_block(*bi, code, address, size);
    }
    instructions = bi->instructions;
    uint32_t cycles = instructions + kBranchRefill;
    if (in_flash)
        cycles += flash_block_extra_ + flash_line_extra_ * bi->fetch_lines;
    return cycles;
}

// What the block holds that the machine must act on when it runs: a
// countdown or idle loop, SEV, a divide (for CCR.DIV_0_TRP), a final WFE.
void Machine::classify_block(BlockInfo& bi, const uint8_t* code, uint32_t address, uint32_t size) {
    bi.flags = bi.countdown_reg != 0xFF ? kCountdown : 0;
    if (!code)
        return;
    bool only_nops = true;
    thumb::Insn last;
    for (uint32_t off = 0; off + 2 <= size;) {
        if (off + 4 > size && ((code[off + 1] >> 3) >= 0x1D))
            break; // a 32-bit instruction cut by the block's end
        const thumb::Insn insn = thumb::decode(code + off, address + off);
        if (insn.sev)
            bi.flags |= kHasSev;
        if (insn.divide)
            bi.flags |= kHasDivide;
        if (thumb::not_on_cortex_m3(insn))
            bi.flags |= kArmv8m;
        const bool is_last = off + insn.length >= size;
        if (!is_last && !insn.nop)
            only_nops = false;
        if (is_last)
            last = insn;
        off += insn.length;
    }
    if (only_nops && last.branch && last.target == address)
        bi.flags |= kIdleLoop;
    if (last.wfe)
        bi.flags |= kEndsInWfe;
    if ((last.branch || last.cond_branch) && last.target <= last.address &&
        !(bi.flags & (kCountdown | kIdleLoop)))
        mark_loop_head(last.target);
    if (loop_heads_.count(address) && !(bi.flags & (kCountdown | kIdleLoop)))
        bi.flags |= kLoopHead;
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
    if (!fast_forward_ || stepping_)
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
    if (block_observer_)
        observe_block(address, bi.size, k * bi.instructions);
    clock_.advance_cycles(k * pass_cycles);
    instructions_ += k * bi.instructions;
    skipped_instructions_ += k * bi.instructions;
    if (!tick_engine_)
        blocks_ += k;
}

// A loop that only waits (`b .`): nothing it does can change anything, so
// only an interrupt, an event or the end of the run ends it. In a handler
// that nothing can preempt it is a lockup; otherwise its passes up to the
// next stop are charged at once, exactly as running them would.
bool Machine::idle_loop(uint32_t address, const BlockInfo& bi, uint32_t pass_cycles) {
    if (stepping_)
        return true;
    if (stuck_in_handler(address))
        return false;
    if (!fast_forward_)
        return true;
    const auto bp = breakpoints_.lower_bound(address);
    if (bp != breakpoints_.end() && *bp < address + bi.size)
        return true;
    const uint64_t now = clock_.cycles();
    if (stop_cycle_ <= now || stop_cycle_ == ~0ull)
        return true;
    const uint64_t fit = (stop_cycle_ - now) / pass_cycles;
    const uint64_t k = fit > 0 ? fit - 1 : 0;
    if (k == 0)
        return true;
    if (block_observer_)
        observe_block(address, bi.size, k * bi.instructions);
    clock_.advance_cycles(k * pass_cycles);
    instructions_ += k * bi.instructions;
    skipped_instructions_ += k * bi.instructions;
    if (!tick_engine_)
        blocks_ += k;
    return true;
}

// An idle loop in a handler that nothing can preempt can never be left:
// the core is locked up (lockup() says where and why).
bool Machine::stuck_in_handler(uint32_t address) {
    const bool handler = (cpu_->reg(Reg::XPSR) & 0x1FF) != 0;
    if (handler && !can_be_preempted()) {
        const int n = static_cast<int>(current_exception());
        LockupInfo info;
        std::string name = symbol_name(address);
        if (name.empty())
            name = hex8(address);
        info.handler = name;
        info.exception = exception_label(n);
        info.fault = info.exception + " handler " + name + " spins with nothing of higher " +
                     "priority enabled to preempt it; " +
                     (last_fault_.empty() ? std::string("no fault recorded") : last_fault_) + "; " +
                     fault_state();
        info.fault_pc = last_fault_pc_;
        info.handler_pc = address;
        info.time = clock_.now();
        lockup_ = info;
        return true;
    }
    return false;
}

// With CCR.DIV_0_TRP set, every SDIV/UDIV must be looked at before it runs.
// The first time such a block comes up, hooks go on its divides and the
// block is translated again; the hook checks the divisor.
bool Machine::hook_divides(uint32_t address, const BlockInfo& bi) {
    if (!div0_trap_ || divide_blocks_.count(address))
        return true;
    divide_blocks_.insert(address);
    const uint8_t* code = code_at(address, bi.size);
    if (!code)
        return true;
    for (uint32_t off = 0; off + 2 <= bi.size;) {
        const thumb::Insn insn = thumb::decode(code + off, address + off);
        if (insn.divide && divide_hooks_.insert(address + off).second)
            cpu_->add_code_hook(address + off);
        off += insn.length;
    }
    // The block was already charged; it runs again from its start.
    instructions_ -= charged_instructions_;
    clock_.retract_cycles(charged_cycles_);
    --blocks_;
    return false;
}

bool Machine::special_block(uint32_t address, BlockInfo& bi, uint32_t pass_cycles) {
    if (bi.flags & kCountdown)
        skip_countdown(address, bi, pass_cycles);
    if (bi.flags & kHasSev)
        event_register_ = true;
    if ((bi.flags & kHasDivide) && div0_trap_ && !hook_divides(address, bi))
        return false;
    if ((bi.flags & kArmv8m) && !hook_armv8m(address, bi))
        return false;
    if (bi.flags & kIdleLoop)
        return idle_loop(address, bi, pass_cycles);
    if (bi.flags & kLoopHead)
        return loop_visit(address, bi);
    return true;
}

// Runs for every translated block; keep the common case (a known block in
// flash, no reason to stop) to a few loads and adds, with no virtual call.
inline bool Machine::account_block(uint32_t address, uint32_t size) {
    if (stepping_) { // a single step charges its one instruction itself and
        if (step_blocks_ == 0 && exact_charge_ && address != kHarnessReturn &&
            !charge_exact_block(address, size))
            return false;
        return step_blocks_++ == 0 && address != kHarnessReturn; // ends at a branch
    }
    if (stop_request_ || clock_.cycles() >= stop_cycle_)
        return false;
    if (masked_pending_ && takeable_exception())
        return false; // a CPSIE or MSR ended the last block: take it now
    const uint32_t off = address - kFlash.base;
    if (off < kFlash.size) {
        BlockInfo& bi = flash_blocks_[off >> 1];
        if (bi.size == size && size != 0) {
            current_block_ = address;
            current_block_size_ = size;
            charged_cycles_ = bi.instructions + kBranchRefill + flash_block_extra_ +
                              flash_line_extra_ * bi.fetch_lines;
            charged_instructions_ = bi.instructions;
            if ((bi.flags & special_mask_) && !special_block(address, bi, charged_cycles_))
                return false;
            if (block_observer_) [[unlikely]]
                observe_block(address, size, bi.instructions);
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
    current_block_size_ = size;
    uint32_t n = 0;
    charged_cycles_ = block_cost(address, size, n);
    charged_instructions_ = n;
    const uint32_t off = address < kFlash.size ? address : address - kFlash.base;
    BlockInfo& bi = (address < kFlash.size || address - kFlash.base < kFlash.size)
                        ? flash_blocks_[off >> 1]
                        : other_blocks_[address];
    if (bi.flags && !special_block(address, bi, charged_cycles_))
        return false;
    if (block_observer_)
        observe_block(address, size, n);
    clock_.advance_cycles(charged_cycles_);
    instructions_ += n;
    ++blocks_;
    return true;
}

void Machine::update_flash_costs() {
    flash_block_extra_ = prefetch_ ? flash_ws_ : 0;
    flash_line_extra_ = prefetch_ ? 0 : flash_ws_;
}

// The address after the IT block that starts at `address`, or 0 if no IT
// block starts there.
uint32_t Machine::it_block_end(uint32_t address) const {
    const uint8_t* code = code_at(address, 2);
    if (!code)
        return 0;
    const uint16_t hw = static_cast<uint16_t>(code[0] | (code[1] << 8));
    if ((hw & 0xFF00) != 0xBF00 || (hw & 0x000F) == 0)
        return 0; // not IT (a hint: NOP, WFI, SEV...)
    const unsigned mask = hw & 0xF;
    const unsigned count = mask & 1 ? 4 : mask & 2 ? 3 : mask & 4 ? 2 : 1;
    uint32_t at = address + 2;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* c = code_at(at, 2);
        if (!c)
            return 0;
        at += (c[1] >> 3) >= 0x1D ? 4 : 2;
    }
    return at;
}

bool Machine::on_code(uint32_t address) {
    if (address == exact_stop_at_ && address != 0)
        return false; // step_exact: the end of an IT block
    if (tick_engine_ && address == kHarnessReturn) {
        returned_ = true;
        return false;
    }
    if (!breakpoints_suspended_ && breakpoints_.count(address)) {
        if (address == skip_breakpoint_once_) {
            skip_breakpoint_once_ = 0xFFFFFFFF;
        } else {
            breakpoint_hit_ = true;
            refund_block_tail(address);
            return false;
        }
    }
    if (armv8m_hooks_.count(address) && !armv8m_hook(address))
        return false;
    if (div0_trap_ && divide_hooks_.count(address)) {
        const uint8_t* code = code_at(address, 4);
        if (code) {
            const thumb::Insn insn = thumb::decode(code, address);
            if (insn.divide && insn.rm < 15 && cpu_->reg(static_cast<Reg>(insn.rm)) == 0) {
                refund_block_tail(address);
                signal_fault({exc::UsageFault, fsr::kDivbyzero, "division by zero (CCR.DIV_0_TRP)",
                              0, false, true});
                pending_fault_->address = address; // the instruction itself
                return false;
            }
        }
    }
    return !tick_engine_ || special_code(address);
}

// --- The tick engine (no block callbacks) ---

uint64_t Machine::cycle_budget() {
    recompute_stop();
    const uint64_t now = clock_.cycles();
    return stop_cycle_ > now ? stop_cycle_ - now : 0;
}

void Machine::on_ticks(uint64_t cycles, uint64_t instructions) {
    clock_.advance_cycles(cycles);
    instructions_ += instructions;
}

// The end of the time given (the next event, the run's end) is left to the
// engine, which stops at the first end of a straight-line stretch after it,
// the same place whether or not a trap split the stretch.
bool Machine::should_stop() {
    return stop_request_ || (masked_pending_ && takeable_exception()) || !boundary_actions_.empty();
}

// A stretch of code is being translated from `address`: look at it as the
// block callbacks do (a countdown or an idle loop, divides to check), and
// have the engine stop there when it must.
bool Machine::on_translate(uint32_t address) {
    if (address == kHarnessReturn)
        return true;
    const uint8_t* code = code_at(address, 2);
    if (!code)
        return false;
    // The straight-line stretch: up to the first branch or write to PC.
    uint32_t size = 0;
    thumb::Insn prev;
    uint32_t cycles = 0;
    const CycleParams params{flash_ws_, prefetch_};
    for (int n = 0; n < 64; ++n) {
        const uint8_t* c = code_at(address + size, 4);
        if (!c)
            break;
        const thumb::Insn insn = thumb::decode(c, address + size);
        cycles += instruction_cycles(insn, false, params);
        size += insn.length;
        prev = insn;
        if (insn.branch || insn.cond_branch || (insn.writes & (1u << 15)) ||
            insn.kind == thumb::Kind::Undefined || insn.wfi || insn.wfe)
            break;
    }
    if (!size)
        return false;
    const uint8_t* all = code_at(address, size);
    if (!all)
        return false;
    BlockInfo& bi =
        (address < kFlash.size || address - kFlash.base < kFlash.size)
            ? flash_blocks_[(address < kFlash.size ? address : address - kFlash.base) >> 1]
            : other_blocks_[address];
    bi = BlockInfo{};
    bi.size = static_cast<uint16_t>(size);
    bi.fetch_lines = static_cast<uint16_t>((size + 7) / 8);
    bi.countdown_reg = countdown_register(all, size);
    bi.instructions = static_cast<uint16_t>(count_thumb_instructions(all, size));
    bi.cycles = static_cast<uint16_t>(cycles);
    classify_block(bi, all, address, size);
    if ((bi.flags & kHasDivide) && div0_trap_) {
        for (uint32_t off = 0; off + 2 <= size;) {
            const thumb::Insn insn = thumb::decode(all + off, address + off);
            if (insn.divide && divide_hooks_.insert(address + off).second)
                cpu_->add_code_hook(address + off);
            off += insn.length;
        }
    }
    if (bi.flags & kLoopHead) {
        const auto st = loops_.find(address);
        if (st != loops_.end() && st->second.dead)
            bi.flags &= static_cast<uint8_t>(~kLoopHead);
    }
    return (bi.flags & special_mask_ & (kCountdown | kIdleLoop | kLoopHead)) != 0;
}

// The engine stopped at the start of a stretch on_translate asked for.
bool Machine::special_code(uint32_t address) {
    const BlockInfo* found = find_block(address);
    if (!found || !found->size)
        return true;
    BlockInfo& bi = const_cast<BlockInfo&>(*found);
    const uint32_t pass = bi.cycles ? bi.cycles : bi.instructions;
    if ((bi.flags & kCountdown) && fast_forward_)
        skip_countdown(address, bi, pass);
    if (bi.flags & kIdleLoop)
        return idle_loop(address, bi, pass);
    if (bi.flags & kLoopHead) {
        const bool go_on = loop_visit(address, bi);
        if (!(bi.flags & kLoopHead))
            cpu_->ask_again(address); // a dead loop: no more stops here
        return go_on;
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
        const uint8_t* code = code_at(current_block_, address - current_block_);
        if (code)
            ran = count_thumb_instructions(code, address - current_block_);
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
            ++watch_hits_;
            watch_hit_pending_ = true;
            stop_request_ = true;
            return;
        }
    }
}

// CCR.UNALIGN_TRP: every unaligned halfword or word access faults. The
// check runs before the access; a refused store is undone after the stop.
bool Machine::on_access(uint32_t address, unsigned size, bool is_write) {
    if (!unaligned_trap_ || size < 2 || (address & (size - 1)) == 0 || pending_fault_)
        return true;
    if (is_write && kRam.contains(address, size)) {
        Undo u{address, {}, size};
        std::memcpy(u.bytes, ram_.data() + (address - kRam.base), size);
        refused_store_ = u;
    }
    signal_fault({exc::UsageFault, fsr::kUnaligned,
                  std::string("unaligned ") + (is_write ? "store to " : "load from ") +
                      hex8(address) + " (CCR.UNALIGN_TRP)",
                  address, is_write, true});
    return false;
}

// LDM, STM, LDRD, STRD and the exclusives at an unaligned address: a
// UsageFault UNALIGNED on ARMv7-M whether or not CCR.UNALIGN_TRP is set.
// The CPU abandons the instruction; nothing of it is done.
void Machine::on_unaligned(uint32_t address, unsigned size, bool is_write) {
    if (pending_fault_)
        return;
    signal_fault({exc::UsageFault, fsr::kUnaligned,
                  std::string("unaligned ") + (is_write ? "store to " : "load from ") +
                      hex8(address) + " (it must be aligned to " + std::to_string(size) + " bytes)",
                  address, is_write, true});
}

void Machine::on_interrupt(uint32_t number) {
    pending_interrupt_ = number;
}

void Machine::signal_fault(PendingFault f) {
    if (!pending_fault_ && tick_engine_ && running_ && cpu_->exact_time())
        fault_insn_pc_ = cpu_->reg(Reg::PC); // in an access: its instruction's address
    if (!pending_fault_)
        pending_fault_ = std::move(f);
    stop_request_ = true;
}

std::string Machine::describe(uint32_t address) const {
    const std::string name = symbol_name(address);
    return name.empty() ? hex8(address) : hex8(address) + " (" + name + ")";
}

// Blocks are charged when they begin, so the clock is already at the block's
// end when one of its loads or stores reaches a peripheral. For the bus, an
// access is placed where it would issue: the block's start, plus one cycle for
// each earlier access in the block, plus the stalls so far.
uint64_t Machine::io_issue_cycle() {
    if (tick_engine_)
        return clock_.cycles(); // the accessing instruction runs alone, from here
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

void Machine::report_unserved(uint32_t address, unsigned size, bool is_write, uint32_t alias) {
    if (!reported_unserved_.insert(address).second)
        return;
    const std::string what = std::string(is_write ? "write of " : "read of ") +
                             std::to_string(size * 8) + " bits at " + hex8(address) +
                             (alias ? " (through its bit-band alias " + hex8(alias) + ")" : "");
    const std::string effect = is_write ? "ignored" : "reads 0";
    const std::string peripheral = namer_ ? namer_(address) : std::string();
    if (!peripheral.empty())
        diag_.unimplemented(peripheral + ": " + what + " (" + effect + "), in code near " +
                            describe(current_block_));
    else
        diag_.guest_error(what + ", where the chip has no peripheral (" + effect +
                          "), in code near " + describe(current_block_));
}

// The target of a bit-band alias word: the byte and bit it stands for.
namespace {
struct BitBand {
    uint32_t byte;
    unsigned bit;
};
std::optional<BitBand> bit_band_target(uint32_t alias) {
    uint32_t region = 0;
    if (alias - kSramBitBand < kBitBandSize)
        region = 0x20000000;
    else if (alias - kPeriphBitBand < kBitBandSize)
        region = 0x40000000;
    else
        return std::nullopt;
    const uint32_t off = alias & (kBitBandSize - 1);
    return BitBand{region + (off >> 5), (off >> 2) & 7};
}
} // namespace

Peripheral* Machine::io_target(uint32_t address, uint32_t& offset) {
    Window* w = find(address);
    if (!w)
        return nullptr;
    offset = address - w->base;
    return w->p;
}

// A bit-band access is one transfer of the alias access's size on the
// target, aligned down to that size; a write is a locked read-modify-write.
// The target is accessed as a direct access would be: in the peripheral
// window where no model serves it, it reads 0 and ignores the write, with
// the same single report (and --strict's verdict) as a direct access;
// where nothing answers it is a bus fault.
bool Machine::bitband_unserved(uint32_t target) {
    return kPeriphWindow.contains(target, 1) && !find(target);
}

uint32_t Machine::bitband_read(uint32_t alias, unsigned size, bool& handled) {
    handled = false;
    const auto t = bit_band_target(alias);
    if (!t)
        return 0;
    handled = true;
    const uint32_t at = t->byte & ~(size - 1);
    const unsigned bit = (t->byte - at) * 8 + t->bit;
    if (bitband_unserved(at)) {
        report_unserved(at, size, false, alias);
        return 0;
    }
    uint32_t v = 0;
    if (!bus_read(at, size, v)) {
        signal_fault({exc::BusFault, fsr::kPreciserr,
                      "bit-band read of " + hex8(alias) + ": nothing answers at " + hex8(at), alias,
                      false, true});
        cpu_->request_stop();
        return 0;
    }
    return (v >> bit) & 1;
}

bool Machine::bitband_write(uint32_t alias, unsigned size, uint32_t value) {
    const auto t = bit_band_target(alias);
    if (!t)
        return false;
    const uint32_t at = t->byte & ~(size - 1);
    const unsigned bit = (t->byte - at) * 8 + t->bit;
    if (bitband_unserved(at)) {
        report_unserved(at, size, true, alias);
        return true;
    }
    uint32_t v = 0;
    if (!bus_read(at, size, v) ||
        !bus_write(at, size, (v & ~(1u << bit)) | ((value & 1u) << bit))) {
        signal_fault({exc::BusFault, scs_.precise_stores() ? fsr::kPreciserr : fsr::kImpreciserr,
                      "bit-band write to " + hex8(alias) + ": nothing answers at " + hex8(at),
                      alias, true, scs_.precise_stores()});
        if (scs_.precise_stores())
            cpu_->request_stop();
        return true;
    }
    if (kRam.contains(at, size))
        cpu_->flush_translations(at, size);
    return true;
}

uint32_t Machine::on_io_read(uint32_t address, unsigned size) {
    if (pending_fault_ && pending_fault_->precise)
        return 0; // the instruction is being abandoned
    uint32_t offset = 0;
    Peripheral* p = io_target(address, offset);
    if (!p) {
        bool handled = false;
        const uint32_t v = bitband_read(address, size, handled);
        if (!handled)
            report_unserved(address, size, false);
        return v;
    }
    if (!cpu_->exact_time()) {
        // Inside a run of the tick engine (the external memories only): the
        // instruction paid one cycle of the access, the rest is added here.
        uint32_t v = 0;
        try {
            v = p->read(offset, size);
        } catch (const BusFault& e) {
            signal_fault({exc::BusFault, fsr::kPreciserr, e.what(), address, false, true});
            cpu_->request_stop();
        }
        const unsigned c = p->access_cycles(offset, false);
        clock_.advance_cycles(c > 1 ? c - 1 : 0);
        return v;
    }
    // A load waits for the bus (a buffered store may still be on it), then
    // for its own access; the core stalls until the data are there.
    const uint64_t issue = io_issue_cycle();
    const uint64_t start = std::max(issue, bus_free_cycle_);
    access_cycle_ = start;
    in_access_ = true;
    uint32_t v = 0;
    try {
        v = p->read(offset, size);
    } catch (const BusFault& e) {
        // Loads wait for their data: the fault is precise.
        signal_fault({exc::BusFault, fsr::kPreciserr, e.what(), address, false, true});
        cpu_->request_stop();
    }
    in_access_ = false;
    bus_free_cycle_ = start + p->access_cycles(offset, false);
    io_stall(bus_free_cycle_ - issue - 1);
    recompute_stop();
    return v;
}

void Machine::on_io_write(uint32_t address, unsigned size, uint32_t value) {
    if (pending_fault_ && pending_fault_->precise)
        return;
    uint32_t offset = 0;
    Peripheral* p = io_target(address, offset);
    if (!p) {
        if (!bitband_write(address, size, value))
            report_unserved(address, size, true);
        return;
    }
    if (!cpu_->exact_time()) {
        // Inside a run of the tick engine (the external memories only):
        // back-to-back stores are paced by the bus, the write buffer hiding
        // the store instruction's own cycle.
        try {
            p->write(offset, size, value);
        } catch (const BusFault& e) {
            signal_fault(
                {exc::BusFault, fsr::kImpreciserr, e.what(), address, true, scs_.precise_stores()});
            if (scs_.precise_stores())
                cpu_->request_stop();
        }
        const unsigned c = p->access_cycles(offset, true);
        clock_.advance_cycles(c > 1 ? c - 1 : 0);
        return;
    }
    // The Cortex-M3's write buffer takes the store and the core goes on; it
    // waits only while the previous buffered store still holds the bus.
    const uint64_t issue = io_issue_cycle();
    const uint64_t start = std::max(issue, bus_free_cycle_);
    io_stall(start - issue);
    access_cycle_ = start;
    in_access_ = true;
    const bool woken = wake_;
    wake_ = false;
    try {
        p->write(offset, size, value);
        if (wake_ && running_ && !stepping_)
            stop_after_store(address);
    } catch (const BusFault& e) {
        // A buffered store's bus error reaches the core after it has gone
        // on (imprecise), unless ACTLR.DISDEFWBUF turns the buffer off. The
        // private peripheral bus is strongly ordered: its errors are precise.
        const bool precise = scs_.precise_stores() || address >= 0xE0000000;
        signal_fault({exc::BusFault, precise ? fsr::kPreciserr : fsr::kImpreciserr, e.what(),
                      address, true, precise});
        if (precise)
            cpu_->request_stop();
    }
    in_access_ = false;
    wake_ = wake_ || woken;
    bus_free_cycle_ = start + p->access_cycles(offset, true);
    recompute_stop();
}

// Stores of a fixed cost (the panel's): the engine charges the whole memory
// cycle to the instruction, so the bus model neither delays them nor is kept
// busy by them.
unsigned Machine::fixed_store_cycles(uint32_t address, unsigned size, bool& anytime) {
    anytime = false;
    uint32_t offset = 0;
    Peripheral* p = io_target(address, offset);
    return p ? p->fixed_write_cycles(offset, size, anytime) : 0;
}

bool Machine::on_fixed_store(uint32_t address, unsigned size, uint32_t value, unsigned cycles) {
    if (!cpu_->exact_time()) {
        // From inside translated code: the model checks and makes it.
        Window* w = find(address);
        if (!w)
            return false;
        if (pending_fault_ && pending_fault_->precise)
            return true;
        return w->p->write_anytime(address - w->base, size, value, cycles);
    }
    uint32_t offset = 0;
    Peripheral* p = io_target(address, offset);
    bool anytime = false;
    if (!p || p->fixed_write_cycles(offset, size, anytime) != cycles)
        return false;
    if (pending_fault_ && pending_fault_->precise)
        return true;
    access_cycle_ = clock_.cycles();
    in_access_ = true;
    try {
        p->write(offset, size, value);
    } catch (const BusFault& e) {
        const bool precise = scs_.precise_stores();
        signal_fault({exc::BusFault, precise ? fsr::kPreciserr : fsr::kImpreciserr, e.what(),
                      address, true, precise});
        if (precise)
            cpu_->request_stop();
    }
    in_access_ = false;
    recompute_stop();
    return true;
}

// The rest of the store's block would otherwise run before the core looks
// again. When the store is a single one that leaves nothing else to do
// (no writeback, no second register, not inside an IT block), the run ends
// right after it, as the chip takes an interrupt pended by a store before
// the next instruction.
void Machine::stop_after_store(uint32_t address) {
    if (tick_engine_)
        return; // the store ran alone; the engine asks should_stop() after it
    if (resume_pc_ || (cpu_->reg(Reg::XPSR) & 0x0600FC00u))
        return;
    // Only for what the core must act on before its next instruction: an
    // exception it can take, a reset, a trap just armed. A line that rises
    // while its interrupt is disabled or masked changes nothing the core
    // does, and the block runs on as before.
    if (!takeable_exception() && boundary_actions_.empty() && !traps_changed_)
        return;
    traps_changed_ = false;
    const auto insn = locate_access(address, true);
    if (!insn || insn->multiple || insn->count != 1 || insn->writes)
        return;
    // A store inside an IT block: the library keeps the IT state to itself in
    // the middle of a block (its EPSR.IT is that of the block's start) and
    // does not stop cleanly after a conditional store. Stopping there would
    // run the rest of the block unconditionally after the handler, or run the
    // instruction after the store twice. The block runs on to its end.
    if (it_state_at(insn->address) != 0 || it_state_at(insn->address + insn->length) != 0)
        return;
    resume_pc_ = insn->address + insn->length;
    refund_block_tail(*resume_pc_);
    cpu_->request_stop();
}

void Machine::at_boundary(std::function<void()> action) {
    if (!running_) {
        action();
        return;
    }
    boundary_actions_.push_back(std::move(action));
    wake();
}

void Machine::run_pending_boundary_actions() {
    while (!boundary_actions_.empty()) {
        auto actions = std::move(boundary_actions_);
        boundary_actions_.clear();
        for (auto& a : actions)
            a();
    }
}

void Machine::fail(const std::string& why) {
    if (!failure_) {
        failure_ = why;
        failure_time_ = clock_.now();
    }
    stop_request_ = true;
}

Machine::Stop Machine::run_until(Picoseconds deadline) {
    const Stop stop = run_loop(deadline);
    skip_breakpoint_once_ = 0xFFFFFFFF;
    return stop;
}

Machine::Stop Machine::run_loop(Picoseconds deadline) {
    leave_exact_block();
    deadline_ = deadline;
    // Going on from a breakpoint runs the instruction it stopped before, as
    // a debugger's continue does.
    if (breakpoint_hit_ && breakpoints_.count(cpu_->reg(Reg::PC)))
        skip_breakpoint_once_ = cpu_->reg(Reg::PC);
    for (;;) {
        clock_.run_due();
        run_boundary_actions();
        if (failure_)
            return Stop::Failed;
        if (exit_status_)
            return Stop::Exited;
        if (lockup_)
            return Stop::Lockup;
        if (sleeping_) {
            const Stop s = sleep_until(deadline_);
            if (sleeping_ || failure_ || lockup_)
                return failure_ ? Stop::Failed : lockup_ ? Stop::Lockup : s;
        }
        take_pending_exceptions();
        if (lockup_)
            return Stop::Lockup;
        if (deadline_reached())
            return Stop::TimeReached;
        if (interrupt_flag_) {
            interrupt_flag_ = false;
            return Stop::Interrupted;
        }
        wake_ = false;
        stop_request_ = false;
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
        if (failure_)
            return Stop::Failed;
        if (exit_status_)
            return Stop::Exited;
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
    leave_exact_block();
    if (exit_status_)
        return Stop::Exited;
    clock_.run_due();
    run_boundary_actions();
    if (sleeping_) {
        // A step on a sleeping core waits for what wakes it (up to the
        // next event; with nothing scheduled it stays asleep).
        sleep_until(clock_.next_event_time());
        if (sleeping_)
            return Stop::TimeReached;
    }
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
    if (!tick_engine_ &&
        (cpu_->reg(Reg::PC) != pc || exit != Cpu::Exit::Stopped || pending_interrupt_)) {
        // The single instruction ran; charge it like a one-instruction block.
        if (block_observer_) {
            const uint8_t* code = code_at(pc, 2);
            observe_block(pc, code && (code[1] >> 3) >= 0x1D ? 4 : 2, 1);
        }
        clock_.advance_cycles(1);
        ++instructions_;
    }
    handle_cpu_exit(exit);
    run_boundary_actions();
    returned_ = false;
    if (failure_)
        return Stop::Failed;
    if (exit_status_)
        return Stop::Exited;
    return lockup_ ? Stop::Lockup : Stop::Step;
}

bool Machine::charge_exact_block(uint32_t address, uint32_t size) {
    current_block_ = address;
    current_block_size_ = size;
    uint32_t n = 0;
    charged_cycles_ = block_cost(address, size, n);
    charged_instructions_ = n;
    const BlockInfo* bi = find_block(address);
    if (bi && (bi->flags & kIdleLoop) && stuck_in_handler(address))
        return false; // as the run finds it: a lockup
    if (bi && (bi->flags & kHasSev))
        event_register_ = true;
    if (block_observer_)
        observe_block(address, size, n);
    clock_.advance_cycles(charged_cycles_);
    instructions_ += n;
    ++blocks_;
    exact_in_block_ = true;
    exact_block_start_ = address;
    exact_block_end_ = address + size;
    return true;
}

// A run that goes on from inside a block step_exact() charged in full
// charges the rest again as a block of its own: take the rest back first.
void Machine::leave_exact_block() {
    if (!exact_in_block_)
        return;
    exact_in_block_ = false;
    refund_block_tail(cpu_->reg(Reg::PC));
}

// What refund_block_tail() would take back here: the part of the block
// step_exact() charged that has not run yet.
std::pair<uint64_t, uint64_t> Machine::exact_tail() const {
    if (!exact_in_block_)
        return {0, 0};
    const uint32_t pc = cpu_->reg(Reg::PC);
    if (pc < current_block_)
        return {0, 0};
    uint32_t ran = 0;
    if (pc > current_block_) {
        const uint8_t* code = code_at(current_block_, pc - current_block_);
        if (code)
            ran = count_thumb_instructions(code, pc - current_block_);
    }
    if (ran > charged_instructions_)
        return {0, 0};
    return {charged_instructions_ - ran, charged_cycles_ >= ran ? charged_cycles_ - ran : 0};
}

// Whether `address` starts a loop that only waits (NOPs, then a branch back
// to it), as classify_block finds them.
bool Machine::idle_loop_start(uint32_t address) const {
    uint32_t at = address;
    for (int n = 0; n < 16; ++n) {
        const uint8_t* code = code_at(at, 4);
        if (!code)
            return false;
        const thumb::Insn insn = thumb::decode(code, at);
        if (!insn.nop)
            return insn.branch && insn.target == address;
        at += insn.length;
    }
    return false;
}

Machine::ExactStep Machine::step_exact(Picoseconds sleep_limit) {
    if (exit_status_ || lockup_ || failure_)
        return ExactStep::Ended;
    const uint32_t pc = cpu_->reg(Reg::PC);
    if (exact_in_block_ && (pc < exact_block_start_ || pc >= exact_block_end_))
        exact_in_block_ = false;
    if (!exact_in_block_) {
        // Between blocks, as the run loop does it.
        clock_.run_due();
        run_boundary_actions();
        if (failure_ || lockup_ || exit_status_)
            return ExactStep::Ended;
        if (sleeping_) {
            sleep_until(std::min(clock_.next_event_time(), sleep_limit));
            if (sleeping_ || failure_ || lockup_)
                return sleeping_ ? ExactStep::Slept : ExactStep::Ended;
        }
        const uint64_t taken = exceptions_taken_;
        take_pending_exceptions();
        if (lockup_)
            return ExactStep::Ended;
        if (exceptions_taken_ != taken)
            return ExactStep::ExceptionEntered;
    }
    const uint32_t at = cpu_->reg(Reg::PC);
    if (tick_engine_ && idle_loop_start(at) && stuck_in_handler(at))
        return ExactStep::Ended; // as the run finds it (special_code): a lockup
    skip_breakpoint_once_ = at;
    breakpoint_hit_ = false;
    watch_hit_pending_ = false;
    wake_ = false;
    stop_request_ = false;
    deadline_ = VirtualClock::kNever;
    recompute_stop();
    stepping_ = true;
    step_blocks_ = 0;
    // The block from here is charged as it begins, before its first
    // instruction runs, as the run charges it (charge_exact_block).
    exact_charge_ = !exact_in_block_;
    const uint64_t taken = exceptions_taken_;
    // An IT instruction and the instructions it makes conditional are one
    // step: the CPU library does not carry the IT state into a run that
    // starts inside the block, so a step never ends there.
    const uint32_t it_end = it_block_end(at);
    running_ = true;
    Cpu::Exit exit;
    if (it_end) {
        exact_stop_at_ = it_end;
        const bool hooked = breakpoints_.count(it_end) || divide_hooks_.count(it_end);
        if (!hooked)
            cpu_->add_code_hook(it_end);
        exit = cpu_->run();
        if (!hooked)
            cpu_->remove_code_hook(it_end);
        exact_stop_at_ = 0;
    } else {
        exit = cpu_->step();
    }
    running_ = false;
    stepping_ = false;
    exact_charge_ = false;
    skip_breakpoint_once_ = 0xFFFFFFFF;
    handle_cpu_exit(exit);
    run_boundary_actions();
    returned_ = false;
    // The block goes on only with the instruction after this one: a branch,
    // even back into the block, begins a block of its own, as in the run.
    const uint32_t next = cpu_->reg(Reg::PC);
    uint32_t sequential = it_end;
    if (!sequential) {
        const uint8_t* code = code_at(at, 2);
        sequential = at + (code && (code[1] >> 3) >= 0x1D ? 4 : 2);
    }
    if (exceptions_taken_ != taken || next != sequential || next >= exact_block_end_) {
        exact_in_block_ = false;
    } else if (exact_in_block_ && wake_ && takeable_exception()) {
        // A store made an exception takeable: the run ends its block here.
        refund_block_tail(next);
        exact_in_block_ = false;
    }
    if (failure_ || exit_status_ || lockup_)
        return ExactStep::Ended;
    return ExactStep::Executed;
}

// The exception observer's note: EXC_RETURN 0xFFFFFFF1 returns to handler
// mode, 0xFFFFFFFD to thread mode on the process stack.
void Machine::observe_exception(bool entry, int exception, uint32_t exc_return) {
    if (!exception_observer_)
        return;
    ExceptionNote note{};
    note.entry = entry;
    note.exception = exception;
    note.to_thread = !entry && exc_return != 0xFFFFFFF1u;
    note.on_psp = exc_return == 0xFFFFFFFDu;
    note.psp = cpu_->stack_pointer(true);
    note.cycle = clock_.cycles();
    exception_observer_(note);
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
    if (divide_hooks_.count(address) || armv8m_hooks_.count(address))
        return; // the hook also checks a divide or an ARMv8-M encoding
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

// A debugger's access goes around the core, as the debug port's does: it
// raises no fault (an access the bus refuses fails, and the debugger is told
// so), takes no bus time and reports nothing. Peripheral registers are read
// as the debug port reads them, a whole aligned word at a time, through
// peek() (no read side effects where a model has them).
namespace {
class MutedDiagnostics {
public:
    explicit MutedDiagnostics(Diagnostics& d) : d_(d) { d_.set_muted(true); }
    ~MutedDiagnostics() { d_.set_muted(false); }
    MutedDiagnostics(const MutedDiagnostics&) = delete;
    MutedDiagnostics& operator=(const MutedDiagnostics&) = delete;

private:
    Diagnostics& d_;
};

// Memory that is only bytes (no model behind it): RAM, flash, its alias at
// 0 and the system memory.
bool plain_memory(uint32_t address, uint32_t length) {
    const auto within = [&](uint32_t base, uint32_t size) {
        return address - base < size && length <= size - (address - base);
    };
    return kRam.contains(address, length) || kFlash.contains(address, length) ||
           within(0, kFlash.size) || within(kHarnessReturn, kSysmemSize);
}
} // namespace

bool Machine::debug_read(uint32_t address, void* out, uint32_t length) {
    if (plain_memory(address, length))
        return cpu_->read(address, out, length);
    const MutedDiagnostics muted(diag_);
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < length;) {
        const uint32_t a = address + i;
        Window* w = find(a);
        if (!w) {
            if (!plain_memory(a, 1) || !cpu_->read(a, bytes + i, 1))
                return false;
            ++i;
            continue;
        }
        const uint32_t word = a & ~3u;
        uint32_t v = 0;
        try {
            v = w->p->peek(word - w->base, 4);
        } catch (const BusFault&) {
            return false;
        }
        for (; i < length && ((address + i) & ~3u) == word; ++i)
            bytes[i] = static_cast<uint8_t>(v >> (8 * ((address + i) & 3)));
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
    const MutedDiagnostics muted(diag_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        if (!bus_write(address + i, 1, bytes[i]))
            return false;
    return true;
}

// --- Flash programming by the guest (the flash interface) ---

void Machine::write_flash(uint32_t offset, const uint8_t* bytes, uint32_t length) {
    if (offset >= kFlash.size || length > kFlash.size - offset)
        return;
    std::memcpy(flash_.data() + offset, bytes, length);
    std::memcpy(flash_alias_.data() + offset, bytes, length);
    cpu_->flush_translations(offset, length);
    cpu_->flush_translations(kFlash.base + offset, length);
    // A block's cost is kept by its first halfword, and a translated block
    // is at most a couple of KB long: forget those that may reach the bytes.
    const uint32_t from = offset > 4096 ? offset - 4096 : 0;
    std::fill(flash_blocks_.begin() + from / 2, flash_blocks_.begin() + (offset + length + 1) / 2,
              BlockInfo{});
    loops_.clear();
    loop_heads_.clear();
}

uint16_t Machine::flash_halfword(uint32_t offset) const {
    if (offset + 2 > kFlash.size)
        return 0xFFFF;
    return static_cast<uint16_t>(flash_[offset] | (flash_[offset + 1] << 8));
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
    // Loops learnt on the old code are forgotten with it.
    loops_.clear();
    loop_heads_.clear();
    return true;
}

} // namespace sim
