// The live page's pieces that need no browser: which requests the server
// accepts, how the page's commands are read, the changed rectangle of a
// picture, the pacer's arithmetic, and a live run driven through the hub
// ending exactly where a plain run does, whatever its pace.
#include "sim/run/run.h"
#include "sim/web/hub.h"
#include "sim/web/live.h"
#include "sim/web/pacer.h"
#include "sim/web/server.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace sim;
using namespace std::chrono_literals;

namespace {

// The host must match as a whole, with letter case ignored and an optional port after it. The port
// rows mark its limits: one to five digits pass, while an empty port, a trailing letter or six
// digits fail. localhost.evil.example begins with an accepted name and is still refused, so a
// prefix comparison would not do.
TEST(WebServer, AcceptsOnlyLoopbackNamesAndOrigins) {
    struct Case {
        const char* host;
        bool ok;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"127.0.0.1", true},
             {"127.0.0.1:8080", true},
             {"localhost", true},
             {"LocalHost:1", true},
             {"[::1]", true},
             {"[::1]:65535", true},
             {"", false},
             {"evil.example", false},
             {"evil.example:8080", false},
             {"localhost.evil.example", false},
             {"127.0.0.1.evil.example", false},
             {"127.0.0.2", false}, // loopback, but not a name this server goes by
             {"localhost:", false},
             {"localhost:80x", false},
             {"localhost:123456", false},
             {"[::1]x", false},
             {"[::2]", false},
             {"0.0.0.0", false},
         })
        EXPECT_EQ(web::loopback_host(c.host), c.ok) << c.host;
    // An origin is a scheme plus a host: http with a loopback name passes, with or without a port,
    // while https to another host or a trailing path fails.
    EXPECT_TRUE(web::loopback_origin("http://127.0.0.1:4000"));
    EXPECT_TRUE(web::loopback_origin("http://localhost"));
    // Browsers send the word null as the origin of a page that has none of its own, such as a
    // sandboxed frame.
    EXPECT_FALSE(web::loopback_origin("null"));
    EXPECT_FALSE(web::loopback_origin("https://evil.example"));
    EXPECT_FALSE(web::loopback_origin("http://localhost.evil.example"));
    EXPECT_FALSE(web::loopback_origin("http://localhost:80/path"));
    EXPECT_TRUE(web::loopback_peer("127.0.0.1"));
    // An IPv4 client on a dual-stack socket shows up as an IPv4-mapped IPv6 address, so that form
    // has to be judged by the IPv4 address inside it.
    EXPECT_TRUE(web::loopback_peer("::ffff:127.0.0.1"));
    EXPECT_FALSE(web::loopback_peer("192.0.2.7"));
    EXPECT_FALSE(web::loopback_peer("::ffff:192.0.2.7"));
}

// Values travel as JSON strings in the form the command line takes, so a bare 31.5 is refused
// although -18.5 in quotes is accepted. The error column holds only a fragment of the expected
// message, which leaves the rest of its wording free to change.
TEST(WebServer, ReadsCommandsAsTheCommandLineReadsValues) {
    struct Case {
        const char* json;
        const char* error; // nullptr: accepted
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"cmd":"button","name":"wakeup","pressed":true})", nullptr},
             {R"({"cmd":"button","name":"reset","pressed":true})", "not a button"},
             {R"({"cmd":"button","name":"key","pressed":"yes"})", "true/false"},
             {R"({"cmd":"temp","value":"-18.5"})", nullptr},
             {R"({"cmd":"temp","value":"126"})", "outside the sensor's"},
             {R"({"cmd":"temp","value":"1e2"})", "not a decimal"},
             {R"({"cmd":"temp","value":31.5})", "not a string"},
             {R"({"cmd":"sensor","fault":"stall"})", nullptr},
             {R"({"cmd":"sensor","fault":"melted"})", "melted"},
             {R"({"cmd":"pot","volts":"3.3"})", nullptr},
             {R"({"cmd":"pot","volts":"3.4"})", "3.4"},
             {R"({"cmd":"serial","port":"USART2","text":"hi\n"})", nullptr},
             {R"({"cmd":"serial","port":"USART6","text":"hi"})", "USART6"},
             {R"({"cmd":"serial","port":"USART1","text":"\u20ac"})", "U+00FF"},
             {R"({"cmd":"step","for":"10ms"})", nullptr},
             {R"({"cmd":"step","for":"0s"})", "0s"},
             {R"({"cmd":"run-to","at":"1.5s"})", nullptr},
             {R"({"cmd":"run-to","at":"soon"})", "not a duration"},
             {R"({"cmd":"pace","value":"10x"})", nullptr},
             {R"({"cmd":"pace","value":"0x"})", "not a pace"},
             {R"({"cmd":"text","font":"16x24"})", nullptr},
             {R"({"cmd":"text","font":"../../etc/passwd"})", "not one of"},
             {R"({"cmd":"rm"})", "not a command"},
             {R"(["pause"])", "not a JSON object"},
             {R"({"cmd":"pause")", "not a JSON object"},
         }) {
        // Fresh for each case, so a message left by an earlier refusal cannot satisfy the search
        // below.
        std::string error;
        const auto cmd = web::parse_command(c.json, error);
        if (!c.error) {
            EXPECT_TRUE(cmd.has_value()) << c.json << ": " << error;
        } else {
            EXPECT_FALSE(cmd.has_value()) << c.json;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
        }
    }
    std::string error;
    // Characters up to U+00FF go out as one byte each, not as UTF-8: U+00E9 becomes the single
    // byte E9. The euro sign in the table, U+20AC, does not fit and is refused.
    const auto latin1 =
        web::parse_command(R"({"cmd":"serial","port":"uart4","text":"\u00e9\n"})", error);
    ASSERT_TRUE(latin1) << error;
    EXPECT_EQ(latin1->port, 4);
    EXPECT_EQ(latin1->bytes, "\xE9\n");
    // One character over the limit in an otherwise valid command, so the length alone decides.
    const std::string long_text(web::kMaxSerialSend + 1, 'a');
    EXPECT_FALSE(web::parse_command(
        R"({"cmd":"serial","port":"USART1","text":")" + long_text + "\"}", error));
}

