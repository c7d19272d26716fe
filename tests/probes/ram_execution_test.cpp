// Code executed from SRAM: it runs, and rewriting it takes effect.
//
// Under the sanitizer build this is also the check that the leak checker's
// suppression of the CPU library's own allocation (tests/lsan.supp) is
// applied to the tests: code run from RAM is where libunicorn has been seen
// to keep a block it never frees, which without the suppression would fail
// this process at exit.
#include "probe_harness.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using ::testing::ElementsAre;

TEST(RamExecutionProbe, RoutineCopiedToRamRunsAndRewritingItTakesEffect) {
    auto b = probe::load("ram_execution");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(42, 100, 43));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(RamExecutionProbe, LeakCheckerSuppressionsAreInEffect) {
    const char* options = std::getenv("LSAN_OPTIONS");
    ASSERT_NE(options, nullptr) << "LSAN_OPTIONS is not set: run the tests through the asan preset";
    const std::string o = options;
    const auto at = o.find("suppressions=");
    ASSERT_NE(at, std::string::npos) << o;
    const std::string file = o.substr(at + 13, o.find(':', at) - (at + 13));
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
}
#endif

} // namespace
