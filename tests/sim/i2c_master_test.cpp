// I2C1 master with DMA1 and the LM75 on the wire, driven register by register
// the way the temperature driver does it.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/memory_port.h"
#include "sim/core/snapshot.h"
#include "sim/devices/lm75.h"
#include "sim/periph/dma.h"
#include "sim/periph/i2c.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
namespace {

using namespace i2c_bits;

// Drives the I2C1 model against a simulated LM75 through register reads and writes, with time
// moved on by advancing a virtual clock. The bench ties the RX request to DMA1 channel 7, and the
// DMA reaches the I2C data register and a small RAM through a bus stub. Traffic is recorded twice,
// as raw line edges that a decoder turns into text and as the model's own transaction log. Bench
// tests attach a sensor, call init and then start a transfer. Polling goes through the real
// registers, so a poll can itself be half of a flag's clearing sequence.
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kDr = 0x10, kSr1 = 0x14, kSr2 = 0x18, kCcr = 0x1C,
                   kTrise = 0x20;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kI2cDr = 0x40005410;
constexpr int kRxChannel = 7;
// Channels are 0x14 bytes apart, so this is 0x80; the count, peripheral address and memory address
// registers follow at 0x84, 0x88 and 0x8C.
constexpr uint32_t kCh7 = 0x08 + 0x14 * 6; // CCR7 offset in DMA1

// System bus as DMA1 sees it: a little RAM and the I2C1 data register.
struct Bus : MemoryPort {
    // Starts zeroed, and tests rely on it: a byte that is still 0 was never written by the DMA.
    std::array<uint8_t, 16> ram{};
    I2c* i2c = nullptr;
    bool bus_read(uint32_t a, unsigned size, uint32_t& v) override {
        if (a == kI2cDr) {
            // A DMA read of DR goes through the same register read as the CPU's, so it has the
            // same effect on RxNE and BTF.
            v = i2c->read(0x10, size);
            return true;
        }
        if (a < kRam || a - kRam >= ram.size())
            return false;
        // One byte is returned whatever the access size, which is enough because the tests program
        // 8-bit transfers on both sides.
        v = ram[a - kRam];
        return true;
    }
    bool bus_write(uint32_t a, unsigned size, uint32_t v) override {
        if (a == kI2cDr) {
            i2c->write(0x10, size, v);
            return true;
        }
        if (a < kRam || a - kRam >= ram.size())
            return false;
        ram[a - kRam] = static_cast<uint8_t>(v);
        return true;
    }
};

struct Edge {
    Picoseconds t;
    bool scl, sda;
};

// Decodes the bit-level trace independently of the model's own log.
std::string decode(const std::vector<Edge>& edges) {
    std::string out;
    // Both lines are taken as idle high before the first edge, so a trace has to begin on a free
    // bus.
    bool scl = true, sda = true;
    int bits = 0;
    unsigned value = 0;
    bool in_transfer = false;
    for (const Edge& e : edges) {
        // SDA falling while SCL stays high is a START. If no STOP came since the last one it is a
        // repeated START.
        if (scl && e.scl && sda && !e.sda) {
            out += in_transfer ? " RESTART" : (out.empty() ? "START" : " | START");
            in_transfer = true;
            // The clock pulse leading up to a repeated START has already been counted as a bit, so
            // the count starts over here. The stale bit left in `value` does no harm: a 1 followed
            // by 0x91 gives 0x191, and the mask at the printout cuts it to 0x91.
            bits = 0;
        } else if (scl && e.scl && !sda && e.sda) {
            out += " STOP";
            in_transfer = false;
        } else if (!scl && e.scl) {
            // Bits are sampled on the rising edge of SCL, most significant first. The ninth rising
            // edge is the acknowledge, where SDA low means ACK.
            if (bits < 8) {
                value = (value << 1) | (e.sda ? 1 : 0);
                ++bits;
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, " 0x%02X %s", value & 0xFF, e.sda ? "NACK" : "ACK");
                out += buf;
                bits = 0;
                value = 0;
            }
        }
        scl = e.scl;
        sda = e.sda;
    }
    return out;
}

Lm75Options sensor_options(double celsius, SensorFault fault = SensorFault::Present) {
    Lm75Options o;
    o.temperature_c = celsius;
    o.fault = fault;
    return o;
}

class I2cBench : public ::testing::Test {
protected:
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Bus bus;
    Dma dma{bus, &diag};
    I2c i2c{clock, &diag};
    std::unique_ptr<Lm75> sensor;
    // Read live by the callback set up below, so a test can switch the FSMC's hold on SDA in the
    // middle of a run.
    bool fsmc_on = false;
    std::vector<std::string> log;
    std::vector<Edge> edges;

    void SetUp() override {
        diag.set_quiet(true);
        bus.i2c = &i2c;
        i2c.pclk1_hz = [] { return 36'000'000u; };
        i2c.sda_taken_by_fsmc = [this] { return fsmc_on; };
        i2c.dma_line("RX")->connect([this](bool level) { dma.request(kRxChannel, level); });
        // One transfer left means that the byte now coming in is the DMA's last. For a two-byte
        // read the count is 2 during byte 1, which is acknowledged, and 1 during byte 2, which
        // LAST turns into a NACK.
        i2c.rx_dma_last = [this] { return dma.enabled(kRxChannel) && dma.cndtr(kRxChannel) == 1; };
        i2c.on_lines = [this](Picoseconds t, bool scl, bool sda) {
            edges.push_back({t, scl, sda});
        };
        i2c.on_transaction = [this](Picoseconds, const std::string& text) { log.push_back(text); };
    }

    void attach(Lm75Options options = {}) {
        // The sensor stays owned by the bench, so tests can look at its registers and counters
        // after the transfer.
        sensor = std::make_unique<Lm75>(clock, options);
        i2c.attach(*sensor);
    }

