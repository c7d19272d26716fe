// A run of a firmware image on the board: the one way the command line, the
// scenario runner, the tests, the GDB server and the live page drive the
// simulation.
//
// A Run owns the board, the timed inputs of its setup (button presses,
// temperatures, serial bytes, sensor faults, pin levels, the potentiometer)
// and its outputs (screenshots at times, GIF, VCD, logs, serial capture).
// Inputs take effect at their virtual time exactly: they are events on the
// board's clock, so how a front end slices the run (10 ms here, 1 ms under
// the debugger, whatever a page asks for) never changes what the firmware
// sees. Outputs that sample the panel (screenshots at times, GIF frames) are
// taken between slices, and the slices end at their times.
//
// A front end runs it in steps: run_to(time), run_until(condition, limit),
// inputs between the steps, pause() from another thread, and observations
// (serial text, pins, panel text, memory through board()). A condition is
// checked when what it depends on can have changed: a serial condition when
// a frame arrives on its port, a pin condition when that pin changes (both
// end the slice at once), a panel condition at the end of each slice in
// which the panel was drawn (slices of kPanelCheck). Nothing spins on the
// host: every check follows simulated work.
//
// Threads: a Run belongs to the thread that runs it; only pause() may be
// called from another (a page's request handler, a signal thread).
//
// Wall time is measured only for the statistics; it decides nothing.
#pragma once

#include "sim/board/board.h"
#include "sim/gdb/output_history.h"
#include "sim/output/profile.h"
#include "sim/run/can_audio_io.h"
#include "sim/run/setup.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class GifRecorder;
namespace run {
class LiveSerial;
}
class LcdBusLogger;
class VcdWriter;
} // namespace sim

namespace sim {
class Coverage;
}

namespace sim::run {
class UsbipServer;

class DebugOutputs;

// The figures --stats prints and --stats-json writes.
struct Stats {
    uint64_t instructions = 0;
    uint64_t fast_forwarded_instructions = 0; // of `instructions`, charged by fast-forward
    uint64_t cycles = 0;
    double virtual_s = 0;
    double wall_s = 0;
    double realtime_ratio = 0;
    uint32_t stack_high_water_bytes = 0;
    uint64_t blocks = 0;
    uint64_t panel_pixel_stores = 0;
    uint64_t panel_pixel_store_cycles = 0;
    std::vector<Board::ResetRecord> resets; // the first and last Board::kResetsKept
    uint64_t reset_count = 0;
    std::vector<std::pair<std::string, uint64_t>> reset_counts; // by cause
    // With --profile: the functions with the most cycles of their own.
    std::vector<Profile::FunctionCycles> top_functions;
};

class Run {
public:
    // How often a condition on the panel's picture is looked at while the
    // panel is being drawn.
    static constexpr Picoseconds kPanelCheck = 5 * kMillisecond;
    // The longest slice between two looks at the outputs and the progress.
    static constexpr Picoseconds kSlice = 10 * kMillisecond;

    explicit Run(Setup setup);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Loads the image and schedules the setup's timed inputs (presses, the
    // serial input files). False with a one-line reason.
    bool load(const std::string& image, std::string& error);
    // --snapshot-at and --restore (run_snapshot.cpp): checks that the board
    // and the run can be saved and restores the board from --restore; false
    // with one line if not.
    bool start_snapshots(std::string& error);
    // How many timed inputs load() scheduled (they are not in snapshots).
    size_t timed_inputs() const { return timed_inputs_; }
    // Opens the setup's output files; call after check_output_paths() and
    // load(). False with a one-line reason naming the option.
    bool open_outputs(std::string& error);

    Board& board() { return *board_; }
    const Board& board() const { return *board_; }
    const Setup& setup() const { return setup_; }
    const std::string& image_path() const { return image_path_; }
    Picoseconds now() const { return board_->now(); }

