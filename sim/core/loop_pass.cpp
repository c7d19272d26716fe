/*
 * Interprets one pass of a loop in Thumb code without touching the machine, so that a caller can
 * tell what the pass leaves and how many further passes will go alike. A value is either a plain
 * number or "counter plus a constant", and a step that cannot be written that way ends the pass
 * with a reason. Each instruction goes from fetch through the IT condition to the 16-bit or 32-bit
 * decoder, and its effects gather in a LoopPass. Branches decided by the counter are kept there as
 * conditions, which loop_passes_alike later turns into a number of passes.
 */
#include "sim/core/loop_pass.h"

#include <algorithm>

namespace sim {

namespace {

// The flags sit at their xPSR positions, so an nzcv word compares directly with xpsr & 0xF0000000.
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// Flags of a - b as CMP and SUBS set them. For 5 - 5 the result is Z and C (0x60000000); for 0 - 1
// it is N alone (0x80000000).
uint32_t sub_flags(uint32_t a, uint32_t b) {
    const uint32_t r = a - b;
    uint32_t f = 0;
    if (r & 0x80000000u)
        f |= kN;
    if (r == 0)
        f |= kZ;
    // On ARM, C after a subtraction means "no borrow", so it is set when a >= b unsigned, the
    // opposite of a borrow flag.
    if (a >= b)
        f |= kC;
    // Signed overflow needs operands of different sign and a result whose sign differs from a.
    // 0x80000000 - 1 = 0x7FFFFFFF sets V.
    if (((a ^ b) & (a ^ r)) & 0x80000000u)
        f |= kV;
    return f;
}

uint32_t add_flags(uint32_t a, uint32_t b) {
    const uint32_t r = a + b;
    uint32_t f = 0;
    if (r & 0x80000000u)
        f |= kN;
    if (r == 0)
        f |= kZ;
    // A 32-bit sum that wrapped is smaller than either operand: 0xFFFFFFFF + 1 gives 0, which is
    // below a, so C is set.
    if (r < a)
        f |= kC;
    // Signed overflow needs operands of the same sign and a result of the other: 0x7FFFFFFF + 1 =
    // 0x80000000 sets N and V.
    if ((~(a ^ b) & (a ^ r)) & 0x80000000u)
        f |= kV;
    return f;
}

// Conditions come in pairs, the odd code being the inverse of the even one below it. The
// exceptions are 0xE and 0xF, which both pass here.
bool cond_passes(unsigned cond, uint32_t f) {
    const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
    switch (cond) {
    case 0x0:
        return z;
    case 0x1:
        return !z;
    case 0x2:
        return c;
    case 0x3:
        return !c;
    case 0x4:
        return n;
    case 0x5:
        return !n;
    case 0x6:
        return v;
    case 0x7:
        return !v;
    case 0x8:
        return c && !z;
    case 0x9:
        return !c || z;
    case 0xA:
        return n == v;
    case 0xB:
        return n != v;
    case 0xC:
        return !z && n == v;
    case 0xD:
        return z || n != v;
    default:
        return true;
    }
}

// ARM's modified immediate constant (ThumbExpandImm), with the carry it
// gives (when the rotation is used) or -1.
uint32_t expand_imm(uint32_t imm12, int& carry) {
    carry = -1;
    // With the top two bits clear there is no rotation: bits 9:8 choose how the byte is repeated,
    // and carry stays -1 so that C is kept. 0x1AB gives 0x00AB00AB.
    if ((imm12 >> 10) == 0) {
        const uint32_t b = imm12 & 0xFF;
        switch ((imm12 >> 8) & 3) {
        case 0:
            return b;
        case 1:
            return b | (b << 16);
        case 2:
            return (b << 8) | (b << 24);
        default:
            return b | (b << 8) | (b << 16) | (b << 24);
        }
    }
    // The top bit of the byte is implied, and its place in imm12 holds the lowest bit of the
    // rotation. 0x4FF gives 0xFF rotated right by 9, which is 0x7F800000 with carry 0.
    const uint32_t unrot = 0x80 | (imm12 & 0x7F);
    // One of the top two bits is set here, so rot is 8 to 31 and neither shift below reaches 32,
    // which C++ leaves undefined.
    const unsigned rot = (imm12 >> 7) & 0x1F;
    const uint32_t v = (unrot >> rot) | (unrot << (32 - rot));
    carry = static_cast<int>(v >> 31);
    return v;
}

// Shift by an immediate (DecodeImmShift + Shift_C); carry -1: unchanged.
uint32_t shift_imm(uint32_t v, unsigned type, unsigned amount, int& carry) {
    carry = -1;
    switch (type) {
    case 0: // LSL
        if (amount == 0)
            return v;
        // The carry is the last bit shifted out. 0x80000001 shifted left by 1 gives 2 with carry
        // 1. Amount 0 must return first, or this would shift by 32.
        carry = static_cast<int>((v >> (32 - amount)) & 1);
        return v << amount;
    case 1: // LSR (0 means 32)
        // Zero stands for 32 only in the immediate encodings. Callers that take the amount from a
        // register must handle 0 themselves, since there it means no shift.
        if (amount == 0) {
            carry = static_cast<int>(v >> 31);
            return 0;
        }
        carry = static_cast<int>((v >> (amount - 1)) & 1);
        return v >> amount;
    case 2: // ASR (0 means 32)
        if (amount == 0) {
            carry = static_cast<int>(v >> 31);
            return (v & 0x80000000u) ? 0xFFFFFFFFu : 0;
        }
        carry = static_cast<int>((v >> (amount - 1)) & 1);
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
    default: // ROR (0 means RRX: not supported by the caller)
        carry = static_cast<int>((v >> (amount - 1)) & 1);
        return (v >> amount) | (v << (32 - amount));
    }
}

// Runs a single pass and fills the LoopPass it was given. In a LoopValue with counter set, value
// is the offset from the counter at the start of the pass; otherwise it is the number itself. An
// object serves one run, because the sets of written registers and flags are not reset.
class Interpreter {
public:
    Interpreter(LoopMemory& mem, const LoopStart& start, uint32_t head, LoopPass& out)
        : mem_(mem), head_(head), out_(out) {
        for (int r = 0; r < 16; ++r)
            out_.regs[r] = LoopValue{start.regs[r], false};
        out_.flags.nzcv = start.xpsr & 0xF0000000u;
        // The xPSR holds the IT state in two pieces: its upper six bits in 15:10 and its lower two
        // in 26:25. Joining them lets a pass start inside an IT block.
        it_ = static_cast<uint8_t>(((start.xpsr >> 8) & 0xFC) | ((start.xpsr >> 25) & 3));
        pc_ = head;
        // The counter register starts as "counter + 0". After SUBS #1 it reads {0xFFFFFFFF,
        // counter}, that is, counter - 1.
        if (out_.counter_kind == LoopPass::Counter::Register)
            out_.regs[out_.counter_reg] = LoopValue{0, true};
    }

