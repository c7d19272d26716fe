#include "sim/cli/arguments.h"

#include <algorithm>

namespace sim::cli {

namespace {

// The edit distance between two option names, for "did you mean".
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

} // namespace

std::string unknown_option(const std::vector<std::string>& args,
                           const std::map<std::string, bool>& known) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--")
            break;
        if (a.size() < 3 || a.rfind("--", 0) != 0)
            continue;
        const size_t eq = a.find('=');
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const auto k = known.find(name);
        if (k != known.end()) {
            if (k->second && eq == std::string::npos)
                ++i;
            continue;
        }
        std::string best;
        size_t best_d = std::max<size_t>(2, name.size() / 3) + 1;
        for (const auto& [candidate, takes_value] : known) {
            const size_t d = distance(name, candidate);
            if (d < best_d || (candidate.rfind(name, 0) == 0 && best.empty())) {
                best = candidate;
                best_d = std::min(d, best_d);
            }
        }
        return "unknown option --" + name + (best.empty() ? "" : " (did you mean --" + best + "?)");
    }
    return {};
}

// --read-text takes its file only as --read-text=FILE: with a separate word,
// "--read-text vistaro.elf" would write the panel's text over the image.
// --web takes a port if the next word is a number ("--web 8080 IMAGE"),
// else none ("--web IMAGE": a free port).
std::vector<std::string> split_optional_values(int argc, char** argv) {
    std::vector<std::string> args;
    const auto is_port = [](const std::string& w) {
        return !w.empty() && w.size() <= 5 &&
               std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--web") {
            args.push_back(a);
            if (i + 1 < argc && is_port(argv[i + 1]))
                args.push_back(argv[++i]);
            else
                args.push_back("0");
        } else if (a == "--strict") { // --strict=LEVEL takes its value after '='
            args.push_back(a);
            args.push_back("yes");
        } else if (a.rfind("--read-text=", 0) == 0) {
            args.push_back("--read-text");
            args.push_back("--read-text-file=" + a.substr(12));
        } else {
            args.push_back(a);
        }
    }
    return args;
}

} // namespace sim::cli
