// JUnit XML as CI systems read it. The file is parsed back with a small
// reader and held against what the JUnit schema requires: a testsuites root,
// testsuite elements with name, tests, failures, errors, skipped and time,
// testcase elements with name, classname and time, a failure with message
// and type, counts that agree with the cases. Text from the firmware (serial
// output with control characters, quotes, markup) must not break the file.
#include "sim/scenario/junit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace sim;

namespace {

// Feeds two made-up scenario results to scenario::junit_xml and reads the XML back into a tree of
// elements to check it. parse() finds tags with a regular expression, keeps a stack of open
// elements, and undoes the escaping of attributes and text. result() builds the input, one passing
// and one failing run. Each element owns its children, so the plain pointers the test holds are
// valid only while the parsed root lives.
struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<std::unique_ptr<Element>> children;
    std::string text;
    // Looks at direct children only, in document order; deeper elements need a call on each level.
    std::vector<const Element*> all(const std::string& n) const {
        std::vector<const Element*> out;
        for (const auto& c : children)
            if (c->name == n)
                out.push_back(c.get());
        return out;
    }
};

std::string unescape(std::string s) {
    // The ampersand comes last: "&amp;lt;" must give the text "&lt;", but an earlier turn would
    // make it "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""}, {"&apos;", "'"},
        {"&#10;", "\n"}, {"&#13;", "\r"}, {"&#9;", "\t"},   {"&amp;", "&"}};
    for (const auto& [e, c] : entities)
        for (size_t at; (at = s.find(e)) != std::string::npos;)
            s.replace(at, std::string(e).size(), c);
    return s;
}

// Elements, attributes and text of a well-formed document without comments;
// anything else fails the test.
std::unique_ptr<Element> parse(const std::string& xml) {
    // Groups are the slash of a closing tag, the name, the attributes and the slash of an empty
    // element. An attribute value with a raw "<" does not match, so poor escaping shows up as a
    // missing or mismatched element.
    const std::regex tag(R"re(<(/?)([A-Za-z][\w-]*)((?:\s+[\w-]+="[^"<]*")*)\s*(/?)>)re");
    // The pattern contains a parenthesis followed by a quote, which would end a raw string without
    // the "re" delimiter.
    const std::regex attr(R"re(([\w-]+)="([^"]*)")re");
    size_t pos = xml.find("?>");
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    pos = pos == std::string::npos ? 0 : pos + 2;
    auto root = std::make_unique<Element>();
    // The bottom entry is a nameless holder for the document's root and is never popped, hence the
    // check for at least two entries before a closing tag is accepted.
    std::vector<Element*> open{root.get()};
    for (auto it = std::sregex_iterator(xml.begin() + static_cast<long>(pos), xml.end(), tag);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (m[1] == "/") {
            if (open.size() < 2 || open.back()->name != m[2]) {
                ADD_FAILURE() << "mismatched </" << m[2] << ">";
                return nullptr;
            }
            open.pop_back();
            continue;
        }
        auto e = std::make_unique<Element>();
        e->name = m[2];
        // A named copy is needed because the iterator keeps pointing into the string while it
        // runs.
        const std::string attrs = m[3];
        for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr);
             a != std::sregex_iterator(); ++a) {
            if (e->attrs.count((*a)[1]))
                ADD_FAILURE() << "attribute " << (*a)[1] << " twice";
            e->attrs[(*a)[1]] = unescape((*a)[2]);
        }
        // Taken before the move, which leaves e null; the element itself stays where it is on the
        // heap.
        Element* raw = e.get();
        open.back()->children.push_back(std::move(e));
        if (m[4] != "/")
            open.push_back(raw);
        // Text up to the next tag belongs to the element just opened.
        const size_t end = pos + static_cast<size_t>(m.position(0) + m.length(0));
        const size_t next = xml.find('<', end);
        if (m[4] != "/")
            raw->text = unescape(xml.substr(end, next - end));
    }
    EXPECT_EQ(open.size(), 1u) << "unclosed elements";
    EXPECT_EQ(root->children.size(), 1u) << "one root element";
    return root->children.empty() ? nullptr : std::move(root->children.front());
}

scenario::Result result(const std::string& name, int steps, int failing_step) {
    scenario::Result r;
    r.name = name;
    r.file = "examples/" + name + ".yaml";
    Picoseconds t = 0;
    for (int i = 1; i <= steps; ++i) {
        scenario::StepResult s;
        s.number = i;
        s.line = 10 + i;
        s.keyword = "wait-text";
        s.description = "wait-text line 7 \"+025.500 C\"";
        s.start = t;
        if (failing_step && i > failing_step) {
            s.skipped = true;
        } else {
            t += 250 * kMillisecond;
            s.passed = i != failing_step;
            if (!s.passed)
                s.message = "expected \"<b>&\" on line 7, found \"\x01\"";
        }
        // A skipped step has not moved t, so it ends when it starts and takes no time.
        s.end = t;
        r.steps.push_back(s);
    }
    r.end = t;
    r.passed = failing_step == 0;
    if (!r.passed)
        r.failure = r.file + ":13: scenario '" + name + "' step 3 (wait-text): expected ...";
    r.serial = "USART1:\nboot <ok> & \"ready\"\r\n\x07\n";
    return r;
}

} // namespace

