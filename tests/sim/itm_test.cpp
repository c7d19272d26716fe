// The ITM on its own: the CoreSight lock on its configuration, the
// stimulus ports gated by ITMENA, TRCENA and TER, FIFOREADY, and the probe
// that enables port 0 at reset.
#include "sim/core/diagnostics.h"
#include "sim/periph/debug_units.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

constexpr uint32_t TER = 0xE00, TCR = 0xE80, LAR = 0xFB0, LSR = 0xFB4;

struct ItmModel : ::testing::Test {
    Diagnostics diag;
    bool trcena = true;
    Itm itm{&diag, [this] { return trcena; }};
    std::string out;
    void SetUp() override {
        diag.set_quiet(true);
        itm.on_output = [this](int port, const uint8_t* b, unsigned n) {
            out += std::to_string(port) + ":" + std::string(b, b + n) + ";";
        };
        itm.reset();
    }
};

TEST_F(ItmModel, LockedConfigurationAndGatedPorts) {
    EXPECT_EQ(itm.read(LSR, 4), 3u); // lock present, locked
    itm.write(TCR, 4, 1);
    EXPECT_EQ(itm.read(TCR, 4), 0u);
    EXPECT_TRUE(diag.contains("lock is closed"));
    itm.write(LAR, 4, 0xC5ACCE55);
    EXPECT_EQ(itm.read(LSR, 4), 1u);
    itm.write(TCR, 4, 1);
    itm.write(0x000, 1, 'a'); // port 0 not enabled in TER
    itm.write(TER, 4, 0x3);
    EXPECT_EQ(itm.read(0x000, 4), 1u); // FIFOREADY
    itm.write(0x000, 1, 'b');
    itm.write(0x004, 2, 0x4443); // "CD" on port 1
    trcena = false;              // DEMCR.TRCENA off: the ITM is off
    EXPECT_EQ(itm.read(0x000, 4), 0u);
    itm.write(0x000, 1, 'x');
    EXPECT_EQ(out, "0:b;1:CD;");
}

TEST_F(ItmModel, AProbeEnablesPortZeroAtReset) {
    itm.write(0x000, 1, 'a');
    EXPECT_EQ(out, "");
    itm.set_probe(true);
    itm.reset();
    EXPECT_EQ(itm.read(TCR, 4) & 1, 1u);
    EXPECT_EQ(itm.read(TER, 4), 1u);
    itm.write(0x000, 1, 'a');
    itm.write(0x008, 1, 'z'); // port 2 stays off
    EXPECT_EQ(out, "0:a;");
}

} // namespace
} // namespace sim
