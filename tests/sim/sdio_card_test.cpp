// The SDIO host with an SD card on its bus, no firmware: identification and
// the response kinds, the command and data timeouts, the FIFO and its flags,
// overrun and underrun (and hardware flow control instead), CRC errors from
// a bus-width mismatch, busy after writes, DMA by the real DMA controller,
// SDHC block addressing, the CSD's capacity for images of any size.
#include "sim/core/memory_port.h"
#include "sim/devices/sd_card.h"
#include "sim/periph/dma.h"
#include "sim/periph/sdio.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sim {
namespace {

using namespace sdio_bits;

constexpr uint32_t POWER = 0x00, CLKCR = 0x04, ARG = 0x08, CMD = 0x0C, RESPCMD = 0x10, RESP1 = 0x14,
                   DTIMER = 0x24, DLEN = 0x28, DCTRL = 0x2C, DCOUNT = 0x30, STA = 0x34, ICR = 0x38,
                   MASK = 0x3C, FIFOCNT = 0x48, FIFO = 0x80;
constexpr uint32_t kClken = 1u << 8, kWide = 1u << 11, kHwfc = 1u << 14;
constexpr uint32_t kDten = 1u << 0, kToHost = 1u << 1, kDmaen = 1u << 3, kBlock512 = 9u << 4;
constexpr uint32_t kNone = 0, kShort = 1, kLong = 3;
constexpr uint32_t kHclk = 48'000'000;
constexpr uint32_t kSlow = 118; // 48 MHz / 120 = 400 kHz
constexpr uint32_t kFast = 0;   // 24 MHz

// RAM for the DMA and the SDIO's FIFO at its address.
struct Bus : MemoryPort {
    Sdio* sdio = nullptr;
    std::vector<uint8_t> ram = std::vector<uint8_t>(4096);
    bool bus_read(uint32_t a, unsigned size, uint32_t& v) override {
        if (a >= 0x40018080 && a < 0x40018100) {
            v = sdio->read(a - 0x40018000, size);
            return true;
        }
        v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= uint32_t{ram.at(a - 0x20000000 + i)} << (8 * i);
        return true;
    }
    bool bus_write(uint32_t a, unsigned size, uint32_t v) override {
        if (a >= 0x40018080 && a < 0x40018100) {
            sdio->write(a - 0x40018000, size, v);
            return true;
        }
        for (unsigned i = 0; i < size; ++i)
            ram.at(a - 0x20000000 + i) = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }
};

struct SdioCard : ::testing::Test {
    VirtualClock clock{kHclk};
    Diagnostics diag;
    Sdio sdio{clock, &diag};
    SdCardOptions options;
    std::unique_ptr<SdCard> card;
    Bus bus;
    Dma dma{bus, &diag, "DMA2", 5};

