// The meeting point of the live page and the run: the one object the
// simulation thread and the page's request handlers share.
//
// The simulation thread owns the run (sim/run/run.h) and is the only thread
// that touches the board. Request handlers never do: they queue commands
// (validated before they are queued, with the parsers the command line
// uses) and read what the simulation thread last published: a status
// (time, state, lamps, inputs), the serial output, and pictures of the
// panel. Everything here is under one mutex; the simulation thread holds it
// only to copy in what it publishes, so a page, or ten, or a page that went
// away, never slows the run.
//
// Pictures are published only while a page waits for one (at most 60 a
// second, see LiveRun) and only when the panel changed; a page asks for the
// picture after the one it has, and gets the rectangle that changed (see
// changed_rect). The last few pictures are kept so that each page's rectangle
// is computed against the picture that page has.
#pragma once

#include "sim/devices/lm75.h"
#include "sim/devices/picture.h"
#include "sim/run/values.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim::web {

// Something the page asks the run to do.
struct Command {
    enum class Kind {
        Button,      // name, pressed
        Temperature, // number: degrees C
        Sensor,      // fault
        Pot,         // number: volts
        Serial,      // port, bytes
        Pause,
        Resume,
        Step,  // time: how long to run, then pause
        RunTo, // time: the virtual time to pause at
        Reset, // power-on reset of the board
        Pace,  // number: pace (0: as fast as it can)
        Text,  // name: the font to read the panel's text with
        Screenshot,
    };
    Kind kind = Kind::Pause;
    std::string name;
    bool pressed = false;
    double number = 0;
    SensorFault fault = SensorFault::Present;
    int port = 0;
    std::string bytes;
    Picoseconds time = 0;
};

// Reads a command the page sent as JSON: {"cmd": "button", "name": "wakeup",
// "pressed": true}, {"cmd": "temp", "value": "31.5"}, {"cmd": "serial",
// "port": "USART2", "text": "help\n"}... Values are strings in the command
// line's forms and go through its parsers. Nothing and a one-line reason
// for anything else.
std::optional<Command> parse_command(std::string_view json, std::string& error);

// The longest text one serial command may carry.
constexpr size_t kMaxSerialSend = 4096;

struct Reply {
    bool ok = true;
    std::string message;                    // the error, or a note ("the time has passed")
    Picoseconds at = 0;                     // the virtual time the command took effect
    std::vector<std::string> lines;         // Text: the panel's text
    std::shared_ptr<const Picture> picture; // Screenshot
};

enum class RunState {
    Running,
    Paused,
    Lockup,   // the core locked up in a fault handler; time stands still
    Failed,   // --strict ended the run
    Exited,   // the program exited through semihosting; time stands still
    Debugger, // a debugger is attached and the board runs
    Halted,   // a debugger is attached and holds the board halted
    Ended,    // the run reached its end; the process is ending
};
const char* state_name(RunState s);

struct Status {
    Picoseconds now = 0;
    Picoseconds end = 0; // kMaxDuration: no end
    RunState state = RunState::Running;
    std::string message; // lockup, failure, why halted
    double speed = 0;    // virtual seconds per wall second, lately
    double pace = 1;     // 0: as fast as it can
    std::array<bool, 4> leds{};
    uint16_t buttons = 0; // bit i: kButtons[i] pressed
    double temperature = 25;
    SensorFault sensor = SensorFault::Present;
    double pot = 1.65;
    uint64_t resets = 0;   // resets the page asked for
    bool usb_port = false; // the USB host's CDC-ACM port is bound: its console shows
    bool operator==(const Status&) const = default;
};

// A rectangle of the panel, in Picture coordinates.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w == 0 || h == 0; }
    bool operator==(const Rect&) const = default;
};
// The smallest rectangle holding every pixel where the two pictures differ.
Rect changed_rect(const Picture& before, const Picture& after);

class Hub {
public:
    using WallClock = std::chrono::steady_clock;
    static constexpr size_t kMaxQueued = 256;
    static constexpr size_t kSerialKept = 256 * 1024; // per port
    static constexpr size_t kFramesKept = 8;

    // --- The page's side (any thread) ---

