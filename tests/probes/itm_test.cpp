// The ITM as printf-over-SWO code sees it, with a probe capturing SWO and
// without one.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(ItmProbe, WithAndWithoutAProbeCapturingSwo) {
    auto with = probe::load("itm_printf");
    std::string swo;
    with->machine().itm().set_probe(true);
    with->machine().itm().on_output = [&](int port, const uint8_t* bytes, unsigned n) {
        swo += std::to_string(port) + ":" + std::string(bytes, bytes + n) + ";";
    };
    with->reset();
    auto r = probe::run(*with);
    ASSERT_TRUE(r.done);
    // TRCENA and ITMENA set by the probe; LSR: the lock opened.
    EXPECT_THAT(r.log, ElementsAre(1, 1, 1));
    EXPECT_EQ(swo.substr(0, 8), "0:i;0:t;");
    EXPECT_EQ(swo.substr(swo.size() - 9), "0:\n;1:AB;");

    auto without = probe::load("itm_printf");
    r = probe::run(*without);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0, 0));
    EXPECT_TRUE(without->diagnostics().messages().empty());
}

} // namespace
