/*
 * Carries commands one way and statuses, console text, CAN lines and pictures the other way
 * between the page threads and the simulation thread, with one mutex around all shared state. A
 * page's text becomes a Command in parse_command, submit queues it under an id, take_commands
 * hands over the whole queue, and the answer goes back by id through reply to wait_reply. What the
 * simulation publishes is stored and numbered, and each page reads on from the sequence number,
 * offset or version it holds itself. Page threads sleep on page_cv_ and the simulation thread on
 * sim_cv_, so whoever changes the state must notify the side that waits for it.
 */
#include "sim/web/hub.h"

#include "sim/board/board.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sim::web {

namespace {

using json = nlohmann::json;

// A member that must be a string; nothing (and the reason) otherwise.
std::optional<std::string> string_member(const json& j, const char* key, std::string& error) {
    const auto it = j.find(key);
    // A bare number is refused too: {"cmd": "temp", "value": 31.5} fails here, while "31.5" in
    // quotes goes on to its parser.
    if (it == j.end() || !it->is_string()) {
        error = std::string("'") + key + "' is missing or not a string";
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The page's text as bytes on the wire: each character one byte, so only
// characters up to U+00FF (the page shows received bytes the same way).
std::optional<std::string> latin1_bytes(const std::string& utf8, std::string& error) {
    std::string out;
    // No step in the loop header: a character takes one or two bytes, and each branch advances by
    // what it used.
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < utf8.size()) {
            // Lead bytes C2 and C3 cover U+0080 to U+00FF: the lead's low two bits become bits 7
            // and 6, the next byte gives the other six. For C3 A9 that is 0xC0 | 0x29 = 0xE9.
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3F)));
            i += 2;
        } else {
            error = "the text has a character beyond U+00FF (a serial byte is 8 bits)";
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

std::optional<Command> parse_command(std::string_view text, std::string& error) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value, so
    // it ends as an error line and not as a throw.
    const json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "the command is not a JSON object";
        return std::nullopt;
    }
    const auto cmd = string_member(j, "cmd", error);
    if (!cmd)
        return std::nullopt;
    Command c;
    // On failure string_member has already set the error, so the branches below just return.
    const auto value = [&](const char* key) { return string_member(j, key, error); };
    std::string why;
    const auto bad = [&](const std::string& what) {
        error = *cmd + ": " + what;
        return std::nullopt;
    };
    if (*cmd == "button") {
        c.kind = Command::Kind::Button;
        const auto name = value("name");
        if (!name)
            return std::nullopt;
        // Names must match the board's table exactly, so a queued button command carries a name
        // that exists.
        const bool known = std::any_of(std::begin(kButtons), std::end(kButtons),
                                       [&](const BoardButton& b) { return b.name == *name; });
        if (!known)
            return bad("'" + *name + "' is not a button");
        const auto pressed = j.find("pressed");
        if (pressed == j.end() || !pressed->is_boolean())
            return bad("'pressed' is missing or not true/false");
        c.name = *name;
        c.pressed = pressed->get<bool>();
    } else if (*cmd == "temp") {
        c.kind = Command::Kind::Temperature;
        const auto v = value("value");
        if (!v)
            return std::nullopt;
        const auto t = run::parse_celsius(*v, &why);
        if (!t)
            return bad(why);
        c.number = *t;
    } else if (*cmd == "sensor") {
        c.kind = Command::Kind::Sensor;
        const auto v = value("fault");
        if (!v)
            return std::nullopt;
        const auto f = parse_sensor_fault(*v, &why);
        if (!f)
            return bad(why);
        c.fault = *f;
    } else if (*cmd == "pot") {
        c.kind = Command::Kind::Pot;
        const auto v = value("volts");
        if (!v)
            return std::nullopt;
        const auto volts = run::parse_pot_volts(*v, &why);
        if (!volts)
            return bad(why);
        c.number = *volts;
    } else if (*cmd == "serial") {
        c.kind = Command::Kind::Serial;
        const auto port = value("port");
        // Without a port the text isn't looked up, so the error that names 'port' is not
        // overwritten.
        const auto t = port ? value("text") : std::nullopt;
        if (!t)
            return std::nullopt;
        const auto n = run::parse_serial_port(*port, &why);
        if (!n)
            return bad(why);
        // Measured before the conversion, in UTF-8 bytes, where a character from U+0080 up counts
        // as two.
        if (t->size() > kMaxSerialSend)
            return bad("more than " + std::to_string(kMaxSerialSend) + " bytes at once");
        const auto bytes = latin1_bytes(*t, why);
        if (!bytes)
            return bad(why);
        c.port = *n;
        c.bytes = *bytes;
    } else if (*cmd == "pause" || *cmd == "resume" || *cmd == "reset" || *cmd == "screenshot") {
        c.kind = *cmd == "pause"    ? Command::Kind::Pause
                 : *cmd == "resume" ? Command::Kind::Resume
                 : *cmd == "reset"  ? Command::Kind::Reset
                                    : Command::Kind::Screenshot;
    } else if (*cmd == "step" || *cmd == "run-to") {
        c.kind = *cmd == "step" ? Command::Kind::Step : Command::Kind::RunTo;
        const auto v = value(*cmd == "step" ? "for" : "at");
        if (!v)
            return std::nullopt;
        const auto d = run::parse_duration(*v, &why);
        if (!d)
            return bad(why);
        // Only a step is refused at zero here. Whether a run-to time has passed depends on the
        // run's clock, so LiveRun::handle decides that.
        if (c.kind == Command::Kind::Step && *d == 0)
            return bad("a step of 0s goes nowhere");
        c.time = *d;
    } else if (*cmd == "pace") {
        c.kind = Command::Kind::Pace;
        const auto v = value("value");
        if (!v)
            return std::nullopt;
        const auto p = run::parse_pace(*v, &why);
        if (!p)
            return bad(why);
        c.number = *p;
    } else if (*cmd == "text") {
        c.kind = Command::Kind::Text;
        const auto v = value("font");
        if (!v)
            return std::nullopt;
        // Checks the name alone. Whether the panel can be read with that font shows when
        // LiveRun::handle uses it.
        if (*v != "16x24" && *v != "12x12" && *v != "8x12" && *v != "8x8")
            return bad("'" + *v + "' is not one of 16x24, 12x12, 8x12, 8x8");
        c.name = *v;
    } else {
        error = "'" + *cmd + "' is not a command";
        return std::nullopt;
    }
    return c;
}