    // A read here is a real register access with its side effects: reading DR takes the byte, and
    // reading SR1 then SR2 clears ADDR. To look at flags without touching them, tests use
    // i2c.state().
    uint16_t rd(uint32_t off) { return static_cast<uint16_t>(i2c.read(off, 2)); }
    void wr(uint32_t off, uint16_t v) { i2c.write(off, 2, v); }
    // Read-modify-write, meant for the control registers. SR1's error flags are cleared by writing
    // 0 to them, which is done with a plain wr of the inverted mask.
    void set(uint32_t off, uint16_t bits) { wr(off, rd(off) | bits); }
    void clear(uint32_t off, uint16_t bits) { wr(off, rd(off) & ~bits); }

    // LM75_Init: reset, SMBus host at 100 kHz from 36 MHz, ACK on, enabled.
    void init() {
        i2c.reset();
        // FREQ is 36 to match the 36 MHz that pclk1_hz reports; a mismatch would put an I2C1
        // message into the diagnostics.
        wr(kCr2, 36 | kItErrEn);
        // 180 periods of 36 MHz are 5 us, the length of one SCL half, which makes a 10 us clock.
        wr(kCcr, 180);
        // The 1000 ns rise time allowed at 100 kHz is 36 periods of 36 MHz, plus one gives 37.
        wr(kTrise, 37);
        // PE comes last because the clock and rise time registers are to be set while the
        // peripheral is disabled.
        wr(kCr1, kSmbus | kSmbType | kAck | kPe);
    }

    // Polls like the driver, 1 us of virtual time per poll.
    bool wait(const std::function<bool()>& cond, Picoseconds limit = 2 * kMillisecond) {
        // The condition is tested before time moves, so one that already holds costs no time. With
        // the default limit there are up to 2000 steps of 1 us and then a final test at the limit
        // itself.
        for (Picoseconds t = 0; t < limit; t += kMicrosecond) {
            if (cond())
                return true;
            clock.advance_time(kMicrosecond);
        }
        return cond();
    }
    // True when at least one of the given bits is set, unlike event(), which needs them all.
    bool sr1(uint16_t bits) { return (rd(kSr1) & bits) != 0; }
    bool event(uint32_t ev) {
        const uint32_t v = rd(kSr1) | (static_cast<uint32_t>(rd(kSr2)) << 16);
        return (v & ev) == ev;
    }
    // The low half is matched against SR1 and the high half against SR2: here 0x0082 and 0x0007
    // must both be fully set. The receiver value below asks for one bit less in each half.
    static constexpr uint32_t kTransmitterSelected = 0x00070082;
    static constexpr uint32_t kReceiverSelected = 0x00030002;

    void dma_setup_rx(uint32_t count) {
        // The channel is switched off first because its count and addresses may not be changed
        // while it is enabled. EN stays off at the end of the setup, so callers choose the moment
        // reception starts.
        dma.write(kCh7, 4, 0);
        dma.write(kCh7 + 4, 4, count);
        dma.write(kCh7 + 8, 4, kI2cDr);
        dma.write(kCh7 + 12, 4, kRam);
        // MINC, 8-bit both sides, very high priority, peripheral to memory.
        dma.write(kCh7, 4, dma_bits::kMinc | (3u << 12));
    }

    // LM75_ReadTemp up to the DMA start; returns the number of the step that
    // failed, 0 when the DMA reception runs.
    int start_read() {
        // A bus that never gets free ends the read here, before START is requested or the DMA is
        // touched.
        if (!wait([&] { return !(rd(kSr2) & kBusy); }))
            return 2;
        dma_setup_rx(2);
        set(kCr2, kLast);
        set(kCr1, kStart);
        if (!wait([&] { return sr1(kSb); }))
            return 5;
        wr(kDr, 0x90);
        if (!wait([&] { return event(kTransmitterSelected); }))
            return 6;
        wr(kDr, 0x00);
        // Either flag is enough, and TxE can rise while the pointer byte is still being shifted
        // out. The repeated START requested next still goes out after that byte's acknowledge, as
        // the expected traces show.
        if (!wait([&] { return sr1(kTxE | kBtf); }))
            return 7;
        set(kCr1, kStart);
        if (!wait([&] { return sr1(kSb); }))
            return 8;
        wr(kDr, 0x91);
        if (!wait([&] { return event(kReceiverSelected); }))
            return 9;
        set(kCr2, kDmaEn);
        // Last step of the start: the channel is on and DMAEN is set, so from here bytes move to
        // RAM without software.
        dma.write(kCh7, 4, dma.read(kCh7, 4) | dma_bits::kEn);
        return 0;
    }
    // DMA1 keeps four flag bits per channel, so channel 7's group starts at bit (7 - 1) * 4 = 24.
    bool tc7() { return dma.read(0x00, 4) & (dma_bits::kTcif << 24); }
    int read_temp() {
        if (int step = start_read())
            return step;
        // Transfer complete means both bytes are in RAM. The second was already answered with NACK
        // thanks to LAST, so STOP can follow.
        if (!wait([&] { return tc7(); }))
            return 11;
        set(kCr1, kStop);
        dma.write(kCh7, 4, dma.read(kCh7, 4) & ~dma_bits::kEn);
        clear(kCr2, kDmaEn);
        // The flag has to be cleared, or the next read would see this transfer's completion and
        // return before its own bytes arrive.
        dma.write(0x04, 4, dma_bits::kTcif << 24);
        return 0;
    }
    // LM75_GetStatus: true when the write address was acknowledged.
    bool probe() {
        // Writing 0 clears an SR1 error flag and writing 1 leaves it alone, so the inverted mask
        // drops AF and nothing else.
        wr(kSr1, static_cast<uint16_t>(~kAf));
        set(kCr1, kAck | kStart);
        if (!wait([&] { return sr1(kSb); }))
            return false;
        wr(kDr, 0x90);
        // With no acknowledge this runs to its 2 ms limit. No STOP is sent in either case, so the
        // master still holds the bus on return and a caller may go on with data bytes.
        const bool selected = wait([&] { return event(kTransmitterSelected); });
        return selected && !sr1(kAf);
    }
    // Up to EV6 of a read of the temperature register: pointer 0 written,
    // repeated START, the read address acknowledged. ADDR is still set and
    // SR1 has been read, so reading SR2 clears it.
    bool read_address_phase() {
        set(kCr1, kStart);
        if (!wait([&] { return sr1(kSb); }))
            return false;
        wr(kDr, 0x90);
        if (!wait([&] { return event(kTransmitterSelected); }))
            return false;
        wr(kDr, 0x00);
        // BTF rather than TxE: the pointer byte has been shifted out completely before the
        // repeated START is requested.
        if (!wait([&] { return sr1(kBtf); }))
            return false;
        set(kCr1, kStart);
        if (!wait([&] { return sr1(kSb); }))
            return false;
        wr(kDr, 0x91);
        // Polls SR1 alone, so ADDR stays set and SCL stays held until the caller has prepared ACK,
        // POS or STOP and reads SR2.
        return wait([&] { return sr1(kAddr); });
    }
    // Takes the byte out of DR. If BTF was set, the byte waiting in the shift register moves up
    // into DR, and a second call returns it.
    uint8_t read_dr() { return static_cast<uint8_t>(rd(kDr)); }
    bool bus_free() {
        return wait([&] { return !(rd(kSr2) & (kBusy | kMsl)); });
    }
    std::vector<Picoseconds> scl_falls() const {
        std::vector<Picoseconds> falls;
        // SCL counts as high beforehand, so the first entry is the fall that follows START and
        // entry n is the end of the n-th clock after it.
        bool scl = true;
        for (const Edge& e : edges) {
            if (scl && !e.scl)
                falls.push_back(e.t);
            scl = e.scl;
        }
        return falls;
    }
};

