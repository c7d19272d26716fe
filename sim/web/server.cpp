#include "sim/web/server.h"

#include "sim/board/board.h"
#include "sim/output/png_writer.h"
#include "sim/web/assets.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/socket.h>

namespace sim::web {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a request waits for the simulation thread's answer. It answers
// between slices (milliseconds); it does not while a debugger holds the
// board halted.
constexpr auto kReplyWait = 3s;
// How long a frame request waits for a new picture before it is answered
// with "nothing new" and asked again: short, so that a page that went away
// does not hold a thread for long.
constexpr auto kFrameWait = 5s;
// At most this many events a second go to a page; what happens between
// them is merged into the next.
constexpr auto kEventGap = 40ms;
// An event stream with nothing to report still writes a line after this long, so that a connection
// that has gone away is noticed by the failing write.
constexpr auto kKeepAlive = 10s;

// Empty text is not a number here, so "have=" and a host with a bare ":" are both refused. The
// cast matters because std::isdigit is undefined for a negative char.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// Used for host names, origins and media types, which compare without regard to case. Callers
// compare the result with lower-case literals.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Bytes as the page shows them: one character per byte (U+0000..U+00FF).
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Bytes from 0x80 up take two UTF-8 bytes, the top two bits going into the first and
            // the low six into the second: 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Times travel as decimal strings because a JavaScript number is exact only up to 2^53, which in
// picoseconds is about 9007 s, or two and a half hours.
std::string time_text(Picoseconds t) {
    return std::to_string(t);
}

// Builds the part of an event that comes from one Status snapshot. The events route adds the
// serial and CAN output, which depends on what each page was sent before.
json status_json(const Status& s, uint64_t seq) {
    json j;
    j["seq"] = seq;
    j["now_ps"] = time_text(s.now);
    j["end_ps"] = time_text(s.end);
    // An end at or beyond kMaxDuration means that the run has no end worth showing; /api/info
    // applies the same test.
    j["unbounded"] = s.end >= run::kMaxDuration;
    j["state"] = state_name(s.state);
    j["message"] = s.message;
    j["speed"] = s.speed;
    j["pace"] = run::format_pace(s.pace);
    j["leds"] = json::array({s.leds[0], s.leds[1], s.leds[2], s.leds[3]});
    json buttons = json::array();
    // Bit i of the mask stands for kButtons[i], so a mask of 5 (binary 101) lists the names of
    // entries 0 and 2.
    for (size_t i = 0; i < std::size(kButtons); ++i)
        if (s.buttons & (1u << i))
            buttons.push_back(std::string(kButtons[i].name));
    j["buttons"] = buttons;
    j["temp"] = s.temperature;
    // The switch has no default, so a compiler can warn when an enumerator is added without its
    // text here. The return after it covers a value outside the enumeration.
    j["sensor"] = [&] {
        switch (s.sensor) {
        case SensorFault::Present:
            return "present";
        case SensorFault::Absent:
            return "absent";
        case SensorFault::NackData:
            return "nack-data";
        case SensorFault::StuckBusy:
            return "stuck-busy";
        case SensorFault::Stall:
            return "stall";
        }
        return "present";
    }();
    j["pot"] = s.pot;
    j["resets"] = s.resets;
    return j;
}

// Text that is not UTF-8 (a value in a request, an image's file name, the
// firmware's output) is sent with U+FFFD in its place, never refused.
std::string json_text(const json& j) {
    // Indent -1 keeps the text on one line, and line breaks inside strings are escaped. The events
    // route relies on this, since it puts the whole object on a single "data:" line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& j) {
    res.status = status;
    res.set_content(json_text(j), "application/json");
}

// One thread for each connection, so that a client that is slow to send
// its request, or a page's connection kept alive and idle, holds only its
// own thread and never keeps another's request waiting (a fixed pool of
// threads is starved by as many slow clients as it has threads). Beyond
// `most` connections at once, new ones wait for a thread to come free.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(size_t most) : most_(most) {}
    // Destroying a std::thread that is still joinable ends the process, so the threads are joined
    // first. After an earlier shutdown() this finds none running and returns at once.
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ended threads are joined whenever a new connection comes in, so threads_ does not grow
        // with the number of connections served over a long run.
        reap();
        // With `most` at 2, a third connection lands in waiting_ and is taken up by whichever of
        // the two threads finishes first; no thread is started for it.
        if (running_ >= most_) {
            waiting_.push_back(std::move(fn));
            return;
        }
        ++running_;
        const uint64_t id = next_id_++;
        // The mutex is held until the thread is in the map. A connection that ends at once must
        // take the same mutex in serve() before it lists its id in done_, so reap() finds the
        // entry.
        threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                             serve(id, std::move(fn));
                         }));
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases the mutex so that serve() can finish. A thread takes waiting work
        // before it counts itself out, so running_ reaches 0 only once waiting_ is empty too.
        idle_.wait(lock, [this] { return running_ == 0; });
        reap();
    }

