// Progress of a long run on the terminal:
//   "\r boardsim: 12.3 s / 30.0 s virtual (41%)"
// Wall time decides only whether and when the line is printed (not before the
// run has lasted about 2 s, then at most four times a second), never anything
// about the simulation. Printed only when enabled and stderr is a terminal.
#pragma once

#include "sim/core/time.h"

#include <chrono>
#include <string>

namespace sim {

class Progress {
public:
    // `total_virtual` 0 means an open-ended run: no total, no percentage.
    Progress(Picoseconds total_virtual, bool enabled);
    ~Progress();

    // Virtual time has reached `now`; cheap enough to call often.
    void update(Picoseconds now);
    // Clears the line if anything was printed.
    void finish();

    // The text of the line for `now` (without the leading carriage return).
    std::string text(Picoseconds now) const;

private:
    Picoseconds total_;
    bool enabled_;
    bool printed_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_print_;
};

} // namespace sim
