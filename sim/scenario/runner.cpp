/*
 * Plays a scenario's steps in order against one run of the simulated board and records a result
 * for each of them. Executor::execute acts on a step: some change or inspect the board at once,
 * others describe what they wait for and let virtual time pass through go, which adds the
 * scenario's timeout and the forbidden serial texts. The cursors and claimed resets kept in the
 * Executor make steps depend on those before them, since a wait looks past what an earlier wait
 * matched. After the first failure or a stop from outside, the remaining steps are recorded as
 * skipped.
 */
#include "sim/scenario/runner.h"

#include "sim/core/snapshot.h"
#include "sim/output/png_writer.h"
#include "sim/run/last_words.h"
#include "sim/run/report.h"
#include "sim/run/stop_signals.h"
#include "sim/scenario/picture_file.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace sim::scenario {

namespace fs = std::filesystem;
using Kind = Step::Kind;
using Stop = run::Run::Stop;

namespace {

// Text as it may appear in one line of a report: control characters
// escaped, the last `keep` characters only.
std::string shown(const std::string& text, size_t keep = 80) {
    // The text is escaped first and cut afterwards, so keep counts escaped characters: a "\n" uses
    // two of them. The end is kept because the latest output tells most about a failure.
    std::string s;
    for (unsigned char c : text) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c == '\t')
            s += "\\t";
        else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        } else
            s.push_back(static_cast<char>(c));
    }
    if (s.size() > keep)
        s = "..." + s.substr(s.size() - keep);
    return "\"" + s + "\"";
}

// size is in bytes and sets the least number of digits: hex(0x1F, 2) gives "0x001F".
std::string hex(uint64_t v, int size) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", size * 2, static_cast<unsigned long long>(v));
    return buf;
}

// Maps the board's description of a reset to the word an expect-reset step uses. The first match
// wins, and a cause that names none of the three counts as "software".
const char* reset_cause_word(const std::string& cause) {
    if (cause.find("IWDG") != std::string::npos)
        return "iwdg";
    if (cause.find("WWDG") != std::string::npos)
        return "wwdg";
    if (cause.find("Standby") != std::string::npos)
        return "standby";
    return "software";
}

// One Executor serves one whole scenario, because its cursors, armed texts and claims carry over
// from step to step. It keeps references, so the scenario and the run must outlive it.
class Executor {
public:
    // The timeout becomes an absolute virtual time, counted from the construction. Without one the
    // limit is kNever, so go can take the minimum without a special case.
    Executor(const Scenario& sc, run::Run& r)
        : sc_(sc), run_(r), limit_(sc.timeout ? r.now() + *sc.timeout : VirtualClock::kNever) {}

