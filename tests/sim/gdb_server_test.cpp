// The GDB server over a real loopback socket: a Ctrl-C sent while the target
// runs stops it, and debuggers are served one after another.
#include "gdb_fake_target.h"
#include "sim/gdb/packet.h"
#include "sim/gdb/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace sim::gdb {
namespace {

// A minimal debugger end. Reads give up after 30 s so that a broken server
// fails the test instead of hanging it; nothing is timed.
struct Client {
    int fd = -1;
    std::string buffer;

    explicit Client(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd); }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `bytes` holds `n` characters; returns them.
    std::string read(size_t n) {
        while (buffer.size() < n) {
            char b[512];
            const ssize_t got = ::recv(fd, b, sizeof b, 0);
            if (got <= 0)
                break;
            buffer.append(b, static_cast<size_t>(got));
        }
        const std::string r = buffer.substr(0, n);
        buffer.erase(0, r.size());
        return r;
    }
    // One command, its ack and its reply.
    std::string ask(const std::string& payload, const std::string& reply) {
        send(frame(payload));
        return read(1 + frame(reply).size());
    }
};

TEST(GdbServer, CtrlCOverTheSocketAndDebuggersOneAfterAnother) {
    testing::FakeTarget target;
    target.max_polls = ~0ull; // runs until the Ctrl-C arrives
    Server server(target);
    std::string error;
    ASSERT_TRUE(server.listen(0, error)) << error;
    ASSERT_NE(server.port(), 0);

    std::vector<Connection::End> ends;
    std::thread serving([&] {
        for (int i = 0; i < 2; ++i)
            if (server.accept(-1))
                ends.push_back(server.serve());
    });
    {
        Client gdb(server.port());
        EXPECT_EQ(gdb.ask("qAttached", "1"), "+" + frame("1"));
        gdb.send(frame("c"));
        EXPECT_EQ(gdb.read(1), "+") << "acked before the run";
        gdb.send("\x03");
        EXPECT_EQ(gdb.read(frame("T02").size()), frame("T02"));
        EXPECT_EQ(gdb.ask("P0=78563412", "OK"), "+" + frame("OK"));
        EXPECT_EQ(gdb.ask("D", "OK"), "+" + frame("OK"));
    }
    {
        Client gdb(server.port());
        EXPECT_EQ(gdb.ask("?", "S05"), "+" + frame("S05")) << "a new debugger finds it halted";
        EXPECT_EQ(gdb.ask("p0", "12345678"), "+" + frame("78563412")) << "the same board";
        gdb.send(frame("k"));
        EXPECT_EQ(gdb.read(1), "+");
    }
    serving.join();
    EXPECT_EQ(ends,
              (std::vector<Connection::End>{Connection::End::Detached, Connection::End::Killed}));
}

// A debugger that floods the socket while the board runs is dropped with a
// message, and the server reads no more of the flood than a packet's worth.
TEST(GdbServer, FloodWhileRunningDropsTheDebugger) {
    testing::FakeTarget target;
    target.max_polls = ~0ull;
    Server server(target);
    std::string error;
    ASSERT_TRUE(server.listen(0, error)) << error;
    Connection::End end = Connection::End::None;
    std::thread serving([&] {
        if (server.accept(-1))
            end = server.serve();
    });
    Client gdb(server.port());
    gdb.send(frame("c"));
    EXPECT_EQ(gdb.read(1), "+");
    std::thread flooding([fd = gdb.fd] {
        const std::string chunk(1 << 16, 'x');
        for (int i = 0; i < 1024; ++i) // 64 MB, or until the server hangs up
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
    });
    std::string reply = gdb.read(2);
    while (reply.size() >= 2 && reply.find('#') == std::string::npos) {
        const std::string more = gdb.read(1);
        if (more.empty())
            break;
        reply += more;
    }
    reply += gdb.read(2); // the checksum
    flooding.join();
    serving.join();
    EXPECT_EQ(end, Connection::End::Overflowed);
    ASSERT_EQ(reply.substr(0, 2), "$O") << reply;
    std::vector<uint8_t> text;
    ASSERT_TRUE(hex_decode(reply.substr(2, reply.find('#') - 2), text)) << reply;
    EXPECT_NE(std::string(text.begin(), text.end()).find("connection dropped"), std::string::npos);
}

} // namespace
} // namespace sim::gdb

namespace sim::gdb {
namespace {

// A client that connects and says nothing (a port scan, a stray telnet) is
// dropped after the first packet's time; a debugger that has spoken may
// then stay idle: the next one is served.
TEST(GdbServer, AClientThatSendsNothingIsDropped) {
    testing::FakeTarget target;
    Server server(target);
    server.set_first_packet_timeout(200);
    std::string error;
    ASSERT_TRUE(server.listen(0, error)) << error;
    std::vector<std::pair<Connection::End, bool>> ends;
    std::thread serving([&] {
        for (int i = 0; i < 2; ++i)
            if (server.accept(-1)) {
                const auto end = server.serve();
                ends.emplace_back(end, server.timed_out());
            }
    });
    {
        Client silent(server.port());
        EXPECT_EQ(silent.read(1), "") << "the server closes the connection";
    }
    {
        Client gdb(server.port());
        EXPECT_EQ(gdb.ask("?", "S05"), "+" + frame("S05"));
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // idle past the limit
        EXPECT_EQ(gdb.ask("D", "OK"), "+" + frame("OK"));
    }
    serving.join();
    EXPECT_EQ(ends,
              (std::vector<std::pair<Connection::End, bool>>{{Connection::End::Disconnected, true},
                                                             {Connection::End::Detached, false}}));
}

} // namespace
} // namespace sim::gdb
