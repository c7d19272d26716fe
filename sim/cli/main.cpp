// boardsim: runs a firmware image for the STM3210E-EVAL board on a simulated
// board and shows what the board would show.
//
// The command line is a thin front end: its options are the run's option
// table (sim/run/setup.h), read by the same parser as a scenario's board
// section, and the run itself is a sim::run::Run, or one per scenario file.
#include "sim/core/cpu.h"
#include "sim/core/hex.h"
#include "sim/gdb/board_target.h"
#include "sim/output/coverage.h"
#include "sim/output/progress.h"
#include "sim/run/debug_outputs.h"
#include "sim/run/report.h"
#include "sim/run/run.h"
#include "sim/run/setup.h"
#include "sim/scenario/junit.h"
#include "sim/scenario/runner.h"
#include "sim/scenario/scenario.h"
#include "sim/web/live.h"
#include "sim/web/pacer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef BOARDSIM_VERSION
#define BOARDSIM_VERSION "0"
#endif

namespace {

using sim::Picoseconds;
namespace run = sim::run;

constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0  the run reached its time (with --scenario: every step passed)\n"
    "  1  a scenario step failed (one line says which, expected against found)\n"
    "  2  bad arguments, a bad scenario file or a bad image (one line says what)\n"
    "  3  the firmware locked up in a fault handler (handler, fault, faulting PC)\n"
    "  4  --strict: the firmware did something the board does not allow or model\n"
    "  N  --semihosting: the program exited with status N\n"
    "\n"
    "Examples:\n"
    "  boardsim --run-for 3s --screenshot title.png build/firmware/vistaro.elf\n"
    "  boardsim --scenario examples/scenarios/termaro-readout.yaml --junit results.xml \\\n"
    "           build/firmware/termaro.elf\n";

int usage(const std::string& text) {
    std::fprintf(stderr, "boardsim: %s\n", text.c_str());
    return 2;
}

// --read-text takes its file only as --read-text=FILE: with a separate word,
// "--read-text vistaro.elf" would write the panel's text over the image.
// --web takes a port if the next word is a number ("--web 8080 IMAGE"),
// else none ("--web IMAGE": a free port).
std::vector<std::string> split_optional_values(int argc, char** argv) {
    std::vector<std::string> args;
    const auto is_port = [](const std::string& w) {
        return !w.empty() && w.size() <= 5 &&
               std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--web") {
            args.push_back(a);
            if (i + 1 < argc && is_port(argv[i + 1]))
                args.push_back(argv[++i]);
            else
                args.push_back("0");
        } else if (a.rfind("--read-text=", 0) == 0) {
            args.push_back("--read-text");
            args.push_back("--read-text-file=" + a.substr(12));
        } else {
            args.push_back(a);
        }
    }
    return args;
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings)
        std::fprintf(stderr, "boardsim: warning: %s\n", w.c_str());
}