    // True if the step passed; else `message` says why.
    bool execute(const Step& s, std::string& message);
    // A fail-serial text has been sent: the failure, else empty.
    std::string forbidden_found() const {
        // The search starts at the offset noted when the text was armed, so earlier output does
        // not count. A keyword starting with "--" came from the command line and has no scenario
        // line to name.
        for (const auto& f : forbidden_)
            if (sent(f.port).find(f.text, f.from) != std::string::npos)
                return "found " + shown(f.text) + " on " + run::serial_port_name(f.port) + " (" +
                       f.keyword +
                       (f.keyword.rfind("--", 0) == 0 ? "" : ", line " + std::to_string(f.line)) +
                       ")";
        return {};
    }
    // The scenario's timeout cut the step short.
    bool past_limit() const { return run_.now() >= limit_; }
    // Reads the timeout without testing it, so it may be called only when the scenario has one.
    std::string limit_text() const {
        return "the scenario's timeout of " + run::format_duration(*sc_.timeout);
    }

private:
    // Needs a lockup to be present, since it dereferences it.
    std::string lockup_text() {
        return "the core " + run::lockup_message(run_.board(), *run_.lockup());
    }
    // Runs for a step that must not end in a lockup.
    bool wait_ok(Stop stop, std::string& message, const std::string& expected) {
        // Sorts out the stops that end the run for good. The others, a passed deadline and a
        // forbidden text among them, return true without a message, so a caller that waited for a
        // condition must still compare stop with Stop::Met.
        if (stop == Stop::Lockup) {
            message = "expected " + expected + ", found " + lockup_text();
            return false;
        }
        if (stop == Stop::Failed) {
            message = "expected " + expected + ", found the run stopped by " +
                      run::failure_message(run_.board());
            return false;
        }
        if (stop == Stop::Exited) {
            message = "expected " + expected + ", found the program exited with status " +
                      std::to_string(*run_.board().machine().exit_status()) + " (semihosting)";
            return false;
        }
        return true;
    }
    // Says what the panel shows instead of the wanted text. text_line counts from 1, and 0 means
    // that the step named no line; the non-empty lines are then joined with " | ".
    std::string panel_found(const Step& s, const std::vector<std::string>& lines) {
        if (s.text_line) {
            const std::string& l = lines[static_cast<size_t>(s.text_line - 1)];
            return l.empty() ? "nothing on line " + std::to_string(s.text_line) : shown(l);
        }
        std::string all;
        for (const auto& l : lines)
            if (!l.empty())
                all += (all.empty() ? "" : " | ") + l;
        return all.empty() ? "a panel without text" : shown(all, 200);
    }
    bool panel_holds(const Step& s) {
        // The panel is read anew on each call, so this can serve as a wait condition. The text
        // must lie within one line; a match across two lines does not count.
        const auto lines = run_.panel_text(s.font);
        if (s.text_line)
            return lines[static_cast<size_t>(s.text_line - 1)].find(s.text) != std::string::npos;
        for (const auto& l : lines)
            if (l.find(s.text) != std::string::npos)
                return true;
        return false;
    }
    std::string where_text(const Step& s) {
        return shown(s.text) + (s.text_line ? " on line " + std::to_string(s.text_line) : "");
    }
    // How many resets no expect-reset has claimed, kept or not.
    uint64_t unclaimed_count() const { return run_.board().reset_count() - claimed_.size(); }
    // Resets that no expect-reset has claimed yet, of those the board keeps
    // (indices into Board::resets()).
    std::vector<size_t> unclaimed_resets() {
        // Claims are compared by the record's number and not by its index, since the board may not
        // keep all its records.
        std::vector<size_t> out;
        const auto& all = run_.board().resets();
        for (size_t i = 0; i < all.size(); ++i)
            if (std::find(claimed_.begin(), claimed_.end(), all[i].number) == claimed_.end())
                out.push_back(i);
        return out;
    }

