// Outputs that would overwrite an input or each other: each case gives
// boardsim paths that clash (by name, through a symbolic link, a hard link
// or a scenario's relative path) and must end it with status 2 and one line
// before anything is written: every file in the directory stays as it was
// and no file is added. And memory images that could not be written back,
// refused the same way.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

const char* const kScenario = "name: s\nsteps:\n  - wait: 10ms\n";

struct Clash {
    const char* name;
    // Makes the files in the directory; returns boardsim's arguments.
    std::string (*make)(const fs::path& dir);
    const char* says;
};

std::string image(const fs::path& dir) {
    fs::copy_file(VISTARO_ELF, dir / "v.elf");
    return "v.elf";
}

const Clash kClashes[] = {
    {"JunitIsTheScenario",
     [](const fs::path& d) {
         // (Named .xml: a --junit s.yaml is refused for its name alone.)
         spill(d / "s.xml", kScenario);
         return image(d) + " --scenario s.xml --junit s.xml";
     },
     "--junit: s.xml is the scenario file"},
    {"JunitIsTheImage",
     [](const fs::path& d) {
         spill(d / "s.yaml", kScenario);
         const std::string args = image(d);
         fs::create_hard_link(d / "v.elf", d / "v.xml");
         return args + " --scenario s.yaml --junit ./v.xml";
     },
     "--junit: ./v.xml is the image (v.elf)"},
    {"ScreenshotStepIsTheScenario",
     [](const fs::path& d) {
         spill(d / "s.png", std::string(kScenario) + "  - screenshot: s.png\n");
         return image(d) + " --scenario s.png";
     },
     "s.png:4: screenshot: s.png is the scenario file"},
    {"ScreenshotStepAndJunitOnOnePath",
     [](const fs::path& d) {
         spill(d / "s.yaml", std::string(kScenario) + "  - screenshot: out.png\n");
         fs::create_symlink("out.png", d / "out.xml");
         return image(d) + " --scenario s.yaml --junit out.xml";
     },
     "--junit: out.xml is written by s.yaml:4: screenshot too"},
    {"ScreenshotStepOverItsOwnReference",
     [](const fs::path& d) {
         spill(d / "s.yaml",
               std::string(kScenario) + "  - screenshot: ref.png\n  - expect-screen: ref.png\n");
         const std::string args = image(d);
         // The reference: a picture of the panel made by boardsim itself.
         shell(d, std::string(BOARDSIM) + " --run-for 5ms --screenshot " +
                      quoted((d / "ref.png").string()) + " " + quoted((d / "v.elf").string()));
         return args + " --scenario s.yaml";
     },
     "s.yaml:4: screenshot: ref.png is the reference of s.yaml:5: expect-screen"},
    {"SerialCaptureIsTheScenario",
     [](const fs::path& d) {
         spill(d / "s.yaml", std::string("board:\n  serial: s.yaml\n") + kScenario);
         return image(d) + " --scenario s.yaml";
     },
     "s.yaml: board: serial: s.yaml is the scenario file"},
    {"ScreenshotIsAHardLinkOfTheImage",
     [](const fs::path& d) {
         const std::string args = image(d);
         fs::create_hard_link(d / "v.elf", d / "picture.png");
         return args + " --run-for 5ms --screenshot picture.png";
     },
     "--screenshot: picture.png is the image (v.elf)"},
    {"VcdIsALinkToTheSerialInput",
     [](const fs::path& d) {
         spill(d / "in.txt", "hello\n");
         fs::create_symlink("in.txt", d / "trace.vcd");
         return image(d) + " --run-for 5ms --serial-in in.txt --vcd trace.vcd";
     },
     "--vcd: trace.vcd is the USART1 input (in.txt)"},
    {"NorIsTheSerialInput",
     [](const fs::path& d) {
         spill(d / "in.txt", "hello\n");
         return image(d) + " --run-for 5ms --serial-in in.txt --nor ./in.txt";
     },
     "--nor: ./in.txt is the USART1 input (in.txt)"},
    {"GifAndScreenshotOneFileByTwoNames",
     [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_directory_symlink("sub", d / "alias");
         fs::create_symlink("sub/a.png", d / "a.gif");
         return image(d) + " --run-for 5ms --screenshot alias/a.png --gif a.gif";
     },
     "--gif: a.gif is written by --screenshot too (alias/a.png)"},
    {"NorAndSpiFlashThroughALink",
     [](const fs::path& d) {
         spill(d / "n.bin", "");
         fs::create_symlink("n.bin", d / "s.bin");
         return image(d) + " --run-for 5ms --nor n.bin --spi-flash s.bin";
     },
     "--spi-flash: s.bin is written by --nor too (n.bin)"},
};

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).string();
        if (rel == "stdout.txt" || rel == "stderr.txt")
            continue;
        files[rel] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                     : e.is_regular_file() ? slurp(e.path())
                                           : "(dir)";
    }
    return files;
}

class OutputClash : public ::testing::TestWithParam<Clash> {};

TEST_P(OutputClash, RefusedWithOneLineBeforeAnythingIsWritten) {
    const Clash& c = GetParam();
    const fs::path dir = scratch_dir("output_clash_test", c.name);
    const std::string args = c.make(dir);
    const auto before = snapshot(dir);
    const Result r = shell(
        dir, "sh -c " + quoted("cd " + quoted(dir.string()) + " && " + BOARDSIM + " " + args));
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Boardsim, OutputClash, ::testing::ValuesIn(kClashes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A memory part's image that could not be written back is refused before
// the run (the firmware's writes would be lost at its end): not a regular
// file, or in a directory the user may not write (a temporary file and a
// rename need it). Run as nobody when the tests run as root, who may write
// anywhere.
TEST(MemoryImageChecks, RefusedBeforeTheRunWithOneLine) {
    const fs::path dir = scratch_dir("output_clash_test", "MemoryImages");
    fs::create_directory(dir / "locked");
    spill(dir / "locked" / "n.bin", "");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "locked" / "n.bin", fs::perms::all);
    fs::permissions(dir, fs::perms::all);
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0666), 0);
    fs::permissions(dir / "fifo.bin", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::group_write |
                                          fs::perms::others_read | fs::perms::others_write);
    std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 "
                                             "--clear-groups "
                                           : "";
    // As root the unwritable directory is written all the same: that case
    // runs as the user nobody, who must reach boardsim, the image and this
    // directory (a build in a directory of mode 0700 is out of its reach).
    bool locked_case = true;
    if (!as_user.empty() &&
        shell(dir, as_user + BOARDSIM + " --quiet --run-for 1ms " + quoted(VISTARO_ELF)).status !=
            0) {
        as_user.clear();
        locked_case = false;
    }
    const struct {
        const char* name;
        std::string args;
        std::string says;
    } cases[] = {
        {"device", "--nor /dev/null", "is a character device"},
        {"fifo", "--spi-flash " + quoted((dir / "fifo.bin").string()), "is a FIFO"},
        {"locked directory", "--nor " + quoted((dir / "locked" / "n.bin").string()),
         "the directory " + (dir / "locked").string() + " is not writable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!locked_case && std::string(c.name) == "locked directory")
            continue; // root writes it; nobody cannot reach this build
        const Result r =
            shell(dir, as_user + BOARDSIM + " --run-for 5ms " + c.args + " " + quoted(VISTARO_ELF));
        EXPECT_EQ(r.status, 2) << r.err;
        ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::file_size(dir / "locked" / "n.bin"), 0u);
    fs::permissions(dir / "locked", fs::perms::owner_all); // for the next run's clean-up
}

} // namespace
