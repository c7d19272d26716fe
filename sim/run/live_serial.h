// Serial ports joined to the world outside while the run goes on: a
// pseudo-terminal that a terminal program (screen, picocom, minicom) opens
// as it would a USB serial adapter, and inputs that deliver bytes as they
// arrive (standard input, a FIFO, a terminal device) rather than all at once.
//
// A pty is both directions of its port: what the firmware transmits is
// written to it, what the terminal program sends goes to the port's
// receiver. boardsim holds the pty's other side (the one the terminal opens)
// open itself, so that the line stays up while no program is attached; what
// the firmware sends meanwhile waits in the pty's buffer up to the kernel's
// limit and is dropped beyond it, as a line with nobody listening loses it.
// The pty is raw (no echo, no line editing, no newline translation): every
// byte passes as it is, as on a real line.
//
// Inputs are looked at between the run's slices, never before the run, and
// never so that the run waits: a FIFO is opened without blocking (a writer
// that comes late, or never, does not hold up the start; one that closes and
// another that opens later are both read), standard input and terminals
// through poll(). Bytes that arrive enter the port's receive queue at the
// virtual time they are read, and from there reach the firmware one frame
// time each at the port's programmed baud rate and format. Only so much is
// read as the receiver has room for (kQueueLimit frames): a paste or a fast
// writer is held back in its pipe rather than queued without bound.
//
// What arrives, and when, depends on the world outside: a run with live
// input is as reproducible as that input is. With none of it, nothing here
// runs and the run is the same as ever.
#pragma once

#include "sim/core/time.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::run {

struct Setup;

// Is `path` (a --serial-in value; "-" for standard input) read as it arrives
// (a FIFO, a terminal, standard input that is not a regular file)?
bool is_live_input(const std::string& path);
// Does a person type at this run (a pty port, or an input that is a
// terminal)? Such runs are paced with the wall clock unless --pace says
// otherwise, and have no end unless --run-for gives one.
bool interactive_serial(const Setup& setup);

class LiveSerial {
public:
    // The most frames waiting in a port's receive queue after a read.
    static constexpr size_t kQueueLimit = 256;

    LiveSerial() = default;
    ~LiveSerial();
    LiveSerial(const LiveSerial&) = delete;
    LiveSerial& operator=(const LiveSerial&) = delete;

    // A pty for `port`; `link` (may be empty) a symbolic link to it that is
    // made now and removed at the end (an existing link is replaced, any
    // other file is refused). `path` gets the terminal's name (/dev/pts/N).
    bool open_pty(int port, const std::string& link, std::string& path, std::string& error);
    // An input read as it arrives from virtual time `from` on; "-" for
    // standard input.
    bool open_input(int port, const std::string& path, Picoseconds from, std::string& error);

    bool empty() const { return ports_.empty(); }
    bool is_pty(int port) const;

    // Reads what has arrived on every input due at `now`. `room(port)` is
    // how many more frames the port's receiver may queue; `deliver` takes
    // the bytes.
    void poll(Picoseconds now, const std::function<size_t(int)>& room,
              const std::function<void(int, const std::string&)>& deliver);
    // A byte the firmware transmitted on `port`, for its pty.
    void transmit(int port, uint8_t byte);
    // The port's format as the firmware set it, on its pty's line settings
    // (what `stty -F` shows and a terminal program finds when it opens the
    // port): the nearest standard speed within 2 %, the data bits, parity
    // and stop bits (0.5 and 1.5 shown as 1 and 2).
    void mirror_line(int port, uint32_t bus_hz, uint16_t brr, uint16_t cr1, uint16_t cr2);

private:
    struct Port {
        int port = 0;
        int fd = -1;
        int slave_fd = -1; // a pty's terminal side, held open
        bool pty = false;
        bool owned = true;    // not standard input
        bool endless = false; // end of file is not the end (a FIFO: another writer may come)
        bool ended = false;   // standard input or a pipe at its end
        Picoseconds from = 0;
        std::string name;
        std::string link;
    };
    std::vector<Port> ports_;
};

// The line settings of a port as a terminal shows them ("115200 baud, 8N1"),
// from its registers; empty while it has no baud clock or is disabled.
std::string serial_line_settings(uint32_t bus_hz, uint16_t brr, uint16_t cr1, uint16_t cr2);

} // namespace sim::run