TEST_F(I2cBench, FullTemperatureReadOnTheWireAndInMemory) {
    attach(sensor_options(25.5));
    init();
    ASSERT_EQ(read_temp(), 0);
    // read_temp only requests STOP; the condition reaches the wire, and the transaction the log,
    // some time after it returns.
    ASSERT_TRUE(wait([&] { return !(rd(kSr2) & (kBusy | kMsl)); }));

    const std::string expected = "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 NACK STOP";
    EXPECT_EQ(decode(edges), expected);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], expected);
    // 25.5 C is 0x1980 in the register: 0x19 is 25 and the top bit of the second byte is the half
    // degree.
    EXPECT_EQ(bus.ram[0], 0x19);
    EXPECT_EQ(bus.ram[1], 0x80);
    EXPECT_EQ(dma.cndtr(kRxChannel), 0u);
    EXPECT_FALSE(rd(kCr1) & kStop) << "STOP is cleared once the condition is on the wire";

    // 100 kHz from CCR = 180 at 36 MHz: each clock 10 us, the address byte
    // with its acknowledge 90 us from the START's clock edge to the ninth.
    const auto falls = scl_falls();
    ASSERT_GE(falls.size(), 10u);
    EXPECT_EQ(falls[1] - falls[0], 10 * kMicrosecond);
    EXPECT_EQ(falls[9] - falls[0], 90 * kMicrosecond);
    EXPECT_FALSE(diag.contains("I2C1")) << diag.messages().front().text;
}