    void run() {
        out_.blocks.push_back(head_);
        bool first = true;
        while (out_.ok) {
            // The PC equals head before the first step too, hence the flag. A return to head
            // inside an IT block does not end the pass, since the instruction there would run
            // under a condition it did not have at the start.
            if (!first && pc_ == head_ && it_ == 0)
                return;
            first = false;
            // Bounds a pass that never returns to head, such as one caught in an inner loop. IT
            // instructions and those an IT block skips count as steps too.
            if (++out_.steps > kLoopMaxSteps)
                return fail("the pass is too long");
            step();
        }
    }

private:
    LoopValue& R(unsigned n) {
        // A register the pass reads before writing is an input: conservative
        // (any use counts as a read).
        if (!(written_ & (1u << n)))
            out_.inputs |= static_cast<uint16_t>(1u << n);
        return out_.regs[n];
    }
    // Once flags have been written in the pass, evaluate no longer reports them as an input from
    // the previous pass.
    void set_flags(const LoopFlags& f) {
        flags_written_ = true;
        out_.flags = f;
    }
    // Operands must be fetched through R before the result is set. The other way round, ADDS r0,
    // #1 would look as if it did not depend on the r0 of the pass before.
    void set(unsigned n, const LoopValue& v) {
        written_ |= static_cast<uint16_t>(1u << n);
        out_.regs[n] = v;
    }
    // Keeps the first reason; later failures in the same instruction do not replace it. It does
    // not unwind: callers return by themselves, and run stops when it sees ok cleared.
    void fail(const char* why) {
        if (out_.ok) {
            out_.ok = false;
            out_.why = why;
        }
    }
    // Guards operations whose result on the counter would not have the form counter plus constant.
    // It records the failure itself, so a caller just returns on false.
    bool known(const LoopValue& v, const char* what) {
        if (v.counter)
            fail(what);
        return !v.counter;
    }

    // The condition of the instruction about to execute (IT block) and
    // advancing the IT state.
    bool condition_now() {
        if (it_ == 0)
            return true;
        const unsigned cond = it_ >> 4;
        const bool pass = evaluate(cond);
        // The upper bits give the condition and the lower ones say how much of the block is left.
        // For ITE EQ, 0x0C runs one instruction under EQ, becomes 0x18, runs the next under NE,
        // and then drops to 0.
        if ((it_ & 7) == 0)
            it_ = 0;
        else
            it_ = static_cast<uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
        return pass;
    }

    bool evaluate(unsigned cond) {
        if (cond >= 0xE)
            return true;
        // The decision rests on flags left from before the pass, so the caller has to check that
        // the pass ends with the same ones.
        if (!flags_written_)
            out_.flags_input = true;
        const LoopFlags& f = out_.flags;
        if (!f.symbolic)
            return cond_passes(cond, f.nzcv);
        // The outcome is worked out with the counter as it stands now, and the comparison is
        // saved. It holds for later passes only as far as loop_passes_alike finds that its flags
        // do not change.
        const bool pass = cond_passes(cond, f.at(counter_now()));
        out_.conditions.push_back({f, cond, pass});
        return pass;
    }

    uint32_t counter_now() const { return counter_value_; }

    void set_flags_sub(const LoopValue& a, uint32_t b) {
        // With the counter on the left the flags cannot be fixed, so both sides of the comparison
        // are kept. With the register at counter - 1, CMP #0 stores a = 0xFFFFFFFF and b = 0; for
        // a counter of 5, at() then gives the flags of 4 - 0.
        if (a.counter) {
            set_flags(LoopFlags{true, 0, a.value, b});
        } else {
            set_flags(LoopFlags{false, sub_flags(a.value, b), 0, 0});
        }
    }
    void set_nz(uint32_t r, int carry = -1) {
        uint32_t f = out_.flags.nzcv;
        if (out_.flags.symbolic) {
            // C (unless the instruction sets it) and V come through from a
            // comparison with the counter: they are taken as they are now,
            // on the condition that they stay so over the passes skipped.
            f = out_.flags.at(counter_now());
            // Conditions 6 and 7 test V, and 2 and 3 test C. The one that is true now is recorded,
            // which ties the skipped passes to the flag value copied into f.
            out_.conditions.push_back({out_.flags, (f & kV) ? 0x6u : 0x7u, true});
            if (carry < 0)
                out_.conditions.push_back({out_.flags, (f & kC) ? 0x2u : 0x3u, true});
        }
        f &= ~(kN | kZ);
        if (r & 0x80000000u)
            f |= kN;
        if (r == 0)
            f |= kZ;
        if (carry >= 0)
            f = (f & ~kC) | (carry ? kC : 0);
        // The result is a known number, so the flags become concrete again, even when they came
        // from a comparison with the counter.
        set_flags(LoopFlags{false, f, 0, 0});
    }

    // --- memory ---
    bool read(uint32_t address, unsigned size, LoopValue& v) {
        // Looks first at what this pass stored, so that a load after a store sees the new value
        // and the word is not counted as an input.
        auto it = out_.stores.find(address);
        if (it != out_.stores.end()) {
            if (it->second.second != size)
                return fail("a load of part of what the pass stored"), false;
            v = it->second.first;
            return true;
        }
        // Joining bytes from a store with bytes from memory is not modelled, so a partial overlap
        // ends the pass. A word stored at 0x100 and a load at 0x102 is such a case.
        for (const auto& [a, sv] : out_.stores)
            if (address < a + sv.second && a < address + size)
                return fail("a load overlapping what the pass stored"), false;
        if (out_.counter_kind == LoopPass::Counter::Memory && address == out_.counter_address) {
            if (size != 4)
                return fail("a narrow load of the counter"), false;
            // The counter is handed out as offset 0, not as its present number, so whatever is
            // computed from it stays valid for later passes.
            v = LoopValue{0, true};
            return true;
        }
        if (out_.counter_kind == LoopPass::Counter::Memory && address < out_.counter_address + 4 &&
            out_.counter_address < address + size)
            return fail("a load overlapping the counter"), false;
        // Records a RAM location read before the pass stored to it. If the pass changes it
        // afterwards, the next pass would start from other data, and the caller checks for that.
        if (mem_.storable(address, size))
            out_.memory_inputs[address] = size;
        uint32_t x = 0;
        if (!mem_.load(address, size, x))
            return fail("a load the pass may not make (a peripheral register with side "
                        "effects, or no memory)"),
                   false;
        v = LoopValue{x, false};
        return true;
    }

