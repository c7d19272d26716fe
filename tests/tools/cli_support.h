// What the command-line tests share: boardsim run through the shell as a user
// runs it, its standard output and standard error kept apart in files of a
// scratch directory of the test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace clitest {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // the exit status; -1 when killed by a signal
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// BINARY_DIR/suite/name, empty.
inline fs::path scratch_dir(const std::string& suite, const std::string& name) {
    const fs::path d = fs::path(BINARY_DIR) / suite / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// One word for the shell, whatever it holds.
inline std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `command` through the shell, bounded by `timeout_s` seconds, with
// standard input from `stdin_file`; its two outputs go to files in `dir`.
inline Result shell(const fs::path& dir, const std::string& command, int timeout_s = 120,
                    const std::string& stdin_file = "/dev/null") {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string cmd = "timeout " + std::to_string(timeout_s) + " " + command + " >" +
                            quoted(out.string()) + " 2>" + quoted(err.string()) + " <" +
                            quoted(stdin_file);
    Result r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

} // namespace clitest
