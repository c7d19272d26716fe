// The GDB remote protocol as a debugger sees it, byte for byte, through a
// Connection over an in-memory link against a fake board.
#include "gdb_fake_target.h"
#include "sim/gdb/connection.h"
#include "sim/gdb/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace sim::gdb {
namespace {

using testing::FakeTarget;

struct FakeLink : Link {
    std::string out;
    // What the debugger "sends" while the target runs: handed out on the
    // `deliver_at`-th poll.
    std::string during_run;
    int deliver_at = 0;
    int polls = 0;
    bool hang_up = false;

    // A flood: from the `flood_from`-th poll on, `flood` bytes that are not
    // an interrupt arrive, as fast as the connection takes them.
    uint64_t flood = 0;
    int flood_from = 0;

    void send(std::string_view bytes) override { out.append(bytes); }
    bool poll(std::string& into, size_t limit) override {
        if (++polls == deliver_at)
            into += during_run;
        if (flood && polls >= flood_from) {
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>(flood, limit - std::min(limit, into.size())));
            into.append(n, 'x');
            flood -= n;
        }
        return !(hang_up && polls >= deliver_at);
    }
};

// The framed packets in `bytes`, checksums verified; acks are left out.
std::vector<std::string> packets(const std::string& bytes) {
    std::vector<std::string> result;
    size_t i = 0;
    while ((i = bytes.find('$', i)) != std::string::npos) {
        const size_t hash = bytes.find('#', i);
        EXPECT_NE(hash, std::string::npos) << bytes;
        if (hash == std::string::npos || hash + 3 > bytes.size())
            break;
        const std::string payload = bytes.substr(i + 1, hash - i - 1);
        EXPECT_EQ(bytes.substr(hash + 1, 2), frame(payload).substr(payload.size() + 2))
            << "checksum of " << payload;
        result.push_back(payload);
        i = hash + 3;
    }
    return result;
}

struct GdbProtocol : ::testing::Test {
    FakeTarget target;
    FakeLink link;
    Connection conn{target, link};

    // Sends one packet; returns everything the server sent back.
    std::string raw(const std::string& payload) {
        link.out.clear();
        conn.receive(frame(payload));
        return link.out;
    }
    // Sends one packet; returns the payload of the (last) reply.
    std::string ask(const std::string& payload) {
        const auto p = packets(raw(payload));
        return p.empty() ? "<no reply>" : p.back();
    }
    std::string hex(const std::string& s) { return hex_encode(s); }
};

TEST_F(GdbProtocol, AcksChecksumsRetransmitAndNoAckMode) {
    target.regs[0] = 1;
    // A good packet is acked before its reply.
    std::string out = raw("p0");
    EXPECT_EQ(out, "+" + frame("01000000"));

    // A bad checksum is refused and nothing is done until it comes again.
    link.out.clear();
    conn.receive("$p0#00");
    EXPECT_EQ(link.out, "-");
    // '-' from the debugger: the last reply again.
    link.out.clear();
    conn.receive("-");
    EXPECT_EQ(link.out, frame("01000000"));

    // Bytes may arrive one by one, with acks and noise between packets.
    link.out.clear();
    for (char c : std::string("+x") + frame("p0") + "+")
        conn.receive(std::string(1, c));
    EXPECT_EQ(link.out, "+" + frame("01000000"));

    // No-ack mode: its own reply is acked, nothing after.
    EXPECT_EQ(raw("QStartNoAckMode"), "+" + frame("OK"));
    EXPECT_TRUE(conn.no_ack());
    EXPECT_EQ(raw("p0"), frame("01000000"));
    link.out.clear();
    conn.receive("$p0#00");
    EXPECT_EQ(link.out, frame("E01")) << "a bad checksum gets an answer when there are no acks";
    link.out.clear();
    conn.receive("-");
    EXPECT_EQ(link.out, "") << "no retransmits in no-ack mode";
}

