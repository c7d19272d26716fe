/*
 * Turns the end of a run into terminal output and an exit status. report_end() finishes the run's
 * outputs first, then reads the machine's state to print why it stopped and to settle the status,
 * and writes the statistics last, as their JSON form is given that status. Messages go to stderr,
 * so stdout gets only statistics from here. asks_for_output() tells from the options given whether
 * the user wanted to see or keep anything, and say_what_ran() sums up a run in one line with
 * hints.
 */
#include "sim/cli/run_end.h"

#include "sim/core/hex.h"
#include "sim/run/last_words.h"
#include "sim/run/report.h"
#include "sim/run/stop_signals.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace sim::cli {

void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings)
        std::fprintf(stderr, "boardsim: warning: %s\n", w.c_str());
}

bool asks_for_output(const run::Setup& s) {
    // Exempt from the FILE or PATH test below: giving one of these does not count as asking for
    // output.
    static const char* const kInputs[] = {"serial-in", "symbols", "nor", "spi-flash"};
    static const char* const kShows[] = {"stats", "read-text", "gdb", "web", "semihosting"};
    for (const auto& [name, value] : s.given) {
        const run::OptionDef* def = run::find_option(name);
        if (!def)
            continue;
        if (std::find(std::begin(kShows), std::end(kShows), name) != std::end(kShows))
            return true;
        // value_form may be null, and a std::string must not be built from a null pointer.
        const std::string form = def->value_form ? def->value_form : "";
        const bool file =
            form.find("FILE") != std::string::npos || form.find("PATH") != std::string::npos;
        if (file && std::find(std::begin(kInputs), std::end(kInputs), name) == std::end(kInputs))
            return true;
    }
    return false;
}

void say_what_ran(run::Run& r, const std::string& image) {
    std::string sent;
    // Silent ports are left out; two that sent give a list such as "A sent 1 byte, B sent 12
    // bytes".
    for (int port : run::kSerialPorts)
        if (const size_t n = r.serial_text(port).size())
            sent += std::string(sent.empty() ? "" : ", ") + run::serial_port_name(port) + " sent " +
                    std::to_string(n) + " byte" + (n == 1 ? "" : "s");
    const sim::Machine& m = r.board().machine();
    // A lockup and a --strict stop say what happened in a line of their own.
    if (m.lockup() || m.failure())
        return;
    const char* why = m.exit_status() ? "until the program exited" : "to the end of --run-for";
    std::fprintf(stderr,
                 "boardsim: ran %s for %s of virtual time (%s)%s%s; to see it: --serial - "
                 "(what USART1 sends), --screenshot FILE.png, --web (the live page), --help "
                 "for more; --quiet for none of this\n",
                 image.c_str(), run::format_seconds(r.now()).c_str(), why, sent.empty() ? "" : ": ",
                 sent.c_str());
}

int report_end(run::Run& r, const run::Setup& setup, Picoseconds end, int status) {
    std::string error;
    std::vector<std::string> warnings;
    // A failure here does not return early: the warnings, the stop reason and the statistics below
    // still come out.
    if (!r.finish(error, warnings)) {
        std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        status = 2;
    }
    print_warnings(warnings);
    sim::Board& board = r.board();
    // A quick check that failed says so with 1, whatever ended the run.
    if (const auto& l = board.machine().lockup()) {
        std::fprintf(stderr, "boardsim: %s\n", run::lockup_message(board, *l).c_str());
        if (status != 1)
            status = 3;
    }
    // Tested after the lockup, so a run with both ends with 4, unless status is 1 at this point.
    if (board.machine().failure()) {
        std::fprintf(stderr, "boardsim: %s\n", run::failure_message(board).c_str());
        if (status != 1)
            status = 4;
    }
    if (const auto& x = board.machine().exit_status()) {
        std::fprintf(stderr, "boardsim: the program exited with status %d after %.6f s\n", *x,
                     sim::to_seconds(board.now()));
        // The program's own code only replaces 0: a 1, 2, 3 or 4 set before is kept.
        if (status == 0)
            status = *x;
    }
    // A signal that came after the run was over (a web page kept open)
    // stopped nothing.
    const bool over = board.machine().lockup() || board.machine().failure() ||
                      board.machine().exit_status() || board.now() >= end;
    if (run::stop_signal() && !over) {
        std::fprintf(stderr, "boardsim: stopped by %s after %.6f s\n", run::stop_signal_name(),
                     sim::to_seconds(board.now()));
        status = run::stop_exit_status();
    }
    const auto stats = r.stats();
    if (!setup.quiet && stats.reset_count > 0)
        std::fprintf(stderr, "boardsim: %s\n", run::resets_summary(stats).c_str());
    if (setup.stats)
        std::fputs(run::stats_text(stats).c_str(), stdout);
    if (!setup.stats_json.empty()) {
        // The JSON gets the status settled so far; a failed write of the file itself, which turns
        // it into 2, comes too late to appear there.
        const std::string json = run::stats_json(r, stats, status);
        if (setup.stats_json == "-") {
            std::fputs(json.c_str(), stdout);
        } else {
            std::ofstream out(setup.stats_json, std::ios::binary);
            out << json;
            // Closing flushes what is still buffered, so the test that follows also catches a
            // write that fails only then, as on a full disk.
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

} // namespace sim::cli
