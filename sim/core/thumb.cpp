/*
 * Decodes one Thumb instruction into an Insn that tells what it does to memory, registers and
 * control flow, without executing it. decode() assembles the halfwords and passes them to
 * decode16() or decode32(), which fill in the access (base, offset, size, count), the mask of
 * registers written, branch targets and special flags. access() later combines that record with
 * register values to get the address range touched. mnemonic() and the tests for other
 * architecture versions go back to the raw halfwords for details the record does not keep. The
 * functions share no state beyond the Insn or halfwords passed to them.
 */
#include "sim/core/thumb.h"

namespace sim::thumb {

namespace {

// Register masks here have bit n for register n, so r must be 0 to 15; bit 13 is the SP, 14 the LR
// and 15 the PC.
constexpr uint16_t bit(unsigned r) {
    return static_cast<uint16_t>(1u << r);
}

int popcount16(uint16_t v) {
    int n = 0;
    // Each turn clears the lowest set bit, so 0x8003 takes three turns: 0x8002, 0x8000, 0.
    for (; v; v &= static_cast<uint16_t>(v - 1))
        ++n;
    return n;
}

// Records one access at rn plus imm. Index register, indexing mode, writeback, alignment and
// `writes` are left to the caller, which must set them after this call where they matter.
void mem(Insn& i, Kind kind, unsigned rn, unsigned size, int32_t imm) {
    i.kind = kind;
    i.rn = static_cast<uint8_t>(rn);
    i.size = static_cast<uint8_t>(size);
    i.count = 1;
    i.imm = imm;
}

// Describes a block transfer as one ascending run of words. PUSH {r4, r5, lr} has three registers,
// so imm is -12 and access() yields 12 bytes starting at SP - 12. An incrementing transfer starts
// at the base itself, with imm 0.
void multiple(Insn& i, Kind kind, unsigned rn, uint16_t list, bool increment, bool wb) {
    i.kind = kind;
    i.rn = static_cast<uint8_t>(rn);
    i.size = 4;
    i.count = static_cast<uint8_t>(popcount16(list));
    i.imm = increment ? 0 : -4 * i.count;
    i.index = true; // the lowest address is computed first, accesses go up
    i.writeback = wb;
    i.aligned_only = true;
    i.multiple = true;
    // A store changes no listed register; at most its base changes, through writeback.
    if (kind == Kind::Load)
        i.writes |= list;
    if (wb)
        i.writes |= bit(rn);
}

// Sorts by the top five bits. Instructions that neither touch memory nor produce a register result
// return with the record as it came; condition flags are not recorded.
void decode16(Insn& i) {
    const uint16_t h = i.hw1;
    const unsigned top5 = h >> 11;
    // These names give the position of a field's lowest bit, not a register number: r3 is the
    // register number held in bits 3 to 5.
    const unsigned r0 = h & 7, r3 = (h >> 3) & 7, r6 = (h >> 6) & 7, r8 = (h >> 8) & 7;
    switch (top5) {
    case 0x00:
    case 0x01:
    case 0x02: // shifts by immediate
    case 0x03: // add/sub register or 3-bit immediate
        i.writes = bit(r0);
        return;
    case 0x04:
    case 0x06:
    case 0x07: // MOV, ADD, SUB 8-bit immediate
        i.writes = bit(r8);
        return;
    case 0x05: // CMP immediate
        return;
    case 0x08: {
        if ((h & 0xFC00) == 0x4000) { // data processing
            const unsigned op = (h >> 6) & 0xF;
            if (op != 0x8 && op != 0xA && op != 0xB) // TST, CMP, CMN
                i.writes = bit(r0);
            return;
        }
        // special data processing and branch/exchange
        const unsigned op = (h >> 8) & 3;
        // The fourth bit of the register number sits apart, in bit 7. For 0x4685 (MOV SP, r0) it
        // contributes 8 and the low field 5, giving register 13.
        const unsigned rd = ((h >> 4) & 8) | r0;
        if (op == 3) { // BX / BLX
            // Bit 7 separates BLX, which leaves a return address in the LR, from BX. The
            // destination is in a register, so no target can be given.
            if (h & 0x80)
                i.writes = bit(14);
            return;
        }
        if (op != 1) // ADD, MOV (CMP writes nothing)
            i.writes = bit(rd);
        return;
    }
    case 0x09: // LDR literal
        // Base 15 makes access() use the PC rounded down to a word. At address 0x102 with an
        // offset field of 1, that is 0x104 + 4 = 0x108.
        mem(i, Kind::Load, 15, 4, (h & 0xFF) * 4);
        i.writes = bit(r8);
        return;
    case 0x0A:
    case 0x0B: { // load/store register offset
        // Indexed by bits 9 to 11. Entries 3 and 7 are the sign-extending loads; they touch memory
        // like entries 6 and 5, and mnemonic() tells them apart by opcode.
        static constexpr struct {
            Kind kind;
            uint8_t size;
        } kOps[8] = {{Kind::Store, 4}, {Kind::Store, 2}, {Kind::Store, 1}, {Kind::Load, 1},
                     {Kind::Load, 4},  {Kind::Load, 2},  {Kind::Load, 1},  {Kind::Load, 2}};
        const auto& op = kOps[(h >> 9) & 7];
        mem(i, op.kind, r3, op.size, 0);
        i.rm = static_cast<uint8_t>(r6);
        if (op.kind == Kind::Load)
            i.writes = bit(r0);
        return;
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: { // word/byte immediate
        const bool byte = h & 0x1000, load = h & 0x0800;
        const unsigned imm5 = (h >> 6) & 0x1F;
        // The offset field counts units of the access size: 3 means 12 bytes for a word but 3 for
        // a byte.
        mem(i, load ? Kind::Load : Kind::Store, r3, byte ? 1 : 4,
            static_cast<int32_t>(byte ? imm5 : imm5 * 4));
        if (load)
            i.writes = bit(r0);
        return;
    }
    case 0x10:
    case 0x11: { // halfword immediate
        const bool load = h & 0x0800;
        mem(i, load ? Kind::Load : Kind::Store, r3, 2, static_cast<int32_t>(((h >> 6) & 0x1F) * 2));
        if (load)
            i.writes = bit(r0);
        return;
    }
    case 0x12:
    case 0x13: { // SP-relative
        const bool load = h & 0x0800;
        mem(i, load ? Kind::Load : Kind::Store, 13, 4, (h & 0xFF) * 4);
        if (load)
            i.writes = bit(r8);
        return;
    }
    case 0x14:
    // These compute an address without using it, so there is a register result but no access.
    case 0x15: // ADR, ADD Rd, SP, #imm
        i.writes = bit(r8);
        return;
    case 0x16:
    case 0x17: {                      // miscellaneous
        if ((h & 0xFF00) == 0xBF00) { // IT and hints
            // A non-zero low nibble is the IT mask; with zero there, the next nibble picks the
            // hint. 0xBF08 is thus an IT instruction and 0xBF30 is WFI.
            if (h & 0xF) {
                i.sets_it = true;
                return;
            }
            switch ((h >> 4) & 0xF) {
            case 0:
                i.nop = true;
                break;
            case 2:
                i.wfe = true;
                break;
            case 3:
                i.wfi = true;
                break;
            case 4:
                i.sev = true;
                break;
            default: // YIELD and unallocated hints execute as NOP
                i.nop = true;
                break;
            }
            return;
        }
        if ((h & 0xFE00) == 0xB400) { // PUSH
            uint16_t list = h & 0xFF;
            if (h & 0x100)
                list |= bit(14);
            multiple(i, Kind::Store, 13, list, false, true);
            i.aligned_only = false; // SP is always word-aligned
            return;
        }
        if ((h & 0xFE00) == 0xBC00) { // POP
            uint16_t list = h & 0xFF;
            // Bit 8 adds the PC, as it adds the LR in PUSH. The PC counts towards the transfer
            // length, but decode() later drops it from `writes`: POP {r4, pc} reads 8 bytes and
            // reports r4 and SP.
            if (h & 0x100)
                list |= bit(15);
            multiple(i, Kind::Load, 13, list, true, true);
            i.aligned_only = false;
            return;
        }
        if ((h & 0xFF00) == 0xB000) { // ADD/SUB SP, #imm
            i.writes = bit(13);
            return;
        }
        if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) { // extend, reverse
            i.writes = bit(r0);
            return;
        }
        if ((h & 0xFF00) == 0xBE00) // BKPT
            return;
        // The mask leaves out bits 9 and 11, an offset bit and the zero/non-zero choice, so first
        // bytes B1, B3, B9 and BB match.
        if ((h & 0xF500) == 0xB100) // CBZ, CBNZ
            return;
        if ((h & 0xFFE8) == 0xB660) // CPS
            return;
        i.kind = Kind::Undefined;
        return;
    }
    case 0x18: // STMIA
        multiple(i, Kind::Store, r8, h & 0xFF, true, true);
        return;
    case 0x19: { // LDMIA: writeback unless the base is in the list
        const uint16_t list = h & 0xFF;
        // With the base in the list, the loaded value is what remains in it, so no writeback is
        // recorded.
        multiple(i, Kind::Load, r8, list, true, !(list & bit(r8)));
        return;
    }
    case 0x1A:
    case 0x1B: {
        // Conditions 0xE and 0xF are not branches: the first is UDF, the second SVC, which passes
        // through with nothing recorded.
        const unsigned cond = (h >> 8) & 0xF;
        if (cond == 0xE)
            i.kind = Kind::Undefined; // UDF
        if (cond < 0xE) {
            i.cond_branch = true;
            // Offsets count halfwords from the instruction's address plus 4. 0xD0FE has offset
            // byte -2, so its target is address + 4 - 4, the branch itself.
            i.target = i.address + 4 + static_cast<uint32_t>(static_cast<int8_t>(h & 0xFF) * 2);
        }
        return;
    }
    case 0x1C: { // B (unconditional)
        int32_t off = h & 0x7FF;
        // Bit 10 is the sign of the 11-bit field: 0x7FE becomes -2, again a branch to itself.
        if (off & 0x400)
            off -= 0x800;
        i.branch = true;
        i.target = i.address + 4 + static_cast<uint32_t>(off * 2);
        return;
    }
    default:
        return;
    }
}

// Load and store single data item (hw1 = 1111 100x xxxx nnnn).
void decode_single(Insn& i) {
    const uint16_t a = i.hw1, b = i.hw2;
    const unsigned rn = a & 0xF, rt = b >> 12;
    const bool load = a & 0x10;
    const bool sign = a & 0x100;
    const unsigned sz = (a >> 5) & 3;
    // Size code 3 does not exist here, and sign extension has no meaning for a store.
    if (sz == 3 || (!load && sign)) {
        i.kind = Kind::Undefined;
        return;
    }
    const unsigned size = 1u << sz;
    const Kind kind = load ? Kind::Load : Kind::Store;
    // A byte or halfword load into the PC encodes a preload hint. A word load into the PC is a
    // real load that branches, so it continues below.
    if (load && rt == 15 && size < 4) // PLD, PLI: hints, no access
        return;
    // Must come before the imm12 test: with the PC as base, bit 7 gives the direction of the
    // offset, not the instruction form.
    if (rn == 15 && load) { // literal
        const int32_t imm = b & 0xFFF;
        mem(i, kind, 15, size, (a & 0x80) ? imm : -imm);
    } else if (a & 0x80) { // imm12
        mem(i, kind, rn, size, b & 0xFFF);
    } else if ((b & 0x0FC0) == 0) { // register, LSL #0..3
        mem(i, kind, rn, size, 0);
        // access() uses this register, shifted left, in place of the immediate.
        i.rm = static_cast<uint8_t>(b & 0xF);
        i.shift = static_cast<uint8_t>((b >> 4) & 3);
    } else if (b & 0x0800) { // imm8 with P, U, W
        const bool p = b & 0x400, u = b & 0x200, w = b & 0x100;
        const int32_t imm = b & 0xFF;
        mem(i, kind, rn, size, u ? imm : -imm);
        i.index = p;
        // Post-indexing (P clear) implies writeback. LDR r0, [r1], #4 accesses r1 itself and then
        // changes r1, so both r0 and r1 end up in `writes`.
        i.writeback = w || !p;
        if ((b & 0x0F00) == 0x0E00) // LDRT/STRT: unprivileged, offset added
            i.writeback = false;
    } else {
        i.kind = Kind::Undefined;
        return;
    }
    if (load)
        i.writes |= bit(rt);
    if (i.writeback)
        i.writes |= bit(rn);
}

// Expects a first halfword whose top five bits are 0x1D, 0x1E or 0x1F, which makes op1 1, 2 or 3.
// As in decode16(), an instruction with no recorded effect simply returns.
void decode32(Insn& i) {
    const uint16_t a = i.hw1, b = i.hw2;
    const unsigned op1 = (a >> 11) & 3; // 01, 10, 11
    const unsigned rd = (b >> 8) & 0xF;
    if (op1 == 1) {
        if ((a & 0x0640) == 0x0000) { // load/store multiple
            const unsigned op = (a >> 7) & 3;
            const bool load = a & 0x10, w = a & 0x20;
            // 1 is increment-after and 2 decrement-before; the wide PUSH and POP are these forms
            // with SP as base.
            if (op == 1 || op == 2) {
                multiple(i, load ? Kind::Load : Kind::Store, a & 0xF, b, op == 1, w);
                // Same exception as for the 16-bit PUSH and POP.
                if ((a & 0xF) == 13)
                    i.aligned_only = false;
            } else {
                i.kind = Kind::Undefined; // SRS, RFE
            }
            return;
        }
        if ((a & 0x0640) == 0x0040) { // load/store dual, exclusive, table branch
            const unsigned rn = a & 0xF, rt = b >> 12;
            const unsigned op12 = (a >> 7) & 3, op2 = (a >> 4) & 3;
            if (op12 == 0 && op2 == 0) { // STREX
                mem(i, Kind::Store, rn, 4, (b & 0xFF) * 4);
                i.aligned_only = true;
                // The register written is the success status, not data. STREX keeps its number in
                // bits 8 to 11, STREXB and STREXH in the lowest four bits.
                i.writes = bit(rd);
                return;
            }
            if (op12 == 0 && op2 == 1) { // LDREX
                mem(i, Kind::Load, rn, 4, (b & 0xFF) * 4);
                i.aligned_only = true;
                i.writes = bit(rt);
                return;
            }
            if (op12 == 1 && op2 == 0) { // STREXB, STREXH
                const unsigned op3 = (b >> 4) & 0xF;
                mem(i, Kind::Store, rn, op3 == 4 ? 1 : 2, 0);
                i.aligned_only = true;
                i.writes = bit(b & 0xF);
                return;
            }
            if (op12 == 1 && op2 == 1) {
                const unsigned op3 = (b >> 4) & 0xF;
                // The access is the read of the table entry. TBH entries are halfwords, so the
                // index is shifted by 1. The entry goes into the branch and not into a register,
                // hence no `writes`.
                if (op3 == 0 || op3 == 1) { // TBB, TBH
                    mem(i, Kind::Load, rn, op3 ? 2 : 1, 0);
                    i.rm = static_cast<uint8_t>(b & 0xF);
                    i.shift = static_cast<uint8_t>(op3);
                    return;
                }
                mem(i, Kind::Load, rn, op3 == 4 ? 1 : 2, 0); // LDREXB, LDREXH
                i.aligned_only = true;
                i.writes = bit(rt);
                return;
            }
            // LDRD/STRD (P or W set)
            const bool p = a & 0x100, u = a & 0x80, w = a & 0x20, load = a & 0x10;
            const int32_t imm = (b & 0xFF) * 4;
            mem(i, load ? Kind::Load : Kind::Store, rn, 4, u ? imm : -imm);
            // Two consecutive words, so access() reports 8 bytes from the lower address upwards.
            i.count = 2;
            i.index = p;
            i.writeback = w;
            i.aligned_only = true;
            if (load)
                i.writes |= static_cast<uint16_t>(bit(rt) | bit(rd));
            if (w)
                i.writes |= bit(rn);
            return;
        }
        if ((a & 0x0600) == 0x0200) { // data processing (shifted register)
            const unsigned op = (a >> 5) & 0xF;
            const bool s = a & 0x10;
            // With the PC as destination and the S bit set, these four operations keep just the
            // flags and drop the result.
            if (rd == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13))
                return; // TST, TEQ, CMN, CMP
            i.writes = bit(rd);
            return;
        }
        // coprocessor
        i.kind = Kind::Coprocessor;
        return;
    }
    if (op1 == 2) {
        if (!(b & 0x8000)) {     // data processing, immediate
            // Bit 9 marks the plain-immediate forms, such as MOVW, which have no compare variants
            // and so skip the test below.
            if (!(a & 0x0200)) { // modified immediate
                const unsigned op = (a >> 5) & 0xF;
                const bool s = a & 0x10;
                if (rd == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13))
                    return;
            }
            i.writes = bit(rd);
            return;
        }
        // branches and miscellaneous control
        const unsigned op = (a >> 4) & 0x7F;
        const unsigned op_b = (b >> 12) & 7;
        // Bit 13 of hw2 is the middle bit of op_b and belongs to the offset of a conditional
        // branch, so 0 and 2 must be treated as the same group.
        if (op_b == 0 || op_b == 2) {
            // Condition codes 111x are not conditions; that space holds MSR, MRS, hints and
            // barriers.
            if ((op & 0x38) != 0x38) { // conditional branch B<c>.W
                const uint32_t s = (a >> 10) & 1, j1 = (b >> 13) & 1, j2 = (b >> 11) & 1;
                // J2 sits above J1 here and both are used as they stand, unlike in B.W and BL
                // below. S is bit 20, so a negative offset is extended from bit 21 up.
                uint32_t off =
                    (s << 20) | (j2 << 19) | (j1 << 18) | ((a & 0x3Fu) << 12) | ((b & 0x7FFu) << 1);
                if (s)
                    off |= 0xFFE00000u;
                i.cond_branch = true;
                i.target = i.address + 4 + off;
                return;
            }
            if (op == 0x38 || op == 0x39) // MSR
                return;
            if (op == 0x3A) { // hints
                switch (b & 0xFF) {
                case 2:
                    i.wfe = true;
                    break;
                case 3:
                    i.wfi = true;
                    break;
                case 4:
                    i.sev = true;
                    break;
                default:
                    i.nop = true;
                    break;
                }
                return;
            }
            if (op == 0x3B) // barriers
                return;
            if (op == 0x3E || op == 0x3F) { // MRS
                i.writes = bit(rd);
                return;
            }
            if (op == 0x7F && op_b == 2) { // UDF.W
                i.kind = Kind::Undefined;
                return;
            }
            i.kind = Kind::Undefined;
            return;
        }
        // B.W (T4) and BL: imm32 = S:I1:I2:imm10:imm11:0
        const uint32_t s = (a >> 10) & 1, j1 = (b >> 13) & 1, j2 = (b >> 11) & 1;
        // J1 and J2 are stored inverted relative to the sign. In F7FF BFFE, S, J1 and J2 are all
        // 1, so I1 and I2 are 1, the extended offset is -4 and the branch goes to itself.
        const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t off =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((a & 0x3FFu) << 12) | ((b & 0x7FFu) << 1);
        if (s)
            off |= 0xFE000000u;
        const uint32_t target = i.address + 4 + off;
        if (op_b == 1 || op_b == 3) { // B.W
            i.branch = true;
            i.target = target;
        } else if (op_b == 5 || op_b == 7) { // BL
            // A call is recorded as a write of the LR; `branch` and `target` are set just for B.W.
            i.writes = bit(14);
        } else {
            i.kind = Kind::Undefined; // BLX (immediate) to ARM state
        }
        return;
    }
    // op1 == 3
    if ((a & 0xFE00) == 0xF800) { // load/store single
        decode_single(i);
        return;
    }
    if ((a & 0xFF00) == 0xFA00) { // data processing (register)
        i.writes = bit(rd);
        return;
    }
    if ((a & 0xFF80) == 0xFB00) { // multiply, multiply-accumulate
        i.writes = bit(rd);
        return;
    }
    if ((a & 0xFF80) == 0xFB80) { // long multiply, divide
        const unsigned op = (a >> 4) & 7;
        if ((op == 1 || op == 3) && ((b >> 4) & 0xF) == 0xF) { // SDIV, UDIV
            i.divide = true;
            // rm holds the divisor here, not an index register. address_registers() still includes
            // it in its mask.
            i.rm = static_cast<uint8_t>(b & 0xF);
            i.writes = bit(rd);
            return;
        }
        // A 64-bit product fills two registers: the low half's number is in the top four bits of
        // hw2, the high half's in rd.
        i.writes = static_cast<uint16_t>(bit(b >> 12) | bit(rd));
        return;
    }
    i.kind = (a & 0x0C00) == 0x0C00 ? Kind::Coprocessor : Kind::Undefined;
}

} // namespace

