/*
 * Runs one simulated board from loading its image to closing its outputs. The constructor hooks
 * callbacks onto the board, load() brings in the firmware and timed inputs, and open_outputs()
 * opens the files and adds their callbacks. run_to() and run_until() share slice_loop(), which
 * samples the screen, tests for a reason to stop and runs the board a little further; finish()
 * then writes the last records. Two members tie the callbacks to the loop: watch_ is the condition
 * being waited for, and muted_ holds back recorded output. load() comes before open_outputs(),
 * which uses the image path and the board's current state.
 */
#include "sim/run/run.h"
#include "sim/run/last_words.h"
#include "sim/run/usbip_server.h"

#include "sim/output/coverage.h"
#include "sim/output/gif_writer.h"
#include "sim/output/lcd_log.h"
#include "sim/output/png_writer.h"
#include "sim/output/screen_text.h"
#include "sim/output/vcd_writer.h"
#include "sim/run/debug_outputs.h"
#include "sim/run/live_serial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sim::run {

namespace {

// Works on a copy, so the Setup keeps what was given; either of the two quiet flags is enough to
// silence the board.
BoardOptions board_options(const Setup& s) {
    BoardOptions o = s.board;
    o.quiet = o.quiet || s.quiet;
    return o;
}

} // namespace

// The initializers read setup_, since the parameter has been moved from by then. The callbacks set
// here capture this, so the object must stay at its address for as long as the board can call
// them.
Run::Run(Setup setup)
    : setup_(std::move(setup)), board_(std::make_unique<Board>(board_options(setup_))),
      sensor_(setup_.board.sensor), live_(std::make_unique<LiveSerial>()) {
    board_->set_pot_volts(setup_.pot_volts);
    can_audio_ = std::make_unique<CanAudioIo>(*board_, setup_);
    can_audio_->on_frame = [this] {
        if (watch_ && watch_->can)
            board_->machine().request_interrupt();
    };
    for (int port : kSerialPorts)
        board_->on_serial_tx(port, [this, port](Picoseconds, uint16_t frame) {
            if (muted_)
                return;
            // Frames can be wider than a byte; the low eight bits are kept, so 0x141 is recorded
            // as 0x41, "A".
            const char c = static_cast<char>(frame & 0xFF);
            serial_text_[static_cast<size_t>(port)].push_back(c);
            // serial_files_ runs parallel to setup_.serial_out: the same index gives a file and
            // its port. A null entry is a pty, served through live_ below.
            for (size_t i = 0; i < serial_files_.size(); ++i) {
                if (setup_.serial_out[i].port != port || !serial_files_[i])
                    continue;
                std::fputc(c, serial_files_[i]);
                // A console on the terminal shows each line as it ends.
                if (serial_files_[i] == stdout && c == '\n')
                    std::fflush(stdout);
            }
            if (!live_->empty())
                live_->transmit(port, static_cast<uint8_t>(c));
            // A condition can name one port or a set of them as bits, port 2 being bit 2. The byte
            // is stored before the interrupt, so slice_loop() finds it when it tests the
            // condition.
            if (watch_ && (watch_->serial_port == port || (watch_->serial_mask >> port) & 1u))
                board_->machine().request_interrupt();
        });
    board_->usb_host().on_hid_report = [this](Picoseconds, const std::vector<uint8_t>& r) {
        if (muted_)
            return;
        hid_reports_.push_back(r);
        usb_event();
    };
    board_->usb_host().on_change = [this] { usb_event(); };
    // --itm: a probe capturing SWO is attached from the first reset on.
    board_->machine().itm().set_probe(!setup_.itm.empty());
    board_->machine().on_semihosting_output = [this](int stream, const std::string& text) {
        if (muted_)
            return;
        semihosting_text_ += text;
        if (on_semihosting)
            on_semihosting(stream, text);
        if (watch_ && (watch_->serial_port == kSemihostingPort ||
                       (watch_->serial_mask >> kSemihostingPort) & 1u))
            board_->machine().request_interrupt();
    };
    // changed has one bit per pin that moved, so pin 6 is 0x40. Traced pins are recorded before
    // the interrupt is asked for.
    board_->on_pins([this](Picoseconds t, char port, uint16_t changed) {
        for (const auto& p : traced_)
            if (p.pin.port == port && (changed & (1u << p.pin.pin)))
                vcd_change(p.wire, t, board_->pin_high(port, p.pin.pin));
        if (watch_ && watch_->pin_port == port && (changed & watch_->pin_mask))
            board_->machine().request_interrupt();
    });
    // sample_outputs() and next_sample() walk this list with one index, so it must be in order of
    // time. The stable sort leaves shots due at the same time in the order given.
    shots_ = setup_.screenshots_at;
    std::stable_sort(shots_.begin(), shots_.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
}

// finish() sets the handles it closed to null, so nothing here is closed twice. Standard output is
// shared with the rest of the process and stays open.
Run::~Run() {
    debug_.reset(); // stops observing the board before it goes
    // Outputs that finish() did not close (a front end that gave up) are
    // closed without their final records.
    for (auto* f : serial_files_)
        if (f && f != stdout)
            std::fclose(f);
    if (i2c_log_)
        std::fclose(i2c_log_);
    if (usb_log_)
        std::fclose(usb_log_);
    if (itm_file_ && itm_file_ != stdout)
        std::fclose(itm_file_);
}

namespace {
// Serial input from a file is held in memory for the run; 256 MB lasts about
// six hours of virtual time at 115200 baud.
constexpr size_t kMaxSerialInput = size_t{256} << 20;
} // namespace

// Brings in the image first and then the inputs, stopping at the first that fails with the reason
// in error. image_path_ is set once the board has accepted the firmware.
bool Run::load(const std::string& image, std::string& error) {
    auto firmware = load_firmware(image, setup_.firmware, kFlash, kRam, error);
    if (!firmware || !board_->load(std::move(*firmware), error))
        return false;
    image_path_ = image;
    for (const auto& f : setup_.serial_in) {
        // A live input is only opened here. Its bytes arrive during the run through poll_live(),
        // so there is nothing to read ahead or to bound.
        if (is_live_input(f.path)) {
            std::string why;
            if (!live_->open_input(f.port, f.path, f.from, why)) {
                error = "--serial-in: " + why;
                return false;
            }
            continue;
        }
        std::string bytes;
        std::ifstream file;
        if (f.path != "-") {
            file.open(f.path, std::ios::binary);
            if (!file) {
                error = "--serial-in: cannot read " + f.path + ": " + std::strerror(errno);
                return false;
            }
        }
        std::istream& in = f.path == "-" ? std::cin : file;
        const std::string name = f.path == "-" ? "standard input" : f.path;
        // A file is read before the run; held in memory, it is bounded.
        char chunk[65536];
        // The last read usually comes up short and fails, yet gcount() still tells what it got. A
        // file of 70000 bytes gives 65536 and then 4464; the next read gets 0 and ends the loop.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.append(chunk, static_cast<size_t>(in.gcount()));
            // Tested after each chunk, so an endless input is refused with at most one chunk held
            // beyond the limit.
            if (bytes.size() > kMaxSerialInput) {
                error = "--serial-in: " + name + " holds more than " +
                        std::to_string(kMaxSerialInput >> 20) + " MB of input";
                return false;
            }
        }
        // Reaching the end sets eof and fail but not bad, so this catches real read errors only.
        if (in.bad()) {
            error = "--serial-in: cannot read " + name;
            return false;
        }
        const int port = f.port;
        TimedInput input;
        input.kind = TimedInput::Serial;
        input.port = port;
        input.text = std::move(bytes);
        // The whole content is one timed input, due at f.from.
        input_at(f.from, std::move(input));
    }
    if (!can_audio_->load_inputs(error))
        return false;
    schedule_inputs();
    return start_snapshots(error);
}

