// The USB device port as firmware uses it: a CDC-ACM device of our own
// enumerates with the board's host and echoes what the host sends on its
// serial port "USB".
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

} // namespace