private:
    void serve(uint64_t id, std::function<void()> fn) {
        for (;;) {
            // Runs without the mutex, as a connection can last for minutes. The lock below is
            // dropped at the end of each pass, before the next fn() starts.
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!waiting_.empty()) {
                fn = std::move(waiting_.front());
                waiting_.pop_front();
                continue;
            }
            --running_;
            // A thread cannot join itself, so it leaves its id for the next enqueue() or
            // shutdown() to reap.
            done_.push_back(id);
            idle_.notify_all();
            return;
        }
    }
    // Joins the threads that have ended (the mutex held).
    void reap() {
        // An id gets into done_ under the mutex, just before its thread returns. Whoever holds the
        // mutex here therefore waits only for that return, and the join cannot deadlock.
        for (const uint64_t id : done_) {
            auto it = threads_.find(id);
            if (it != threads_.end()) {
                it->second.join();
                threads_.erase(it);
            }
        }
        done_.clear();
    }

    const size_t most_;
    std::mutex mutex_;
    std::condition_variable idle_;
    // Threads still inside serve(). It can be less than threads_.size(), which also counts ended
    // threads that are not joined yet.
    size_t running_ = 0;
    uint64_t next_id_ = 0;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> done_;
    std::deque<std::function<void()>> waiting_;
};

void send_error(httplib::Response& res, int status, const std::string& why) {
    send_json(res, status, json{{"error", why}});
}