void Run::schedule_inputs() {
    for (const auto& p : setup_.presses)
        press(p.button, p.at, p.length);
    for (const auto& c : setup_.sd_changes) {
        TimedInput input;
        input.kind = TimedInput::SdSocket;
        input.level = c.inserted;
        input_at(c.at, std::move(input));
    }
}

// Opens what the setup asks for and returns false at the first failure. Files opened up to then
// stay in their members, where the destructor closes them.
bool Run::open_outputs(std::string& error) {
    if (!setup_.lcd_log.empty()) {
        // The logger wraps the bus already in place and is handed over as a unique_ptr.
        // lcd_logger_ is only a plain pointer to it, kept so finish() can close the log; it stays
        // null when opening fails.
        board_->insert_panel_bus([&](PanelBus& inner) -> std::unique_ptr<PanelBus> {
            auto logger = LcdBusLogger::open(
                inner, setup_.lcd_log, [this] { return board_->now(); }, &error);
            lcd_logger_ = logger.get();
            return logger;
        });
        if (!lcd_logger_) {
            error = "--lcd-log: " + error;
            return false;
        }
    }
    if (!setup_.vcd.empty()) {
        // 100 ns keeps every edge of the LEDs and of the I2C bus (the
        // fastest, at 400 kHz, are 650 ns apart) and keeps files small for
        // sigrok, which expands a dump into one sample per unit. Traced pins
        // may toggle on consecutive CPU cycles (13.9 ns at 72 MHz): 10 ns
        // keeps those apart.
        const std::string scale = !setup_.vcd_timescale.empty() ? setup_.vcd_timescale
                                  : setup_.trace.empty()        ? "100ns"
                                                                : "10ns";
        vcd_ = std::make_unique<VcdWriter>(setup_.vcd, scale);
        // The names pair each LED with its pin: i = 0 gives LD1_PF6 and i = 3 gives LD4_PF9.
        std::array<int, 4> leds{};
        for (int i = 0; i < 4; ++i)
            leds[static_cast<size_t>(i)] = vcd_->add_wire(
                "board", "LD" + std::to_string(i + 1) + "_PF" + std::to_string(6 + i));
        const int scl = vcd_->add_wire("board.i2c1", "SCL_PB6");
        const int sda = vcd_->add_wire("board.i2c1", "SDA_PB7");
        const int fsmc = vcd_->add_wire("board.rcc", "FSMCEN");
        for (const auto& pin : setup_.trace) {
            traced_.push_back({pin, vcd_->add_wire("board.gpio", pin.name())});
            board_->watch_pin(pin.port, pin.pin); // every edge, a serial frame's bits too
        }
        // A VCD file declares its wires before the first change, so they are added above, ahead of
        // open().
        std::string why;
        if (!vcd_->open(&why)) {
            error = "--vcd: " + why;
            return false;
        }
        // Each wire gets its present level before the callbacks below are set, so the dump starts
        // from known values instead of waiting for a first edge.
        const Picoseconds t = now();
        const auto on = board_->leds();
        for (size_t i = 0; i < 4; ++i)
            vcd_change(leds[i], t, on[i]);
        vcd_change(scl, t, board_->i2c().scl());
        vcd_change(sda, t, board_->i2c().sda());
        vcd_change(fsmc, t, board_->fsmc_clock()); // on in a run restored from a snapshot
        for (const auto& p : traced_)
            vcd_change(p.wire, t, pin_high(p.pin));
        // The wire numbers are locals of this function, so the callbacks hold copies of them.
        board_->i2c().on_lines = [this, scl, sda](Picoseconds at, bool c, bool d) {
            vcd_change(scl, at, c);
            vcd_change(sda, at, d);
        };
        board_->on_fsmc_clock([this, fsmc](Picoseconds at, bool c) { vcd_change(fsmc, at, c); });
        board_->on_leds([this, leds](Picoseconds at, const std::array<bool, 4>& lit) {
            for (size_t i = 0; i < 4; ++i)
                vcd_change(leds[i], at, lit[i]);
        });
    }
    if (!setup_.i2c_log.empty()) {
        i2c_log_ = std::fopen(setup_.i2c_log.c_str(), "w");
        if (!i2c_log_) {
            error = "--i2c-log: cannot open " + setup_.i2c_log + ": " + std::strerror(errno);
            return false;
        }
        board_->i2c().on_transaction = [this, f = i2c_log_](Picoseconds t,
                                                            const std::string& text) {
            if (muted_)
                return;
            std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(to_microseconds(t)),
                         text.c_str());
        };
    }
    if (!setup_.usb_log.empty()) {
        usb_log_ = std::fopen(setup_.usb_log.c_str(), "w");
        if (!usb_log_) {
            error = "--usb-log: cannot open " + setup_.usb_log + ": " + std::strerror(errno);
            return false;
        }
        board_->usb_host().on_log = [this, f = usb_log_](Picoseconds t, const std::string& text) {
            if (muted_)
                return;
            std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(to_microseconds(t)),
                         text.c_str());
        };
    }
    // A negative port means that no server is wanted.
    if (setup_.usbip_port >= 0) {
        usbip_ = std::make_unique<UsbipServer>(board_->usb_host());
        if (!usbip_->listen(setup_.usbip_port, error))
            return false;
    }
    if (!setup_.gif.empty()) {
        gif_ = std::make_unique<GifRecorder>(setup_.gif, setup_.gif_interval);
        // The recorder takes over the earlier sample times only if the next one is not past yet
        // and the interval is the same; with another interval the samples would not fall on those
        // times.
        if (gif_next_ >= now() && setup_.gif_interval == gif_interval_)
            gif_->resume(gif_origin_, gif_next_); // restored: the same samples
        std::string why;
        if (!gif_->open(&why)) {
            error = "--gif: " + why;
            return false;
        }
    }
    if (!setup_.itm.empty()) {
        itm_file_ = setup_.itm == "-" ? stdout : std::fopen(setup_.itm.c_str(), "wb");
        if (!itm_file_) {
            error = "--itm: cannot open " + setup_.itm + ": " + std::strerror(errno);
            return false;
        }
        board_->machine().itm().on_output = [this, f = itm_file_](int, const uint8_t* bytes,
                                                                  unsigned count) {
            if (muted_)
                return;
            std::fwrite(bytes, 1, count, f);
            // Text shown on a terminal appears as each line ends; a file is left to its buffer.
            if (f == stdout && std::memchr(bytes, '\n', count))
                std::fflush(f);
        };
    }
    if (!DebugOutputs::open(setup_, *board_, image_path_, shared_coverage_, debug_, error))
        return false;
    for (const auto& f : setup_.serial_out) {
        if (f.path == "pty" || f.path.rfind("pty:", 0) == 0) {
            std::string path, why;
            // Plain "pty" has three characters and "pty:" four, so only a longer path carries a
            // link name: "pty:con" gives "con".
            if (!live_->open_pty(f.port, f.path.size() > 4 ? f.path.substr(4) : "", path, why)) {
                error = "--serial: " + why;
                return false;
            }
            if (on_notice)
                on_notice(serial_port_name(f.port) + " is on " + path +
                              (f.path.size() > 4 ? " (" + f.path.substr(4) + ")" : "") +
                              ": connect a terminal, e.g. picocom " + path,
                          true);
            // Keeps the index in step with setup_.serial_out, by which the transmit callback and
            // finish() look up the port and path.
            serial_files_.push_back(nullptr);
            continue;
        }
        std::FILE* file = f.path == "-" ? stdout : std::fopen(f.path.c_str(), "wb");
        if (!file) {
            error = "--serial: cannot open " + f.path + ": " + std::strerror(errno);
            return false;
        }
        serial_files_.push_back(file);
    }
    return can_audio_->open_outputs(error);
}

