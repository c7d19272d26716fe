#include "sim/core/elf_image.h"

#include "sim/core/file_type.h"
#include "sim/core/hex.h"

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace sim {

namespace {

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

// A failed open leaves fd at -1, which the destructor skips.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// One loadable range of the image, for the overlap check.
struct Extent {
    // Half-open: end is the first address after the range, so ranges that only touch do not
    // overlap.
    uint64_t begin, end;
    size_t segment;
};

// The first two extents that share a byte, if any.
std::optional<std::pair<Extent, Extent>> first_overlap(std::vector<Extent> extents) {
    // Once sorted by start, comparing neighbours is enough: if a later extent starts before the
    // end of an earlier one, so does the one directly after that earlier one. The segment number
    // breaks ties, which keeps the reported pair the same from run to run.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.segment < b.segment;
    });
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].begin < extents[i - 1].end)
            return std::make_pair(extents[i - 1], extents[i]);
    return std::nullopt;
}

std::string overlap_error(const std::pair<Extent, Extent>& o, const char* what) {
    // The extents come in address order; the message names the lower segment number first.
    const auto [a, b] = std::minmax(o.first.segment, o.second.segment);
    const bool same = o.first.begin == o.second.begin && o.first.end == o.second.end;
    // The higher of the two starts is the first shared byte: for 0x100-0x200 and 0x180-0x280 that
    // is 0x180.
    return "segments " + std::to_string(a) + " and " + std::to_string(b) +
           (same ? " are duplicates" : " overlap") + " (" + what + " " +
           hex(std::max(o.first.begin, o.second.begin), 8) + ")";
}

} // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, const MemoryRange& flash,
                                       const MemoryRange& ram, std::string& error) {
    const std::string name = "'" + path + "'";
    // Opened once, without waiting for a writer if it is a pipe; everything
    // below looks at what was opened, not at the name again.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        error = "cannot open image " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        error = "cannot open image " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = name + " is " + file_type_name(st.st_mode) + ", not an image file";
        return std::nullopt;
    }
    const uint64_t limit = max_file_size(flash, ram);
    auto too_large = [&](const std::string& size) {
        error = name + " is too large for an image of this board (" + size + ", at most " +
                std::to_string(limit) + " bytes)";
    };
    if (static_cast<uint64_t>(st.st_size) > limit) {
        too_large(std::to_string(st.st_size) + " bytes");
        return std::nullopt;
    }
    // Read to the end, whatever size the file claims (files of the kernel's
    // own file systems claim 0), but never past the limit.
    std::vector<char> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read image " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            too_large("more than " + std::to_string(limit) + " bytes");
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    auto image = parse_buffer(bytes, flash, ram, error);
    if (!image)
        error = name + ": " + error;
    return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<uint8_t>& file, const MemoryRange& flash,
                                        const MemoryRange& ram, std::string& error) {
    // libelf wants a mutable buffer it does not own; keep a private copy.
    std::vector<char> buffer(file.begin(), file.end());
    return parse_buffer(buffer, flash, ram, error);
}

