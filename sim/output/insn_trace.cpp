/*
 * Turns executed blocks into a disassembly listing on disk. open() sets up Capstone and the output
 * file and keeps the callback that reads code bytes; block() then re-reads each block's bytes
 * through it, decodes them and prints one line per instruction. Blocks before the window leave at
 * most one pending note in skipped_, which the first block inside the window prints. finish()
 * reports write errors, and the destructor releases whatever is still held.
 */
#include "sim/output/insn_trace.h"

#include "sim/core/cpu.h"
#include "sim/output/call_tracker.h"

#include <capstone/capstone.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

InsnTrace::InsnTrace(std::string path, Picoseconds from, Picoseconds to)
    : path_(std::move(path)), from_(from), to_(to) {}

InsnTrace::~InsnTrace() {
    if (file_)
        std::fclose(file_);
    if (handle_) {
        csh h = handle_;
        cs_close(&h);
    }
}

bool InsnTrace::open(std::function<bool(uint32_t, void*, uint32_t)> code, const CallTracker* names,
                     std::string* error) {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) !=
        CS_ERR_OK) {
        *error = "the disassembler (Capstone) does not open for Thumb";
        return false;
    }
    // Stored before the file is opened, so if fopen fails the destructor still closes the Capstone
    // handle.
    handle_ = h;
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    code_ = std::move(code);
    names_ = names;
    std::fputs("# time_ns cycle address encoding instruction <function+offset>\n", file_);
    return true;
}

uint32_t InsnTrace::count_thumb_instructions_in(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> bytes(size);
    if (!code_ || !code_(address, bytes.data(), size))
        return 0;
    return count_thumb_instructions(bytes.data(), size);
}

void InsnTrace::block(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycle,
                      Picoseconds t, uint32_t hz) {
    // The window is half-open: a block at from_ is printed, one at to_ is not.
    if (!file_ || t >= to_ || size == 0 || size > 0x10000)
        return;
    // Each earlier block overwrites or clears the note, so just the last one before the window
    // counts. With size 6, three 2-byte instructions and instructions = 30, 30 > 3 holds and the
    // note says 27.
    if (t < from_) {
        // Passes charged at once before the window may reach into it: the
        // first line of the window says so. (A block holds at most one
        // instruction per halfword; more are fast-forwarded passes.)
        if (instructions > size / 2)
            skipped_ = {address, instructions - count_thumb_instructions_in(address, size), t};
        else
            skipped_.reset();
        return;
    }
    if (skipped_) {
        std::fprintf(file_,
                     "# %u more instructions of the loop at %08x, charged at once from %llu ns\n",
                     skipped_->count, skipped_->address,
                     static_cast<unsigned long long>(skipped_->at / kNanosecond));
        skipped_.reset();
    }
    std::vector<uint8_t> bytes(size);
    if (!code_ || !code_(address, bytes.data(), size))
        return;
    cs_insn* insn = nullptr;
    // Count 0 decodes until the bytes end or one fails to decode; Capstone allocates insn, freed
    // below.
    const size_t n = cs_disasm(handle_, bytes.data(), size, address, 0, &insn);
    if (n > 0 && instructions > n)
        std::fprintf(file_, "# %u more instructions of the loop at %08x, charged at once\n",
                     instructions - static_cast<uint32_t>(n), address);
    for (size_t i = 0; i < n; ++i) {
        const auto& in = insn[i];
        // The step is a whole number of picoseconds: at 72 MHz it is 13888, so the third
        // instruction is stamped t + 27776 ps. hz must not be 0.
        const Picoseconds at = t + static_cast<Picoseconds>(i) * (kSecond / hz);
        char encoding[16];
        // Halfwords are little-endian in memory, so bytes d3 f8 04 20 print as "f8d3 2004".
        if (in.size == 4)
            std::snprintf(encoding, sizeof encoding, "%02x%02x %02x%02x", in.bytes[1], in.bytes[0],
                          in.bytes[3], in.bytes[2]);
        else
            std::snprintf(encoding, sizeof encoding, "%02x%02x     ", in.bytes[1], in.bytes[0]);
        std::string where;
        if (names_) {
            const int f = names_->function_at(static_cast<uint32_t>(in.address));
            if (f != CallTracker::kUnknown) {
                const auto& fn = names_->functions()[static_cast<size_t>(f)];
                const uint32_t a = static_cast<uint32_t>(in.address);
                // Code running below 0x08000000 is matched to the function's address less that
                // base: 0xa3c in a function at 0x08000a30 gives +12.
                const uint32_t base = a < 0x08000000 ? fn.address - 0x08000000 : fn.address;
                where = "  <" + fn.name + "+" + std::to_string(a - base) + ">";
            }
        }
        std::fprintf(file_, "%llu.%03llu %llu %08x %s  %s %s%s\n",
                     static_cast<unsigned long long>(at / kNanosecond),
                     static_cast<unsigned long long>(at % kNanosecond),
                     static_cast<unsigned long long>(cycle + i), static_cast<uint32_t>(in.address),
                     encoding, in.mnemonic, in.op_str, where.c_str());
    }
    if (n)
        cs_free(insn, n);
}

bool InsnTrace::finish(std::string* error) {
    if (!file_)
        return true;
    // Read before fclose, which ends the stream; fclose flushes buffered lines, so its failure
    // counts too.
    const bool ok = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) {
        *error = "cannot write " + path_;
        return false;
    }
    return true;
}

} // namespace sim