TEST_F(GdbProtocol, RegistersInGdbLayout) {
    for (size_t n = 0; n < target.regs.size(); ++n)
        target.regs[n] = 0x11111111u * static_cast<uint32_t>(n % 16) + static_cast<uint32_t>(n);
    target.regs[1] = 0x12345678;
    target.regs[15] = 0x08000141;
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), 19u * 8) << "r0..r15, xpsr, msp, psp";
    EXPECT_EQ(g.substr(8, 8), "78563412") << "least significant byte first";
    EXPECT_EQ(g.substr(15 * 8, 8), "41010008");
    EXPECT_EQ(ask("p12"), g.substr(18 * 8, 8)) << "p takes a hex register number: 0x12 = psp";

    std::string all;
    for (uint32_t n = 0; n < 19; ++n)
        all += hex_u32_le(0xA0000000u + n);
    EXPECT_EQ(ask("G" + all), "OK");
    EXPECT_EQ(target.regs[18], 0xA0000012u);
    EXPECT_EQ(ask("g"), all);
    EXPECT_EQ(ask("Pf=00010008"), "OK");
    EXPECT_EQ(target.regs[15], 0x08000100u);
    EXPECT_EQ(ask("p13"), "E02") << "register 19 does not exist";
    EXPECT_EQ(ask("P13=00000000"), "E02");
}

TEST_F(GdbProtocol, MemoryReadWriteAndRefusedFlash) {
    EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(ask("m20000010,4"), "deadbeef");
    EXPECT_EQ(target.ram[0x10], 0xDE);
    // X carries binary: '}' escapes '#', '$', '}' and '*'.
    const std::string bin = std::string("\x01}\x03}\x04}]\x7f", 8); // 01 23 24 7d 7f
    EXPECT_EQ(ask("X20000020,5:" + bin), "OK");
    EXPECT_EQ(ask("m20000020,5"), "0123247d7f");
    EXPECT_EQ(ask("X20000020,0:"), "OK") << "GDB probes X with an empty write";

    EXPECT_EQ(ask("m8000000,2"), "0000");
    EXPECT_EQ(ask("M8000000,2:1234"), "E03") << "flash is read-only to the debugger";
    EXPECT_EQ(target.flash[0], 0u);
    EXPECT_EQ(ask("m30000000,4"), "E03");
    EXPECT_EQ(ask("mfffffffe,4"), "E03") << "a range past the top of memory";

    // A debugger that takes error texts gets the reason.
    ask("qSupported:swbreak+;error-message+");
    EXPECT_EQ(ask("M8000000,2:1234"), "E.flash is read-only to the debugger");
}

TEST_F(GdbProtocol, BreakpointsWatchpointsAndStopReplies) {
    ask("qSupported:multiprocess+;swbreak+;hwbreak+");
    EXPECT_EQ(ask("Z0,8000100,2"), "OK");
    EXPECT_EQ(ask("z0,8000100,2"), "OK");
    EXPECT_EQ(ask("Z1,8000200,2"), "OK");
    EXPECT_EQ(ask("Z2,20000010,2"), "OK");
    EXPECT_EQ(ask("Z3,20000014,4"), "OK");
    EXPECT_EQ(ask("z4,20000018,1"), "OK");
    EXPECT_EQ(ask("Z0,dead,2"), "E04") << "the target refused it";
    EXPECT_EQ(ask("Z5,8000100,2"), "") << "not a kind of breakpoint the server offers";
    const std::vector<std::string> expected = {"Z0 8000100",    "z0 8000100",    "Z0 8000200",
                                               "Z2 20000010,2", "Z3 20000014,4", "z4 20000018,1",
                                               "Z0 dead"};
    EXPECT_EQ(target.log, expected);

    struct Case {
        StopInfo stop;
        uint32_t pc;
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {{StopReason::Breakpoint, 0, WatchKind::Write}, 0x08000100, "c", "T05swbreak:;"},
        {{StopReason::Breakpoint, 0, WatchKind::Write}, 0x08000200, "c", "T05hwbreak:;"},
        {{StopReason::Watchpoint, 0x20000010, WatchKind::Write},
         0,
         "vCont;c",
         "T05watch:20000010;"},
        {{StopReason::Watchpoint, 0x20000014, WatchKind::Read}, 0, "c", "T05rwatch:20000014;"},
        {{StopReason::Watchpoint, 0x20000018, WatchKind::Access}, 0, "c", "T05awatch:20000018;"},
        {{StopReason::Step, 0, WatchKind::Write}, 0, "s", "T05"},
        {{StopReason::Step, 0, WatchKind::Write}, 0, "vCont;s:1", "T05"},
        {{StopReason::Lockup, 0, WatchKind::Write}, 0, "c", "T0b"},
        {{StopReason::Exited, 0, WatchKind::Write}, 0, "c", "W00"},
    };
    for (const Case& c : cases) {
        target.log.clear();
        target.stops.push_back(c.stop);
        target.regs[15] = c.pc;
        EXPECT_EQ(ask(c.command), c.reply) << c.command;
        EXPECT_EQ(ask("?"), c.reply) << "? repeats the last stop";
        ASSERT_EQ(target.log.size(), 1u);
        EXPECT_EQ(target.log[0], c.command[0] == 's' || std::string(c.command) == "vCont;s:1"
                                     ? "step"
                                     : "continue");
    }
    // c with an address resumes there.
    target.stops.push_back({StopReason::Step, 0, WatchKind::Write});
    ask("c8000300");
    EXPECT_EQ(target.regs[15], 0x08000300u);
}