    bool write(uint32_t address, unsigned size, const LoopValue& v) {
        // Sizes are powers of two, so size - 1 masks the low address bits: 0x1002 & 3 is 2, which
        // rejects a word store there.
        if ((address & (size - 1)) != 0)
            return fail("an unaligned store"), false;
        if (!mem_.storable(address, size))
            return fail("a store outside RAM"), false;
        // A byte or halfword of the counter is not counter plus a constant, as it wraps at 256 or
        // 65536.
        if (v.counter && size != 4)
            return fail("a narrow store of the counter"), false;
        for (auto it = out_.stores.begin(); it != out_.stores.end();) {
            if (it->first != address && address < it->first + it->second.second &&
                it->first < address + size)
                return fail("stores that overlap"), false;
            ++it;
        }
        // Cuts a narrow value to the bytes that reach memory. A later load from the map, or a
        // comparison with RAM, must not see the upper bits of the register.
        LoopValue stored = v;
        if (!v.counter && size < 4)
            stored.value &= size == 1 ? 0xFFu : 0xFFFFu;
        out_.stores[address] = {stored, size};
        return true;
    }

    // Addresses must be plain numbers: one that moved with the counter would touch a different
    // location on each pass. Negative offsets work because the unsigned sum wraps.
    bool address_of(const LoopValue& base, int32_t offset, uint32_t& address) {
        if (!known(base, "an address that depends on the counter"))
            return false;
        address = base.value + static_cast<uint32_t>(offset);
        return true;
    }

    LoopValue extend(uint32_t raw, unsigned size, bool sign) {
        if (size == 1)
            return {sign ? static_cast<uint32_t>(static_cast<int8_t>(raw)) : (raw & 0xFF), false};
        if (size == 2)
            return {sign ? static_cast<uint32_t>(static_cast<int16_t>(raw)) : (raw & 0xFFFF),
                    false};
        return {raw, false};
    }

    void load_into(unsigned rt, uint32_t address, unsigned size, bool sign) {
        LoopValue v;
        if (!read(address, size, v))
            return;
        // A value holding the counter is a full word and needs no extension. Sending it through
        // extend would drop the counter mark and leave only the offset.
        if (!v.counter)
            v = extend(v.value, size, sign);
        else if (size != 4 || sign)
            return fail("a narrow load of the counter");
        if (rt == 15)
            return branch_to(v, true);
        set(rt, v);
    }

    void branch_to(const LoopValue& target, bool exchange) {
        if (!known(target, "a branch to an address that depends on the counter"))
            return;
        uint32_t t = target.value;
        if (exchange) {
            // Bit 0 of an interworking target selects Thumb state. It is a state bit, not part of
            // the address, and is removed before the PC is set.
            if (!(t & 1))
                return fail("a branch to ARM state");
            // Values in this range are EXC_RETURN codes on a Cortex-M, not addresses. Loading one
            // into the PC would unstack an exception frame, which the pass does not model.
            if (t >= 0xF0000000u)
                return fail("an exception return");
        }
        pc_ = t & ~1u;
        // Tells step that the PC is already set and that the target belongs in the path of blocks.
        jumped_ = true;
    }

    // --- arithmetic on values that may hold the counter ---
    LoopValue add(const LoopValue& a, const LoopValue& b) {
        // Two counters would make twice the counter, and LoopValue has no factor, only an offset.
        if (a.counter && b.counter) {
            fail("the counter added to itself");
            return {};
        }
        return {a.value + b.value, a.counter || b.counter};
    }
    LoopValue sub(const LoopValue& a, const LoopValue& b) {
        // Subtracting the counter would give it a negative sign, which LoopValue cannot express.
        // The counter may only stand on the left.
        if (b.counter) {
            fail("the counter subtracted");
            return {};
        }
        return {a.value - b.value, a.counter};
    }

    void step();
    void step16(uint16_t h);
    void step32(uint16_t a, uint16_t b);
    void data_processing(unsigned op, unsigned rd, const LoopValue& n, uint32_t m, bool s,
                         int carry);
    void multiple(unsigned rn, uint16_t list, bool decrement_before, bool load, bool wb);
    void single(uint16_t a, uint16_t b);

