/*
 * Counts how often each block of code ran and joins the counts with source lines into a tracefile.
 * load() must succeed first: it reads the line table into address ranges, sorts them and sizes the
 * flash counters. block() then only updates the entry for the block's start, which keeps the work
 * per executed block small. write() spreads those counts over the addresses the blocks covered,
 * looks up each range and function, and prints one record per source file.
 */
#include "sim/output/coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

namespace sim {

namespace {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;
}

bool Coverage::load(const std::string& path, const ElfImage& image, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
    if (!dw) {
        ::close(fd);
        *error = path + " has no DWARF debug information (build it with -g)";
        return false;
    }
    std::map<std::string, int> file_ids;
    Dwarf_Off offset = 0, next = 0;
    size_t header = 0;
    // dwarf_nextcu returns 0 while there are units left; header receives the size of the unit's
    // header, so offset + header is where its first entry lies.
    while (dwarf_nextcu(dw, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_offdie(dw, offset + header, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            // Names relative to the directory the unit was compiled in.
            Dwarf_Attribute attr;
            const char* dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
            const std::filesystem::path comp_dir = dir ? dir : "";
            Row pending{};
            bool have = false;
            for (size_t i = 0; i < count; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Addr address = 0;
                int line = 0;
                bool end = false;
                if (!l || dwarf_lineaddr(l, &address) != 0 || dwarf_lineno(l, &line) != 0 ||
                    dwarf_lineendsequence(l, &end) != 0)
                    continue;
                if (have && address > pending.address) {
                    pending.end = static_cast<uint32_t>(address);
                    rows_.push_back(pending);
                }
                have = false;
                const char* file = dwarf_linesrc(l, nullptr, nullptr);
                // An end-of-sequence row, or one without a source line, closes the range before it
                // but opens none, so the gap that follows is not charged to a line.
                if (end || !file || line <= 0)
                    continue;
                auto [it, added] = file_ids.emplace(file, static_cast<int>(files_.size()));
                if (added) {
                    std::filesystem::path full(file);
                    if (full.is_relative())
                        full = comp_dir / full;
                    files_.push_back(full.lexically_normal().string());
                }
                pending = {static_cast<uint32_t>(address), 0, it->second, line};
                have = true;
            }
        }
        offset = next;
    }
    dwarf_end(dw);
    ::close(fd);
    if (rows_.empty()) {
        *error = path + " has no DWARF line table (build it with -g)";
        return false;
    }
    // Rows arrive unit by unit; the binary search in write() needs them by address.
    std::sort(rows_.begin(), rows_.end(),
              [](const Row& a, const Row& b) { return a.address < b.address; });
    for (const auto& [name, s] : image.symbols())
        if (s.is_function && s.size > 0)
            functions_.push_back({name, s.address & ~1u});
    flash_count_.assign(kFlashSize / 2, 0);
    flash_size_.assign(kFlashSize / 2, 0);
    return true;
}

void Coverage::block(uint32_t address, uint32_t size) {
    // Folds the boot alias onto flash: 0x1A4 and 0x080001A4 both give offset 0x1A4, slot 0xD2. A
    // RAM address such as 0x20000000 gives 0x18000000, which is past the flash, and goes to
    // other_.
    uint32_t off = address < kFlashSize ? address : address - kFlashBase;
    if (off < kFlashSize && !flash_count_.empty()) {
        off >>= 1;
        ++flash_count_[off];
        // Blocks with the same start can differ in size; the largest is kept, capped to what 16
        // bits hold.
        if (size > flash_size_[off])
            flash_size_[off] = static_cast<uint16_t>(std::min<uint32_t>(size, 0xFFFF));
        return;
    }
    auto& o = other_[address];
    ++o.first;
    o.second = std::max(o.second, size);
}

// Spreads each block's count over the halfwords it covers.
void Coverage::expand() const {
    halfword_count_.assign(kFlashSize / 2, 0);
    for (size_t i = 0; i < flash_count_.size(); ++i) {
        if (!flash_count_[i])
            continue;
        // The size rounds up to halfwords (6 bytes cover 3) and the range stops at the end of
        // flash. Overlapping blocks add up: 5 runs of 8 bytes from offset 0x100 and 2 runs from
        // 0x104 give 7 at 0x104.
        const size_t end = std::min(flash_count_.size(), i + (flash_size_[i] + 1u) / 2);
        for (size_t j = i; j < end; ++j)
            halfword_count_[j] += flash_count_[i];
    }
}

// Flash counts come from halfword_count_, so expand() must have run. Elsewhere the counts of all
// recorded blocks that contain the address are summed, by a scan over the whole map.
uint64_t Coverage::count_at(uint32_t address) const {
    const uint32_t off = address - kFlashBase;
    if (off < kFlashSize)
        return halfword_count_[off >> 1];
    uint64_t n = 0;
    for (const auto& [start, v] : other_)
        if (address >= start && address < start + v.second)
            n += v.first;
    return n;
}

bool Coverage::write(const std::string& path, const std::string& test_name,
                     std::string* error) const {
    expand();
    // Per file and line: the most times any of its instructions ran, and
    // whether the line has code at all (rows with no bytes have none).
    std::vector<std::map<int, uint64_t>> lines(files_.size());
    for (const auto& r : rows_) {
        uint64_t most = 0;
        for (uint32_t a = r.address; a < r.end; a += 2)
            most = std::max(most, count_at(a));
        // Indexing creates the line's entry even at count 0, which is how code that did not run
        // gets into the report.
        auto& slot = lines[static_cast<size_t>(r.file)][r.line];
        slot = std::max(slot, most);
    }
    struct FnLine {
        std::string name;
        int line;
        uint64_t count;
    };
    std::vector<std::vector<FnLine>> fns(files_.size());
    for (const auto& f : functions_) {
        // Looks for the last row that starts at or before the function. If that row ends before
        // the function's first instruction, there is no line to report and the function is left
        // out.
        const auto it = std::upper_bound(rows_.begin(), rows_.end(), f.address,
                                         [](uint32_t a, const Row& r) { return a < r.address; });
        if (it == rows_.begin())
            continue;
        const Row& r = *(it - 1);
        if (f.address >= r.end)
            continue;
        fns[static_cast<size_t>(r.file)].push_back({f.name, r.line, count_at(f.address)});
    }
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<size_t> order(files_.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorting by path keeps the output independent of the order of the units.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return files_[a] < files_[b]; });
    for (const size_t i : order) {
        // Sources not on this machine (the C library's, compiled where the
        // toolchain was built) cannot be shown and are left out.
        std::error_code ec;
        if (lines[i].empty() || !std::filesystem::is_regular_file(files_[i], ec))
            continue;
        std::fprintf(out, "TN:%s\nSF:%s\n", test_name.c_str(), files_[i].c_str());
        auto& f = fns[i];
        std::sort(f.begin(), f.end(), [](const FnLine& a, const FnLine& b) {
            return a.line != b.line ? a.line < b.line : a.name < b.name;
        });
        size_t hit = 0;
        for (const auto& fn : f)
            std::fprintf(out, "FN:%d,%s\n", fn.line, fn.name.c_str());
        for (const auto& fn : f) {
            std::fprintf(out, "FNDA:%llu,%s\n", static_cast<unsigned long long>(fn.count),
                         fn.name.c_str());
            hit += fn.count > 0;
        }
        std::fprintf(out, "FNF:%zu\nFNH:%zu\n", f.size(), hit);
        size_t lines_hit = 0;
        for (const auto& [line, count] : lines[i]) {
            std::fprintf(out, "DA:%d,%llu\n", line, static_cast<unsigned long long>(count));
            lines_hit += count > 0;
        }
        std::fprintf(out, "LF:%zu\nLH:%zu\nend_of_record\n", lines[i].size(), lines_hit);
    }
    // The error flag is read before fclose, which ends the stream; fclose can itself fail while
    // flushing the last buffered data.
    const bool ok = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !ok) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace sim
