// Quick checks on the command line, for a CI job's one line:
//
//   boardsim --expect-serial "ready" --fail-serial "panic" --timeout 5s fw.elf
//
// They are a scenario's steps underneath, built here and run by the same
// runner (sim/scenario/runner.h), so that a check means the same on the
// command line as in a file:
//   --fail-serial [PORT:]TEXT   fail-serial, armed from the start
//   --expect-serial [PORT:]TEXT wait-serial, in the order given (a second
//                               one waits for text after the first's match)
//   --expect-text TEXT          wait-text on the panel, in the same order
//   --timeout DURATION          the scenario's timeout (10 s unless given):
//                               every expectation must be met by then
// With no expectation (only --fail-serial) the run lasts the timeout. PORT
// is a serial port's name (USART1 unless given) or `semihosting` (the
// program's semihosting console, with --semihosting) followed by ':'; a text
// that starts with such a name and a colon is given as USART1:TEXT.
#pragma once

#include "sim/scenario/scenario.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::cli {

struct QuickCheck {
    std::string option; // "expect-serial", "fail-serial", "expect-text"
    std::string value;
};

constexpr Picoseconds kDefaultCheckTimeout = 10 * kSecond;

// The options named above, in the order given on the command line.
std::vector<QuickCheck> quick_checks_in(const std::vector<std::string>& args);
bool is_quick_check(const std::string& option);

// The checks as a scenario on `setup`; nothing and a one-line error for a
// bad value.
std::optional<scenario::Scenario> quick_scenario(const std::vector<QuickCheck>& checks,
                                                 Picoseconds timeout, const run::Setup& setup,
                                                 std::string& error);

} // namespace sim::cli