const char* state_name(RunState s) {
    switch (s) {
    case RunState::Running:
        return "running";
    case RunState::Paused:
        return "paused";
    case RunState::Lockup:
        return "lockup";
    case RunState::Failed:
        return "failed";
    case RunState::Exited:
        return "exited";
    case RunState::Debugger:
        return "debugger";
    case RunState::Halted:
        return "halted";
    case RunState::Ended:
        return "ended";
    }
    return "?";
}

// Cuts equal rows off the top and the bottom, then looks for the outermost differing columns in
// the rows left. Differences at row 10, column 5 and row 12, column 20 give {5, 10, 16, 3}. Equal
// pictures give an empty rectangle.
Rect changed_rect(const Picture& before, const Picture& after) {
    constexpr int W = Picture::kWidth, H = Picture::kHeight;
    int top = 0;
    const auto row_same = [&](int r) {
        return std::equal(before.rgb565.begin() + r * W, before.rgb565.begin() + (r + 1) * W,
                          after.rgb565.begin() + r * W);
    };
    while (top < H && row_same(top))
        ++top;
    if (top == H)
        return {};
    int bottom = H - 1;
    // Row top is known to differ, so the search needs to go no higher than that.
    while (bottom > top && row_same(bottom))
        --bottom;
    // Both start outside the picture, so the first differing pixel sets them. There is at least
    // one, which keeps the width at 1 or more.
    int left = W, right = -1;
    for (int r = top; r <= bottom; ++r)
        for (int c = 0; c < W; ++c)
            if (before.at(r, c) != after.at(r, c)) {
                left = std::min(left, c);
                right = std::max(right, c);
            }
    return {left, top, right - left + 1, bottom - top + 1};
}

// --- The page's side ---