// Signals from different models arrive stamped with the time each model
// knows (an I2C event with its due time, a pin change with the CPU's time at
// the end of its block); a dump's times only go forward, so a stamp a little
// behind the latest is written at the latest.
void Run::vcd_change(int id, Picoseconds t, bool level) {
    if (!vcd_ || muted_)
        return;
    // With the latest change at 500, one stamped 480 is written at 500, and one stamped 520 moves
    // the latest on to 520.
    vcd_last_ = std::max(vcd_last_, t);
    vcd_->change(id, vcd_last_, level);
}

// An action due now or earlier runs at once, inside this call, and one due later is left to the
// board's clock. Both are counted.
void Run::at(Picoseconds when, std::function<void()> action) {
    ++timed_inputs_;
    if (when <= now())
        action();
    else
        board_->clock().schedule_at(when, std::move(action));
}

bool Run::press(const std::string& button, Picoseconds when, Picoseconds length) {
    // The name is checked first, so an unknown button returns false with nothing scheduled.
    if (!std::any_of(std::begin(kButtons), std::end(kButtons),
                     [&](const BoardButton& b) { return b.name == button; }))
        return false;
    TimedInput down;
    down.kind = TimedInput::Button;
    down.text = button;
    down.level = true;
    TimedInput up = down;
    up.level = false;
    input_at(when, std::move(down));
    // A press at 2 s lasting 0.1 s is two inputs: down at 2 s and up at 2.1 s.
    input_at(when + length, std::move(up));
    return true;
}