// `code` must have two readable bytes, and four when the first halfword starts a 32-bit
// instruction. Reading bytewise needs no alignment and works on any host byte order. `address` is
// where the instruction lies in the simulated memory, from which the branch targets are computed.
Insn decode(const uint8_t* code, uint32_t address) {
    Insn i;
    i.address = address;
    i.hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    const unsigned top5 = i.hw1 >> 11;
    // These three prefixes (11101, 11110, 11111) announce a second halfword; other values are
    // complete 16-bit instructions.
    if (top5 == 0x1D || top5 == 0x1E || top5 == 0x1F) {
        i.length = 4;
        i.hw2 = static_cast<uint16_t>(code[2] | (code[3] << 8));
        decode32(i);
    } else {
        decode16(i);
    }
    // A write to the PC is a branch, not a register result the machine
    // needs; keep it out of `writes`.
    i.writes &= 0x7FFF;
    return i;
}

// Call it with the registers as they are before the instruction runs, since writeback or a load
// may change the base. For STMDB r0!, {r1, r2} with r0 = 0x20000010, start is 0x20000008 and
// length 8. Other kinds return false and leave both outputs untouched.
bool access(const Insn& insn, const uint32_t regs[16], uint32_t& start, uint32_t& length) {
    if (insn.kind != Kind::Load && insn.kind != Kind::Store)
        return false;
    // The PC comes from the instruction's address, so regs[15] is not consulted.
    uint32_t base = insn.rn == 15 ? ((insn.address + 4) & ~3u) : regs[insn.rn];
    // A negative offset turns into its modulo 2^32 value, so the unsigned addition below subtracts
    // it.
    uint32_t offset = static_cast<uint32_t>(insn.imm);
    // 0xFF means there is no index register; any other value replaces the immediate.
    if (insn.rm != 0xFF) {
        const uint32_t rm = insn.rm == 15 ? insn.address + 4 : regs[insn.rm];
        offset = rm << insn.shift;
    }
    // TBB/TBH with the PC as base use the PC itself, not its aligned value.
    if (insn.rn == 15 && insn.rm != 0xFF)
        base = insn.address + 4;
    // Post-indexed forms access the unmodified base.
    start = insn.index ? base + offset : base;
    length = static_cast<uint32_t>(insn.size) * insn.count;
    return true;
}