std::optional<uint64_t> Hub::submit(Command c) {
    std::lock_guard lock(m_);
    if (closed_ || queue_.size() >= kMaxQueued)
        return std::nullopt;
    // Ids count up and are not reused, so a late answer cannot be taken for the answer to another
    // command.
    const uint64_t id = next_id_++;
    queue_.emplace_back(id, std::move(c));
    sim_cv_.notify_all();
    return id;
}

std::optional<Reply> Hub::wait_reply(uint64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    page_cv_.wait_for(lock, timeout, [&] { return closed_ || replies_.count(id) > 0; });
    const auto it = replies_.find(id);
    // The map decides, not closed_: an answer that is already there is still handed over after
    // close.
    if (it == replies_.end()) {
        // Nobody will collect it: the answer is dropped when it comes.
        abandoned_.insert(id);
        return std::nullopt;
    }
    Reply r = std::move(it->second);
    replies_.erase(it);
    return r;
}

Status Hub::status(uint64_t* seq) const {
    std::lock_guard lock(m_);
    // Read under the same lock as the status, so passing this number to wait_status misses no
    // later change.
    if (seq)
        *seq = seq_;
    return status_;
}

bool Hub::wait_status(uint64_t seq, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    // After close this returns true without waiting, so a loop around it has to look at closed()
    // as well.
    return page_cv_.wait_for(lock, timeout, [&] { return closed_ || seq_ != seq; });
}

std::string Hub::serial_since(int port, uint64_t& offset, uint64_t* skipped) const {
    std::lock_guard lock(m_);
    if (skipped)
        *skipped = 0;
    if (port < 1 || port >= kConsoles)
        return {};
    const SerialPort& p = serial_[static_cast<size_t>(port)];
    // Offset of the oldest byte still kept. With 300000 bytes sent and 262144 kept it is 37856; a
    // page at 30000 is told 7856 were skipped and reads on from 37856.
    const uint64_t first = p.total - p.kept.size();
    if (offset < first) {
        if (skipped)
            *skipped = first - offset;
        offset = first;
    }
    if (offset >= p.total)
        return {};
    std::string out = p.kept.substr(static_cast<size_t>(offset - first));
    offset = p.total;
    return out;
}

std::array<uint64_t, Hub::kConsoles> Hub::serial_totals() const {
    std::lock_guard lock(m_);
    std::array<uint64_t, kConsoles> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = serial_[i].total;
    return t;
}

std::optional<Hub::Frame> Hub::wait_frame(uint64_t have, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // With a newer picture already there, the page takes it without asking. Otherwise the counter
    // says that a page is waiting and the flag wakes a sleeping run once.
    if (!closed_ && frame_version_ <= have) {
        ++frame_waiters_;
        frame_request_ = true;
        sim_cv_.notify_all();
        page_cv_.wait_for(lock, timeout, [&] { return closed_ || frame_version_ > have; });
        // Reached after a timeout and a close too. A count left too high would keep frame_wanted
        // true with no page waiting.
        --frame_waiters_;
    }
    if (closed_ || frame_version_ <= have || frames_.empty())
        return std::nullopt;
    Frame f{frames_.back().first, frames_.back().second, nullptr};
    // base stays null when the page has no picture or one too old: with version 20 the newest of
    // eight, a page holding 12 gets none.
    for (const auto& [v, pic] : frames_)
        if (v == have)
            f.base = pic;
    return f;
}

Hub::Frame Hub::latest_frame() const {
    std::lock_guard lock(m_);
    if (frames_.empty())
        return {};
    return {frames_.back().first, frames_.back().second, nullptr};
}

int Hub::open_stream() {
    std::lock_guard lock(m_);
    const int id = next_stream_++;
    // Starts as having delivered nothing, so wait_delivered counts on this stream until it reports
    // or closes.
    streams_[id] = 0;
    return id;
}

void Hub::delivered(int stream, uint64_t seq) {
    std::lock_guard lock(m_);
    streams_[stream] = seq;
    sim_cv_.notify_all();
}

void Hub::close_stream(int stream) {
    std::lock_guard lock(m_);
    streams_.erase(stream);
    sim_cv_.notify_all();
}

