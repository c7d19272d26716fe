// Firmware images that are not ELF files, as a flash programmer takes them:
//   - a raw binary (.bin, what objcopy -O binary writes): the bytes of the
//     flash from a load address on (0x08000000, the start of the main
//     flash, unless given);
//   - Intel HEX (.hex): data records with their 16-bit offsets, extended
//     linear (type 04) and extended segment (type 02) address records, the
//     start address records (03, 05; the core starts from the vector table
//     whatever they say) and the end-of-file record (01), which must be there:
//     a file without it is taken as cut short. Every record's checksum is
//     checked.
// Either is loaded as the board's flash would be programmed: every byte in
// the main flash (anything outside it, RAM included, is refused: a
// programmer writes only flash), the rest erased (0xFF). Neither has
// symbols; an ELF file of the same program given as `symbols` lends them
// (and must hold the same bytes in flash, or its names would point at
// other code).
//
// load_firmware() picks the reader by the file's name: .bin and .hex (any
// case), anything else is an ELF file. Errors are one line that names the
// file (and for HEX the line of the record).
#pragma once

#include "sim/core/elf_image.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct FirmwareFormat {
    uint32_t load_address = 0x08000000; // a raw binary's first byte
    std::string symbols;                // an ELF file whose symbols to use
};

std::optional<ElfImage> load_firmware(const std::string& path, const FirmwareFormat& format,
                                      const MemoryRange& flash, const MemoryRange& ram,
                                      std::string& error);

// The readers on bytes in memory (tests, the fuzz targets). `name` starts
// the error messages.
std::optional<std::vector<ElfImage::Chunk>> parse_intel_hex(const std::string& text,
                                                            const MemoryRange& flash,
                                                            const std::string& name,
                                                            std::string& error);

} // namespace sim
