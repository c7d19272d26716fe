// The USB port from the command line and from scenarios, with the probes'
// devices: the CDC-ACM port "USB" fed and captured with --serial-in USB= and
// --serial USB=, the host's log and --stats-json, and the scenario steps of
// the host's drivers (port: usb, wait-usb-hid, usb-disk-read/-write).
#include "cli_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

using namespace clitest;
using ::testing::HasSubstr;

// PROBES_DIR comes from the build, and the name is given without ".elf": "usb_cdc_echo" becomes
// PROBES_DIR/usb_cdc_echo.elf.
std::string probe(const std::string& name) {
    return std::string(PROBES_DIR) + "/" + name + ".elf";
}

// Only the program and the image are quoted here. args goes into the shell command as it stands,
// so a caller has to quote each path it puts there.
Result boardsim(const fs::path& dir, const std::string& args, const std::string& image) {
    return shell(dir, quoted(BOARDSIM) + " --quiet --no-progress " + args + " " + quoted(image));
}

TEST(UsbCli, SerialPortUsbCarriesTheCdcEchoAndTheHostLogsWhatItRead) {
    const auto dir = scratch_dir("usb_cli", "serial");
    const std::string text = "over the USB cable\n";
    spill(dir / "in.txt", text);
    // The port is spelled "usb" for the input and "USB" for the capture; both have to reach the
    // same port, or out.txt would not hold the echo of in.txt.
    const auto r = boardsim(dir,
                            "--run-for 1s --serial-in usb=" + quoted((dir / "in.txt").string()) +
                                " --serial USB=" + quoted((dir / "out.txt").string()) +
                                " --usb-log " + quoted((dir / "usb.log").string()) +
                                " --stats-json " + quoted((dir / "stats.json").string()),
                            probe("usb_cdc_echo"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "out.txt"), text);
    const auto log = lines_of(slurp(dir / "usb.log"));
    // Fatal, because log[0] and log[1] are indexed below.
    ASSERT_GE(log.size(), 3u);
    // "<microseconds> <what>", attach at PB14's fall, the reset 100 ms on.
    EXPECT_THAT(log[0], HasSubstr(" attach: the device's pull-up is on D+"));
    EXPECT_THAT(log[1], HasSubstr(" bus reset (10 ms)"));
    // std::stoull stops at the first character that is not a digit, so it takes just the leading
    // microseconds of each line. The difference must be exactly 100000, that is 100 ms with no
    // tolerance.
    EXPECT_EQ(std::stoull(log[1]) - std::stoull(log[0]), 100000u);
    // Kept whole, not only for the searches below: the second run's log is compared with it byte
    // for byte.
    const std::string all = slurp(dir / "usb.log");
    EXPECT_THAT(all, HasSubstr("string 2 (product): \"CDC echo probe\""));
    EXPECT_THAT(all, HasSubstr("bound CDC-ACM to interfaces 0 and 1: serial port USB"));
    const auto j = nlohmann::json::parse(slurp(dir / "stats.json"));
    EXPECT_EQ(j["usb"]["state"], "configured");
    EXPECT_EQ(j["usb"]["device"]["vendor_id"], "1209");
    EXPECT_EQ(j["usb"]["device"]["product"], "CDC echo probe");
    EXPECT_EQ(j["usb"]["device"]["interfaces"].size(), 2u);
    // One entry although the device has two interfaces: the CDC-ACM driver binds to the pair and
    // is listed once.
    EXPECT_EQ(j["usb"]["drivers"], nlohmann::json::array({"cdc-acm"}));
    // The same options give the same bytes, the log included.
    const auto dir2 = scratch_dir("usb_cli", "serial-again");
    // A directory of its own keeps the second run from finding the first one's files. The run also
    // goes without --serial and --stats-json, so equal logs show that neither option alters what
    // the host does on the bus.
    spill(dir2 / "in.txt", text);
    ASSERT_EQ(boardsim(dir2,
                       "--run-for 1s --serial-in usb=" + quoted((dir2 / "in.txt").string()) +
                           " --usb-log " + quoted((dir2 / "usb.log").string()),
                       probe("usb_cdc_echo"))
                  .status,
              0);
    EXPECT_EQ(slurp(dir2 / "usb.log"), all);
}