size_t Hub::streams() const {
    std::lock_guard lock(m_);
    return streams_.size();
}

bool Hub::closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

// --- The simulation thread's side ---

std::vector<std::pair<uint64_t, Command>> Hub::take_commands() {
    std::lock_guard lock(m_);
    std::vector<std::pair<uint64_t, Command>> out;
    // Empties the queue in one step, so the commands are carried out in order after the lock is
    // released.
    out.swap(queue_);
    return out;
}

void Hub::reply(uint64_t id, Reply r) {
    std::lock_guard lock(m_);
    // The erase both tests the mark and clears it, so each mark drops one answer.
    if (abandoned_.erase(id) > 0)
        return;
    replies_[id] = std::move(r);
    page_cv_.notify_all();
}

void Hub::publish(const Status& s) {
    std::lock_guard lock(m_);
    // While seq_ is 0 even a status equal to the default one is published and numbered.
    if (s == status_ && seq_ != 0)
        return;
    status_ = s;
    ++seq_;
    page_cv_.notify_all();
}

void Hub::append_serial(int port, std::string_view bytes) {
    if (port < 1 || port >= kConsoles || bytes.empty())
        return;
    std::lock_guard lock(m_);
    SerialPort& p = serial_[static_cast<size_t>(port)];
    p.kept.append(bytes);
    p.total += bytes.size();
    // Only the front is cut and total keeps growing, so the offsets pages hold stay valid.
    if (p.kept.size() > kSerialKept)
        p.kept.erase(0, p.kept.size() - kSerialKept);
    // The status carries no serial text; a page learns of new output with
    // the next status, which follows every slice.
    ++seq_;
    page_cv_.notify_all();
}

void Hub::append_can(std::string line) {
    std::lock_guard lock(m_);
    can_.push_back(std::move(line));
    ++can_total_;
    if (can_.size() > kCanKept)
        can_.pop_front();
    ++seq_;
    page_cv_.notify_all();
}

std::vector<std::string> Hub::can_since(uint64_t& offset) const {
    std::lock_guard lock(m_);
    const uint64_t first = can_total_ - can_.size();
    // After 620 lines with 500 kept, first is 120, and a page at 100 goes on from 120.
    offset = std::max(offset, first);
    std::vector<std::string> out(can_.begin() + static_cast<std::ptrdiff_t>(offset - first),
                                 can_.end());
    offset = can_total_;
    return out;
}

bool Hub::frame_wanted() const {
    std::lock_guard lock(m_);
    return frame_waiters_ > 0;
}

bool Hub::take_frame_request() {
    std::lock_guard lock(m_);
    const bool r = frame_request_;
    // wait_for_work does not sleep while this flag is set, so the simulation loop has to take it
    // between waits.
    frame_request_ = false;
    return r;
}

void Hub::publish_frame(const Picture& picture) {
    std::lock_guard lock(m_);
    if (!frames_.empty() && *frames_.back().second == picture)
        return;
    // Readers share this unchanging copy and may keep it after frames_ has dropped it.
    frames_.emplace_back(++frame_version_, std::make_shared<const Picture>(picture));
    while (frames_.size() > kFramesKept)
        frames_.pop_front();
    page_cv_.notify_all();
}

void Hub::wait_for_work(WallClock::time_point until) {
    std::unique_lock lock(m_);
    sim_cv_.wait_until(lock, until,
                       [&] { return closed_ || woken_ || !queue_.empty() || frame_request_; });
    // woken_ is remembered, so a wake that comes before the sleep still ends it; each return uses
    // it up.
    woken_ = false;
}

void Hub::wait_delivered(uint64_t seq, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    sim_cv_.wait_for(lock, timeout, [&] {
        // True with no streams open, so a run without pages does not wait here.
        return std::all_of(streams_.begin(), streams_.end(),
                           [&](const auto& s) { return s.second >= seq; });
    });
}

void Hub::wake() {
    std::lock_guard lock(m_);
    woken_ = true;
    sim_cv_.notify_all();
}

void Hub::close() {
    std::lock_guard lock(m_);
    closed_ = true;
    page_cv_.notify_all();
    sim_cv_.notify_all();
}

} // namespace sim::web
