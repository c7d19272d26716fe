// The backup domain's models on their own: PWR's write protection and
// voltage detector, the BKP data registers and tamper detection, the RTC's
// prescaler, counter, flags and configuration protocol, RCC_BDCR's crystal
// and clock selection, and the CRC unit.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/periph/bkp.h"
#include "sim/periph/crc.h"
#include "sim/periph/pwr.h"
#include "sim/periph/rcc.h"
#include "sim/periph/rtc.h"

#include <gtest/gtest.h>

#include <set>

#include <vector>

namespace sim {
namespace {

// ---------------------------------------------------------------------------
// CRC

TEST(CrcUnit, Crc32OfWordsFromTheResetValue) {
    Diagnostics diag;
    diag.set_quiet(true);
    Crc crc{&diag};
    EXPECT_EQ(crc.read(0x00, 4), 0xFFFFFFFFu);
    crc.write(0x00, 4, 0x12345678);
    EXPECT_EQ(crc.read(0x00, 4), 0xDF8A8A2Bu);
    // CR.RESET starts again; IDR is not touched by it.
    crc.write(0x04, 1, 0x5A);
    crc.write(0x08, 4, 1);
    EXPECT_EQ(crc.read(0x00, 4), 0xFFFFFFFFu);
    EXPECT_EQ(crc.read(0x04, 4), 0x5Au);
    EXPECT_EQ(crc.read(0x08, 4), 0u);
    // Fed as big-endian words, "12345678" is CRC-32/MPEG-2's check input
    // "123456789" less its last byte; the same word twice is not the same
    // as once (the running value carries over).
    crc.write(0x00, 4, 0x12345678);
    crc.write(0x00, 4, 0x12345678);
    EXPECT_NE(crc.read(0x00, 4), 0xDF8A8A2Bu);
    EXPECT_EQ(crc.read(0x00, 4), Crc::feed(0xDF8A8A2Bu, 0x12345678));
    // The unit takes whole words: a byte write is refused, not fed.
    const uint32_t before = crc.read(0x00, 4);
    crc.write(0x00, 1, 0x12);
    EXPECT_EQ(crc.read(0x00, 4), before);
    EXPECT_TRUE(diag.contains("8-bit write to DR"));
}

// ---------------------------------------------------------------------------
// PWR and BKP

constexpr uint32_t DBP = 1u << 8;

struct BackupRegisters : ::testing::Test {
    Diagnostics diag;
    Pwr pwr{&diag};
    Bkp bkp{&diag};
    bool pin_high = true; // PC13, pulled up; the TAMPER button pulls it low

