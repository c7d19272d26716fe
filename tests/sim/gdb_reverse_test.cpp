// The remote protocol's reverse execution: bs and bc reach the target only
// when it offers them (ReverseStep+ and ReverseContinue+ in qSupported), and
// the start of the recorded history is the stop reply replaylog:begin.
#include "gdb_fake_target.h"
#include "sim/gdb/session.h"

#include <gtest/gtest.h>

namespace sim::gdb {
namespace {

// Feeds packets straight into a session and compares the replies, with a target that can run
// backwards. Reverse calls are logged and answered from the queue `back`, or with HistoryBegin
// once it is empty, so a test queues its stops before it sends bs or bc. The log then shows which
// packets got as far as the target.
struct ReversibleTarget : testing::FakeTarget {
    bool offers = true;
    std::deque<StopInfo> back;
    bool reverse_supported() const override { return offers; }
    StopInfo reverse(bool single_step, bool (*)(void*), void*) override {
        log.push_back(single_step ? "back step" : "back continue");
        StopInfo s = back.empty() ? StopInfo{StopReason::HistoryBegin} : back.front();
        if (!back.empty())
            back.pop_front();
        return s;
    }
};

std::string ask(Session& s, std::string_view p) {
    const auto out = s.handle(p, nullptr, nullptr);
    return out.empty() ? "<none>" : out.back();
}

TEST(GdbReverse, BsAndBcOnlyWhenOfferedAndTheStartOfHistory) {
    ReversibleTarget t;
    Session s(t);
    EXPECT_NE(ask(s, "qSupported:swbreak+").find(";ReverseStep+;ReverseContinue+"),
              std::string::npos);
    t.back.push_back({StopReason::Step});
    EXPECT_EQ(ask(s, "bs"), "T05");
    StopInfo watch{StopReason::Watchpoint};
    watch.watch_address = 0x20000010;
    t.back.push_back(watch);
    EXPECT_EQ(ask(s, "bc"), "T05watch:20000010;");
    // Both queued stops are used up by now, so this second bc makes the target report
    // HistoryBegin.
    EXPECT_EQ(ask(s, "bc"), "T05replaylog:begin;");
    EXPECT_EQ(ask(s, "?"), "T05replaylog:begin;") << "the last stop, asked again";
    EXPECT_EQ(ask(s, "bx"), "");
    const std::vector<std::string> expected = {"back step", "back continue", "back continue"};
    EXPECT_EQ(t.log, expected);

    ReversibleTarget plain;
    plain.offers = false;
    Session p(plain);
    EXPECT_EQ(ask(p, "qSupported:swbreak+").find("Reverse"), std::string::npos);
    EXPECT_EQ(ask(p, "bs"), "") << "not supported: the empty reply";
    EXPECT_EQ(ask(p, "bc"), "");
    EXPECT_TRUE(plain.log.empty());
}

} // namespace
} // namespace sim::gdb