bool Run::set_button(const std::string& button, bool pressed) {
    return board_->set_button(button, pressed);
}

void Run::drive_pin(PinId pin, std::optional<bool> level) {
    board_->drive_pin(pin.port, pin.pin, level);
}

void Run::set_temperature(double celsius) {
    sensor_.temperature_c = celsius;
    // set_sensor() hands the whole of sensor_ to the board. A profile left in it would come back
    // there and displace the temperature set here.
    sensor_.profile.clear();
    board_->sensor().set_temperature(celsius);
}

void Run::set_sensor(SensorFault fault) {
    sensor_.fault = fault;
    // The start delay is dropped along with the old fault. The temperature last set goes over with
    // the rest of the record.
    sensor_.appear_after.reset();
    board_->sensor().replace(sensor_);
}

void Run::set_pot(double volts) {
    board_->set_pot_volts(volts);
}

void Run::send_serial(int port, const std::string& bytes) {
    board_->serial_send(port, bytes);
}

void Run::send_can(const CanFrame& frame) {
    board_->can_peer().send(now(), frame);
    board_->machine().wake();
}

// Ports other than 1 to 5 and USB give an empty text instead of indexing past the array. It is
// static because the caller gets a reference, which must outlive this call.
const std::string& Run::serial_text(int port) const {
    static const std::string kNone;
    return (port >= 1 && port <= 5) || port == kUsbPort ? serial_text_[static_cast<size_t>(port)]
                                                        : kNone;
}

