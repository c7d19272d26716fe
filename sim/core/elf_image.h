// A firmware image read from an ELF file: its loadable bytes, placed by load
// address, and its symbol table. The loader loads what a probe's loader
// (OpenOCD, gdb's `load`) would write: the bytes the file holds. It accepts
// a complete 32-bit little-endian ARM executable whose bytes lie in flash
// (their load address) and run from flash or RAM, no two segments on the
// same bytes. Segments without bytes in the file (.bss, heaps, stacks) are
// not loaded: they may overlap, and one that reaches past RAM is a warning
// (warning()), not a refusal. Anything else, including a file cut short
// (a table, segment or section past its end), is refused with a one-line
// reason.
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
    enum class Binding : uint8_t { Local, Weak, Global };
    std::string name;
    uint32_t address = 0; // Thumb bit cleared for functions
    uint32_t size = 0;
    bool is_function = false;
    Binding binding = Binding::Global;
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
    // One line about space the image declares where the chip has none;
    // empty if there is nothing to say.
    const std::string& warning() const { return warning_; }

    std::optional<Symbol> symbol(const std::string& name) const;
    // The function or object that contains `address`, if any. Of several
    // names for the same code (aliases: vendors' start-ups give every
    // unused handler a weak name for one default handler), the global one
    // is preferred over a weak one and a weak one over a local one; among
    // equals the first in the symbol table.
    std::optional<Symbol> symbol_at(uint32_t address) const;
    // Every name of the function or object that starts at `start`, in the
    // order symbol_at prefers them.
    std::vector<Symbol> aliases_at(uint32_t start) const;
    const std::map<std::string, Symbol>& symbols() const { return symbols_; }

private:
    // Parses `file` in place (libelf works on a mutable buffer).
    static std::optional<ElfImage> parse_buffer(std::vector<char>& file, const MemoryRange& flash,
                                                const MemoryRange& ram, std::string& error);

    std::vector<Chunk> chunks_;
    uint32_t entry_ = 0;
    std::string warning_;
    std::map<std::string, Symbol> symbols_;
    std::map<uint32_t, std::vector<Symbol>> by_address_; // preferred first
};

} // namespace sim