    // A mass-storage command through the host's driver, once the driver
    // has the disk (READ CAPACITY answered), within the step's timeout.
    bool disk_step(const Step& s, std::string& message) {
        UsbHost& host = run_.board().usb_host();
        // One deadline covers both waits below. If a step of 5 s spends 2 s until the driver has
        // the disk, the command has 3 s left.
        const Picoseconds deadline = run_.now() + s.duration;
        const std::string what = s.describe();
        run::Run::Condition bound;
        bound.usb = true;
        // The block size must be known as well: a write divides by it when it pads the data.
        bound.holds = [&] { return host.msc_bound() && host.msc_block_size() != 0; };
        Stop stop = go(&bound, deadline);
        if (stop != Stop::Met) {
            // A lockup, a failure or an exit is the better explanation, so it is reported before
            // the missing device.
            if (!wait_ok(stop, message, "a USB mass-storage device"))
                return false;
            message = "expected a USB mass-storage device within " +
                      run::format_duration(s.duration) + ", found the USB host " +
                      UsbHost::to_string(host.state()) +
                      (host.state() == UsbHost::State::Configured ? " without one" : "");
            return false;
        }
        // The command may outlive the step (a time-out): what it leaves is
        // shared with it.
        auto result = std::make_shared<std::optional<UsbHost::MscResult>>();
        // The callback may run after this function has returned, so it captures the shared result
        // and the run, but no local by reference. The result is stored before the run is told, so
        // that a check made on that event finds it.
        auto done = [result, run = &run_](const UsbHost::MscResult& r) {
            *result = r;
            run->usb_event();
        };
        if (s.kind == Kind::UsbDiskRead) {
            host.msc_read(s.lba, static_cast<uint16_t>(s.count), done);
        } else {
            const uint32_t bs = host.msc_block_size();
            std::vector<uint8_t> data(s.text.begin(), s.text.end());
            // Rounds up to whole blocks and fills with zeros. With 512-byte blocks, 5 bytes become
            // 512 and 513 become 1024.
            data.resize((data.size() + bs - 1) / bs * bs, 0);
            host.msc_write(s.lba, std::move(data), done);
        }
        run::Run::Condition finished;
        finished.usb = true;
        finished.holds = [&] { return result->has_value(); };
        stop = go(&finished, deadline);
        if (stop != Stop::Met) {
            if (!wait_ok(stop, message, what))
                return false;
            message = "expected " + what + " to end within " + run::format_duration(s.duration) +
                      ", found it still running";
            return false;
        }
        // The first star opens the shared pointer, the second the optional. Stop::Met guarantees
        // that the optional has a value.
        const UsbHost::MscResult& r = **result;
        if (!r.ok) {
            message = what + " failed: " + r.error;
            return false;
        }
        // A read without an expected text passes as soon as the command succeeds. head takes no
        // more than the data holds, so data that is too short compares unequal.
        if (s.kind == Kind::UsbDiskRead && !s.text.empty()) {
            const auto head = [&](size_t n) {
                return std::string(r.data.begin(),
                                   r.data.begin() + static_cast<long>(std::min(r.data.size(), n)));
            };
            if (head(s.text.size()) != s.text) {
                // What the block starts with, without the zeros after it.
                std::string found = head(std::max<size_t>(s.text.size(), 32));
                // Padding would otherwise fill the message with \x00.
                while (!found.empty() && found.back() == '\0')
                    found.pop_back();
                message = "expected the data to start with " + shown(s.text) + ", found " +
                          shown(found, 200);
                return false;
            }
        }
        return true;
    }

    // Every step that lets the board run goes through here: the scenario's
    // timeout bounds it, and a fail-serial text ends it (Stop::Paused).
    Stop go(const run::Run::Condition* c, Picoseconds deadline) {
        deadline = std::min(deadline, limit_);
        // With nothing forbidden the caller's condition goes to the run unchanged, or the run
        // simply goes on to the deadline if there is none.
        if (forbidden_.empty())
            return c ? run_.run_until(*c, deadline) : run_.run_to(deadline);
        // Starts from a copy of the caller's condition, so its other settings stay in force, and
        // replaces the test by "forbidden text found, or the caller's own test holds". The
        // caller's condition is used through a pointer and must live until run_until returns.
        run::Run::Condition both;
        if (c)
            both = *c;
        both.holds = [this, c] { return !forbidden_found().empty() || (c && c->holds()); };
        // Output on an armed port must also lead to a check, whatever the step itself waits for.
        // Port 3 sets bit 3, 0x08.
        for (const auto& f : forbidden_)
            both.serial_mask |= 1u << f.port;
        const Stop stop = run_.run_until(both, deadline);
        // If both became true together, the forbidden text wins. Paused is not Met, so a waiting
        // step does not count as fulfilled, and wait_ok lets it pass, which leaves the final
        // message to run().
        return stop == Stop::Met && !forbidden_found().empty() ? Stop::Paused : stop;
    }
    Stop go_for(Picoseconds d) { return go(nullptr, run_.now() + d); }