// c ADDR, C SIG;ADDR and S SIG;ADDR resume at ADDR (the signal is not
// delivered); without an address where the core stands.
TEST_F(GdbProtocol, ResumeAtAnAddressWithOrWithoutASignal) {
    const struct {
        const char* command;
        uint32_t pc; // after the command
        const char* how;
    } cases[] = {
        {"c8000300", 0x08000300, "continue"}, {"C05;8000400", 0x08000400, "continue"},
        {"S05;8000500", 0x08000500, "step"},  {"C05", 0x08000123, "continue"},
        {"S0b", 0x08000123, "step"},          {"c", 0x08000123, "continue"},
    };
    for (const auto& c : cases) {
        target.log.clear();
        target.regs[15] = 0x08000123;
        target.stops.push_back({StopReason::Step, 0, WatchKind::Write});
        EXPECT_EQ(ask(c.command), "T05") << c.command;
        EXPECT_EQ(target.regs[15], c.pc) << c.command;
        EXPECT_EQ(target.log, std::vector<std::string>{c.how}) << c.command;
    }
    EXPECT_EQ(ask("C05;80zz"), "E01");
}

TEST_F(GdbProtocol, CtrlCStopsARun) {
    // The byte arrives while the target runs: the target sees it at a poll.
    link.during_run = "\x03";
    link.deliver_at = 3;
    EXPECT_EQ(raw("c"), "+" + frame("T02"));
    EXPECT_EQ(target.polls, 2u) << "the run went on until the poll that saw the byte";

    // The byte came in the same read as the continue.
    link.deliver_at = 0;
    link.out.clear();
    conn.receive(frame("c") + "\x03");
    EXPECT_EQ(link.out, "+" + frame("T02"));

    // A Ctrl-C while the target is halted asks nothing.
    link.out.clear();
    conn.receive("\x03");
    EXPECT_EQ(link.out, "");
    EXPECT_EQ(ask("?"), "T02");

    // The debugger hangs up during a run: the run stops, the connection ends.
    link.polls = 0;
    link.deliver_at = 2;
    link.during_run.clear();
    link.hang_up = true;
    EXPECT_EQ(raw("c"), "+");
    EXPECT_EQ(conn.end(), Connection::End::Disconnected);
}

// A debugger that sends without end while the board runs (3 GB here) is
// dropped with a message once it has sent more than a packet; what the
// connection holds meanwhile never exceeds that.
TEST_F(GdbProtocol, FloodWhileRunningIsBoundedAndDropsTheDebugger) {
    target.max_polls = ~0ull;
    link.flood = 3ull << 30;
    link.flood_from = 5;
    const auto replies = packets(raw("c"));
    EXPECT_EQ(conn.end(), Connection::End::Overflowed);
    EXPECT_LE(conn.most_buffered(), Connection::kRunInputLimit + 1);
    EXPECT_EQ(conn.buffered(), 0u);
    EXPECT_GT(link.flood, (3ull << 30) - 2 * Connection::kRunInputLimit)
        << "the rest of the flood was never taken in";
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].substr(0, 1), "O") << "the debugger is told why";
    std::vector<uint8_t> text;
    ASSERT_TRUE(hex_decode(replies[0].substr(1), text));
    EXPECT_NE(std::string(text.begin(), text.end()).find("connection dropped"), std::string::npos);

    // Up to a whole packet's worth while running is kept, and a Ctrl-C behind
    // it still stops the run.
    FakeLink l2;
    Connection c2(target, l2);
    l2.during_run = std::string(Connection::kRunInputLimit - 1, '+') + "\x03";
    l2.deliver_at = 2;
    c2.receive(frame("c"));
    EXPECT_EQ(packets(l2.out), std::vector<std::string>{"T02"});
    EXPECT_EQ(c2.end(), Connection::End::None);
}