std::vector<std::string> Run::panel_text(const std::string& font) {
    return read_text(board_->screen(), board_->image_font(font));
}

// The flag is set before the interrupt, so slice_loop() finds it once the board returns. The loop
// clears it again, so one request ends one run.
void Run::pause() {
    pause_requested_ = true;
    board_->machine().request_interrupt();
}

// Unlike a pause, this flag is not cleared by slice_loop(), so a later run ends at its first pass
// too.
void Run::stop() {
    stop_requested_ = true;
    board_->machine().request_interrupt();
}

// Takes what is due at or before t. Several shots can be due in one call, and each is tried once:
// a failure still moves the index on, and the run continues. The first failure is kept for
// finish() to report.
void Run::sample_outputs(Picoseconds t) {
    while (next_shot_ < shots_.size() && shots_[next_shot_].at <= t) {
        std::string why;
        if (!write_png(shots_[next_shot_].path, board_->screen(), &why) && sample_error_.empty())
            sample_error_ = "--screenshot-at: " + why;
        ++next_shot_;
    }
    if (gif_ && gif_->next_sample_at() <= t)
        gif_->sample(t, board_->screen());
    else if (!gif_ && gif_next_ && gif_next_ <= t)
        gif_next_ = t + gif_interval_; // the GIF of the run restored from, kept in step
    take_snapshots(t);
}