    void SetUp() override {
        diag.set_quiet(true);
        bkp.backup_writable = [this] { return pwr.backup_writable(); };
        bkp.tamper_pin_high = [this] { return pin_high; };
    }
    uint32_t dr(int n) { return bkp.read(Bkp::data_offset(n), 4); }
    void set_dr(int n, uint32_t v) { bkp.write(Bkp::data_offset(n), 2, v); }
    void press(bool pressed) {
        pin_high = !pressed;
        bkp.tamper_pin_changed();
    }
};

TEST_F(BackupRegisters, DataNeedsDbpAndSurvivesASystemReset) {
    set_dr(1, 0x1234);
    EXPECT_EQ(dr(1), 0u);
    EXPECT_TRUE(diag.contains("write-protected"));
    pwr.write(0x00, 4, DBP);
    for (int n = 1; n <= Bkp::kDataRegisters; ++n)
        set_dr(n, 0x1000u + static_cast<uint32_t>(n));
    // The two address ranges: DR10 at 0x28, DR11 at 0x40, DR42 at 0xBC.
    EXPECT_EQ(bkp.read(0x28, 4), 0x100Au);
    EXPECT_EQ(bkp.read(0x40, 4), 0x100Bu);
    EXPECT_EQ(bkp.read(0xBC, 4), 0x102Au);
    EXPECT_EQ(bkp.read(0x3C, 4), 0u); // between the ranges: nothing
    pwr.reset();
    bkp.reset();
    EXPECT_EQ(pwr.read(0x00, 4), 0u); // DBP cleared: protected again
    EXPECT_EQ(dr(42), 0x102Au);
    bkp.backup_domain_reset();
    EXPECT_EQ(dr(42), 0u);
}

TEST_F(BackupRegisters, TamperEventClearsTheDataUntilCte) {
    pwr.write(0x00, 4, DBP);
    set_dr(3, 0xBEEF);
    constexpr uint32_t CR = 0x30, CSR = 0x34;
    constexpr uint32_t TPE = 1, TPAL = 2, CTE = 1, CTI = 2, TPIE = 4, TEF = 1u << 8, TIF = 1u << 9;
    bkp.write(CSR, 4, TPIE);
    bkp.write(CR, 4, TPAL | TPE); // active low: the button
    EXPECT_EQ(dr(3), 0xBEEFu);
    press(true);
    EXPECT_EQ(dr(3), 0u);
    EXPECT_EQ(bkp.read(CSR, 4), TEF | TIF | TPIE);
    EXPECT_TRUE(bkp.irq_line("")->level());
    set_dr(3, 0x1111); // held in reset while TEF is set
    EXPECT_EQ(dr(3), 0u);
    bkp.write(CSR, 4, TPIE | CTI | CTE);
    EXPECT_FALSE(bkp.irq_line("")->level());
    EXPECT_EQ(bkp.read(CSR, 4), TPIE);
    set_dr(3, 0x1111);
    EXPECT_EQ(dr(3), 0x1111u);
    // Holding the button is one event; releasing and pressing again is
    // another. Setting TPE while the pin is already active is one too.
    press(false);
    EXPECT_EQ(dr(3), 0x1111u);
    press(true);
    EXPECT_EQ(dr(3), 0u);
    bkp.write(CSR, 4, TPIE | CTE | CTI);
    bkp.write(CR, 4, TPAL);
    set_dr(3, 0x2222);
    bkp.write(CR, 4, TPAL | TPE);
    EXPECT_EQ(dr(3), 0u);
}

// CTE clears TEF (and lets the data registers be written again), CTI
// clears TIF (and the interrupt); each only its own flag.
TEST_F(BackupRegisters, CteClearsTefAndCtiClearsTif) {
    constexpr uint32_t CR = 0x30, CSR = 0x34;
    constexpr uint32_t TPE = 1, TPAL = 2, CTE = 1, CTI = 2, TPIE = 4, TEF = 1u << 8, TIF = 1u << 9;
    const struct {
        const char* name;
        uint32_t clear;
        uint32_t left; // of TEF | TIF
    } cases[] = {
        {"CTE", CTE, TIF},
        {"CTI", CTI, TEF},
        {"both", CTE | CTI, 0},
    };
    pwr.write(0x00, 4, DBP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bkp.write(CSR, 4, TPIE | CTE | CTI);
        bkp.write(CR, 4, TPAL);
        press(false);
        bkp.write(CR, 4, TPAL | TPE);
        press(true);
        ASSERT_EQ(bkp.read(CSR, 4), TEF | TIF | TPIE);
        bkp.write(CSR, 4, TPIE | c.clear);
        EXPECT_EQ(bkp.read(CSR, 4), TPIE | c.left);
        EXPECT_EQ(bkp.irq_line("")->level(), (c.left & TIF) != 0);
        set_dr(3, 0x3333); // written only once TEF is cleared
        EXPECT_EQ(dr(3), c.left & TEF ? 0u : 0x3333u);
    }
}

TEST(PwrModel, VoltageDetectorAndWakeupFlag) {
    Diagnostics diag;
    diag.set_quiet(true);
    Pwr pwr{&diag};
    std::vector<bool> pvd;
    pwr.pvd_output().connect([&](bool level) { pvd.push_back(level); });
    constexpr uint32_t PVDE = 1u << 4, CWUF = 1u << 2, WUF = 1, PVDO = 1u << 2, EWUP = 1u << 8;
    pwr.write(0x00, 4, PVDE | (7u << 5)); // 2.9 V
    EXPECT_EQ(pwr.read(0x04, 4) & PVDO, 0u);
    pwr.set_vdd(2.85);
    EXPECT_EQ(pwr.read(0x04, 4) & PVDO, PVDO);
    pwr.set_vdd(3.3);
    EXPECT_EQ(pvd, (std::vector<bool>{false, true, false}));
    // WUF: a rising edge on WKUP with EWUP set; sticky over a system reset.
    pwr.set_wakeup_pin(true);
    EXPECT_EQ(pwr.read(0x04, 4) & WUF, 0u);
    pwr.set_wakeup_pin(false);
    pwr.write(0x04, 4, EWUP);
    pwr.set_wakeup_pin(true);
    EXPECT_EQ(pwr.read(0x04, 4), EWUP | WUF);
    pwr.reset();
    EXPECT_EQ(pwr.read(0x04, 4), WUF);
    pwr.write(0x00, 4, CWUF);
    EXPECT_EQ(pwr.read(0x04, 4), 0u);
    EXPECT_EQ(pwr.read(0x00, 4), 0u); // CWUF reads 0
}

// ---------------------------------------------------------------------------
// RTC

constexpr uint32_t CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, DIVL = 0x14, CNTH = 0x18,
                   CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24;
constexpr uint32_t SECF = 1, ALRF = 2, OWF = 4, RSF = 8, CNF = 16, RTOFF = 32;

struct RtcModel : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Rtc rtc{clock, &diag};
    uint32_t hz = 1000; // a 1 ms RTCCLK cycle keeps the arithmetic exact
    bool writable = true;
    int alarms = 0;

