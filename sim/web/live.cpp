/*
 * Runs the board for the live view: one thread takes turns at carrying out the pages' commands,
 * advancing virtual time by a short slice and publishing the result to the hub. Without gdb, run
 * repeats turn, which is one such round. With gdb, run_with_gdb also uses turn until a debugger
 * attaches; then the GDB server has the thread, and between_slices does the pages' share from
 * inside it. All paths share state_, pause_at_ (the virtual time to pause at) and next_due_ (the
 * wall time before which no paced slice starts). stop asks for the end through quit_ and wakes
 * whatever the thread sleeps in. serve_web builds the parts, picks the path and publishes a last
 * status before the server goes down.
 */
#include "sim/web/live.h"

#include "sim/run/stop_signals.h"

#include "sim/core/hex.h"
#include "sim/gdb/board_target.h"
#include "sim/gdb/server.h"
#include "sim/run/last_words.h"
#include "sim/web/server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace sim::web {

namespace {

using namespace std::chrono_literals;

// Pictures go to the pages at most this often.
constexpr auto kFrameGap = std::chrono::microseconds(16667);
// Statuses at most this often (the pages merge them further).
constexpr auto kStatusGap = 10ms;

std::string lockup_text(Board& board, const LockupInfo& l) {
    return run::lockup_message(board, l);
}

std::string stop_text(Board& board, const gdb::StopInfo& s) {
    // Thumb instructions lie at even addresses, so bit 0 is cleared before the address is printed
    // and looked up.
    const uint32_t pc = board.machine().cpu().reg(Reg::PC) & ~1u;
    std::string at = hex8(pc);
    if (const std::string name = board.machine().symbol_name(pc); !name.empty())
        at += " (" + name + ")";
    switch (s.reason) {
    case gdb::StopReason::Breakpoint:
        return "gdb: breakpoint at " + at;
    case gdb::StopReason::Trap:
        return "gdb: the program's BKPT at " + at;
    case gdb::StopReason::Step:
        return "gdb: stepped to " + at;
    case gdb::StopReason::Watchpoint:
        return "gdb: watchpoint on " + hex8(s.watch_address) + " at " + at;
    case gdb::StopReason::Interrupted:
        return "gdb: interrupted at " + at;
    case gdb::StopReason::Lockup:
        return "gdb: the core locked up at " + at;
    case gdb::StopReason::HistoryBegin:
        return "gdb: back at the oldest recorded instruction, " + at;
    case gdb::StopReason::Exited:
        // This reason stands for two endings, and the exit status tells them apart: it is set only
        // if the program itself exited.
        return board.machine().exit_status() ? "gdb: the program exited with status " +
                                                   std::to_string(*board.machine().exit_status())
                                             : "gdb: the run reached its end";
    }
    return "gdb: halted at " + at;
}

} // namespace

// The board's GDB target as the server sees it, telling the page when the
// debugger runs and halts the board, and letting the page (and the end of
// the run) halt it as the debugger's own Ctrl-C does.
class LiveRun::WatchedTarget : public gdb::Target {
public:
    // Holds references only, so the inner target and the LiveRun must outlive this object, as they
    // do in run_with_gdb.
    WatchedTarget(gdb::BoardTarget& inner, LiveRun& live) : inner_(inner), live_(live) {}

