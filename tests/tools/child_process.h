// A child process for the tool tests: its stdout and stderr read through one
// pipe (or a pseudo-terminal), with bounded waits.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tooltest {

using Clock = std::chrono::steady_clock;

// A child process with its stdout and stderr on one pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text; // everything read so far

    // With `terminal`, the output goes to a pseudo-terminal, so that gdb
    // writes each line as it happens instead of buffering it for a pipe.
    explicit Child(const std::vector<std::string>& args, bool terminal = false) {
        int write_end = -1;
        if (terminal) {
            out = posix_openpt(O_RDWR | O_NOCTTY);
            if (out < 0 || grantpt(out) != 0 || unlockpt(out) != 0)
                return;
            write_end = open(ptsname(out), O_RDWR | O_NOCTTY);
        } else {
            int fds[2];
            if (pipe(fds) != 0)
                return;
            out = fds[0];
            write_end = fds[1];
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, write_end, 1);
        posix_spawn_file_actions_adddup2(&fa, write_end, 2);
        posix_spawn_file_actions_addclose(&fa, out);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(write_end);
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    // Reads until `done(text)` holds or the output ends; false on giving up.
    template <typename Done> bool read_until(Done done, Clock::time_point deadline) {
        while (!done(text)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return done(text);
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Reads to the end and waits for the exit; the exit status, or -1.
    int finish(Clock::time_point deadline) {
        read_until([](const std::string&) { return false; }, deadline);
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
};

// Waits for boardsim's "gdb server listening" line; the port, or "".
inline std::string gdb_port(Child& sim, Clock::time_point deadline) {
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    if (sim.pid <= 0 ||
        !sim.read_until([&](const std::string& t) { return std::regex_search(t, m, listening); },
                        deadline))
        return {};
    return m[1];
}

} // namespace tooltest
