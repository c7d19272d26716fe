// Running a scenario's steps on a run, in order, each at the virtual time
// the previous one ended, stopping at the first step that fails (the steps
// after it are reported as skipped).
//
// What the waiting steps wait for, and when they look:
//   wait-serial  the port's text since the end of the previous wait-serial's
//                match holds the text (so waiting twice for "> " waits for a
//                second prompt); looked at whenever a frame arrives.
//   wait-pin     the pin's level; looked at whenever the pin changes.
//   wait-text    the panel's text; looked at every Run::kPanelCheck of
//                virtual time.
// A lockup of the core ends any waiting step with a failure that names the
// handler and the fault, unless the step is expect-fault. A fail-serial text
// sent while any later step lets the board run ends that step at the frame
// that completed it, as a failure of that step; the scenario's timeout ends
// any step at that virtual time (a wait it cuts short fails too).
//
// A run stopped from outside (Run::stop(), a signal) ends the scenario
// where it is: the step under way and those after it are reported as not
// run, with the reason, and the scenario as not passed.
//
// A failure is one line: the file, the scenario, the step's number and kind,
// what was expected against what was found, and the virtual time.
#pragma once

#include "sim/run/run.h"
#include "sim/scenario/scenario.h"

#include <string>
#include <vector>

namespace sim::scenario {

struct StepResult {
    std::string description; // Step::describe()
    int number = 0;          // from 1
    int line = 0;
    std::string keyword;
    bool passed = false;
    bool skipped = false;
    std::string skip_reason; // empty: an earlier step failed
    Picoseconds start = 0;
    Picoseconds end = 0;
    std::string message; // a failure: "expected ..., found ..."
};

struct Result {
    std::string name;
    std::string file;
    std::vector<StepResult> steps;
    bool passed = true;
    std::string failure; // the one line that says what failed
    Picoseconds end = 0;
    std::string serial;   // what the firmware transmitted, per port
    bool stopped = false; // the run was stopped (a signal) before its steps were done
};

Result run(const Scenario& scenario, run::Run& run);

} // namespace sim::scenario
