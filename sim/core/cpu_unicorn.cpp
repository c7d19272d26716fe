// The Cortex-M3 on libunicorn (the QEMU-derived CPU emulator): the second
// engine, and the differential oracle of the first. What the library does
// for an M-profile core is listed in cpu.h.
#include "sim/core/cpu.h"

#include <unicorn/unicorn.h>

#include <map>
#include <stdexcept>
#include <utility>

namespace sim {

class UnicornCpu final : public Cpu {
public:
    explicit UnicornCpu(CpuListener& listener);
    ~UnicornCpu() override;
    Engine engine() const override { return Engine::Unicorn; }
    bool block_callbacks() const override { return true; }
    void map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable,
                    bool executable) override;
    void map_io(uint32_t base, uint32_t size) override;
    uint32_t reg(Reg r) const override;
    void set_reg(Reg r, uint32_t value) override;
    Exit run() override;
    Exit step() override;
    void request_stop() override;
    void set_block_function(BlockFunction fn, void* user) override;
    void stop_before(uint32_t address) override;
    bool read(uint32_t address, void* out, uint32_t length) const override;
    bool write(uint32_t address, const void* data, uint32_t length) override;
    void add_code_hook(uint32_t address) override;
    void remove_code_hook(uint32_t address) override;
    void add_watch(uint32_t address, uint32_t length) override;
    void remove_watch(uint32_t address, uint32_t length) override;
    void flush_translations(uint32_t address, uint32_t length) override;
    void set_access_checks(bool on) override;
    uint32_t stack_pointer(bool process) const override;
    void set_stack_pointer(bool process, uint32_t value) override;
    void set_mode(uint32_t ipsr, bool spsel, uint32_t xpsr, uint32_t msp, uint32_t psp) override;
    bool last_error_was_invalid_instruction() const override;
    uint32_t last_fault_address() const override;
    std::string library() const override { return library_version(Engine::Unicorn); }

private:
    Exit start(size_t count);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct UnicornCpu::Impl {
    uc_engine* uc = nullptr;
    CpuListener& listener;
    uc_hook block_hook = 0;
    uc_hook intr_hook = 0;
    std::map<uint32_t, uc_hook> code_hooks;
    std::map<std::pair<uint32_t, uint32_t>, uc_hook> watch_hooks;
    uint64_t steps = 0; // single steps since the last flush of every translation
    bool stop_requested = false;
    // Where a stop requested from a block or code callback left the core: the
    // library's PC register is not always synced there (after an indirect
    // branch it can still hold the previous block's start), so the address
    // of the block or instruction that did not run is kept here.
    bool have_stop_pc = false;
    uint32_t stop_pc = 0;
    uc_hook invalid_hook = 0;
    uc_hook access_hook = 0;
    uint32_t fault_address = 0;

    static void on_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->listener.on_access(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                      type == UC_MEM_WRITE)) {
            self->stop_requested = true;
            uc_emu_stop(uc);
        }
    }

    static bool on_invalid(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        static_cast<Impl*>(user)->fault_address = static_cast<uint32_t>(address);
        return false;
    }

    explicit Impl(CpuListener& l) : listener(l) {}

    static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->listener.on_block(static_cast<uint32_t>(address), size)) {
            self->stop_requested = true;
            self->have_stop_pc = true;
            self->stop_pc = static_cast<uint32_t>(address);
            uc_emu_stop(uc);
        }
    }
    static void on_intr(uc_engine* uc, uint32_t number, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->listener.on_interrupt(number);
        self->stop_requested = true;
        self->interrupted = true;
        uc_emu_stop(uc);
    }
    bool interrupted = false;
    static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->listener.on_code(static_cast<uint32_t>(address))) {
            self->stop_requested = true;
            self->have_stop_pc = true;
            self->stop_pc = static_cast<uint32_t>(address);
            uc_emu_stop(uc);
        }
    }
    static bool on_mem(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                       void* user) {
        auto* self = static_cast<Impl*>(user);
        self->listener.on_watch(static_cast<uint32_t>(address), static_cast<unsigned>(size),
                                type == UC_MEM_WRITE);
        return true;
    }
    static uint64_t io_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* region = static_cast<std::pair<Impl*, uint32_t>*>(user);
        return region->first->listener.on_io_read(region->second + static_cast<uint32_t>(offset),
                                                  size);
    }
    static void io_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* region = static_cast<std::pair<Impl*, uint32_t>*>(user);
        region->first->listener.on_io_write(region->second + static_cast<uint32_t>(offset), size,
                                            static_cast<uint32_t>(value));
    }

    std::vector<std::unique_ptr<std::pair<Impl*, uint32_t>>> io_regions;
};