TEST(WebServer, ChangedRectangleBoundsEveryDifference) {
    Picture a, b;
    EXPECT_TRUE(web::changed_rect(a, b).empty());
    b.at(5, 7) = 1;
    // Picture::at takes row then column, while Rect is x, y, width, height: row 5, column 7 gives
    // {7, 5, 1, 1}.
    EXPECT_EQ(web::changed_rect(a, b), (web::Rect{7, 5, 1, 1}));
    b.at(239, 0) = 2;
    b.at(100, 319) = 3;
    // Columns 0 to 319 and rows 5 to 239 now hold changes, so the width is 320 and the height 239
    // - 5 + 1 = 235.
    EXPECT_EQ(web::changed_rect(a, b), (web::Rect{0, 5, 320, 235}));
}

TEST(WebPacer, VirtualTimeFollowsTheWallClockAtThePace) {
    using Clock = web::Pacer::Clock;
    // Wall time is passed in as an argument, so the test never sleeps and its results are exact.
    const Clock::time_point t0{};
    web::Pacer unpaced(0);
    // Pace 0 means unpaced: whatever the virtual time, the slice is due at once.
    EXPECT_EQ(unpaced.due(5 * kSecond, t0), t0);

    web::Pacer p(2.0);                 // two virtual seconds per wall second
    EXPECT_EQ(p.due(kSecond, t0), t0); // anchors
    EXPECT_EQ(p.due(kSecond + 100 * kMillisecond, t0), t0 + 50ms);
    // Counted from the anchor, not from the previous call: 2 s of virtual time at pace 2 is 1 s
    // after t0, and the wall time of 10 ms does not shift it.
    EXPECT_EQ(p.due(3 * kSecond, t0 + 10ms), t0 + 1s);
    // Far behind: anchored again where it is, no rush to catch up.
    EXPECT_EQ(p.due(3 * kSecond + 10 * kMillisecond, t0 + 5s), t0 + 5s);
    EXPECT_EQ(p.due(3 * kSecond + 20 * kMillisecond, t0 + 5s), t0 + 5s + 5ms);
    // A new pace anchors at once.
    p.set_pace(0.5);
    // The old anchor (3.01 s at t0 + 5 s) would make this due at t0 + 6.98 s at the new pace.
    EXPECT_EQ(p.due(4 * kSecond, t0 + 6s), t0 + 6s);
    EXPECT_EQ(p.due(4 * kSecond + 10 * kMillisecond, t0 + 6s), t0 + 6s + 20ms);
}

TEST(WebPacer, PaceForms) {
    std::string error;
    EXPECT_EQ(run::parse_pace("realtime", &error), 1.0);
    // Zero is a valid result here, spelled max; the form 0x is refused below, as are well-formed
    // paces that are too small or too large.
    EXPECT_EQ(run::parse_pace("max", &error), 0.0);
    EXPECT_EQ(run::parse_pace("10x", &error), 10.0);
    EXPECT_EQ(run::parse_pace("0.5x", &error), 0.5);
    for (const char* bad : {"", "x", "10", "-1x", "0x", "0.001x", "2000x", "1e2x", " 2x", "fast"})
        EXPECT_FALSE(run::parse_pace(bad, &error)) << bad;
    EXPECT_EQ(run::format_pace(0), "max");
    EXPECT_EQ(run::format_pace(1), "realtime");
    EXPECT_EQ(run::format_pace(2.5), "2.5x");
}

// A live run on its own thread, commanded through the hub as the page does.
struct LiveFixture {
    // Declaration order matters: live is built on the run and the hub, so it comes after both and
    // is destroyed before them.
    run::Setup setup;
    std::unique_ptr<run::Run> r;
    web::Hub hub;
    std::unique_ptr<web::LiveRun> live;
    std::thread thread;

