#include "sim/core/elf_image.h"
#include "sim/core/hex.h"

#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace sim {

namespace {

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

} // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, const MemoryRange& flash,
                                       const MemoryRange& ram, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open image '" + path + "'";
        return std::nullopt;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto image = parse(file, flash, ram, error);
    if (!image)
        error = "'" + path + "': " + error;
    return image;
}

std::optional<ElfImage> ElfImage::parse(const std::vector<uint8_t>& file, const MemoryRange& flash,
                                        const MemoryRange& ram, std::string& error) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf is unusable";
        return std::nullopt;
    }
    if (file.empty()) {
        error = "empty file, not an ELF image";
        return std::nullopt;
    }
    // libelf wants a mutable buffer it does not own; keep a private copy.
    std::vector<char> buffer(file.begin(), file.end());
    std::unique_ptr<Elf, ElfCloser> elf(elf_memory(buffer.data(), buffer.size()));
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
    size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0) {
        error = "damaged program header table";
        return std::nullopt;
    }
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) {
            error = "damaged program header " + std::to_string(i);
            return std::nullopt;
        }
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > file.size() ||
            ph.p_filesz > file.size() - ph.p_offset) {
            error = "segment " + std::to_string(i) + " runs past the end of the file (truncated?)";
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
        const bool in_flash =
            run <= 0xFFFFFFFFull &&
            flash.contains(static_cast<uint32_t>(run), static_cast<uint32_t>(ph.p_memsz));
        const bool in_ram = run <= 0xFFFFFFFFull && ram.contains(static_cast<uint32_t>(run),
                                                                 static_cast<uint32_t>(ph.p_memsz));
        if (!in_flash && !in_ram) {
            error = "segment " + std::to_string(i) + " (" + hex(run, 8) + ", " +
                    std::to_string(ph.p_memsz) + " bytes) lies outside flash and RAM";
            return std::nullopt;
        }
        if (ph.p_filesz > 0) {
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
            // A global definition wins over a local of the same name.
            if (GELF_ST_BIND(s.st_info) == STB_LOCAL && image.symbols_.count(sym.name))
                continue;
            image.symbols_[sym.name] = sym;
            if (sym.size > 0 && (type == STT_FUNC || type == STT_OBJECT))
                image.by_address_[sym.address] = sym;
        }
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
    if (address - it->second.address < it->second.size)
        return it->second;
    return std::nullopt;
}

} // namespace sim
