// How a run that ended on a lockup or under --strict says so, and what its
// outputs still get first.
//
// The core stops at once, but the chip's USARTs do not: the bytes already
// in a transmitter's data and shift registers leave at the baud rate, as a
// fault handler that prints a report and then spins expects. They are let
// out for at most kDrainLimit of virtual time (two frames at 1200 baud
// take 16.7 ms); DMA transfers in progress are not finished and the core
// runs nothing. The messages give the time at which the run ended, not the
// end of the drain.
#pragma once

#include "sim/board/board.h"

#include <string>

namespace sim::run {

constexpr Picoseconds kDrainLimit = 20 * kMillisecond;

// After a lockup or a --strict stop: lets the committed serial bytes out.
// Nothing otherwise.
void drain_last_words(Board& board);

// "locked up in HardFault_Handler (HardFault) at 0x08000130 after 0.012345 s:
// ..." with the faulting instruction named once.
std::string lockup_message(const Board& board, const LockupInfo& l);
// "--strict: stopped after 0.012345 s: ...".
std::string failure_message(const Board& board);

} // namespace sim::run
