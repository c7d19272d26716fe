// libFuzzer entry point for the image loader: the bytes are taken as an ELF
// file and checked against the board's flash and RAM, as boardsim does with
// the file it is given. Whatever arrives, the loader must either refuse it with
// a one-line reason or hand back chunks that lie in flash, and must not read
// outside the buffer (libelf is not instrumented, so the sanitizers watch our
// side of the calls: the offsets and sizes we take from the headers).
#include "sim/core/elf_image.h"
#include "sim/core/machine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    std::string error;
    const auto image = sim::ElfImage::parse(file, sim::kFlash, sim::kRam, error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    for (const auto& chunk : image->chunks())
        if (chunk.bytes.empty() ||
            !sim::kFlash.contains(chunk.address, static_cast<uint32_t>(chunk.bytes.size())))
            std::abort();
    // The symbol look-ups the debugger and the tests make.
    for (const auto& [name, symbol] : image->symbols()) {
        if (name.empty() || !image->symbol(name))
            std::abort();
        (void)image->symbol_at(symbol.address);
    }
    return 0;
}
