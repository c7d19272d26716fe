#include "sim/scenario/junit.h"

#include <cstdio>

namespace sim::scenario {

namespace {

std::string seconds(Picoseconds t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", to_seconds(t));
    return buf;
}

// Element text keeps its line breaks.
std::string text(const std::string& value) {
    std::string out = xml_escape(value), nl = "&#10;";
    for (size_t at; (at = out.find(nl)) != std::string::npos;)
        out.replace(at, nl.size(), "\n");
    return out;
}

std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xml_escape(value) + "\"";
}

} // namespace

std::string xml_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += "&#9;";
            break;
        default:
            if (c < 0x20)
                out += "\xEF\xBF\xBD";
            else
                out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string junit_xml(const std::vector<Result>& results) {
    size_t tests = 0, failures = 0, skipped = 0;
    Picoseconds total = 0;
    std::string suites;
    for (const auto& r : results) {
        size_t f = 0, sk = 0;
        std::string cases;
        for (const auto& s : r.steps) {
            f += !s.passed && !s.skipped;
            sk += s.skipped;
            cases += "    <testcase" +
                     attr("name", std::to_string(s.number) + " " + s.description) +
                     attr("classname", r.name) + attr("file", r.file) +
                     attr("line", std::to_string(s.line)) + attr("time", seconds(s.end - s.start));
            if (s.skipped) {
                cases += ">\n      <skipped" +
                         attr("message",
                              s.skip_reason.empty() ? "an earlier step failed" : s.skip_reason) +
                         "/>\n    </testcase>\n";
            } else if (!s.passed) {
                cases += ">\n      <failure" + attr("message", r.failure) +
                         attr("type", s.keyword) + ">" + text(s.message) +
                         "</failure>\n    </testcase>\n";
            } else {
                cases += "/>\n";
            }
        }
        tests += r.steps.size();
        failures += f;
        skipped += sk;
        total += r.end;
        suites += "  <testsuite" + attr("name", r.name) +
                  attr("tests", std::to_string(r.steps.size())) +
                  attr("failures", std::to_string(f)) + attr("errors", "0") +
                  attr("skipped", std::to_string(sk)) + attr("time", seconds(r.end)) +
                  attr("file", r.file) + ">\n    <properties>\n      <property" +
                  attr("name", "file") + attr("value", r.file) + "/>\n    </properties>\n" + cases +
                  "    <system-out>" + text(r.serial) + "</system-out>\n  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + attr("name", "boardsim") +
           attr("tests", std::to_string(tests)) + attr("failures", std::to_string(failures)) +
           attr("errors", "0") + attr("skipped", std::to_string(skipped)) +
           attr("time", seconds(total)) + ">\n" + suites + "</testsuites>\n";
}

} // namespace sim::scenario
