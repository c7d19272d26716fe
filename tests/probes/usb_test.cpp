// The USB device port as firmware uses it, with devices of our own (on
// usb_device.h): a CDC-ACM device enumerates with the board's host and
// echoes what the host sends on its serial port "USB"; a HID keyboard's
// reports reach the host's HID driver; the host's mass-storage driver reads
// and writes a RAM disk.
#include "probe_harness.h"

#include <string>
#include <vector>

namespace {

using sim::Board;
using sim::Picoseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(UsbProbe, CdcAcmDeviceEnumeratesAndEchoes) {
    auto b = probe::load("usb_cdc_echo");
    std::string echo;
    b->on_serial_tx(Board::kUsbSerialPort,
                    [&](Picoseconds, uint16_t c) { echo.push_back(static_cast<char>(c)); });
    std::string log;
    b->usb_host().on_log = [&](Picoseconds t, const std::string& line) {
        log += std::to_string(sim::to_microseconds(t)) + " " + line + "\n";
    };
    // Sent before the device is there: the host holds it until the port is
    // bound. 100 bytes: two packets on the way out and back.
    const std::string text = std::string(90, 'x') + "echo USB\n";
    b->serial_send(Board::kUsbSerialPort, text);
    const auto r = probe::run(*b, 2 * sim::kSecond);
    ASSERT_TRUE(r.done) << log;
    // Ready; every byte echoed; configuration 1; address 1 enabled; one bus
    // reset seen.
    EXPECT_THAT(r.log, ElementsAre(1, text.size(), 1, 0x81, 1)) << log;
    EXPECT_EQ(echo, text);
    const auto& info = b->usb_host().info();
    EXPECT_EQ(b->usb_host().state(), sim::UsbHost::State::Configured);
    EXPECT_EQ(info.vendor(), 0x1209);
    EXPECT_EQ(info.product_id(), 0x0001);
    EXPECT_EQ(info.manufacturer, "boardsim probes");
    EXPECT_EQ(info.product, "CDC echo probe");
    EXPECT_EQ(info.serial, "0001");
    ASSERT_EQ(info.interfaces.size(), 2u);
    EXPECT_EQ(info.interfaces[0].cls, 0x02);
    EXPECT_EQ(info.interfaces[1].cls, 0x0A);
    EXPECT_THAT(log, HasSubstr("bound CDC-ACM to interfaces 0 and 1"));
    EXPECT_THAT(log, HasSubstr("CDC SET_LINE_CODING 115200 8N1: ok"));
}

TEST(UsbProbe, HostSeesNothingWhilePb14KeepsThePullUpOff) {
    auto b = probe::load("usb_cdc_echo");
    // Until PB14 goes low the host has no device; after it, 100 ms of
    // debounce before the bus reset.
    std::vector<std::pair<Picoseconds, std::string>> log;
    b->usb_host().on_log = [&](Picoseconds t, const std::string& line) {
        log.push_back({t, line});
    };
    b->run_for(300 * sim::kMillisecond);
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(log[0].second, HasSubstr("attach"));
    EXPECT_THAT(log[1].second, HasSubstr("bus reset"));
    EXPECT_EQ(log[1].first - log[0].first, 100 * sim::kMillisecond);
    // Driving PB14 high again takes the device off the bus.
    b->gpio('B').write(0x10, 4, 1u << 14); // BSRR
    EXPECT_EQ(b->usb_host().state(), sim::UsbHost::State::Detached);
}

// The host suspends the bus: three missed SOFs, SUSP 3 ms after the last
// one; its resume flags WKUP and raises EXTI line 18 (USBWakeUp). The
// device's remote wake-up (CNTR.RESUME) brings the host back on its own.
TEST(UsbProbe, SuspendResumeAndRemoteWakeup) {
    auto b = probe::load("usb_cdc_echo");
    b->run_for(200 * sim::kMillisecond);
    auto& host = b->usb_host();
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured);
    constexpr uint32_t kIstr = 0x44, kFnr = 0x48, kCntr = 0x40;
    b->exti().write(0x08, 4, 1u << 18); // EXTI_RTSR: rising edge on line 18
    b->exti().write(0x00, 4, 1u << 18); // EXTI_IMR
    const uint32_t fn = b->usb().read(kFnr, 4) & 0x7FF;
    host.suspend(true);
    b->usb().write(kIstr, 4, 0);
    b->run_for(2500 * sim::kMicrosecond);
    EXPECT_FALSE(b->usb().read(kIstr, 4) & sim::usb_bits::kSusp);
    b->run_for(1 * sim::kMillisecond);
    EXPECT_TRUE(b->usb().read(kIstr, 4) & sim::usb_bits::kSusp);
    EXPECT_EQ((b->usb().read(kFnr, 4) >> 11) & 3, 3u); // LSOF: three missed
    EXPECT_EQ(b->usb().read(kFnr, 4) & 0x7FF, fn);     // no SOF since
    host.suspend(false);
    EXPECT_TRUE(b->usb().read(kIstr, 4) & sim::usb_bits::kWkup);
    EXPECT_TRUE(b->exti().state().pr & (1u << 18));
    b->run_for(5 * sim::kMillisecond);
    EXPECT_NE(b->usb().read(kFnr, 4) & 0x7FF, fn); // frames again
    // Suspended again, the device signals a remote wake-up.
    host.suspend(true);
    b->run_for(5 * sim::kMillisecond);
    const uint32_t stopped = b->usb().read(kFnr, 4) & 0x7FF;
    b->usb().write(kCntr, 4, b->usb().read(kCntr, 4) | sim::usb_bits::kResume);
    b->run_for(5 * sim::kMillisecond);
    EXPECT_NE(b->usb().read(kFnr, 4) & 0x7FF, stopped);
    // Still the same device: an echo goes through.
    std::string echo;
    b->on_serial_tx(Board::kUsbSerialPort,
                    [&](Picoseconds, uint16_t c) { echo.push_back(static_cast<char>(c)); });
    b->serial_send(Board::kUsbSerialPort, "awake\n");
    b->run_for(20 * sim::kMillisecond);
    EXPECT_EQ(echo, "awake\n");
}