    uint32_t read_register(int n) override { return inner_.read_register(n); }
    void write_register(int n, uint32_t value) override { inner_.write_register(n, value); }
    bool read_memory(uint32_t a, uint32_t length, std::vector<uint8_t>& out) override {
        return inner_.read_memory(a, length, out);
    }
    bool write_memory(uint32_t a, const std::vector<uint8_t>& data, std::string& error) override {
        return inner_.write_memory(a, data, error);
    }
    bool flash_erase(uint32_t a, uint32_t length, std::string& error) override {
        return inner_.flash_erase(a, length, error);
    }
    bool flash_write(uint32_t a, const std::vector<uint8_t>& data, std::string& error) override {
        return inner_.flash_write(a, data, error);
    }
    bool flash_done(std::string& error) override {
        const bool ok = inner_.flash_done(error);
        // Both are needed: the flag gets the picture past the check for new bus writes, and
        // publish(true) gets the status past its minimum gap.
        live_.force_frame_ = true;
        live_.publish(true);
        return ok;
    }
    bool add_breakpoint(uint32_t a) override { return inner_.add_breakpoint(a); }
    bool remove_breakpoint(uint32_t a) override { return inner_.remove_breakpoint(a); }
    bool add_watchpoint(uint32_t a, uint32_t length, gdb::WatchKind kind) override {
        return inner_.add_watchpoint(a, length, kind);
    }
    bool remove_watchpoint(uint32_t a, uint32_t length, gdb::WatchKind kind) override {
        return inner_.remove_watchpoint(a, length, kind);
    }
    gdb::StopInfo resume(bool single_step, bool (*interrupt_requested)(void*), void* ctx) override {
        live_.set_state(RunState::Debugger);
        live_.pacer_.restart();
        // Lets the first slice start at once, whatever due time was left from before the halt.
        live_.next_due_ = WallClock::now();
        live_.publish(true);
        // The callback is a plain function pointer, so its lambda cannot capture. This carries the
        // server's own callback with its context, and the LiveRun, and lives on the stack as long
        // as the resume lasts.
        struct Poll {
            bool (*inner)(void*);
            void* ctx;
            LiveRun* live;
        } poll{interrupt_requested, ctx, &live_};
        const auto stop = inner_.resume(
            single_step,
            [](void* p) {
                auto* q = static_cast<Poll*>(p);
                // The exchange uses the request up, so one Pause from the page ends one resume.
                // quit_ is only read and stays set, so any later resume ends as well.
                if (q->live->halt_request_.exchange(false) || q->live->quit_)
                    return true;
                return q->inner && q->inner(q->ctx);
            },
            &poll);
        live_.speed_.stop();
        // Set before publish, which copies state_ and message_ into the status. The text is made
        // after the stop, when the PC is where the board halted.
        live_.set_state(RunState::Halted, stop_text(live_.run_.board(), stop));
        live_.force_frame_ = true;
        live_.publish(true);
        return stop;
    }
    std::string monitor(const std::string& command, bool& ok) override {
        std::string out = inner_.monitor(command, ok);
        // A monitor command can change the board while it is halted, a reset for one, so the page
        // gets a new picture and status at once.
        live_.force_frame_ = true;
        live_.publish(true);
        return out;
    }
    std::string target_xml() const override { return inner_.target_xml(); }
    std::string memory_map_xml() const override { return inner_.memory_map_xml(); }
    void set_attached(bool attached) override { inner_.set_attached(attached); }

private:
    gdb::BoardTarget& inner_;
    LiveRun& live_;
};

