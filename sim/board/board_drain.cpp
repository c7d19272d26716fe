// The board's last words: after a run ended on a lockup or under --strict,
// the serial bytes the firmware had already committed still leave the pins.
// On the chip a USART goes on shifting out its data and shift registers
// whatever the core does; a fault handler that prints a report and then
// spins relies on it.
#include "sim/board/board.h"

namespace sim {

Picoseconds Board::drain_serial(Picoseconds limit) {
    const auto pending = [this] {
        for (const auto& u : usart_)
            if (u->tx_pending())
                return true;
        return false;
    };
    draining_ = true;
    VirtualClock& clock = machine_.clock();
    const Picoseconds end = clock.now() + limit;
    // Only the clock's events run: the USARTs' frames (and whatever else is
    // timed, which no longer reaches the stopped core).
    while (pending() && clock.now() < end) {
        const Picoseconds next = std::min(clock.next_event_time(), end);
        if (next > clock.now())
            clock.advance_time(next - clock.now());
        clock.run_due();
    }
    draining_ = false;
    return clock.now();
}

void Board::drain_serial_once(Picoseconds ended, Picoseconds limit) {
    if (drained_for_ == ended)
        return;
    drained_for_ = ended;
    drain_serial(limit);
}

} // namespace sim