    // --- Inputs: at a virtual time (at once if it is not in the future) ---
    void at(Picoseconds when, std::function<void()> action);
    // False for an unknown button name.
    bool press(const std::string& button, Picoseconds when, Picoseconds length);
    bool set_button(const std::string& button, bool pressed);
    // Drives a pin from outside; nullopt lets go of it.
    void drive_pin(PinId pin, std::optional<bool> level);
    void set_temperature(double celsius);
    // Another sensor part in the socket from now on, behaving as `fault`.
    void set_sensor(SensorFault fault);
    void set_pot(double volts);
    void send_serial(int port, const std::string& bytes);
    // The other CAN node sends a frame now (or when the bus is next free).
    void send_can(const CanFrame& frame);

    // --- Observations ---
    // Every frame that ended on the CAN bus so far.
    const std::vector<CanRecord>& can_frames() const { return can_audio_->frames(); }
    // Every byte the firmware transmitted on a port (1..5, kUsbPort) so far.
    const std::string& serial_text(int port) const;
    // What the program wrote through semihosting (standard output and error
    // together), and a sink for it as it comes (stream 1 or 2).
    const std::string& semihosting_text() const { return semihosting_text_; }
    std::function<void(int stream, const std::string& text)> on_semihosting;
    // The panel's text, one string per line (throws std::runtime_error for
    // an unknown font or an image without its table).
    std::vector<std::string> panel_text(const std::string& font);
    bool pin_high(PinId pin) const { return board_->pin_high(pin.port, pin.pin); }
    // Every report the USB host's HID driver took so far.
    const std::vector<std::vector<uint8_t>>& hid_reports() const { return hid_reports_; }
    // Ends the slice when a condition watches the USB host (for a front
    // end's own callbacks into the host: a mass-storage command ending).
    void usb_event();
    const std::optional<LockupInfo>& lockup() { return board_->machine().lockup(); }

    // --- Running ---
    enum class Stop {
        Reached, // the time given
        Met,     // the condition holds
        Lockup,  // the core locked up in a fault handler; time stands still
        Paused,  // pause() was called
        Failed,  // --strict: a guest error or unmodelled feature ended the run
        Exited,  // the program exited through semihosting
        Stopped, // stop() was called: the run ends here (a signal)
    };
    struct Condition {
        std::function<bool()> holds;
        int serial_port = 0;      // a frame on this port can change it
        unsigned serial_mask = 0; // and on these (bit n: port n)
        char pin_port = 0;        // a change of these pins can change it
        uint16_t pin_mask = 0;
        bool panel = false; // drawing on the panel can change it
        bool can = false;   // a frame on the CAN bus can change it
        bool usb = false;   // a HID report or the USB host's state can change it
    };
    Stop run_to(Picoseconds t);
    Stop run_for(Picoseconds dt) { return run_to(now() + dt); }
    // Runs until `c.holds()` (checked first) or `deadline`.
    Stop run_until(const Condition& c, Picoseconds deadline);
    // Ends the current slice at the next block (thread-safe); run_to and
    // run_until return Paused.
    void pause();
    // Ends the run at the next block for good (thread-safe): run_to and
    // run_until return Stopped from now on, at once.
    void stop();
    bool stopped() const { return stop_requested_; }
    // For a front end that runs the board itself (the GDB server): call before
    // each of its slices. Takes the samples that are due and returns the time
    // at which it next wants to be called.
    Picoseconds between_slices(Picoseconds now);
    // Called after every slice with the virtual time (a progress line).
    std::function<void(Picoseconds)> on_slice;
    // Lines for the person at the terminal: where a pty is (`essential`:
    // said even to a quiet run), the line settings of a live port whenever
    // the firmware sets them.
    std::function<void(const std::string& line, bool essential)> on_notice;

    // Ends the run: takes the samples still due (the panel stands still after
    // a lockup), closes every output, writes the final screenshot and the
    // text read-back. False with the first error; `warnings` gets harmless
    // notes (edges that the VCD's timescale merged).
    bool finish(std::string& error, std::vector<std::string>& warnings);
    Stats stats() const;
    // The USB/IP server's port (--usbip), 0 without one.
    int usbip_port() const;
    // Wall time a front end spent running the board itself (under the GDB
    // server), for the statistics.
    void add_wall_seconds(double s) { wall_s_ += s; }
    // The outputs as a debugger's reverse execution keeps them to the newest
    // history (run_history.cpp): the files of the streams the run writes as
    // the board sends (serial, I2C, USB and ITM logs, the VCD), what the
    // observations hold. Outputs that cannot be cut back are refused with
    // --reverse-window by the setup.
    gdb::OutputHistory* output_history();