LiveRun::LiveRun(run::Run& run, Hub& hub, double pace)
    : run_(run), hub_(hub), pacer_(pace), end_(run.setup().run_for),
      pause_at_(VirtualClock::kNever), sensor_(run.setup().board.sensor.fault) {
    // Non-blocking, so the write in stop cannot hang on a full pipe. If there is no pipe, -1 tells
    // stop to leave it out.
    if (::pipe2(cancel_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        cancel_pipe_[0] = cancel_pipe_[1] = -1;
    lit_ = run_.board().leds();
    // A lamp lit only between two statuses still shows in the next one.
    run_.board().on_leds([this](Picoseconds, const std::array<bool, 4>& lit) {
        for (size_t i = 0; i < 4; ++i)
            lit_[i] = lit_[i] || lit[i];
    });
}

void LiveRun::stop() {
    // Set before anything is woken, so that a wait which ends now finds it true. The thread may be
    // in a slice, in the GDB server or asleep in the hub, and the calls below reach for each of
    // these.
    quit_ = true;
    run_.pause();
    if (cancel_pipe_[1] >= 0) {
        const char byte = 1;
        // The result does not matter: if the pipe is full, it already holds a byte that wakes the
        // reader.
        [[maybe_unused]] const auto n = ::write(cancel_pipe_[1], &byte, 1);
    }
    hub_.wake();
}

void LiveRun::set_state(RunState s, std::string message) {
    // A new state asks for a fresh picture, so that a run that has just paused or halted shows the
    // panel as it stands. The message is replaced even if the state is the same.
    if (s != state_)
        force_frame_ = true;
    state_ = s;
    message_ = std::move(message);
}

Picoseconds LiveRun::slice_length() const {
    const double pace = pacer_.pace();
    if (pace <= 0)
        return run::Run::kSlice;
    // At most 1/60 s of wall time per slice, so the panel moves smoothly.
    const auto ps = static_cast<Picoseconds>(pace * 1e12 / 60.0);
    // In virtual time, pace 1 gives about 16.7 ms, subject to the upper limit kSlice. Pace 0.0001
    // would give 1.67 us and is raised to 10 us, so that very slow runs still advance in useful
    // steps.
    return std::clamp<Picoseconds>(ps, 10 * kMicrosecond, run::Run::kSlice);
}

// Brings state_ in line with the board. Lockup, failure and exit come first and return early, so
// such a board does not become Ended here; turn keeps going and the page can still reset it. Each
// is set only when first seen, so the message is built once.
void LiveRun::update_state() {
    Board& board = run_.board();
    if (const auto& l = board.machine().lockup()) {
        if (state_ != RunState::Lockup)
            set_state(RunState::Lockup, lockup_text(board, *l));
        return;
    }
    if (const auto& f = board.machine().failure()) {
        if (state_ != RunState::Failed)
            set_state(RunState::Failed, "--strict: " + *f);
        return;
    }
    if (const auto& x = board.machine().exit_status()) {
        if (state_ != RunState::Exited)
            set_state(RunState::Exited,
                      "the program exited with status " + std::to_string(*x) + " (semihosting)");
        return;
    }
    if (state_ == RunState::Lockup || state_ == RunState::Failed || state_ == RunState::Exited)
        set_state(RunState::Running); // reset
    // Checked whatever state is left by now, so a run paused exactly at its end becomes Ended too.
    if (run_.now() >= end_)
        set_state(RunState::Ended,
                  "the run reached its end (--run-for " + run::format_duration(end_) + ")");
}

void LiveRun::handle_commands() {
    // Each command is carried out and answered before the next, so a later one in the same batch
    // sees the state the earlier one left.
    for (auto& [id, c] : hub_.take_commands())
        hub_.reply(id, handle(c));
}

Reply LiveRun::handle(const Command& c) {
    Reply r;
    r.at = run_.now();
    const auto refuse = [&](std::string why) {
        r.ok = false;
        r.message = std::move(why);
        return r;
    };
    const bool attached = debugger_;
    // Only a reset leads out of these states, so resume, step and run-to are refused in them,
    // while buttons, sensor and the other inputs are still accepted.
    const bool stuck =
        state_ == RunState::Lockup || state_ == RunState::Failed || state_ == RunState::Exited;
    switch (c.kind) {
    case Command::Kind::Button:
        run_.set_button(c.name, c.pressed);
        break;
    case Command::Kind::Temperature:
        run_.set_temperature(c.number);
        break;
    case Command::Kind::Sensor:
        run_.set_sensor(c.fault);
        // Remembered because publish works out the sensor state it shows from this value.
        sensor_ = c.fault;
        break;
    case Command::Kind::Pot:
        run_.set_pot(c.number);
        break;
    case Command::Kind::Serial:
        run_.send_serial(c.port, c.bytes);
        break;
    case Command::Kind::Pause:
        if (attached) {
            // With a debugger attached the state is not changed here: the poll in
            // WatchedTarget::resume sees the flag and stops the board, and the resume then sets
            // Halted.
            halt_request_ = true;
            r.message = "the debugger is told the board halted";
        } else if (state_ == RunState::Running) {
            set_state(RunState::Paused);
            // Drops the target of a step or run-to under way, so that a later resume does not stop
            // there.
            pause_at_ = VirtualClock::kNever;
        }
        break;
    case Command::Kind::Resume:
        if (attached)
            return refuse("a debugger holds the run: continue from gdb");
        if (stuck)
            return refuse("the core is stuck (" + message_ + "): reset the board");
        // Done for a running board as well: Resume during a run-to cancels the stop and lets the
        // run go on.
        pause_at_ = VirtualClock::kNever;
        if (state_ == RunState::Paused) {
            set_state(RunState::Running);
            pacer_.restart();
            next_due_ = WallClock::now();
        }
        break;
    case Command::Kind::Step:
    case Command::Kind::RunTo: {
        if (attached)
            return refuse("a debugger holds the run: step from gdb");
        if (stuck)
            return refuse("the core is stuck (" + message_ + "): reset the board");
        // A step becomes an absolute time: at 2 s, a step of 500 ms pauses at 2.5 s, just as
        // run-to 2.5 s does.
        const Picoseconds at = c.kind == Command::Kind::Step ? run_.now() + c.time : c.time;
        if (at <= run_.now())
            return refuse(run::format_duration(c.time) + " has passed (the run is at " +
                          run::format_seconds(run_.now()) + ")");
        if (at > end_)
            return refuse("the run ends at " + run::format_duration(end_));
        pause_at_ = at;
        // A board that is already running just gets the time to pause at; its pacing is left as it
        // is.
        if (state_ == RunState::Paused) {
            set_state(RunState::Running);
            pacer_.restart();
            next_due_ = WallClock::now();
        }
        break;
    }
    case Command::Kind::Reset:
        if (attached)
            return refuse("a debugger holds the run: use 'monitor reset' in gdb");
        r.message = "reset at " + run::format_seconds(run_.now());
        run_.board().reset();
        ++resets_;
        force_frame_ = true;
        // Done at once so that a stuck state is left before the next command of this batch, which
        // would otherwise be refused. A paused board stays paused after the reset.
        update_state();
        break;
    case Command::Kind::Pace:
        if (c.number != pacer_.pace())
            pacer_.set_pace(c.number);
        // Ends a wait worked out for the old pace. After a very slow pace the next slice could
        // otherwise be a long way off.
        next_due_ = WallClock::now();
        break;
    case Command::Kind::Text:
        try {
            r.lines = run_.panel_text(c.name);
        } catch (const std::exception& e) {
            // An exception while reading the text becomes a refusal to the page, and the run goes
            // on.
            return refuse(e.what());
        }
        break;
    case Command::Kind::Screenshot:
        r.picture = std::make_shared<const Picture>(run_.board().screen());
        break;
    }
    return r;
}

void LiveRun::publish_frame(bool force) {
    const auto now = WallClock::now();
    // Taken on each call, before any return: left set, the request would keep wait_for_work from
    // sleeping.
    const bool asked = hub_.take_frame_request();
    const bool due = hub_.frame_wanted() && now - last_frame_ >= kFrameGap;
    // Without force, a picture needs a waiting page and the gap since the last one. The very first
    // picture skips the gap, so that a new page is not left blank.
    if (!force && !due && !(asked && !frame_published_))
        return;
    const uint64_t writes = run_.board().lcd().bus_writes();
    // No new writes to the panel, so no picture is made. last_frame_ stays as it was, so the first
    // change after a quiet time goes out without a further gap. force_frame_ overrides this for
    // changes the write count may not show.
    if (frame_published_ && writes == last_bus_writes_ && !force_frame_)
        return;
    hub_.publish_frame(run_.board().screen());
    frame_published_ = true;
    force_frame_ = false;
    last_bus_writes_ = writes;
    last_frame_ = now;
}

void LiveRun::publish(bool force) {
    Board& board = run_.board();
    for (int port = 1; port < Hub::kConsoles; ++port) {
        const std::string& text =
            port == run::kSemihostingPort ? run_.semihosting_text() : run_.serial_text(port);
        // How much of the run's growing text the hub already has; only the rest is appended.
        // Console text and CAN frames go out on each call, and the status gap further down does
        // not hold them back.
        size_t& sent = serial_sent_[static_cast<size_t>(port)];
        if (text.size() > sent) {
            hub_.append_serial(port, std::string_view(text).substr(sent));
            sent = text.size();
        }
    }
    // The CAN bus's frames: "TIME board|peer ID#DATA".
    const auto& frames = run_.can_frames();
    for (; can_sent_ < frames.size(); ++can_sent_) {
        const auto& f = frames[can_sent_];
        char t[32];
        std::snprintf(t, sizeof t, "%.6f ", to_seconds(f.time));
        hub_.append_can(t + std::string(f.from_board ? "board " : "peer  ") +
                        can_frame_text(f.frame));
    }
    // Passes the flag and not `force`: a forced status does not by itself force a picture.
    publish_frame(force_frame_);
    const auto now = WallClock::now();
    if (!force && now - last_status_ < kStatusGap)
        return;
    last_status_ = now;
    Status s;
    s.now = run_.now();
    s.end = end_;
    s.state = state_;
    s.message = message_;
    s.speed = state_ == RunState::Running || state_ == RunState::Debugger ? speed_.speed() : 0;
    s.pace = pacer_.pace();
    const auto on = board.leds();
    for (size_t i = 0; i < 4; ++i)
        s.leds[i] = lit_[i] || on[i];
    // Starts collecting again from the lamps lit now. A lamp that flashed for 1 ms between two
    // statuses is shown lit in one and dark in the next.
    lit_ = on;
    for (size_t i = 0; i < std::size(kButtons); ++i)
        if (board.button_pressed(kButtons[i].name))
            s.buttons |= static_cast<uint16_t>(1u << i);
    s.temperature = board.sensor().temperature_at(s.now);
    const auto& sensor = run_.setup().board.sensor;
    // A sensor set to appear later is shown as present from that time on. With fault absent and
    // appear_after 3 s, a status at 2.9 s says absent and one at 3 s present. sensor_ itself is
    // not changed.
    s.sensor = sensor_ == SensorFault::Absent && sensor.appear_after &&
                       s.now >= *sensor.appear_after && sensor_ == sensor.fault
                   ? SensorFault::Present
                   : sensor_;
    s.pot = board.pot_volts();
    s.usb_port = board.usb_host().cdc_bound();
    s.resets = resets_;
    hub_.publish(s);
}

bool LiveRun::turn(const std::function<void()>& slice, std::chrono::milliseconds most) {
    // Commands come before the state check, so a reset or pause takes effect in this same turn.
    handle_commands();
    update_state();
    if (state_ == RunState::Ended || quit_)
        return false;
    publish(force_frame_);
    if (state_ != RunState::Running) {
        speed_.stop();
        // Nothing to run, so sleep until a command or a request for a picture. `most` bounds the
        // sleep so that the caller gets control back, which run_with_gdb needs to look for a
        // debugger.
        hub_.wait_for_work(WallClock::now() + most);
        return true;
    }
    const auto now = WallClock::now();
    if (now < next_due_) {
        // Ahead of the pace. Returning without a slice lets the next turn handle a command that
        // ended the sleep early.
        hub_.wait_for_work(std::min(next_due_, now + most));
        return true;
    }
    slice();
    const Picoseconds v = run_.now();
    if (v >= pause_at_) {
        // Cleared so that the next resume does not pause again at a time already reached.
        pause_at_ = VirtualClock::kNever;
        set_state(RunState::Paused);
        pacer_.restart();
    }
    const auto after = WallClock::now();
    speed_.sample(v, after);
    // Run to a time (and a step) goes as fast as the host can, then pauses:
    // the pace is for watching, not for waiting.
    next_due_ = pause_at_ != VirtualClock::kNever ? after : pacer_.due(v, after);
    return true;
}

void LiveRun::run() {
    publish(true);
    const auto slice = [this] {
        const Picoseconds now = run_.now();
        // The nearest of the three limits ends the slice, so a pause time or the end of the run is
        // not left for a later slice to notice.
        run_.run_to(std::min({end_, pause_at_, now + slice_length()}));
    };
    while (turn(slice, 500ms)) {
    }
    update_state();
}

// Called by the GDB target between its slices; returns the time the next one may run to. While a
// debugger is attached, turn is not running, so this also handles commands, publishes and keeps
// the pace. Otherwise turn does that, and only the limit is worked out here.
Picoseconds LiveRun::between_slices(Picoseconds now) {
    Picoseconds next = run_.between_slices(now);
    if (debugger_) {
        // The debugger runs the board: the page's inputs, the pace and
        // what the pages see are looked after here, between its slices.
        handle_commands();
        publish();
        for (;;) {
            const auto wall = WallClock::now();
            // A halt or the end of the program cuts the wait short, so that the poll in resume
            // gets to see it without waiting out a slow pace.
            if (wall >= next_due_ || quit_ || halt_request_)
                break;
            hub_.wait_for_work(next_due_);
            handle_commands();
            publish();
        }
        speed_.sample(now, WallClock::now());
        next_due_ = pacer_.due(now, WallClock::now());
    }
    const Picoseconds length = std::min(slice_length(), gdb::BoardTarget::kSlice);
    // pause_at_ counts here too, because target.run_slice takes its limit from this when no
    // debugger is attached.
    return std::min({next, pause_at_, now + length});
}

int LiveRun::run_with_gdb(uint16_t port, bool wait_for_attach) {
    Board& board = run_.board();
    gdb::BoardTarget target(board, end_, [this](Picoseconds now) { return between_slices(now); });
    WatchedTarget watched(target, *this);
    gdb::Server server(watched);
    // stop writes a byte to the other end of this pipe, which gets the server out of its wait for
    // gdb.
    server.cancel_on(cancel_pipe_[0]);
    std::string error;
    if (!server.listen(port, error)) {
        std::fprintf(stderr, "boardsim: --gdb: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "boardsim: gdb server listening on 127.0.0.1:%u%s\n", server.port(),
                 wait_for_attach ? " (waiting for gdb to attach)" : "");
    std::fflush(stderr);
    publish(true);
    bool wait = wait_for_attach;
    if (wait)
        set_state(RunState::Paused, "waiting for gdb to attach");
    const auto slice = [&] { target.run_slice(); };
    while (!quit_) {
        if (server.accept(0)) {
            // The hold is for the first debugger only: once it has gone, the board runs on without
            // waiting for another.
            wait = false;
            debugger_ = true;
            set_state(RunState::Halted, "gdb attached");
            publish(true);
            std::fprintf(stderr, "boardsim: gdb attached at %.6f s\n", to_seconds(board.now()));
            // Keeps the thread until the connection ends. The pages are served meanwhile through
            // between_slices and the watched target.
            const auto end = server.serve();
            debugger_ = false;
            // Checked before the reason, so a connection ended by stop is not reported as gdb
            // hanging up.
            if (quit_)
                break;
            if (end == gdb::Connection::End::Killed) {
                std::fprintf(stderr, "boardsim: gdb killed the run at %.6f s\n",
                             to_seconds(board.now()));
                break;
            }
            const char* how = end == gdb::Connection::End::Detached ? "detached"
                              : end == gdb::Connection::End::Overflowed
                                  ? "was dropped (more input than a packet while the board ran)"
                                  : "hung up";
            std::fprintf(stderr, "boardsim: gdb %s at %.6f s; the run goes on\n", how,
                         to_seconds(board.now()));
            // Also clears the debugger's message. If the core is still stuck, update_state in the
            // next turn puts that state back.
            set_state(RunState::Running);
            pacer_.restart();
            next_due_ = WallClock::now();
            continue;
        }
        if (wait) {
            // Held at reset until gdb attaches; the page may look meanwhile.
            handle_commands();
            publish(force_frame_);
            // Short, because accept at the top of the loop is what notices gdb, and its arrival
            // does not wake the hub.
            hub_.wait_for_work(WallClock::now() + 50ms);
            continue;
        }
        // Looks for a debugger at least every 50 ms while paused.
        if (!turn(slice, 50ms))
            break;
    }
    run_.between_slices(run_.now());
    update_state();
    return 0;
}

int serve_web(run::Run& run, const WebOptions& options) {
    // Ctrl-C and SIGTERM end the run as they end every run (the signals'
    // thread is started before the server's threads, which inherit its mask).
    run::install_stop_signals();

    Hub hub;
    LiveRun live(run, hub, options.pace);
    RunInfo info;
    info.image = std::filesystem::path(run.image_path()).filename().string();
    info.panel = run.board().lcd().name();
    info.version = options.version;
    info.end = run.setup().run_for;
    info.gdb = run.setup().gdb_port >= 0;
    WebServer server(hub, info);
    std::string error;
    if (!server.listen(options.port, error)) {
        std::fprintf(stderr, "boardsim: --web: %s\n", error.c_str());
        return 2;
    }
    server.start();

    // Declared after live, so it is destroyed before the object its callback refers to.
    const run::OnStop on_stop([&live] { live.stop(); });

    std::fprintf(stderr, "boardsim: live view at http://127.0.0.1:%d/\n", server.port());
    std::fflush(stderr);
    int status = 0;
    // Any port from 0 up turns the GDB server on; a negative one means none was asked for.
    if (run.setup().gdb_port >= 0) {
        // The GDB server runs the board itself: its wall time counts whole.
        const auto wall_start = std::chrono::steady_clock::now();
        status =
            live.run_with_gdb(static_cast<uint16_t>(run.setup().gdb_port), run.setup().gdb_wait);
        run.add_wall_seconds(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    } else {
        live.run();
    }

    // The pages learn that the run is over before the server goes.
    {
        // Starts from the last status, so the lamps and inputs stay on the page as they were last
        // shown.
        Status s = hub.status();
        s.state = RunState::Ended;
        s.speed = 0;
        s.now = run.now();
        // A message is kept only if the run got to its end. One ended at 3 s of 10 s, by a signal
        // or by gdb, says that boardsim was stopped.
        if (s.message.empty() || run.now() < run.setup().run_for)
            s.message = run.now() >= run.setup().run_for ? "the run reached its end"
                                                         : "boardsim was stopped";
        hub.publish(s);
        uint64_t seq = 0;
        // Read after the publish, so it covers the last status. Streams get up to a second to
        // deliver it; a page that has stopped reading cannot hold up the exit for longer.
        hub.status(&seq);
        hub.wait_delivered(seq, 1s);
    }
    server.stop();
    return status;
}

} // namespace sim::web