std::optional<ElfImage> ElfImage::parse_buffer(std::vector<char>& file, const MemoryRange& flash,
                                               const MemoryRange& ram, std::string& error) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf is unusable";
        return std::nullopt;
    }
    if (file.empty()) {
        error = "empty file, not an ELF image";
        return std::nullopt;
    }
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(file.data(), file.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        error = "not an ELF file";
        return std::nullopt;
    }
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh)) {
        error = "truncated or damaged ELF header";
        return std::nullopt;
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_ARM) {
        error = "not a 32-bit little-endian ARM image";
        return std::nullopt;
    }
    if (eh.e_type != ET_EXEC) {
        error = "not an executable (linked) ELF image";
        return std::nullopt;
    }

    ElfImage image;
    image.entry_ = static_cast<uint32_t>(eh.e_entry);
    size_t phnum = 0, shnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0) {
        error = "damaged program header table";
        return std::nullopt;
    }
    if (elf_getshdrnum(elf.get(), &shnum) != 0) {
        error = "damaged section header table";
        return std::nullopt;
    }
    // A file cut short (a copy or a download that stopped) may still hold
    // every loadable byte and lose its symbols or debug information; every
    // table and every section that has bytes in the file must be there.
    const uint64_t size = file.size();
    auto past_end = [size](uint64_t offset, uint64_t length) {
        return offset > size || length > size - offset;
    };
    // The header's own counts (libelf answers 0 for a table it cannot
    // read); a count too large for the header field is in section 0 and
    // needs at least that one entry.
    const uint64_t ph_entries = eh.e_phnum == PN_XNUM ? std::max<uint64_t>(phnum, 1) : eh.e_phnum;
    const uint64_t sh_entries = eh.e_shoff == 0   ? 0
                                : eh.e_shnum == 0 ? std::max<uint64_t>(shnum, 1)
                                                  : eh.e_shnum;
    if (ph_entries > 0 && (eh.e_phentsize != sizeof(Elf32_Phdr) ||
                           past_end(eh.e_phoff, ph_entries * eh.e_phentsize))) {
        error = "the program header table runs past the end of the file (truncated?)";
        return std::nullopt;
    }
    if (sh_entries > 0 && (eh.e_shentsize != sizeof(Elf32_Shdr) ||
                           past_end(eh.e_shoff, sh_entries * eh.e_shentsize))) {
        error = "the section header table runs past the end of the file (truncated?)";
        return std::nullopt;
    }
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) {
            error = "damaged program header " + std::to_string(i);
            return std::nullopt;
        }
        if (past_end(ph.p_offset, ph.p_filesz)) {
            error = "segment " + std::to_string(i) + " runs past the end of the file (truncated?)";
            return std::nullopt;
        }
    }
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) {
            error = "damaged section header " + std::to_string(elf_ndxscn(scn));
            return std::nullopt;
        }
        if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL &&
            past_end(sh.sh_offset, sh.sh_size)) {
            error = "section " + std::to_string(elf_ndxscn(scn)) +
                    " runs past the end of the file (truncated?)";
            return std::nullopt;
        }
    }
    // Where each segment's bytes go in flash, and where each lives while the
    // program runs. Two segments on the same bytes would have the later one
    // silently replace the earlier (a linker script gone wrong, or a table
    // edited by hand): refused. Space without bytes in the file (.bss, a
    // heap, a stack) is what a probe's loader skips: the chip never sees
    // it, so it may overlap other segments (linker scripts often place a
    // heap and a stack over the same RAM), and where it reaches past RAM
    // only the firmware would find out, when it uses it: said once.
    std::vector<Extent> loads, runs;
    size_t space_outside = 0;
    std::string first_outside;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) {
            error = "damaged program header " + std::to_string(i);
            return std::nullopt;
        }
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        if (ph.p_filesz > ph.p_memsz) {
            error = "segment " + std::to_string(i) +
                    " has more bytes in the file than in memory (damaged program header)";
            return std::nullopt;
        }
        const uint64_t load = ph.p_paddr;
        const uint64_t run = ph.p_vaddr;
        if (ph.p_filesz > 0) {
            // Initialised bytes must be in flash at their load address; the
            // start-up copies .data to RAM itself.
            if (load > 0xFFFFFFFFull ||
                !flash.contains(static_cast<uint32_t>(load), static_cast<uint32_t>(ph.p_filesz))) {
                error = "segment " + std::to_string(i) + " (" + hex(load, 8) + ", " +
                        std::to_string(ph.p_filesz) + " bytes) lies outside flash";
                return std::nullopt;
            }
        }
        auto inside = [&](uint64_t length) {
            return run <= 0xFFFFFFFFull && length <= 0xFFFFFFFFull &&
                   (flash.contains(static_cast<uint32_t>(run), static_cast<uint32_t>(length)) ||
                    ram.contains(static_cast<uint32_t>(run), static_cast<uint32_t>(length)));
        };
        if (ph.p_filesz > 0 && !inside(ph.p_filesz)) {
            error = "segment " + std::to_string(i) + " (" + hex(run, 8) + ", " +
                    std::to_string(ph.p_filesz) + " bytes) lies outside flash and RAM";
            return std::nullopt;
        }
        if (!inside(ph.p_memsz) && space_outside++ == 0)
            first_outside = "segment " + std::to_string(i) + " (" + hex(run, 8) + ", " +
                            std::to_string(ph.p_memsz) + " bytes)";
        if (ph.p_filesz > 0) {
            runs.push_back({run, run + ph.p_filesz, i});
            loads.push_back({load, load + ph.p_filesz, i});
            Chunk c;
            c.address = static_cast<uint32_t>(load);
            c.bytes.assign(file.begin() + static_cast<long>(ph.p_offset),
                           file.begin() + static_cast<long>(ph.p_offset + ph.p_filesz));
            image.chunks_.push_back(std::move(c));
        }
    }
    if (image.chunks_.empty()) {
        error = "no loadable bytes in flash";
        return std::nullopt;
    }
    if (space_outside > 0)
        image.warning_ =
            first_outside +
            (space_outside > 1 ? " and " + std::to_string(space_outside - 1) + " more segment(s)"
                               : std::string()) +
            " reach past flash and RAM; they have no bytes in the file, so nothing "
            "is loaded there, but the program must not use that space";
    if (const auto o = first_overlap(std::move(loads))) {
        error = overlap_error(*o, "in flash at");
        return std::nullopt;
    }
    if (const auto o = first_overlap(std::move(runs))) {
        error = overlap_error(*o, "in memory at");
        return std::nullopt;
    }

    // Symbols: the tests and the debugger find firmware objects by name.
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data)
            continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym s;
            if (!gelf_getsym(data, static_cast<int>(k), &s))
                break;
            const int type = GELF_ST_TYPE(s.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, s.st_name);
            if (!name || !*name || name[0] == '$')
                continue;
            Symbol sym;
            sym.name = name;
            sym.is_function = type == STT_FUNC;
            sym.address = static_cast<uint32_t>(s.st_value) & (sym.is_function ? ~1u : ~0u);
            sym.size = static_cast<uint32_t>(s.st_size);
            const int bind = GELF_ST_BIND(s.st_info);
            sym.binding = bind == STB_LOCAL  ? Symbol::Binding::Local
                          : bind == STB_WEAK ? Symbol::Binding::Weak
                                             : Symbol::Binding::Global;
            if (sym.size > 0 && (type == STT_FUNC || type == STT_OBJECT))
                image.by_address_[sym.address].push_back(sym);
            // A global definition wins over a local of the same name.
            if (bind == STB_LOCAL && image.symbols_.count(sym.name))
                continue;
            image.symbols_[sym.name] = sym;
        }
    }
    // Aliases: the strongest binding first, then the symbol table's order.
    for (auto& [address, names] : image.by_address_)
        std::stable_sort(names.begin(), names.end(),
                         [](const Symbol& a, const Symbol& b) { return a.binding > b.binding; });
    return image;
}

ElfImage ElfImage::from_chunks(std::vector<Chunk> chunks, uint32_t entry, const ElfImage* symbols) {
    ElfImage image;
    image.chunks_ = std::move(chunks);
    image.entry_ = entry;
    if (symbols) {
        image.symbols_ = symbols->symbols_;
        image.by_address_ = symbols->by_address_;
    }
    return image;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end())
        return std::nullopt;
    return it->second;
}

std::optional<Symbol> ElfImage::symbol_at(uint32_t address) const {
    auto it = by_address_.upper_bound(address);
    if (it == by_address_.begin())
        return std::nullopt;
    --it;
    // The preferred name that covers the address (aliases may differ in
    // size; an object's symbol may be shorter than a function's).
    for (const Symbol& s : it->second)
        if (address - s.address < s.size)
            return s;
    return std::nullopt;
}

std::vector<Symbol> ElfImage::aliases_at(uint32_t start) const {
    const auto it = by_address_.find(start);
    return it == by_address_.end() ? std::vector<Symbol>{} : it->second;
}

} // namespace sim