int run_scenarios(const std::vector<std::string>& files, const std::string& junit,
                  const std::string& image, const run::Setup& base) {
    std::string error;
    if (!junit.empty() && !run::check_writable(junit, error))
        return usage("--junit: " + error);
    // Every file is read and checked, against the image too, before any
    // step runs.
    std::vector<sim::scenario::Scenario> scenarios;
    for (const auto& f : files) {
        auto s = sim::scenario::load(f, base, error);
        if (!s)
            return usage(error);
        scenarios.push_back(std::move(*s));
    }
    // --coverage: the lines every scenario ran, added up into one tracefile.
    std::shared_ptr<sim::Coverage> coverage;
    if (!base.coverage.empty()) {
        if (!run::check_output_paths(base, image, error))
            return usage(error);
        coverage = std::make_shared<sim::Coverage>();
    }
    std::list<run::Run> runs;
    for (const auto& s : scenarios) {
        auto& r = runs.emplace_back(s.setup);
        if (!r.load(image, error))
            return usage(error);
        if (coverage && runs.size() == 1) {
            std::string why;
            if (!coverage->load(image, r.board().image(), &why))
                return usage("--coverage: " + why);
        }
        if (coverage)
            r.share_coverage(coverage);
        if (!sim::scenario::check_against_image(s, r, error) ||
            !run::check_output_paths(s.setup, image, error))
            return usage(error);
    }
    std::vector<sim::scenario::Result> results;
    int status = 0;
    auto it = runs.begin();
    for (const auto& s : scenarios) {
        auto& r = *it++;
        sim::Progress progress(0, !base.no_progress && isatty(2));
        r.on_slice = [&progress](Picoseconds t) { progress.update(t); };
        if (!r.open_outputs(error))
            return usage(error);
        auto result = sim::scenario::run(s, r);
        progress.finish();
        std::vector<std::string> warnings;
        if (!r.finish(error, warnings))
            std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        print_warnings(warnings);
        if (result.passed) {
            std::printf("PASS %s (%zu steps, %.6f s virtual)\n", s.name.c_str(),
                        result.steps.size(), sim::to_seconds(result.end));
        } else {
            std::printf("FAIL %s\n", s.name.c_str());
            std::fprintf(stderr, "boardsim: %s\n", result.failure.c_str());
            status = 1;
        }
        results.push_back(std::move(result));
    }
    std::fflush(stdout);
    if (coverage) {
        std::string why;
        if (!coverage->write(base.coverage, run::test_name(base.coverage), &why))
            return usage("--coverage: " + why);
    }
    if (!junit.empty()) {
        std::ofstream out(junit, std::ios::binary);
        out << sim::scenario::junit_xml(results);
        out.close();
        if (!out)
            return usage("--junit: cannot write " + junit);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"boardsim: run an STM3210E-EVAL firmware image on a simulated board"};
    app.name("boardsim");
    app.footer(kExitCodes);
    app.get_formatter()->column_width(38);
    std::string image;
    app.add_option("IMAGE", image, "firmware image (ELF)")->type_name("FILE");
    const auto defs = run::option_defs();
    std::vector<std::vector<std::string>> values(defs.size());
    std::vector<int> flags(defs.size(), 0);
    std::vector<CLI::Option*> cli_options(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        const auto& s = defs[i];
        const std::string name = std::string("--") + s.name;
        std::string help = s.help;
        if (std::string(s.name) == "read-text")
            cli_options[i] = app.add_flag("--read-text", flags[i], help)->type_name("[=FILE]");
        else if (!s.value_form)
            cli_options[i] = app.add_flag(name, flags[i], help);
        else
            cli_options[i] = app.add_option(name, values[i], help)
                                 ->type_name(s.value_form)
                                 ->expected(1)
                                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                                 ->allow_extra_args(false);
        if (s.default_text)
            help += std::string(" (default ") + s.default_text + ")";
        if (s.repeatable)
            help += " (repeatable)";
        cli_options[i]->description(help);
        cli_options[i]->group(s.scope == run::Scope::Board ? "The board"
                                                           : "The run and its outputs");
    }
    std::vector<std::string> read_text_file;
    app.add_option("--read-text-file", read_text_file)
        ->group("")
        ->expected(1)
        ->allow_extra_args(false);
    std::vector<std::string> scenarios;
    app.add_option("--scenario", scenarios,
                   "run the steps of a YAML scenario file, checking what the board does "
                   "(repeatable: each on a fresh board)")
        ->type_name("FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->group("Scenarios");
    std::vector<std::string> junit;
    app.add_option("--junit", junit, "with --scenario: JUnit XML results, one testcase per step")
        ->type_name("FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->group("Scenarios");
    bool version = false;
    app.add_flag("--version", version, "print boardsim's version and the libunicorn it runs on");

    const auto given_args = split_optional_values(argc, argv);
    // "--nor=" with nothing after '=' would otherwise take the next word as
    // its value: "--nor= victim.elf image.elf" would write over victim.elf.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1 &&
            a != "--read-text=")
            return usage(a + ": empty value");
    }
    auto args = given_args;
    std::reverse(args.begin(), args.end()); // CLI11 takes them last first, and consumes them
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        const auto read_text_given = std::find(given_args.begin(), given_args.end(), "--read-text");
        if (what.find("not expected") != std::string::npos && read_text_given != given_args.end())
            what += " (one IMAGE; --read-text takes a file only as --read-text=FILE)";
        return usage(what);
    }
    if (version) {
        std::printf("boardsim %s (libunicorn %s)\n", BOARDSIM_VERSION,
                    sim::Cpu::library_version().c_str());
        return 0;
    }

    // Every option through the one parser, then the checks across options.
    run::Setup setup;
    std::string error;
    for (size_t i = 0; i < defs.size(); ++i) {
        std::vector<std::string> given = values[i];
        if (!defs[i].value_form && flags[i] > 0)
            given = {"yes"};
        for (const auto& v : given)
            if (!run::apply_option(setup, defs[i], v, "--", error))
                return usage(error);
    }
    if (!read_text_file.empty()) {
        if (read_text_file[0].empty())
            return usage("--read-text=: empty file name");
        setup.read_text_file = read_text_file[0];
        for (auto& g : setup.given)
            if (g.first == "read-text")
                g.second = read_text_file[0];
    }
    if (junit.size() > 1 || (!junit.empty() && junit[0].empty()))
        return usage(junit.size() > 1 ? "--junit is given twice" : "--junit: empty file name");
    if (image.empty())
        return usage("IMAGE is required (a firmware ELF file); --help shows the options");

    if (!scenarios.empty()) {
        // A scenario says what its board is and does; of the command line
        // only the diagnostics' settings apply.
        for (const auto& [name, value] : setup.given)
            if (name != "quiet" && name != "no-progress" && name != "coverage")
                return usage("--" + name + " does not go with --scenario (" +
                             (run::find_option(name)->scope == run::Scope::Board
                                  ? "put it in the scenario's board section)"
                                  : "the scenario's steps say what to run and record)"));
        return run_scenarios(scenarios, junit.empty() ? "" : junit[0], image, setup);
    }
    if (!junit.empty())
        return usage("--junit has no effect without --scenario");

    std::vector<std::string> warnings;
    if (!run::check_setup(setup, "--", error, warnings))
        return usage(error);
    if (!run::check_output_paths(setup, image, error))
        return usage(error);
    print_warnings(warnings);
    warnings.clear();

    run::Run r(setup);
    if (!r.load(image, error) || !r.open_outputs(error))
        return usage(error);

    // The program's semihosting console is boardsim's own.
    r.on_semihosting = [](int stream, const std::string& text) {
        std::FILE* f = stream == 2 ? stderr : stdout;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    };
    const Picoseconds end = setup.run_for;
    // Pacing only waits between slices (with --web the page paces its run).
    sim::web::Pacer pacer(setup.pace > 0 ? setup.pace : 0);
    const bool open_ended = setup.gdb_port >= 0 && !setup.was_given("run-for");
    sim::Progress progress(open_ended ? 0 : end,
                           !setup.no_progress && setup.web_port < 0 && isatty(2));
    r.on_slice = [&progress, &pacer](Picoseconds t) {
        progress.update(t);
        pacer.wait(t);
    };
    if (setup.web_port >= 0) {
        r.on_slice = nullptr;
        sim::web::WebOptions web;
        web.port = setup.web_port;
        web.pace = setup.pace >= 0 ? setup.pace : 1.0;
        web.version = BOARDSIM_VERSION;
        if (sim::web::serve_web(r, web) != 0)
            return 2;
    } else if (setup.gdb_port >= 0) {
        // Under a debugger the GDB server runs the board; the run samples its
        // outputs between the server's slices.
        const auto wall_start = std::chrono::steady_clock::now();
        // Without --run-for the run lasts as long as the debugger stays;
        // a sleeping core waits in wall time at --pace (real time unless
        // given).
        sim::gdb::ServeOptions options;
        options.until_detach = !setup.was_given("run-for");
        options.sleep_pace = setup.pace >= 0 ? setup.pace : 1.0;
        options.reverse_window = setup.reverse_window;
        if (sim::gdb::serve_gdb(
                r.board(), static_cast<uint16_t>(setup.gdb_port), setup.gdb_wait, end,
                [&r](Picoseconds now) { return r.between_slices(now); }, options) != 0)
            return 2;
        r.between_slices(r.now());
        r.add_wall_seconds(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    } else {
        r.run_to(end);
    }
    progress.finish();

    int status = 0;
    if (!r.finish(error, warnings)) {
        std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        status = 2;
    }
    print_warnings(warnings);
    sim::Board& board = r.board();
    if (const auto& l = board.machine().lockup()) {
        std::string where = sim::hex8(l->fault_pc);
        if (auto s = board.image().symbol_at(l->fault_pc))
            where += " (" + s->name + ")";
        std::fprintf(stderr,
                     "boardsim: locked up in %s (%s) at %s after %.6f s: %s; faulting PC %s\n",
                     l->handler.c_str(), l->exception.c_str(), sim::hex8(l->handler_pc).c_str(),
                     sim::to_seconds(board.now()), l->fault.c_str(), where.c_str());
        status = 3;
    }
    if (const auto& f = board.machine().failure()) {
        std::fprintf(stderr, "boardsim: --strict: stopped after %.6f s: %s\n",
                     sim::to_seconds(board.now()), f->c_str());
        status = 4;
    }
    if (const auto& x = board.machine().exit_status()) {
        std::fprintf(stderr, "boardsim: the program exited with status %d after %.6f s\n", *x,
                     sim::to_seconds(board.now()));
        if (status == 0)
            status = *x;
    }
    const auto stats = r.stats();
    if (!setup.quiet && !stats.resets.empty())
        std::fprintf(stderr, "boardsim: %s\n", run::resets_summary(stats.resets).c_str());
    if (setup.stats)
        std::fputs(run::stats_text(stats).c_str(), stdout);
    if (!setup.stats_json.empty()) {
        const std::string json = run::stats_json(r, stats, status);
        if (setup.stats_json == "-") {
            std::fputs(json.c_str(), stdout);
        } else {
            std::ofstream out(setup.stats_json, std::ios::binary);
            out << json;
            out.close();
            if (!out) {
                std::fprintf(stderr, "boardsim: --stats-json: cannot write %s\n",
                             setup.stats_json.c_str());
                status = 2;
            }
        }
    }
    return status;
}