// The earliest time at which sample_outputs() has work, or kNever. slice_loop() ends its slices
// there, so the screen is sampled when due and not at the end of a longer slice.
Picoseconds Run::next_sample() const {
    Picoseconds next = VirtualClock::kNever;
    if (next_shot_ < shots_.size())
        next = std::min(next, shots_[next_shot_].at);
    if (gif_)
        next = std::min(next, gif_->next_sample_at());
    else if (gif_next_)
        next = std::min(next, gif_next_);
    if (next_snap_ < snaps_.size())
        next = std::min(next, snaps_[next_snap_].at);
    return next;
}

void Run::usb_event() {
    if (watch_ && watch_->usb)
        board_->machine().request_interrupt();
}

int Run::usbip_port() const {
    return usbip_ ? usbip_->port() : 0;
}

// Ports joined to the world outside (a pty, an input read as it arrives)
// are looked at before every slice.
void Run::poll_live() {
    if (live_->empty())
        return;
    live_->poll(
        now(),
        [this](int port) {
            // Tells live_ how many more bytes the port can take, so input does not pile up faster
            // than the firmware reads it. The comparison comes first because the sizes are
            // unsigned: a queue over the limit must give 0, not wrap.
            const size_t queued = port == kUsbPort ? board_->usb_host().cdc_pending()
                                                   : board_->usart(port).rx_queued();
            return queued < LiveSerial::kQueueLimit ? LiveSerial::kQueueLimit - queued : 0;
        },
        [this](int port, const std::string& bytes) { send_serial(port, bytes); });
    // The line settings a terminal needs, whenever the firmware sets them.
    for (int port = 1; port <= 5; ++port) {
        // Ports with neither a pty nor a serial input have nobody outside who needs the line
        // settings.
        if (!live_->is_pty(port) &&
            std::none_of(setup_.serial_in.begin(), setup_.serial_in.end(),
                         [port](const SerialFile& f) { return f.port == port; }))
            continue;
        Usart& u = board_->usart(port);
        const auto& st = u.state();
        const std::string text =
            serial_line_settings(u.bus_hz ? u.bus_hz() : 0, st.brr, st.cr1, st.cr2);
        auto& last = line_settings_[static_cast<size_t>(port)];
        // This runs before every slice, so comparing with the last text limits the notice and the
        // terminal update to real changes.
        if (!text.empty() && text != last) {
            live_->mirror_line(port, u.bus_hz ? u.bus_hz() : 0, st.brr, st.cr1, st.cr2);
            if (on_notice)
                on_notice(serial_port_name(port) + " set to " + text +
                              " by the firmware (seen at " + format_seconds(now()) + ")",
                          false);
        }
        // An empty text does not replace the last one. If the settings vanish for a while and
        // return unchanged, no second notice follows.
        if (!text.empty())
            last = text;
    }
}

// One round of the work that slice_loop() does around running the board, without its tests for
// stopping. The result is the time by which the board should halt again for the next sample.
Picoseconds Run::between_slices(Picoseconds t) {
    poll_live();
    if (usbip_)
        usbip_->poll();
    sample_outputs(t);
    if (on_slice)
        on_slice(t);
    return next_sample();
}

// Without a condition the result is not Met: the run goes to t unless something else ends it
// first.
Run::Stop Run::run_to(Picoseconds t) {
    return slice_loop(t, nullptr);
}

Run::Stop Run::run_until(const Condition& c, Picoseconds deadline) {
    return slice_loop(deadline, &c);
}

