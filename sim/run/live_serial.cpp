/*
 * Connects serial ports to host descriptors and describes their line format. Ports are opened into
 * one list, which polling, transmitting and line mirroring then search by port number. Polling
 * asks for the receiver's room before it reads, so surplus bytes stay in the kernel and no call
 * waits for input. Pseudo-terminals keep both ends open until destruction, which also removes
 * their links. The remaining functions classify paths and turn USART registers into readable
 * settings.
 */
#include "sim/run/live_serial.h"

#include "sim/periph/usart.h"
#include "sim/run/setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim::run {

namespace {

bool fail(std::string& error, std::string why) {
    error = std::move(why);
    return false;
}

bool is_pty_value(const std::string& path) {
    return path == "pty" || path.rfind("pty:", 0) == 0;
}

} // namespace

bool is_live_input(const std::string& path) {
    struct stat st {};
    // Redirected from a regular file, standard input is not live; if it cannot be examined, it
    // counts as live.
    if (path == "-")
        return fstat(0, &st) != 0 || !S_ISREG(st.st_mode);
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (S_ISFIFO(st.st_mode))
        return true;
    if (!S_ISCHR(st.st_mode))
        return false;
    // A character device is live only if it is a terminal (a USB serial
    // adapter, a pty): /dev/zero has no end and no pace of its own.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The descriptor was opened only for this test, without blocking and without becoming the
    // controlling terminal.
    const bool tty = isatty(fd);
    close(fd);
    return tty;
}

bool interactive_serial(const Setup& setup) {
    for (const auto& f : setup.serial_out)
        if (is_pty_value(f.path))
            return true;
    for (const auto& f : setup.serial_in) {
        if (f.path == "-" && isatty(0))
            return true;
        // The character device test comes first because is_live_input() also accepts a FIFO, which
        // does not mean that a person is typing.
        struct stat st {};
        if (f.path != "-" && stat(f.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            is_live_input(f.path))
            return true;
    }
    return false;
}

LiveSerial::~LiveSerial() {
    for (auto& p : ports_) {
        // Standard input is not owned and stays open for the rest of the process.
        if (p.owned && p.fd >= 0)
            close(p.fd);
        if (p.slave_fd >= 0)
            close(p.slave_fd);
        if (!p.link.empty())
            unlink(p.link.c_str());
    }
}

bool LiveSerial::open_pty(int port, const std::string& link, std::string& path,
                          std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        return fail(error, std::string("cannot create a pty: ") + std::strerror(errno));
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name)) {
        // Saved first, since close() may overwrite errno before the message is made.
        const int e = errno;
        close(master);
        return fail(error, std::string("cannot create a pty: ") + std::strerror(e));
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        const int e = errno;
        close(master);
        return fail(error, std::string("cannot open ") + name + ": " + std::strerror(e));
    }
    termios t{};
    // Raw mode is set before the name is handed out, so a terminal program does not meet echo or
    // line editing. A failure here does not stop the port from opening.
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    Port p;
    p.port = port;
    p.fd = master;
    p.slave_fd = slave;
    p.pty = true;
    p.name = name;
    if (!link.empty()) {
        // Only a link is ever replaced: a file of the user's by that name
        // stays as it is.
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                close(master);
                close(slave);
                return fail(error, link + " exists and is not a symbolic link");
            }
            unlink(link.c_str());
        }
        if (symlink(name, link.c_str()) != 0) {
            const int e = errno;
            close(master);
            close(slave);
            return fail(error, "cannot make the link " + link + ": " + std::strerror(e));
        }
        // Recorded only once the link exists, so the destructor removes no path that was not made
        // here.
        p.link = link;
    }
    path = name;
    ports_.push_back(std::move(p));
    return true;
}

bool LiveSerial::open_input(int port, const std::string& path, Picoseconds from,
                            std::string& error) {
    Port p;
    p.port = port;
    p.from = from;
    if (path == "-") {
        p.fd = 0;
        p.owned = false;
        p.name = "standard input";
    } else {
        // O_NONBLOCK: opening a FIFO for reading would otherwise wait for
        // its writer.
        p.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (p.fd < 0)
            return fail(error, "cannot read " + path + ": " + std::strerror(errno));
        struct stat st {};
        fstat(p.fd, &st);
        // For these a read of 0 bytes means only that nobody is writing now, so poll() keeps
        // looking at them.
        p.endless = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
        p.name = path;
    }
    ports_.push_back(std::move(p));
    return true;
}

bool LiveSerial::is_pty(int port) const {
    return std::any_of(ports_.begin(), ports_.end(),
                       [port](const Port& p) { return p.pty && p.port == port; });
}