    void SetUp() override {
        diag.set_quiet(true);
        rtc.rtc_clock_hz = [this] { return hz; };
        rtc.backup_writable = [this] { return writable; };
        rtc.alarm_output().connect([this](bool high) { alarms += high; });
        rtc.backup_domain_reset();
        rtc.reset();
    }
    uint32_t rd(uint32_t off) { return rtc.read(off, 2); }
    void wr(uint32_t off, uint32_t v) { rtc.write(off, 2, v); }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    uint32_t cnt() { return (rd(CNTH) << 16) | rd(CNTL); }
    // The usual sequence: wait for RTOFF, CNF, the values, leave CNF, wait.
    void configure(uint32_t prl, uint32_t count, uint32_t alarm) {
        while (!(rd(CRL) & RTOFF))
            run(kMillisecond);
        wr(CRL, rd(CRL) | CNF);
        wr(PRLH, prl >> 16);
        wr(PRLL, prl & 0xFFFF);
        wr(CNTH, count >> 16);
        wr(CNTL, count & 0xFFFF);
        wr(ALRH, alarm >> 16);
        wr(ALRL, alarm & 0xFFFF);
        wr(CRL, rd(CRL) & ~CNF);
    }
};

TEST_F(RtcModel, WriteOperationTakesThreeCyclesAndNeedsCnf) {
    run(5 * kMillisecond);
    wr(CNTL, 7); // outside configuration mode: dropped
    EXPECT_TRUE(diag.contains("outside configuration mode"));
    configure(999, 500, 0xFFFFFFFF);
    EXPECT_EQ(rd(CRL) & RTOFF, 0u);
    wr(CRH, 1); // nothing can be written until RTOFF rises
    EXPECT_EQ(rd(CRH), 0u);
    run(2 * kMillisecond);
    EXPECT_EQ(rd(CRL) & RTOFF, 0u);
    EXPECT_NE(cnt(), 500u); // not yet in the core
    run(kMillisecond);
    EXPECT_EQ(rd(CRL) & RTOFF, RTOFF);
    EXPECT_EQ(cnt(), 500u);
}

TEST_F(RtcModel, PrescalerCountsOneSecondAt32768Hz) {
    hz = 32768;
    rtc.clock_changed();
    configure(0x7FFF, 0, 0xFFFFFFFF);
    run(10 * kMillisecond);
    const uint32_t start = cnt();
    const uint32_t div = rd(DIVL);
    // The next tick comes when DIV has counted down through 0.
    run(static_cast<Picoseconds>((div + 1) * (kSecond / 32768.0)) + kMicrosecond);
    EXPECT_EQ(cnt(), start + 1);
    EXPECT_GE(rd(DIVL), 0x7FF0u);
    run(10 * kSecond);
    EXPECT_EQ(cnt(), start + 11);
}

// The counter steps every PRL + 1 RTCCLK periods: PRL 3 divides by 4 (4 ms
// at 1 kHz), and DIV counts 3, 2, 1, 0.
TEST_F(RtcModel, PrescalerDividesByPrlPlusOne) {
    configure(3, 0, 0xFFFFFFFF);
    run(33 * kSecond); // past the first count down from 0x8000
    const uint32_t start = cnt();
    run(400 * kMillisecond);
    EXPECT_EQ(cnt() - start, 100u);
    std::set<uint32_t> divs;
    for (int i = 0; i < 8; ++i) {
        divs.insert(rd(DIVL));
        run(kMillisecond);
    }
    EXPECT_EQ(divs, (std::set<uint32_t>{0, 1, 2, 3}));
}

TEST_F(RtcModel, FlagsInterruptsAndAlarm) {
    // After a backup-domain reset the prescaler counts its reset value
    // 0x8000 down before it first loads PRL: 32.8 s here.
    configure(9, 0, 0xFFFFFFFF);
    run(32 * kSecond);
    EXPECT_EQ(cnt(), 0u);
    wr(CRL, 0);
    while (!(rd(CRL) & SECF))
        run(kMillisecond);
    // Now a tick every 10 ms; wrap after two, the alarm at the third.
    configure(9, 0xFFFFFFFE, 1);
    run(3 * kMillisecond);
    wr(CRL, 0); // clear the flags (rc_w0), RSF too
    wr(CRH, 7); // SECIE, ALRIE, OWIE
    Line* irq = rtc.irq_line("");
    ASSERT_NE(irq, nullptr);
    EXPECT_FALSE(irq->level());
    run(20 * kMillisecond);
    EXPECT_EQ(rd(CRL) & (SECF | OWF | ALRF), SECF | OWF);
    EXPECT_TRUE(irq->level());
    EXPECT_EQ(alarms, 0);
    run(10 * kMillisecond);
    EXPECT_EQ(cnt(), 1u);
    EXPECT_EQ(rd(CRL) & ALRF, ALRF);
    EXPECT_EQ(alarms, 1); // the alarm output pulses once
    wr(CRL, RSF | RTOFF); // clear SECF, ALRF, OWF
    EXPECT_FALSE(irq->level());
    // The alarm again only when the counter comes round to it.
    run(100 * kMillisecond);
    EXPECT_EQ(alarms, 1);
}

TEST_F(RtcModel, SystemResetKeepsTheCoreAndWaitsForRsf) {
    configure(9, 40, 0xFFFFFFFF);
    run(50 * kMillisecond);
    const uint32_t before = cnt();
    rtc.reset();
    EXPECT_EQ(rd(CRL) & RSF, 0u);
    EXPECT_EQ(cnt(), 0u); // the APB copies are not loaded yet
    run(kMillisecond);
    EXPECT_EQ(rd(CRL) & RSF, RSF);
    EXPECT_EQ(cnt(), before);
    // No clock: the counter stands still; BDRST brings it back to 0.
    hz = 0;
    rtc.clock_changed();
    run(kSecond);
    EXPECT_EQ(cnt(), before);
    hz = 1000;
    rtc.backup_domain_reset();
    run(kMillisecond);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_EQ(rd(DIVL), 0x8000u - 1);
}

TEST_F(RtcModel, CoreWritesNeedDbpButTheInterfaceDoesNot) {
    writable = false;
    run(5 * kMillisecond);
    wr(CRH, 1); // CRH and CRL are not in the backup domain
    EXPECT_EQ(rd(CRH), 1u);
    wr(CRL, CNF);
    wr(CNTL, 9);
    wr(CRL, 0);
    run(5 * kMillisecond);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_TRUE(diag.contains("write-protected"));
}

// ---------------------------------------------------------------------------
// RCC_BDCR

struct BackupControl : ::testing::Test {
    VirtualClock clock;
    Diagnostics diag;
    Rcc rcc{clock, &diag};
    bool dbp = false;
    int domain_resets = 0;

