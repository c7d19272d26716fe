// libFuzzer entry point for the image loader: the bytes are taken as an ELF
// file and loaded the way boardsim loads the file it is given, through
// ElfImage::load on a path (here an in-memory file), so the opening, the size
// check and the reading are fuzzed with the parser. Whatever arrives, the
// loader must either refuse it with a one-line reason or hand back chunks that
// lie in flash and do not overlap, and must not read outside the buffer
// (libelf is not instrumented, so the sanitizers watch our side of the calls:
// the offsets and sizes we take from the headers).
#include "sim/core/elf_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The board's memories (sim/core/machine.h, whose headers this target does not
// pull in: it is built with the loader alone).
constexpr sim::MemoryRange kFlash{0x08000000, 512 * 1024};
constexpr sim::MemoryRange kRam{0x20000000, 64 * 1024};

// One in-memory file for the whole run, rewritten for each input.
int image_file() {
    static const int fd = memfd_create("elf_loader_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = image_file();
    if (ftruncate(fd, 0) != 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string error;
    const auto image = sim::ElfImage::load(path, kFlash, kRam, error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const auto& chunk : image->chunks()) {
        const auto length = static_cast<uint32_t>(chunk.bytes.size());
        if (chunk.bytes.empty() || !kFlash.contains(chunk.address, length))
            std::abort();
        spans.emplace_back(chunk.address, chunk.address + length);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            std::abort(); // two chunks on the same flash bytes
    // The symbol look-ups the debugger and the tests make.
    for (const auto& [name, symbol] : image->symbols()) {
        if (name.empty() || !image->symbol(name))
            std::abort();
        (void)image->symbol_at(symbol.address);
    }
    return 0;
}