TEST(UsbProbe, HidKeyboardReportsReachTheHost) {
    auto b = probe::load("usb_hid_keys");
    std::vector<std::pair<Picoseconds, std::vector<uint8_t>>> reports;
    b->usb_host().on_hid_report = [&](Picoseconds t, const std::vector<uint8_t>& r) {
        reports.push_back({t, r});
    };
    std::string log;
    b->usb_host().on_log = [&](Picoseconds, const std::string& line) { log += line + "\n"; };
    const auto r = probe::run(*b, sim::kSecond);
    ASSERT_TRUE(r.done) << log;
    EXPECT_THAT(r.log, ElementsAre(1, 4, 1)); // ready, four reports, SET_IDLE seen
    ASSERT_EQ(reports.size(), 4u);
    const std::vector<uint8_t> a{0, 0, 4, 0, 0, 0, 0, 0}, up(8, 0), bk{0, 0, 5, 0, 0, 0, 0, 0};
    EXPECT_EQ(reports[0].second, a);
    EXPECT_EQ(reports[1].second, up);
    EXPECT_EQ(reports[2].second, bk);
    EXPECT_EQ(reports[3].second, up);
    // Polled at the endpoint's bInterval, every tenth frame: the first poll
    // came late in its frame (after the control transfers), the others at
    // the same place in theirs.
    for (size_t i = 1; i < reports.size(); ++i) {
        const Picoseconds gap = reports[i].first - reports[i - 1].first;
        EXPECT_GT(gap, 9 * sim::kMillisecond) << i;
        EXPECT_LE(gap, 10 * sim::kMillisecond) << i;
        if (i > 1) {
            EXPECT_EQ(gap, 10 * sim::kMillisecond) << i;
        }
    }
    EXPECT_THAT(log, HasSubstr("HID report descriptor: ok: 05 01 09 06 a1 01"));
    EXPECT_THAT(log, HasSubstr("HID report: 00 00 04 00 00 00 00 00"));
    EXPECT_EQ(b->usb_host().hid_reports(), 4u);
}

TEST(UsbProbe, MassStorageReadsAndWritesTheRamDisk) {
    auto b = probe::load("usb_msc_disk");
    std::string log;
    b->usb_host().on_log = [&](Picoseconds, const std::string& line) { log += line + "\n"; };
    b->run_for(300 * sim::kMillisecond);
    auto& host = b->usb_host();
    ASSERT_TRUE(host.msc_bound()) << log;
    EXPECT_EQ(host.msc_blocks(), 32u);
    EXPECT_EQ(host.msc_block_size(), 512u);
    EXPECT_EQ(host.msc_inquiry(), "boardsimRAM disk probe  1.00");
    std::vector<sim::UsbHost::MscResult> results;
    const auto keep = [&](const sim::UsbHost::MscResult& r) { results.push_back(r); };
    // Not whole blocks: refused by the host at once.
    host.msc_write(0, std::vector<uint8_t>(100), keep);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    std::vector<uint8_t> two(1024);
    for (size_t i = 0; i < two.size(); ++i)
        two[i] = static_cast<uint8_t>(i * 7);
    host.msc_read(0, 1, keep);
    host.msc_write(30, two, keep);
    host.msc_read(30, 2, keep);
    // Past the end: the device stalls the data phase, the host clears the
    // halt and reads the failed status; the next command works again.
    host.msc_read(31, 2, keep);
    host.msc_read(0, 1, keep);
    b->run_for(100 * sim::kMillisecond);
    ASSERT_EQ(results.size(), 6u) << log;
    EXPECT_TRUE(results[1].ok) << results[1].error;
    ASSERT_EQ(results[1].data.size(), 512u);
    EXPECT_EQ(std::string(results[1].data.begin(), results[1].data.begin() + 13), "boardsim disk");
    EXPECT_TRUE(results[2].ok) << results[2].error;
    EXPECT_TRUE(results[3].ok) << results[3].error;
    EXPECT_EQ(results[3].data, two);
    EXPECT_FALSE(results[4].ok);
    EXPECT_THAT(results[4].error, HasSubstr("CSW status 1"));
    EXPECT_TRUE(results[5].ok) << results[5].error;
    EXPECT_THAT(log, HasSubstr("MSC CLEAR_FEATURE(ENDPOINT_HALT) 81: ok"));
    const auto r = probe::run(*b, sim::kMillisecond);
    // INQUIRY, READ CAPACITY, READ, WRITE, READ, the failed READ, READ.
    EXPECT_THAT(r.log, ElementsAre(0x12, 0x25, 0x28, 0x2A, 0x28, 0x28, 0x28));
}

} // namespace