    static constexpr uint32_t BDCR = 0x20, CSR = 0x24;
    static constexpr uint32_t LSEON = 1, LSERDY = 2, LSEBYP = 4, RTCSEL_LSE = 1u << 8,
                              RTCSEL_LSI = 2u << 8, RTCEN = 1u << 15, BDRST = 1u << 16;

    void SetUp() override {
        diag.set_quiet(true);
        rcc.backup_writable = [this] { return dbp; };
        rcc.on_backup_domain_reset = [this] { ++domain_resets; };
    }
    uint32_t bdcr() { return rcc.read(BDCR, 4); }
};

TEST_F(BackupControl, CrystalStartsInThreeSecondsAndTheSelectionSticks) {
    rcc.write(BDCR, 4, LSEON);
    EXPECT_EQ(bdcr(), 0u); // DBP = 0
    dbp = true;
    rcc.write(BDCR, 4, LSEON);
    clock.advance_time(2900 * kMillisecond);
    EXPECT_EQ(bdcr(), LSEON);
    EXPECT_EQ(rcc.rtc_clock_hz(), 0u);
    clock.advance_time(100 * kMillisecond);
    EXPECT_EQ(bdcr(), LSEON | LSERDY);
    rcc.write(BDCR, 4, LSEON | RTCSEL_LSE | RTCEN);
    EXPECT_EQ(rcc.rtc_clock_hz(), 32768u);
    // RTCSEL cannot be changed, LSEBYP not while the crystal runs.
    rcc.write(BDCR, 4, LSEON | LSEBYP | RTCSEL_LSI | RTCEN);
    EXPECT_EQ(bdcr(), LSEON | LSERDY | RTCSEL_LSE | RTCEN);
    // A system reset keeps it all, the crystal running.
    rcc.system_reset(0);
    EXPECT_EQ(bdcr(), LSEON | LSERDY | RTCSEL_LSE | RTCEN);
    EXPECT_EQ(rcc.rtc_clock_hz(), 32768u);
    // BDRST is not write-protected and clears the domain.
    dbp = false;
    rcc.write(BDCR, 4, BDRST);
    rcc.write(BDCR, 4, 0);
    EXPECT_EQ(domain_resets, 1);
    EXPECT_EQ(bdcr(), 0u);
    EXPECT_EQ(rcc.rtc_clock_hz(), 0u);
}

TEST_F(BackupControl, RtcOnLsiStopsWithTheLsi) {
    dbp = true;
    rcc.write(CSR, 4, 1); // LSION
    clock.advance_time(kMillisecond);
    rcc.write(BDCR, 4, RTCSEL_LSI | RTCEN);
    EXPECT_EQ(rcc.rtc_clock_hz(), 40'000u);
    rcc.system_reset(0); // the LSI is in the VDD domain: a reset stops it
    EXPECT_EQ(rcc.rtc_clock_hz(), 0u);
}

} // namespace
} // namespace sim
