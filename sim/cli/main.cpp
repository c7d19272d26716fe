// boardsim: runs a firmware image for the STM3210E-EVAL board on a simulated
// board and shows what the board would show.
//
// The command line is a thin front end: its options are the run's option
// table (sim/run/setup.h), read by the same parser as a scenario's board
// section, and the run itself is a sim::run::Run, or one per scenario file.
// Beside it in sim/cli/: the words read before the parser (arguments.h), the
// quick checks as a scenario (quick_checks.h) and what a run ends with on
// the terminal (run_end.h).
#include "sim/cli/arguments.h"
#include "sim/cli/quick_checks.h"
#include "sim/cli/run_end.h"
#include "sim/core/cpu.h"
#include "sim/gdb/board_target.h"
#include "sim/output/coverage.h"
#include "sim/output/progress.h"
#include "sim/run/debug_outputs.h"
#include "sim/run/last_words.h"
#include "sim/run/live_serial.h"
#include "sim/run/paths.h"
#include "sim/run/report.h"
#include "sim/run/run.h"
#include "sim/run/setup.h"
#include "sim/run/stop_signals.h"
#include "sim/scenario/junit.h"
#include "sim/scenario/runner.h"
#include "sim/scenario/scenario.h"
#include "sim/web/live.h"
#include "sim/web/pacer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef BOARDSIM_VERSION
// Used when the build defines no version of its own: --version prints it and the web page is
// handed it in WebOptions.
#define BOARDSIM_VERSION "0"
#endif

