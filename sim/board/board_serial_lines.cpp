// The serial ports' TX lines on their pins: what a logic analyser on the pin
// sees while a frame goes out, without an event per bit when nobody looks.
//
// The transmitter knows its line's level at any time from the start of the
// frame (Usart::tx_line_high). The pin shows it three ways:
//   - A read of the pin (GPIOx_IDR by the core or a DMA channel, pin_high(),
//     an ADC input) asks the transmitter for the level at that moment (the
//     port's live alternate drive), so it costs nothing until it is read.
//     The moment is the access's own cycle within the core's block, or the
//     due time inside an event. Once the firmware has read GPIOx_IDR during
//     a frame, the rest of the frame's edges are events that go nowhere:
//     they only keep IDR a stable read between them, so that a loop polling
//     the port (its TX pin, or a button beside it) is still fast-forwarded.
//   - An EXTI line or a timer input that listens to the pin (an edge trigger
//     enabled, a channel capturing or a slave-mode trigger from it) when a
//     frame starts gets the frame's edges through the port at their exact
//     times, as any other drive of the pin. Whether they listen is decided
//     per frame: one that starts listening during a frame sees the edges
//     from the next frame on. Edges the port is told are part of the chip's
//     state, so whether anyone outside watches changes nothing here.
//   - Otherwise the edges are sent only to the observers of on_pins, and
//     only while one watches the pin (watch_pin), stamped with their exact
//     time (pin_change_time()). Nothing on the chip sees them: the run is
//     the same, instruction for instruction, with or without the watch.
#include "sim/board/board.h"

namespace sim {

void Board::wire_serial_lines() {
    for (int port = 1; port <= 5; ++port) {
        Usart& u = usart(port);
        u.on_tx_frame_start = [this, port](Picoseconds) { return tx_frame_started(port); };
        u.on_tx_line = [this, port](Picoseconds at, bool high) { tx_line_changed(port, at, high); };
    }
    for (size_t i = 0; i < gpio_.size(); ++i) {
        Gpio& g = *gpio_[i];
        g.live_alternate = [this, i](bool reading) { return live_tx_pins(i, reading); };
        // A TX pin that becomes (or stops being) an alternate-function
        // output starts (or stops) showing the frame to its watchers.
        g.on_config_change = [this, before = g.on_config_change](uint16_t changed) {
            if (before)
                before(changed);
            for (int port = 1; port <= 5; ++port)
                refresh_tx_watch(port);
        };
    }
}

void Board::watch_pin(char port, int pin, bool watch) {
    if (port < 'A' || port > 'G' || pin < 0 || pin > 15)
        return;
    auto& n = pin_watches_[static_cast<size_t>(port - 'A')][static_cast<size_t>(pin)];
    if (watch)
        ++n;
    else if (n)
        --n;
    for (int sp = 1; sp <= 5; ++sp)
        if (tx_pin_[static_cast<size_t>(sp - 1)] == std::pair<char, int>{port, pin})
            refresh_tx_watch(sp);
}

bool Board::pin_listened(char port, int pin) const {
    const Exti::State& e = exti_.state();
    const uint32_t bit = 1u << pin;
    if (afio_.exti_port(pin) == port - 'A' && ((e.rtsr | e.ftsr) & (e.imr | e.emr) & bit))
        return true;
    for (int n = 1; n <= 8; ++n) {
        const uint8_t inputs = timers_[static_cast<size_t>(n - 1)]->listened_inputs();
        for (int ch = 0; inputs && ch < Timer::kChannels; ++ch) {
            if (!(inputs & (1u << ch)))
                continue;
            if (timer_pin(n, ch) == TimerPin{port, pin})
                return true;
        }
    }
    return false;
}

bool Board::tx_frame_started(int port) {
    const auto i = static_cast<size_t>(port - 1);
    const auto [p, pin] = tx_pin_[i];
    TxEdges mode = TxEdges::None;
    if (p && is_alternate_output(gpio(p).pin_mode(pin))) {
        if (pin_listened(p, pin))
            mode = TxEdges::Port;
        else if (pin_watches_[static_cast<size_t>(p - 'A')][static_cast<size_t>(pin)])
            mode = TxEdges::Watchers;
    }
    tx_edges_[i] = mode;
    return mode != TxEdges::None;
}

void Board::tx_line_changed(int port, Picoseconds at, bool high) {
    const auto i = static_cast<size_t>(port - 1);
    const auto [p, pin] = tx_pin_[i];
    if (!p || tx_edges_[i] == TxEdges::None)
        return;
    const std::optional<Picoseconds> outer = pin_time_;
    pin_time_ = at;
    if (tx_edges_[i] == TxEdges::Port) {
        tx_level_[i] = high;
        gpio(p).set_alternate_output(pin, high);
    } else if (tx_edges_[i] == TxEdges::Watchers && is_alternate_output(gpio(p).pin_mode(pin))) {
        for (auto& o : pin_observers_)
            o(at, p, static_cast<uint16_t>(1u << pin));
    }
    pin_time_ = outer;
}

// Watchers come and go, and a pin's configuration changes, during a frame:
// the edges to come follow (those that reach the port stay as they are
// until the frame ends; those timed for a reader stay timed).
void Board::refresh_tx_watch(int port) {
    const auto i = static_cast<size_t>(port - 1);
    TxEdges& mode = tx_edges_[i];
    if (mode == TxEdges::Port)
        return;
    const auto [p, pin] = tx_pin_[i];
    const bool watched = p && usart_[i]->tx_line_busy() &&
                         is_alternate_output(gpio(p).pin_mode(pin)) &&
                         pin_watches_[static_cast<size_t>(p - 'A')][static_cast<size_t>(pin)];
    if (watched && mode != TxEdges::Watchers) {
        mode = TxEdges::Watchers;
        usart_[i]->want_tx_edges(true);
    } else if (!watched && mode == TxEdges::Watchers) {
        mode = TxEdges::None;
        usart_[i]->want_tx_edges(false);
    }
}

// The TX pins of port `gpio_index` that show a frame now (an
// alternate-function output with a frame on its line), and their levels.
// Where two transmitters drive one pin (USART3 remapped and UART4 on PC10;
// undefined on the chip) either one's low wins. A read of IDR that finds a
// frame whose edges are no events makes them events (delivered nowhere) for
// the rest of the frame.
Gpio::LiveDrive Board::live_tx_pins(size_t gpio_index, bool reading) {
    const char port = static_cast<char>('A' + gpio_index);
    Gpio::LiveDrive d;
    uint16_t low = 0;
    Picoseconds t = 0;
    for (size_t n = 0; n < usart_.size(); ++n) {
        const auto [p, pin] = tx_pin_[n];
        if (p != port || !usart_[n]->tx_line_busy() ||
            !is_alternate_output(gpio_[gpio_index]->pin_mode(pin)))
            continue;
        if (!d.pins) {
            const VirtualClock& c = machine_.clock();
            t = std::min(c.event_now(), c.time_at_cycle(machine_.access_cycle()));
        }
        const auto bit = static_cast<uint16_t>(1u << pin);
        d.pins |= bit;
        if (!usart_[n]->tx_line_high(t))
            low |= bit;
        if (reading && tx_edges_[n] == TxEdges::None) {
            tx_edges_[n] = TxEdges::Readers;
            usart_[n]->want_tx_edges(true);
        }
        if (tx_edges_[n] == TxEdges::None)
            d.untimed |= bit;
    }
    d.high = static_cast<uint16_t>(d.pins & ~low);
    return d;
}

} // namespace sim
