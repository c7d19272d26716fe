/*
 * Turns an image file into ELF-style chunks placed in flash. The entry point picks a path by file
 * extension: ELF files go straight to the ELF loader, a raw binary becomes one chunk at the load
 * address, and HEX text is decoded into a flash-sized byte array with a written map, then cut into
 * chunks. If a symbol file is given, its flash contents are compared with the image before its
 * symbols are used. Failures travel back as an empty optional with the reason in the caller's
 * error string, which is left alone on success.
 */
#include "sim/core/raw_image.h"

#include "sim/core/hex.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The result keeps its dot: "FW.BIN" gives ".bin". A last dot that belongs to a directory, as in
// "build.d/fw", gives an empty string.
std::string lower_extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string e = path.substr(dot);
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char above 0x7F can have.
    for (char& c : e)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// The whole of a regular file, at most `limit` bytes.
std::optional<std::string> read_regular(const std::string& path, uint64_t limit,
                                        std::string& error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check
    // below then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read image " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string bytes;
    // Checked on the open descriptor, so the file tested is the one read even if the path is
    // replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        error = "image " + path + " is not a regular file";
    char chunk[16384];
    // The limit is tested after each chunk instead of trusting the size from fstat(), so a growing
    // file is still stopped, with at most one chunk held beyond the limit.
    while (ok) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file and leaves ok set; only a negative count is an error.
        if (n <= 0) {
            if (n < 0) {
                error = "cannot read image " + path + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
        bytes.append(chunk, static_cast<size_t>(n));
        if (bytes.size() > limit) {
            error = "image " + path + " is larger than " + std::to_string(limit) +
                    " bytes: too large for this board";
            ok = false;
        }
    }
    close(fd);
    if (!ok)
        return std::nullopt;
    return bytes;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Runs of the bytes written, as chunks.
std::vector<ElfImage::Chunk> chunks_of(const std::vector<uint8_t>& bytes,
                                       const std::vector<bool>& written, uint32_t base) {
    // With base 0x08000000 and bytes 0, 1 and 4 written, this gives two chunks: two bytes at
    // 0x08000000 and one at 0x08000004. Both vectors must have the same length.
    std::vector<ElfImage::Chunk> out;
    for (size_t i = 0; i < bytes.size();) {
        if (!written[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < bytes.size() && written[j])
            ++j;
        out.push_back({static_cast<uint32_t>(base + i),
                       std::vector<uint8_t>(bytes.begin() + static_cast<long>(i),
                                            bytes.begin() + static_cast<long>(j))});
        i = j;
    }
    return out;
}

} // namespace

std::optional<std::vector<ElfImage::Chunk>> parse_intel_hex(const std::string& text,
                                                            const MemoryRange& flash,
                                                            const std::string& name,
                                                            std::string& error) {
    std::vector<uint8_t> bytes(flash.size, 0xFF);
    // Kept apart from the bytes because a record may write 0xFF, which the array alone could not
    // tell from erased flash.
    std::vector<bool> written(flash.size, false);
    // The base of the addresses: a segment (type 02) wraps its offsets at
    // 64 KB, a linear base (type 04) does not (the format's two readings).
    uint32_t upper = 0;
    bool segment = false;
    bool ended = false;
    int line = 0;
    // Captures by reference, so the message carries the number of the line being parsed when it is
    // called.
    const auto bad = [&](const std::string& why) {
        error = name + ":" + std::to_string(line) + ": " + why;
        return std::nullopt;
    };
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string rec = text.substr(pos, end - pos);
        pos = end + 1;
        ++line;
        // Lets CR LF files through; a leftover CR would also upset the odd-length test below.
        while (!rec.empty() && (rec.back() == '\r' || rec.back() == ' ' || rec.back() == '\t'))
            rec.pop_back();
        // Blank lines count in the numbering and are accepted even after the end record.
        if (rec.empty())
            continue;
        if (ended)
            return bad("a record after the end-of-file record");
        if (rec[0] != ':')
            return bad("not an Intel HEX record (it starts with ':')");
        // The shortest record is a colon and five bytes (count, two of offset, type, checksum), 11
        // characters; whole bytes after the colon make every length odd. This also guarantees that
        // b[0] to b[3] exist.
        if (rec.size() < 11 || rec.size() % 2 == 0)
            return bad("a record of " + std::to_string(rec.size()) + " characters is cut short");
        std::vector<uint8_t> b;
        for (size_t i = 1; i + 1 < rec.size(); i += 2) {
            const int hi = hex_digit(rec[i]), lo = hex_digit(rec[i + 1]);
            if (hi < 0 || lo < 0)
                return bad("'" + rec.substr(i, 2) + "' is not a hexadecimal byte");
            b.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        const size_t count = b[0];
        // Once this holds, data[0] to data[count - 1] lie inside the record, with the checksum
        // after them.
        if (b.size() != count + 5)
            return bad("the record says " + std::to_string(count) + " data bytes and holds " +
                       std::to_string(b.size() >= 5 ? b.size() - 5 : 0));
        // The checksum byte is included, so a good record sums to 0 modulo 256: ":00000001FF"
        // gives 0x01 + 0xFF = 0x100, kept as 0.
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        if (sum != 0)
            return bad("checksum mismatch");
        const uint32_t offset = static_cast<uint32_t>(b[1] << 8 | b[2]);
        const uint8_t type = b[3];
        const uint8_t* data = b.data() + 4;
        switch (type) {
        case 0x00:
            // With offset 0xFFFF and two data bytes, the second lands at upper + 0 in segment mode
            // and at upper + 0x10000 in linear mode.
            for (size_t i = 0; i < count; ++i) {
                const uint32_t a = segment ? upper + ((offset + i) & 0xFFFF)
                                           : upper + offset + static_cast<uint32_t>(i);
                if (!flash.contains(a, 1))
                    return bad("data at " + hex8(a) + " lies outside the flash (" +
                               hex8(flash.base) + ".." + hex8(flash.base + flash.size - 1) + ")");
                const size_t k = a - flash.base;
                // Refused even when both records give the same value.
                if (written[k])
                    return bad("a second record for the byte at " + hex8(a));
                bytes[k] = data[i];
                written[k] = true;
            }
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2)
                return bad("an address record holds 2 bytes");
            // Data bytes 08 00 give 0x08000000 as type 04, while 10 00 give 0x10000 as type 02.
            // The new base replaces the old one and holds until the next address record.
            upper = static_cast<uint32_t>(data[0] << 8 | data[1]) << (type == 0x02 ? 4 : 16);
            segment = type == 0x02;
            break;
        case 0x03:
        case 0x05:
            break; // start address: the core starts from the vector table
        default:
            return bad("unknown record type " + std::to_string(type));
        }
    }
    if (!ended) {
        // Empty text never enters the loop, so the line would be reported as 0.
        line = std::max(line, 1);
        return bad("no end-of-file record: the file is cut short");
    }
    auto chunks = chunks_of(bytes, written, flash.base);
    if (chunks.empty()) {
        error = name + ": no data records";
        return std::nullopt;
    }
    return chunks;
}

std::optional<ElfImage> load_firmware(const std::string& path, const FirmwareFormat& format,
                                      const MemoryRange& flash, const MemoryRange& ram,
                                      std::string& error) {
    const std::string ext = lower_extension(path);
    if (ext != ".bin" && ext != ".hex") {
        if (!format.symbols.empty()) {
            error = "--symbols goes with a .bin or .hex image (an ELF image has its own)";
            return std::nullopt;
        }
        return ElfImage::load(path, flash, ram, error);
    }
    std::vector<ElfImage::Chunk> chunks;
    if (ext == ".bin") {
        // Must come before the subtraction for room, which would wrap for an address past the end
        // of the flash.
        if (!flash.contains(format.load_address, 1)) {
            error = "--load-address " + hex8(format.load_address) + " is outside the flash (" +
                    hex8(flash.base) + ".." + hex8(flash.base + flash.size - 1) + ")";
            return std::nullopt;
        }
        // A flash of 0x100000 bytes at 0x08000000 loaded from 0x08010000 leaves room for 0xF0000
        // bytes.
        const uint32_t room = flash.base + flash.size - format.load_address;
        auto bytes = read_regular(path, room, error);
        if (!bytes)
            return std::nullopt;
        if (bytes->empty()) {
            error = "image " + path + " is empty";
            return std::nullopt;
        }
        chunks.push_back({format.load_address, std::vector<uint8_t>(bytes->begin(), bytes->end())});
    } else {
        // Two hexadecimal digits a byte and 11 characters a record of at
        // most 255: a file for this flash stays below 4 times its size.
        auto text = read_regular(path, 4ull * flash.size + 65536, error);
        if (!text)
            return std::nullopt;
        auto c = parse_intel_hex(*text, flash, path, error);
        if (!c)
            return std::nullopt;
        chunks = std::move(*c);
    }
    std::optional<ElfImage> symbols;
    if (!format.symbols.empty()) {
        symbols = ElfImage::load(format.symbols, flash, ram, error);
        if (!symbols) {
            error = "--symbols: " + error;
            return std::nullopt;
        }
        // The ELF file's bytes in flash must be the image's, or its names
        // would point at other code.
        std::vector<uint8_t> mine(flash.size, 0xFF), theirs(flash.size, 0xFF);
        // Both sides are laid over erased flash, so different chunk boundaries do not matter, and
        // a gap equals an explicit 0xFF.
        for (const auto& c : chunks)
            std::copy(c.bytes.begin(), c.bytes.end(), mine.begin() + (c.address - flash.base));
        for (const auto& c : symbols->chunks())
            std::copy(c.bytes.begin(), c.bytes.end(), theirs.begin() + (c.address - flash.base));
        const auto d = std::mismatch(mine.begin(), mine.end(), theirs.begin());
        if (d.first != mine.end()) {
            error = "--symbols: " + format.symbols + " is not the program in " + path +
                    " (their flash differs from " +
                    hex8(flash.base + static_cast<uint32_t>(d.first - mine.begin())) + " on)";
            return std::nullopt;
        }
    }
    // The reset vector, as the core reads it.
    uint32_t entry = 0;
    // The entry is the second word of the vector table, after the initial stack pointer. It stays
    // 0 unless a chunk starts exactly at the flash base and holds both words, as for a binary
    // loaded higher up.
    for (const auto& c : chunks)
        if (c.address == flash.base && c.bytes.size() >= 8)
            std::memcpy(&entry, c.bytes.data() + 4, 4);
    // Bit 0 of the vector marks Thumb state and is not part of the address: 0x08000101 becomes
    // 0x08000100. The symbols pointer refers to a local, valid only until this function returns.
    return ElfImage::from_chunks(std::move(chunks), entry & ~1u, symbols ? &*symbols : nullptr);
}

} // namespace sim
