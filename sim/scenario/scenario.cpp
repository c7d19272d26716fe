/*
 * Turns a YAML scenario file into a Scenario, that is run settings plus checked steps, and refuses
 * a mistake with its file and line. load() checks the bytes, parses them and walks the top-level
 * keys, handing the settings to Loader::board() and each list entry to Loader::step(), which finds
 * the keyword in kinds() and has step_fields() fill in the Step. One Loader serves the whole file
 * and carries the first error and the output paths already claimed. On a loaded scenario,
 * describe() words a step for reports, add_paths() lists the files it reads and writes, and
 * check_against_image() tests what needs the firmware image.
 */
#include "sim/scenario/scenario.h"

#include "sim/scenario/picture_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace sim::scenario {

namespace fs = std::filesystem;
using Kind = Step::Kind;

namespace {

// The limit for the waiting and USB disk steps that give no timeout of their own. expect-fault,
// expect-reset and expect-exit fall back to 0 instead, and wait has no timeout field at all.
constexpr Picoseconds kDefaultTimeout = 5 * kSecond;

// The written form of one step kind. The required list is checked for the map form alone; a bare
// value fills just main, so a kind with a main field must not require another one. step_fields()
// reads required fields without testing for them, so a key dropped from required here needs a test
// there.
struct StepForm {
    const char* keyword;
    Kind kind;
    const char* main;                  // the field a bare value fills; nullptr: map only
    std::vector<const char*> fields;   // keys of the map form
    std::vector<const char*> required; // keys the map form must have
};

// The table is built on the first call and lives until the program ends, so references and
// iterators into it stay valid. A new kind needs a row here, a case in step_fields() and one in
// describe().
const std::vector<StepForm>& kinds() {
    static const std::vector<StepForm> k = {
        {"wait", Kind::Wait, "for", {"for"}, {"for"}},
        {"wait-serial", Kind::WaitSerial, "text", {"text", "port", "timeout"}, {"text"}},
        {"expect-serial", Kind::ExpectSerial, "text", {"text", "port"}, {"text"}},
        {"fail-serial", Kind::FailSerial, "text", {"text", "port"}, {"text"}},
        {"write-serial", Kind::WriteSerial, "text", {"text", "port"}, {"text"}},
        {"press", Kind::Press, "button", {"button"}, {"button"}},
        {"release", Kind::Release, "button", {"button"}, {"button"}},
        {"click", Kind::Click, "button", {"button", "for"}, {"button"}},
        {"set-pin", Kind::SetPin, nullptr, {"pin", "level"}, {"pin", "level"}},
        {"expect-pin", Kind::ExpectPin, nullptr, {"pin", "level"}, {"pin", "level"}},
        {"wait-pin", Kind::WaitPin, nullptr, {"pin", "level", "timeout"}, {"pin", "level"}},
        {"set-temp", Kind::SetTemp, "celsius", {"celsius"}, {"celsius"}},
        {"set-sensor", Kind::SetSensor, "fault", {"fault"}, {"fault"}},
        {"set-pot", Kind::SetPot, "volts", {"volts"}, {"volts"}},
        {"expect-text", Kind::ExpectText, "text", {"text", "line", "font"}, {"text"}},
        {"wait-text", Kind::WaitText, "text", {"text", "line", "font", "timeout"}, {"text"}},
        {"screenshot", Kind::Screenshot, "file", {"file"}, {"file"}},
        {"snapshot", Kind::Snapshot, "file", {"file"}, {"file"}},
        {"expect-screen", Kind::ExpectScreen, "file", {"file", "max-diff-pixels"}, {"file"}},
        {"expect-memory",
         Kind::ExpectMemory,
         nullptr,
         {"symbol", "address", "value", "size"},
         {"value"}},
        {"expect-no-fault", Kind::ExpectNoFault, nullptr, {}, {}},
        {"expect-fault", Kind::ExpectFault, "handler", {"handler", "timeout"}, {"handler"}},
        {"expect-reset", Kind::ExpectReset, "cause", {"cause", "timeout"}, {"cause"}},
        {"expect-exit", Kind::ExpectExit, "status", {"status", "timeout"}, {"status"}},
        {"send-can", Kind::SendCan, "frame", {"frame"}, {"frame"}},
        {"wait-can", Kind::WaitCan, "frame", {"frame", "timeout"}, {"frame"}},
        {"expect-can", Kind::ExpectCan, "frame", {"frame"}, {"frame"}},
        {"insert-sd", Kind::InsertSd, nullptr, {}, {}},
        {"remove-sd", Kind::RemoveSd, nullptr, {}, {}},
        {"wait-usb-hid", Kind::WaitUsbHid, "report", {"report", "timeout"}, {"report"}},
        {"usb-disk-read", Kind::UsbDiskRead, nullptr, {"lba", "count", "text", "timeout"}, {"lba"}},
        {"usb-disk-write",
         Kind::UsbDiskWrite,
         nullptr,
         {"lba", "text", "timeout"},
         {"lba", "text"}},
        {"usb-suspend", Kind::UsbSuspend, nullptr, {}, {}},
        {"usb-resume", Kind::UsbResume, nullptr, {}, {}},
    };
    return k;
}

// Where a file stops being acceptable text: the line, counted from 1, and the words that follow it
// in the error.
struct BadText {
    int line;
    std::string what;
};

// The first NUL or byte that is not part of well-formed UTF-8, with its line.
std::optional<BadText> invalid_text(const std::string& t) {
    int line = 1;
    for (size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        // Lines are counted by newline bytes. No byte of a longer UTF-8 sequence is below 0x80, so
        // a newline byte is never part of another character.
        if (c == '\n')
            ++line;
        if (c == 0)
            return BadText{line, "a NUL byte; a scenario file is UTF-8 text"};
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The sequence length follows from the lead byte. 0 marks bytes that cannot start a
        // character: the continuation bytes 0x80 to 0xBF, and 0xC0 and 0xC1, which could only
        // begin an overlong form of ASCII.
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The length is tested before the loop reads ahead, so a sequence cut off by the end of
        // the file is refused without reading past it. Lead bytes above 0xF4 would encode values
        // beyond 0x10FFFF.
        bool ok = n != 0 && c <= 0xF4 && i + n <= t.size();
        // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for n of 2, 3 or 4. For the
        // bytes C3 A9, n is 2, the lead gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = c & (0x7F >> n);
        for (size_t k = 1; ok && k < n; ++k) {
            const auto b = static_cast<unsigned char>(t[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Well-shaped bytes can still be invalid. E0 80 80 decodes to 0, below the 0x800 that
        // needs three bytes, so it is overlong; ED A0 80 decodes to 0xD800, a surrogate, which
        // UTF-8 does not allow.
        ok = ok &&
             cp >= (n == 2   ? 0x80u
                    : n == 3 ? 0x800u
                             : 0x10000u) &&
             cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", c);
            return BadText{line, std::string("byte ") + hex +
                                     " is not UTF-8; a scenario file is UTF-8 text"};
        }
        i += n;
    }
    return std::nullopt;
}

std::string quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Checks one scenario file and fills in its Setup and Steps. Its methods report failure through
// the return value and leave the reason in error_, so a caller has to stop at the first false or
// nullopt and read error().
class Loader {
public:
    Loader(std::string file, std::string dir) : file_(std::move(file)), dir_(std::move(dir)) {}

    // yaml-cpp counts lines from 0 and the messages count from 1, hence the + 1.
    bool fail(const YAML::Node& at, const std::string& what) {
        return fail_line(at.Mark().line + 1, what);
    }
    // Keeps the first error, so a caller that fails again on its way out cannot replace the
    // precise message with a vaguer one. The result is false in every case, so that a bool method
    // can write "return fail(...)".
    bool fail_line(int line, const std::string& what) {
        if (error_.empty())
            error_ = file_ + ":" + std::to_string(line) + ": " + what;
        return false;
    }
    const std::string& error() const { return error_; }

    // A scalar's text (numbers and booleans as written).
    std::optional<std::string> scalar(const YAML::Node& n, const std::string& what) {
        // A key with nothing after it is a null node and not a scalar, so "name:" alone is refused
        // here too.
        if (!n.IsScalar()) {
            fail(n, what + " must be a single value");
            return std::nullopt;
        }
        // invalid_text() has already refused a raw NUL byte, but the escape \0 in a double-quoted
        // YAML string produces one only after parsing.
        if (n.Scalar().find('\0') != std::string::npos) {
            fail(n, what + ": a NUL character (\\0) in the value");
            return std::nullopt;
        }
        return n.Scalar();
    }

    // Files a scenario reads: relative to its directory.
    std::string input_path(const std::string& path) const {
        const fs::path p(path);
        // An absolute path is passed through as written. A relative one is joined to the
        // scenario's directory and normalized, so "../ref/a.png" in "tests/ui" becomes
        // "tests/ref/a.png".
        return p.is_absolute() ? path : (fs::path(dir_) / p).lexically_normal().string();
    }

    // Files a scenario writes: inside its directory only.
    std::optional<std::string> output_path(const YAML::Node& at, const std::string& path,
                                           const std::string& what) {
        const fs::path p(path);
        if (path.empty()) {
            fail(at, what + ": empty file name");
            return std::nullopt;
        }
        if (p.is_absolute()) {
            fail(at, what + ": " + path +
                         " is an absolute path; a scenario writes only inside its own directory");
            return std::nullopt;
        }
        const fs::path base = fs::path(dir_).lexically_normal();
        const fs::path joined = (fs::path(dir_) / p).lexically_normal();
        // Judges a path already made relative to the directory. An empty one means the two have no
        // relation, and testing it first also keeps begin() from being dereferenced on nothing; a
        // leading ".." leads out; "." is the directory itself, which is no file to write.
        const auto inside = [](const fs::path& rel) {
            return !rel.empty() && *rel.begin() != ".." && rel != ".";
        };
        // By name (no "..", not absolute), and where it really goes: an
        // existing symlink on the way may lead elsewhere. A file or
        // directory that does not exist yet is followed only as far as
        // what exists (weakly_canonical keeps a relative path relative when
        // nothing of it exists: made absolute first).
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(fs::absolute(joined, ec), ec);
        const fs::path real_base = fs::weakly_canonical(fs::absolute(base, ec), ec);
        // Both views must agree. With the directory "t", "sub/../a.png" normalizes to "t/a.png"
        // and passes by name, while "../a.png" becomes "a.png", which is "../a.png" seen from "t",
        // and fails. The second test does the same on the paths with symlinks resolved.
        if (!inside(joined.lexically_relative(base)) || ec ||
            !inside(real.lexically_relative(real_base))) {
            fail(at, what + ": " + path +
                         " leads out of the scenario's directory; a scenario writes only inside "
                         "it");
            return std::nullopt;
        }
        std::string why;
        if (!run::check_writable(joined.string(), why)) {
            fail(at, what + ": " + why);
            return std::nullopt;
        }
        // The normalized path is returned and not the resolved one. Two spellings such as "a.png"
        // and "./a.png" come out equal, which the test for a file written twice relies on.
        return joined.string();
    }

    // Applies the board map on top of what setup already holds. On failure setup may be partly
    // changed, so the caller must drop it.
    bool board(const YAML::Node& n, run::Setup& setup);
    // Makes one entry of the steps list into a Step, or returns nullopt with the error set.
    std::optional<Step> step(const YAML::Node& n);

private:
    // Fills in the fields of s from the value written after the keyword; s.kind and s.line must be
    // set before the call.
    bool step_fields(const StepForm& form, const YAML::Node& value, Step& s);

    std::string file_, dir_, error_;
    // The paths that screenshot and snapshot steps have claimed so far. It lasts for the whole
    // file, so any two of these steps are compared, also one of each kind.
    std::set<std::string> written_;
};

// Works in two passes. The loop hands each setting to the option table shared with the command
// line, then the paths that came out are confined or made relative to the scenario's directory,
// and the setup is checked as a whole at the end.
bool Loader::board(const YAML::Node& n, run::Setup& setup) {
    if (!n.IsMap())
        return fail(n, "board must be a map of board settings (panel: hx8347d, temp: 25.5, ...)");
    // `crystal: false` and `pll: false` are the command line's --no-crystal
    // and --no-pll-lock.
    static const std::map<std::string, std::string> kInverted = {{"crystal", "no-crystal"},
                                                                 {"pll", "no-pll-lock"}};
    // The memories' images are read and written back: a scenario's own stay
    // inside its directory, as every file it writes does.
    BoardOptions& b = setup.board;
    // The second members point into setup.board, so that one loop can read, compare and rewrite
    // the four paths in place.
    const std::pair<const char*, std::string*> images[] = {{"board: nor", &b.nor_image},
                                                           {"board: spi-flash", &b.spi_flash_image},
                                                           {"board: sd", &b.sd_image},
                                                           {"board: nand", &b.nand_image}};
    // The values from before the loop tell which images the board map changed. Those it left alone
    // came in with the caller's setup and are not moved into the scenario's directory.
    std::vector<std::string> images_before;
    for (const auto& [what, path] : images)
        images_before.push_back(*path);
    for (const auto& kv : n) {
        const std::string key = kv.first.Scalar();
        if (key == "restore") {
            // Start from a snapshot (--snapshot-at, or a scenario's
            // snapshot step) instead of a reset: a file it reads.
            auto text = scalar(kv.second, "board: restore");
            if (!text)
                return false;
            if (text->empty())
                return fail(kv.second, "board: restore: empty file name");
            // The restore file is not in the option table, so it is handled by hand and skips the
            // lookup below.
            setup.restore = input_path(*text);
            continue;
        }
        std::string option = key;
        bool invert = false;
        if (auto inv = kInverted.find(key); inv != kInverted.end()) {
            option = inv->second;
            invert = true;
        }
        const run::OptionDef* def = run::find_option(option);
        // The negative names exist in the table, but a scenario has to use crystal and pll.
        // Without this test "no-crystal: true" would be accepted as a second way to say "crystal:
        // false".
        const bool flag_name = option == "no-crystal" || option == "no-pll-lock";
        if (!def || def->scope != run::Scope::Board || (flag_name && !invert))
            return fail(kv.first, "board: unknown setting '" + key +
                                      "' (panel, panel-id, crystal, pll, temp, temp-profile, "
                                      "sensor, sensor-after, pot, serial, serial-in, can, can-in, "
                                      "can-peer, strict, nor, "
                                      "spi-flash, sd, nand, restore, ...)");
        std::vector<YAML::Node> values;
        // A list is spread out only for an option that may repeat. For any other option the list
        // goes on as a single value, and scalar() refuses it.
        if (kv.second.IsSequence() && def->repeatable)
            for (const auto& v : kv.second)
                values.push_back(v);
        else
            values.push_back(kv.second);
        for (const auto& v : values) {
            auto text = scalar(v, "board: " + key);
            if (!text)
                return false;
            std::string value = *text;
            // An option without a value form is a plain switch: it is either applied or not, so
            // the boolean has to be turned into one of these two.
            if (!def->value_form) {
                std::string why;
                const auto b = run::parse_bool(value, &why);
                if (!b)
                    return fail(v, "board: " + key + ": " + why);
                // For "crystal: false" b is false and invert is true, so they differ and
                // no-crystal is applied. For "crystal: true" they are equal and nothing is
                // applied. For "strict: true" invert is false, so strict is applied.
                if (*b == invert)
                    continue; // the default: crystal: true, strict: false
                value = "yes";
            }
            std::string why;
            if (!run::apply_option(setup, *def, value, "board: ", why))
                return fail(v, why);
        }
    }
    // Serial files: the capture is written, so it stays inside the
    // scenario's directory; an input may come from anywhere.
    for (auto& f : setup.serial_out) {
        // rfind with position 0 is a prefix test: it matches "pty:" at the start and does not
        // search the rest of the path.
        if (f.path == "pty" || f.path.rfind("pty:", 0) == 0)
            return fail(n, "board: serial: a pty is for a person at a terminal; a scenario's "
                           "serial output goes to a file or to -");
        // A path of "-" is no file, so it must not be joined to the directory, which would turn it
        // into a file of that name.
        if (f.path != "-") {
            auto p = output_path(n, f.path, "board: serial");
            if (!p)
                return false;
            f.path = *p;
        }
    }
    for (auto& f : setup.serial_in)
        if (f.path != "-")
            f.path = input_path(f.path);
    if (!setup.can_log.empty()) {
        auto p = output_path(n, setup.can_log, "board: can");
        if (!p)
            return false;
        setup.can_log = *p;
    }
    if (!setup.can_in.empty())
        setup.can_in = input_path(setup.can_in);
    for (size_t i = 0; i < std::size(images); ++i)
        if (*images[i].second != images_before[i]) {
            auto p = output_path(n, *images[i].second, images[i].first);
            if (!p)
                return false;
            *images[i].second = *p;
        }
    std::string why;
    std::vector<std::string> warnings;
    // This comes last because it looks at the settings together, and has to see the paths as the
    // run will use them.
    if (!run::check_setup(setup, "board: ", why, warnings))
        return fail(n, why);
    return true;
}

// Accepts two shapes: a bare keyword, or a map with exactly one entry. A map of two entries is
// refused, which catches a field written at the level of the keyword instead of below it.
std::optional<Step> Loader::step(const YAML::Node& n) {
    YAML::Node key_node, value;
    std::string keyword;
    // For a bare keyword value stays a null node, and step_fields() then decides whether this kind
    // can do without one.
    if (n.IsScalar()) {
        keyword = n.Scalar();
        key_node = n;
    } else if (n.IsMap() && n.size() == 1) {
        // The map has one entry, so the loop runs once; it is the way to get at the key's node,
        // whose line is wanted for messages.
        for (const auto& kv : n) {
            key_node = kv.first;
            value = kv.second;
        }
        keyword = key_node.Scalar();
    } else {
        fail(n, "a step is one kind and its value (- wait: 500ms) or a bare kind "
                "(- expect-no-fault)");
        return std::nullopt;
    }
    const auto& all = kinds();
    const auto form = std::find_if(all.begin(), all.end(),
                                   [&](const StepForm& k) { return keyword == k.keyword; });
    if (form == all.end()) {
        // The list of names is built from the table, so a new kind shows up in the message by
        // itself.
        std::string names;
        for (const auto& k : all)
            names += (names.empty() ? "" : ", ") + std::string(k.keyword);
        fail(key_node, "unknown step '" + keyword + "' (one of " + names + ")");
        return std::nullopt;
    }
    Step s;
    s.kind = form->kind;
    s.keyword = keyword;
    // Set before step_fields(), which reports a missing value by this line because there may be no
    // value node to point at.
    s.line = key_node.Mark().line + 1;
    if (!step_fields(*form, value, s))
        return std::nullopt;
    return s;
}

// Works in two stages. First the map or bare value is flattened into f, keyed by field name, with
// unknown, repeated and missing fields refused. Then the switch converts the texts for this kind,
// using the small helpers in between, each of which sets the error itself and returns false on
// failure.
bool Loader::step_fields(const StepForm& form, const YAML::Node& value, Step& s) {
    const std::string k = form.keyword;
    // The fields as text, with the node each came from.
    std::map<std::string, std::pair<std::string, YAML::Node>> f;
    // Covers a bare keyword as well as a key with nothing after it. f stays empty, which is fine
    // for kinds that require no field.
    if (!value.IsDefined() || value.IsNull()) {
        if (!form.required.empty())
            return fail_line(s.line, k + " needs a value");
    } else if (value.IsMap()) {
        for (const auto& kv : value) {
            const std::string key = kv.first.Scalar();
            if (std::find_if(form.fields.begin(), form.fields.end(),
                             [&](const char* x) { return key == x; }) == form.fields.end()) {
                std::string names;
                for (const char* x : form.fields)
                    names += (names.empty() ? "" : ", ") + std::string(x);
                return fail(kv.first, k + ": unknown field '" + key + "'" +
                                          (names.empty() ? "" : " (" + names + ")"));
            }
            // yaml-cpp hands out both entries of a repeated key; without this test the later one
            // would silently replace the earlier.
            if (f.count(key))
                return fail(kv.first, k + ": " + key + " is given twice");
            auto text = scalar(kv.second, k + ": " + key);
            if (!text)
                return false;
            f[key] = {*text, kv.second};
        }
        for (const char* r : form.required)
            if (!f.count(r))
                return fail(value, k + " needs " + r);
    } else if (value.IsScalar() && form.main) {
        auto text = scalar(value, k);
        if (!text)
            return false;
        f[form.main] = {*text, value};
    } else {
        return fail(value, k + (form.main ? " takes a value or a map of fields"
                                          : " takes a map of fields"));
    }
    const auto has = [&](const char* key) { return f.count(key) > 0; };
    // at() throws when the field is absent, so text() and node() may be used only for a required
    // field or after has().
    const auto text = [&](const char* key) { return f.at(key).first; };
    const auto node = [&](const char* key) { return f.at(key).second; };
    // Writes out only on success, so a default placed there beforehand survives when the field is
    // absent.
    const auto duration = [&](const char* key, Picoseconds& out) {
        std::string why;
        const auto d = run::parse_duration(text(key), &why);
        if (!d)
            return fail(node(key), k + ": " + key + ": " + why);
        out = *d;
        return true;
    };
    // The fallback is stored first and then overwritten if the step has a timeout. A timeout and
    // the length of a wait or click share s.duration.
    const auto timeout = [&](Picoseconds fallback) {
        s.duration = fallback;
        return !has("timeout") || duration("timeout", s.duration);
    };
    // Without a port field s.port keeps the default it has in Step.
    const auto port = [&] {
        if (!has("port"))
            return true;
        // The semihosting console is not a serial port that parse_serial_port() is asked about, so
        // its name is taken out first. It can be read by the steps that look at text but not
        // written to.
        if (text("port") == "semihosting") {
            // The program's semihosting console (board: semihosting: yes).
            if (s.kind == Kind::WriteSerial)
                return fail(node("port"), k + ": port: semihosting takes no input here");
            s.port = run::kSemihostingPort;
            return true;
        }
        std::string why;
        const auto p = run::parse_serial_port(text("port"), &why);
        if (!p)
            return fail(node("port"), k + ": port: " + why + " or semihosting");
        s.port = *p;
        return true;
    };
    const auto button = [&] {
        s.button = text("button");
        for (const auto& b : kButtons)
            if (b.name == s.button)
                return true;
        std::string names;
        for (const auto& b : kButtons)
            names += (names.empty() ? "" : ", ") + std::string(b.name);
        return fail(node("button"), k + ": '" + s.button + "' is not a button (" + names + ")");
    };
    // allow_release is true for set-pin alone: a pin can be let go, but a level that is waited for
    // or expected has to be 0 or 1. A released pin is stored as an empty s.level.
    const auto pin_level = [&](bool allow_release) {
        std::string why;
        const auto p = run::parse_pin(text("pin"), &why);
        if (!p)
            return fail(node("pin"), k + ": " + why);
        s.pin = *p;
        const std::string l = text("level");
        if (l == "1" || l == "high")
            s.level = true;
        else if (l == "0" || l == "low")
            s.level = false;
        else if (allow_release && l == "released")
            s.level.reset();
        else
            return fail(node("level"), k + ": level '" + l + "' is not 1 or 0" +
                                           (allow_release ? " or released" : ""));
        return true;
    };
    // Reads a decimal or 0x number, with an optional minus sign, into 64 bits. max bounds the
    // magnitude, and a negative number is let through only when max is the full 64-bit range, as
    // for the value of expect-memory.
    const auto number = [&](const char* key, uint64_t max, uint64_t& out) {
        const std::string t = text(key);
        const bool negative = !t.empty() && t[0] == '-';
        const std::string digits = negative ? t.substr(1) : t;
        const bool hex =
            digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        // The characters are checked beforehand because strtoull by itself accepts leading blanks,
        // a sign and trailing text. The digits begin after "0x" if it is there.
        const bool ok = !digits.empty() && digits.size() <= 20 &&
                        std::all_of(digits.begin() + (hex ? 2 : 0), digits.end(), [&](char c) {
                            return hex ? std::isxdigit(static_cast<unsigned char>(c))
                                       : std::isdigit(static_cast<unsigned char>(c));
                        });
        // strtoull reports overflow through errno and never clears it, so an old ERANGE would
        // otherwise make a good number fail.
        errno = 0;
        const unsigned long long v = ok ? std::strtoull(digits.c_str(), nullptr, 0) : 0;
        if (!ok || errno == ERANGE || v > max)
            return fail(node(key), k + ": " + key + ": '" + t + "' is not a number from 0 to " +
                                       std::to_string(max));
        // Two's complement by hand: "-1" gives v = 1, and ~1 + 1 is 0xFFFFFFFFFFFFFFFF. The caller
        // cuts this to the size it compares.
        out = negative ? (~static_cast<uint64_t>(v) + 1) : v;
        if (negative && max != ~0ull)
            return fail(node(key), k + ": " + key + ": '" + t + "' must not be negative");
        return true;
    };
    // Shared by expect-text and wait-text. The font is settled before the line, because the number
    // of lines on the panel depends on the height of the font.
    const auto panel_text = [&] {
        s.text = text("text");
        if (s.text.empty())
            return fail(node("text"), k + ": empty text");
        if (has("font")) {
            s.font = text("font");
            // Names starting with "Font" are refused even when font_spec_by_name() knows them, so
            // a scenario uses the size names listed in the message.
            if (!font_spec_by_name(s.font) || s.font.rfind("Font", 0) == 0)
                return fail(node("font"),
                            k + ": font '" + s.font + "' is not one of 16x24, 12x12, 8x12, 8x8");
        }
        if (has("line")) {
            uint64_t line = 0;
            // The division drops a partial line at the bottom. Without a font field this looks up
            // the default in Step, so that default must be a name font_spec_by_name() knows, or
            // the pointer would be null.
            const int lines = Picture::kHeight / font_spec_by_name(s.font)->height;
            const std::string t = text("line");
            // At most two digits are let through, so stoull can neither throw nor overflow.
            // Anything else becomes 0, which is outside the range because lines count from 1.
            const bool digits =
                !t.empty() && t.size() < 3 && std::all_of(t.begin(), t.end(), [](char ch) {
                    return std::isdigit(static_cast<unsigned char>(ch));
                });
            line = digits ? std::stoull(t) : 0;
            if (line == 0 || line > static_cast<uint64_t>(lines))
                return fail(node("line"), k + ": line must be 1 to " + std::to_string(lines) +
                                              " for the " + s.font + " font");
            s.text_line = static_cast<int>(line);
        }
        return true;
    };
    // The common part of the four serial steps. An empty text is refused: it would be found in any
    // output and so would check nothing.
    const auto serial_text = [&] {
        s.text = text("text");
        if (s.text.empty())
            return fail(node("text"), k + ": empty text");
        return port();
    };

    // A CAN frame in candump's text (send-can), or the start of one
    // (wait-can, expect-can: "124#" is any frame with identifier 0x124).
    const auto can_frame = [&](bool whole) {
        std::string t = text("frame");
        // Upper case on both sides makes the comparison independent of how the hex digits were
        // typed: "124#0a" is kept as "124#0A".
        for (auto& c : t)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string why;
        const size_t hash = t.find('#');
        // Text without a '#' is no start of a frame that could be split, so it goes through the
        // full parser, which words the error if it is malformed.
        if (whole || hash == std::string::npos) {
            const auto f = parse_can_frame(t, &why);
            if (!f)
                return fail(node("frame"), k + ": " + why);
            // send-can keeps the parser's own rendering of the frame. The waiting steps keep the
            // text as typed, in upper case, since it serves as a prefix.
            s.text = whole ? can_frame_text(*f) : t;
            return true;
        }
        // For a prefix the identifier must still be complete. "124#0A" is checked as "124#", a
        // frame without data, and the data digits are looked at below.
        if (!parse_can_frame(t.substr(0, hash + 1), &why))
            return fail(node("frame"), k + ": " + why);
        // The digits need not come in pairs: "124#0" is a valid start. An R is accepted directly
        // after the '#' and nowhere else; a lower-case r has become R by now.
        for (size_t i = hash + 1; i < t.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(t[i])) && !(i == hash + 1 && t[i] == 'R'))
                return fail(node("frame"), k + ": '" + t.substr(hash + 1) +
                                               "' is not the start of hex data (or R)");
        s.text = t;
        return true;
    };

    // In each case the && chain stops at the first failure, so the error is about the first thing
    // wrong.
    switch (s.kind) {
    case Kind::SendCan:
        return can_frame(true);
    case Kind::WaitCan:
        return can_frame(false) && timeout(kDefaultTimeout);
    case Kind::ExpectCan:
        return can_frame(false);
    case Kind::Wait:
        return duration("for", s.duration);
    case Kind::WaitSerial:
        return serial_text() && timeout(kDefaultTimeout);
    case Kind::ExpectSerial:
    case Kind::FailSerial:
    case Kind::WriteSerial:
        return serial_text();
    case Kind::Press:
    case Kind::Release:
        return button();
    case Kind::Click:
        // The default must be in place before duration() may replace it. This also means that a
        // zero below can only come from a "for" field, so node("for") exists there.
        s.duration = 100 * kMillisecond;
        if (!button() || (has("for") && !duration("for", s.duration)))
            return false;
        if (s.duration == 0)
            return fail(node("for"), k + ": a click of 0s is no click");
        return true;
    case Kind::SetPin:
        return pin_level(true);
    case Kind::ExpectPin:
        return pin_level(false);
    case Kind::WaitPin:
        return pin_level(false) && timeout(kDefaultTimeout);
    case Kind::SetTemp: {
        std::string why;
        const auto c = run::parse_celsius(text("celsius"), &why);
        if (!c)
            return fail(node("celsius"), k + ": " + why);
        s.number = *c;
        return true;
    }
    case Kind::SetSensor: {
        std::string why;
        const auto fault = parse_sensor_fault(text("fault"), &why);
        if (!fault)
            return fail(node("fault"), k + ": " + why);
        s.fault = *fault;
        return true;
    }
    case Kind::SetPot: {
        std::string why;
        const auto v = run::parse_pot_volts(text("volts"), &why);
        if (!v)
            return fail(node("volts"), k + ": " + why);
        s.number = *v;
        return true;
    }
    case Kind::ExpectText:
        return panel_text();
    case Kind::WaitText:
        return panel_text() && timeout(kDefaultTimeout);
    case Kind::Screenshot: {
        std::string why;
        if (!run::check_extension(text("file"), ".png", why))
            return fail(node("file"), k + ": " + why);
        const auto p = output_path(node("file"), text("file"), k);
        if (!p)
            return false;
        // Recorded when the step is loaded, so a second write to the same file is refused at load
        // time and does not overwrite the first picture during the run.
        if (!written_.insert(*p).second)
            return fail(node("file"), k + ": " + text("file") + " is written by an earlier step");
        s.text = *p;
        return true;
    }
    case Kind::Snapshot: {
        const auto p = output_path(node("file"), text("file"), k);
        if (!p)
            return false;
        if (!written_.insert(*p).second)
            return fail(node("file"), k + ": " + text("file") + " is written by an earlier step");
        s.text = *p;
        return true;
    }
    case Kind::ExpectScreen: {
        s.text = input_path(text("file"));
        std::string why;
        // A FIFO or a device would be read without end (or wait for ever).
        std::error_code ec;
        // A file that does not exist is let through here, and read_png() below gives the reason.
        if (fs::exists(s.text, ec) && !fs::is_regular_file(s.text, ec))
            return fail(node("file"), k + ": " + text("file") + " is not a regular file");
        // The picture is decoded only to prove that it can be; s.text keeps the path and not the
        // pixels.
        if (!read_png(s.text, &why))
            return fail(node("file"), k + ": " + why);
        if (has("max-diff-pixels") &&
            !number("max-diff-pixels", static_cast<uint64_t>(Picture::kWidth * Picture::kHeight),
                    s.max_diff_pixels))
            return false;
        return true;
    }
    case Kind::ExpectMemory: {
        // Equal means both or neither were given, and both cases are wrong.
        if (has("symbol") == has("address"))
            return fail(value, k + " needs a symbol or an address (one of them)");
        uint64_t size = 4;
        // number() allows 0 to 4, and the second test then takes out 0 and 3. Size must be known
        // before the address and value, which are checked against it.
        if (has("size") && (!number("size", 4, size) || (size != 1 && size != 2 && size != 4)))
            return fail(node("size"), k + ": size must be 1, 2 or 4 bytes");
        s.size = static_cast<int>(size);
        if (has("symbol")) {
            s.symbol = text("symbol");
            if (s.symbol.empty())
                return fail(node("symbol"), k + ": empty symbol");
        } else {
            uint64_t a = 0;
            if (!number("address", 0xFFFFFFFFull, a))
                return false;
            // For size 4 the address 0x20000002 leaves a remainder of 2 and is refused; with size
            // 2 it is accepted.
            if (a % static_cast<uint64_t>(s.size) != 0)
                return fail(node("address"), k + ": address is not aligned to its size");
            s.address = static_cast<uint32_t>(a);
        }
        // A value may be written negative; it is compared as the size's
        // two's complement.
        if (!number("value", ~0ull, s.value))
            return false;
        // The mask has the low 8, 16 or 32 bits set. For size 2 it is (1 << 16) - 1 = 0xFFFF.
        const uint64_t mask = s.size == 4 ? 0xFFFFFFFFull : (1ull << (8 * s.size)) - 1;
        // number() has refused an empty text, so there is a first character to look at.
        const bool negative = text("value")[0] == '-';
        const uint64_t magnitude = negative ? ~s.value + 1 : s.value;
        // A negative value may reach half the range and a positive one the whole. For size 1 the
        // mask is 0xFF and the limit (0xFF >> 1) + 1 = 128, so -128 and 255 fit while -129 and 256
        // do not.
        if (negative ? magnitude > (mask >> 1) + 1 : s.value > mask)
            return fail(node("value"), k + ": value " + text("value") + " does not fit in " +
                                           std::to_string(s.size) + " bytes");
        // Cuts the 64-bit two's complement to the size: -128 in one byte becomes 0x80, ready to be
        // compared with an unsigned read.
        s.value &= mask;
        return true;
    }
    case Kind::ExpectNoFault:
    case Kind::InsertSd:
    case Kind::RemoveSd:
    case Kind::UsbSuspend:
    case Kind::UsbResume:
        return true;
    case Kind::ExpectFault:
        s.text = text("handler");
        if (s.text.empty())
            return fail(node("handler"), k + ": empty handler name");
        return timeout(0);
    case Kind::ExpectReset: {
        s.cause = text("cause");
        // The cause is kept as text, so these words are what a comparison has to use as well.
        if (s.cause != "software" && s.cause != "iwdg" && s.cause != "wwdg" && s.cause != "standby")
            return fail(node("cause"), k + ": cause '" + s.cause +
                                           "' is not one of software, iwdg, wwdg, standby");
        return timeout(0);
    }
    case Kind::WaitUsbHid: {
        // Hex bytes, blanks between them optional: "00 00 04 00", "000004".
        std::string hexd;
        for (char c : text("report"))
            if (c != ' ')
                hexd.push_back(c);
        // An odd count of digits would leave half a byte. This check also makes the conversion
        // below unable to throw, since each pair is two hex digits.
        if (hexd.empty() || hexd.size() % 2 ||
            hexd.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(node("report"), k + ": report '" + text("report") +
                                            "' is not hexadecimal bytes (\"00 00 04 00\")");
        for (size_t i = 0; i < hexd.size(); i += 2)
            s.bytes.push_back(static_cast<uint8_t>(std::stoul(hexd.substr(i, 2), nullptr, 16)));
        return timeout(kDefaultTimeout);
    }
    case Kind::UsbDiskRead:
    case Kind::UsbDiskWrite: {
        // Hides the outer number() inside this case. This one is decimal only, has a lower bound
        // too, and writes 32 bits.
        const auto number = [&](const char* key, uint32_t& out, uint32_t least, uint32_t most) {
            const std::string t = text(key);
            char* end = nullptr;
            const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
            // strtoull turns "-1" into a huge value without an error, so the sign is tested
            // separately. A number too long for 64 bits comes back as the largest value, which
            // exceeds most.
            if (t.empty() || *end || t[0] == '-' || v > most || v < least)
                return fail(node(key), k + ": " + key + " '" + t + "' is not a number from " +
                                           std::to_string(least) + " to " + std::to_string(most));
            out = static_cast<uint32_t>(v);
            return true;
        };
        if (!number("lba", s.lba, 0, 0xFFFFFFFF))
            return false;
        // count is a field of usb-disk-read alone; a step without it keeps the default from Step.
        // Zero blocks are refused.
        if (has("count") && !number("count", s.count, 1, 0xFFFF))
            return false;
        if (has("text"))
            s.text = text("text");
        // The text is optional for a read but is the data of a write. The field being required
        // does not stop it from being written as \"\", hence this test.
        if (s.kind == Kind::UsbDiskWrite && s.text.empty())
            return fail(node("text"), k + ": empty text");
        return timeout(kDefaultTimeout);
    }
    case Kind::ExpectExit: {
        const std::string t = text("status");
        char* end = nullptr;
        const unsigned long v = std::strtoul(t.c_str(), &end, 10);
        // The range of an exit status in one byte. *end is not 0 when something follows the
        // digits, as in "1x".
        if (t.empty() || *end || t[0] == '-' || v > 255)
            return fail(node("status"), k + ": status '" + t + "' is not a number from 0 to 255");
        s.value = v;
        return timeout(0);
    }
    }
    return true;
}

} // namespace

// Words a step in one line from its checked fields and not from the YAML, so defaults show as
// well: a plain click reads with its length. It relies on what step_fields() has set for the kind.
std::string Step::describe() const {
    std::string d = keyword;
    switch (kind) {
    case Kind::SendCan:
    case Kind::WaitCan:
    case Kind::ExpectCan:
        return d + " " + text;
    case Kind::Wait:
        return d + " " + run::format_duration(duration);
    case Kind::WaitSerial:
    case Kind::ExpectSerial:
    case Kind::FailSerial:
    case Kind::WriteSerial:
        return d + " " + run::serial_port_name(port) + " " + quote(text);
    case Kind::Press:
    case Kind::Release:
        return d + " " + button;
    case Kind::Click:
        return d + " " + button + " for " + run::format_duration(duration);
    case Kind::SetPin:
        // Three cases: an empty level is a released pin, otherwise the level held.
        return d + " " + pin.name() + " " + (level ? (*level ? "1" : "0") : "released");
    case Kind::ExpectPin:
    case Kind::WaitPin:
        // level is dereferenced without a test, because pin_level(false) refuses "released" and so
        // leaves a value in it for these two kinds.
        return d + " " + pin.name() + " " + (*level ? "1" : "0");
    case Kind::SetTemp: {
        char buf[32];
        // %g drops trailing zeros, so 25.50 reads as 25.5.
        std::snprintf(buf, sizeof buf, "%g", number);
        return d + " " + buf;
    }
    case Kind::SetPot: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g V", number);
        return d + " " + buf;
    }
    case Kind::SetSensor: {
        static const char* const kNames[] = {"present", "absent", "nack-data", "stuck-busy",
                                             "stall"};
        // The number of the fault is the index, so the names must stay in the order of the enum,
        // and a new fault needs a name here.
        return d + " " + kNames[static_cast<int>(fault)];
    }
    case Kind::ExpectText:
    case Kind::WaitText:
        // Lines count from 1, so a text_line of 0 means that the step gave none and the whole
        // panel is meant.
        return d + (text_line ? " line " + std::to_string(text_line) : "") + " " + quote(text);
    case Kind::Screenshot:
    case Kind::Snapshot:
    case Kind::ExpectScreen:
        // Just the file name, since s.text holds the path joined to the directory, which would
        // make the line long.
        return d + " " + fs::path(text).filename().string();
    case Kind::ExpectMemory:
        return d + " " + (symbol.empty() ? std::to_string(address) : symbol);
    case Kind::ExpectNoFault:
    case Kind::InsertSd:
    case Kind::RemoveSd:
        return d;
    case Kind::ExpectFault:
        return d + " " + text;
    case Kind::ExpectReset:
        return d + " " + cause;
    case Kind::ExpectExit:
        return d + " " + std::to_string(value);
    case Kind::WaitUsbHid: {
        std::string h;
        // Two hex digits and the terminating NUL take three of the four bytes.
        char b[4];
        for (uint8_t v : bytes) {
            std::snprintf(b, sizeof b, "%02x", v);
            h += (h.empty() ? "" : " ") + std::string(b);
        }
        return d + " " + h;
    }
    case Kind::UsbDiskRead:
        return d + " " + std::to_string(count) + " block(s) at " + std::to_string(lba) +
               (text.empty() ? "" : " " + quote(text));
    case Kind::UsbDiskWrite:
        return d + " at " + std::to_string(lba) + " " + quote(text);
    case Kind::UsbSuspend:
    case Kind::UsbResume:
        return d;
    }
    return d;
}

// Reads path into a Scenario whose settings start from base, or returns nullopt with one line in
// error. Problems with the file or its YAML are written to error directly; from the Loader on, the
// message comes out of the Loader through failed().
std::optional<Scenario> load(const std::string& path, const run::Setup& base, std::string& error) {
    Scenario sc;
    sc.file = path;
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, and "." stands in for it so that joining paths and
    // comparing directories still work.
    sc.dir = parent.empty() ? "." : parent.string();
    // The default name is the file's without its extension, "boot" for "tests/boot.yaml"; a name
    // key replaces it.
    sc.name = fs::path(path).stem().string();
    std::string text;
    {
        std::error_code ec;
        // Opening a directory as a stream can succeed on some platforms and fail only when it is
        // read, so it is caught first with a clearer message.
        if (fs::is_directory(path, ec)) {
            error = path + ": cannot read the scenario file: it is a directory";
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        // An empty file sets the fail bit on bytes and not on in, so it passes the test below and
        // is refused later, as not being a map.
        if (in)
            bytes << in.rdbuf();
        if (!in || in.bad()) {
            error = path + ": cannot read the scenario file";
            return std::nullopt;
        }
        text = bytes.str();
    }
    // YAML is Unicode text: bytes that are not UTF-8, and NUL (which would
    // cut a path or a text short where it is used), are refused where they
    // are rather than read as something else.
    if (const auto bad = invalid_text(text)) {
        error = path + ":" + std::to_string(bad->line) + ": " + bad->what;
        return std::nullopt;
    }
    YAML::Node root;
    try {
        // LoadAll and not Load, which would read the first document and silently ignore the
        // others.
        const auto documents = YAML::LoadAll(text);
        if (documents.size() > 1) {
            error = path + ":" + std::to_string(documents[1].Mark().line + 1) +
                    ": a second YAML document; a scenario file holds one (no '---' between "
                    "scenarios: give each its own file)";
            return std::nullopt;
        }
        // With no document in the file root stays null and fails the map test below.
        if (!documents.empty())
            root = documents[0];
    } catch (const YAML::Exception& e) {
        error = path + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg;
        return std::nullopt;
    }
    Loader l(path, sc.dir);
    const auto failed = [&] {
        error = l.error();
        return std::nullopt;
    };
    if (!root.IsMap()) {
        l.fail_line(root.IsDefined() && !root.IsNull() ? root.Mark().line + 1 : 1,
                    "a scenario is a map with name, board and steps");
        return failed();
    }
    // The caller's settings come first and the board map is applied over them, so a setting the
    // scenario does not mention keeps the caller's value.
    sc.setup = base;
    // A scenario runs as long as its steps take.
    sc.setup.run_for = run::kMaxDuration;
    std::set<std::string> seen;
    bool have_steps = false;
    for (const auto& kv : root) {
        const std::string key = kv.first.Scalar();
        // Without this test a second board or steps key would be added onto the first, since both
        // go into the same Scenario.
        if (!seen.insert(key).second) {
            l.fail(kv.first, key + " is given twice");
            return failed();
        }
        if (key == "name") {
            auto n = l.scalar(kv.second, "name");
            if (!n)
                return failed();
            if (n->empty()) {
                l.fail(kv.second, "empty name");
                return failed();
            }
            sc.name = *n;
        } else if (key == "timeout") {
            auto t = l.scalar(kv.second, "timeout");
            if (!t)
                return failed();
            std::string why;
            sc.timeout = run::parse_duration(*t, &why);
            // sc.timeout is empty after a failed parse. Zero parses but would end the scenario
            // before its first step, so it is refused with its own message.
            if (!sc.timeout || *sc.timeout == 0) {
                l.fail(kv.second, "timeout: " + (sc.timeout ? "must be longer than 0" : why));
                return failed();
            }
        } else if (key == "board") {
            if (!l.board(kv.second, sc.setup))
                return failed();
        } else if (key == "steps") {
            have_steps = true;
            // An empty list is refused because a scenario without steps would pass without
            // checking anything.
            if (!kv.second.IsSequence() || kv.second.size() == 0) {
                l.fail(kv.second, "steps must be a list of at least one step");
                return failed();
            }
            for (const auto& n : kv.second) {
                auto s = l.step(n);
                if (!s)
                    return failed();
                if (s->kind == Kind::SendCan) {
                    // The peer is there to send it, unless the board says no.
                    if (sc.setup.can_peer == false) {
                        l.fail(n, "send-can needs the other node on the bus (board: can-peer: "
                                  "no)");
                        return failed();
                    }
                    // Marks the setup as having frames to send, which is known only from the steps
                    // and not from the board map.
                    sc.setup.can_sends = true;
                }
                sc.steps.push_back(std::move(*s));
            }
        } else {
            l.fail(kv.first, "unknown key '" + key + "' (name, timeout, board, steps)");
            return failed();
        }
    }
    // Reported separately from an empty list: here the key itself is absent, so there is no node
    // to take a line from.
    if (!have_steps) {
        l.fail_line(1, "no steps");
        return failed();
    }
    return sc;
}

// Names the two pictures for an expect-screen step from its reference: "ref/menu.png" gives
// "ref/menu.actual.png" and "ref/menu.diff.png" in the same directory. A reference may lie outside
// the scenario's directory; the pictures then go into that directory itself.
MismatchPictures mismatch_pictures(const Scenario& sc, const Step& s) {
    const fs::path ref_path(s.text);
    fs::path dir = ref_path.parent_path();
    std::error_code ec;
    // Both directories are made absolute and resolved first, so that a symlink or a relative
    // spelling does not hide where the reference lies.
    const auto rel = fs::weakly_canonical(fs::absolute(dir, ec), ec)
                         .lexically_relative(fs::weakly_canonical(fs::absolute(sc.dir, ec), ec));
    // An empty result means no relation could be found, and it is treated like a directory
    // outside. A reference directly in the scenario's directory gives "." and stays there.
    if (rel.empty() || *rel.begin() == "..")
        dir = sc.dir;
    return {(dir / (ref_path.stem().string() + ".actual.png")).string(),
            (dir / (ref_path.stem().string() + ".diff.png")).string()};
}

// Appends to paths and does not clear it, so the lists of several scenarios can be gathered in one
// object. Each entry pairs a description, with file and line for a step, with the path.
void add_paths(const Scenario& sc, const std::string& image, run::RunPaths& paths) {
    const run::RunPaths board = run::setup_paths(sc.setup, image);
    paths.inputs.push_back({"the scenario file", sc.file});
    paths.inputs.insert(paths.inputs.end(), board.inputs.begin(), board.inputs.end());
    for (const auto& s : sc.steps) {
        const std::string at = sc.file + ":" + std::to_string(s.line) + ": " + s.keyword;
        if (s.kind == Kind::ExpectScreen)
            paths.inputs.push_back({"the reference of " + at, s.text});
    }
    for (const auto& o : board.outputs)
        paths.outputs.push_back({sc.file + ": board: " + o.what.substr(2), o.path});
    std::set<std::string> references; // two steps with one reference write one pair
    for (const auto& s : sc.steps) {
        const std::string at = sc.file + ":" + std::to_string(s.line) + ": " + s.keyword;
        if (s.kind == Kind::Screenshot || s.kind == Kind::Snapshot)
            paths.outputs.push_back({at, s.text});
        // insert() reports whether the reference is new. Without it the same pair would be listed
        // twice and look like two outputs going to one file.
        if (s.kind == Kind::ExpectScreen && references.insert(s.text).second) {
            const auto m = mismatch_pictures(sc, s);
            paths.outputs.push_back({at + " (the actual picture)", m.actual});
            paths.outputs.push_back({at + " (the difference)", m.diff});
        }
    }
}

// Checks what load() cannot, as it has no firmware image: that each symbol named by expect-memory
// exists and that each font used by a text step can be had from the image. It stops at the first
// problem.
bool check_against_image(const Scenario& sc, run::Run& run, std::string& error) {
    for (const auto& s : sc.steps) {
        const std::string at = sc.file + ":" + std::to_string(s.line) + ": " + s.keyword + ": ";
        // A step with an address has an empty symbol and needs no lookup.
        if (s.kind == Kind::ExpectMemory && !s.symbol.empty() &&
            !run.board().image().symbol(s.symbol)) {
            error = at + "no symbol '" + s.symbol + "' in " + run.image_path();
            return false;
        }
        if (s.kind == Kind::ExpectText || s.kind == Kind::WaitText) {
            try {
                // Called for its exception alone; the result is not used. Catching it here gives
                // the message the step's file and line.
                run.board().image_font(s.font);
            } catch (const std::exception& e) {
                error = at + "font " + s.font + ": " + e.what();
                return false;
            }
        }
    }
    return true;
}

} // namespace sim::scenario