namespace {

int uc_reg_of(Reg r) {
    switch (r) {
    case Reg::R0:
        return UC_ARM_REG_R0;
    case Reg::R1:
        return UC_ARM_REG_R1;
    case Reg::R2:
        return UC_ARM_REG_R2;
    case Reg::R3:
        return UC_ARM_REG_R3;
    case Reg::R4:
        return UC_ARM_REG_R4;
    case Reg::R5:
        return UC_ARM_REG_R5;
    case Reg::R6:
        return UC_ARM_REG_R6;
    case Reg::R7:
        return UC_ARM_REG_R7;
    case Reg::R8:
        return UC_ARM_REG_R8;
    case Reg::R9:
        return UC_ARM_REG_R9;
    case Reg::R10:
        return UC_ARM_REG_R10;
    case Reg::R11:
        return UC_ARM_REG_R11;
    case Reg::R12:
        return UC_ARM_REG_R12;
    case Reg::SP:
        return UC_ARM_REG_SP;
    case Reg::LR:
        return UC_ARM_REG_LR;
    case Reg::PC:
        return UC_ARM_REG_PC;
    case Reg::XPSR:
        return UC_ARM_REG_XPSR;
    case Reg::MSP:
        return UC_ARM_REG_MSP;
    case Reg::PSP:
        return UC_ARM_REG_PSP;
    case Reg::PRIMASK:
        return UC_ARM_REG_PRIMASK;
    case Reg::BASEPRI:
        return UC_ARM_REG_BASEPRI;
    case Reg::FAULTMASK:
        return UC_ARM_REG_FAULTMASK;
    case Reg::CONTROL:
        return UC_ARM_REG_CONTROL;
    case Reg::IPSR:
        return UC_ARM_REG_IPSR;
    }
    return UC_ARM_REG_INVALID;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

} // namespace

UnicornCpu::UnicornCpu(CpuListener& listener) : impl_(std::make_unique<Impl>(listener)) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &impl_->uc),
          "cannot start the CPU emulator");
    check(uc_ctl_set_cpu_model(impl_->uc, UC_CPU_ARM_CORTEX_M3), "cannot select a Cortex-M3");
    check(uc_hook_add(impl_->uc, &impl_->block_hook, UC_HOOK_BLOCK,
                      reinterpret_cast<void*>(&Impl::on_block), impl_.get(), 1, 0),
          "block hook");
    check(uc_hook_add(impl_->uc, &impl_->intr_hook, UC_HOOK_INTR,
                      reinterpret_cast<void*>(&Impl::on_intr), impl_.get(), 1, 0),
          "interrupt hook");
    check(uc_hook_add(impl_->uc, &impl_->invalid_hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Impl::on_invalid), impl_.get(), 1, 0),
          "invalid-access hook");
}

uint32_t UnicornCpu::last_fault_address() const {
    return impl_->fault_address;
}

UnicornCpu::~UnicornCpu() {
    if (impl_ && impl_->uc)
        uc_close(impl_->uc);
}

void UnicornCpu::map_memory(uint32_t base, uint32_t size, uint8_t* host, bool writable,
                            bool executable) {
    uint32_t perms = UC_PROT_READ;
    if (writable)
        perms |= UC_PROT_WRITE;
    if (executable)
        perms |= UC_PROT_EXEC;
    check(uc_mem_map_ptr(impl_->uc, base, size, perms, host), "cannot map memory");
}

void UnicornCpu::map_io(uint32_t base, uint32_t size) {
    impl_->io_regions.push_back(std::make_unique<std::pair<Impl*, uint32_t>>(impl_.get(), base));
    auto* region = impl_->io_regions.back().get();
    check(uc_mmio_map(impl_->uc, base, size, &Impl::io_read, region, &Impl::io_write, region),
          "cannot map peripheral space");
}

uint32_t UnicornCpu::reg(Reg r) const {
    uint32_t v = 0;
    uc_reg_read(impl_->uc, uc_reg_of(r), &v);
    return v;
}

void UnicornCpu::set_reg(Reg r, uint32_t value) {
    uc_reg_write(impl_->uc, uc_reg_of(r), &value);
}

namespace {
Cpu::Exit exit_of(uc_err err) {
    switch (err) {
    case UC_ERR_OK:
        return Cpu::Exit::Stopped;
    case UC_ERR_READ_UNMAPPED:
        return Cpu::Exit::ReadUnmapped;
    case UC_ERR_WRITE_UNMAPPED:
        return Cpu::Exit::WriteUnmapped;
    case UC_ERR_FETCH_UNMAPPED:
        return Cpu::Exit::FetchUnmapped;
    case UC_ERR_WRITE_PROT:
        return Cpu::Exit::WriteProtected;
    case UC_ERR_FETCH_PROT:
        return Cpu::Exit::FetchProtected;
    default:
        return Cpu::Exit::OtherError;
    }
}
} // namespace

