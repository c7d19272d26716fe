// --coverage: the lines of the firmware that ran, as an lcov tracefile
// (the format of lcov's `geninfo`: TN, SF, FN/FNDA/FNF/FNH, DA, LF/LH,
// end_of_record), which `genhtml` turns into the usual HTML report and
// `lcov --summary` sums up.
//
// What ran comes from the blocks that executed; where it is in the source,
// from the image's DWARF line table (libdw): each row of the table covers
// the addresses up to the next row, and a line's count is the most times
// any instruction of it ran (passes of a loop that fast-forward charged at
// once count as one). Functions are the image's function symbols, at the
// line of their first instruction, counted by the times their first
// instruction ran. Lines whose code the linker dropped are not in the table
// and so not in the report, nor are sources that are not on this machine
// (the C library's, compiled where the toolchain was built). Several runs of the same image (the scenarios
// of one command) add up into one tracefile.
#pragma once

#include "sim/core/elf_image.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Coverage {
public:
    // Reads the line table of the ELF file at `path`; false with one line
    // (no debug information: the image was built without -g).
    bool load(const std::string& path, const ElfImage& image, std::string* error);

    void block(uint32_t address, uint32_t size);

    bool write(const std::string& path, const std::string& test_name, std::string* error) const;

    struct Row {
        uint32_t address, end; // [address, end)
        int file;
        int line;
    };
    const std::vector<Row>& rows() const { return rows_; }

private:
    uint64_t count_at(uint32_t address) const;
    void expand() const;

    std::vector<std::string> files_;
    std::vector<Row> rows_;
    struct Fn {
        std::string name;
        uint32_t address;
    };
    std::vector<Fn> functions_;
    // Blocks by start (flash by halfword; elsewhere by address): how often
    // each ran and its largest size.
    std::vector<uint32_t> flash_count_;
    std::vector<uint16_t> flash_size_;
    std::unordered_map<uint32_t, std::pair<uint64_t, uint32_t>> other_;
    mutable std::vector<uint64_t> halfword_count_; // per halfword of flash, after expand()
};

} // namespace sim