    struct Forbidden {
        int port;
        std::string text;
        size_t from; // what the port had sent when the step armed it
        int line;
        std::string keyword; // fail-serial, or --fail-serial on the command line
    };
    // Entries are added and not removed, so a text stays forbidden until the scenario ends.
    std::vector<Forbidden> forbidden_;
    const Scenario& sc_;
    run::Run& run_;
    // An absolute virtual time, not a length.
    Picoseconds limit_;
    size_t hid_cursor_ = 0; // wait-usb-hid: reports from here on are new
    // Indexed by the port number itself, so element 0 is unused. An element is the offset behind
    // the last wait-serial match on that port.
    std::array<size_t, run::kLastPort + 1> serial_cursor_{};
    // What a port sent so far (the semihosting console too).
    const std::string& sent(int port) const {
        return port == run::kSemihostingPort ? run_.semihosting_text() : run_.serial_text(port);
    }
    std::vector<uint64_t> claimed_; // ResetRecord::number of each reset claimed
    size_t can_cursor_ = 0; // CAN frames before it were matched by a wait-can
    // The board's frames from `from` on, for a report.
    std::string can_sent(size_t from) const {
        // Frames that did not come from the board are left out, so a scenario's own send-can steps
        // do not show up as its output.
        std::string out;
        const auto& frames = run_.can_frames();
        for (size_t i = from; i < frames.size(); ++i)
            if (frames[i].from_board)
                out += (out.empty() ? "" : ", ") + can_frame_text(frames[i].frame);
        return out.empty() ? "none" : out;
    }
};