// The order of the tests decides which reason is reported when several hold. The condition comes
// first, so one that comes true exactly at the deadline gives Met, not Reached; the deadline is
// tested last.
Run::Stop Run::slice_loop(Picoseconds deadline, const Condition* c) {
    const auto wall_start = std::chrono::steady_clock::now();
    watch_ = c;
    const auto watch_pins = [&](bool on) {
        // Only the pins named in the condition's mask are switched, on before the loop and off
        // after it.
        for (int pin = 0; c && pin < 16; ++pin)
            if (c->pin_mask & (1u << pin))
                board_->watch_pin(c->pin_port, pin, on);
    };
    watch_pins(true);
    Stop stop;
    for (;;) {
        const Picoseconds t = now();
        // Sampled before any test can leave the loop, so a screenshot due at this moment is still
        // taken.
        sample_outputs(t);
        if (c && c->holds()) {
            stop = Stop::Met;
            break;
        }
        if (board_->machine().lockup() || board_->machine().failure()) {
            // The serial bytes already committed still leave; a condition
            // on them may hold once they have.
            drain_last_words(*board_);
            // t was read before the drain, so the time is asked for again.
            sample_outputs(now());
            if (c && c->holds()) {
                stop = Stop::Met;
                break;
            }
            stop = board_->machine().lockup() ? Stop::Lockup : Stop::Failed;
            break;
        }
        if (board_->machine().exit_status()) {
            stop = Stop::Exited;
            break;
        }
        if (stop_requested_) {
            stop = Stop::Stopped;
            break;
        }
        // Read and cleared in one step, so a request that comes in between is not lost.
        if (pause_requested_.exchange(false)) {
            stop = Stop::Paused;
            break;
        }
        if (t >= deadline) {
            stop = Stop::Reached;
            break;
        }
        // Serial, pin, CAN and USB conditions interrupt the board when something happens. The
        // panel has no such callback here, so a condition on it is looked at every kPanelCheck
        // instead.
        Picoseconds target = std::min(deadline, t + (c && c->panel ? kPanelCheck : kSlice));
        // The slice ends at the next sample, but always after t: if a sample is due at 1000 and t
        // is 1000 already, the target is 1001. Otherwise the loop could turn without time moving.
        target = std::min(target, std::max(next_sample(), t + 1));
        // Breakpoints, watchpoints and our own wake-ups all come back here
        // to look again.
        poll_live();
        board_->run_until(target);
        if (usbip_)
            usbip_->poll();
        if (on_slice)
            on_slice(now());
    }
    // The condition belongs to the caller and may be gone after this call, so the callbacks must
    // not see it any longer.
    watch_pins(false);
    watch_ = nullptr;
    // Added up over all calls, as stats() compares it with the virtual time of the whole run.
    wall_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return stop;
}

