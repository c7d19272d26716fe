// What a run of boardsim ends with on the terminal: the reasons it stopped
// early, the statistics, and for a run that showed nothing a line that says
// what it ran and how to see more.
#pragma once

#include "sim/run/run.h"

#include <string>
#include <vector>

namespace sim::cli {

void print_warnings(const std::vector<std::string>& warnings);

// Did the user ask to see or keep anything of the run? Any option that
// writes a file or a stream (its value is a FILE or a PATH: new output
// options count without a change here), and the ones that show the run.
bool asks_for_output(const run::Setup& setup);

// For a run that showed nothing: what it ran, for how long, why it stopped,
// what the serial ports sent, and the options that show more.
void say_what_ran(run::Run& r, const std::string& image);

// Finishes the run's outputs and reports the end: a lockup, a --strict stop,
// a semihosting exit, a stop by SIGINT or SIGTERM before `end`, resets,
// --stats, --stats-json. Returns the exit status from `status` (1 from
// failed checks stands).
int report_end(run::Run& r, const run::Setup& setup, Picoseconds end, int status);

} // namespace sim::cli
