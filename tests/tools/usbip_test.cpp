// boardsim --usbip as a user meets it: Debian's usbip tool lists the board's
// USB device (the CDC-ACM echo probe), and a USB/IP client of our own
// imports it and moves URBs (a descriptor read, bulk OUT and IN through the
// probe's echo, an unlink), as the kernel's vhci-hcd would.
#include "cli_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace {

using ::testing::HasSubstr;

// boardsim in the background, its standard error read as it comes.
struct Boardsim {
    // -1 means there is no child to signal or reap.
    pid_t pid = -1;
    // Read end of the pipe on the child's standard error, owned by this object.
    int err = -1;
    // Everything read so far; port() searches it and the test prints it when no port was found.
    std::string text;
    // Failure is not reported here. If the pipe or the spawn fails, pid stays or becomes -1 and
    // port() ends up returning 0, which the test asserts on.
    explicit Boardsim(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // File actions run in the child in the order they are added: standard error goes to the
        // pipe first, then the child's copy of the read end is closed.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which outlive the spawn call. argv[0] is used
        // as a path, with no search of PATH.
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write end: while it is open, read() would never report end of
        // file after the child has gone.
        close(fds[1]);
        err = fds[0];
    }
    // Runs also when a fatal assertion leaves the test early, so no simulator is left running and
    // no zombie remains.
    ~Boardsim() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0)
            close(err);
    }
    // The port it printed, or 0 after 10 s.
    int port() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::regex re("USB/IP server on 127\\.0\\.0\\.1:([0-9]+)");
        while (std::chrono::steady_clock::now() < end) {
            std::smatch m;
            if (std::regex_search(text, m, re))
                return std::stoi(m[1]);
            // Waiting in slices of 100 ms lets the loop look at the deadline even when the child
            // prints nothing.
            pollfd p{err, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                const ssize_t n = read(err, buf, sizeof buf);
                // End of file or an error: the line can no longer come, so give up at once instead
                // of waiting out the 10 s.
                if (n <= 0)
                    return 0;
                text.append(buf, static_cast<size_t>(n));
            }
        }
        return 0;
    }
    // Returns the exit code, or -1 if a signal ended the process. An unhandled SIGTERM would thus
    // give -1 and not 143.
    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // Already reaped: the destructor must not signal a number the system may have given to
        // another process.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Appends v in network byte order, most significant byte first: 0x00010001 becomes 00 01 00 01.