TEST_F(GdbProtocol, MalformedPacketsGetErrorsAndTheServerGoesOn) {
    struct Case {
        std::string packet;
        std::string reply;
    };
    const Case cases[] = {
        {"m", "E01"},
        {"m20000000", "E01"},
        {"m2000000g,4", "E01"},
        {"m,4", "E01"},
        {"m123456789,4", "E01"},
        {"M20000000,2:123", "E01"},
        {"M20000000,2:12345x", "E01"},
        {"M20000000,4:1234", "E01"},
        {"M20000000,2", "E01"},
        {"X20000000,2:}", "E01"},
        {"G1234", "E01"},
        {"G" + std::string(160, '0'), "E01"},
        {"G" + std::string(151, '0') + "x", "E01"},
        {"p", "E01"},
        {"pz", "E01"},
        {"P1=123", "E01"},
        {"P1", "E01"},
        {"Z0", "E01"},
        {"Z0,", "E01"},
        {"Z0,8000000", "E01"},
        {"Z2,20000000,0", "E02"},
        {"z", "E01"},
        {"cxyz", "E01"},
        {"Cxx", "E01"},
        {"vCont;q", "E01"},
        {"vCont;", "E01"},
        {"qRcmd,7", "E01"},
        {"qRcmd,zz", "E01"},
        {"qXfer:features:read:target.xml", "E01"},
        {"qXfer:features:read:target.xml:0", "E01"},
        {"qXfer:features:read:other.xml:0,10", "E02"},
        {"qXfer:memory-map:read:x:0,10", "E02"},
        {"vFlashErase:8000000", "E01"},
        {"vFlashErase:8000000,0", "E02"},
        {"vFlashWrite:8000000", "E01"},
        {"vFlashWrite:80000zz:12", "E01"},
        {"vFlashWrite:8000000:}", "E01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;

    // A packet beyond PacketSize is read to its end and refused.
    link.out.clear();
    conn.receive(frame("M20000000,1000:" + std::string(2 * 0x1000, '0')));
    EXPECT_EQ(link.out, "+" + frame("E01"));
    // Junk between packets and a packet cut short by a new '$'.
    link.out.clear();
    conn.receive("garbage\x01\xff$m2000$p0#a0");
    EXPECT_EQ(packets(link.out), std::vector<std::string>{"00000000"});
    EXPECT_TRUE(target.log.empty()) << "none of it reached the target";
    EXPECT_EQ(conn.end(), Connection::End::None);
}

TEST_F(GdbProtocol, TargetXmlInChunks) {
    target.xml = "<target>" + std::string(100, 'x') + "$#}*</target>";
    EXPECT_NE(ask("qSupported:swbreak+").find("qXfer:features:read+"), std::string::npos);
    const std::string a = ask("qXfer:features:read:target.xml:0,28");
    EXPECT_EQ(a, "m" + target.xml.substr(0, 40));
    const std::string b = ask("qXfer:features:read:target.xml:28,1000");
    EXPECT_EQ(b, "l" + target.xml.substr(40, 68) + "}\x04}\x03}]}\x0a</target>")
        << "offsets and lengths are hex; the last chunk is marked 'l' and binary-escaped";
    EXPECT_EQ(ask("qXfer:features:read:target.xml:1000,10"), "l");
}

TEST_F(GdbProtocol, MemoryMapInChunksAndPastTheEnd) {
    EXPECT_NE(ask("qSupported:swbreak+").find("qXfer:memory-map:read+"), std::string::npos);
    const std::string& map = target.memory_map;
    EXPECT_EQ(ask("qXfer:memory-map:read::0,10"), "m" + map.substr(0, 16));
    EXPECT_EQ(ask("qXfer:memory-map:read::10,1000"), "l" + map.substr(16));
    const std::string size = [&] {
        char t[16];
        std::snprintf(t, sizeof t, "%zx", map.size());
        return std::string(t);
    }();
    EXPECT_EQ(ask("qXfer:memory-map:read::" + size + ",10"), "l") << "exactly at the end";
    EXPECT_EQ(ask("qXfer:memory-map:read::ffffff,10"), "l") << "past the end";
}

// GDB's load: erase blocks, write them, done; each step goes to the target,
// and its refusals come back as errors (with their text once the debugger
// asked for error messages).
TEST_F(GdbProtocol, FlashProgramming) {
    std::fill(target.flash.begin(), target.flash.end(), 0x00);
    EXPECT_EQ(ask("vFlashErase:08000040,80"), "OK");
    EXPECT_EQ(ask("vFlashWrite:8000040:" + std::string("\x01}\x03}]")), "OK")
        << "binary data, escaped";
    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(target.flash[0x3F], 0x00) << "before the erased blocks";
    EXPECT_EQ(target.flash[0x40], 0x01);
    EXPECT_EQ(target.flash[0x41], 0x23);
    EXPECT_EQ(target.flash[0x42], 0x7d);
    EXPECT_EQ(target.flash[0x43], 0xFF);
    EXPECT_EQ(target.flash[0xBF], 0xFF);
    EXPECT_EQ(target.flash[0xC0], 0x00) << "after the erased blocks";
    EXPECT_EQ(target.log, (std::vector<std::string>{"flash erase 8000040,80",
                                                    "flash write 8000040,3", "flash done"}));

    EXPECT_EQ(ask("vFlashWrite:8000000:ab"), "E03") << "not erased";
    EXPECT_EQ(ask("vFlashErase:8000010,40"), "E03") << "not a whole block";
    ask("qSupported:error-message+");
    EXPECT_EQ(ask("vFlashWrite:8000000:ab"), "E.not erased");
    EXPECT_EQ(ask("M8000000,1:ab"), "E.flash is read-only to the debugger")
        << "memory writes still do not reach flash";
}

// Output first, then OK; an unknown command lists the commands (no error for
// gdb to report), a failed one ends in E05.
TEST_F(GdbProtocol, MonitorCommands) {
    struct Case {
        std::string command, output, reply;
    } cases[] = {
        {"reset", "board reset\n", "OK"},
        {"bogus", "commands: reset, fail\n", "OK"},
        {"fail", "it failed\n", "E05"},
    };
    for (const auto& c : cases) {
        const auto r = packets(raw("qRcmd," + hex(c.command)));
        ASSERT_EQ(r.size(), 2u) << c.command;
        EXPECT_EQ(r[0], "O" + hex(c.output)) << c.command;
        EXPECT_EQ(r[1], c.reply) << c.command;
    }
    EXPECT_EQ(target.log,
              (std::vector<std::string>{"monitor reset", "monitor bogus", "monitor fail"}));
}

TEST_F(GdbProtocol, QueriesThreadsAndSessionEnd) {
    const std::string sup = ask("qSupported:multiprocess+;swbreak+");
    for (const char* f : {"PacketSize=1000", "qXfer:features:read+", "swbreak+", "hwbreak+",
                          "QStartNoAckMode+", "vContSupported+"})
        EXPECT_NE(sup.find(f), std::string::npos) << f;
    const std::pair<const char*, const char*> cases[] = {
        {"qC", "QC1"},
        {"qAttached", "1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"vCont?", "vCont;c;C;s;S"},
        {"?", "S05"},
        {"!", "OK"}, // extended mode
    };
    for (const auto& [packet, reply] : cases)
        EXPECT_EQ(ask(packet), reply) << packet;

    EXPECT_EQ(ask("D"), "OK");
    EXPECT_EQ(conn.end(), Connection::End::Detached);

    FakeLink l2;
    Connection c2(target, l2);
    c2.receive(frame("k"));
    EXPECT_EQ(l2.out, "+") << "kill takes no reply";
    EXPECT_EQ(c2.end(), Connection::End::Killed);

    // In extended mode a kill keeps the connection for gdb's next `run`
    // (vRun resets the board and stops); the run ends only if gdb goes
    // after a kill with no run since.
    for (const bool run_again : {false, true}) {
        FakeLink l3;
        Connection c3(target, l3);
        target.log.clear();
        c3.receive(frame("!"));
        c3.receive(frame("vKill;1"));
        EXPECT_EQ(c3.end(), Connection::End::None);
        if (run_again) {
            c3.receive(frame("vRun;"));
            EXPECT_NE(l3.out.find(frame("S05")), std::string::npos) << l3.out;
            EXPECT_EQ(target.log, std::vector<std::string>{"monitor reset"});
        }
        c3.disconnected();
        EXPECT_EQ(c3.end(), run_again ? Connection::End::Disconnected : Connection::End::Killed);
    }
}

} // namespace
} // namespace sim::gdb