// A snapshot in the middle of a bit (the address, then a data byte read
// back from the sensor) restored onto a fresh bus and sensor: the wire
// goes on with the same edges at the same times, and the transfer ends
// with the same registers and the same byte from the sensor.
TEST(I2cSnapshot, MidBitRestoredGoesOnAsTheStraightBus) {
    struct Side {
        VirtualClock clock{72'000'000};
        Diagnostics diag;
        I2c i2c{clock, &diag};
        Lm75 sensor{clock, sensor_options(23.5)};
        std::vector<Edge> edges;
        std::vector<std::string> log;
        Side() {
            diag.set_quiet(true);
            i2c.pclk1_hz = [] { return 36'000'000u; };
            i2c.sda_taken_by_fsmc = [] { return false; };
            i2c.on_lines = [this](Picoseconds t, bool scl, bool sda) {
                edges.push_back({t, scl, sda});
            };
            i2c.on_transaction = [this](Picoseconds, const std::string& text) {
                log.push_back(text);
            };
            i2c.attach(sensor);
        }
        uint16_t rd(uint32_t off) { return static_cast<uint16_t>(i2c.read(off, 2)); }
        void wr(uint32_t off, uint16_t v) { i2c.write(off, 2, v); }
        void until(uint16_t sr1_bits) {
            // Gives up silently after 2 ms of virtual time; the comparisons further down would
            // then show the failure.
            for (int i = 0; i < 2000 && !(rd(kSr1) & sr1_bits); ++i)
                clock.advance_time(kMicrosecond);
        }
        // A one-byte read of the temperature register after its address:
        // NACK it, clear ADDR, STOP after it.
        void address_done() {
            until(kAddr);
            // ACK goes off while ADDR still holds the clock. Once ADDR is cleared the byte starts
            // coming in, and its answer must already be decided.
            wr(kCr1, static_cast<uint16_t>(rd(kCr1) & ~kAck));
            rd(kSr1);
            rd(kSr2);
            wr(kCr1, static_cast<uint16_t>(rd(kCr1) | kStop));
        }
        void finish_read() {
            until(kRxNE);
            // Ten clock periods, enough for the acknowledge and the STOP. DR is left unread so
            // that both sides can be compared with the byte still in it.
            clock.advance_time(100 * kMicrosecond);
        }
    };
    for (const bool in_data : {false, true}) {
        SCOPED_TRACE(in_data ? "in the data byte" : "in the address");
        // Picoseconds at 10 us per clock: 23.5 us is in the third clock after the address was
        // written, and 37.1 us is in the fourth after ADDR was cleared.
        const Picoseconds into = in_data ? 37'123'457 : 23'456'789;
        Side straight;
        straight.wr(kCr2, 36);
        straight.wr(kCcr, 180);
        straight.wr(kTrise, 37);
        straight.wr(kCr1, kAck | kPe);
        straight.wr(kCr1, kAck | kPe | kStart);
        straight.until(kSb);
        straight.wr(kDr, 0x91); // read from 0x48
        if (in_data)
            straight.address_done();
        straight.clock.advance_time(into); // inside the address or the data byte
        ASSERT_TRUE(straight.i2c.busy());
        SnapshotWriter w(SnapshotHeader{});
        w.section("clock");
        straight.clock.save(w);
        w.section("I2C1");
        straight.i2c.save(w);
        w.section("sensor");
        straight.sensor.save(w);
        // Marks where the snapshot was taken. The restored side starts with an empty edge list, so
        // its edge i belongs with the straight side's edge edges_before + i.
        const size_t edges_before = straight.edges.size();

        Side restored;
        SnapshotReader r(w.finish());
        // Sections are read back in the order they were written, and the clock's check comes after
        // I2C1 and the sensor have been restored.
        r.section("clock");
        restored.clock.restore_time_base(r);
        r.section("I2C1");
        restored.i2c.restore(r);
        r.section("sensor");
        restored.sensor.restore(r);
        r.done();
        restored.clock.check_restored();

        // Both sides get the same register accesses from here on, so any difference comes from the
        // restored state.
        for (Side* side : {&straight, &restored}) {
            if (!in_data)
                side->address_done();
            side->finish_read();
        }
        // Makes sure that something was left to compare; with no edges after the snapshot the loop
        // below would pass without testing anything.
        ASSERT_GT(straight.edges.size(), edges_before + 4);
        const std::vector<Edge> after(straight.edges.begin() + static_cast<long>(edges_before),
                                      straight.edges.end());
        ASSERT_EQ(restored.edges.size(), after.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(restored.edges[i].t, after[i].t) << "edge " << i;
            EXPECT_EQ(restored.edges[i].scl, after[i].scl) << "edge " << i;
            EXPECT_EQ(restored.edges[i].sda, after[i].sda) << "edge " << i;
        }
        // The START lies before the snapshot, so the texts match only if the half-built
        // transaction was saved with it.
        EXPECT_EQ(restored.log, straight.log);
        EXPECT_EQ(restored.rd(kSr1), straight.rd(kSr1));
        EXPECT_EQ(restored.rd(kSr2), straight.rd(kSr2));
        EXPECT_EQ(restored.rd(kDr), straight.rd(kDr));
    }
}

TEST_F(I2cBench, TransmitterFlagsAndDeviceRegisterWrites) {
    attach();
    init();
    set(kCr1, kStart);
    ASSERT_TRUE(wait([&] { return sr1(kSb); }));
    EXPECT_EQ(rd(kSr2) & (kMsl | kBusy), kMsl | kBusy);
    wr(kDr, 0x90);
    // Watch the flag without reading SR1, which is half of ADDR's clearing.
    ASSERT_TRUE(wait([&] { return i2c.state().sr1 & kAddr; }));
    EXPECT_TRUE(i2c.state().sr1 & kTxE);
    // Time passes with ADDR set and SCL held, and the flag must neither clear by itself nor by the
    // SR2 read alone.
    clock.advance_time(50 * kMicrosecond);
    rd(kSr2);
    EXPECT_TRUE(i2c.state().sr1 & kAddr) << "SR2 alone does not clear ADDR";
    rd(kSr1);
    rd(kSr2);
    EXPECT_FALSE(sr1(kAddr));
    EXPECT_TRUE(rd(kSr2) & kTra);

    // Pointer 3 (Tos), then 0x2D 0x80 = 45.5 C: BTF after each byte that
    // finds DR empty.
    for (uint8_t b : {uint8_t{0x03}, uint8_t{0x2D}, uint8_t{0x80}}) {
        wr(kDr, b);
        ASSERT_TRUE(wait([&] { return sr1(kBtf); }));
    }
    set(kCr1, kStop);
    ASSERT_TRUE(wait([&] { return !(rd(kSr2) & kBusy); }));
    // The two bytes arrive high byte first: 0x2D is 45 and 0x80 is the half degree.
    EXPECT_EQ(sensor->registers().tos, 0x2D80);
    EXPECT_EQ(log.back(), "START 0x90 ACK 0x03 ACK 0x2D ACK 0x80 ACK STOP");
}

TEST_F(I2cBench, LowBitsOfTheSecondByteComeFromTheSensor) {
    attach(sensor_options(-0.5));
    // -0.5 C is 0xFF80. The seven bits below the half degree are filled with 0x7F, so the second
    // byte becomes 0x80 | 0x7F = 0xFF.
    sensor->set_low_bits(0x7F);
    init();
    ASSERT_EQ(read_temp(), 0);
    EXPECT_EQ(bus.ram[0], 0xFF);
    EXPECT_EQ(bus.ram[1], 0xFF);
}

TEST_F(I2cBench, AbsentSensorGivesAfAndNoAddr) {
    attach(sensor_options(25.0, SensorFault::Absent));
    init();
    EXPECT_FALSE(probe());
    EXPECT_TRUE(sr1(kAf));
    EXPECT_FALSE(sr1(kAddr));
    EXPECT_TRUE(rd(kSr2) & kMsl) << "after a NACK the master holds the bus until STOP";
    EXPECT_EQ(sensor->seen().addressed, 0);
    // No STOP ended this transaction, so it is still open; flush writes it to the log as it
    // stands.
    i2c.flush();
    EXPECT_EQ(log.back(), "START 0x90 NACK");
}