namespace {

using sim::Picoseconds;
using sim::cli::print_warnings;
namespace run = sim::run;

// The footer of --help, so it has to be kept in step with the code by hand. usage() returns 2 and
// a failed scenario or quick check sets 1, while a single run passes its status through
// report_end, which has the last word.
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0  the run reached its time (with --scenario: every step passed; with quick checks:\n"
    "     every expected text was seen)\n"
    "  1  a scenario step failed, or a quick check did (a fail text, the timeout, a fault):\n"
    "     one line says which, expected against found\n"
    "  2  bad arguments, a bad scenario file or a bad image (one line says what)\n"
    "  3  the firmware locked up in a fault handler (handler, fault, faulting instruction)\n"
    "  4  --strict: a fault, or the firmware did something the board does not allow or model\n"
    "     (--strict=reserved: also a write of reserved bits)\n"
    "     After 3 and 4 the serial bytes already in a USART still leave, for at most 20 ms\n"
    "     of virtual time; the message gives the time the run ended.\n"
    "  N  --semihosting: the program exited with status N\n"
    "  130/143  stopped by SIGINT (Ctrl-C) / SIGTERM: the outputs are finished as at the end\n"
    "     (memories written back, JUnit with the steps not run); a second signal ends at once\n"
    "\n"
    "Images: an ELF file, a raw binary (.bin, at --load-address) or Intel HEX (.hex);\n"
    "--symbols FILE.elf gives the last two their symbols.\n"
    "\n"
    "Examples:\n"
    "  boardsim --run-for 3s --screenshot title.png build/firmware/vistaro.elf\n"
    "  boardsim --serial USART1=pty build/firmware/examples/hello-serial.elf\n"
    "           (then, in another terminal: picocom -b 115200 /dev/pts/N)\n"
    "  boardsim --expect-serial 'Hello' --fail-serial 'panic' --timeout 5s \\\n"
    "           build/firmware/examples/hello-serial.elf\n"
    "  boardsim --scenario examples/scenarios/termaro-readout.yaml --junit results.xml \\\n"
    "           build/firmware/termaro.elf\n";

// Returns 2 so that a caller can refuse and leave in one statement, "return usage(...)". It also
// serves for failures after the runs, such as a results file that cannot be written.
int usage(const std::string& text) {
    std::fprintf(stderr, "boardsim: %s\n", text.c_str());
    return 2;
}

// The stream is closed before it is tested, because buffered bytes may reach the disk only then
// and a full disk would show up no earlier. A file that could not be opened leaves the stream
// failed too, so one test covers both.
bool write_junit(const std::string& path, const std::vector<sim::scenario::Result>& results) {
    std::ofstream out(path, std::ios::binary);
    out << sim::scenario::junit_xml(results);
    out.close();
    return static_cast<bool>(out);
}

// Works in phases: read every scenario, compare all their paths, load one board for each, run them
// in order, then write the combined coverage and JUnit files. A refusal returns 2; otherwise a
// stop signal decides the status, then 1 if a scenario failed, else 0. `base` holds only the few
// options main lets through beside --scenario.
int run_scenarios(const std::vector<std::string>& files, const std::string& junit,
                  const std::string& image, const run::Setup& base) {
    std::string error;
    // Tried before anything runs, so that a long series does not end with results that have
    // nowhere to go.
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
    // Collects the paths of all scenarios together, since one scenario's output may be another's
    // input. Checking each scenario by itself would not notice that.
    run::RunPaths paths;
    for (const auto& s : scenarios) {
        // --coverage is one file for all of them, written once at the end.
        auto listed = s;
        // Only the copy is changed: the scenario itself keeps its coverage path, which the run
        // built from its setup still sees.
        listed.setup.coverage.clear();
        sim::scenario::add_paths(listed, image, paths);
    }
    if (!base.coverage.empty())
        paths.outputs.push_back({"--coverage", base.coverage});
    if (!junit.empty())
        paths.outputs.push_back({"--junit", junit});
    if (!run::check_path_clashes(paths, error))
        return usage(error);
    // Comes after the clash check, so that --junit naming a scenario's input is reported as that
    // and not as a wrong extension.
    if (!junit.empty() && !run::check_extension(junit, ".xml", error))
        return usage("--junit: " + error);
    // --coverage: the lines every scenario ran, added up into one tracefile.
    std::shared_ptr<sim::Coverage> coverage;
    if (!base.coverage.empty()) {
        if (!run::check_output_paths(base, image, error))
            return usage(error);
        coverage = std::make_shared<sim::Coverage>();
    }
    // A list, because its elements stay where they are as more are added, and the loops below hold
    // references to them. All boards exist at once, so every image and setup is accepted before
    // the first step runs.
    std::list<run::Run> runs;
    for (const auto& s : scenarios) {
        // The paths first: a memory image that is a FIFO must be refused
        // before the board reads it.
        if (!run::check_output_paths(s.setup, image, error))
            return usage(error);
        auto& r = runs.emplace_back(s.setup);
        if (!r.load(image, error))
            return usage(error);
        // True only in the first pass, as the run was added just above. Every run loads the same
        // image, so its line information is read once and then shared.
        if (coverage && runs.size() == 1) {
            std::string why;
            if (!coverage->load(image, r.board().image(), &why))
                return usage("--coverage: " + why);
        }
        if (coverage)
            r.share_coverage(coverage);
        if (!sim::scenario::check_against_image(s, r, error))
            return usage(error);
    }
    // Installed once all boards are loaded; until then a signal has its usual effect on the
    // process.
    run::install_stop_signals();
    std::vector<sim::scenario::Result> results;
    int status = 0;
    // Walks the runs beside the scenarios. The loading loop added exactly one run for each
    // scenario in the same order, so the two stay paired and the iterator cannot pass the end.
    auto it = runs.begin();
    for (const auto& s : scenarios) {
        auto& r = *it++;
        // The total is 0 because a scenario has no length known beforehand. The callback below
        // refers to this object, which ends with the loop pass while the run lives on in the list,
        // so a run must not be driven again after its own pass.
        sim::Progress progress(0, !base.no_progress && isatty(2));
        r.on_slice = [&progress](Picoseconds t) { progress.update(t); };
        // Opened just before this scenario runs and not in the loading loop, so files are not
        // created for a set of scenarios of which a later one is refused on loading.
        if (!r.open_outputs(error))
            return usage(error);
        // Connects a stop signal to this scenario's run for the rest of the pass. The loop has no
        // early exit on a stop: later scenarios still go through it and add their own results,
        // which is how they get into the JUnit file.
        const run::OnStop on_stop([&r] { r.stop(); });
        auto result = sim::scenario::run(s, r);
        progress.finish();
        std::vector<std::string> warnings;
        if (!r.finish(error, warnings))
            std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        print_warnings(warnings);
        // Tested before `passed`, so a stopped scenario is not counted as a failure; its exit
        // status comes from the signal at the end. Verdicts go to stdout and reasons to stderr, so
        // the verdicts can be piped on their own.
        if (result.stopped) {
            std::printf("STOPPED %s\n", s.name.c_str());
            std::fprintf(stderr, "boardsim: %s: %s\n", s.file.c_str(), result.failure.c_str());
        } else if (result.passed) {
            std::printf("PASS %s (%zu steps, %.6f s virtual)\n", s.name.c_str(),
                        result.steps.size(), sim::to_seconds(result.end));
        } else {
            std::printf("FAIL %s\n", s.name.c_str());
            std::fprintf(stderr, "boardsim: %s\n", result.failure.c_str());
            status = 1;
        }
        results.push_back(std::move(result));
    }
    // Piped stdout is buffered in blocks, so without this the verdicts could appear after the
    // error messages below.
    std::fflush(stdout);
    // Must wait until every run is over, since they all add to this one object.
    if (coverage) {
        std::string why;
        if (!coverage->write(base.coverage, run::test_name(base.coverage), &why))
            return usage("--coverage: " + why);
    }
    if (!junit.empty() && !write_junit(junit, results))
        return usage("--junit: cannot write " + junit);
    // A signal outranks a failed step: if the first scenario fails and Ctrl-C stops the second,
    // the status is 130 and not 1.
    return run::stop_signal() ? run::stop_exit_status() : status;
}

} // namespace

// Builds the options from the table, makes argv regular, parses it, fills one Setup and checks the
// options against each other. Control then goes to one of run_scenarios, the quick checks, the web
// page, the GDB server, the USB/IP loop or a plain run, in that order of precedence. The first two
// return by themselves; the others share the ending at the bottom.
int main(int argc, char** argv) {
    CLI::App app{"boardsim: run an STM3210E-EVAL firmware image on a simulated board"};
    app.name("boardsim");
    app.footer(kExitCodes);
    app.get_formatter()->column_width(38);
    std::string image;
    // Not marked as required, so that --version works without an image; a missing one is refused
    // by hand further down.
    app.add_option("IMAGE", image, "firmware image (ELF, .bin or .hex)")->type_name("FILE");
    // Every option's name, and whether it takes a value, for the check of
    // unknown options.
    std::map<std::string, bool> known{{"help", false}, {"version", false}};
    const auto defs = run::option_defs();
    // `values`, `flags` and `cli_options` run parallel to `defs`. CLI11 keeps references to the
    // elements of the first two and fills them while parsing, so neither vector may be resized
    // after the loop below.
    std::vector<std::vector<std::string>> values(defs.size());
    std::vector<int> flags(defs.size(), 0);
    std::vector<CLI::Option*> cli_options(defs.size());
    // An option with a value takes exactly one word at each use, and repeated uses are collected.
    // Without allow_extra_args(false) an option could go on to take the following word, such as
    // IMAGE, as a second value.
    for (size_t i = 0; i < defs.size(); ++i) {
        const auto& s = defs[i];
        const std::string name = std::string("--") + s.name;
        std::string help = s.help;
        // "web" has a value form but is entered as taking none, so unknown_option still examines
        // the word after it.
        known[s.name] = s.value_form != nullptr && std::string(s.name) != "web";
        // A plain flag to the parser; "[=FILE]" is only shown in the help. The file itself arrives
        // through --read-text-file, added below.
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
        // The option was added with the bare help text and holds its own copy, so the suffixes
        // built since then have to be set again.
        cli_options[i]->description(help);
        const bool image_option =
            std::string(s.name) == "load-address" || std::string(s.name) == "symbols";
        cli_options[i]->group(s.scope == run::Scope::Board ? "The board"
                              : image_option               ? "The image"
                                                           : "The run and its outputs");
    }
    // Options of the command line alone: scenarios and quick checks. Each
    // takes one value and may be repeatable.
    const auto value_option = [&](const char* name, std::vector<std::string>& into,
                                  const char* form, const char* help, const char* group) {
        // Entered here so that unknown_option accepts the name and skips the word after it. `into`
        // is kept by reference, so the vectors passed in must live until parsing is done.
        known[name] = true;
        return app.add_option(std::string("--") + name, into, help)
            ->type_name(form)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false)
            ->group(group);
    };
    // Filled from the word that split_optional_values makes of "--read-text=FILE". The empty group
    // name hides the option from --help.
    std::vector<std::string> read_text_file;
    value_option("read-text-file", read_text_file, "FILE", "", "");
    const char* kChecks = "Scenarios and quick checks";
    // --junit and --timeout are lists as well, although only one of each is allowed: a second use
    // then shows in the size and can be refused with its own message.
    std::vector<std::string> scenarios, junit, expect_serial, fail_serial, expect_text, timeout;
    value_option("scenario", scenarios, "FILE",
                 "run the steps of a YAML scenario file, checking what the board does "
                 "(repeatable: each on a fresh board)",
                 kChecks);
    value_option("junit", junit, "FILE",
                 "with --scenario or quick checks: JUnit XML results, one testcase per step",
                 kChecks);
    value_option("expect-serial", expect_serial, "[PORT:]TEXT",
                 "quick check: the port (USART1 unless named) sends TEXT, after the previous "
                 "expected text (repeatable, in order; the scenario's wait-serial)",
                 kChecks);
    value_option("fail-serial", fail_serial, "[PORT:]TEXT",
                 "quick check: the run fails as soon as the port sends TEXT (repeatable; the "
                 "scenario's fail-serial)",
                 kChecks);
    value_option("expect-text", expect_text, "TEXT",
                 "quick check: the panel shows TEXT, after the texts before it (repeatable; the "
                 "scenario's wait-text)",
                 kChecks);
    value_option("timeout", timeout, "DURATION",
                 "quick checks: virtual time by which every expected text must be seen; with "
                 "only --fail-serial, the length of the run (default 10s; the scenario's "
                 "timeout)",
                 kChecks);
    bool version = false;
    app.add_flag("--version", version,
                 "print boardsim's version and the CPU engines it runs on, the default first");

