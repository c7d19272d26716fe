/*
 * Carries bytes between one debugger on a loopback TCP socket and a Connection, which handles the
 * protocol and drives the target. listen() must succeed before accept() can take a client, and
 * serve() then blocks until that client is finished and closes its socket, so accept() can take
 * the next one. While serving, a SocketLink wraps the socket: read_some() blocks for input, poll()
 * only looks. Failures on the link are not thrown but kept in its gone_ flag, which serve() checks
 * before each read. The cancel descriptor is polled but not read here, so once readable it also
 * ends later waits.
 */
#include "sim/gdb/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::gdb {

class Server::SocketLink : public Link {
public:
    SocketLink(int fd, int cancel_fd, int first_packet_ms)
        : fd_(fd), cancel_fd_(cancel_fd), first_packet_ms_(first_packet_ms),
          connected_(std::chrono::steady_clock::now()) {}

    // A failed send only sets gone_, and the caller learns of it from poll() or gone().
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the process. The loop is needed because send() may take only part of the bytes.
    void send(std::string_view bytes) override {
        sent_any_ = sent_any_ || !bytes.empty();
        while (!bytes.empty() && !gone_) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                gone_ = true;
                return;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Takes what has already arrived without blocking. The limit is on the whole of `into`,
    // including what it held before the call.
    bool poll(std::string& into, size_t limit) override {
        while (into.size() < limit) {
            // The run is cancelled (a signal): the target stops as if the
            // debugger had gone.
            pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
            const int r = ::poll(p, 2, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r > 0 && p[1].revents) {
                gone_ = true;
                return false;
            }
            // Nothing waiting is a normal result, not the end of the connection.
            if (r <= 0 || !p[0].revents)
                return !gone_;
            // Input is known to be ready, so read_some() does not wait. The loop condition keeps
            // the size above zero; a recv() of zero bytes would return 0 and look like a hang-up.
            if (!read_some(into, limit - into.size()))
                return false;
        }
        return !gone_;
    }

    // Blocks until something arrives, then appends at most `most` bytes.
    // False when the debugger has gone, the wait was cancelled, or a client
    // sent no packet within the first packet's time (it is no debugger: gdb
    // sends qSupported as soon as it connects).
    bool read_some(std::string& into, size_t most = 4096) {
        char buf[4096];
        for (;;) {
            int wait_ms = -1;
            // Until something has been sent, only the rest of the first packet's time is waited:
            // with a limit of 10000 ms and 4000 gone, 6000. It is worked out again after an
            // interrupting signal, so signals do not extend it. The floor of 0 matters because a
            // negative timeout would wait for ever.
            if (!sent_any_) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - connected_)
                                        .count();
                wait_ms = static_cast<int>(std::max<long long>(0, first_packet_ms_ - waited));
            }
            // A negative descriptor (no cancel_fd) is ignored by poll().
            pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
            const int r = ::poll(p, 2, wait_ms);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                timed_out_ = gone_ = true;
                return false;
            }
            // Cancelling wins even when debugger bytes are ready too.
            if (r < 0 || p[1].revents) {
                gone_ = true;
                return false;
            }
            break;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed its side in an orderly way.
            if (n <= 0) {
                gone_ = true;
                return false;
            }
            into.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    bool gone() const { return gone_; }
    bool timed_out() const { return timed_out_; }

private:
    int fd_;
    int cancel_fd_;
    int first_packet_ms_;
    // Taken when serve() builds the link, so time between accept() and serve() does not count.
    std::chrono::steady_clock::time_point connected_;
    bool sent_any_ = false; // an ack or a reply: a packet has come
    bool gone_ = false;
    bool timed_out_ = false;
};

Server::~Server() {
    if (client_fd_ >= 0)
        ::close(client_fd_);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

bool Server::listen(uint16_t port, std::string& error) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // Allows binding the same port again soon after a previous run, while its old connections are
    // still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The message is built before close(), which could change errno.
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Reads the address back, since with port 0 only the system knows which port it chose.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

bool Server::accept(int timeout_ms) {
    if (client_fd_ >= 0)
        return true;
    if (listen_fd_ < 0)
        return false;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    int r;
    // Without a cancel descriptor only the first entry is polled, and p[1] is not looked at below.
    do
        r = ::poll(p, cancel_fd_ >= 0 ? 2 : 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0 || (cancel_fd_ >= 0 && p[1].revents))
        return false;
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd_ < 0)
        return false;
    const int one = 1;
    // Packets are small and each waits for its answer: send them at once.
    ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

Connection::End Server::serve() {
    if (client_fd_ < 0)
        return Connection::End::Disconnected;
    SocketLink link(client_fd_, cancel_fd_, first_packet_ms_);
    target_.set_attached(true);
    Connection connection(target_, link);
    std::string bytes;
    while (connection.end() == Connection::End::None) {
        bytes.clear();
        // receive() may itself have found the link broken, so gone() is checked before blocking
        // again.
        if (link.gone() || !link.read_some(bytes)) {
            connection.disconnected();
            break;
        }
        connection.receive(bytes);
    }
    // The link dies with this call, so its verdict is copied out for timed_out().
    timed_out_ = link.timed_out();
    ::close(client_fd_);
    // Marks the slot free: accept() would otherwise report the old client, and the destructor
    // would close the descriptor twice.
    client_fd_ = -1;
    target_.set_attached(false);
    return connection.end();
}

} // namespace sim::gdb