TEST(UsbCli, ScenarioStepsDriveTheHostsDrivers) {
    struct Case {
        const char* probe;
        const char* steps;
        bool passes;
        const char* output; // in the failure message or the JUnit file
    };
    // The rows are meant to be read in groups. The two suspend rows write the same text to a
    // suspended bus: without usb-resume nothing comes back, with it the text arrives within 50 ms.
    // The HID rows give a report with and without spaces between the bytes, then one that never
    // comes. The disk rows write block 5 and read it back as part of a two-block read, then
    // provoke a wrong start of data, a refused block and a device that is no disk.
    const Case cases[] = {
        {"usb_cdc_echo",
         "  - write-serial: {text: \"ping\\n\", port: usb}\n"
         "  - wait-serial: {text: \"ping\", port: USB, timeout: 1s}\n",
         true, "USB:\nping"},
        {"usb_cdc_echo",
         "  - wait: 200ms\n"
         "  - usb-suspend\n"
         "  - write-serial: {text: \"late\\n\", port: usb}\n"
         "  - wait: 50ms\n"
         "  - expect-serial: {text: \"late\", port: usb}\n",
         false, "expected \"late\" in what USB sent, found nothing sent"},
        {"usb_cdc_echo",
         "  - wait: 200ms\n"
         "  - usb-suspend\n"
         "  - write-serial: {text: \"late\\n\", port: usb}\n"
         "  - wait: 50ms\n"
         "  - usb-resume\n"
         "  - wait-serial: {text: \"late\", port: usb, timeout: 50ms}\n",
         true, ""},
        {"usb_hid_keys",
         "  - wait-usb-hid: \"00 00 04 00 00 00 00 00\"\n"
         "  - wait-usb-hid: {report: \"0000050000000000\", timeout: 100ms}\n",
         true, ""},
        {"usb_hid_keys", "  - wait-usb-hid: {report: \"00 00 06\", timeout: 300ms}\n", false,
         "expected the HID report 00 00 06 within 300ms, found 4 other report(s)"},
        {"usb_msc_disk",
         "  - usb-disk-read: {lba: 0, text: \"boardsim disk\"}\n"
         "  - usb-disk-write: {lba: 5, text: \"written by a scenario\"}\n"
         "  - usb-disk-read: {lba: 5, count: 2, text: \"written by a scenario\"}\n",
         true, ""},
        {"usb_msc_disk", "  - usb-disk-read: {lba: 0, text: \"FAT\"}\n", false,
         "expected the data to start with \"FAT\", found \"boardsim disk"},
        {"usb_msc_disk", "  - usb-disk-read: {lba: 40}\n", false, "failed: command failed"},
        {"usb_cdc_echo", "  - usb-disk-read: {lba: 0, timeout: 300ms}\n", false,
         "expected a USB mass-storage device within 300ms, found the USB host configured "
         "without one"},
    };
    // Numbers the scratch directories, so several rows with the same probe do not share s.yaml or
    // j.xml.
    int n = 0;
    for (const Case& c : cases) {
        const auto dir = scratch_dir("usb_cli", "scenario" + std::to_string(n++));
        // Each row's steps already carry the two-space indent that makes them items of this
        // "steps:" list.
        spill(dir / "s.yaml", std::string("steps:\n") + c.steps);
        const auto r = boardsim(dir,
                                "--scenario " + quoted((dir / "s.yaml").string()) + " --junit " +
                                    quoted((dir / "j.xml").string()),
                                probe(c.probe));
        // A failed scenario must exit with exactly 1, so a crash or another exit code does not
        // pass for an expected failure. The check is not fatal: the remaining rows still run.
        EXPECT_EQ(r.status, c.passes ? 0 : 1) << c.steps << r.out << r.err;
        // The expected text may be on standard output, on standard error or in the JUnit file, so
        // the three are searched as one string.
        EXPECT_THAT(r.out + r.err + slurp(dir / "j.xml"), HasSubstr(c.output)) << c.steps;
    }
}

} // namespace

namespace {

// The USB port as a live input (standard input, read as it arrives) and a
// pty: the same paths as a USART's, with the host's queue in place of the
// receiver's.
TEST(UsbCli, LiveInputAndPtyReachTheUsbPort) {
    const auto dir = clitest::scratch_dir("usb_cli", "live");
    // Quoted twice: the inner calls protect the paths inside the script, the outer one makes the
    // whole pipeline a single argument of sh -c. A pipeline's status is that of its last command,
    // so live.status is the simulator's and not printf's.
    const auto live = clitest::shell(
        dir, "sh -c " + clitest::quoted("printf 'typed\\n' | " + clitest::quoted(BOARDSIM) +
                                        " --quiet --no-progress --run-for 1s --pace realtime "
                                        "--serial-in USB=- --serial USB=- " +
                                        clitest::quoted(probe("usb_cdc_echo"))));
    ASSERT_EQ(live.status, 0) << live.err;
    // An exact match: with --quiet and --no-progress, standard output must carry the port's bytes
    // and nothing else.
    EXPECT_EQ(live.out, "typed\n");
    // 100 ms is too short for the device to be configured, since the bus reset alone comes 100 ms
    // after attach. The check is only that the pty is opened and announced; its number varies, so
    // the match stops at the directory.
    const auto pty =
        boardsim(dir, "--run-for 100ms --pace max --serial USB=pty", probe("usb_cdc_echo"));
    EXPECT_EQ(pty.status, 0) << pty.err;
    EXPECT_THAT(pty.err, HasSubstr("USB is on /dev/pts/"));
}

} // namespace