    LoopMemory& mem_;
    uint32_t head_;
    LoopPass& out_;
    uint32_t pc_ = 0;
    uint8_t it_ = 0;
    // Whether the current instruction is in an IT block. step takes it before condition_now
    // advances the state, or the last instruction of a block would seem to be outside and would
    // set flags.
    bool in_it_ = false;
    uint16_t written_ = 0;
    bool flags_written_ = false;
    bool jumped_ = false;

public:
    uint32_t counter_value_ = 0; // the concrete counter at the pass start
};

void Interpreter::step() {
    const uint8_t* code = mem_.code(pc_);
    if (!code)
        return fail("no code at the PC");
    const uint16_t a = static_cast<uint16_t>(code[0] | (code[1] << 8));
    const unsigned top5 = a >> 11;
    // These three values of the top five bits mark the first half of a 32-bit instruction;
    // anything else is a complete 16-bit one.
    const bool wide = top5 == 0x1D || top5 == 0x1E || top5 == 0x1F;
    const uint32_t at = pc_;
    jumped_ = false;
    // With a zero low nibble the same opcode is a hint such as NOP, which goes through step16.
    if ((a & 0xFF00) == 0xBF00 && (a & 0xF)) { // IT (executes unconditionally)
        if (it_ != 0)
            return fail("IT inside an IT block");
        it_ = static_cast<uint8_t>(a & 0xFF);
        pc_ += 2;
        return;
    }
    in_it_ = it_ != 0;
    // The IT state has to advance for a skipped instruction as well, so this runs before the
    // decision to execute.
    const bool execute = condition_now();
    if (!out_.ok)
        return;
    if (execute) {
        if (wide)
            step32(a, static_cast<uint16_t>(code[2] | (code[3] << 8)));
        else
            step16(a);
    }
    // A skipped instruction still takes up its full length, so the PC moves by 4 or 2 either way.
    // A taken branch is recorded even when it leads back to head, so a loop of one block has the
    // path {head, head}.
    if (!jumped_)
        pc_ = at + (wide ? 4 : 2);
    else
        out_.blocks.push_back(pc_);
}

void Interpreter::step16(uint16_t h) {
    const unsigned r0 = h & 7, r3 = (h >> 3) & 7, r6 = (h >> 6) & 7, r8 = (h >> 8) & 7;
    // Outside an IT block the 16-bit data-processing instructions set the
    // flags; inside one they do not.
    const bool sets = !in_it_;
    const unsigned top5 = h >> 11;
    switch (top5) {
    case 0x00:
    case 0x01:
    case 0x02: { // LSL, LSR, ASR #imm
        // A copy, not a reference: R returns the register itself, and set(r0) would change the
        // operand under a reference when both are the same register.
        const LoopValue m = R(r3);
        if (!known(m, "a shift of the counter"))
            return;
        const unsigned type = top5;
        unsigned amount = (h >> 6) & 0x1F;
        // A left shift by 0 is the plain move. It leaves C alone and can skip shift_imm.
        if (type == 0 && amount == 0) { // MOVS
            set(r0, m);
            if (sets)
                set_nz(m.value);
            return;
        }
        int carry = -1;
        const uint32_t r = shift_imm(m.value, type, amount, carry);
        set(r0, {r, false});
        if (sets)
            set_nz(r, carry);
        return;
    }
    case 0x03: { // ADD/SUB register or 3-bit immediate
        const bool imm = h & 0x400, subtract = h & 0x200;
        const LoopValue n = R(r3);
        const LoopValue m = imm ? LoopValue{r6, false} : R(r6);
        if (subtract) {
            const LoopValue r = sub(n, m);
            if (sets)
                set_flags_sub(n, m.value);
            set(r0, r);
        } else {
            const LoopValue r = add(n, m);
            if (sets) {
                // LoopFlags can only describe the flags of a subtraction. ADDS on the counter is
                // therefore refused, while an ADD that sets no flags is followed.
                if (n.counter || m.counter)
                    return fail("flags of an addition to the counter");
                set_flags(LoopFlags{false, add_flags(n.value, m.value), 0, 0});
            }
            set(r0, r);
        }
        return;
    }
    case 0x04: // MOVS #imm8
        set(r8, {h & 0xFFu, false});
        if (sets)
            set_nz(h & 0xFFu);
        return;
    case 0x05: // CMP #imm8
        // A comparison sets the flags inside an IT block too, so it does not look at `sets`.
        set_flags_sub(R(r8), h & 0xFFu);
        return;
    case 0x06: { // ADDS #imm8
        const LoopValue n = R(r8);
        if (sets) {
            if (n.counter)
                return fail("flags of an addition to the counter");
            set_flags(LoopFlags{false, add_flags(n.value, h & 0xFFu), 0, 0});
        }
        set(r8, add(n, {h & 0xFFu, false}));
        return;
    }
    case 0x07: { // SUBS #imm8
        const LoopValue n = R(r8);
        if (sets)
            set_flags_sub(n, h & 0xFFu);
        set(r8, sub(n, {h & 0xFFu, false}));
        return;
    }
    case 0x08: {
        if ((h & 0xFC00) == 0x4000) { // data processing, register
            const unsigned op = (h >> 6) & 0xF;
            const LoopValue dn = R(r0), m = R(r3);
            // Handled before the check below, because a comparison is the one operation in this
            // group that may have the counter as its left operand.
            if (op == 0xA) // CMP
                return known(m, "a comparison with the counter") ? set_flags_sub(dn, m.value)
                                                                 : void();
            if (!known(dn, "arithmetic on the counter") || !known(m, "arithmetic on the counter"))
                return;
            uint32_t r = 0;
            int carry = -1;
            bool write = true;
            switch (op) {
            case 0x0:
                r = dn.value & m.value;
                break;
            case 0x1:
                r = dn.value ^ m.value;
                break;
            case 0x2:
            case 0x3:
            case 0x4: { // LSL, LSR, ASR by register
                // A register shift uses the low byte of the register. Zero must not reach
                // shift_imm, where LSR and ASR take it as 32; op - 2 maps opcodes 2 to 4 onto its
                // types 0 to 2.
                const unsigned amount = m.value & 0xFF;
                if (amount == 0)
                    r = dn.value;
                else if (amount >= 32)
                    return fail("a shift by 32 or more");
                else
                    r = shift_imm(dn.value, op - 2, amount, carry);
                break;
            }
            case 0x8: // TST
                r = dn.value & m.value;
                write = false;
                break;
            case 0x9: // RSB #0
                set_flags(LoopFlags{false, sub_flags(0, m.value), 0, 0});
                set(r0, {0 - m.value, false});
                return;
            case 0xB: // CMN
                set_flags(LoopFlags{false, add_flags(dn.value, m.value), 0, 0});
                return;
            case 0xC:
                r = dn.value | m.value;
                break;
            case 0xD:
                r = dn.value * m.value;
                break;
            case 0xE:
                r = dn.value & ~m.value;
                break;
            case 0xF:
                r = ~m.value;
                break;
            default:
                return fail("ADC, SBC or ROR");
            }
            if (write)
                set(r0, {r, false});
            // TST clears `write` and has to set flags even inside an IT block, where the other
            // operations here leave them as they are.
            if (sets || !write)
                set_nz(r, carry);
            return;
        }
        const unsigned op = (h >> 8) & 3;
        const unsigned rd = ((h >> 4) & 8) | r0;
        const unsigned rm = (h >> 3) & 0xF;
        LoopValue m = R(rm);
        // The entry for r15 still holds the head of the loop. Read as an operand, the PC is the
        // address of the current instruction plus 4.
        if (rm == 15)
            m = {pc_ + 4, false};
        if (op == 0) { // ADD (high registers)
            if (rd == 15)
                return fail("an ADD to the PC");
            set(rd, add(R(rd), m));
            return;
        }
        if (op == 1) // CMP (high registers)
            return known(m, "a comparison with the counter") ? set_flags_sub(R(rd), m.value)
                                                             : void();
        if (op == 2) { // MOV
            if (rd == 15)
                return branch_to(m, false);
            set(rd, m);
            return;
        }
        // BX, BLX
        if (h & 0x80) {
            set(14, {(pc_ + 2) | 1u, false});
        }
        // m was copied before LR was written, so BLX LR jumps to the old LR.
        return branch_to(m, true);
    }
    case 0x09: { // LDR literal
        // The base is the PC rounded down to a word. At 0x102 it is 0x106 & ~3 = 0x104, so an
        // offset field of 1 loads from 0x108.
        const uint32_t address = ((pc_ + 4) & ~3u) + (h & 0xFFu) * 4;
        return load_into(r8, address, 4, false);
    }
    case 0x0A:
    case 0x0B: { // load/store register offset
        const unsigned op = (h >> 9) & 7;
        // Both tables are indexed by op. Values 0 to 2 are the stores; 3 and 7 are the loads that
        // extend the sign.
        static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        static constexpr bool kSign[8] = {false, false, false, true, false, false, false, true};
        const LoopValue m = R(r6);
        if (!known(m, "an address that depends on the counter"))
            return;
        uint32_t address = 0;
        if (!address_of(R(r3), static_cast<int32_t>(m.value), address))
            return;
        if (op <= 2)
            return void(write(address, kSize[op], R(r0)));
        return load_into(r0, address, kSize[op], kSign[op]);
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11: { // LDR/STR(B/H) immediate
        unsigned size = 4, scale = 4;
        if (top5 >= 0x10) {
            size = scale = 2;
        } else if (h & 0x1000) {
            size = scale = 1;
        }
        const bool load = h & 0x800;
        uint32_t address = 0;
        if (!address_of(R(r3), static_cast<int32_t>(((h >> 6) & 0x1F) * scale), address))
            return;
        if (load)
            return load_into(r0, address, size, false);
        return void(write(address, size, R(r0)));
    }
    case 0x12:
    case 0x13: { // SP-relative
        uint32_t address = 0;
        if (!address_of(R(13), static_cast<int32_t>((h & 0xFF) * 4), address))
            return;
        if (h & 0x800)
            return load_into(r8, address, 4, false);
        return void(write(address, 4, R(r8)));
    }
    case 0x14: // ADR
        set(r8, {((pc_ + 4) & ~3u) + (h & 0xFFu) * 4, false});
        return;
    case 0x15: // ADD Rd, SP, #imm
        set(r8, add(R(13), {(h & 0xFFu) * 4, false}));
        return;
    case 0x16:
    case 0x17: {
        if ((h & 0xFF00) == 0xBF00) {       // hints (IT handled above)
            if (h == 0xBF00 || h == 0xBF10) // NOP, YIELD
                return;
            // These wait for or signal events outside the pass, so their effect cannot be worked
            // out from registers and memory.
            return fail("WFI, WFE or SEV");
        }
        if ((h & 0xFF00) == 0xB000) { // ADD/SUB SP, #imm
            const uint32_t imm = (h & 0x7F) * 4;
            set(13, (h & 0x80) ? sub(R(13), {imm, false}) : add(R(13), {imm, false}));
            return;
        }
        if ((h & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
            const LoopValue m = R(r3);
            if (!known(m, "an extension of the counter"))
                return;
            static constexpr bool kSigned[4] = {true, true, false, false};
            static constexpr unsigned kSz[4] = {2, 1, 2, 1};
            const unsigned op = (h >> 6) & 3;
            set(r0, extend(m.value, kSz[op], kSigned[op]));
            return;
        }
        if ((h & 0xF500) == 0xB100) { // CBZ, CBNZ
            const LoopValue n = R(r0);
            const bool nonzero = h & 0x800;
            bool is_zero;
            if (n.counter) {
                // Compares with 0 in a flags object of its own, since CBZ and CBNZ leave the real
                // flags unchanged. The outcome is recorded as condition 0 (EQ) or 1 (NE) with the
                // result it gives now.
                LoopFlags f{true, 0, n.value, 0};
                const bool z = f.at(counter_now()) & kZ;
                out_.conditions.push_back({f, nonzero ? 1u : 0u, nonzero ? !z : z});
                is_zero = z;
            } else {
                is_zero = n.value == 0;
            }
            // CBZ has nonzero false and jumps when the value is zero; CBNZ is the reverse. One
            // comparison covers both.
            if (is_zero != nonzero) {
                const uint32_t off = (((h >> 9) & 1) << 6) | (((h >> 3) & 0x1F) << 1);
                branch_to({(pc_ + 4 + off) | 1u, false}, false);
            }
            return;
        }
        if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) { // PUSH, POP
            const bool pop = h & 0x800;
            uint16_t list = h & 0xFF;
            // The extra bit of the encoding means LR for PUSH and PC for POP, so a POP can end in
            // a branch.
            if (h & 0x100)
                list |= pop ? 0x8000 : 0x4000;
            return multiple(13, list, !pop, pop, true);
        }
        return fail("a miscellaneous instruction the pass does not know");
    }
    case 0x18:
    case 0x19: { // STMIA/LDMIA
        const bool load = top5 == 0x19;
        const uint16_t list = h & 0xFF;
        // When LDMIA loads its own base register, the loaded value stays and there is no
        // write-back. STMIA writes the base back in each case.
        return multiple(r8, list, false, load, !(load && (list & (1u << r8))));
    }
    case 0x1A:
    case 0x1B: {
        const unsigned cond = (h >> 8) & 0xF;
        if (cond >= 0xE)
            return fail("UDF or SVC");
        if (evaluate(cond)) {
            int32_t off = static_cast<int8_t>(h & 0xFF) * 2;
            branch_to({(pc_ + 4 + static_cast<uint32_t>(off)) | 1u, false}, false);
        }
        return;
    }
    case 0x1C: {
        int32_t off = h & 0x7FF;
        // Sign-extends the 11-bit field. 0x7FE becomes -2, or -4 bytes, which with the PC at +4 is
        // a branch to itself.
        if (off & 0x400)
            off -= 0x800;
        branch_to({(pc_ + 4 + static_cast<uint32_t>(off * 2)) | 1u, false}, false);
        return;
    }
    default:
        return fail("an instruction the pass does not know");
    }
}

// LDM/STM/PUSH/POP: registers in increasing order at increasing addresses;
// PUSH and STMDB start 4 x count below the base.
void Interpreter::multiple(unsigned rn, uint16_t list, bool decrement_before, bool load, bool wb) {
    unsigned count = 0;
    for (unsigned r = 0; r < 16; ++r)
        count += (list >> r) & 1;
    uint32_t base = 0;
    if (!address_of(R(rn), 0, base))
        return;
    // The lowest register goes to the lowest address in both directions. Pushing three registers
    // from 0x20001000 starts at 0x20000FF4, and that is also the final SP.
    uint32_t address = decrement_before ? base - 4 * count : base;
    const uint32_t final_base = decrement_before ? base - 4 * count : base + 4 * count;
    // A loaded PC is held back until the other registers and the base are written, so the branch
    // comes last.
    LoopValue pc_value{};
    bool load_pc = false;
    for (unsigned r = 0; r < 16 && out_.ok; ++r) {
        if (!((list >> r) & 1))
            continue;
        if (load) {
            LoopValue v;
            if (!read(address, 4, v))
                return;
            if (r == 15) {
                pc_value = v;
                load_pc = true;
            } else {
                set(r, v);
            }
        } else {
            if (!write(address, 4, R(r)))
                return;
        }
        address += 4;
    }
    if (wb)
        set(rn, {final_base, false});
    if (load_pc)
        branch_to(pc_value, true);
}

// The 32-bit data-processing operations (modified immediate and shifted
// register forms share the opcode numbering).
void Interpreter::data_processing(unsigned op, unsigned rd, const LoopValue& n, uint32_t m, bool s,
                                  int carry) {
    // m is a plain number by now; only n may be the counter, and only ADD, SUB and CMP let it
    // through.
    switch (op) {
    case 0x8: // ADD (CMN when rd = 15 and S)
        if (rd == 15 && s) {
            if (!known(n, "CMN with the counter"))
                return;
            set_flags(LoopFlags{false, add_flags(n.value, m), 0, 0});
            return;
        }
        if (s) {
            if (n.counter)
                return fail("flags of an addition to the counter");
            set_flags(LoopFlags{false, add_flags(n.value, m), 0, 0});
        }
        set(rd, add(n, {m, false}));
        return;
    case 0xD: // SUB (CMP when rd = 15 and S)
        if (rd == 15 && s)
            return set_flags_sub(n, m);
        // The flags come from n and m as they were before the instruction. n is a reference that
        // may name rd itself, so they must be set before rd is written.
        if (s)
            set_flags_sub(n, m);
        set(rd, sub(n, {m, false}));
        return;
    case 0x2: // ORR, MOV when rn = 15 (handled by the caller passing n = 0)
    case 0x3: // ORN, MVN
    case 0x0: // AND, TST
    case 0x1: // BIC
    case 0x4: // EOR, TEQ
    {
        if (!known(n, "logic on the counter"))
            return;
        uint32_t r = 0;
        switch (op) {
        case 0x0:
            r = n.value & m;
            break;
        case 0x1:
            r = n.value & ~m;
            break;
        case 0x2:
            r = n.value | m;
            break;
        case 0x3:
            r = n.value | ~m;
            break;
        default:
            r = n.value ^ m;
            break;
        }
        // With rd = 15 and S set, AND is TST and EOR is TEQ: only the flags change, and r15 must
        // not be written.
        const bool test = (op == 0x0 || op == 0x4) && rd == 15 && s;
        if (!test)
            set(rd, {r, false});
        if (s)
            set_nz(r, carry);
        return;
    }
    case 0xE: // RSB
        if (!known(n, "RSB of the counter"))
            return;
        if (s)
            set_flags(LoopFlags{false, sub_flags(m, n.value), 0, 0});
        set(rd, {m - n.value, false});
        return;
    default:
        return fail("ADC, SBC or a reserved data-processing operation");
    }
}

// Load/store single data item (hw1 = 1111 100x xxxx nnnn).
void Interpreter::single(uint16_t a, uint16_t b) {
    const unsigned rn = a & 0xF, rt = b >> 12;
    const bool load = a & 0x10, sign = a & 0x100;
    const unsigned sz = (a >> 5) & 3;
    if (sz == 3)
        return fail("a reserved load/store");
    const unsigned size = 1u << sz;
    // A narrow load into r15 encodes a preload hint. It changes no register and counts as no
    // memory input.
    if (load && rt == 15 && size < 4)
        return; // PLD/PLI: hints
    uint32_t address = 0;
    bool wb = false;
    uint32_t wb_value = 0;
    if (rn == 15) {
        if (!load)
            return fail("a store relative to the PC");
        const uint32_t base = (pc_ + 4) & ~3u;
        const uint32_t imm = b & 0xFFF;
        // Literal loads have a separate add/subtract bit, with the offset held as a magnitude of
        // up to 4095.
        address = (a & 0x80) ? base + imm : base - imm;
    } else if (a & 0x80) {
        if (!address_of(R(rn), static_cast<int32_t>(b & 0xFFF), address))
            return;
    } else if ((b & 0x0FC0) == 0) {
        const LoopValue m = R(b & 0xF);
        if (!known(m, "an index that depends on the counter"))
            return;
        if (!address_of(R(rn), static_cast<int32_t>(m.value << ((b >> 4) & 3)), address))
            return;
    } else if (b & 0x0800) {
        // P applies the offset before the access, U adds instead of subtracting, and W writes the
        // new address back. Without P the access uses the old base, and the base is updated
        // afterwards.
        const bool p = b & 0x400, u = b & 0x200, w = b & 0x100;
        const int32_t imm = u ? (b & 0xFF) : -static_cast<int32_t>(b & 0xFF);
        uint32_t base = 0;
        if (!address_of(R(rn), 0, base))
            return;
        address = p ? base + static_cast<uint32_t>(imm) : base;
        if ((w || !p) && (b & 0x0F00) != 0x0E00) {
            wb = true;
            wb_value = base + static_cast<uint32_t>(imm);
        }
    } else {
        return fail("a load/store form the pass does not know");
    }
    if (load) {
        load_into(rt, address, size, sign);
    } else {
        if (sign)
            return fail("a reserved store");
        // The value is read before the write-back below, so a store sees its registers as they
        // were before the base moves.
        write(address, size, R(rt));
    }
    if (wb)
        set(rn, {wb_value, false});
}

void Interpreter::step32(uint16_t a, uint16_t b) {
    const unsigned op1 = (a >> 11) & 3;
    const unsigned rd = (b >> 8) & 0xF, rn = a & 0xF;
    if (op1 == 1) {
        if ((a & 0x0640) == 0x0000) { // LDM/STM
            const unsigned op = (a >> 7) & 3;
            // Of the four modes, 1 ascends from the base and 2 descends to start below it.
            if (op != 1 && op != 2)
                return fail("SRS or RFE");
            const bool load = a & 0x10, w = a & 0x20;
            return multiple(rn, b, op == 2, load, w);
        }
        if ((a & 0x0600) == 0x0200) { // data processing, shifted register
            const unsigned op = (a >> 5) & 0xF;
            const bool s = a & 0x10;
            const unsigned type = (b >> 4) & 3;
            // The shift amount is split in the encoding: three bits at 14:12 and two at 7:6.
            // Fields 2 and 1 make 2 * 4 + 1 = 9.
            const unsigned amount = ((b >> 10) & 0x1C) | ((b >> 6) & 3);
            if (type == 3 && amount == 0)
                return fail("RRX");
            LoopValue m = R(b & 0xF);
            int carry = -1;
            // LSL by 0 is no shift, so the counter may pass through unchanged. The other types are
            // not exempt at 0, where LSR and ASR mean 32.
            if (amount != 0 || type != 0) {
                if (!known(m, "a shift of the counter"))
                    return;
                m = {shift_imm(m.value, type, amount, carry), false};
            }
            if ((op == 0x2 || op == 0x3) && rn == 15) { // MOV, MVN (register)
                if (op == 0x3) {
                    if (!known(m, "MVN of the counter"))
                        return;
                    m.value = ~m.value;
                }
                set(rd, m);
                if (s) {
                    if (m.counter)
                        return fail("flags of the counter moved");
                    set_nz(m.value, carry);
                }
                return;
            }
            if (m.counter) {
                // Addition gives the same result in either order, so a plain ADD can take the
                // counter as its second operand. It must set no flags and have no counter in rn as
                // well.
                if (op == 0x8 && !s && !R(rn).counter) {
                    set(rd, add(R(rn), m));
                    return;
                }
                return fail("an operation with the counter as second operand");
            }
            return data_processing(op, rd, R(rn), m.value, s, carry);
        }
        return fail("a coprocessor, dual or exclusive instruction");
    }
    if (op1 == 2) {
        if (!(b & 0x8000)) {
            if (!(a & 0x0200)) { // modified immediate
                const unsigned op = (a >> 5) & 0xF;
                const bool s = a & 0x10;
                int carry = -1;
                // Puts the 12 bits together from three fields: bit 10 of the first half goes to
                // bit 11, bits 14:12 of the second to 10:8, and its low byte stays.
                const uint32_t imm =
                    expand_imm(((a & 0x400u) << 1) | ((b & 0x7000u) >> 4) | (b & 0xFFu), carry);
                if ((op == 0x2 || op == 0x3) && rn == 15) { // MOV, MVN
                    const uint32_t v = op == 0x3 ? ~imm : imm;
                    set(rd, {v, false});
                    if (s)
                        set_nz(v, carry);
                    return;
                }
                return data_processing(op, rd, R(rn), imm, s, carry);
            }
            // plain binary immediate
            const unsigned op = (a >> 4) & 0x1F;
            const uint32_t imm12 = ((a & 0x400u) << 1) | ((b & 0x7000u) >> 4) | (b & 0xFFu);
            if (op == 0x00) { // ADDW
                set(rd, add(rn == 15 ? LoopValue{(pc_ + 4) & ~3u, false} : R(rn), {imm12, false}));
                return;
            }
            if (op == 0x0A) { // SUBW
                set(rd, sub(rn == 15 ? LoopValue{(pc_ + 4) & ~3u, false} : R(rn), {imm12, false}));
                return;
            }
            if (op == 0x04) { // MOVW
                set(rd, {imm12 | ((a & 0xFu) << 12), false});
                return;
            }
            if (op == 0x0C) { // MOVT
                // MOVT replaces only the upper half, so rd is an input as well as the result. A
                // MOVW to the same register earlier in the pass makes it a known value.
                const LoopValue d = R(rd);
                if (!known(d, "MOVT on the counter"))
                    return;
                set(rd, {(d.value & 0xFFFF) | ((imm12 | ((a & 0xFu) << 12)) << 16), false});
                return;
            }
            if (op == 0x1C) { // UBFX
                const LoopValue n = R(rn);
                if (!known(n, "a bit field of the counter"))
                    return;
                const unsigned lsb = ((b >> 10) & 0x1C) | ((b >> 6) & 3);
                // The field holds the width less one, so 32 is possible; the mask treats it apart
                // because shifting a 32-bit value by 32 is undefined.
                const unsigned width = (b & 0x1F) + 1;
                const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
                set(rd, {(n.value >> lsb) & mask, false});
                return;
            }
            return fail("a bit-field or saturating instruction");
        }
        // branches and miscellaneous control
        const unsigned op = (a >> 4) & 0x7F;
        const unsigned op_b = (b >> 12) & 7;
        if (op_b == 0 || op_b == 2) {
            if ((op & 0x38) != 0x38) { // B<cond>.W
                const unsigned cond = (a >> 6) & 0xF;
                if (evaluate(cond)) {
                    const uint32_t s = (a >> 10) & 1, j1 = (b >> 13) & 1, j2 = (b >> 11) & 1;
                    // The conditional form uses J1 and J2 directly as offset bits 18 and 19 and
                    // reaches about 1 MB either way. The unconditional form below combines them
                    // with the sign first.
                    uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((a & 0x3Fu) << 12) |
                                   ((b & 0x7FFu) << 1);
                    if (s)
                        off |= 0xFFE00000u;
                    branch_to({(pc_ + 4 + off) | 1u, false}, false);
                }
                return;
            }
            if (op == 0x3A && (b & 0xFF) == 0) // NOP.W
                return;
            // The pass is interpreted one instruction after another, so barriers have nothing to
            // order here.
            if (op == 0x3B) // DSB, DMB, ISB
                return;
            return fail("MSR, MRS or a hint that waits");
        }
        const uint32_t s = (a >> 10) & 1, j1 = (b >> 13) & 1, j2 = (b >> 11) & 1;
        // J1 and J2 are stored as the inverse of their exclusive or with the sign. For a short
        // backward branch s, j1 and j2 are all 1, which gives i1 = i2 = 1 and a small negative
        // offset.
        const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t off =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((a & 0x3FFu) << 12) | ((b & 0x7FFu) << 1);
        if (s)
            off |= 0xFE000000u;
        if (op_b == 1 || op_b == 3) // B.W
            return branch_to({(pc_ + 4 + off) | 1u, false}, false);
        if (op_b == 5 || op_b == 7) { // BL
            set(14, {(pc_ + 4) | 1u, false});
            // A call is followed into the function, and its instructions belong to the pass. The
            // return works because LR was set with its Thumb bit.
            return branch_to({(pc_ + 4 + off) | 1u, false}, false);
        }
        return fail("BLX to ARM state");
    }
    // op1 == 3
    if ((a & 0xFE00) == 0xF800)
        return single(a, b);
    if ((a & 0xFF80) == 0xFA00 && (b & 0xF0F0) == 0xF000) { // LSL/LSR/ASR by register
        const LoopValue n = R(rn), m = R(b & 0xF);
        if (!known(n, "a shift of the counter") || !known(m, "a shift by the counter"))
            return;
        const unsigned type = (a >> 5) & 3;
        const unsigned amount = m.value & 0xFF;
        int carry = -1;
        uint32_t r = n.value;
        if (amount >= 32)
            return fail("a shift by 32 or more");
        // A zero amount leaves the value and C as they are, and shift_imm must not see it: LSR and
        // ASR would shift by 32.
        if (amount)
            r = shift_imm(n.value, type, amount, carry);
        set(rd, {r, false});
        if (a & 0x10)
            set_nz(r, carry);
        return;
    }
    if ((a & 0xFF00) == 0xFA00 && (b & 0xF080) == 0xF080 &&
        ((a >> 4) & 0xF) <= 0x5) { // SXTH, UXTH, SXTB, UXTB (no rotation)
        const LoopValue m = R(b & 0xF);
        // If known has already failed, the second fail does nothing, so the reason about the
        // counter is the one kept.
        if (!known(m, "an extension of the counter") || ((b >> 4) & 3) != 0 || rn != 15)
            return fail("an extension the pass does not know");
        const unsigned op = (a >> 4) & 7;
        switch (op) {
        case 0:
            set(rd, extend(m.value, 2, true));
            return;
        case 1:
            set(rd, extend(m.value, 2, false));
            return;
        case 4:
            set(rd, extend(m.value, 1, true));
            return;
        case 5:
            set(rd, extend(m.value, 1, false));
            return;
        default:
            return fail("an extension the pass does not know");
        }
    }
    if ((a & 0xFFF0) == 0xFAB0 && (b & 0xF0F0) == 0xF080) { // CLZ
        const LoopValue m = R(b & 0xF);
        if (!known(m, "CLZ of the counter"))
            return;
        uint32_t n = 0;
        // The bound on n ends the loop for zero, which has no set bit and gives 32. An input of 1
        // gives 31.
        for (uint32_t v = m.value; n < 32 && !(v & 0x80000000u); v <<= 1)
            ++n;
        set(rd, {n, false});
        return;
    }
    if ((a & 0xFFF0) == 0xFB00 && (b & 0xF0F0) == 0xF000) { // MUL
        const LoopValue n = R(rn), m = R(b & 0xF);
        if (!known(n, "a product of the counter") || !known(m, "a product of the counter"))
            return;
        set(rd, {n.value * m.value, false});
        return;
    }
    return fail("an instruction the pass does not know");
}

} // namespace

// Gives the flags for a chosen value of the counter, so one analysed pass can answer for many. For
// a symbolic comparison a is added first, with 32-bit wrap, and then b is compared.
uint32_t LoopFlags::at(uint32_t counter) const {
    if (!symbolic)
        return nzcv;
    return sub_flags(counter + a, b);
}

} // namespace sim

namespace sim {

// Entry point: interprets the pass that starts at head with the given registers. `counter_reg`
// matters only for a register counter and `counter_address` only for one in memory. On failure ok
// is false and why holds the reason; what was gathered up to then is still in the result and must
// not be used as a full pass.
LoopPass interpret_loop_pass(LoopMemory& memory, const LoopStart& start, uint32_t head,
                             LoopPass::Counter counter_kind, unsigned counter_reg,
                             uint32_t counter_address) {
    LoopPass pass;
    pass.ok = true;
    pass.counter_kind = counter_kind;
    pass.counter_reg = counter_reg;
    pass.counter_address = counter_address;
    Interpreter interpreter(memory, start, head, pass);
    // The number is needed only to decide branches and carried-over flags in this pass; the values
    // themselves stay relative to the counter. It must be set before run. With no counter it stays
    // 0 and is not used, since no flags are symbolic then.
    if (counter_kind == LoopPass::Counter::Register)
        interpreter.counter_value_ = start.regs[counter_reg];
    else if (counter_kind == LoopPass::Counter::Memory) {
        uint32_t v = 0;
        if (!memory.load(counter_address, 4, v)) {
            pass.ok = false;
            pass.why = "the counter cannot be read";
            return pass;
        }
        interpreter.counter_value_ = v;
    }
    interpreter.run();
    return pass;
}

// The flags of a symbolic comparison change only where counter + a crosses
// one of the values at which some flag of (counter + a) - b flips: b (Z, C;
// N of the result), b + 2^31 (N of the result), 0 and 2^31 (the sign and
// wrap of counter + a itself, for V). Passes from now on keep their path as
// long as counter + a stays strictly on the same side of all of them.
uint64_t loop_passes_alike(const LoopPass& pass, uint32_t counter, uint32_t step, uint64_t limit) {
    // Example: SUBS #1 and BNE with the counter at 10 and a step of -1 keep a = 0 and b = 1. The
    // distance to b is 9, to 0 it is 10, and the other two are above 2^31, so 9 passes are alike,
    // with the counter at 10 down to 2.
    uint64_t n = limit;
    const bool down = static_cast<int32_t>(step) < 0;
    // The step is a 32-bit two's complement number, and negating it unsigned gives its size:
    // 0xFFFFFFFF becomes 1.
    const uint64_t magnitude = down ? (0u - step) : step;
    // Without a step the counter stays put and no critical value is reached; the division below
    // would also be by zero.
    if (magnitude == 0)
        return pass.conditions.empty() ? limit : limit;
    for (const auto& c : pass.conditions) {
        const uint32_t a0 = counter + c.flags.a;
        // These points are tested whichever condition the branch used. That may end the run of
        // equal passes sooner than needed, but not too late.
        const uint32_t critical[4] = {c.flags.b, c.flags.b + 0x80000000u, 0u, 0x80000000u};
        for (uint32_t p : critical) {
            // Passes j >= 0 with a_j = a0 + j * step strictly before reaching
            // (or passing) p, moving in the direction of `step`.
            uint64_t distance;
            if (down)
                distance = static_cast<uint32_t>(a0 - p); // how far above p
            else
                distance = static_cast<uint32_t>(p - a0); // how far below p
            // Pass 0 itself sits on p: only it is known.
            uint64_t alike = distance == 0 ? 1 : (distance + magnitude - 1) / magnitude;
            // Leaving p (moving away from it) before a wrap is harmless for
            // the value just left behind: at pass 0 a equals p, pass 1 is past.
            n = std::min(n, alike);
        }
    }
    return n;
}

} // namespace sim