TEST(ScenarioJunit, FileHasWhatTheSchemaRequiresAndCountsAgree) {
    const std::string xml = scenario::junit_xml({result("passing", 2, 0), result("failing", 5, 3)});
    const auto root = parse(xml);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "testsuites");
    const auto suites = root->all("testsuite");
    ASSERT_EQ(suites.size(), 2u) << "one testsuite per scenario file";
    int total = 0, failures = 0, skipped = 0;
    for (const Element* s : suites) {
        SCOPED_TRACE(s->attrs.at("name"));
        for (const char* a : {"name", "tests", "failures", "errors", "skipped", "time"})
            EXPECT_TRUE(s->attrs.count(a)) << "testsuite without " << a;
        const auto cases = s->all("testcase");
        EXPECT_EQ(std::to_string(cases.size()), s->attrs.at("tests"));
        int f = 0, sk = 0;
        for (const Element* c : cases) {
            for (const char* a : {"name", "classname", "time"})
                EXPECT_TRUE(c->attrs.count(a)) << "testcase without " << a;
            EXPECT_EQ(c->attrs.at("classname"), s->attrs.at("name"));
            for (const Element* fail : c->all("failure")) {
                ++f;
                EXPECT_TRUE(fail->attrs.count("message") && fail->attrs.count("type"));
                EXPECT_EQ(fail->attrs.at("type"), "wait-text");
                // Finding the markup again after unescaping shows that it was written as text and
                // not as tags.
                EXPECT_NE(fail->text.find("<b>&"), std::string::npos) << fail->text;
            }
            sk += static_cast<int>(c->all("skipped").size());
        }
        EXPECT_EQ(std::to_string(f), s->attrs.at("failures"));
        EXPECT_EQ(std::to_string(sk), s->attrs.at("skipped"));
        EXPECT_EQ(s->all("system-out").size(), 1u);
        // The search stops before the \x07 that follows in the input, because that character is
        // replaced in the file.
        EXPECT_NE(s->all("system-out")[0]->text.find("boot <ok> & \"ready\"\r\n"),
                  std::string::npos);
        total += static_cast<int>(cases.size());
        failures += f;
        skipped += sk;
    }
    EXPECT_EQ(root->attrs.at("tests"), std::to_string(total));
    EXPECT_EQ(root->attrs.at("failures"), std::to_string(failures));
    EXPECT_EQ(root->attrs.at("skipped"), std::to_string(skipped));
    // Fixed numbers from the input, one failed step and two skipped, since counts that merely
    // agree could all be zero.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(skipped, 2);
    // Times are the virtual seconds each step took.
    EXPECT_EQ(suites[1]->all("testcase")[1]->attrs.at("time"), "0.250000");
    // Index 4 is step 5, which was skipped. The suite's time is the sum of the three steps that
    // ran, 3 x 0.25 s.
    EXPECT_EQ(suites[1]->all("testcase")[4]->attrs.at("time"), "0.000000");
    EXPECT_EQ(suites[1]->attrs.at("time"), "0.750000");
    // Control characters XML cannot carry are replaced, never written raw.
    for (char c : xml)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t');
}

// Whatever bytes a scenario's names and texts or the firmware's serial
// output hold, the file is well-formed XML to a strict parser (expat,
// through Python): every byte value, cut and overlong UTF-8 sequences,
// surrogates, U+FFFE, and well-formed text kept as it is.
TEST(ScenarioJunit, AnyBytesGiveWellFormedXml) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string every;
    for (int b = 0; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    const std::string odd = "\xC3 \xE2\x82 \xC0\xAF \xED\xA0\x80 \xEF\xBF\xBE \xF4\x90\x80\x80 "
                            "\xF0\x9F\x98\x80 caf\xC3\xA9";
    scenario::Result r;
    r.name = every + odd;
    r.file = odd + ".yaml";
    r.passed = false;
    r.failure = every;
    r.serial = every + odd;
    scenario::StepResult s;
    s.description = odd;
    s.keyword = "wait-serial";
    s.message = every + odd;
    r.steps.push_back(s);
    s.skipped = true;
    s.skip_reason = odd;
    r.steps.push_back(s);
    const std::string path = ::testing::TempDir() + "junit_any_bytes.xml";
    {
        std::ofstream out(path, std::ios::binary);
        out << scenario::junit_xml({r});
    }
    const std::string check =
        "python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
        "t = r.find('testsuite').find('testcase').get('name'); "
        "assert t.endswith('caf\\u00e9'), t; assert '\\U0001F600' in t, t\" " +
        path;
    EXPECT_EQ(std::system(check.c_str()), 0) << path;
    std::remove(path.c_str());
}
