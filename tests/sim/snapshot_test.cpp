// Snapshots: the archive (sections, header checks, corrupt files), the
// clock's pending events put back with their ids so that ties keep their
// order, and a model with a pending event restored into a fresh clock going
// on exactly as the uninterrupted one.
#include "sim/core/clock.h"
#include "sim/core/snapshot.h"
#include "sim/periph/systick.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

sim::SnapshotHeader header(uint64_t image = 1, uint64_t shape = 2) {
    sim::SnapshotHeader h;
    h.image_hash = image;
    h.shape_hash = shape;
    h.time_ps = 1234;
    return h;
}

std::vector<uint8_t> sample() {
    sim::SnapshotWriter w(header());
    w.section("A");
    w.u8(7);
    w.u16(0xBEEF);
    w.u32(0xDEADBEEF);
    w.u64(0x0123456789ABCDEFull);
    w.boolean(true);
    w.f64(-1.5);
    w.string("text");
    w.section("B");
    const uint8_t bytes[3] = {1, 2, 3};
    w.bytes(bytes, 3);
    return w.finish();
}

std::string error_of(std::vector<uint8_t> archive) {
    try {
        sim::SnapshotReader r(std::move(archive));
        r.check(1, 2);
        r.section("A");
        r.u8();
        r.section("B");
        r.done();
    } catch (const sim::SnapshotError& e) {
        return e.what();
    }
    return "";
}

TEST(SnapshotArchive, RoundTripsEveryKindOfValueBySection) {
    sim::SnapshotReader r(sample());
    EXPECT_EQ(r.header().time_ps, 1234u);
    r.check(1, 2);
    r.section("B"); // sections read in any order
    EXPECT_EQ(r.bytes(), (std::vector<uint8_t>{1, 2, 3}));
    r.section("A");
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u16(), 0xBEEF);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), 0x0123456789ABCDEFull);
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.f64(), -1.5);
    EXPECT_EQ(r.string(), "text");
    EXPECT_NO_THROW(r.done());
}

TEST(SnapshotArchive, RefusesForeignAndCorruptFilesInOneLine) {
    std::vector<uint8_t> good = sample();
    struct Case {
        const char* name;
        std::vector<uint8_t> archive;
        uint64_t image, shape;
        const char* says;
    };
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 'X';
    std::vector<uint8_t> bad_format = good;
    bad_format[8] = 99;
    std::vector<uint8_t> bad_version = good;
    bad_version[12 + 4] ^= 0x20; // first character of the version string
    std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
    std::vector<uint8_t> extra = good;
    extra.push_back(0);
    const Case cases[] = {
        {"not a snapshot", bad_magic, 1, 2, "not a boardsim snapshot"},
        {"another format", bad_format, 1, 2, "snapshot format 99"},
        {"another version", bad_version, 1, 2, "written by boardsim"},
        {"truncated", truncated, 1, 2, "truncated"},
        {"bytes after the end", extra, 1, 2, "corrupt"},
        {"another image", good, 9, 2, "another image"},
        {"another board", good, 1, 9, "another shape"},
    };
    for (const auto& c : cases) {
        std::string why;
        try {
            sim::SnapshotReader r(c.archive);
            r.check(c.image, c.shape);
        } catch (const sim::SnapshotError& e) {
            why = e.what();
        }
        EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
    }
    // A part that leaves its section half read, or a section no part reads.
    EXPECT_NE(error_of(good).find("does not read"), std::string::npos);
    sim::SnapshotReader r(good);
    r.section("A");
    r.u8();
    r.u16();
    EXPECT_THROW(r.string().size(), sim::SnapshotError); // a length past the section's end
}

