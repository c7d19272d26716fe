// boardsim's serial ports as a developer at a terminal uses them: a pty that
// the test (and picocom under tmux) opens, standard input and FIFOs that
// deliver their bytes as they are written, and the quick checks' exit
// codes. hello-serial greets on USART1 and echoes every byte it receives.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace clitest;
using namespace std::chrono_literals;

namespace {

const std::string kHello = std::string(PROBES_DIR) + "/../examples/hello-serial.elf";

fs::path scratch(const std::string& name) {
    return scratch_dir("serial_terminal_test", name);
}

// boardsim started in the background with its standard error in a file.
struct Background {
    pid_t pid = -1;
    fs::path err;
    Background(const fs::path& dir, const std::vector<std::string>& args,
               const std::string& stdin_path = "/dev/null") {
        err = dir / "stderr.txt";
        std::string cmd = "exec " + quoted(BOARDSIM);
        for (const auto& a : args)
            cmd += " " + quoted(a);
        cmd += " <" + quoted(stdin_path) + " >" + quoted((dir / "stdout.txt").string()) + " 2>" +
               quoted(err.string());
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // The exit status, waiting at most `limit`; -1 (and the process killed)
    // past it.
    int wait(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int raw = 0;
        while (waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &raw, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    ~Background() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Waits for `pattern` in the file (boardsim's standard error), at most 10 s.
std::string wait_for_line(const fs::path& file, const std::regex& pattern) {
    for (int i = 0; i < 1000; ++i) {
        const std::string text = slurp(file);
        std::smatch m;
        if (std::regex_search(text, m, pattern))
            return m[1].str();
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Reads from `fd` until `want` has come, at most 10 s.
std::string read_until(int fd, const std::string& want) {
    std::string got;
    for (int i = 0; i < 1000 && got.find(want) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

TEST(SerialTerminal, PtyCarriesBothDirectionsThroughItsLink) {
    const auto dir = scratch("pty");
    const fs::path link = dir / "ttyBOARD";
    Background b(dir, {"--serial", "USART1=pty:" + link.string(), "--run-for", "3s", kHello});
    const std::string pts = wait_for_line(b.err, std::regex("USART1 is on (/dev/pts/[0-9]+)"));
    ASSERT_FALSE(pts.empty()) << slurp(b.err);
    EXPECT_EQ(fs::read_symlink(link), pts);
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(read_until(fd, "it comes back.\r\n").find("Hello from the STM3210E-EVAL!\r\n"),
              std::string::npos);
    // The pty carries the port's format as the firmware set it.
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    ASSERT_EQ(write(fd, "ping", 4), 4);
    EXPECT_NE(read_until(fd, "ping").find("ping"), std::string::npos);
    close(fd);
    EXPECT_EQ(b.wait(), 0) << slurp(b.err);
    EXPECT_NE(slurp(b.err).find("USART1 set to 115200 baud, 8N1 by the firmware"),
              std::string::npos)
        << slurp(b.err);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlives the run";
}

TEST(SerialTerminal, PtyLinkNeverReplacesAFile) {
    const auto dir = scratch("pty-link-file");
    spill(dir / "mine.txt", "keep");
    const auto r =
        shell(dir, quoted(BOARDSIM) + " --serial pty:" + quoted((dir / "mine.txt").string()) + " " +
                       quoted(kHello));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("exists and is not a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "mine.txt"), "keep");
}

// picocom in a tmux window, as a person would attach to the board.
TEST(SerialTerminal, PicocomUnderTmuxTalksToTheBoard) {
    if (std::system("command -v picocom >/dev/null && command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "picocom or tmux is not installed (scripts/bootstrap installs both)";
    const auto dir = scratch("picocom");
    const fs::path link = dir / "ttyBOARD";
    Background b(dir, {"--serial", "USART1=pty:" + link.string(), "--run-for", "4s", kHello});
    ASSERT_FALSE(wait_for_line(b.err, std::regex("USART1 is on (/dev/pts/[0-9]+)")).empty());
    const std::string session = "boardsim-test-" + std::to_string(getpid());
    const std::string socket = (dir / "tmux.sock").string();
    const std::string tmux = "tmux -S " + quoted(socket) + " ";
    ASSERT_EQ(std::system((tmux + "new-session -d -s " + session + " -x 100 -y 20 " +
                           quoted("picocom -q -b 115200 " + link.string()))
                              .c_str()),
              0);
    const auto screen = [&] {
        const fs::path out = dir / "screen.txt";
        std::system((tmux + "capture-pane -p -t " + session + " >" + quoted(out.string())).c_str());
        return slurp(out);
    };
    const auto wait_screen = [&](const std::string& want) {
        for (int i = 0; i < 500; ++i) {
            if (screen().find(want) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // Typed keys go out on the line and come back as the firmware echoes
    // them (picocom has no local echo; it flushes what came before it
    // attached, as on a real line).
    ASSERT_FALSE(wait_for_line(b.err, std::regex("USART1 set to (115200) baud")).empty());
    std::this_thread::sleep_for(500ms);
    std::system((tmux + "send-keys -t " + session + " -l hello-board").c_str());
    EXPECT_TRUE(wait_screen("hello-board")) << screen();
    std::system((tmux + "kill-server").c_str());
    EXPECT_EQ(b.wait(), 0) << slurp(b.err);
}

// Bytes written at intervals reach the firmware as they are written: the
// run is not held up waiting for the end of its input, and what comes late
// is echoed late.
TEST(SerialTerminal, LiveInputsDeliverBytesAsTheyArrive) {
    struct Case {
        const char* name;
        bool fifo;
    };
    for (const Case c : {Case{"stdin", false}, Case{"fifo", true}}) {
        SCOPED_TRACE(c.name);
        const auto dir = scratch(std::string("live-") + c.name);
        const fs::path fifo = dir / "in.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Standard input is the FIFO's read end in the one case (held open
        // for writing first: the shell's redirection would wait for a
        // writer), the FIFO given to --serial-in in the other, its writer
        // coming late.
        const int early = c.fifo ? -1 : open(fifo.c_str(), O_RDWR);
        Background b(dir,
                     {"--serial", (dir / "out.txt").string(), "--serial-in",
                      c.fifo ? fifo.string() : "-", "--pace", "realtime", "--run-for", "1500ms",
                      "--stats", kHello},
                     c.fifo ? "/dev/null" : fifo.string());
        // Once the firmware's receiver is on (bytes before it would be
        // lost to an overrun, as on a real line), then at intervals.
        ASSERT_FALSE(wait_for_line(b.err, std::regex("USART1 set to (115200) baud")).empty())
            << slurp(b.err);
        std::this_thread::sleep_for(200ms);
        const int w = c.fifo ? open(fifo.c_str(), O_WRONLY) : early;
        ASSERT_GE(w, 0);
        for (const char* part : {"one ", "two ", "three"}) {
            ASSERT_EQ(write(w, part, strlen(part)), static_cast<ssize_t>(strlen(part)));
            std::this_thread::sleep_for(200ms);
        }
        // The writer never closes before the run ends.
        EXPECT_EQ(b.wait(), 0) << slurp(b.err);
        close(w);
        const std::string out = slurp(dir / "out.txt");
        EXPECT_NE(out.find("it comes back.\r\none two three"), std::string::npos) << out;
    }
}

TEST(SerialTerminal, AFifoWithoutAWriterNeverHoldsUpTheRun) {
    const auto dir = scratch("fifo-no-writer");
    const fs::path fifo = dir / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto r = shell(dir,
                         quoted(BOARDSIM) + " --serial-in " + quoted(fifo.string()) +
                             " --serial - --run-for 100ms " + quoted(kHello),
                         20);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Hello from"), std::string::npos);
}

TEST(SerialTerminal, FileInputStartsAtItsTime) {
    const auto dir = scratch("at-time");
    spill(dir / "in.txt", "late");
    // Before 50 ms nothing has arrived; the echo follows the input's time.
    for (const auto& [at, echoed] : {std::pair{"50ms", true}, std::pair{"200ms", false}}) {
        const auto r = shell(dir, quoted(BOARDSIM) + " --serial - --serial-in " +
                                      quoted((dir / "in.txt").string() + "@" + at) +
                                      " --run-for 100ms " + quoted(kHello));
        EXPECT_EQ(r.status, 2 * !echoed) << r.err;
        if (echoed) {
            EXPECT_NE(r.out.find("it comes back.\r\nlate"), std::string::npos) << r.out;
        }
    }
}

TEST(QuickChecks, ExitCodes) {
    const auto dir = scratch("quick");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says; // on standard error
        std::string image = kHello;
    };
    const Case cases[] = {
        {{"--expect-serial", "Hello from", "--expect-serial", "USART1:Type something"},
         0,
         "every check passed"},
        // In order: "Hello" comes before SYSCLK, never after "Type".
        {{"--expect-serial", "Type something", "--expect-serial", "SYSCLK", "--timeout", "200ms"},
         1,
         "--expect-serial USART1 \"SYSCLK\": expected \"SYSCLK\" on USART1 within 200ms"},
        {{"--fail-serial", "PCLK1", "--expect-serial", "it comes back"},
         1,
         "found \"PCLK1\" on USART1 (--fail-serial)"},
        {{"--fail-serial", "panic", "--timeout", "50ms"}, 0, "every check passed at 0.050000 s"},
        // Checks met early end the run: a picture due later is not taken.
        {{"--expect-serial", "Hello", "--screenshot-at", "2s=" + (dir / "late.png").string()},
         0,
         "late.png: not written, the run ended at 0.00"},
        {{"--expect-serial", "USART2:Hello", "--timeout", "100ms"}, 1, "on USART2 within 100ms"},
        // hello-serial has no font table to read its panel with.
        {{"--expect-text", "Hello"}, 2, "font 16x24: no symbol"},
        {{"--expect-text", "+025.000 C", "--timeout", "3s"}, 0, "every check passed", TERMARO_ELF},
        {{"--expect-text", "+099.000 C", "--timeout", "1500ms"},
         1,
         "expected \"+099.000 C\" within 1.5s",
         TERMARO_ELF},
        {{"--semihosting", "--expect-serial", "semihosting:on stdout"},
         0,
         "every check passed",
         std::string(PROBES_DIR) + "/semihosting.elf"},
        {{"--expect-serial", "semihosting:on stdout"}, 2, "needs --semihosting"},
        {{"--expect-serial", "x", "--run-for", "1s"}, 2, "--timeout is how long"},
        {{"--timeout", "1s"}, 2, "--timeout has no effect without"},
    };
    for (const auto& c : cases) {
        std::string cmd = quoted(BOARDSIM);
        for (const auto& a : c.args)
            cmd += " " + quoted(a);
        const auto r = shell(dir, cmd + " " + quoted(c.image));
        SCOPED_TRACE(cmd);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A fault ends the checks with 1, not with the lockup's own 3.
    const auto r = shell(dir, quoted(BOARDSIM) + " --expect-serial never " +
                                  quoted(std::string(PROBES_DIR) + "/core_lockup_named.elf"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("locked up"), std::string::npos) << r.err;
}

TEST(QuickChecks, APlainRunSaysWhatItRan) {
    const auto dir = scratch("plain");
    const auto r = shell(dir, quoted(BOARDSIM) + " --run-for 20ms " + quoted(kHello));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ran " + kHello +
                         " for 0.020000 s of virtual time (to the end of "
                         "--run-for): USART1 sent"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--serial -"), std::string::npos);
    const auto q = shell(dir, quoted(BOARDSIM) + " --quiet --run-for 20ms " + quoted(kHello));
    EXPECT_EQ(q.err, "");
}

// The .bin and .hex files the build writes beside each ELF image run as the
// ELF does: the same serial output, instruction for instruction.
TEST(ImageFormats, BinAndHexRunAsTheElf) {
    const auto dir = scratch("formats");
    const std::string base = kHello.substr(0, kHello.size() - 4);
    const auto run = [&](const std::string& image, const std::string& extra) {
        return shell(dir, quoted(BOARDSIM) + " --serial " + quoted((dir / "serial.txt").string()) +
                              " --stats --run-for 50ms " + extra + " " + quoted(image));
    };
    const auto elf = run(kHello, "");
    ASSERT_EQ(elf.status, 0) << elf.err;
    const std::string elf_serial = slurp(dir / "serial.txt");
    ASSERT_NE(elf_serial.find("Hello"), std::string::npos);
    for (const auto& [image, extra] :
         {std::pair{base + ".bin", std::string()}, std::pair{base + ".hex", std::string()},
          std::pair{base + ".bin", "--symbols " + quoted(kHello)},
          std::pair{base + ".bin", std::string("--load-address 0x08000000")}}) {
        SCOPED_TRACE(image + " " + extra);
        const auto r = run(image, extra);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir / "serial.txt"), elf_serial);
        // Fast-forward finds loops by symbol-free shape: the counts match
        // with or without symbols.
        EXPECT_EQ(r.out.substr(0, r.out.find("wall")), elf.out.substr(0, elf.out.find("wall")));
    }
}

TEST(ImageFormats, BadImagesAreRefusedWithOneLine) {
    const auto dir = scratch("bad-formats");
    const std::string hex = slurp(kHello.substr(0, kHello.size() - 4) + ".hex");
    spill(dir / "cut.hex", hex.substr(0, hex.find('\n', hex.size() / 2) + 1));
    std::string sum = hex;
    sum[sum.find('\n') - 2] = sum[sum.find('\n') - 2] == '0' ? '1' : '0';
    spill(dir / "sum.hex", sum);
    spill(dir / "ram.hex", ":0400000520000000D7\n:020000042000DA\n:0400000001020304F2\n"
                           ":00000001FF\n");
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {quoted((dir / "cut.hex").string()), "cut short"},
        {quoted((dir / "sum.hex").string()), "sum.hex:1: checksum mismatch"},
        {quoted((dir / "ram.hex").string()), "lies outside the flash"},
        {"--load-address 0x20000000 " + quoted(kHello.substr(0, kHello.size() - 4) + ".bin"),
         "--load-address 0x20000000 is outside the flash"},
        {"--symbols " + quoted(std::string(PROBES_DIR) + "/core_sleep.elf") + " " +
             quoted(kHello.substr(0, kHello.size() - 4) + ".bin"),
         "is not the program in"},
        {"--load-address 0x08000000 " + quoted(kHello), "without a .bin image"},
    };
    for (const auto& c : cases) {
        const auto r = shell(dir, quoted(BOARDSIM) + " " + c.args);
        SCOPED_TRACE(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

} // namespace
