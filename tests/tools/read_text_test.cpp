// boardsim's --read-text as a user runs it: vistaro's title screen read back
// from the panel after three seconds of virtual time, and a font name it does
// not know.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct Outcome {
    std::string out; // stdout, or stdout and stderr with `both`
    int status = -1; // exit status, -1 if it did not exit normally
};

// Runs boardsim through the shell, killed after two minutes if it hangs (the
// run itself is a few seconds of virtual time).
Outcome run(const std::string& args, bool both = false) {
    const std::string command =
        std::string("timeout 120 '") + BOARDSIM + "' " + args + (both ? " 2>&1" : " 2>/dev/null");
    Outcome r;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.out.append(buffer, n);
    const int status = pclose(p);
    if (status != -1 && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + " (no newline)");
    return lines;
}

} // namespace

// One line per 16x24 text line, each written line its full 20 cells with the
// spaces kept, the blank lines (all background) empty.
TEST(ReadText, VistaroTitleScreenLineByLine) {
    const Outcome r =
        run(std::string("--quiet --no-progress --run-for 3s --read-text '") + VISTARO_ELF + "'");
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> want = {
        "",
        "      KORVANE       ",
        "  ZANDOVIRELMASTON  ",
        "    W BRELTOMARI    ",
        "",
        "    KEST Dravnik    ",
        "",
        "    Korvastelnia    ",
        "     Meldrovska     ",
        "",
    };
    EXPECT_EQ(lines_of(r.out), want);
}

TEST(ReadText, UnknownFontIsAUsageErrorOnOneLine) {
    const Outcome r =
        run(std::string("--quiet --no-progress --run-for 3s --read-text --text-font 9x9 '") +
                VISTARO_ELF + "'",
            true);
    EXPECT_EQ(r.status, 2);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find("--text-font"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("9x9"), std::string::npos) << lines[0];
}