// The mask has the same layout as `writes`, so the two can be compared bit by bit: LDR r0, [r1,
// r2] gives 0x0006. The bound of 15 drops both the PC, known from the address, and the 0xFF
// marker.
uint16_t address_registers(const Insn& insn) {
    uint16_t r = 0;
    if (insn.rn < 15)
        r |= static_cast<uint16_t>(1u << insn.rn);
    if (insn.rm < 15)
        r |= static_cast<uint16_t>(1u << insn.rm);
    return r;
}

std::string mnemonic(const Insn& i) {
    const uint16_t a = i.hw1, b = i.hw2;
    const bool wide = i.length == 4;
    const char* sz = i.size == 1 ? "B" : i.size == 2 ? "H" : "";
    if (i.kind == Kind::Store) {
        // The order of these tests matters: a two-register STM also has count 2, and STRD also
        // sets aligned_only, so each must be caught before the next test. The load branch below
        // follows the same order.
        if (i.multiple)
            return i.rn == 13 && i.imm < 0 && i.writeback ? "PUSH" : "STM";
        if (i.count == 2)
            return "STRD";
        if (i.aligned_only)
            return std::string("STREX") + sz;
        return std::string("STR") + sz;
    }
    if (i.kind == Kind::Load) {
        if (i.multiple)
            return i.rn == 13 && i.imm >= 0 && i.writeback ? "POP" : "LDM";
        if (i.count == 2)
            return "LDRD";
        if (i.aligned_only)
            return std::string("LDREX") + sz;
        // decode() records a table branch as an ordinary load, so the raw halfwords must identify
        // it.
        if (wide && (a & 0xFFF0) == 0xE8D0 && (b & 0xFFE0) == 0xF000)
            return (b & 0x10) ? "TBH" : "TBB";
        // The record keeps size but not sign extension, which is therefore read from the opcode
        // again.
        const bool is_signed =
            wide ? (a & 0xFF00) == 0xF900 : ((a & 0xFE00) == 0x5600 || (a & 0xFE00) == 0x5E00);
        return std::string(is_signed ? "LDRS" : "LDR") + sz;
    }
    if (i.divide)
        return (a & 0xFFF0) == 0xFB90 ? "SDIV" : "UDIV";
    if (!wide && (a & 0xFF00) == 0xDE00)
        return "UDF";
    if (wide && (a & 0xFFF0) == 0xF7F0 && (b & 0xF000) == 0xA000)
        return "UDF.W";
    if (!wide && (a & 0xFF00) == 0xBE00)
        return "BKPT";
    if (!wide && (a & 0xFF00) == 0xDF00)
        return "SVC";
    if (i.kind == Kind::Coprocessor)
        return "coprocessor instruction";
    return "instruction";
}