// Run control belongs to a debugger while one is attached: the page may
// halt the board (the debugger is told), not resume, step or reset it.
bool debugger_refuses(const Command& c, RunState state, std::string& why) {
    const bool attached = state == RunState::Debugger || state == RunState::Halted;
    if (!attached)
        return false;
    // Commands not named here, such as Text and Screenshot, pass even while the board is halted;
    // `ask` then deals with an answer that may not come in time.
    switch (c.kind) {
    case Command::Kind::Resume:
    case Command::Kind::Step:
    case Command::Kind::RunTo:
    case Command::Kind::Reset:
        why = "a debugger holds the run: continue, step or reset it from gdb";
        return true;
    case Command::Kind::Pause:
        if (state == RunState::Halted) {
            why = "the debugger holds the board halted already";
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace

// Checks a Host value: a loopback name with an optional port. "LocalHost:8080" passes, while
// "localhost.example" fails, and so does any other name even if it resolves to this machine. An
// IPv6 address must be in brackets, since a bare "::1" would be split at its first colon.
bool loopback_host(std::string_view host) {
    std::string h = lower(host);
    std::string name = h;
    if (!h.empty() && h[0] == '[') {
        const size_t close = h.find(']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:8080" the name keeps its brackets, "[::1]", and the rest is ":8080". The rest
        // must be empty or a colon followed by digits, so "[::1]x" and "[::1]:" are refused.
        name = h.substr(0, close + 1);
        const std::string rest = h.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1))))
            return false;
    } else {
        const size_t colon = h.find(':');
        if (colon != std::string::npos) {
            name = h.substr(0, colon);
            // A port must have one to five digits, enough for 65535; "localhost:" fails because
            // all_digits() refuses empty text.
            if (!all_digits(h.substr(colon + 1)) || h.size() - colon - 1 > 5)
                return false;
        }
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool loopback_origin(std::string_view origin) {
    const std::string o = lower(origin);
    const std::string scheme = "http://";
    if (o.rfind(scheme, 0) != 0)
        return false;
    const std::string host = o.substr(scheme.size());
    return host.find('/') == std::string::npos && loopback_host(host);
}

bool loopback_peer(std::string_view address) {
    const std::string a(address);
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

WebServer::WebServer(Hub& hub, RunInfo info)
    : hub_(hub), info_(std::move(info)), http_(std::make_unique<httplib::Server>()) {
    // The library calls this when it starts to listen, and it owns and deletes the queue it gets.
    http_->new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which
    // a second boardsim on the same port would share it silently, the
    // kernel handing each connection to either.
    http_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // With this set the library itself answers 413 to a longer declared length; the command route
    // also counts the bytes as they arrive.
    http_->set_payload_max_length(kMaxBody);
    // A request's every read waits at most kReadTimeout; a connection kept
    // alive waits at most kKeepAliveSeconds for its next request.
    http_->set_read_timeout(kReadTimeoutSeconds, 0);
    // A page that stops reading holds its thread for at most five seconds in a write that makes no
    // progress.
    http_->set_write_timeout(5, 0);
    http_->set_keep_alive_timeout(kKeepAliveSeconds);
    // These go out with every response. The policy allows scripts and styles from this server
    // only, so inline ones in the page would not run; images may also be blob: URLs that the page
    // makes itself.
    http_->set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
         "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    routes();
}

WebServer::~WebServer() {
    // The server thread uses this object, so it must be joined before the members are destroyed. A
    // second stop() skips the join.
    stop();
}

// Only binds, so that a port in use is reported to the caller before any thread exists and port_
// is known by the time start() is called. Port 0 lets the system choose, and port_ then holds its
// choice.
bool WebServer::listen(int port, std::string& error) {
    if (port == 0) {
        port_ = http_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (!http_->bind_to_port("127.0.0.1", port)) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    port_ = port;
    return true;
}

void WebServer::start() {
    // Needs a listen() that returned true. The call blocks in this thread until stop().
    thread_ = std::thread([this] { http_->listen_after_bind(); });
}

void WebServer::stop() {
    // The Hub closes first because the join below waits for every connection's thread, and an
    // event stream ends only when it sees the Hub closed.
    hub_.close();
    if (thread_.joinable()) {
        http_->stop();
        thread_.join();
    }
}

void WebServer::routes() {
    using httplib::Request;
    using httplib::Response;
    using httplib::Server;

    http_->set_pre_routing_handler([](const Request& req, Response& res) {
        if (!loopback_peer(req.remote_addr)) {
            res.status = 403;
            res.set_content("boardsim serves this machine only\n", "text/plain");
            return Server::HandlerResponse::Handled;
        }
        // get_header_value() returns only the first Host, so with two of them the check below
        // would say nothing about the second.
        if (req.get_header_value_count("Host") > 1) {
            res.status = 400;
            res.set_content("one Host header, please\n", "text/plain");
            return Server::HandlerResponse::Handled;
        }
        if (!req.has_header("Host") || !loopback_host(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("boardsim answers only to 127.0.0.1, localhost and [::1]\n",
                            "text/plain");
            return Server::HandlerResponse::Handled;
        }
        // The API is for the page itself: a browser that says another
        // site's page asks (Sec-Fetch-Site) is refused, whatever it asks.
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        // An absent header (curl and the like), "same-origin" and "none" (an address typed by the
        // user) pass; "same-site" and "cross-site" do not. Paths outside /api/ are left alone, so
        // a link elsewhere can still open the page.
        if (req.path.rfind("/api/", 0) == 0 && !site.empty() && site != "same-origin" &&
            site != "none") {
            res.status = 403;
            res.set_content("the API serves boardsim's own page only\n", "text/plain");
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    });
    http_->set_error_handler([](const Request&, Response& res) {
        // Keeps the bodies that send_error() and the handler above have set; a path without a
        // route gets just "404".
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });

    // index.html is served at "/", and another asset such as "app.js" at "/app.js". The handlers
    // keep a reference to the asset, so what assets() returns must outlive the server.
    for (const Asset& a : assets()) {
        const std::string path = a.path == "index.html" ? "/" : "/" + std::string(a.path);
        http_->Get(path, [&a](const Request&, Response& res) {
            res.set_content(a.body.data(), a.body.size(), std::string(a.type).c_str());
        });
    }

    http_->Get("/api/info", [this](const Request&, Response& res) {
        json buttons = json::array();
        for (const auto& b : kButtons)
            buttons.push_back(std::string(b.name));
        send_json(res, 200,
                  json{{"image", info_.image},
                       {"panel", info_.panel},
                       {"version", info_.version},
                       {"end_ps", time_text(info_.end)},
                       {"unbounded", info_.end >= run::kMaxDuration},
                       {"gdb", info_.gdb},
                       {"buttons", buttons},
                       {"ports", json::array({"USART1", "USART2", "USART3", "UART4", "UART5"})}});
    });

    http_->Get("/api/events", [this](const Request&, Response& res) {
        // fetch_add() returns the count before this stream, so a count already at the limit is
        // refused and the place given back. An accepted stream keeps its place until the release
        // callback below.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            streams_.fetch_sub(1);
            send_error(res, 503, "too many pages are watching this run");
            return;
        }
        // What one page has been sent so far. It is shared by the provider and the release
        // callback, which both outlive this handler. The offsets start at 0, so a page that opens
        // late also gets the earlier output that the Hub still holds.
        struct Stream {
            int id;
            uint64_t seq = 0;
            bool first = true;
            std::array<uint64_t, Hub::kConsoles> offsets{};
            uint64_t can_offset = 0;
            Hub::WallClock::time_point last_write = Hub::WallClock::now();
        };
        auto st = std::make_shared<Stream>(Stream{hub_.open_stream()});
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, st](size_t, httplib::DataSink& sink) {
                // The library calls this provider again and again until it returns false or the
                // sink is done. A closed Hub ends the stream only after the first event, so a page
                // that connects late still learns the final state.
                if (hub_.closed() && !st->first) {
                    sink.done();
                    return true;
                }
                // The first event goes out at once. Later ones wait for a status newer than the
                // last one sent, at most a second at a time, so that a closed Hub or a vanished
                // page is noticed when nothing changes.
                if (!st->first)
                    hub_.wait_status(st->seq, 1s);
                if (!sink.is_writable())
                    return false;
                uint64_t seq = 0;
                const Status s = hub_.status(&seq);
                const auto now = Hub::WallClock::now();
                if (seq == st->seq && !st->first) {
                    // Returning true without writing makes the library call the provider again,
                    // which goes back to waiting.
                    if (now - st->last_write < kKeepAlive)
                        return true;
                    st->last_write = now;
                    // A line that starts with a colon is a comment in an event stream: the browser
                    // drops it and the page sees no event.
                    const char* ping = ": still here\n\n";
                    return sink.write(ping, std::strlen(ping));
                }
                json j = status_json(s, seq);
                json serial = json::object();
                json skipped = json::object();
                const auto totals = hub_.serial_totals();
                json active = json::array();
                for (int port = 1; port < Hub::kConsoles; ++port) {
                    if (totals[static_cast<size_t>(port)] > 0)
                        active.push_back(run::serial_port_name(port));
                    uint64_t skip = 0;
                    const std::string text =
                        hub_.serial_since(port, st->offsets[static_cast<size_t>(port)], &skip);
                    if (!text.empty())
                        serial[run::serial_port_name(port)] = latin1_to_utf8(text);
                    if (skip)
                        skipped[run::serial_port_name(port)] = skip;
                }
                j["serial"] = serial;
                j["serial_skipped"] = skipped;
                // Testing the total keeps USB from being listed twice, as the loop has already
                // added each port that has sent something.
                if (s.usb_port && !totals[run::kUsbPort])
                    active.push_back("USB"); // to type into before it sends
                j["serial_ports"] = active;
                j["can"] = hub_.can_since(st->can_offset);
                // The blank line ends the event; without it the browser would go on waiting for
                // more fields.
                const std::string event = "event: state\ndata: " + json_text(j) + "\n\n";
                if (!sink.write(event.data(), event.size()))
                    return false;
                st->first = false;
                // This is the number read before the serial and CAN output was collected. Anything
                // published since has a higher one, so the next wait returns for it, while the
                // offsets keep output from being sent twice.
                st->seq = seq;
                st->last_write = now;
                hub_.delivered(st->id, seq);
                // Merge what happens in the next moments into one event.
                std::this_thread::sleep_for(kEventGap);
                return true;
            },
            [this, st](bool) {
                // Runs however the stream ended, and undoes both open_stream() and the count taken
                // at the top of the handler.
                hub_.close_stream(st->id);
                streams_.fetch_sub(1);
            });
    });

    http_->Get("/api/frame", [this](const Request& req, Response& res) {
        const std::string have_text = req.has_param("have") ? req.get_param_value("have") : "0";
        // Eighteen digits stay well below 2^64, so std::stoull cannot throw on what passes here.
        // Without the parameter the page is taken to have version 0.
        if (!all_digits(have_text) || have_text.size() > 18) {
            send_error(res, 400, "have: not a frame version");
            return;
        }
        if (frame_waiters_.fetch_add(1) >= kMaxFrameWaiters) {
            frame_waiters_.fetch_sub(1);
            send_error(res, 503, "too many pages are watching this run");
            return;
        }
        const auto frame = hub_.wait_frame(std::stoull(have_text), kFrameWait);
        // Only the wait is counted: the place is free again before the picture is packed and sent.
        frame_waiters_.fetch_sub(1);
        if (!frame) {
            res.status = 204;
            return;
        }
        const Picture& pic = *frame->picture;
        // With a base, only the rectangle that differs from it is sent; without one, the whole
        // picture.
        const Rect r = frame->base ? changed_rect(*frame->base, pic)
                                   : Rect{0, 0, Picture::kWidth, Picture::kHeight};
        // Twelve bytes of header, then two for each pixel: a rectangle of 10 by 4 makes 12 + 80 =
        // 92 bytes.
        std::string body(12 + static_cast<size_t>(r.w) * r.h * 2, '\0');
        // Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
        auto put16 = [&](size_t at, uint32_t v) {
            body[at] = static_cast<char>(v & 0xFF);
            body[at + 1] = static_cast<char>((v >> 8) & 0xFF);
        };
        // The header carries the low 32 bits of the version as two halves, low half first:
        // 0x00012345 gives 0x2345 at byte 0 and 0x0001 at byte 2, which reads as one little-endian
        // number.
        const auto version = static_cast<uint32_t>(frame->version);
        put16(0, version & 0xFFFF);
        put16(2, version >> 16);
        put16(4, static_cast<uint32_t>(r.x));
        put16(6, static_cast<uint32_t>(r.y));
        put16(8, static_cast<uint32_t>(r.w));
        put16(10, static_cast<uint32_t>(r.h));
        size_t at = 12;
        for (int row = r.y; row < r.y + r.h; ++row)
            for (int col = r.x; col < r.x + r.w; ++col, at += 2)
                put16(at, pic.at(row, col));
        res.set_content(body, "application/octet-stream");
    });

    // Asks the simulation thread and answers with what it did.
    const auto ask = [this](const Command& c, Response& res, auto&& on_ok) {
        std::string why;
        // Refused here without queueing, so the page gets its reason at once and does not wait out
        // kReplyWait on a halted board.
        if (debugger_refuses(c, hub_.status().state, why)) {
            send_error(res, 409, why);
            return;
        }
        const auto id = hub_.submit(c);
        if (!id) {
            send_error(res, 503, hub_.closed() ? "the run is ending" : "too many commands queued");
            return;
        }
        const auto reply = hub_.wait_reply(*id, kReplyWait);
        // No answer in time is not an error at this point. on_ok gets a null reply, and each route
        // decides: a command reports itself queued, a read-back fails, a screenshot falls back to
        // the published picture.
        if (!reply) {
            on_ok(nullptr, res);
            return;
        }
        if (!reply->ok) {
            send_error(res, 409, reply->message);
            return;
        }
        // The pointer is into this function's local reply, so on_ok must not keep it after it
        // returns.
        on_ok(&*reply, res);
    };
    const auto queued = [](Response& res) {
        send_json(res, 202,
                  json{{"queued", true},
                       {"message", "the board is halted (debugger); this takes effect when it "
                                   "runs again"}});
    };

    // `ask` and `queued` are captured by copy because they are locals of routes(), which has
    // returned long before a request comes in.
    http_->Post("/api/command", [this, ask, queued](const Request& req, Response& res,
                                                    const httplib::ContentReader& read_body) {
        // The body is read here, bounded whatever its framing: a chunked
        // body has no length to refuse up front.
        std::string body;
        // read_body() returns false both when the callback stops it and when the connection fails;
        // this flag tells 413 from 400.
        bool too_long = false;
        const bool read = read_body([&](const char* data, size_t length) {
            if (body.size() + length > kMaxBody) {
                too_long = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (too_long || res.status == 413) {
            // The rest of the body is still unread. On a connection kept open it would be taken
            // for the start of the next request.
            res.set_header("Connection", "close");
            send_error(res, 413, "a command is at most " + std::to_string(kMaxBody) + " bytes");
            return;
        }
        if (!read) {
            res.set_header("Connection", "close");
            send_error(res, 400, "the request's body could not be read");
            return;
        }
        const std::string type = lower(req.get_header_value("Content-Type"));
        // Only the start is compared, so "application/json; charset=utf-8" passes. A plain HTML
        // form cannot send this type.
        if (type.rfind("application/json", 0) != 0) {
            send_error(res, 415, "commands are JSON (Content-Type: application/json)");
            return;
        }
        // Browsers send Origin with a POST; a client without one, such as a script using curl, is
        // accepted.
        if (req.has_header("Origin") && !loopback_origin(req.get_header_value("Origin"))) {
            send_error(res, 403, "commands come from the page boardsim serves only");
            return;
        }
        std::string why;
        const auto c = parse_command(body, why);
        if (!c) {
            send_error(res, 400, why);
            return;
        }
        // Its answer is a picture, which the JSON built below has no field for.
        if (c->kind == Command::Kind::Screenshot) {
            send_error(res, 400, "screenshot: GET /api/screenshot.png");
            return;
        }
        ask(*c, res, [queued](const Reply* r, Response& out) {
            if (!r) {
                queued(out);
                return;
            }
            json j{{"ok", true}, {"at_ps", time_text(r->at)}};
            if (!r->message.empty())
                j["message"] = r->message;
            if (!r->lines.empty())
                j["lines"] = r->lines;
            send_json(out, 200, j);
        });
    });

    http_->Get("/api/text", [this, ask](const Request& req, Response& res) {
        Command c;
        c.kind = Command::Kind::Text;
        c.name = req.has_param("font") ? req.get_param_value("font") : "16x24";
        // The name is checked here, so the simulation thread is never asked for a font outside
        // this list.
        if (c.name != "16x24" && c.name != "12x12" && c.name != "8x12" && c.name != "8x8") {
            send_error(res, 400, "font: '" + c.name + "' is not one of 16x24, 12x12, 8x12, 8x8");
            return;
        }
        ask(c, res, [](const Reply* r, Response& out) {
            if (!r) {
                send_error(out, 503, "the board is halted (debugger): no read-back now");
                return;
            }
            send_json(out, 200, json{{"lines", r->lines}, {"at_ps", time_text(r->at)}});
        });
    });

    http_->Get("/api/screenshot.png", [this, ask](const Request&, Response& res) {
        Command c;
        c.kind = Command::Kind::Screenshot;
        // The image's name without its last extension: "blink.v2.elf" gives "blink.v2", which the
        // loop below turns into "blink_v2".
        std::string base = info_.image;
        if (const size_t dot = base.rfind('.'); dot != std::string::npos)
            base = base.substr(0, dot);
        ask(c, res, [this, base](const Reply* r, Response& out) {
            std::shared_ptr<const Picture> pic;
            Picoseconds at = 0;
            if (r) {
                pic = r->picture;
                at = r->at;
            } else {
                // Halted by a debugger: the picture published when it halted
                // is the panel as it stands.
                pic = hub_.latest_frame().picture;
                at = hub_.status().now;
            }
            // Null when no frame has been published yet.
            if (!pic) {
                send_error(out, 503, "no picture yet");
                return;
            }
            const auto bytes = png_bytes(*pic);
            out.set_content(reinterpret_cast<const char*>(bytes.data()), bytes.size(), "image/png");
            // A name of letters, digits, '-', '_' and '.' only.
            std::string name;
            for (char ch : base)
                name.push_back(
                    std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' ? ch
                                                                                           : '_');
            // The virtual time is part of the name, so that shots from different moments of a run
            // can be told apart.
            out.set_header("Content-Disposition", "attachment; filename=\"" + name + "-" +
                                                      run::format_duration(at) + ".png\"");
        });
    });
}

} // namespace sim::web