void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        o.push_back(static_cast<uint8_t>(v >> s));
}
// The bytes are widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A USB/IP client on one TCP connection.
struct Client {
    int fd = -1;
    explicit Client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        // With this limit a silent server makes recv fail after 10 s, so recv_n returns short and
        // the test fails instead of hanging.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd >= 0)
            close(fd);
    }
    void send_all(const std::vector<uint8_t>& b) {
        // The fatal assertion leaves only this function; the caller carries on, and a lost request
        // then shows up as a missing reply.
        ASSERT_EQ(::send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    // TCP keeps no message boundaries, so one recv may deliver only part of a reply. The result is
    // shorter than n if the peer closes, an error occurs or the time limit passes, so callers
    // check its size.
    std::vector<uint8_t> recv_n(size_t n) {
        std::vector<uint8_t> b(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }
    // USBIP_CMD_SUBMIT on endpoint `ep`.
    void submit(uint32_t seq, uint32_t ep, bool in, uint32_t length,
                const std::array<uint8_t, 8>& setup, const std::vector<uint8_t>& out = {}) {
        std::vector<uint8_t> b;
        // Ten words make 40 bytes, and the 8 setup bytes complete the 48-byte header. The third
        // word is the device id, bus 1 in the upper half and device 1 in the lower; the seventh is
        // the transfer length.
        for (uint32_t v : {1u, seq, (1u << 16) | 1u, in ? 1u : 0u, ep, 0u, length, 0u, 0u, 0u})
            put32(b, v);
        b.insert(b.end(), setup.begin(), setup.end());
        // Payload follows the header for OUT only. For IN, length is the most the client accepts
        // and nothing is appended.
        b.insert(b.end(), out.begin(), out.end());
        send_all(b);
    }
    struct Ret {
        uint32_t command = 0, seq = 0;
        // Starts at 1 so that a reply that never came cannot be taken for success, which is 0.
        int32_t status = 1;
        std::vector<uint8_t> data;
    };
    Ret reply(bool in) {
        const auto h = recv_n(48);
        Ret r;
        if (h.size() < 48)
            return r;
        r.command = get32(&h[0]);
        r.seq = get32(&h[4]);
        r.status = static_cast<int32_t>(get32(&h[20]));
        // Data follows only a RET_SUBMIT (3) for an IN. For an OUT the length word counts bytes
        // sent, and reading that many would wait for data that never comes or eat into the next
        // header.
        if (r.command == 3 && in)
            r.data = recv_n(get32(&h[24]));
        return r;
    }
};

TEST(Usbip, UsbipToolListsTheDeviceAndAClientImportsIt) {
    const auto dir = clitest::scratch_dir("usbip", "list");
    const std::string log = (dir / "usb.log").string();
    // Port 0 leaves the choice to the system, so parallel runs do not collide; port() learns the
    // number from the printed line.
    Boardsim b({BOARDSIM, std::string(PROBES_DIR) + "/usb_cdc_echo.elf", "--usbip", "0",
                "--usb-log", log});
    const int port = b.port();
    ASSERT_GT(port, 0) << b.text;

    // The host has the device configured some 125 ms of virtual (and, at
    // the default real-time pace, wall) time after start; until then the
    // list is empty.
    clitest::Result list;
    // Up to 50 attempts with 100 ms between them, some 5 s plus the tool's own time. The last
    // result stays in list, so a timeout fails in the checks below with the tool's output.
    for (int i = 0; i < 50; ++i) {
        list =
            clitest::shell(dir, "usbip --tcp-port " + std::to_string(port) + " list -r 127.0.0.1");
        if (list.out.find("1209:0001") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("1-1: "));
    EXPECT_THAT(list.out, HasSubstr("(1209:0001)"));
    EXPECT_THAT(list.out, HasSubstr("/sys/devices/platform/boardsim/usb1/1-1"));
    EXPECT_THAT(list.out, HasSubstr("0 - Communications / Abstract (modem)"));
    EXPECT_THAT(list.out, HasSubstr("(0a/00/00)"));

    {
        // The block closes the connection before the simulator is stopped, so that the release of
        // the device can get into the log checked at the end.
        Client c(port);
        ASSERT_GE(c.fd, 0);
        // OP_REQ_IMPORT "1-1" -> OP_REP_IMPORT, status 0, the device record.
        std::vector<uint8_t> req{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
        const std::string busid = "1-1";
        // The bus id is a fixed field of 32 bytes padded with zeros, which makes the request 8 +
        // 32 = 40 bytes.
        for (size_t i = 0; i < 32; ++i)
            req.push_back(i < busid.size() ? static_cast<uint8_t>(busid[i]) : 0);
        c.send_all(req);
        const auto rep = c.recv_n(8 + 312);
        ASSERT_EQ(rep.size(), 8u + 312u);
        EXPECT_EQ(rep[3], 0x03);
        EXPECT_EQ(get32(&rep[4]), 0u);
        // The device record starts after the 8-byte reply header with a 256-byte path, so the bus
        // id is at offset 264; the string ends at its first zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rep[8 + 256])), "1-1");

        // GET_DESCRIPTOR for the device descriptor, 18 bytes. Setup fields are little-endian,
        // unlike the header: 0, 1 is the value 0x0100 and 18, 0 the length.
        c.submit(1, 0, true, 18, {0x80, 6, 0, 1, 0, 0, 18, 0});
        auto r = c.reply(true);
        EXPECT_EQ(r.command, 3u);
        EXPECT_EQ(r.seq, 1u);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), 18u);
        EXPECT_EQ(r.data[0], 18);
        // Low byte of the vendor id 0x1209, which the descriptor stores little-endian at offset 8.
        EXPECT_EQ(r.data[8], 0x09);
        // Through the probe's echo: out on EP3, back on EP1.
        c.submit(2, 3, false, 5, {}, {'p', 'i', 'n', 'g', '!'});
        r = c.reply(false);
        EXPECT_EQ(r.seq, 2u);
        EXPECT_EQ(r.status, 0);
        // Asks for 64 bytes but gets 5: the short packet ends the transfer, and reply() takes the
        // size from the header.
        c.submit(3, 1, true, 64, {});
        r = c.reply(true);
        EXPECT_EQ(r.seq, 3u);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "ping!");
        // An IN that nothing answers is unlinked: RET_UNLINK with
        // -ECONNRESET, and no RET_SUBMIT for it.
        c.submit(4, 1, true, 64, {});
        std::vector<uint8_t> unlink;
        for (uint32_t v : {2u, 5u, (1u << 16) | 1u, 0u, 1u, 4u})
            put32(unlink, v);
        // The six words fill 24 bytes; zeros bring the request to the 48 bytes of every header.
        // Its last word, 4, names the submit to cancel, while 5 is its own sequence number.
        unlink.resize(48);
        c.send_all(unlink);
        // Takes whichever reply comes first, so a RET_SUBMIT for request 4 would fail the check on
        // the command.
        r = c.reply(false);
        EXPECT_EQ(r.command, 4u);
        EXPECT_EQ(r.seq, 5u);
        EXPECT_EQ(r.status, -104);
    }
    // 143 is 128 + 15, the number of SIGTERM. stop() also waits for the exit, so the log is
    // complete when it is read next.
    EXPECT_EQ(b.stop(), 143) << "SIGTERM ends the run cleanly, with its status";
    const std::string text = clitest::slurp(log);
    EXPECT_THAT(text, HasSubstr("claimed by another driver"));
    EXPECT_THAT(text, HasSubstr("released: the class drivers bind again"));
}

} // namespace