    // `first` is queued before the run starts, so that it acts before the
    // first slice: at max pace a command sent after the start may find the
    // run already past the time it names.
    LiveFixture(const char* elf, double pace, std::optional<web::Command> first = std::nullopt) {
        setup.quiet = true;
        setup.run_for = 100 * kSecond;
        r = std::make_unique<run::Run>(setup);
        std::string error;
        EXPECT_TRUE(r->load(elf, error)) << error;
        live = std::make_unique<web::LiveRun>(*r, hub, pace);
        if (first)
            first_id = hub.submit(*first);
        // Started last, because the new thread uses live through this at once.
        thread = std::thread([this] { live->run(); });
    }
    // Its initializer runs before the constructor body although it is declared below it, so the id
    // stored there is kept. It stays empty when no first command was given.
    std::optional<uint64_t> first_id;
    // join returns only once run() has ended, so the stop has to come first. Destroying a thread
    // that is still joinable would terminate the program.
    ~LiveFixture() {
        live->stop();
        thread.join();
    }
    // Sends one command and blocks until the reply with its id arrives. After 60 s without one the
    // test is marked failed and a default Reply is returned, since a fatal assertion cannot be
    // used in a function that returns a value.
    web::Reply ask(web::Command c) {
        const auto id = hub.submit(std::move(c));
        EXPECT_TRUE(id);
        auto reply = hub.wait_reply(*id, 60s);
        EXPECT_TRUE(reply);
        return reply ? *reply : web::Reply{};
    }
    // Waits until the published status is paused at `t`: at the first
    // instruction boundary from `t` on, where a plain run to `t` ends too.
    void wait_paused_at(Picoseconds t) {
        web::Status s;
        // With waits of 100 ms, 1200 rounds bound the whole wait to about two minutes.
        for (int i = 0; i < 1200; ++i) {
            uint64_t seq = 0;
            s = hub.status(&seq);
            // The state alone is not enough: just after a second run-to, the status may still show
            // the pause at the earlier time, which the lower bound on now rules out.
            if (s.state == web::RunState::Paused && s.now >= t && s.now < t + kMicrosecond)
                return;
            hub.wait_status(seq, 100ms);
        }
        // FAIL leaves only this function; the calling test goes on with its own checks.
        FAIL() << "never paused at " << t << ": " << web::state_name(s.state) << " at " << s.now
               << " " << s.message;
    }
};

TEST(WebLive, PacedOrNotARunPausesWhereAPlainRunEnds) {
    const Picoseconds at = 700 * kMillisecond;
    run::Setup setup;
    setup.quiet = true;
    run::Run plain(setup);
    std::string error;
    ASSERT_TRUE(plain.load(TERMARO_ELF, error)) << error;
    // The reference run is split at 400 ms so that its temperature changes at the same point as in
    // the live run. now() is read back because the run stops at an instruction boundary, which may
    // lie slightly after 400 ms.
    plain.run_to(400 * kMillisecond);
    const Picoseconds plain_at_temperature = plain.now();
    plain.set_temperature(-18.5);
    plain.run_to(at);

    // Unpaced, and at 20 times real time, where 700 ms of virtual time takes about 35 ms.
    for (const double pace : {0.0, 20.0}) {
        SCOPED_TRACE(pace);
        web::Command c;
        c.kind = web::Command::Kind::RunTo;
        c.time = 400 * kMillisecond;
        LiveFixture f(TERMARO_ELF, pace, c);
        ASSERT_TRUE(f.first_id);
        const auto first = f.hub.wait_reply(*f.first_id, 60s);
        ASSERT_TRUE(first && first->ok);
        f.wait_paused_at(400 * kMillisecond);
        // Cleared before each reuse, so that no field of the previous command, such as its time,
        // is carried into the next.
        c = {};
        c.kind = web::Command::Kind::Temperature;
        c.number = -18.5;
        EXPECT_EQ(f.ask(c).at, plain_at_temperature);
        c = {};
        c.kind = web::Command::Kind::RunTo;
        c.time = at;
        f.ask(c);
        f.wait_paused_at(at);
        c = {};
        c.kind = web::Command::Kind::Screenshot;
        const auto shot = f.ask(c);
        ASSERT_TRUE(shot.picture);
        EXPECT_TRUE(*shot.picture == plain.board().screen());
        // Stricter than the picture: two runs can draw the same text and still have executed
        // different numbers of instructions.
        EXPECT_EQ(f.r->board().machine().instructions(), plain.board().machine().instructions());
        // The published picture is the paused panel too.
        const auto frame = f.hub.wait_frame(0, 10s);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(*frame->picture == plain.board().screen());
        c = {};
        c.kind = web::Command::Kind::RunTo;
        c.time = 100 * kMillisecond;
        EXPECT_FALSE(f.ask(c).ok); // in the past
    }
}

} // namespace
