// The GDB server's stop replies and memory accesses against boardsim itself,
// over a raw socket (gdb would hide the packets): a Ctrl-C is a signal, a
// watchpoint is reported only when one of this debugger's own was hit (a
// debugger that hung up takes its watchpoints with it), and a read the bus
// refuses answers E03 without faulting the firmware. Waits are bounded.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace clitest;
using namespace std::chrono_literals;

struct Boardsim {
    pid_t pid = -1;
    fs::path err;
    int port = 0;
    explicit Boardsim(const fs::path& dir, std::vector<std::string> args) {
        err = dir / "stderr.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), BOARDSIM);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        const std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 300 && pid > 0 && !port; ++i) {
            std::smatch m;
            const std::string text = slurp(err);
            if (std::regex_search(text, m, re))
                port = std::stoi(m[1].str());
            else
                std::this_thread::sleep_for(100ms);
        }
    }
    ~Boardsim() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status within 60 s, else -1.
    int wait() {
        for (int i = 0; i < 600; ++i) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }
};

std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload)
        sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

struct Gdb {
    int fd = -1;
    std::string buffer;
    explicit Gdb(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Gdb() { close(fd); }
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The payload of the next packet (acks skipped).
    std::string reply() {
        for (;;) {
            const auto start = buffer.find('$');
            const auto end = buffer.find('#', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && end != std::string::npos &&
                buffer.size() >= end + 3) {
                const std::string payload = buffer.substr(start + 1, end - start - 1);
                buffer.erase(0, end + 3);
                send_raw("+");
                return payload;
            }
            char b[4096];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return "(connection closed)";
            buffer.append(b, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& payload) {
        send_raw(frame(payload));
        return reply();
    }
};

// The top of vistaro's stack: written by every call.
constexpr const char* kStackWatch = "Z2,20000600,30";

TEST(GdbStopReply, CtrlCIsASignalAndOnlyOwnWatchpointsAreReported) {
    const fs::path d = scratch_dir("gdb_stop_reply_test", "Watch");
    Boardsim sim(d, {"--gdb", "0", "--gdb-wait", "--pace", "1x", "--run-for", "100000s", "--quiet",
                     VISTARO_ELF});
    ASSERT_GT(sim.port, 0) << slurp(sim.err);
    {
        Gdb first(sim.port);
        EXPECT_EQ(first.ask("?"), "S05");
        EXPECT_EQ(first.ask(kStackWatch), "OK");
        // A watchpoint that is hit is reported, inside its range.
        const std::string stop = first.ask("c");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(stop, m,
                                     std::regex("T05watch:(2000062[0-9a-f]|200006[0-2][0-9a-f]);")))
            << stop;
        // This debugger hangs up without removing its watchpoint.
    }
    Gdb second(sim.port);
    EXPECT_EQ(second.ask("?"), "S05");
    second.send_raw(frame("c"));
    std::this_thread::sleep_for(300ms);
    second.send_raw("\x03");
    EXPECT_EQ(second.reply(), "T02") << "a Ctrl-C, not the first debugger's watchpoint";
    EXPECT_EQ(second.ask("k"), "(connection closed)");
    EXPECT_EQ(sim.wait(), 0) << slurp(sim.err);
}

TEST(GdbStopReply, AReadTheBusRefusesIsE03AndLeavesTheFirmwareAlone) {
    const fs::path d = scratch_dir("gdb_stop_reply_test", "Refused");
    Boardsim sim(d, {"--gdb", "0", "--gdb-wait", "--run-for", "2s", VISTARO_ELF});
    ASSERT_GT(sim.port, 0) << slurp(sim.err);
    {
        Gdb gdb(sim.port);
        // At reset the FSMC's clock is off: its banks do not answer.
        EXPECT_EQ(gdb.ask("m60000000,4"), "E03");
        EXPECT_EQ(gdb.ask("m6c000000,2"), "E03");
        EXPECT_EQ(gdb.ask("m20000000,4").size(), 8u) << "RAM reads";
        EXPECT_EQ(gdb.ask("D"), "OK");
    }
    // The firmware then runs to its end without a fault of the debugger's.
    EXPECT_EQ(sim.wait(), 0) << slurp(sim.err);
    EXPECT_EQ(slurp(sim.err).find("locked up"), std::string::npos) << slurp(sim.err);
    EXPECT_EQ(slurp(sim.err).find("BusFault"), std::string::npos) << slurp(sim.err);
}

} // namespace
