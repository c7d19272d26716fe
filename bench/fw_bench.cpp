// fw_bench: figures of the firmware measured on the simulated board.
//
//   fw_bench marks --exit SYM --after SYM --hits K ELF
//       runs from reset to each of the first K calls of SYM (alternating with
//       a run to --after, a function that runs between two calls of SYM) and
//       prints, for each call, the virtual time, the instruction and cycle
//       counts and the panel traffic so far. Used to find the length of one
//       showcase cycle (from one first LCD_DrawCircle of a cycle to the next).
//
//   fw_bench costs ELF
//       brings the board up as main does (RCC_Config, GPIO_Config,
//       STM3210E_LCD_Init, each called through the harness), then calls each
//       drawing function once and prints a Markdown table of what it cost:
//       instructions and cycles from the machine's counters, pixels from the
//       controller's pixel stores, and the cycles the FSMC spent in its memory
//       cycles, against the bus limit of one write cycle per pixel.
#include "sim/board/board.h"
#include "sim/core/time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fw_bench: %s\n", what.c_str());
    std::exit(2);
}

std::unique_ptr<sim::Board> boot(const std::string& elf) {
    sim::BoardOptions options;
    options.quiet = true;
    auto board = std::make_unique<sim::Board>(options);
    std::string error;
    if (!board->load(elf, error))
        die(error);
    return board;
}

int marks(const std::string& elf, const std::string& exit_sym, const std::string& after_sym,
          unsigned hits) {
    auto board = boot(elf);
    uint64_t data_writes = 0;
    board->on_panel_access([&](const sim::PanelAccess& a) { data_writes += a.write && a.rs; });
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned k = 1; k <= hits; ++k) {
        if (k > 1 && !board->run_to(after_sym, 120 * sim::kSecond))
            die("never reached " + after_sym);
        if (!board->run_to(exit_sym, 120 * sim::kSecond))
            die("never reached " + exit_sym);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("hit: %u virtual_ps: %llu instructions: %llu cycles: %llu pixel_stores: %llu "
                    "panel_data_writes: %llu stack_high_water_bytes: %u wall_s: %.3f\n",
                    k, static_cast<unsigned long long>(board->now()),
                    static_cast<unsigned long long>(board->machine().instructions()),
                    static_cast<unsigned long long>(board->clock().cycles()),
                    static_cast<unsigned long long>(board->lcd().pixel_stores()),
                    static_cast<unsigned long long>(data_writes),
                    board->machine().stack_high_water(), wall);
    }
    return 0;
}

struct Case {
    const char* what;
    const char* function;
    std::vector<uint32_t> args;
};

int costs(const std::string& elf) {
    auto board = boot(elf);
    if (!board->run_to("main"))
        die("never reached main");
    for (const char* f : {"RCC_Config", "GPIO_Config", "STM3210E_LCD_Init"})
        if (!board->call(f).has_value())
            die(std::string(f) + " did not return");
    board->call("LCD_SetTextColor", {0xF800});
    board->call("LCD_SetBackColor", {0x0000});

    const uint32_t bmp = board->address_of("surykatka");
    const std::vector<Case> cases = {
        {"`LCD_Clear(0x001F)`", "LCD_Clear", {0x001F}},
        {"`LCD_WriteBMP(surykatka)`", "LCD_WriteBMP", {bmp}},
        {"`LCD_DisplayChar(LINE(4), 319, 'W')`, 16x24", "LCD_DisplayChar", {96, 319, 'W'}},
        {"`LCD_DrawCircle(120, 160, 110)`", "LCD_DrawCircle", {120, 160, 110}},
        {"`LCD_DrawUniLine(0, 0, 239, 319)`", "LCD_DrawUniLine", {0, 0, 239, 319}},
    };
    const unsigned write_cycle = board->fsmc().memory_cycle(4, true);
    std::printf("| function | pixels | instructions | cycles | instr/pixel | cycles/pixel | "
                "FSMC memory cycles/pixel | vs FSMC limit (%u cycles/pixel) |\n",
                write_cycle);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& c : cases) {
        const uint64_t i0 = board->machine().instructions();
        const uint64_t c0 = board->clock().cycles();
        const uint64_t p0 = board->lcd().pixel_stores();
        const uint64_t b0 = board->fsmc().stats().hclk_cycles;
        if (!board->call(c.function, c.args).has_value())
            die(std::string(c.function) + " did not return");
        const double di = static_cast<double>(board->machine().instructions() - i0);
        const double dc = static_cast<double>(board->clock().cycles() - c0);
        const double dp = static_cast<double>(board->lcd().pixel_stores() - p0);
        const double db = static_cast<double>(board->fsmc().stats().hclk_cycles - b0);
        if (dp == 0)
            die(std::string(c.function) + " stored no pixels");
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.2fx |\n", c.what, dp, di,
                    dc, di / dp, dc / dp, db / dp, dc / dp / write_cycle);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        die("usage: fw_bench marks --exit SYM --after SYM --hits K ELF | fw_bench costs ELF");
    const std::string mode = argv[1];
    std::string elf, exit_sym, after_sym;
    unsigned hits = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--exit" && i + 1 < argc)
            exit_sym = argv[++i];
        else if (a == "--after" && i + 1 < argc)
            after_sym = argv[++i];
        else if (a == "--hits" && i + 1 < argc)
            hits = static_cast<unsigned>(std::stoul(argv[++i]));
        else
            elf = a;
    }
    if (mode == "marks" && !elf.empty() && !exit_sym.empty() && !after_sym.empty() && hits)
        return marks(elf, exit_sym, after_sym, hits);
    if (mode == "costs" && !elf.empty())
        return costs(elf);
    die("bad arguments");
}