    // Kept unchanged to the end, because the quick checks need the order of the words and the
    // parser empties the list it is given.
    const auto given_args = sim::cli::split_optional_values(argc, argv);
    // "--nor=" with nothing after '=' would otherwise take the next word as
    // its value: "--nor= victim.elf image.elf" would write over victim.elf.
    for (int i = 1; i < argc; ++i) {
        // The test asks whether the first '=' is the last character. In "--nor=" it is at 5 and
        // the size is 6, so the word is refused; in "--nor=a=" it is at 5 of 8, so the value "a="
        // passes. "--read-text=" is left for a message of its own below.
        const std::string a = argv[i];
        if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1 &&
            a != "--read-text=")
            return usage(a + ": empty value");
    }
    // Comes before the parser, so a misspelt option is reported even when --help or --version
    // stands beside it.
    if (const std::string unknown = sim::cli::unknown_option(given_args, known); !unknown.empty())
        return usage(unknown);
    auto args = given_args;
    std::reverse(args.begin(), args.end()); // CLI11 takes them last first, and consumes them
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        // Both spellings leave the word "--read-text" in the list. With "--read-text out.txt
        // fw.elf" the flag takes no value, out.txt becomes IMAGE and fw.elf is the word not
        // expected, which the added hint explains.
        const auto read_text_given = std::find(given_args.begin(), given_args.end(), "--read-text");
        if (what.find("not expected") != std::string::npos && read_text_given != given_args.end())
            what += " (one IMAGE; --read-text takes a file only as --read-text=FILE)";
        return usage(what);
    }
    if (version) {
        const sim::Engine other = sim::kDefaultEngine == sim::Engine::Unicorn
                                      ? sim::Engine::Dynarmic
                                      : sim::Engine::Unicorn;
        std::printf("boardsim %s (%s, the default CPU engine; %s with --engine %s)\n",
                    BOARDSIM_VERSION, sim::Cpu::library_version().c_str(),
                    sim::Cpu::library_version(other).c_str(), sim::engine_name(other));
        return 0;
    }

    // Every option through the one parser, then the checks across options.
    run::Setup setup;
    std::string error;
    // Options are applied in the order of the table, not of the command line; only the values of
    // one option keep their order. A flag counts once however often it was given, as a single
    // "yes".
    for (size_t i = 0; i < defs.size(); ++i) {
        std::vector<std::string> given = values[i];
        if (!defs[i].value_form && flags[i] > 0)
            given = {"yes"};
        for (const auto& v : given)
            if (!run::apply_option(setup, defs[i], v, "--", error))
                return usage(error);
    }
    // The flag was recorded as given with the value "yes". That entry is replaced too, so that
    // whatever reads setup.given finds the file name.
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
    // (With scenarios, after the check that it is not one of their inputs.)
    if (!junit.empty() && scenarios.empty() && !run::check_extension(junit[0], ".xml", error))
        return usage("--junit: " + error);
    if (image.empty())
        return usage("IMAGE is required (a firmware ELF, .bin or .hex file); --help shows the "
                     "options");
    {
        // Stands before the scenario branch, so it holds for scenarios as well. Only ".bin" and
        // ".BIN" count as raw; an ELF or .hex image with --load-address is refused.
        const std::string ext = std::filesystem::path(image).extension().string();
        const bool raw = ext == ".bin" || ext == ".BIN";
        if (setup.was_given("load-address") && !raw)
            return usage("--load-address has no effect without a .bin image");
    }

    // Read from the words and not from the parsed lists, which hold each option apart. For
    // --expect-serial A --expect-text B --expect-serial C the lists are {A, C} and {B}, and the
    // order A, B, C that the checks must follow is lost.
    const auto checks = sim::cli::quick_checks_in(given_args);
    if (timeout.size() > 1)
        return usage("--timeout is given twice");
    if (!timeout.empty() && checks.empty())
        return usage("--timeout has no effect without --expect-serial, --expect-text or "
                     "--fail-serial");

    if (!scenarios.empty()) {
        if (!checks.empty())
            return usage("--" + checks[0].option +
                         " does not go with --scenario (write it as a step of the scenario)");
        // A scenario says what its board is and does; of the command line
        // only the diagnostics' settings and how the image is read apply.
        for (const auto& [name, value] : setup.given)
            if (name != "quiet" && name != "no-progress" && name != "load-address" &&
                name != "symbols" && name != "coverage") {
                // The names in setup.given are those of the option table, so the lookup is used
                // without a test. A flag, stored as "yes", is shown as "true" in the suggested
                // YAML.
                const auto* def = run::find_option(name);
                const std::string yaml = name + ": " + (def->value_form ? value : "true");
                return usage(
                    "--" + name + " does not go with --scenario (" +
                    (def->scope == run::Scope::Board
                         ? "write it in the scenario's board section: \"board: {" + yaml + "}\")"
                         : "the scenario's steps say what to run and record)"));
            }
        return run_scenarios(scenarios, junit.empty() ? "" : junit[0], image, setup);
    }
    if (!junit.empty() && checks.empty())
        return usage("--junit has no effect without --scenario or quick checks");

    std::optional<sim::scenario::Scenario> quick;
    if (!checks.empty()) {
        // --run-for is among them because the timeout takes its place in setup.run_for a few lines
        // down.
        for (const char* alone : {"run-for", "gdb", "web"})
            if (setup.was_given(alone))
                return usage(
                    "--" + std::string(alone) + " does not go with --" + checks[0].option + " (" +
                    (std::string(alone) == "run-for" ? "--timeout is how long the checks may take)"
                                                     : "quick checks run the board themselves)"));
        Picoseconds limit = sim::cli::kDefaultCheckTimeout;
        if (!timeout.empty()) {
            // `error` is filled only when the text does not parse. A duration of 0 parses, so it
            // needs its own message.
            const auto t = run::parse_duration(timeout[0], &error);
            if (!t || *t == 0)
                return usage("--timeout: " + (t ? std::string("must be longer than 0") : error));
            limit = *t;
        }
        // Set here as well as in the scenario, because check_setup, the progress display and
        // report_end work from this setup.
        setup.run_for = limit;
        quick = sim::cli::quick_scenario(checks, limit, setup, error);
        if (!quick)
            return usage(error);
    }

    // A person at a terminal: the board keeps the wall clock's pace and
    // runs until stopped, unless told otherwise.
    const bool interactive = run::interactive_serial(setup);
    // A negative pace means that none was given, so an explicit --pace 0 is left alone.
    if (interactive && setup.pace < 0)
        setup.pace = 1.0;
    // was_given is false for quick checks, although their timeout is already in run_for; without
    // the test of `quick` an interactive serial port would replace it with the longest duration.
    if (interactive && !setup.was_given("run-for") && !quick)
        setup.run_for = run::kMaxDuration;

    std::vector<std::string> warnings;
    // Comes after the timeout and the interactive defaults are filled in, so that the values
    // checked are those the run gets.
    if (!run::check_setup(setup, "--", error, warnings))
        return usage(error);
    if (!run::check_output_paths(setup, image, error))
        return usage(error);
    if (!junit.empty() && !run::check_writable(junit[0], error))
        return usage("--junit: " + error);
    print_warnings(warnings);
    warnings.clear();

    run::install_stop_signals();
    // Nothing below changes `setup`, so the run and the code around it go by the same settings.
    run::Run r(setup);
    const bool quiet = setup.quiet;
    r.on_notice = [quiet](const std::string& line, bool essential) {
        // Where a pty is is said even under --quiet: it is the only way to
        // reach the port.
        if (!quiet || essential)
            std::fprintf(stderr, "boardsim: %s\n", line.c_str());
    };
    // The order matters: the checks are compared with an image that is already loaded, and the
    // outputs are opened only if both went well.
    if (!r.load(image, error) || (quick && !sim::scenario::check_against_image(*quick, r, error)) ||
        !r.open_outputs(error))
        return usage(error);
    // The callback refers to `r`, so this must not outlive it; declared later, it is destroyed
    // first.
    const run::OnStop on_stop([&r] { r.stop(); });
    if (interactive && setup.run_for == run::kMaxDuration && !quiet)
        std::fprintf(stderr, "boardsim: running until Ctrl-C (--run-for stops it at a virtual "
                             "time)\n");

    // The program's semihosting console is boardsim's own.
    r.on_semihosting = [](int stream, const std::string& text) {
        // Stream 2 goes to stderr and the others to stdout. Text is written by its size, so zero
        // bytes get through, and flushed at once, so a prompt without a newline is seen.
        std::FILE* f = stream == 2 ? stderr : stdout;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    };
    const Picoseconds end = setup.run_for;
    // Pacing only waits between slices (with --web the page paces its run).
    // A USB/IP client lives on the wall clock: real time unless asked.
    sim::web::Pacer pacer(setup.pace > 0                            ? setup.pace
                          : setup.pace < 0 && setup.usbip_port >= 0 ? 1.0
                                                                    : 0);
    if (r.usbip_port())
        std::fprintf(stderr, "boardsim: USB/IP server on 127.0.0.1:%d\n", r.usbip_port());
    // Under GDB without --run-for the debugger decides when the run ends, so `end` would be a
    // false target for the progress display, which then gets 0.
    const bool open_ended =
        end == run::kMaxDuration || (setup.gdb_port >= 0 && !setup.was_given("run-for"));
    sim::Progress progress(open_ended ? 0 : end,
                           !setup.no_progress && setup.web_port < 0 && isatty(2) && !interactive);
    r.on_slice = [&progress, &pacer](Picoseconds t) {
        progress.update(t);
        pacer.wait(t);
    };
    int status = 0;
    // This path returns by itself, through the same report_end as the others.
    if (quick) {
        auto result = sim::scenario::run(*quick, r);
        progress.finish();
        if (result.passed) {
            if (!quiet)
                std::fprintf(stderr, "boardsim: every check passed at %s\n",
                             run::format_seconds(result.end).c_str());
        } else {
            // A skipped step has not passed either, but it never ran; without the second test it
            // would be listed as a failure.
            for (const auto& step : result.steps)
                if (!step.passed && !step.skipped)
                    std::fprintf(stderr, "boardsim: %s: %s at %s\n", step.description.c_str(),
                                 step.message.c_str(), run::format_seconds(step.end).c_str());
            status = 1;
        }
        // Sets 2 over a 0 or 1 and goes on instead of returning through usage(), so that
        // report_end still sees the run.
        if (!junit.empty() && !write_junit(junit[0], {result})) {
            std::fprintf(stderr, "boardsim: --junit: cannot write %s\n", junit[0].c_str());
            status = 2;
        }
        return sim::cli::report_end(r, setup, end, status);
    }
    if (setup.web_port >= 0) {
        // The page paces the run itself, so the pacer must not wait as well. The progress display
        // is already off with a web port.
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
        // An explicit 0 is passed on; only a pace that was not given becomes real time.
        options.sleep_pace = setup.pace >= 0 ? setup.pace : 1.0;
        options.reverse_window = setup.reverse_window;
        options.outputs = r.output_history();
        if (setup.reverse_window > 0 && r.timed_inputs() > 0)
            return usage("--reverse-window: the run has scheduled actions that snapshots of the "
                         "board cannot hold");
        // The server drives the board here, so it is given the stop as a descriptor of its own
        // beside the OnStop above.
        options.cancel_fd = run::stop_fd();
        // Inputs scheduled as bare actions (not the run's own timed inputs,
        // which snapshots carry) cannot be saved.
        if (r.timed_inputs() > 0)
            options.snapshot_refusal =
                "snapshots are not supported here: the run has scheduled actions that cannot be "
                "saved";
        if (sim::gdb::serve_gdb(
                r.board(), static_cast<uint16_t>(setup.gdb_port), setup.gdb_wait, end,
                [&r](Picoseconds now) { return r.between_slices(now); }, options) != 0)
            return 2;
        // The server may end between two samples, so the outputs are brought up to the board's
        // final time once more.
        r.between_slices(r.now());
        // run_to is not called on this path, so the wall time is measured here and added by hand.
        // It includes the time the debugger kept the board halted.
        r.add_wall_seconds(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    } else if (setup.usbip_port >= 0) {
        // The server pauses the run when a client needs an answer.
        while (r.run_to(end) == run::Run::Stop::Paused && !r.stopped()) {
        }
    } else {
        r.run_to(end);
    }
    // Comes before the closing messages, so that they do not land on the progress line.
    progress.finish();
    if (!quiet && !sim::cli::asks_for_output(setup))
        sim::cli::say_what_ran(r, image);
    // `status` is still 0 on this path, since only the quick checks change it.
    return sim::cli::report_end(r, setup, end, status);
}
