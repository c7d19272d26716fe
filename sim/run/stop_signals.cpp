#include "sim/run/stop_signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace sim::run {

namespace {

std::atomic<int> g_signal{0};
std::mutex g_mutex; // the actions; held while they run
std::map<int, std::function<void()>> g_actions;
int g_next_id = 0;
int g_pipe[2] = {-1, -1};
std::once_flag g_once;

const char* name_of(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "";
}

void say(const std::string& text) {
    // The main thread may be writing to stderr too; one write() keeps the
    // line whole.
    [[maybe_unused]] const auto n = ::write(2, text.data(), text.size());
}

void wait_for_signals(sigset_t signals) {
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0)
            continue;
        int expected = 0;
        if (!g_signal.compare_exchange_strong(expected, sig)) {
            say(std::string("boardsim: ") + name_of(sig) + " again: ending at once\n");
            ::_exit(128 + expected);
        }
        say(std::string("boardsim: ") + name_of(sig) +
            ": stopping at the next slice and finishing the outputs (again to end at once)\n");
        if (g_pipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& [id, action] : g_actions)
            action();
    }
}

} // namespace

void install_stop_signals() {
    std::call_once(g_once, [] {
        sigset_t signals;
        sigemptyset(&signals);
        // A signal the parent set to be ignored stays ignored (a job started
        // in the background of a shell script ignores SIGINT): blocked, it
        // would be queued for us instead.
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction was {};
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
                continue;
            sigaddset(&signals, sig);
        }
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            g_pipe[0] = g_pipe[1] = -1;
        std::thread(wait_for_signals, signals).detach();
    });
}

int stop_signal() {
    return g_signal.load();
}

int stop_exit_status() {
    const int sig = g_signal.load();
    return sig ? 128 + sig : 0;
}

const char* stop_signal_name() {
    return name_of(g_signal.load());
}

int stop_fd() {
    return g_pipe[0];
}

OnStop::OnStop(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(g_mutex);
    id_ = g_next_id++;
    if (g_signal.load())
        action();
    g_actions.emplace(id_, std::move(action));
}

OnStop::~OnStop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_actions.erase(id_);
}

} // namespace sim::run
