// The machine's part of a whole-board snapshot (see snapshot.h).
#include "sim/core/machine.h"
#include "sim/core/snapshot.h"

#include <cstring>

namespace sim {

namespace {
// Restored in this order: CONTROL picks the stack SP names, so it comes
// before the stack pointers; the PC last.
constexpr Reg kSavedRegs[] = {Reg::CONTROL,   Reg::MSP, Reg::PSP,  Reg::R0,      Reg::R1,
                              Reg::R2,        Reg::R3,  Reg::R4,   Reg::R5,      Reg::R6,
                              Reg::R7,        Reg::R8,  Reg::R9,   Reg::R10,     Reg::R11,
                              Reg::R12,       Reg::LR,  Reg::XPSR, Reg::PRIMASK, Reg::BASEPRI,
                              Reg::FAULTMASK, Reg::PC};
} // namespace

void Machine::save(SnapshotWriter& out) const {
    if (running_ || in_access_)
        throw SnapshotError("a snapshot is taken between instructions only");
    if (lockup_ || failure_ || exit_status_)
        throw SnapshotError("the run has ended: nothing to snapshot");
    if (pending_fault_ || pending_interrupt_ || refused_store_ || resume_pc_ ||
        !boundary_actions_.empty())
        throw SnapshotError("a snapshot cannot be taken while an exception is being delivered");

    out.section("core");
    out.u32(cpu_->reg(Reg::IPSR));
    for (const Reg r : kSavedRegs)
        out.u32(cpu_->reg(r));
    out.boolean(thumb_clear_);
    out.boolean(frame_it_.has_value());
    out.u32(frame_it_.value_or(0));
    out.boolean(sleeping_);
    out.boolean(sleep_wfe_);
    out.u8(static_cast<uint8_t>(depth_));
    out.boolean(event_register_);
    out.boolean(masked_pending_);
    out.u32(semihosting_errno_);
    out.u32(semihosting_features_at_);
    out.u32(flash_ws_);
    out.boolean(prefetch_);
    // Not the count of instructions fast-forward charged at once: how the
    // simulator split the work between running and charging depends on
    // where the run was stopped before (a skip ends at every stop), not on
    // the board, so a run stopped at T1 and one that was not would save
    // different files at T2.
    out.u64(instructions_);
    out.u64(sleep_cycles_);
    out.u64(exceptions_taken_);
    out.u64(blocks_);
    out.u64(bus_free_cycle_);
    out.u64(cpu_->write_buffer_state());
    out.string(last_fault_);
    out.u32(last_fault_pc_);
    // Between two step_exact() inside a block it charged in full at its
    // first instruction: the block and its charge, so that the steps after
    // a restore do not charge the rest of it again (and a run that goes on
    // from there takes back the same tail). Elsewhere nothing (zeros: what
    // the last block was is no state).
    out.boolean(exact_in_block_);
    out.u32(exact_in_block_ ? exact_block_start_ : 0);
    out.u32(exact_in_block_ ? exact_block_end_ : 0);
    out.u32(exact_in_block_ ? current_block_ : 0);
    out.u32(exact_in_block_ ? current_block_size_ : 0);
    out.u32(exact_in_block_ ? charged_cycles_ : 0);
    out.u32(exact_in_block_ ? charged_instructions_ : 0);
    out.memory(flash_.data(), flash_.size(), 0xFF);
    out.memory(ram_.data(), ram_.size(), 0);

    out.section("clock");
    clock_.save(out);
    out.section("SCS");
    scs_.save(out);
    out.section("DWT");
    dwt_.save(out);
    out.section("ITM");
    itm_.save(out);
    out.section("DBGMCU");
    dbgmcu_.save(out);
}

void Machine::restore(SnapshotReader& in) {
    if (running_)
        throw SnapshotError("a snapshot is restored between instructions only");
    in.section("core");
    const uint32_t ipsr = in.u32();
    uint32_t regs[std::size(kSavedRegs)];
    for (auto& v : regs)
        v = in.u32();
    thumb_clear_ = in.boolean();
    const bool has_it = in.boolean();
    const uint32_t it = in.u32();
    frame_it_ = has_it ? std::optional<uint32_t>(it) : std::nullopt;
    sleeping_ = in.boolean();
    sleep_wfe_ = in.boolean();
    const uint8_t depth = in.u8();
    if (depth > static_cast<uint8_t>(DeepSleep::Standby))
        throw SnapshotError("the snapshot's core section is corrupt");
    depth_ = static_cast<DeepSleep>(depth);
    event_register_ = in.boolean();
    masked_pending_ = in.boolean();
    semihosting_errno_ = in.u32();
    semihosting_features_at_ = in.u32();
    const unsigned ws = in.u32();
    const bool prefetch = in.boolean();
    instructions_ = in.u64();
    skipped_instructions_ = 0; // counted from the restore (see save())
    sleep_cycles_ = in.u64();
    exceptions_taken_ = in.u64();
    blocks_ = in.u64();
    bus_free_cycle_ = in.u64();
    const uint64_t write_buffer = in.u64();
    last_fault_ = in.string();
    last_fault_pc_ = in.u32();
    const bool in_block = in.boolean();
    const uint32_t block_start = in.u32(), block_end = in.u32(), block = in.u32(),
                   block_size = in.u32(), cycles = in.u32(), block_instructions = in.u32();
    // In place: the CPU maps these buffers.
    in.memory(flash_.data(), flash_.size(), 0xFF);
    std::memcpy(flash_alias_.data(), flash_.data(), flash_.size());
    in.memory(ram_.data(), ram_.size(), 0);

    in.section("clock");
    clock_.restore_time_base(in);
    in.section("SCS");
    scs_.restore(in);
    in.section("ITM");
    itm_.restore(in);
    in.section("DBGMCU");
    dbgmcu_.restore(in);

    // Code may differ from what was translated (flash programmed, code in
    // RAM), and what was learnt about loops belongs to the run before.
    cpu_->flush_translations(0, kFlash.size);
    cpu_->flush_translations(kFlash.base, kFlash.size);
    cpu_->flush_translations(kRam.base, kRam.size);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    other_blocks_.clear();
    for (auto& [head, st] : loops_)
        if (!st.dead)
            st = LoopState{};
    lockup_.reset();
    failure_.reset();
    exit_status_.reset();
    pending_fault_.reset();
    pending_interrupt_.reset();
    refused_store_.reset();
    resume_pc_.reset();
    io_block_ = ~0ull;
    // A snapshot is taken between blocks: a block that step_exact() charged
    // before the restore is not the one the restored core is in.
    exact_in_block_ = false;
    deadline_cycle_for_ = ~Picoseconds{0} - 1; // cycle_at() of the deadline changed

    cpu_->set_mode(ipsr, (regs[0] & 2u) != 0, regs[17], regs[1], regs[2]);
    for (size_t i = 0; i < std::size(kSavedRegs); ++i)
        cpu_->set_reg(kSavedRegs[i], regs[i]);
    // Writing the PC sets the engine's Thumb state from its bit 0 (clear
    // in a PC read back): the xPSR once more, so that the engine's EPSR.T
    // is the one saved, as an exception entry stacks it.
    cpu_->set_reg(Reg::XPSR, regs[17]);
    cpu_->set_write_buffer_state(write_buffer);
    set_flash_timing(ws, prefetch);
    config_changed();
    traps_changed_ = false;
    exact_in_block_ = in_block;
    exact_block_start_ = block_start;
    exact_block_end_ = block_end;
    current_block_ = block;
    current_block_size_ = block_size;
    charged_cycles_ = cycles;
    charged_instructions_ = block_instructions;
    // After config_changed(), which brings the DWT's counter up to the
    // core's cycle: the DWT's own time base as it was saved.
    in.section("DWT");
    dwt_.restore(in);
}

} // namespace sim