// On failure message reads "expected ..., found ..."; run() later puts the file, line and time
// around it. A true result is not final: run() still fails the step if a forbidden text was sent.
bool Executor::execute(const Step& s, std::string& message) {
    switch (s.kind) {
    case Kind::Wait: {
        const std::string expected = "the run to go on for " + run::format_duration(s.duration);
        const Picoseconds end = run_.now() + s.duration;
        if (!wait_ok(go(nullptr, end), message, expected))
            return false;
        // The end was not reached and wait_ok found nothing wrong, so the timeout may have cut the
        // wait. At 5 s, a wait of 10 s under a limit of 12 s stops at 12 instead of 15. If a
        // forbidden text ended it, the limit is not reached and run() reports the text.
        if (run_.now() < end && past_limit()) {
            message = "expected " + expected + ", found " + limit_text();
            return false;
        }
        return true;
    }
    case Kind::FailSerial:
        // Notes how much the port has sent so far, so that just later output can trigger it.
        forbidden_.push_back({s.port, s.text, sent(s.port).size(), s.line, s.keyword});
        return true;
    case Kind::WaitSerial: {
        const int port = s.port;
        size_t& cursor = serial_cursor_[static_cast<size_t>(port)];
        run::Run::Condition c;
        c.serial_port = port;
        // The search starts behind the last match and not at the present end, so text that came
        // between two wait-serial steps still counts.
        c.holds = [&] { return sent(port).find(s.text, cursor) != std::string::npos; };
        const std::string expected = shown(s.text) + " on " + run::serial_port_name(port) +
                                     " within " + run::format_duration(s.duration);
        const Stop stop = go(&c, run_.now() + s.duration);
        if (stop == Stop::Met) {
            // Moves behind the match: "OK" found at offset 10 sets the cursor to 12, and a second
            // wait for "OK" needs another one. A failed wait leaves the cursor where it was.
            cursor = sent(port).find(s.text, cursor) + s.text.size();
            return true;
        }
        if (!wait_ok(stop, message, expected))
            return false;
        message = "expected " + expected + ", found " +
                  (sent(port).size() > cursor ? shown(sent(port).substr(cursor)) : "nothing new");
        return false;
    }
    case Kind::ExpectSerial: {
        // Looks through all the port has sent since the run began and neither uses nor moves the
        // wait-serial cursor.
        const std::string& text = sent(s.port);
        if (text.find(s.text) != std::string::npos)
            return true;
        message = "expected " + shown(s.text) + " in what " + run::serial_port_name(s.port) +
                  " sent, found " + (text.empty() ? "nothing sent" : shown(text));
        return false;
    }
    case Kind::WriteSerial:
        run_.send_serial(s.port, s.text);
        return true;
    case Kind::SendCan:
        // The parse result is dereferenced untested, so the step's text must already be a valid
        // frame.
        run_.send_can(*parse_can_frame(s.text));
        return true;
    case Kind::WaitCan: {
        const auto& frames = run_.can_frames();
        size_t found = 0;
        run::Run::Condition c;
        c.can = true;
        // A frame matches when its text starts with the step's text, so an identifier alone or the
        // first data bytes are enough.
        c.holds = [&] {
            for (size_t i = can_cursor_; i < frames.size(); ++i)
                if (frames[i].from_board && can_frame_text(frames[i].frame).rfind(s.text, 0) == 0) {
                    found = i;
                    return true;
                }
            return false;
        };
        const std::string expected = "a CAN frame " + shown(s.text) + "... from the board within " +
                                     run::format_duration(s.duration);
        const Stop stop = go(&c, run_.now() + s.duration);
        if (stop == Stop::Met) {
            // Frames passed over before the match are used up too: a match at index 4 sets the
            // cursor to 5, and a later wait-can does not see frames 0 to 4.
            can_cursor_ = found + 1;
            return true;
        }
        if (!wait_ok(stop, message, expected))
            return false;
        message = "expected " + expected + ", found " + can_sent(can_cursor_);
        return false;
    }
    case Kind::ExpectCan:
        // Searches all frames from the start, including those a wait-can already matched.
        for (const auto& f : run_.can_frames())
            if (f.from_board && can_frame_text(f.frame).rfind(s.text, 0) == 0)
                return true;
        message =
            "expected a CAN frame " + shown(s.text) + "... from the board, found " + can_sent(0);
        return false;
    case Kind::Press:
    case Kind::Release:
        run_.set_button(s.button, s.kind == Kind::Press);
        return true;
    case Kind::Click: {
        run_.set_button(s.button, true);
        const Stop stop = go_for(s.duration);
        // The button is let go before the stop is judged, so it does not stay pressed when the
        // click was cut short.
        run_.set_button(s.button, false);
        return wait_ok(stop, message, "the click to last " + run::format_duration(s.duration));
    }
    case Kind::SetPin:
        run_.drive_pin(s.pin, s.level);
        return true;
    case Kind::ExpectPin:
    case Kind::WaitPin: {
        // Both pin steps need a level; it is dereferenced untested.
        const bool want = *s.level;
        const std::string expected =
            s.pin.name() + " at " + (want ? "1" : "0") +
            (s.kind == Kind::WaitPin ? " within " + run::format_duration(s.duration) : "");
        if (s.kind == Kind::WaitPin) {
            run::Run::Condition c;
            c.pin_port = s.pin.port;
            // One bit per pin: pin 5 gives 0x0020.
            c.pin_mask = static_cast<uint16_t>(1u << s.pin.pin);
            c.holds = [&] { return run_.pin_high(s.pin) == want; };
            const Stop stop = go(&c, run_.now() + s.duration);
            if (stop == Stop::Met)
                return true;
            if (!wait_ok(stop, message, expected))
                return false;
        } else if (run_.pin_high(s.pin) == want) {
            return true;
        }
        // A pin reads either high or not, so what was found is the opposite of what was wanted.
        message = "expected " + expected + ", found " + (want ? "0" : "1");
        return false;
    }
    case Kind::SetTemp:
        run_.set_temperature(s.number);
        return true;
    case Kind::SetSensor:
        run_.set_sensor(s.fault);
        return true;
    case Kind::SetPot:
        run_.set_pot(s.number);
        return true;
    case Kind::ExpectText:
        if (panel_holds(s))
            return true;
        message =
            "expected " + where_text(s) + ", found " + panel_found(s, run_.panel_text(s.font));
        return false;
    case Kind::WaitText: {
        // The text may already be on the panel when the step starts; the condition tests what is
        // shown, not what has changed.
        run::Run::Condition c;
        c.panel = true;
        c.holds = [&] { return panel_holds(s); };
        const std::string expected = where_text(s) + " within " + run::format_duration(s.duration);
        const Stop stop = go(&c, run_.now() + s.duration);
        if (stop == Stop::Met)
            return true;
        if (!wait_ok(stop, message, expected))
            return false;
        // The panel is read again here, so the message shows its state at the end of the wait.
        message = "expected " + expected + ", found " + panel_found(s, run_.panel_text(s.font));
        return false;
    }
    case Kind::Screenshot: {
        std::string why;
        if (write_png(s.text, run_.board().screen(), &why))
            return true;
        message = "expected to write " + s.text + ", found " + why;
        return false;
    }
    case Kind::Snapshot:
        // A snapshot that cannot be taken or written throws. Catching it here makes it an ordinary
        // failed step with a message.
        try {
            run_.board().save_snapshot().write_file(s.text);
            return true;
        } catch (const SnapshotError& e) {
            message = "expected to write " + s.text + ", found " + e.what();
            return false;
        }
    case Kind::ExpectScreen: {
        std::string why;
        const auto ref = read_png(s.text, &why);
        // A missing or unreadable reference fails the step; it is not created from the present
        // panel.
        if (!ref) {
            message = "expected a reference picture, found " + why;
            return false;
        }
        const Picture actual = run_.board().screen();
        const uint64_t diff = count_differences(*ref, actual);
        // The limit is inclusive: with the limit at 0 the pictures must be equal, with 10 ten
        // differing pixels still pass.
        if (diff <= s.max_diff_pixels)
            return true;
        const fs::path ref_path(s.text);
        const auto pictures = mismatch_pictures(sc_, s);
        const fs::path actual_path = pictures.actual;
        const fs::path diff_path = pictures.diff;
        std::string written = "; wrote " + actual_path.string() + " and " + diff_path.string();
        // If the first picture cannot be written, the second is not tried, and the reason takes
        // the place of the file names. The step fails for the mismatch in either case.
        if (!write_png(actual_path.string(), actual, &why) ||
            !write_png(diff_path.string(), difference_picture(*ref, actual), &why))
            written = "; " + why;
        message = "expected the panel to match " + ref_path.filename().string() + " (at most " +
                  std::to_string(s.max_diff_pixels) + " pixels differing), found " +
                  std::to_string(diff) + " pixels differing" + written;
        return false;
    }
    case Kind::ExpectMemory: {
        // A symbol is looked up when the step runs and takes precedence over a numeric address.
        const uint32_t a = s.symbol.empty() ? s.address : run_.board().address_of(s.symbol);
        uint64_t v = 0;
        // Sizes are in bytes; whatever is not 1 or 2 is read as a 32-bit word.
        if (s.size == 1)
            v = run_.board().read_u8(a);
        else if (s.size == 2)
            v = run_.board().read_u16(a);
        else
            v = run_.board().read_u32(a);
        if (v == s.value)
            return true;
        const std::string what = s.symbol.empty() ? hex(a, 4) : s.symbol + " (" + hex(a, 4) + ")";
        message = "expected " + what + " = " + hex(s.value, s.size) + " (" +
                  std::to_string(s.value) + "), found " + hex(v, s.size) + " (" +
                  std::to_string(v) + ")";
        return false;
    }
    case Kind::InsertSd:
    case Kind::RemoveSd:
        if (run_.board().set_sd_inserted(s.kind == Kind::InsertSd))
            return true;
        message = "there is no SD card: the board section gives no sd image";
        return false;
    case Kind::ExpectNoFault: {
        // A lockup is reported before resets. Resets claimed by an earlier expect-reset were
        // wanted and do not count here.
        if (run_.lockup()) {
            message = "expected no fault, found " + lockup_text();
            return false;
        }
        const auto extra = unclaimed_resets();
        if (extra.empty())
            return true;
        std::vector<Board::ResetRecord> records;
        for (size_t i : extra)
            records.push_back(run_.board().resets()[i]);
        // The records cover just the resets the board kept, so the full number is passed along
        // with them.
        message = "expected no reset, found " + run::resets_summary(records, unclaimed_count());
        return false;
    }
    case Kind::ExpectFault: {
        const auto matches = [&] {
            const auto& l = run_.lockup();
            // The step may name the handler in full, without its "_Handler" ending, or give a part
            // of the fault's description.
            if (l)
                return l->handler == s.text || l->handler == s.text + "_Handler" ||
                       l->fault.find(s.text) != std::string::npos;
            // strict: the run ends on the fault itself, before any lockup.
            const auto& f = run_.board().machine().failure();
            // The failure text is searched for the bare fault name, so the ending of 8 characters
            // is cut: "HardFault_Handler" becomes "HardFault".
            std::string name = s.text;
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "_Handler") == 0)
                name.resize(name.size() - 8);
            return f && f->rfind("fault: ", 0) == 0 && f->find(name) != std::string::npos;
        };
        // The stop is ignored on purpose: a lockup is what the step hopes for, and matches()
        // judges the state afterwards. With a lockup already present there is nothing to wait for.
        if (!run_.lockup() && s.duration > 0)
            go_for(s.duration);
        if (matches())
            return true;
        message = "expected the core to lock up in " + s.text +
                  (s.duration ? " within " + run::format_duration(s.duration) : "") + ", found " +
                  (run_.lockup() ? lockup_text() : "it running");
        return false;
    }
    case Kind::ExpectReset: {
        const auto find = [&]() -> std::optional<size_t> {
            // Takes the oldest kept reset with the right cause that is still unclaimed, so resets
            // of other causes in between do not matter.
            for (size_t i : unclaimed_resets())
                if (s.cause == reset_cause_word(run_.board().resets()[i].cause))
                    return i;
            return std::nullopt;
        };
        // A reset that came before this step satisfies it without a wait.
        if (!find() && s.duration > 0) {
            run::Run::Condition c;
            c.holds = [&] { return find().has_value(); };
            go(&c, run_.now() + s.duration);
        }
        if (const auto i = find()) {
            // A claimed reset serves one expect-reset, so two watchdog resets need two steps. It
            // also stops counting for expect-no-fault.
            claimed_.push_back(run_.board().resets()[*i].number);
            return true;
        }
        std::vector<Board::ResetRecord> records;
        for (size_t i : unclaimed_resets())
            records.push_back(run_.board().resets()[i]);
        message = "expected a " + s.cause + " reset" +
                  (s.duration ? " within " + run::format_duration(s.duration) : "") + ", found " +
                  (records.empty() ? "none" : run::resets_summary(records, unclaimed_count()));
        return false;
    }
    case Kind::WaitUsbHid: {
        const auto& reports = run_.hid_reports();
        // Returns the index plus one, so that 0 can mean "none". This is also the new cursor: a
        // match at index 3 gives 4. The report must equal the step's bytes in full, length
        // included.
        const auto found = [&] {
            for (size_t i = hid_cursor_; i < reports.size(); ++i)
                if (reports[i] == s.bytes)
                    return i + 1;
            return size_t{0};
        };
        run::Run::Condition c;
        c.usb = true;
        c.holds = [&] { return found() != 0; };
        // Cuts the keyword and the blank behind it from the description, which leaves the report's
        // bytes.
        const std::string expected = "the HID report " + s.describe().substr(s.keyword.size() + 1) +
                                     " within " + run::format_duration(s.duration);
        const Stop stop = go(&c, run_.now() + s.duration);
        if (stop == Stop::Met) {
            // found searches from the old cursor and so finds the same report again before the
            // cursor moves past it.
            hid_cursor_ = found();
            return true;
        }
        if (!wait_ok(stop, message, expected))
            return false;
        message = "expected " + expected + ", found " +
                  (reports.size() > hid_cursor_
                       ? std::to_string(reports.size() - hid_cursor_) + " other report(s)"
                       : "no report");
        return false;
    }
    case Kind::UsbDiskRead:
    case Kind::UsbDiskWrite:
        return disk_step(s, message);
    case Kind::UsbSuspend:
    case Kind::UsbResume:
        run_.board().usb_host().suspend(s.kind == Kind::UsbSuspend);
        return true;
    case Kind::ExpectExit: {
        const auto& status = run_.board().machine().exit_status();
        if (!status && s.duration > 0) {
            run::Run::Condition c;
            c.holds = [] { return false; }; // until the program exits (or the timeout)
            const Stop stop = go(&c, run_.now() + s.duration);
            // Here an exit is the wanted end, so Stop::Exited must not go to wait_ok, which would
            // call it a failure. The status is compared below.
            if (stop == Stop::Lockup || stop == Stop::Failed)
                return wait_ok(stop, message,
                               "the program to exit with status " + std::to_string(s.value));
        }
        if (status && static_cast<uint64_t>(*status) == s.value)
            return true;
        message = "expected the program to exit with status " + std::to_string(s.value) +
                  (s.duration ? " within " + run::format_duration(s.duration) : "") + ", found " +
                  (status ? "status " + std::to_string(*status) : "it still running");
        return false;
    }
    }
    // Reached just by a kind without a case above.
    return true;
}

} // namespace

