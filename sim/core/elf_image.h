// A firmware image read from an ELF file: its loadable bytes, placed by load
// address, and its symbol table. The loader accepts only what the board can
// hold: a 32-bit little-endian ARM executable whose every loadable segment
// lies in flash (initialised bytes) or RAM (zero-filled space). Anything else
// is refused with a one-line reason.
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
    // The same from bytes in memory (used by the loader's fuzz target).
    static std::optional<ElfImage> parse(const std::vector<uint8_t>& file, const MemoryRange& flash,
                                         const MemoryRange& ram, std::string& error);

    const std::vector<Chunk>& chunks() const { return chunks_; }
    uint32_t entry() const { return entry_; }

    std::optional<Symbol> symbol(const std::string& name) const;
    // The function or object that contains `address`, if any.
    std::optional<Symbol> symbol_at(uint32_t address) const;
    const std::map<std::string, Symbol>& symbols() const { return symbols_; }

private:
    std::vector<Chunk> chunks_;
    uint32_t entry_ = 0;
    std::map<std::string, Symbol> symbols_;
    std::map<uint32_t, Symbol> by_address_;
};

} // namespace sim