Cpu::Exit UnicornCpu::run() {
    return start(0);
}

// One instruction: a temporary code hook on every address lets the first
// instruction run and stops before the second, wherever control went. The
// library's own instruction count does not stop reliably in code that was
// translated before, and leaves the PC stale after a branch.
Cpu::Exit UnicornCpu::step() {
    struct Stepper {
        Impl* impl;
        int seen = 0;
        static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
            auto* self = static_cast<Stepper*>(user);
            if (self->seen++ == 0)
                return;
            self->impl->stop_requested = true;
            self->impl->have_stop_pc = true;
            self->impl->stop_pc = static_cast<uint32_t>(address);
            uc_emu_stop(uc);
        }
    } stepper{impl_.get()};
    uc_hook h = 0;
    check(uc_hook_add(impl_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Stepper::on_code),
                      &stepper, 1, 0),
          "step hook");
    // Only the block at the PC must be translated afresh with the hook in
    // it; if the instruction branches, the listener's block callback stops
    // before the next block.
    // After a million or so steps (each translates the block at the PC
    // afresh), libunicorn 2 crashes linking blocks (tb_set_jmp_target_arm,
    // seen on vistaro between 1 and 1.5 million steps). Dropping every
    // translation between two steps, where no block runs, now and then
    // avoids it; translations hold no state of the core.
    if (++impl_->steps >= 100000) {
        impl_->steps = 0;
        uc_ctl_flush_tlb(impl_->uc); // UC_CTL_TB_FLUSH: every translated block
    }
    const uint32_t pc = reg(Reg::PC);
    flush_translations(pc, 4);
    const Exit e = start(0);
    uc_hook_del(impl_->uc, h);
    flush_translations(pc, 4);
    return e;
}

Cpu::Exit UnicornCpu::start(size_t count) {
    impl_->stop_requested = false;
    impl_->have_stop_pc = false;
    impl_->interrupted = false;
    const uint32_t pc = reg(Reg::PC);
    const uc_err err = uc_emu_start(impl_->uc, pc | 1u, 0xFFFFFFFFu, 0, count);
    if (err != UC_ERR_OK) {
        last_error_ = uc_strerror(err);
        last_error_code_ = static_cast<int>(err);
    } else {
        last_error_code_ = 0;
        if (impl_->have_stop_pc)
            set_reg(Reg::PC, impl_->stop_pc);
    }
    // The library returns without an error and without anybody having
    // asked it to stop when the core executed WFI: it halts the core.
    if (err == UC_ERR_OK && !impl_->stop_requested)
        return Exit::Halted;
    return exit_of(err);
}

bool UnicornCpu::last_error_was_invalid_instruction() const {
    return last_error_code_ == UC_ERR_INSN_INVALID;
}

void UnicornCpu::set_access_checks(bool on) {
    if (on == (impl_->access_hook != 0))
        return;
    if (on) {
        check(uc_hook_add(impl_->uc, &impl_->access_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&Impl::on_access), impl_.get(), 1, 0),
              "access hook");
    } else {
        uc_hook_del(impl_->uc, impl_->access_hook);
        impl_->access_hook = 0;
    }
}

// The library's MSP/PSP registers read as 0 and ignore writes from
// unprivileged thread mode (as MRS/MSR do); the current stack pointer is
// always r13. For the other bank, the core is briefly put in handler mode,
// which is privileged and runs on MSP.
uint32_t UnicornCpu::stack_pointer(bool process) const {
    const uint32_t ipsr = reg(Reg::IPSR);
    const uint32_t control = reg(Reg::CONTROL);
    const bool on_psp = ipsr == 0 && (control & 2);
    if (process == on_psp)
        return reg(Reg::SP);
    if (ipsr != 0 || !(control & 1))
        return reg(process ? Reg::PSP : Reg::MSP);
    auto* self = const_cast<UnicornCpu*>(this);
    self->set_reg(Reg::IPSR, 1);
    const uint32_t v = reg(process ? Reg::PSP : Reg::MSP);
    self->set_reg(Reg::IPSR, 0);
    return v;
}

