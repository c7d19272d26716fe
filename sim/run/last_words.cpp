/*
 * Lets pending serial bytes out after a run that ended early and words the reason for the end,
 * taking times from the machine's lockup or failure record.
 */
#include "sim/run/last_words.h"

#include "sim/core/hex.h"

#include <cstdio>

namespace sim::run {

namespace {

std::string seconds(Picoseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", to_seconds(t));
    return text;
}

} // namespace

void drain_last_words(Board& board) {
    const Machine& m = board.machine();
    // A lockup takes precedence if both are recorded; the drain starts from the recorded stop
    // time.
    if (m.lockup())
        board.drain_serial_once(m.lockup()->time, kDrainLimit);
    else if (m.failure())
        board.drain_serial_once(m.failure_time(), kDrainLimit);
}

std::string lockup_message(const Board& board, const LockupInfo& l) {
    std::string text = "locked up in " + l.handler + " (" + l.exception + ") at " +
                       hex8(l.handler_pc) + " after " + seconds(l.time) + " s: " + l.fault;
    // Where the fault happened, unless the fault's own text names it.
    if (l.fault_pc != 0 && text.find(hex8(l.fault_pc)) == std::string::npos) {
        // A fault PC of 0 counts as unknown and is left out; without a symbol the bare address is
        // printed.
        const std::string name = board.machine().symbol_name(l.fault_pc);
        text += "; faulting PC " + hex8(l.fault_pc) + (name.empty() ? "" : " (" + name + ")");
    }
    return text;
}

std::string failure_message(const Board& board) {
    const auto& f = board.machine().failure();
    return "--strict: stopped after " + seconds(board.machine().failure_time()) +
           " s: " + (f ? *f : std::string());
}

} // namespace sim::run