TEST_F(I2cBench, AppearingSensorAnswersFromItsTimeOn) {
    Lm75Options later;
    later.appear_after = 5 * kMillisecond;
    attach(later);
    init();
    EXPECT_FALSE(probe());
    clock.advance_time(5 * kMillisecond);
    // The failed probe left the master holding the bus, so I2C1 is reset before it tries again.
    init();
    EXPECT_TRUE(probe());
    EXPECT_EQ(sensor->seen().addressed, 1);
}

TEST_F(I2cBench, NackDataFailsThePointerByte) {
    attach(sensor_options(25.0, SensorFault::NackData));
    init();
    ASSERT_TRUE(probe());
    // The successful probe left the sensor addressed as receiver, so the pointer byte can go out
    // without a new START.
    wr(kDr, 0x00);
    ASSERT_TRUE(wait([&] { return sr1(kAf); }));
    EXPECT_FALSE(sr1(kBtf)) << "BTF is not set for a byte answered with NACK";
    clock.advance_time(kMillisecond);
    EXPECT_TRUE(rd(kSr2) & kMsl);
    set(kCr1, kStop);
    ASSERT_TRUE(wait([&] { return !(rd(kSr2) & kBusy); }));
    EXPECT_EQ(log.back(), "START 0x90 ACK 0x00 NACK STOP");
}

TEST_F(I2cBench, StuckBusyBusNeverGivesAStart) {
    attach(sensor_options(25.0, SensorFault::StuckBusy));
    init();
    EXPECT_TRUE(rd(kSr2) & kBusy);
    // Step 2 is the wait for BUSY to clear, so the driver sequence stops before it asks for a
    // START. The test requests one itself below.
    EXPECT_EQ(start_read(), 2);
    set(kCr1, kStart);
    EXPECT_FALSE(wait([&] { return sr1(kSb); }, 10 * kMillisecond));
    EXPECT_TRUE(rd(kCr1) & kStart) << "the START request waits for a free bus";
    EXPECT_EQ(sensor->seen().starts, 0);
}

TEST_F(I2cBench, StalledSecondByteArrivesLate) {
    attach(sensor_options(25.5, SensorFault::Stall));
    init();
    ASSERT_EQ(start_read(), 0);
    EXPECT_FALSE(wait([&] { return tc7(); }, 10 * kMillisecond));
    EXPECT_EQ(bus.ram[0], 0x19);
    EXPECT_TRUE(rd(kSr2) & kBusy);
    // The channel is still armed, so the late byte goes to RAM without further help from software.
    EXPECT_TRUE(wait([&] { return tc7(); }, 100 * kMillisecond));
    EXPECT_EQ(bus.ram[1], 0x80);
}

TEST_F(I2cBench, StalledByteIsNotWrittenAfterChannelOffAndReset) {
    attach(sensor_options(25.5, SensorFault::Stall));
    init();
    ASSERT_EQ(start_read(), 0);
    EXPECT_FALSE(wait([&] { return tc7(); }, 10 * kMillisecond));
    // The driver timed out: the next read disables the channel, the next
    // init resets I2C1.
    dma.write(kCh7, 4, 0);
    init();
    // A marker that the sensor's 0x80 would overwrite if the late byte still got through.
    bus.ram[1] = 0xAA;
    clock.advance_time(200 * kMillisecond);
    EXPECT_EQ(bus.ram[1], 0xAA);
    // Byte 1 brought the count from 2 to 1 before the stall, and nothing has been transferred
    // since.
    EXPECT_EQ(dma.cndtr(kRxChannel), 1u);
    EXPECT_FALSE(rd(kSr2) & kBusy) << "the sensor let go of SCL";
    // A new START starts the sensor over.
    init();
    EXPECT_TRUE(probe());
}

// SWRST and the RCC reset line both abandon a transfer and leave the next
// one working.
class I2cResetMidTransfer : public I2cBench, public ::testing::WithParamInterface<bool> {};

TEST_P(I2cResetMidTransfer, AbandonsTransferAndRecovers) {
    attach(sensor_options(-25.0));
    init();
    ASSERT_EQ(start_read(), 0);
    clock.advance_time(30 * kMicrosecond); // inside the first data byte
    if (GetParam()) {
        // SWRST keeps the peripheral in reset for as long as the bit is set, so it must be written
        // back to 0 before I2C1 can be used again.
        wr(kCr1, kSwrst);
        EXPECT_EQ(rd(kCr1), kSwrst);
        wr(kCr1, 0);
    } else {
        i2c.reset();
    }
    for (uint32_t off : {kCr1, kCr2, kSr1, kSr2, kCcr})
        EXPECT_EQ(rd(off), 0) << "offset " << off;
    // TRISE is the one register checked here whose reset value is not 0.
    EXPECT_EQ(rd(kTrise), 2);
    EXPECT_TRUE(i2c.scl() && i2c.sda());
    clock.advance_time(kMillisecond);
    EXPECT_EQ(bus.ram[0], 0) << "no byte completes after the reset";

    // Clears all four flags of channel 7, so the next read does not take an old completion for its
    // own.
    dma.write(0x04, 4, 0xF << 24);
    init();
    ASSERT_EQ(read_temp(), 0);
    // -25 C in two's complement is 256 - 25 = 231 = 0xE7, with no half degree in the second byte.
    EXPECT_EQ(bus.ram[0], 0xE7);
    EXPECT_EQ(bus.ram[1], 0x00);
    clock.advance_time(100 * kMicrosecond); // the STOP condition on the wire
    // The abandoned transfer has its own entry, which breaks off without a STOP, and the complete
    // one follows it.
    ASSERT_EQ(log.size(), 2u) << (log.empty() ? std::string() : log[0]);
    EXPECT_EQ(log[0].rfind("START 0x90 ACK 0x00 ACK RESTART 0x91 ACK", 0), 0u) << log[0];
    EXPECT_EQ(log[0].find("STOP"), std::string::npos);
    EXPECT_EQ(log[1], "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0xE7 ACK 0x00 NACK STOP");
}