    // Coverage collected into `coverage` (shared by several runs of one
    // image) instead of a file of this run's own; call before open_outputs().
    void share_coverage(std::shared_ptr<Coverage> coverage) {
        shared_coverage_ = std::move(coverage);
    }

private:
    friend class RunOutputs;
    std::unique_ptr<gdb::OutputHistory> output_history_;
    bool muted_ = false; // re-executing what the outputs already hold

    // Snapshots (run_snapshot.cpp).
    void take_snapshots(Picoseconds t);
    std::vector<TimedScreenshot> snaps_;
    size_t next_snap_ = 0;
    size_t timed_inputs_ = 0; // what at() scheduled (closures: cannot be saved)
    // The inputs of the command line, held as data so that a snapshot saves
    // the ones still to come and a restore re-creates them (run_snapshot.cpp).
    struct TimedInput {
        enum Kind : uint8_t { Serial = 0, Button = 1, SdSocket = 2 } kind = Serial;
        int port = 0;       // Serial
        std::string text;   // Serial: the bytes; Button: its name
        bool level = false; // Button: pressed; SdSocket: card inserted
        VirtualClock::EventId id = 0;
    };
    void input_at(Picoseconds when, TimedInput input);
    void schedule_input(size_t index, Picoseconds when, bool restored);
    std::function<void()> input_action(size_t index);
    std::vector<TimedInput> inputs_;
    std::unique_ptr<SnapshotPart> inputs_part_;
    // What the run was given of what snapshots carry (run_snapshot.cpp).
    uint64_t given_inputs_hash() const;
    uint64_t inputs_hash_ = 0, restored_inputs_hash_ = 0;
    // Where the GIF recording of the run that took the snapshot stood (its
    // origin and next sample; 0 without one).
    Picoseconds gif_origin_ = 0, gif_next_ = 0, gif_interval_ = 0;
    void schedule_inputs();
    void sample_outputs(Picoseconds now);
    Picoseconds next_sample() const;
    Stop slice_loop(Picoseconds deadline, const Condition* c);
    void vcd_change(int id, Picoseconds t, bool level);
    void poll_live();

    Setup setup_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<CanAudioIo> can_audio_;
    std::string image_path_;
    Lm75Options sensor_;
    std::array<std::string, kLastPort + 1> serial_text_;
    std::string semihosting_text_;
    std::vector<std::vector<uint8_t>> hid_reports_;
    std::vector<std::FILE*> serial_files_; // parallel to setup_.serial_out
    std::unique_ptr<LiveSerial> live_;
    std::array<std::string, 6> line_settings_; // as last told, per live port
    const Condition* watch_ = nullptr;
    std::atomic<bool> pause_requested_{false};
    std::atomic<bool> stop_requested_{false};

    std::vector<TimedScreenshot> shots_; // by time
    size_t next_shot_ = 0;
    std::string sample_error_;
    std::unique_ptr<GifRecorder> gif_;
    std::unique_ptr<VcdWriter> vcd_;
    Picoseconds vcd_last_ = 0;
    struct TracedPin {
        PinId pin;
        int wire;
    };
    std::vector<TracedPin> traced_;
    LcdBusLogger* lcd_logger_ = nullptr;
    std::FILE* i2c_log_ = nullptr;
    std::FILE* usb_log_ = nullptr;
    // --usbip: polled between slices, where its requests take effect.
    std::unique_ptr<UsbipServer> usbip_;
    std::FILE* itm_file_ = nullptr;
    double wall_s_ = 0;
    bool finished_ = false;
    std::shared_ptr<Coverage> shared_coverage_;
    std::unique_ptr<DebugOutputs> debug_; // traces, coverage, profile
};

} // namespace sim::run
