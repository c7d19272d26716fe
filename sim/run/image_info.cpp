/*
 * Walks an ELF file's note sections with libelf until it finds a GNU build ID and returns it as
 * hex; failures and files without one both end as nullopt.
 */
#include "sim/run/image_info.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

namespace sim::run {

std::optional<std::string> gnu_build_id(const std::string& elf_path) {
    // libelf requires this call before other use of the library.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    const int fd = open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> id;
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        for (Elf_Scn* scn = nullptr; !id && (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_NOTE)
                continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (!data)
                continue;
            GElf_Nhdr note;
            size_t offset = 0, name_at = 0, desc_at = 0;
            // gelf_getnote() returns the offset of the following note, and 0 when there are no
            // more.
            while (!id && (offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
                const auto* bytes = static_cast<const unsigned char*>(data->d_buf);
                // A name size of 4 counts the terminating null of "GNU", which memcmp() compares
                // too.
                if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                    std::memcmp(bytes + name_at, "GNU", 4) == 0) {
                    static const char kHex[] = "0123456789abcdef";
                    std::string hex;
                    for (size_t i = 0; i < note.n_descsz; ++i) {
                        // High half first: 0xA7 becomes a7.
                        hex.push_back(kHex[bytes[desc_at + i] >> 4]);
                        hex.push_back(kHex[bytes[desc_at + i] & 15]);
                    }
                    id = hex;
                }
            }
        }
        elf_end(elf);
    }
    close(fd);
    return id;
}

} // namespace sim::run
