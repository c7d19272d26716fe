// Terminal progress. The only host clock in boardsim, and it only paces output.
#include "sim/output/progress.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace sim {

namespace {
constexpr auto kQuietStart = std::chrono::seconds(2);
constexpr auto kMinPeriod = std::chrono::milliseconds(250);
} // namespace

Progress::Progress(Picoseconds total_virtual, bool enabled)
    : total_(total_virtual), enabled_(enabled && isatty(fileno(stderr)) == 1),
      start_(std::chrono::steady_clock::now()), last_print_(start_) {}

Progress::~Progress() {
    finish();
}

std::string Progress::text(Picoseconds now) const {
    char buffer[96];
    // A total of 0 would divide by zero in the percentage, so it gets the shorter text. The value
    // is capped at 100 before the cast, which truncates: 12.3 of 30 seconds shows 41%.
    if (total_ > 0) {
        const unsigned percent = static_cast<unsigned>(
            std::min<double>(100.0, 100.0 * to_seconds(now) / to_seconds(total_)));
        std::snprintf(buffer, sizeof buffer, " boardsim: %.1f s / %.1f s virtual (%u%%)",
                      to_seconds(now), to_seconds(total_), percent);
    } else {
        std::snprintf(buffer, sizeof buffer, " boardsim: %.1f s virtual", to_seconds(now));
    }
    return buffer;
}

void Progress::update(Picoseconds now) {
    if (!enabled_)
        return;
    const auto wall = std::chrono::steady_clock::now();
    // The minimum period applies only once something has been printed; the first line waits for
    // the quiet start alone.
    if (wall - start_ < kQuietStart || (printed_ && wall - last_print_ < kMinPeriod))
        return;
    last_print_ = wall;
    printed_ = true;
    // The escape sequence erases to the end of the line, so a shorter text leaves no remains of a
    // longer one.
    std::fprintf(stderr, "\r%s\x1b[K", text(now).c_str());
    std::fflush(stderr);
}

// Also turns the object off: later updates print nothing, and the destructor's call after an
// explicit finish() does nothing.
void Progress::finish() {
    if (printed_) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
    }
    printed_ = false;
    enabled_ = false;
}

} // namespace sim
