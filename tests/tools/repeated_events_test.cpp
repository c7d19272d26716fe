// Events that repeat without end are reported in bounded space: a program
// that resets itself at every boot (tens of thousands of resets in two
// seconds) gets one summary line with the count and the first and last
// few, and as many records in --stats-json; and a message is told once (a
// problem that ends a --strict run is not also printed as it happens).
#include "cli_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace clitest;

TEST(RepeatedEvents, ResetsAtEveryBootAreCountedAndSummarisedInBoundedSpace) {
    const fs::path d = scratch_dir("repeated_events_test", "Resets");
    const auto r = shell(d, std::string(BOARDSIM) + " --run-for 2s --stats-json " +
                                quoted((d / "stats.json").string()) + " " +
                                PROBES_DIR "/reset_every_boot.elf");
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err.substr(0, 2000);
    EXPECT_LT(lines[0].size(), 2000u);
    const auto j = nlohmann::json::parse(slurp(d / "stats.json"));
    const uint64_t count = j["reset_count"];
    EXPECT_GT(count, 10000u);
    EXPECT_EQ(j["reset_counts"]["software reset (SYSRESETREQ)"], count);
    ASSERT_EQ(j["resets"].size(), 16u) << "the first and the last eight";
    EXPECT_EQ(j["resets"][0]["number"], 0);
    EXPECT_EQ(j["resets"][15]["number"], count - 1);
    EXPECT_EQ(lines[0].rfind("boardsim: " + std::to_string(count) + " resets: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("... " + std::to_string(count - 16) + " more ..."), std::string::npos)
        << lines[0];
}

TEST(RepeatedEvents, AProblemThatEndsAStrictRunIsToldOnce) {
    const fs::path d = scratch_dir("repeated_events_test", "Strict");
    const auto r = shell(d, std::string(BOARDSIM) + " --strict --run-for 1s " +
                                PROBES_DIR "/flash_program.elf");
    EXPECT_EQ(r.status, 4) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("--strict: stopped after"), std::string::npos) << r.err;
    EXPECT_NE(lines[0].find("is not erased"), std::string::npos) << r.err;
}

} // namespace