// Two states equal member by member write the same bytes, whatever their
// padding holds (it is left by the last assignment, and differs between
// runs that are in the same state).
TEST(SnapshotArchive, PlainDataIsWrittenWithoutItsPadding) {
    struct Padded {
        bool flag;
        uint64_t wide;
        uint16_t narrow;
        bool more[3];
    };
    const auto written = [](uint8_t garbage) {
        alignas(Padded) unsigned char storage[sizeof(Padded)];
        std::memset(storage, garbage, sizeof storage);
        auto* p = reinterpret_cast<Padded*>(storage);
        p->flag = true;
        p->wide = 0x1122334455667788ull;
        p->narrow = 0xABCD;
        p->more[0] = p->more[1] = p->more[2] = false;
        sim::SnapshotWriter w(header());
        w.section("A");
        w.pod(*p);
        return w.finish();
    };
    EXPECT_EQ(written(0x00), written(0xA5));
    sim::SnapshotReader r(written(0xA5));
    r.section("A");
    Padded back{};
    r.pod(back);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.wide, 0x1122334455667788ull);
    EXPECT_EQ(back.narrow, 0xABCD);
}

TEST(SnapshotClock, RestoredEventsKeepTheirTiesAndLaterIds) {
    sim::VirtualClock a(8'000'000);
    std::vector<int> order_a;
    a.advance_cycles(100);
    // Three events due at one time, scheduled in the order 1, 2, 3.
    const sim::Picoseconds t = a.now() + 1000 * sim::kNanosecond;
    const auto id1 = a.schedule_at(t, [&] { order_a.push_back(1); });
    const auto id2 = a.schedule_at(t, [&] { order_a.push_back(2); });
    const auto id3 = a.schedule_at(t, [&] { order_a.push_back(3); });
    sim::SnapshotWriter w(header());
    w.section("clock");
    a.save(w);

    sim::VirtualClock b(1);
    sim::SnapshotReader r(w.finish());
    r.section("clock");
    b.restore_time_base(r);
    EXPECT_EQ(b.now(), a.now());
    EXPECT_EQ(b.cpu_hz(), a.cpu_hz());
    std::vector<int> order_b;
    // Put back by their owners in another order: the ids decide.
    b.schedule_restored(id3, t, [&] { order_b.push_back(3); });
    EXPECT_THROW(b.check_restored(), sim::SnapshotError); // two left out
    b.schedule_restored(id1, t, [&] { order_b.push_back(1); });
    b.schedule_restored(id2, t, [&] { order_b.push_back(2); });
    EXPECT_NO_THROW(b.check_restored());
    // An event scheduled after the restore gets the id it would have had.
    const auto next_a = a.schedule_at(t, [&] { order_a.push_back(4); });
    const auto next_b = b.schedule_at(t, [&] { order_b.push_back(4); });
    EXPECT_EQ(next_a, next_b);
    a.advance_time(2000 * sim::kNanosecond);
    b.advance_time(2000 * sim::kNanosecond);
    EXPECT_EQ(order_a, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(order_b, order_a);
    EXPECT_THROW(b.schedule_restored(next_b + 10, t, [] {}), sim::SnapshotError);
}

TEST(SnapshotSysTick, RestoredMidPeriodTicksAsTheUninterruptedOne) {
    struct Side {
        sim::VirtualClock clock{72'000'000};
        std::vector<uint64_t> pends;
        sim::SysTick tick{clock, [this] { pends.push_back(clock.cycles()); },
                          [this] { return clock.cycles(); }};
    };
    Side straight;
    straight.tick.write(0x4, 999);
    straight.tick.write(0x0, 1 | 2 | 4);
    straight.clock.advance_time(30 * sim::kMicrosecond + 123 * sim::kNanosecond);

    sim::SnapshotWriter w(header());
    w.section("clock");
    straight.clock.save(w);
    w.section("SysTick");
    straight.tick.save(w);

    Side restored;
    sim::SnapshotReader r(w.finish());
    r.section("clock");
    restored.clock.restore_time_base(r);
    r.section("SysTick");
    restored.tick.restore(r);
    r.done();
    restored.clock.check_restored();
    EXPECT_EQ(restored.tick.current(), straight.tick.current());

    straight.pends.clear();
    straight.clock.advance_time(50 * sim::kMicrosecond);
    restored.clock.advance_time(50 * sim::kMicrosecond);
    EXPECT_EQ(restored.pends, straight.pends);
    EXPECT_FALSE(straight.pends.empty());
    EXPECT_EQ(restored.tick.peek(0x0), straight.tick.peek(0x0));
}

} // namespace