INSTANTIATE_TEST_SUITE_P(SwrstAndRcc, I2cResetMidTransfer, ::testing::Bool());

TEST_F(I2cBench, FsmcOwnedSdaFailsTheTransferUnseen) {
    attach();
    fsmc_on = true;
    init();
    EXPECT_FALSE(probe());
    EXPECT_TRUE(sr1(kAf));
    EXPECT_FALSE(sr1(kAddr | kArlo));
    EXPECT_EQ(sensor->seen().starts, 0);
    EXPECT_EQ(sensor->seen().addressed, 0);
    for (const Edge& e : edges)
        EXPECT_TRUE(e.sda) << "SDA stays high under NADV";
    i2c.flush();
    ASSERT_EQ(log.size(), 1u);
    // With SDA stuck high the START never shows, all eight address bits read as 1, and the ninth
    // reads as NACK.
    EXPECT_EQ(log[0], "(no START) 0xFF NACK");

    // With the FSMC clock off again, the same sequence works.
    fsmc_on = false;
    // The flag behind the callback changed without a register access, so the model is told to look
    // at its lines again.
    i2c.refresh_lines();
    init();
    EXPECT_TRUE(probe());
}

TEST_F(I2cBench, FreqThatDoesNotMatchPclk1IsReported) {
    attach();
    init();
    // PE is taken away before FREQ is changed; the mismatch is checked for after the START request
    // that follows.
    wr(kCr1, 0);
    wr(kCr2, 8);
    wr(kCr1, kPe | kStart);
    EXPECT_TRUE(diag.contains("FREQ = 8 MHz while PCLK1 runs at 36000000 Hz"));
    wr(kCr1, 0);
    wr(kCr2, 40);
    // PE is off at this point, so writing an out-of-range FREQ is enough to get the message.
    EXPECT_TRUE(diag.contains("outside 2..36"));
}

TEST_F(I2cBench, LinesAndRequestsFollowTheFlags) {
    attach();
    init();
    set(kCr2, kItEvtEn);
    set(kCr1, kStart);
    ASSERT_TRUE(wait([&] { return sr1(kSb); }));
    EXPECT_TRUE(i2c.event_irq());
    EXPECT_FALSE(i2c.error_irq());
    bool tx_request = false;
    i2c.dma_line("TX")->connect([&](bool level) { tx_request = level; });
    set(kCr2, kDmaEn);
    // 0x92 is 0x49 shifted left with the write bit 0, while the sensor answers at 0x48, that is
    // 0x90.
    wr(kDr, 0x92); // nobody at 0x49
    ASSERT_TRUE(wait([&] { return sr1(kAf); }));
    EXPECT_TRUE(i2c.error_irq()) << "ITERREN with AF";
    // TxE comes with an acknowledged address, so after a NACK the DMA is not asked for data.
    EXPECT_FALSE(tx_request);
    wr(kSr1, static_cast<uint16_t>(~kAf));
    EXPECT_FALSE(sr1(kAf));
    EXPECT_FALSE(i2c.error_irq());
}

// RM0008's master receiver procedures, polled, each reading the temperature
// register (25.5 C: 0x19 0x80, repeated for longer reads).
struct RxProcedure {
    const char* name;
    std::function<std::vector<uint8_t>()> run; // from EV6 (ADDR set) on
    std::vector<uint8_t> data;
    std::string wire; // after the read address
};

