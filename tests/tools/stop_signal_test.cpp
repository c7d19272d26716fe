// SIGTERM and SIGINT end every kind of run the same way: the run stops,
// what the firmware wrote to the NOR flash is in its image, every output is
// finished and read by its reader (libpng, giflib, sigrok-cli, an XML
// parser for JUnit with the steps not run), and the status is 128 + the
// signal; a second signal ends boardsim at once. Each run is long (hours of
// virtual time) and gets its signal after a second of wall time; every wait
// is bounded.
#include "cli_support.h"
#include "sim/scenario/picture_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gif_lib.h>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace clitest;
using namespace std::chrono_literals;

struct Child {
    pid_t pid = -1;
    fs::path err;
};

Child start(const fs::path& dir, std::vector<std::string> args) {
    Child c;
    c.err = dir / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), BOARDSIM);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The signals at their defaults, whatever the test runner ignores
    // (boardsim keeps an ignored SIGINT ignored).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&c.pid, argv[0], &fa, &attr, argv.data(), environ) != 0)
        c.pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// The first match of `pattern` in the child's stderr, waiting up to 30 s.
std::smatch wait_for(const Child& c, const std::string& pattern) {
    static std::string text;
    const std::regex re(pattern);
    std::smatch m;
    for (int i = 0; i < 300; ++i) {
        text = slurp(c.err);
        if (std::regex_search(text, m, re))
            return m;
        std::this_thread::sleep_for(100ms);
    }
    return m;
}

// The exit status, or -1 if it did not end within 60 s (then it is killed).
int wait_exit(const Child& c) {
    for (int i = 0; i < 600; ++i) {
        int raw = 0;
        if (waitpid(c.pid, &raw, WNOHANG) == c.pid)
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        std::this_thread::sleep_for(100ms);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    return -1;
}

void expect_png(const fs::path& p) {
    std::string why;
    EXPECT_TRUE(sim::scenario::read_png(p.string(), &why)) << p << ": " << why;
}

void expect_gif(const fs::path& p) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(p.c_str(), &error);
    ASSERT_NE(gif, nullptr) << p;
    EXPECT_EQ(DGifSlurp(gif), GIF_OK) << p << ": " << GifErrorString(gif->Error);
    EXPECT_GE(gif->ImageCount, 1);
    DGifCloseFile(gif, &error);
}

void expect_vcd(const fs::path& dir, const fs::path& p) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap installs it)";
    // --show reads the whole dump (the sample count it gives for a run
    // that moved comes from the last time).
    const auto r = shell(dir, "sigrok-cli -I vcd -i " + quoted(p.string()) + " --show", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Channels: 7"), std::string::npos) << r.out;
    const std::string text = slurp(p);
    EXPECT_EQ(text.back(), '\n') << "the dump ends mid-line";
}

// The plain run's outputs, all of them finished.
std::vector<std::string> outputs(const fs::path& d) {
    return {"--screenshot",
            (d / "end.png").string(),
            "--gif",
            (d / "run.gif").string(),
            "--vcd",
            (d / "run.vcd").string(),
            "--stats-json",
            (d / "stats.json").string(),
            "--read-text=" + (d / "text.txt").string()};
}

void expect_outputs(const fs::path& d, int status) {
    expect_png(d / "end.png");
    expect_gif(d / "run.gif");
    expect_vcd(d, d / "run.vcd");
    EXPECT_NE(slurp(d / "stats.json").find("\"exit_status\": " + std::to_string(status)),
              std::string::npos)
        << slurp(d / "stats.json");
    EXPECT_TRUE(fs::exists(d / "text.txt"));
}

struct Kind {
    const char* name;
    std::vector<std::string> extra; // besides the outputs and the image
    const char* ready;              // stderr says the run is going
    int sig;
};

class StopSignal : public ::testing::TestWithParam<Kind> {};