    // Queues a command; nothing if the queue is full or the hub is closed.
    std::optional<uint64_t> submit(Command c);
    // The simulation thread's answer, if it came within `timeout` (it does
    // not while a debugger holds the board halted).
    std::optional<Reply> wait_reply(uint64_t id, std::chrono::milliseconds timeout);

    // The last status and its sequence number.
    Status status(uint64_t* seq = nullptr) const;
    // Waits until the status changed after `seq`, or the hub closed, or the
    // timeout passed. True unless it timed out.
    bool wait_status(uint64_t seq, std::chrono::milliseconds timeout) const;
    // Serial output of `port` from byte `offset` on (advanced past what is
    // returned). Output that was no longer kept is skipped: `skipped` tells
    // how much.
    std::string serial_since(int port, uint64_t& offset, uint64_t* skipped = nullptr) const;
    // Bytes each port (1..5) has sent.
    // Consoles by port: USART1..UART5 (1..5) and the semihosting console.
    static constexpr int kConsoles = run::kLastPort + 1;
    std::array<uint64_t, kConsoles> serial_totals() const;
    // Lines of the CAN bus's frame list from line `offset` on (advanced);
    // the last kCanKept are kept.
    static constexpr size_t kCanKept = 500;
    std::vector<std::string> can_since(uint64_t& offset) const;

    struct Frame {
        uint64_t version = 0;
        std::shared_ptr<const Picture> picture;
        std::shared_ptr<const Picture> base; // the picture of version `have`, if still kept
    };
    // The newest picture once it is newer than `have`, or nothing after the
    // timeout or when the hub closes.
    std::optional<Frame> wait_frame(uint64_t have, std::chrono::milliseconds timeout);
    // The newest picture published (version 0 and no picture before any).
    Frame latest_frame() const;

    // Streams (the event streams of the pages) say what they delivered, so
    // that the end of the run reaches the pages before the server stops.
    int open_stream();
    void delivered(int stream, uint64_t seq);
    void close_stream(int stream);
    size_t streams() const;

    bool closed() const;

    // --- The simulation thread's side ---
    std::vector<std::pair<uint64_t, Command>> take_commands();
    void reply(uint64_t id, Reply r);
    void publish(const Status& s);
    void append_serial(int port, std::string_view bytes);
    void append_can(std::string line);
    // True while a page waits for a newer picture than the newest.
    bool frame_wanted() const;
    // True once after a page started waiting for a picture (a paused run
    // looks whether it has one to give).
    bool take_frame_request();
    // Publishes the picture as a new version unless it equals the newest.
    void publish_frame(const Picture& picture);
    // Sleeps until `until`, a command, a page starting to wait for a
    // picture, or close().
    void wait_for_work(WallClock::time_point until);
    // Waits (at most `timeout`) until every open stream delivered `seq`.
    void wait_delivered(uint64_t seq, std::chrono::milliseconds timeout);
    // Ends the simulation thread's wait_for_work at once (from any thread).
    void wake();
    // Ends every wait at once; later submits are refused.
    void close();

private:
    mutable std::mutex m_;
    mutable std::condition_variable page_cv_; // status, replies, frames, close
    std::condition_variable sim_cv_;          // commands, frame wanted, close
    bool closed_ = false;

    uint64_t next_id_ = 1;
    std::vector<std::pair<uint64_t, Command>> queue_;
    std::map<uint64_t, Reply> replies_;
    std::set<uint64_t> abandoned_; // timed out: their replies are dropped

    Status status_;
    uint64_t seq_ = 0;

    struct SerialPort {
        std::string kept;
        uint64_t total = 0; // bytes ever appended; kept ends there
    };
    std::array<SerialPort, kConsoles> serial_{};
    std::deque<std::string> can_;
    uint64_t can_total_ = 0;

    std::deque<std::pair<uint64_t, std::shared_ptr<const Picture>>> frames_;
    uint64_t frame_version_ = 0;
    int frame_waiters_ = 0;
    bool frame_request_ = false;
    bool woken_ = false;

    int next_stream_ = 1;
    std::map<int, uint64_t> streams_;
};

} // namespace sim::web
