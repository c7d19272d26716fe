// The engine choice and what both engines share.
#include "sim/core/cpu.h"

#include <cstdlib>

namespace sim {

// Defined in each engine's own unit and only declared here, so no engine header is needed.
std::unique_ptr<Cpu> make_unicorn_cpu(CpuListener& listener);
std::unique_ptr<Cpu> make_dynarmic_cpu(CpuListener& listener);
std::string unicorn_library_version();
std::string dynarmic_library_version();

std::string Cpu::library_version(Engine engine) {
    return engine == Engine::Dynarmic ? "dynarmic " + dynarmic_library_version()
                                      : "libunicorn " + unicorn_library_version();
}

uint32_t count_thumb_instructions(const uint8_t* code, uint32_t bytes) {
    uint32_t n = 0;
    uint32_t i = 0;
    // A last odd byte is not counted, while a 32-bit instruction cut off by the end counts as one.
    while (i + 1 < bytes) {
        const uint16_t hw = static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
        const unsigned top = hw >> 11;
        // 0xF000 >> 11 is 0x1E, so that halfword steps 4 bytes; 0x4770 gives 0x08 and steps 2.
        i += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
        ++n;
    }
    return n;
}

std::unique_ptr<Cpu> make_cpu(Engine engine, CpuListener& listener) {
    return engine == Engine::Dynarmic ? make_dynarmic_cpu(listener) : make_unicorn_cpu(listener);
}

namespace {
// Empty until set_default_engine() is called.
std::optional<Engine> chosen_engine;
} // namespace

std::optional<Engine> engine_from_name(const std::string& name) {
    if (name == "unicorn")
        return Engine::Unicorn;
    if (name == "dynarmic")
        return Engine::Dynarmic;
    return std::nullopt;
}

Engine default_engine() {
    if (chosen_engine)
        return *chosen_engine;
    // An unknown name in the environment is passed over without a message, and the built-in
    // default applies.
    if (const char* env = std::getenv("BOARDSIM_ENGINE"))
        if (auto e = engine_from_name(env))
            return *e;
    return kDefaultEngine;
}

void set_default_engine(Engine engine) {
    chosen_engine = engine;
}

} // namespace sim