Result run(const Scenario& sc, run::Run& r) {
    Result res;
    res.name = sc.name;
    res.file = sc.file;
    // Created before the first step, so the scenario's timeout counts from here and not from the
    // start of the run.
    Executor ex(sc, r);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& s = sc.steps[i];
        StepResult sr;
        sr.description = s.describe();
        sr.number = static_cast<int>(i + 1);
        sr.line = s.line;
        sr.keyword = s.keyword;
        sr.start = sr.end = r.now();
        // Steps after the end are still recorded, so the report lists the whole scenario. The
        // reason stays empty after a plain failure, and the JUnit writer then puts in its own
        // words.
        if (!res.passed) {
            sr.skipped = true;
            sr.skip_reason = res.stopped ? res.failure : "";
            res.steps.push_back(sr);
            continue;
        }
        // If the run was stopped between two steps, the step is not begun; the test below then
        // marks it as not run.
        if (!r.stopped())
            sr.passed = ex.execute(s, sr.message);
        sr.end = r.now();
        // Tested again because the stop may come while the step runs. It overrides the step's
        // result, even a pass, since a step cut short from outside says nothing about the
        // firmware.
        if (r.stopped()) {
            char when[32];
            std::snprintf(when, sizeof when, "%.6f", to_seconds(sr.end));
            res.passed = false;
            res.stopped = true;
            res.failure = std::string("not run: boardsim was stopped by ") +
                          (run::stop_signal() ? run::stop_signal_name() : "its front end") +
                          " at " + when + " s";
            sr.passed = false;
            sr.skipped = true;
            sr.skip_reason = res.failure;
            sr.message.clear();
            res.steps.push_back(sr);
            continue;
        }
        // A fail-serial text ends the step that was running when it came.
        if (const std::string found = ex.forbidden_found(); !found.empty()) {
            // This applies to a step that passed as well: a forbidden text sent while it ran makes
            // it fail, and the text replaces any message of its own.
            sr.passed = false;
            sr.message = "expected " + s.describe() + ", " + found;
        } else if (!sr.passed && sc.timeout && ex.past_limit() &&
                   sr.message.find(ex.limit_text()) == std::string::npos) {
            // A step with a longer duration of its own was cut by the scenario's timeout, so its
            // message would name the wrong limit. The note is left out when the message already
            // has it.
            sr.message += " (" + ex.limit_text() + " passed)";
        }
        if (!sr.passed) {
            res.passed = false;
            char when[32];
            std::snprintf(when, sizeof when, "%.6f", to_seconds(sr.end));
            // Puts file and line first, as compilers do, then the step and the virtual time at
            // which it ended.
            res.failure = sc.file + ":" + std::to_string(s.line) + ": scenario '" + sc.name +
                          "' step " + std::to_string(sr.number) + " (" + s.keyword +
                          "): " + sr.message + " at " + when + " s";
        }
        res.steps.push_back(sr);
    }
    res.end = r.now();
    // Ports that sent nothing get no heading. A newline is added where the output lacks one, so
    // that the next heading starts on its own line.
    for (int port : run::kSerialPorts)
        if (!r.serial_text(port).empty())
            res.serial += run::serial_port_name(port) + ":\n" + r.serial_text(port) +
                          (r.serial_text(port).back() == '\n' ? "" : "\n");
    // The semihosting console is not in kSerialPorts and is therefore added here, after the ports.
    if (const std::string& t = r.semihosting_text(); !t.empty())
        res.serial += "semihosting:\n" + t + (t.back() == '\n' ? "" : "\n");
    return res;
}

} // namespace sim::scenario
