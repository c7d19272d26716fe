// The board's USB host against the device peripheral with no firmware, or
// with a stand-in for it that brings endpoint 0 up and then never answers:
// the host's timing after attach, its retries and when it gives up.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/usb_host.h"
#include "sim/periph/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using namespace usb_bits;
using ::testing::HasSubstr;

struct UsbHostTest : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Usb usb{clock, &diag};
    UsbHost host{clock, usb};
    std::vector<std::pair<Picoseconds, std::string>> log;
    void SetUp() override {
        diag.set_quiet(true);
        host.on_log = [this](Picoseconds t, const std::string& l) { log.push_back({t, l}); };
        usb.write(0x40, 4, 0); // transceiver on, out of reset
    }
    std::string all() const {
        std::string s;
        for (const auto& [t, l] : log)
            s += std::to_string(t / kMicrosecond) + " " + l + "\n";
        return s;
    }
};

TEST_F(UsbHostTest, ADeviceThatNeverAnswersIsGivenUpAfterThreeResets) {
    // No firmware: after the bus reset DADDR.EF is 0 and nothing answers.
    host.set_pullup(true);
    clock.advance_time(kSecond);
    EXPECT_EQ(host.state(), UsbHost::State::Failed) << all();
    int resets = 0;
    for (const auto& [t, l] : log)
        resets += l.find("bus reset") != std::string::npos;
    EXPECT_EQ(resets, 3);
    // Attach, then 100 ms of debounce, 10 ms of reset, 10 ms of recovery;
    // the first GET_DESCRIPTOR is tried three times, 50 us apart (plus its
    // own bus time), then the next reset follows.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].first - log[0].first, 100 * kMillisecond);
    EXPECT_THAT(log[2].second, HasSubstr("GET_DESCRIPTOR device (8) at address 0: no answer"));
    const Picoseconds first_try = log[1].first + 20 * kMillisecond;
    EXPECT_GE(log[2].first, first_try + 100 * kMicrosecond);
    EXPECT_LE(log[2].first, first_try + 120 * kMicrosecond);
    EXPECT_THAT(all(), HasSubstr("device not accepted after 3 attempts"));
    // A new attach starts over.
    host.set_pullup(false);
    EXPECT_EQ(host.state(), UsbHost::State::Detached);
    host.set_pullup(true);
    EXPECT_EQ(host.state(), UsbHost::State::Debounce);
}

TEST_F(UsbHostTest, AControlTransferAnsweredNakForFiveSecondsFails) {
    // A stand-in for firmware that takes the reset and the SETUP but never
    // gives the data stage.
    usb.irq_line("USB_LP_CAN_RX0")->connect([this](bool high) {
        if (!high)
            return;
        const uint32_t istr = usb.read(0x44, 4);
        if (istr & kReset) {
            usb.write(0x44, 4, static_cast<uint16_t>(~kReset));
            usb.pma().write(2 * 4, 2, 0x40);   // ADDR0_RX
            usb.pma().write(2 * 6, 2, 0x8400); // COUNT0_RX: 64 bytes
            usb.write(0x00, 4, (kControl << 9) | (kValid << 12) | (kNak << 4));
            usb.write(0x4C, 4, kEf);
        }
        if (istr & kCtr)
            usb.write(0x00, 4, (usb.read(0x00, 4) & 0x070F) | kCtrTx); // CTR_RX cleared
    });
    usb.write(0x40, 4, kCtrm | kResetm);
    host.set_pullup(true);
    clock.advance_time(6 * kSecond);
    const std::string text = all();
    EXPECT_THAT(text, HasSubstr("answered NAK for 5 s, given up"));
    EXPECT_THAT(text, HasSubstr("GET_DESCRIPTOR device (8) at address 0: no answer"));
    // The SOFs went on meanwhile: FN counts the frames since the reset.
    EXPECT_GT(usb.read(0x48, 4) & 0x7FF, 100u);
    clock.advance_time(12 * kSecond);
    EXPECT_EQ(host.state(), UsbHost::State::Failed);
}

} // namespace
} // namespace sim