void UnicornCpu::set_stack_pointer(bool process, uint32_t value) {
    const uint32_t ipsr = reg(Reg::IPSR);
    const uint32_t control = reg(Reg::CONTROL);
    const bool on_psp = ipsr == 0 && (control & 2);
    if (process == on_psp) {
        set_reg(Reg::SP, value);
        return;
    }
    if (ipsr != 0 || !(control & 1)) {
        set_reg(process ? Reg::PSP : Reg::MSP, value);
        return;
    }
    set_reg(Reg::IPSR, 1);
    set_reg(process ? Reg::PSP : Reg::MSP, value);
    set_reg(Reg::IPSR, 0);
}

// Order matters with the library: in handler mode (privileged, on MSP) the
// banked stack pointers and CONTROL.SPSEL can be written without the
// library swapping r13; the final IPSR write then selects the stack the
// mode uses.
void UnicornCpu::set_mode(uint32_t ipsr, bool spsel, uint32_t xpsr, uint32_t msp, uint32_t psp) {
    set_reg(Reg::IPSR, 1);
    const uint32_t control = reg(Reg::CONTROL);
    set_reg(Reg::CONTROL, (control & ~2u) | (spsel ? 2u : 0u));
    set_reg(Reg::MSP, msp);
    set_reg(Reg::PSP, psp);
    set_reg(Reg::XPSR, (xpsr & ~0x1FFu) | 1u);
    set_reg(Reg::IPSR, ipsr);
}

void UnicornCpu::set_block_function(BlockFunction fn, void* user) {
    uc_hook_del(impl_->uc, impl_->block_hook);
    check(uc_hook_add(impl_->uc, &impl_->block_hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(fn),
                      user, 1, 0),
          "block hook");
}

void UnicornCpu::stop_before(uint32_t address) {
    impl_->stop_requested = true;
    impl_->have_stop_pc = true;
    impl_->stop_pc = address;
    uc_emu_stop(impl_->uc);
}

void UnicornCpu::request_stop() {
    impl_->stop_requested = true;
    uc_emu_stop(impl_->uc);
}

bool UnicornCpu::read(uint32_t address, void* out, uint32_t length) const {
    return uc_mem_read(impl_->uc, address, out, length) == UC_ERR_OK;
}

bool UnicornCpu::write(uint32_t address, const void* data, uint32_t length) {
    return uc_mem_write(impl_->uc, address, data, length) == UC_ERR_OK;
}

void UnicornCpu::add_code_hook(uint32_t address) {
    if (impl_->code_hooks.count(address))
        return;
    uc_hook h = 0;
    check(uc_hook_add(impl_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code),
                      impl_.get(), address, address),
          "code hook");
    impl_->code_hooks[address] = h;
    flush_translations(address, 4);
}

void UnicornCpu::remove_code_hook(uint32_t address) {
    auto it = impl_->code_hooks.find(address);
    if (it == impl_->code_hooks.end())
        return;
    uc_hook_del(impl_->uc, it->second);
    impl_->code_hooks.erase(it);
    flush_translations(address, 4);
}

void UnicornCpu::add_watch(uint32_t address, uint32_t length) {
    auto key = std::make_pair(address, length);
    if (impl_->watch_hooks.count(key) || length == 0)
        return;
    uc_hook h = 0;
    // The library matches an access by its first byte only: start the hook's
    // range three bytes early so that a word access overlapping the watched
    // bytes from below is seen; the listener tests the real overlap.
    const uint32_t first = address >= 3 ? address - 3 : 0;
    check(uc_hook_add(impl_->uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&Impl::on_mem), impl_.get(), first,
                      address + length - 1),
          "watch hook");
    impl_->watch_hooks[key] = h;
}

void UnicornCpu::remove_watch(uint32_t address, uint32_t length) {
    auto it = impl_->watch_hooks.find(std::make_pair(address, length));
    if (it == impl_->watch_hooks.end())
        return;
    uc_hook_del(impl_->uc, it->second);
    impl_->watch_hooks.erase(it);
}

void UnicornCpu::flush_translations(uint32_t address, uint32_t length) {
    uc_ctl_remove_cache(impl_->uc, address & ~1u, address + length);
}

std::string unicorn_library_version() {
    unsigned major = 0, minor = 0;
    const unsigned packed = uc_version(&major, &minor);
    // Unicorn 2 packs major << 24 | minor << 16 | patch << 8 | extra; the
    // 1.x form was major << 8 | minor, without a patch level.
    std::string v = std::to_string(major) + "." + std::to_string(minor);
    if (packed > 0xFFFF)
        v += "." + std::to_string((packed >> 8) & 0xFF);
    return v;
}

} // namespace sim

namespace sim {
std::unique_ptr<Cpu> make_unicorn_cpu(CpuListener& listener) {
    return std::make_unique<UnicornCpu>(listener);
}
} // namespace sim