// Only the first call does any work. One failing output does not keep the following ones from
// being closed: error keeps the first failure, and the result is false if there was one.
bool Run::finish(std::string& error, std::vector<std::string>& warnings) {
    if (finished_)
        return true;
    finished_ = true;
    const auto fail_first = [&](std::string why) {
        if (error.empty())
            error = std::move(why);
    };
    // Replaces whatever the caller had in error. A failed --screenshot-at happened earliest and so
    // takes precedence over the failures below.
    error = sample_error_;
    // Has to come before the serial files are closed, so that the last bytes still reach them.
    drain_last_words(*board_);
    // After a lockup time stands still and so does the panel: the
    // screenshots still due show it as it stays.
    if (board_->machine().lockup() || board_->machine().failure())
        sample_outputs(VirtualClock::kNever - 1);
    // A run that ended early (its checks met, a page or a debugger that
    // stopped it) never reached these.
    for (size_t i = next_shot_; i < shots_.size(); ++i)
        warnings.push_back("--screenshot-at " + format_duration(shots_[i].at) + "=" +
                           shots_[i].path + ": not written, the run ended at " +
                           format_seconds(now()));
    std::string saved;
    if (!board_->finish(&saved))
        fail_first(saved);
    if (debug_) {
        std::string why_debug;
        if (!debug_->finish(why_debug))
            fail_first(why_debug);
    }
    std::string why;
    if (gif_ && !gif_->finish(now(), &why))
        fail_first("--gif: " + why);
    if (vcd_) {
        // The warning about merged changes is given only for a dump that was completed.
        if (!vcd_->finish(now(), &why))
            fail_first("--vcd: " + why);
        else if (vcd_->merged_changes() > 0)
            warnings.push_back("--vcd: " + std::to_string(vcd_->merged_changes()) +
                               " changes closer together than the timescale are merged (see "
                               "--vcd-timescale)");
    }
    if (lcd_logger_)
        lcd_logger_->close();
    if (!can_audio_->finish(why, warnings))
        fail_first(why);
    if (i2c_log_) {
        // Closing writes out what is still buffered, so a full disk may show up only here.
        if (std::fclose(i2c_log_) != 0)
            fail_first("--i2c-log: cannot write " + setup_.i2c_log + ": " + std::strerror(errno));
        i2c_log_ = nullptr;
        // The callback holds the closed file, so it is removed before the board can call it again.
        board_->i2c().on_transaction = nullptr;
    }
    // The server works on the USB host, so it goes before the log fed by that host is closed.
    usbip_.reset();
    if (usb_log_) {
        if (std::fclose(usb_log_) != 0)
            fail_first("--usb-log: cannot write " + setup_.usb_log + ": " + std::strerror(errno));
        usb_log_ = nullptr;
        board_->usb_host().on_log = nullptr;
    }
    if (itm_file_) {
        // Standard output is flushed, not closed: the serial files and --read-text below may still
        // write to it.
        const bool bad =
            itm_file_ == stdout ? std::fflush(itm_file_) != 0 : std::fclose(itm_file_) != 0;
        if (bad)
            fail_first("--itm: cannot write " + setup_.itm + ": " + std::strerror(errno));
        itm_file_ = nullptr;
        board_->machine().itm().on_output = nullptr;
    }
    for (size_t i = 0; i < serial_files_.size(); ++i) {
        std::FILE* f = serial_files_[i];
        if (!f)
            continue; // a pty
        const bool bad = f == stdout ? std::fflush(f) != 0 : std::fclose(f) != 0;
        if (bad)
            fail_first("--serial: cannot write " + setup_.serial_out[i].path + ": " +
                       std::strerror(errno));
        // Null tells the destructor that this file is done with.
        serial_files_[i] = nullptr;
    }
    // Taken after the drain above, so it shows the panel as the run left it.
    if (!setup_.screenshot.empty() && !write_png(setup_.screenshot, board_->screen(), &why))
        fail_first("--screenshot: " + why);
    if (setup_.read_text) {
        std::vector<std::string> lines;
        // Reading the text can throw; the exception becomes an ordinary error, so callers need no
        // handler of their own.
        try {
            lines = panel_text(setup_.text_font);
        } catch (const std::exception& e) {
            fail_first(std::string("--read-text: ") + e.what());
            return false;
        }
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        if (setup_.read_text_file.empty()) {
            std::fputs(text.c_str(), stdout);
        } else {
            std::ofstream out(setup_.read_text_file, std::ios::binary);
            out << text;
            // Closed before the test, so a failure while writing out the buffer counts too.
            out.close();
            if (!out)
                fail_first("--read-text: cannot write " + setup_.read_text_file);
        }
    }
    return error.empty();
}

Stats Run::stats() const {
    Stats s;
    Machine& m = board_->machine();
    s.instructions = m.instructions();
    s.fast_forwarded_instructions = m.fast_forwarded_instructions();
    s.cycles = board_->clock().cycles();
    s.virtual_s = to_seconds(board_->now());
    s.wall_s = wall_s_;
    // 10 s of virtual time in 2 s of real time give 5.0. Before the first run no real time has
    // been measured, and the ratio is 0.
    s.realtime_ratio = wall_s_ > 0 ? s.virtual_s / wall_s_ : 0.0;
    s.stack_high_water_bytes = m.stack_high_water();
    s.blocks = m.blocks();
    s.panel_pixel_stores = board_->lcd().pixel_stores();
    // Each pixel is one 16-bit write on the FSMC: its memory cycle as the
    // firmware programmed bank 1 region 4, plus the store instruction.
    const uint64_t per_store = board_->fsmc().memory_cycle(4, true) + 1;
    // If the memory cycle takes 5 cycles, a store costs 6, and 1000 stores come to 6000.
    s.panel_pixel_store_cycles = s.panel_pixel_stores * per_store;
    s.resets = board_->resets();
    s.reset_count = board_->reset_count();
    s.reset_counts = board_->reset_counts();
    // debug_ can be null, in which case the list stays empty and the reports leave that section
    // out.
    if (debug_)
        s.top_functions = debug_->top_functions(10);
    return s;
}

} // namespace sim::run
