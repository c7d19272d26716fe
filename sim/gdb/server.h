// The GDB server's transport: a TCP socket on the loopback interface only
// (127.0.0.1; the board is never reachable from another host), one debugger
// at a time. A second debugger waits in the listen queue until the first has
// gone.
#pragma once

#include "sim/gdb/connection.h"
#include "sim/gdb/target.h"

#include <cstdint>
#include <string>

namespace sim::gdb {

class Server {
public:
    explicit Server(Target& target) : target_(target) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:port; port 0 lets the system choose. On failure:
    // false and a one-line reason.
    bool listen(uint16_t port, std::string& error);
    // The port actually bound.
    uint16_t port() const { return port_; }

    // Waits for a debugger: timeout_ms < 0 waits for ever, 0 only looks.
    // True if one is connected now.
    bool accept(int timeout_ms);
    // Serves the connected debugger until it detaches, kills or hangs up.
    Connection::End serve();
    // A file descriptor (e.g. a pipe's read end) that, once readable, ends
    // every wait: accept() returns false and serve() drops the debugger
    // (Disconnected). For a front end that must end the run on a signal
    // while a debugger holds the board halted.
    void cancel_on(int fd) { cancel_fd_ = fd; }
    // A client that sends no packet within this time of connecting is
    // dropped (Disconnected, timed_out()): a port scanner or a stray
    // connection must not hold the run. A debugger, once it has spoken, may
    // stay idle as long as its user likes.
    static constexpr int kFirstPacketMs = 10'000;
    void set_first_packet_timeout(int ms) { first_packet_ms_ = ms; }
    // The last serve() ended because the client sent no packet in time.
    bool timed_out() const { return timed_out_; }

private:
    class SocketLink;

    Target& target_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int cancel_fd_ = -1;
    int first_packet_ms_ = kFirstPacketMs;
    bool timed_out_ = false;
    uint16_t port_ = 0;
};

} // namespace sim::gdb