TEST_P(StopSignal, FinishesEveryOutputAndSaysSoInItsStatus) {
    const Kind& k = GetParam();
    const fs::path d = scratch_dir("stop_signal_test", k.name);
    std::vector<std::string> args = outputs(d);
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    args.insert(args.end(), {"--run-for", "100000s", VISTARO_ELF});
    const Child c = start(d, args);
    ASSERT_GT(c.pid, 0);
    if (*k.ready) {
        ASSERT_FALSE(wait_for(c, k.ready).empty()) << slurp(c.err);
    }
    std::this_thread::sleep_for(1s);
    kill(c.pid, k.sig);
    const int status = wait_exit(c);
    EXPECT_EQ(status, 128 + k.sig) << slurp(c.err);
    EXPECT_NE(slurp(c.err).find(k.sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"),
              std::string::npos)
        << slurp(c.err);
    expect_outputs(d, 128 + k.sig);
}

const Kind kKinds[] = {
    {"Plain", {"--pace", "10x"}, "", SIGTERM},
    {"PlainCtrlC", {"--pace", "10x"}, "", SIGINT},
    {"GdbRunningFree", {"--gdb", "0", "--pace", "10x"}, "gdb server listening", SIGTERM},
    {"Web", {"--web", "0"}, "live view at", SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Boardsim, StopSignal, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A debugger holds the board halted: the signal drops it and the run ends.
TEST(StopSignalUnderGdb, EndsARunHaltedByADebugger) {
    const fs::path d = scratch_dir("stop_signal_test", "HaltedByGdb");
    std::vector<std::string> args = outputs(d);
    args.insert(args.end(), {"--gdb", "0", "--gdb-wait", "--run-for", "100000s", VISTARO_ELF});
    const Child c = start(d, args);
    ASSERT_GT(c.pid, 0);
    const auto m = wait_for(c, "listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(m.empty()) << slurp(c.err);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1].str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string ask = "$?#3f";
    ASSERT_EQ(send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    char reply[64];
    ASSERT_GT(recv(fd, reply, sizeof reply, 0), 0);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 143) << slurp(c.err);
    close(fd);
    expect_outputs(d, 143);
}

// The firmware programmed the NOR flash (at about 1 s); the run is stopped
// long after, and the image holds what it programmed.
TEST(StopSignalMemories, WritesBackWhatTheFirmwareProgrammed) {
    const fs::path d = scratch_dir("stop_signal_test", "NorWrittenBack");
    const Child c =
        start(d, {"--nor", (d / "nor.bin").string(), "--pace", "10x", "--run-for", "100000s",
                  "--stats-json", (d / "stats.json").string(), PROBES_DIR "/fsmc_nor.elf"});
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(1s);
    kill(c.pid, SIGTERM);
    ASSERT_EQ(wait_exit(c), 143) << slurp(c.err);
    const std::string image = slurp(d / "nor.bin");
    ASSERT_EQ(image.size(), 16u << 20);
    const std::string json = slurp(d / "stats.json");
    const auto at = json.find("\"virtual_s\": ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(std::stod(json.substr(at + 13)), 3.0) << "the probe had not finished";
    EXPECT_EQ(static_cast<uint8_t>(image[0x40000]), 0xDE);
    EXPECT_EQ(static_cast<uint8_t>(image[0x40001]), 0xC0);
    for (const auto& e : fs::directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().find(".boardsim-"), std::string::npos)
            << "a temporary file is left: " << e.path();
}

// A scenario stopped in its third step: JUnit has the two steps done, the
// rest reported as not run, and every required element.
TEST(StopSignalScenario, WritesJunitWithTheStepsNotRun) {
    const fs::path d = scratch_dir("stop_signal_test", "Scenario");
    spill(d / "s.yaml", "name: stopped\nsteps:\n  - wait: 100ms\n  - expect-no-fault\n"
                        "  - wait: 100000s\n  - expect-no-fault\n");
    const Child c = start(d, {"--scenario", (d / "s.yaml").string(), "--junit",
                              (d / "junit.xml").string(), VISTARO_ELF});
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(1s);
    kill(c.pid, SIGINT);
    EXPECT_EQ(wait_exit(c), 130) << slurp(c.err);
    spill(d / "check.py", R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suite = root.find("testsuite")
for a in ("name", "tests", "failures", "errors", "skipped", "time"):
    assert a in suite.attrib, a
cases = suite.findall("testcase")
for c in cases:
    assert "name" in c.attrib and "classname" in c.attrib
print(suite.get("tests"), suite.get("skipped"),
      " ".join("skipped" if c.find("skipped") is not None else
               "failed" if c.find("failure") is not None else "passed" for c in cases))
print(cases[2].find("skipped").get("message"))
)");
    const auto r = shell(d, "python3 " + quoted((d / "check.py").string()) + " " +
                                quoted((d / "junit.xml").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "4 2 passed passed skipped skipped");
    EXPECT_NE(lines[1].find("not run: boardsim was stopped by SIGINT"), std::string::npos)
        << lines[1];
}

} // namespace

namespace {

// The first signal's end of the run waits for its outputs: here a text
// read-back into a FIFO that no one reads, which blocks. A second signal
// ends boardsim at once, with the same status.
TEST(StopSignalTwice, ASecondSignalEndsAtOnce) {
    const fs::path d = scratch_dir("stop_signal_test", "Twice");
    ASSERT_EQ(mkfifo((d / "text.fifo").c_str(), 0600), 0);
    const Child c = start(d, {"--pace", "10x", "--run-for", "100000s",
                              "--read-text=" + (d / "text.fifo").string(), VISTARO_ELF});
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(1s);
    kill(c.pid, SIGTERM);
    ASSERT_FALSE(wait_for(c, "stopping at the next slice").empty()) << slurp(c.err);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "held by the FIFO";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 143) << slurp(c.err);
    EXPECT_NE(slurp(c.err).find("SIGTERM again: ending at once"), std::string::npos)
        << slurp(c.err);
}

} // namespace