bool armv8m_only(const Insn& i) {
    if (i.length != 4)
        return false;
    const uint16_t a = i.hw1, b = i.hw2;
    // The pattern also fits decode()'s LDRD case, so the exact halfwords are compared instead of
    // the decoded kind.
    if (a == 0xE97F && b == 0xE97F) // SG
        return true;
    if ((a & 0xFFF0) == 0xE840 && (b & 0xF03F) == 0xF000) // TT, TTT, TTA, TTAT
        return true;
    // Load-acquire/store-release: the exclusive space's op3 8..15 (ARMv7-M
    // has only TBB, TBH, LDREXB/H and STREXB/H there).
    if ((a & 0xFFE0) == 0xE8C0 && (b & 0x0F00) == 0x0F00 && (b & 0x0080))
        return true;
    // MRS/MSR of MSPLIM (SYSm 10) and PSPLIM (11).
    const unsigned sysm = b & 0xFF;
    // For example, F3EF 800A reads MSPLIM into r0. The line after next matches the same two
    // registers for writing.
    if (a == 0xF3EF && (b & 0xF000) == 0x8000 && (sysm == 10 || sysm == 11))
        return true;
    if ((a & 0xFFF0) == 0xF380 && (b & 0xFF00) == 0x8800 && (sysm == 10 || sysm == 11))
        return true;
    return false;
}

