// A firmware image read from an ELF file: its loadable bytes, placed by load
// address, and its symbol table. The loader accepts only what the board can
// hold: a 32-bit little-endian ARM executable whose every loadable segment
// lies in flash (initialised bytes) or RAM (zero-filled space), no two of
// them on the same bytes. Anything else is refused with a one-line reason.
//
// The file is opened once and must be a regular file (not a directory, a
// device or a pipe, which could feed the loader without end), and it is
// read only up to max_file_size: an image for a board with this much flash
// and RAM cannot be larger, symbols and debug information included.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct MemoryRange {
    uint32_t base;
    uint32_t size;
    bool contains(uint32_t address, uint32_t length) const {
        return address >= base && length <= size && address - base <= size - length;
    }
};

struct Symbol {
    std::string name;
    uint32_t address = 0; // Thumb bit cleared for functions
    uint32_t size = 0;
    bool is_function = false;
};

class ElfImage {
public:
    struct Chunk {
        uint32_t address; // load (physical) address
        std::vector<uint8_t> bytes;
    };

    // Reads `path`; on failure returns nothing and sets `error` to one line.
    static std::optional<ElfImage> load(const std::string& path, const MemoryRange& flash,
                                        const MemoryRange& ram, std::string& error);
    // The largest file load accepts for these memories. The loadable bytes
    // are at most flash and RAM; the rest of an ELF file is headers, symbols
    // and debug information, which for firmware of that size stay far below
    // 64 times the memories (vistaro, a full flash of photographs with its
    // debug information, is about 1.2 times).
    static uint64_t max_file_size(const MemoryRange& flash, const MemoryRange& ram) {
        return 64 * (uint64_t{flash.size} + ram.size);
    }
    // The same from bytes in memory (used by the loader's fuzz target).
    static std::optional<ElfImage> parse(const std::vector<uint8_t>& file, const MemoryRange& flash,
                                         const MemoryRange& ram, std::string& error);

    // An image of bytes placed by address, read from a file that has no
    // symbols (a raw binary or Intel HEX: raw_image.h), with the symbols of
    // `symbols` if given.
    static ElfImage from_chunks(std::vector<Chunk> chunks, uint32_t entry, const ElfImage* symbols);

    const std::vector<Chunk>& chunks() const { return chunks_; }
    uint32_t entry() const { return entry_; }

    std::optional<Symbol> symbol(const std::string& name) const;
    // The function or object that contains `address`, if any.
    std::optional<Symbol> symbol_at(uint32_t address) const;
    const std::map<std::string, Symbol>& symbols() const { return symbols_; }

private:
    // Parses `file` in place (libelf works on a mutable buffer).
    static std::optional<ElfImage> parse_buffer(std::vector<char>& file, const MemoryRange& flash,
                                                const MemoryRange& ram, std::string& error);

    std::vector<Chunk> chunks_;
    uint32_t entry_ = 0;
    std::map<std::string, Symbol> symbols_;
    std::map<uint32_t, Symbol> by_address_;
};

} // namespace sim
