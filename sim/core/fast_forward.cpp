// Fast-forward of loops that wait: a countdown held in memory (a volatile
// local on the stack, a global), a bounded or unbounded poll of peripheral
// status registers. See Machine::LoopState in machine.h.
//
// A loop is fast-forwarded only after the interpreter's prediction of one
// pass matched the pass the CPU then ran (registers, flags and every word
// it stored), and only over passes that must take the same path: the
// peripheral registers it reads are ones whose value changes only by a bus
// write or an event (Peripheral::stable_read), none of which can happen
// before the next event; RAM it reads but does not change stays as it is;
// the counter's comparisons give the same results. The last pass before
// anything can change always runs for real. Off while single-stepping, with
// a breakpoint on the loop's path, with any watchpoint, and under
// set_fast_forward(false).
#include "sim/core/hex.h"
#include "sim/core/machine.h"

#include <cstring>

namespace sim {

class Machine::LoopMemoryView : public LoopMemory {
public:
    explicit LoopMemoryView(Machine& m) : m_(m) {}
    const uint8_t* code(uint32_t address) override { return m_.code_at(address, 4); }
    bool load(uint32_t address, unsigned size, uint32_t& value) override {
        value = 0;
        if (kRam.contains(address, size)) {
            std::memcpy(&value, m_.ram_.data() + (address - kRam.base), size);
            return true;
        }
        if (const uint8_t* p = m_.code_at(address, size)) {
            std::memcpy(&value, p, size);
            return true;
        }
        Window* w = m_.find(address);
        if (!w || !w->p->stable_read(address - w->base))
            return false;
        value = w->p->peek(address - w->base, size);
        return true;
    }
    bool storable(uint32_t address, unsigned size) override { return kRam.contains(address, size); }

private:
    Machine& m_;
};

void Machine::mark_loop_head(uint32_t target) {
    if (!loop_heads_.insert(target).second)
        return;
    if (const BlockInfo* bi = find_block(target))
        if (bi->size && !(bi->flags & (kCountdown | kIdleLoop)))
            const_cast<BlockInfo*>(bi)->flags |= kLoopHead;
}

namespace {
LoopStart loop_start(Cpu& cpu, uint32_t head) {
    LoopStart s{};
    for (int r = 0; r < 15; ++r)
        s.regs[r] = cpu.reg(static_cast<Reg>(r));
    s.regs[15] = head;
    s.xpsr = cpu.reg(Reg::XPSR);
    return s;
}

// A small step of a counter: what a countdown or a budget does per pass.
bool small_step(uint32_t before, uint32_t after) {
    const int32_t d = static_cast<int32_t>(after - before);
    return d != 0 && d >= -256 && d <= 256;
}
} // namespace

// Works out one pass from the state now: first with every value known, to
// find the one location (a RAM word or a register) that the pass steps by a
// small constant; then again with that location as the counter. The pass
// must come back to the state it started from but for the counter and what
// follows from it.
std::optional<LoopPass> Machine::analyse_loop(uint32_t head) {
    LoopMemoryView mem(*this);
    const LoopStart start = loop_start(*cpu_, head);
    const LoopPass plain = interpret_loop_pass(mem, start, head, LoopPass::Counter::None, 0, 0);
    if (!plain.ok)
        return std::nullopt;
    std::vector<std::pair<LoopPass::Counter, uint32_t>> candidates;
    for (const auto& [address, v] : plain.stores) {
        if (v.second != 4)
            continue;
        uint32_t before = 0;
        std::memcpy(&before, ram_.data() + (address - kRam.base), 4);
        if (small_step(before, v.first.value))
            candidates.push_back({LoopPass::Counter::Memory, address});
    }
    for (unsigned r = 0; r < 15; ++r)
        if (small_step(start.regs[r], plain.regs[r].value) && r != 13)
            candidates.push_back({LoopPass::Counter::Register, r});
    candidates.push_back({LoopPass::Counter::None, 0});
    for (const auto& [kind, where] : candidates) {
        LoopPass pass = interpret_loop_pass(mem, start, head, kind,
                                            kind == LoopPass::Counter::Register ? where : 0,
                                            kind == LoopPass::Counter::Memory ? where : 0);
        if (!pass.ok)
            continue;
        // The counter steps by a constant; everything else the next pass
        // reads comes back as it was, or follows from the counter where
        // the pass writes before it reads.
        bool periodic = true;
        if (kind == LoopPass::Counter::Memory) {
            const auto it = pass.stores.find(where);
            periodic =
                it != pass.stores.end() && it->second.first.counter && it->second.first.value != 0;
        } else if (kind == LoopPass::Counter::Register) {
            periodic = pass.regs[where].counter && pass.regs[where].value != 0;
        }
        for (unsigned r = 0; r < 15 && periodic; ++r) {
            if (kind == LoopPass::Counter::Register && r == where)
                continue;
            const LoopValue& v = pass.regs[r];
            if (!v.counter && v.value == start.regs[r])
                continue;
            if ((pass.inputs >> r) & 1)
                periodic = false; // read first, then changed: not the same next time
        }
        if (periodic && pass.flags_input) {
            const uint32_t before = start.xpsr & 0xF0000000u;
            periodic = !pass.flags.symbolic && pass.flags.nzcv == before;
        }
        for (const auto& [address, v] : pass.stores) {
            if (!periodic)
                break;
            if (kind == LoopPass::Counter::Memory && address == where)
                continue;
            if (!pass.memory_inputs.count(address))
                continue;
            uint32_t before = 0;
            std::memcpy(&before, ram_.data() + (address - kRam.base), v.second);
            periodic = !v.first.counter && v.first.value == before;
        }
        if (periodic)
            return pass;
    }
    return std::nullopt;
}

// What the real pass will leave, from the pass worked out with the counter
// as it is now.
void Machine::predict_loop(LoopState& st, const LoopPass& pass) {
    uint32_t counter = 0;
    if (pass.counter_kind == LoopPass::Counter::Register)
        counter = cpu_->reg(static_cast<Reg>(pass.counter_reg));
    else if (pass.counter_kind == LoopPass::Counter::Memory)
        std::memcpy(&counter, ram_.data() + (pass.counter_address - kRam.base), 4);
    for (unsigned r = 0; r < 15; ++r)
        st.predicted_regs[r] = pass.regs[r].value + (pass.regs[r].counter ? counter : 0);
    st.predicted_flags = pass.flags.at(counter) & 0xF0000000u;
    st.predicted_stores.clear();
    for (const auto& [address, v] : pass.stores)
        st.predicted_stores.push_back(
            {address, {v.first.value + (v.first.counter ? counter : 0), v.second}});
}

bool Machine::loop_prediction_holds(const LoopState& st) {
    for (unsigned r = 0; r < 15; ++r)
        if (cpu_->reg(static_cast<Reg>(r)) != st.predicted_regs[r])
            return false;
    if ((cpu_->reg(Reg::XPSR) & 0xF0000000u) != st.predicted_flags)
        return false;
    for (const auto& [address, v] : st.predicted_stores) {
        uint32_t now = 0;
        std::memcpy(&now, ram_.data() + (address - kRam.base), v.second);
        const uint32_t mask = v.second == 4 ? 0xFFFFFFFFu : (1u << (8 * v.second)) - 1;
        if ((now & mask) != (v.second & mask ? v.first & mask : v.first))
            return false;
    }
    return true;
}

// Charges `k` passes at once and writes what the k-th leaves.
bool Machine::skip_loop(uint32_t head, LoopState& st, const LoopPass& pass) {
    const uint64_t now = clock_.cycles();
    if (stop_cycle_ <= now || st.pass_cycles == 0)
        return false;
    // The passes that end before the next stop, less one: the one in which
    // something may change runs for real.
    const uint64_t fit = (stop_cycle_ - now) / st.pass_cycles;
    if (fit < 3)
        return false;
    uint64_t k = fit - 2;
    uint32_t counter = 0, step = 0;
    if (pass.counter_kind != LoopPass::Counter::None) {
        if (pass.counter_kind == LoopPass::Counter::Register) {
            counter = cpu_->reg(static_cast<Reg>(pass.counter_reg));
            step = pass.regs[pass.counter_reg].value;
        } else {
            std::memcpy(&counter, ram_.data() + (pass.counter_address - kRam.base), 4);
            step = pass.stores.at(pass.counter_address).first.value;
        }
        // Passes 0..k-1 are charged; each must take the analysed path.
        const uint64_t alike = loop_passes_alike(pass, counter, step, k + 1);
        if (alike < 3)
            return false;
        k = std::min(k, alike - 1);
    } else if (!pass.conditions.empty()) {
        return false;
    }
    // The state after the k-th pass: what the analysed pass leaves, with
    // the counter as it stands at the start of that pass.
    const uint32_t last = counter + static_cast<uint32_t>(k - 1) * step;
    for (unsigned r = 0; r < 15; ++r) {
        const uint32_t v = pass.regs[r].value + (pass.regs[r].counter ? last : 0);
        if (v != cpu_->reg(static_cast<Reg>(r)))
            cpu_->set_reg(static_cast<Reg>(r), v);
    }
    const uint32_t xpsr = cpu_->reg(Reg::XPSR);
    const uint32_t flags = pass.flags.at(last) & 0xF0000000u;
    if ((xpsr & 0xF0000000u) != flags)
        cpu_->set_reg(Reg::XPSR, (xpsr & 0x0FFFFFFFu) | flags);
    for (const auto& [address, v] : pass.stores) {
        const uint32_t value = v.first.value + (v.first.counter ? last : 0);
        std::memcpy(ram_.data() + (address - kRam.base), &value, v.second);
    }
    if (pass.counter_kind == LoopPass::Counter::Memory) {
        const uint32_t value = counter + static_cast<uint32_t>(k) * step;
        std::memcpy(ram_.data() + (pass.counter_address - kRam.base), &value, 4);
    } else if (pass.counter_kind == LoopPass::Counter::Register) {
        cpu_->set_reg(static_cast<Reg>(pass.counter_reg),
                      counter + static_cast<uint32_t>(k) * step);
    }
    if (block_observer_)
        if (const BlockInfo* bi = find_block(head))
            observe_block(head, bi->size, k * st.pass_instructions);
    const uint64_t cycles = k * st.pass_cycles;
    clock_.advance_cycles(cycles);
    if (bus_free_cycle_ > now - st.pass_cycles)
        bus_free_cycle_ += cycles;
    instructions_ += k * st.pass_instructions;
    skipped_instructions_ += k * st.pass_instructions;
    blocks_ += k * st.pass_blocks;
    st.skipped_cycles = cycles;
    st.skipped_instructions = k * st.pass_instructions;
    st.skipped_blocks = k * st.pass_blocks;
    return true;
}

bool Machine::loop_visit(uint32_t address, BlockInfo& bi) {
    if (!fast_forward_ || stepping_ || !watches_.empty())
        return true;
    LoopState& st = loops_[address];
    if (st.dead) {
        bi.flags &= static_cast<uint8_t>(~kLoopHead);
        return true;
    }
    const uint64_t cycles = clock_.cycles(), instructions = instructions_, blocks = blocks_;
    // What the pass since the last visit cost (without what was skipped).
    const uint64_t d_cycles = cycles - st.cycles - st.skipped_cycles;
    const uint64_t d_instructions = instructions - st.instructions - st.skipped_instructions;
    const uint64_t d_blocks = blocks - st.blocks - st.skipped_blocks;
    st.skipped_cycles = st.skipped_instructions = st.skipped_blocks = 0;
    auto record = [&] {
        st.cycles = clock_.cycles();
        st.instructions = instructions_;
        st.blocks = blocks_;
    };
    auto give_up_for_now = [&] {
        st.phase = LoopState::Phase::Fresh;
        st.failures = std::min<uint32_t>(st.failures + 1, 8);
        st.backoff = 1u << st.failures;
        record();
    };
    if (st.backoff) {
        --st.backoff;
        st.phase = LoopState::Phase::Fresh;
        record();
        return true;
    }
    for (uint32_t a : breakpoints_)
        if (a - address < 0x1000) { // a breakpoint near the loop: leave it alone
            record();
            return true;
        }
    auto pass = analyse_loop(address);
    if (!pass) {
        // Not a loop the interpreter can follow (or not one that only
        // waits); try again later, and stop trying after a while.
        if (++st.failures > 12) {
            st.dead = true;
            bi.flags &= static_cast<uint8_t>(~kLoopHead);
        } else {
            st.backoff = 1u << std::min<uint32_t>(st.failures, 8);
        }
        record();
        return true;
    }
    switch (st.phase) {
    case LoopState::Phase::Fresh:
        predict_loop(st, *pass);
        st.path = pass->blocks;
        st.phase = LoopState::Phase::Predicted;
        record();
        return true;
    case LoopState::Phase::Predicted:
        if (!loop_prediction_holds(st) || st.path != pass->blocks) {
            // The interpreter got it wrong, or the loop changed its path:
            // never fast-forward this one.
            st.dead = true;
            bi.flags &= static_cast<uint8_t>(~kLoopHead);
            record();
            return true;
        }
        st.pass_cycles = d_cycles;
        st.pass_instructions = d_instructions;
        st.pass_blocks = d_blocks;
        st.phase = LoopState::Phase::Known;
        break;
    case LoopState::Phase::Known:
        if (st.path != pass->blocks || d_cycles != st.pass_cycles ||
            d_instructions != st.pass_instructions) {
            predict_loop(st, *pass);
            st.path = pass->blocks;
            st.phase = LoopState::Phase::Predicted;
            record();
            return true;
        }
        break;
    }
    predict_loop(st, *pass);
    if (skip_loop(address, st, *pass))
        st.failures = 0;
    else
        give_up_for_now();
    // The pass now starting is charged as usual; the next visit measures
    // it against the prediction.
    st.cycles = clock_.cycles() - st.skipped_cycles;
    st.instructions = instructions_ - st.skipped_instructions;
    st.blocks = blocks_ - st.skipped_blocks;
    st.phase = LoopState::Phase::Known;
    return true;
}

} // namespace sim
