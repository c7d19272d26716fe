/*
 * Builds the whole report as one string, from the inside out. The steps of a scenario become
 * testcase elements and are counted on the way, then the testsuite is wrapped around them, and the
 * root element comes last, because the opening tags carry the counts. Names, messages and serial
 * output pass through attr or text, which both rest on xml_escape, so firmware output of any kind
 * cannot break the markup.
 */
#include "sim/scenario/junit.h"

#include <cstdint>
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
    // A reference that was literally in the value is not mistaken for a line break: xml_escape has
    // already turned its '&' into "&amp;", so "&#10;" in the result can come just from a real
    // newline.
    std::string out = xml_escape(value), nl = "&#10;";
    for (size_t at; (at = out.find(nl)) != std::string::npos;)
        out.replace(at, nl.size(), "\n");
    return out;
}

// The leading blank lets calls be chained straight behind a tag name. The attribute name is
// written unescaped, so it must be a valid XML name.
std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xml_escape(value) + "\"";
}

} // namespace

namespace {
// The length of the well-formed UTF-8 sequence at `at` that XML allows
// (no surrogates, no U+FFFE/U+FFFF), or 0.
size_t xml_char_length(const std::string& s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    // The lead byte decides the length. Continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which
    // could start only overlong forms, give 0.
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Also refuses a sequence cut off by the end of the text, before its missing bytes would be
    // read.
    if (n == 0 || c > 0xF4 || at + n > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t cp = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // A code point below the least value for its length is an overlong form: E0 80 AF decodes to
    // 0x2F and is refused.
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF)
        return 0;
    return n;
}
} // namespace

std::string xml_escape(const std::string& text) {
    // Any bytes give well-formed XML: what XML cannot hold (control
    // characters, bytes that are not UTF-8) becomes U+FFFD.
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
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
        // Newline, return and tab are written as references because an XML parser turns the raw
        // characters into blanks inside an attribute value.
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
            if (c < 0x20 || c == 0x7F) {
                out += kReplacement;
            } else if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (const size_t n = xml_char_length(text, i)) {
                out.append(text, i, n);
                // The loop adds the last 1 itself.
                i += n - 1;
            } else {
                // One byte is consumed, so a broken sequence gives one replacement per bad byte: a
                // text ending in E2 82 ends in two.
                out += kReplacement;
            }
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
            // A skipped step may also have passed == false; it counts as skipped and not as a
            // failure.
            f += !s.passed && !s.skipped;
            sk += s.skipped;
            // The step number in front keeps the names apart when a scenario repeats a step.
            cases += "    <testcase" +
                     attr("name", std::to_string(s.number) + " " + s.description) +
                     attr("classname", r.name) + attr("file", r.file) +
                     attr("line", std::to_string(s.line)) + attr("time", seconds(s.end - s.start));
            if (s.skipped) {
                // An empty reason is how the runner marks a step skipped because of an earlier
                // failure.
                cases += ">\n      <skipped" +
                         attr("message",
                              s.skip_reason.empty() ? "an earlier step failed" : s.skip_reason) +
                         "/>\n    </testcase>\n";
            } else if (!s.passed) {
                // The attribute holds the scenario's one-line failure and the body the step's own
                // message. They belong together because the runner executes nothing after the
                // first failed step.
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