TEST_F(I2cBench, MasterReceiverProcedures) {
    attach(sensor_options(25.5));
    auto wait_for = [&](uint16_t bits) { EXPECT_TRUE(wait([&] { return sr1(bits); })); };
    const RxProcedure procedures[] = {
        {"one byte: ACK cleared at EV6, STOP after ADDR",
         [&] {
             // ADDR is still set and holds the clock, so ACK is off before the only byte starts.
             // Reading SR2 on the next line lets it in.
             clear(kCr1, kAck);
             rd(kSr2);
             set(kCr1, kStop);
             wait_for(kRxNE);
             return std::vector<uint8_t>{read_dr()};
         },
         {0x19},
         "0x19 NACK STOP"},
        {"one byte: STOP set before ADDR is cleared waits for the byte",
         [&] {
             clear(kCr1, kAck);
             set(kCr1, kStop);
             rd(kSr2);
             wait_for(kRxNE);
             return std::vector<uint8_t>{read_dr()};
         },
         {0x19},
         "0x19 NACK STOP"},
        {"two bytes: POS and ACK, ADDR cleared, ACK cleared, BTF, STOP",
         [&] {
             set(kCr1, kPos | kAck);
             rd(kSr2);
             // With POS set, ACK decides the answer to the byte after the one being received.
             // Clearing it now leaves byte 1 acknowledged and gives byte 2 the NACK.
             clear(kCr1, kAck);
             wait_for(kBtf);
             EXPECT_TRUE(sr1(kRxNE)) << "byte 1 in DR, byte 2 in the shift register";
             EXPECT_FALSE(i2c.scl()) << "SCL held low while BTF is set";
             set(kCr1, kStop);
             const uint8_t first = read_dr();
             return std::vector<uint8_t>{first, read_dr()};
         },
         {0x19, 0x80},
         "0x19 ACK 0x80 NACK STOP"},
        {"two bytes: POS, ACK cleared while ADDR is still set",
         [&] {
             set(kCr1, kPos);
             clear(kCr1, kAck);
             rd(kSr2);
             wait_for(kBtf);
             set(kCr1, kStop);
             const uint8_t first = read_dr();
             return std::vector<uint8_t>{first, read_dr()};
         },
         {0x19, 0x80},
         "0x19 ACK 0x80 NACK STOP"},
        {"two bytes without POS: clearing ACK after ADDR NACKs byte 1",
         [&] {
             rd(kSr2);
             // Without POS, ACK applies to the byte now on the wire, which is byte 1, so the
             // sensor stops sending after it.
             clear(kCr1, kAck);
             wait_for(kRxNE);
             // 200 us is twenty clocks, more than two bytes with their acknowledges, so a second
             // byte would have shown up.
             EXPECT_FALSE(wait([&] { return sr1(kBtf); }, 200 * kMicrosecond))
                 << "after the NACK no second byte comes";
             set(kCr1, kStop);
             return std::vector<uint8_t>{read_dr()};
         },
         {0x19},
         "0x19 NACK STOP"},
        {"four bytes: BTF with N-2 and N-1, ACK cleared, N-2 read, BTF, STOP",
         [&] {
             rd(kSr2);
             std::vector<uint8_t> got;
             wait_for(kRxNE);
             got.push_back(read_dr());
             wait_for(kBtf);
             // Bytes 2 and 3 are waiting and SCL is held low, so byte 4 cannot start yet. ACK must
             // go off before the DR read below releases the clock.
             clear(kCr1, kAck);
             got.push_back(read_dr()); // byte N now comes in, NACKed
             wait_for(kBtf);
             set(kCr1, kStop);
             got.push_back(read_dr());
             got.push_back(read_dr());
             return got;
         },
         {0x19, 0x80, 0x19, 0x80},
         "0x19 ACK 0x80 ACK 0x19 ACK 0x80 NACK STOP"},
        {"three bytes: EV7_1, ACK cleared and STOP set while byte N is on the wire",
         [&] {
             rd(kSr2);
             std::vector<uint8_t> got;
             wait_for(kRxNE);
             got.push_back(read_dr());
             wait_for(kRxNE);
             // Byte 3 is already coming in while byte 2 waits in DR. Both changes have to land
             // before its ninth clock, which leaves about 90 us.
             clear(kCr1, kAck);
             set(kCr1, kStop);
             got.push_back(read_dr());
             wait_for(kRxNE);
             got.push_back(read_dr());
             return got;
         },
         {0x19, 0x80, 0x19},
         "0x19 ACK 0x80 ACK 0x19 NACK STOP"},
    };
    for (const auto& p : procedures) {
        SCOPED_TRACE(p.name);
        edges.clear();
        log.clear();
        // Resets I2C1 and its control bits, so POS or a cleared ACK from one procedure does not
        // carry over to the next.
        init();
        ASSERT_TRUE(read_address_phase());
        EXPECT_EQ(p.run(), p.data);
        ASSERT_TRUE(bus_free());
        const std::string expected = "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK " + p.wire;
        EXPECT_EQ(decode(edges), expected);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], expected);
        // Nothing may be left behind: a set flag would mean the sensor sent more bytes than the
        // procedure read.
        EXPECT_FALSE(sr1(kRxNE | kBtf));
    }
    EXPECT_FALSE(diag.contains("I2C1")) << diag.messages().front().text;
}

// DMA reception of three bytes: LAST NACKs the byte that ends the DMA
// transfer; without LAST it is acknowledged and the slave goes on sending.
class I2cDmaLast : public I2cBench, public ::testing::WithParamInterface<bool> {};

TEST_P(I2cDmaLast, LastNacksTheDmasFinalByte) {
    const bool last = GetParam();
    attach(sensor_options(25.5));
    init();
    dma_setup_rx(3);
    if (last)
        set(kCr2, kLast);
    ASSERT_TRUE(read_address_phase());
    // read_address_phase has read SR1 already, so this SR2 read clears ADDR and the first byte
    // starts.
    rd(kSr2);
    set(kCr2, kDmaEn);
    dma.write(kCh7, 4, dma.read(kCh7, 4) | dma_bits::kEn);
    ASSERT_TRUE(wait([&] { return tc7(); }));
    // The fourth byte is still 0, so the DMA stopped after its three even when the sensor went on
    // sending.
    EXPECT_EQ(std::vector<uint8_t>(bus.ram.begin(), bus.ram.begin() + 4),
              (std::vector<uint8_t>{0x19, 0x80, 0x19, 0x00}));
    // Time for two more bytes of 90 us each, which is what arrives when the third was
    // acknowledged.
    clock.advance_time(200 * kMicrosecond);
    i2c.flush();
    const std::string head = "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 ACK ";
    if (last) {
        EXPECT_EQ(log.back(), head + "0x19 NACK");
        EXPECT_FALSE(sr1(kRxNE));
    } else {
        // Byte 4 waits in DR (the channel is done), byte 5 in the shift
        // register with BTF, both acknowledged.
        EXPECT_EQ(log.back(), head + "0x19 ACK 0x80 ACK 0x19 ACK");
        EXPECT_TRUE(sr1(kRxNE) && sr1(kBtf));
    }
}

INSTANTIATE_TEST_SUITE_P(LastOnOff, I2cDmaLast, ::testing::Bool());

TEST_F(I2cBench, DmaEnabledLateTakesTheHeldByteToo) {
    // Bytes 1 and 2 arrive before the DMA is on: DR and the shift register
    // full, BTF. The first DMA read moves byte 2 up into DR, which is a new
    // request from inside that read; the channel serves it next.
    attach(sensor_options(25.5));
    init();
    ASSERT_TRUE(read_address_phase());
    rd(kSr2);
    ASSERT_TRUE(wait([&] { return sr1(kBtf); }));
    dma_setup_rx(3);
    set(kCr2, kDmaEn | kLast);
    dma.write(kCh7, 4, dma.read(kCh7, 4) | dma_bits::kEn);
    // Checked without advancing the clock: enabling the channel alone brings the count from 3 to
    // 1.
    EXPECT_EQ(dma.cndtr(kRxChannel), 1u) << "both waiting bytes taken at once";
    ASSERT_TRUE(wait([&] { return tc7(); }));
    EXPECT_EQ(std::vector<uint8_t>(bus.ram.begin(), bus.ram.begin() + 3),
              (std::vector<uint8_t>{0x19, 0x80, 0x19}));
    i2c.flush();
    EXPECT_EQ(log.back(), "START 0x90 ACK 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 ACK 0x19 NACK");
}

