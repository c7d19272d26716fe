// I2S2 as the tone probe drives it: the format and rate the audio DAC
// receives, the table coming round by DMA, and the same samples with
// fast-forward on and off.
#include "probe_harness.h"

namespace {

struct Heard {
    std::vector<sim::Picoseconds> t;
    std::vector<int32_t> left, right;
    sim::I2sFormat fmt;
};

Heard listen(bool fast_forward, sim::Picoseconds for_how_long) {
    sim::BoardOptions o;
    o.fast_forward = fast_forward;
    auto b = probe::load("i2s_tone", o);
    Heard h;
    b->on_audio([&](sim::Picoseconds t, const sim::I2sFormat& f, const int32_t* s, unsigned n) {
        h.fmt = f;
        h.t.push_back(t);
        h.left.push_back(s[0]);
        h.right.push_back(n > 1 ? s[1] : 0);
    });
    b->run_for(for_how_long);
    EXPECT_TRUE(b->diagnostics().messages().empty());
    return h;
}

TEST(I2sProbe, ToneFromThePllByDma) {
    const Heard h = listen(true, 20 * sim::kMillisecond);
    EXPECT_EQ(h.fmt.standard, sim::I2sFormat::Standard::Philips);
    EXPECT_EQ(h.fmt.data_bits, 16u);
    EXPECT_EQ(h.fmt.channels, 2u);
    EXPECT_DOUBLE_EQ(h.fmt.sample_rate_hz, 46875.0);
    ASSERT_GT(h.left.size(), 500u);
    // One frame every 1 / 46875 s, exactly (21.333 us: 64 bits of CK).
    EXPECT_EQ(h.t[400] - h.t[100], 300 * sim::kSecond / 46875);
    // The 48-frame table comes round: left a period of 48, right of 24.
    for (size_t i = 0; i + 48 < h.left.size(); ++i) {
        ASSERT_EQ(h.left[i], h.left[i + 48]) << i;
        ASSERT_EQ(h.right[i], h.right[i + 24]) << i;
    }
    EXPECT_EQ(*std::max_element(h.left.begin(), h.left.end()), 16000);
    EXPECT_EQ(h.left[0], 0); // the table starts at sin(0)
}

TEST(I2sProbe, FastForwardChangesNoSample) {
    const Heard on = listen(true, 5 * sim::kMillisecond);
    const Heard off = listen(false, 5 * sim::kMillisecond);
    EXPECT_EQ(on.t, off.t);
    EXPECT_EQ(on.left, off.left);
    EXPECT_EQ(on.right, off.right);
}

} // namespace