    void SetUp() override {
        diag.set_quiet(true);
        bus.sdio = &sdio;
        sdio.dma_line("SDIO")->connect([this](bool level) { dma.request(4, level); });
    }
    // A card of `bytes` with byte i of block b = b + i, inserted.
    void insert(uint64_t bytes = 4 << 20) {
        card = std::make_unique<SdCard>(clock, &diag, options);
        std::string error;
        ASSERT_TRUE(card->set_size(bytes, error)) << error;
        auto& c = card->contents();
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = static_cast<uint8_t>(i / 512 + i % 512);
        sdio.attach(card.get());
    }
    uint32_t sta() { return sdio.read(STA, 4); }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    void run_until(uint32_t flags, Picoseconds limit = 100 * kMillisecond) {
        const Picoseconds end = clock.now() + limit;
        while (!(sta() & flags) && clock.now() < end)
            run(kMicrosecond);
    }
    // Sends a command and waits for its end; the STA flags it ended with.
    uint32_t command(uint32_t index, uint32_t arg, uint32_t wait) {
        sdio.write(ICR, 4, kCcrcfail | kCtimeout | kCmdrend | kCmdsent);
        sdio.write(ARG, 4, arg);
        sdio.write(CMD, 4, index | (wait << 6) | (1u << 10));
        run_until(wait == kNone ? kCmdsent : (kCmdrend | kCcrcfail | kCtimeout));
        return sta() & (kCcrcfail | kCtimeout | kCmdrend | kCmdsent);
    }
    uint32_t rca = 0;
    uint32_t csd[4] = {};
    // Identification and selection at 400 kHz, then 4 bits at 24 MHz.
    void bring_up(bool four_bits = true) {
        sdio.write(POWER, 4, 3);
        sdio.write(CLKCR, 4, kClken | kSlow);
        command(0, 0, kNone);
        command(8, 0x1AA, kShort);
        do {
            command(55, 0, kShort);
            command(41, 0x40FF8000, kShort);
        } while (!(sdio.read(RESP1, 4) & (1u << 31)));
        command(2, 0, kLong);
        command(3, 0, kShort);
        rca = sdio.read(RESP1, 4) >> 16;
        ASSERT_EQ(command(9, rca << 16, kLong), kCmdrend);
        for (int i = 0; i < 4; ++i)
            csd[i] = sdio.read(RESP1 + 4 * i, 4);
        ASSERT_EQ(command(7, rca << 16, kShort), kCmdrend);
        if (four_bits) {
            command(55, rca << 16, kShort);
            ASSERT_EQ(command(6, 2, kShort), kCmdrend);
        }
        sdio.write(CLKCR, 4, kClken | kFast | (four_bits ? kWide : 0));
    }
    uint32_t card_state() {
        command(13, rca << 16, kShort);
        return (sdio.read(RESP1, 4) >> 9) & 0xF;
    }
    void start_read(uint32_t bytes, uint32_t flags = 0) {
        sdio.write(ICR, 4, kStatic);
        sdio.write(DTIMER, 4, 24'000'000); // one second
        sdio.write(DLEN, 4, bytes);
        sdio.write(DCTRL, 4, kDten | kToHost | kBlock512 | flags);
    }
    void dma_channel(uint32_t words, bool to_card) {
        using namespace dma_bits;
        dma.write(0x08 + 0x14 * 3, 4, 0);
        dma.write(0x0C + 0x14 * 3, 4, words);
        dma.write(0x10 + 0x14 * 3, 4, 0x40018080);
        dma.write(0x14 + 0x14 * 3, 4, 0x20000000);
        dma.write(0x08 + 0x14 * 3, 4, kMinc | (2u << 8) | (2u << 10) | (to_card ? kDir : 0) | kEn);
    }
};

TEST_F(SdioCard, IdentificationResponsesAndTheirFlags) {
    insert();
    sdio.write(POWER, 4, 3);
    sdio.write(CLKCR, 4, kClken | kSlow);
    EXPECT_EQ(command(0, 0, kNone), kCmdsent);
    EXPECT_EQ(command(8, 0x1AA, kShort), kCmdrend);
    EXPECT_EQ(sdio.read(RESPCMD, 4), 8u);
    EXPECT_EQ(sdio.read(RESP1, 4), 0x1AAu);
    // ACMD41: R3, whose CRC field is all ones, is CCRCFAIL on the chip. Busy
    // until the card's power-up time has passed since the first one.
    const Picoseconds first = clock.now();
    int rounds = 0;
    uint32_t ocr = 0;
    do {
        EXPECT_EQ(command(55, 0, kShort), kCmdrend);
        EXPECT_TRUE(sdio.read(RESP1, 4) & SdCard::kAppCmd);
        EXPECT_EQ(command(41, 0x40FF8000, kShort), kCcrcfail);
        EXPECT_EQ(sdio.read(RESPCMD, 4), 0x3Fu);
        ocr = sdio.read(RESP1, 4);
        ++rounds;
    } while (!(ocr & (1u << 31)));
    EXPECT_GT(rounds, 1);
    EXPECT_GE(clock.now() - first, options.power_up);
    EXPECT_EQ(ocr, 0x80FF8000u); // ready, SDSC, 2.7..3.6 V
    // CMD2: the CID's bits 127..1 in RESP1..4, the end bit read as 0.
    EXPECT_EQ(command(2, 0, kLong), kCmdrend);
    EXPECT_EQ(sdio.read(RESP1, 4) >> 24, card->cid()[0]);
    EXPECT_EQ(sdio.read(0x20, 4),
              ((uint32_t{card->cid()[12]} << 24 | uint32_t{card->cid()[13]} << 16 |
                uint32_t{card->cid()[14]} << 8 | card->cid()[15]) &
               ~1u));
    EXPECT_EQ(command(3, 0, kShort), kCmdrend);
    rca = sdio.read(RESP1, 4) >> 16;
    EXPECT_NE(rca, 0u);
    EXPECT_EQ((sdio.read(RESP1, 4) >> 9) & 0xF, 2u); // R6: came in ident
    EXPECT_EQ(command(9, rca << 16, kLong), kCmdrend);
    EXPECT_EQ(sdio.read(RESP1, 4) >> 30, 0u); // CSD version 1.0
    EXPECT_EQ(card_state(), 3u);              // stby
    command(7, rca << 16, kShort);
    EXPECT_EQ(card_state(), 4u); // tran
    // A long response where a short one is awaited does not match.
    EXPECT_EQ(command(13, rca << 16, kLong), kCcrcfail);
    EXPECT_TRUE(diag.messages().size() == 0) << diag.messages().front().text;
}

TEST_F(SdioCard, CommandTimingAndTimeouts) {
    sdio.write(POWER, 4, 3);
    sdio.write(CLKCR, 4, kSlow); // CLKEN = 0: the command waits
    sdio.write(CMD, 4, 0 | (1u << 10));
    run(10 * kMillisecond);
    EXPECT_EQ(sta(), kCmdact);
    const Picoseconds t0 = clock.now();
    sdio.write(CLKCR, 4, kClken | kSlow);
    run_until(kCmdsent);
    const Picoseconds cycle = kSecond / 400'000;
    EXPECT_NEAR(static_cast<double>(clock.now() - t0), 48.0 * cycle, 2.0 * kMicrosecond);
    // No card: the response does not come within 64 cycles of the command.
    const Picoseconds t1 = clock.now();
    EXPECT_EQ(command(8, 0x1AA, kShort), kCtimeout);
    EXPECT_NEAR(static_cast<double>(clock.now() - t1), (48.0 + 64) * cycle, 2.0 * kMicrosecond);
    // A command the card does not take in its state: no response, and
    // ILLEGAL_COMMAND in the next status.
    insert();
    EXPECT_EQ(command(17, 0, kShort), kCtimeout);
    EXPECT_EQ(command(55, 0, kShort), kCmdrend);
    EXPECT_TRUE(sdio.read(RESP1, 4) & SdCard::kIllegalCommand);
    EXPECT_EQ(command(55, 0, kShort), kCmdrend);
    EXPECT_FALSE(sdio.read(RESP1, 4) & SdCard::kIllegalCommand); // reported once
}

TEST_F(SdioCard, PolledReadThroughTheFifoAndItsFlags) {
    insert();
    bring_up();
    start_read(512);
    EXPECT_EQ(sta() & (kRxact | kRxfifoe), kRxact | kRxfifoe);
    EXPECT_EQ(sdio.read(FIFOCNT, 4), 128u);
    command(17, 3 * 512, kShort);
    std::vector<uint8_t> got;
    bool saw_half = false;
    while (!(sta() & (kDbckend | kRxoverr | kDcrcfail | kDtimeout))) {
        run(kMicrosecond);
        if (sta() & kRxfifohf) {
            saw_half = true;
            for (int i = 0; i < 8; ++i) {
                const uint32_t w = sdio.read(FIFO, 4);
                for (int b = 0; b < 4; ++b)
                    got.push_back(static_cast<uint8_t>(w >> (8 * b)));
            }
        }
    }
    run_until(kDataend);
    while (sta() & kRxdavl) {
        const uint32_t w = sdio.read(FIFO, 4);
        for (int b = 0; b < 4; ++b)
            got.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    EXPECT_TRUE(saw_half);
    EXPECT_EQ(sta() & ~kRxfifoe, kDbckend | kDataend | kCmdrend);
    EXPECT_EQ(sdio.read(DCOUNT, 4), 0u);
    EXPECT_EQ(sdio.read(FIFOCNT, 4), 0u);
    ASSERT_EQ(got.size(), 512u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<uint8_t>(3 + i)) << i;
    EXPECT_EQ(card_state(), 4u); // back in tran
}

// What goes wrong on the data path, each from a card brought up and a
// transfer set up as in `setup`.
TEST_F(SdioCard, DataPathErrors) {
    struct Case {
        const char* what;
        uint32_t expected;
        std::function<void(SdioCard&)> setup;
    };
    const Case cases[] = {
        {"nobody empties the FIFO", kRxoverr,
         [](SdioCard& t) {
             t.start_read(512);
             t.command(17, 0, kShort);
         }},
        {"the host on one DAT line, the card on four", kDcrcfail,
         [](SdioCard& t) {
             t.sdio.write(CLKCR, 4, kClken | kFast);
             t.start_read(512, kDmaen);
             t.dma_channel(128, false);
             t.command(17, 0, kShort);
         }},
        {"a block size the card does not send", kDcrcfail,
         [](SdioCard& t) {
             t.sdio.write(ICR, 4, kStatic);
             t.sdio.write(DTIMER, 4, 24'000'000);
             t.sdio.write(DLEN, 4, 1024);
             t.sdio.write(DCTRL, 4, kDten | kToHost | (10u << 4) | kDmaen);
             t.dma_channel(256, false);
             t.command(17, 0, kShort);
         }},
        {"no read command", kDtimeout,
         [](SdioCard& t) {
             t.sdio.write(DTIMER, 4, 24'000); // 1 ms
             t.sdio.write(DLEN, 4, 512);
             t.sdio.write(DCTRL, 4, kDten | kToHost | kBlock512);
         }},
        {"a write with nothing in the FIFO", kTxunderr,
         [](SdioCard& t) {
             t.command(24, 0, kShort);
             t.sdio.write(DTIMER, 4, 24'000'000);
             t.sdio.write(DLEN, 4, 512);
             t.sdio.write(DCTRL, 4, kDten | kBlock512);
             t.sdio.write(FIFO, 4, 0x12345678);
         }},
        {"a block to a card that is not receiving", kDtimeout,
         [](SdioCard& t) {
             t.sdio.write(DTIMER, 4, 24'000);
             t.sdio.write(DLEN, 4, 512);
             t.sdio.write(DCTRL, 4, kDten | kBlock512 | kDmaen);
             t.dma_channel(128, true);
         }},
        {"DTIMER shorter than the card's busy", kDtimeout,
         [](SdioCard& t) {
             t.command(24, 0, kShort);
             t.sdio.write(DTIMER, 4, 240); // 10 us
             t.sdio.write(DLEN, 4, 512);
             t.sdio.write(DCTRL, 4, kDten | kBlock512 | kDmaen);
             t.dma_channel(128, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdio.reset();
        insert();
        bring_up();
        c.setup(*this);
        run_until(kDataend | kDbckend | kDcrcfail | kDtimeout | kTxunderr | kRxoverr);
        EXPECT_EQ(sta() & (kDataend | kDbckend | kDcrcfail | kDtimeout | kTxunderr | kRxoverr),
                  c.expected);
        EXPECT_FALSE(sta() & (kTxact | kRxact)); // the DPSM went idle
    }
}

TEST_F(SdioCard, HardwareFlowControlStopsTheClockInsteadOfOverrunning) {
    insert();
    bring_up();
    sdio.write(CLKCR, 4, kClken | kFast | kWide | kHwfc);
    start_read(1024);
    command(18, 0, kShort);
    run(5 * kMillisecond);
    EXPECT_EQ(sta() & (kRxfifof | kRxoverr | kRxact), kRxfifof | kRxact);
    uint32_t words = 0;
    while (!(sta() & kDataend) && words < 300) {
        if (sta() & kRxdavl) {
            const uint32_t w = sdio.read(FIFO, 4);
            EXPECT_EQ(w & 0xFF, (words * 4 / 512 + words * 4 % 512) & 0xFF);
            ++words;
        } else {
            run(kMicrosecond);
        }
    }
    while (sta() & kRxdavl) {
        sdio.read(FIFO, 4);
        ++words;
    }
    EXPECT_EQ(words, 256u);
    EXPECT_EQ(command(12, 0, kShort), kCmdrend);
    EXPECT_EQ((sdio.read(RESP1, 4) >> 9) & 0xF, 5u); // stopped in data
}

TEST_F(SdioCard, DmaWritesWaitForTheCardsBusyThenReadBack) {
    insert();
    bring_up();
    std::iota(bus.ram.begin(), bus.ram.begin() + 1024, 0);
    ASSERT_EQ(command(25, 8 * 512, kShort), kCmdrend);
    const Picoseconds t0 = clock.now();
    Picoseconds busy_seen = 0;
    sdio.write(DTIMER, 4, 24'000'000);
    sdio.write(DLEN, 4, 1024);
    sdio.write(DCTRL, 4, kDten | kBlock512 | kDmaen);
    dma_channel(256, true);
    while (!(sta() & (kDataend | kDtimeout | kDcrcfail | kTxunderr))) {
        run(kMicrosecond);
        if (!busy_seen && card->state().busy_until > clock.now())
            busy_seen = clock.now();
    }
    EXPECT_EQ(sta() & (kDataend | kDtimeout | kDcrcfail | kTxunderr), kDataend);
    EXPECT_NE(busy_seen, 0u);
    // Two blocks of 1024 cycles at 24 MHz, each followed by the card's busy.
    EXPECT_GE(clock.now() - t0, 2 * options.program);
    EXPECT_EQ(command(12, 0, kShort), kCmdrend);
    EXPECT_EQ(card_state(), 4u);
    EXPECT_TRUE(card->modified());
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(card->contents()[8 * 512 + i], static_cast<uint8_t>(i)) << i;
    // ACMD22: two blocks written.
    sdio.write(ICR, 4, kStatic);
    command(55, rca << 16, kShort);
    sdio.write(DTIMER, 4, 24'000'000);
    sdio.write(DLEN, 4, 4);
    sdio.write(DCTRL, 4, kDten | kToHost | (2u << 4));
    command(22, 0, kShort);
    run_until(kDataend);
    EXPECT_EQ(sdio.read(FIFO, 4), 0x02000000u); // 2, most significant byte first
    // And back by DMA in one multiple-block read.
    std::fill(bus.ram.begin(), bus.ram.end(), 0);
    start_read(1024, kDmaen);
    dma_channel(256, false);
    command(18, 8 * 512, kShort);
    run_until(kDataend);
    command(12, 0, kShort);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(bus.ram[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(dma.read(0x0C + 0x14 * 3, 4), 0u);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

// CMD6 and the 64 bytes of switch status; CMD32/33/38.
TEST_F(SdioCard, SwitchFunctionAndErase) {
    insert();
    bring_up();
    const auto switch_status = [&](uint32_t arg) {
        sdio.write(ICR, 4, kStatic);
        sdio.write(DTIMER, 4, 24'000'000);
        sdio.write(DLEN, 4, 64);
        sdio.write(DCTRL, 4, kDten | kToHost | (6u << 4));
        EXPECT_EQ(command(6, arg, kShort), kCmdrend);
        run_until(kDataend | kDcrcfail | kDtimeout);
        std::vector<uint8_t> st;
        while (sta() & kRxdavl) {
            const uint32_t w = sdio.read(FIFO, 4);
            for (int b = 0; b < 4; ++b)
                st.push_back(static_cast<uint8_t>(w >> (8 * b)));
        }
        EXPECT_EQ(st.size(), 64u);
        st.resize(64);
        return st;
    };
    // APP_CMD in the answer to an ACMD; the command after it is a standard one.
    command(55, rca << 16, kShort);
    command(6, 2, kShort);
    EXPECT_TRUE(sdio.read(RESP1, 4) & SdCard::kAppCmd);
    auto st = switch_status(0x00FFFFF1); // check: high speed for group 1
    EXPECT_EQ(st[13], 0x03);             // group 1 offers default and high speed
    EXPECT_EQ(st[16] & 0xF, 1);          // and would switch to it
    EXPECT_FALSE(card->state().high_speed);
    st = switch_status(0x80FFFFF1);
    EXPECT_TRUE(card->state().high_speed);
    st = switch_status(0x80FFFF2F); // group 2 function 2 is not offered: nothing switches
    EXPECT_EQ(st[16] >> 4, 0xF);
    EXPECT_TRUE(card->state().high_speed);

    // Erase blocks 2..3 (byte addresses on SDSC).
    EXPECT_EQ(command(38, 0, kShort), kCmdrend);
    EXPECT_TRUE(sdio.read(RESP1, 4) & SdCard::kEraseSeqError) << "no addresses given";
    command(32, 2 * 512, kShort);
    command(33, 3 * 512, kShort);
    EXPECT_EQ(command(38, 0, kShort), kCmdrend);
    EXPECT_EQ(card_state(), 7u); // prg while it erases
    run(options.program);
    EXPECT_EQ(card_state(), 4u);
    EXPECT_EQ(card->contents()[2 * 512], 0);
    EXPECT_EQ(card->contents()[4 * 512 - 1], 0);
    EXPECT_EQ(card->contents()[4 * 512], 4); // block 4 is left
    EXPECT_EQ(card->contents()[2 * 512 - 1], static_cast<uint8_t>(1 + 511));
}

TEST_F(SdioCard, InterruptFollowsMaskAndIcr) {
    insert();
    Line* irq = sdio.irq_line("");
    sdio.write(MASK, 4, kCmdrend);
    bring_up(false);
    EXPECT_TRUE(irq->level());
    sdio.write(ICR, 4, kCmdrend);
    EXPECT_FALSE(irq->level());
    sdio.write(MASK, 4, kRxfifohf);
    start_read(512);
    command(17, 0, kShort);
    run(500 * kMicrosecond);
    EXPECT_TRUE(irq->level()); // 8 words arrived
}

TEST_F(SdioCard, SdhcAddressesBlocksAndWantsHcs) {
    options.high_capacity = true;
    insert(4 << 20);
    sdio.write(POWER, 4, 3);
    sdio.write(CLKCR, 4, kClken | kSlow);
    command(0, 0, kNone);
    command(8, 0x1AA, kShort);
    // Without HCS an SDHC card stays busy.
    for (int i = 0; i < 20; ++i) {
        command(55, 0, kShort);
        command(41, 0x00FF8000, kShort);
    }
    EXPECT_FALSE(sdio.read(RESP1, 4) & (1u << 31));
    bring_up();
    EXPECT_EQ(csd[0] >> 30, 1u); // CSD version 2.0
    const uint32_t c_size = ((csd[1] & 0x3F) << 16) | (csd[2] >> 16);
    EXPECT_EQ(c_size, 7u); // 8 units of 512 KB
    start_read(512, kDmaen);
    dma_channel(128, false);
    command(17, 5, kShort); // block 5
    run_until(kDataend);
    EXPECT_EQ(bus.ram[0], 5u);
    EXPECT_EQ(bus.ram[10], 15u);
}

TEST(SdCardSize, CsdCapacityForImagesOfAnySize) {
    VirtualClock clock;
    Diagnostics diag;
    struct Case {
        uint64_t bytes;
        uint64_t capacity;
        bool high;
    };
    const Case cases[] = {
        {16 << 20, 16 << 20, false},
        {3 * 1024 * 1024 + 512, 3 * 1024 * 1024, false}, // the odd block cannot be described
        {1ull << 30, 1ull << 30, false},
        // Above 1 GB READ_BL_LEN is 10 and the steps 512 KB.
        {(1ull << 30) + (1 << 20) + 512, (1ull << 30) + (1 << 20), false},
        {2ull << 30, 2ull << 30, false},
        {(2ull << 30) + (1 << 20), (2ull << 30) + (1 << 20), true}, // SDHC: 512 KB units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        SdCard card(clock, &diag);
        std::string error;
        ASSERT_TRUE(card.set_size(c.bytes, error)) << error;
        EXPECT_EQ(card.capacity(), c.capacity);
        EXPECT_EQ(card.high_capacity(), c.high);
        // The capacity the CSD itself gives.
        const auto& csd = card.csd();
        const auto bits = [&](unsigned low, unsigned width) {
            uint64_t v = 0;
            for (unsigned i = 0; i < width; ++i) {
                const unsigned bit = low + i;
                v |= uint64_t{(csd[15 - bit / 8] >> (bit % 8)) & 1u} << i;
            }
            return v;
        };
        if (c.high)
            EXPECT_EQ((bits(48, 22) + 1) * 512 * 1024, c.capacity);
        else
            EXPECT_EQ((bits(62, 12) + 1) << (bits(47, 3) + 2 + bits(80, 4)), c.capacity);
    }
    SdCard card(clock, &diag);
    std::string error;
    EXPECT_FALSE(card.set_size(1000, error));
    EXPECT_NE(error.find("512-byte blocks"), std::string::npos);
}

} // namespace
} // namespace sim