// Works on raw halfwords, so no decoded Insn is needed. Each group tests an encoding space and
// then separates out what ARMv7-M already has.
bool armv7em_only(uint16_t a, uint16_t b) {
    if ((a >> 11) < 0x1D)
        return false; // a 16-bit instruction
    if ((a & 0xFFE0) == 0xEAC0)
        return true; // PKHBT, PKHTB
    if ((a & 0xFF80) == 0xFA00 && (b & 0xF080) == 0xF080) {
        // Extends: ARMv7-M has SXTH, UXTH, SXTB and UXTB only (no add, no
        // 16-bit pairs).
        const unsigned op1 = (a >> 4) & 7;
        // Values 2 and 3 are the paired 16-bit forms. A low nibble other than 15 names a register
        // to add: FA0F F080 is plain SXTH and gives false, FA01 F080 is SXTAH and gives true.
        return op1 == 2 || op1 == 3 || op1 >= 6 || (a & 0xF) != 0xF;
    }
    if (((a & 0xFFF0) == 0xF320 || (a & 0xFFF0) == 0xF3A0) && (b & 0xF0C0) == 0)
        return true; // SSAT16, USAT16 (SSAT and USAT with sh set and no shift)
    if ((a & 0xFF80) == 0xFA80) {
        if ((b & 0xF080) == 0xF000)
            return true; // parallel addition and subtraction
        if ((b & 0xF0C0) == 0xF080) {
            const unsigned op1 = (a >> 4) & 3, op2 = (b >> 4) & 3;
            // Values 1 and 3 hold the bit and byte reversals and CLZ, which ARMv7-M has.
            return op1 == 0 || (op1 == 2 && op2 == 0); // QADD.., SEL
        }
        return false;
    }
    if ((a & 0xFF80) == 0xFB00) { // multiplies: MUL, MLA, MLS only
        const unsigned op1 = (a >> 4) & 7, op2 = (b >> 4) & 3;
        // With op1 zero, op2 0 is MUL or MLA and 1 is MLS; the rest are halfword, dual and similar
        // DSP multiplies.
        return !(op1 == 0 && (op2 == 0 || op2 == 1));
    }
    if ((a & 0xFF80) == 0xFB80) { // long multiplies and divides
        const unsigned op1 = (a >> 4) & 7, op2 = (b >> 4) & 0xF;
        switch (op1) {
        case 0:
        case 2:
        case 4:
        case 6:
            // Zero selects the plain long multiplies named here; other values in the same space,
            // such as UMAAL, count as DSP.
            return op2 != 0; // SMULL, UMULL, SMLAL, UMLAL
        case 1:
        case 3:
            return op2 != 0xF; // SDIV, UDIV
        default:
            return true;
        }
    }
    return false;
}

bool not_on_cortex_m3(const Insn& i) {
    return i.length == 4 && (armv8m_only(i) || armv7em_only(i.hw1, i.hw2));
}

// Call it just for instructions that not_on_cortex_m3() accepts: whatever is not ARMv8-M gets the
// DSP text, even an ordinary instruction.
std::string absent_from_cortex_m3(const Insn& i) {
    return armv8m_only(i) ? "an ARMv8-M encoding the Cortex-M3 does not have"
                          : "a DSP instruction of ARMv7E-M, which the Cortex-M3 does not have";
}

} // namespace sim::thumb