void LiveSerial::poll(Picoseconds now, const std::function<size_t(int)>& room,
                      const std::function<void(int, const std::string&)>& deliver) {
    for (auto& p : ports_) {
        // Bytes of an input that is not due yet stay unread in the kernel rather than being lost.
        if (p.ended || now < p.from)
            continue;
        // Asked anew for each input, so bytes already delivered can count against the next input
        // on the same port.
        const size_t want = room(p.port);
        if (want == 0)
            continue;
        pollfd pfd{p.fd, POLLIN, 0};
        // poll() first: standard input is the user's (a terminal, a pipe) and
        // is never made non-blocking under the shell's feet.
        if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[LiveSerial::kQueueLimit];
        // With room for 40 frames at most 40 bytes are taken, even if more are waiting. A hang-up
        // also leads here, because the end of a pipe shows only as a read of 0.
        const ssize_t n = read(p.fd, buf, std::min(want, sizeof buf));
        if (n > 0) {
            deliver(p.port, std::string(buf, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO)) {
            // A pipe at its end is done; a FIFO and a terminal are not (a
            // new writer, another line after Ctrl-D). A pty never ends here:
            // its terminal side is held open.
            if (!p.endless && !p.pty)
                p.ended = true;
        }
    }
}

void LiveSerial::transmit(int port, uint8_t byte) {
    // The pty's master side is non-blocking, so a full buffer cannot stall the run.
    for (auto& p : ports_)
        if (p.pty && p.port == port) {
            // A full buffer (nobody reading) drops the byte, as a line does.
            const ssize_t n = write(p.fd, &byte, 1);
            (void)n;
        }
}

void LiveSerial::mirror_line(int port, uint32_t bus_hz, uint16_t brr, uint16_t cr1, uint16_t cr2) {
    using namespace usart_bits;
    if (brr == 0 || bus_hz == 0)
        return;
    static const std::pair<unsigned, speed_t> kSpeeds[] = {
        {1200, B1200},      {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},    {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400},  {460800, B460800}, {921600, B921600}, {1000000, B1000000},
        {2000000, B2000000}};
    // BRR divides the bus clock directly: 36 MHz with 313 gives about 115016 baud, inside the 2 %
    // band around 115200. If no listed rate fits, the pty keeps its previous speed while the
    // format below is still updated.
    const double baud = static_cast<double>(bus_hz) / brr;
    for (auto& p : ports_) {
        if (!p.pty || p.port != port)
            continue;
        termios t{};
        if (tcgetattr(p.slave_fd, &t) != 0)
            continue;
        for (const auto& [rate, code] : kSpeeds)
            if (baud > rate * 0.98 && baud < rate * 1.02) {
                cfsetispeed(&t, code);
                cfsetospeed(&t, code);
            }
        const bool parity = cr1 & kPce;
        // The parity bit takes one bit of the word: 9 bits with parity carry 8 of data, 8 with
        // parity carry 7. Nine data bits have no termios setting and are shown as 8.
        const int data = ((cr1 & kM) ? 9 : 8) - (parity ? 1 : 0);
        // Cleared first, because the character size is a field of several bits and OR-ing onto an
        // old value would mix two sizes.
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
        t.c_cflag |= data <= 5 ? CS5 : data == 6 ? CS6 : data == 7 ? CS7 : CS8;
        if (parity)
            t.c_cflag |= PARENB | ((cr1 & kPs) ? PARODD : 0);
        // The field's codes 0 to 3 mean 1, 0.5, 2 and 1.5 stop bits, so 2 and above select two.
        if (((cr2 >> kStopShift) & 3) >= 2)
            t.c_cflag |= CSTOPB;
        tcsetattr(p.slave_fd, TCSANOW, &t);
    }
}

std::string serial_line_settings(uint32_t bus_hz, uint16_t brr, uint16_t cr1, uint16_t cr2) {
    using namespace usart_bits;
    // A port with neither transmitter nor receiver enabled counts as disabled too; this check also
    // keeps the division below from a zero divisor.
    if (!(cr1 & kUe) || !(cr1 & (kTe | kRe)) || brr == 0 || bus_hz == 0)
        return {};
    const int word = (cr1 & kM) ? 9 : 8;
    const bool parity = cr1 & kPce;
    const char p = !parity ? 'N' : (cr1 & kPs) ? 'O' : 'E';
    static const char* const kStops[] = {"1", "0.5", "2", "1.5"};
    // Adding half the divisor rounds to the nearest: 36000000 / 313 is 115015.97 and prints as
    // 115016 rather than 115015.
    const unsigned baud = static_cast<unsigned>((bus_hz + brr / 2) / brr);
    char buf[64];
    // Prints the data bits without parity, so a 9-bit word with even parity and one stop bit reads
    // "8E1".
    std::snprintf(buf, sizeof buf, "%u baud, %d%c%s", baud, word - (parity ? 1 : 0), p,
                  kStops[(cr2 >> kStopShift) & 3]);
    return buf;
}

} // namespace sim::run