TEST_F(I2cBench, DmaTransmitThenBtfAndStop) {
    // Pointer 3 (Tos) and 45.5 C from memory through channel 6; RM0008: after
    // the DMA's last byte, wait for BTF before STOP.
    constexpr int kTxChannel = 6;
    // Channel 6 by the same spacing: 0x08 + 0x14 * 5 = 0x6C.
    constexpr uint32_t kCh6 = 0x08 + 0x14 * 5;
    attach();
    init();
    i2c.dma_line("TX")->connect([this](bool level) { dma.request(kTxChannel, level); });
    bus.ram[0] = 0x03;
    bus.ram[1] = 0x2D;
    bus.ram[2] = 0x80;
    dma.write(kCh6 + 4, 4, 3);
    dma.write(kCh6 + 8, 4, kI2cDr);
    dma.write(kCh6 + 12, 4, kRam);
    // DIR turns the channel round, from memory to the peripheral. It may be enabled this early
    // because it moves nothing until TxE raises a request.
    dma.write(kCh6, 4, dma_bits::kMinc | dma_bits::kDir | dma_bits::kEn);
    set(kCr2, kDmaEn);
    set(kCr1, kStart);
    ASSERT_TRUE(wait([&] { return sr1(kSb); }));
    wr(kDr, 0x90);
    // TxE comes with ADDR, so the DMA has loaded the first byte into DR
    // before software clears ADDR.
    ASSERT_TRUE(wait([&] { return sr1(kAddr); }));
    EXPECT_EQ(dma.cndtr(kTxChannel), 2u);
    EXPECT_FALSE(sr1(kTxE));
    rd(kSr2);
    // Count 0 says that the last byte has been handed to DR, not that it has been sent, so a STOP
    // here would come too early.
    ASSERT_TRUE(wait([&] { return dma.cndtr(kTxChannel) == 0; }));
    EXPECT_FALSE(sr1(kBtf)) << "the last byte is still on the wire";
    ASSERT_TRUE(wait([&] { return sr1(kBtf); }));
    set(kCr1, kStop);
    ASSERT_TRUE(bus_free());
    EXPECT_EQ(sensor->registers().tos, 0x2D80);
    EXPECT_EQ(log.back(), "START 0x90 ACK 0x03 ACK 0x2D ACK 0x80 ACK STOP");
}

// The event line through a write and a read, with and without ITBUFEN: SB,
// ADDR and BTF raise it; TxE and RxNE only with ITBUFEN.
class I2cEventLine : public I2cBench, public ::testing::WithParamInterface<bool> {};

TEST_P(I2cEventLine, FollowsTheEventFlags) {
    const bool buf = GetParam();
    attach(sensor_options(25.5));
    init();
    // `er` starts true, so the check at the end passes only if the error line really delivered a
    // low level to its listener.
    bool ev = false, er = true;
    i2c.irq_line("EV")->connect([&](bool level) { ev = level; });
    i2c.irq_line("ER")->connect([&](bool level) { er = level; });
    set(kCr2, static_cast<uint16_t>(kItEvtEn | (buf ? kItBufEn : 0)));
    // Looks at the flags through state(), so waiting never counts as the SR1 read of a clearing
    // sequence. Those reads are written out below.
    auto until = [&](uint16_t bits) { return wait([&] { return (i2c.state().sr1 & bits) != 0; }); };

    set(kCr1, kStart);
    ASSERT_TRUE(until(kSb));
    EXPECT_TRUE(ev) << "SB";
    rd(kSr1);
    // SB is cleared by the SR1 read above followed by this DR write, and the event line drops with
    // it.
    wr(kDr, 0x90);
    EXPECT_FALSE(ev) << "address on the wire";
    ASSERT_TRUE(until(kAddr));
    EXPECT_TRUE(ev) << "ADDR";
    rd(kSr1);
    rd(kSr2);
    EXPECT_EQ(ev, buf) << "TxE after ADDR";
    wr(kDr, 0x00);
    // DR empties into the idle shift register at once, so TxE is back and the line is unchanged.
    EXPECT_EQ(ev, buf) << "TxE again once the byte is in the shift register";
    ASSERT_TRUE(until(kBtf));
    EXPECT_TRUE(ev) << "BTF";

    set(kCr1, kStart);
    ASSERT_TRUE(until(kSb));
    EXPECT_TRUE(ev) << "SB (repeated START)";
    rd(kSr1);
    wr(kDr, 0x91);
    ASSERT_TRUE(until(kAddr));
    EXPECT_TRUE(ev) << "ADDR (receiver)";
    rd(kSr1);
    rd(kSr2);
    EXPECT_FALSE(ev) << "first byte on the wire";
    ASSERT_TRUE(until(kRxNE));
    EXPECT_EQ(ev, buf) << "RxNE";
    // DR has not been read, so byte 2 stays in the shift register behind byte 1 and BTF raises the
    // line even without ITBUFEN.
    ASSERT_TRUE(until(kBtf));
    EXPECT_TRUE(ev) << "BTF (receiver)";
    EXPECT_FALSE(er);
    EXPECT_EQ(ev, i2c.event_irq());
}

INSTANTIATE_TEST_SUITE_P(ItBufEn, I2cEventLine, ::testing::Bool());

} // namespace
} // namespace sim
