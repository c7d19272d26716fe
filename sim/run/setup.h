// What a run is made of, and the one parser that fills it in: the board's
// settings, what the world outside does to it at virtual times, the length
// of the run and the files it writes.
//
// The command line and a scenario's `board` section are two front ends of
// the same table of options (option_defs()): each option has one name, one
// value form, one default and one function that reads its value. The
// command line spells a name "--panel", a scenario "panel:". After every
// option is in, check_setup() refuses combinations where an option would
// have no effect (the user meant something by it) and check_output_paths()
// makes sure every file the run will write can be written, before any is
// opened, so that a refused run leaves every existing file as it was.
#pragma once

#include "sim/board/board.h"
#include "sim/core/raw_image.h"
#include "sim/run/values.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::run {

struct TimedPress {
    std::string button; // a kButtons name
    Picoseconds at;
    Picoseconds length;
};
struct SerialFile {
    int port;             // 1..5: USART1..UART5
    std::string path;     // "-": standard output (or input); "pty" or "pty:LINK": a pty
    Picoseconds from = 0; // --serial-in PATH@TIME: the input starts at this virtual time
};
struct TimedScreenshot {
    Picoseconds at;
    std::string path;
};

// The SD card going into its socket (inserted) or coming out at a virtual time.
struct TimedCard {
    Picoseconds at;
    bool inserted;
};

struct Setup {
    // The board and what the world does to it.
    BoardOptions board;
    double pot_volts = 1.65;
    std::vector<TimedPress> presses;
    std::vector<SerialFile> serial_out;
    std::vector<SerialFile> serial_in;
    std::vector<PinId> trace; // pins added to the VCD
    // The CAN bus: its frames written (candump log), the other node's
    // frames read, and whether that node is there (unset: when it has
    // frames to send, from can_in or a scenario's send-can steps).
    std::string can_log;
    std::string can_in;
    std::optional<bool> can_peer;
    bool can_sends = false;
    std::string audio; // WAV of what I2S2 sends to the audio DAC
    std::vector<TimedCard> sd_changes;

    // How the image is read: a .bin's load address, the ELF file lending a
    // .bin or .hex its symbols.
    FirmwareFormat firmware;

    // The run and its outputs.
    Picoseconds run_for = kSecond;
    std::string screenshot;
    std::vector<TimedScreenshot> screenshots_at;
    std::string gif;
    Picoseconds gif_interval = 100 * kMillisecond;
    std::string vcd;
    std::string vcd_timescale; // empty: chosen from what is traced
    std::string lcd_log;
    std::string i2c_log;
    std::string usb_log;
    std::string itm; // "-": standard output
    bool stats = false;
    std::string stats_json; // "-": standard output
    bool read_text = false;
    std::string read_text_file; // empty: standard output
    std::string text_font = "16x24";
    bool quiet = false;
    bool no_progress = false;
    int gdb_port = -1;
    int usbip_port = -1; // --usbip: its port (0: a free one), -1 without it
    bool gdb_wait = false;
    // The live page (--web): its port (0: a free one), -1 without it. A web
    // run without --run-for goes on until it is stopped (Ctrl-C, SIGTERM).
    int web_port = -1;
    // --pace: virtual seconds per wall second, 0 as fast as the host can;
    // < 0 when not given (real time with --web, as fast as it can without).
    double pace = -1;

    // Debugging in depth (sim/run/debug_outputs.h): traces, coverage and a
    // profile of what the firmware ran.
    std::string trace_exec; // Chrome/Perfetto trace-event JSON
    std::string trace_insn; // one line per instruction
    Picoseconds trace_from = 0;
    Picoseconds trace_to = ~Picoseconds{0};
    std::string coverage;           // lcov tracefile
    std::string profile;            // collapsed stacks
    Picoseconds reverse_window = 0; // with --gdb: how far back the debugger may go
    // Whole-board snapshots (sim/core/snapshot.h): files written at virtual
    // times, and the snapshot the run starts from instead of a reset.
    std::vector<TimedScreenshot> snapshots_at;
    std::string restore;

    // The options as given, in the order given, e.g. {"temp", "25.5"}.
    std::vector<std::pair<std::string, std::string>> given;
    bool was_given(std::string_view name) const;
};

// Where an option may be given.
enum class Scope {
    Board,      // the command line and a scenario's board section
    CommandLine // the command line only (outputs, the run's length, gdb)
};

struct OptionDef {
    const char* name;         // "temp": --temp on the command line, temp: in a scenario
    const char* value_form;   // "C", "DURATION", "FILE"...; nullptr for a flag
    const char* default_text; // shown in --help and --stats-json; nullptr: none
    const char* help;
    bool repeatable;
    Scope scope;
    // Reads the value (a flag gets "yes"); false and a reason without the
    // option's name ("'abc' is not a decimal number").
    bool (*apply)(Setup& setup, const std::string& value, std::string& error);
};

std::span<const OptionDef> option_defs();
const OptionDef* find_option(std::string_view name);

// Applies one option and records it in `given`. On failure a one-line reason
// that starts with the option's name as `prefix` + name ("--temp: ...").
bool apply_option(Setup& setup, const OptionDef& def, const std::string& value,
                  const std::string& prefix, std::string& error);

// Cross-checks after every option is in: options without effect, times after
// the end of the run, conflicting options. Errors are one line; `warnings`
// get harmless oddities (a profile step after the end). Option names in the
// messages start with `prefix` ("--" or "").
bool check_setup(const Setup& setup, const std::string& prefix, std::string& error,
                 std::vector<std::string>& warnings);

// Can `path` be created or overwritten as a file (its directory exists and is
// writable, it is not a directory)? Looks only; opens nothing.
bool check_writable(const std::string& path, std::string& error);

// A file written in a format of its own must not carry another's extension
// ("title.jpg" for a PNG); a name without an extension is taken as it is.
bool check_extension(const std::string& path, const char* extension, std::string& error);
// The kinds of the setup's files (file_kinds.cpp): outputs named for their
// format, serial inputs that can be read, pty links, regular memory images.
bool check_file_kinds(const Setup& setup, std::string& error);

// Every file the run writes: writable, of the extension of its format, none of them the image or an
// input, no two the same. Names the option in the error ("--vcd: ...").
bool check_output_paths(const Setup& setup, const std::string& image, std::string& error);

} // namespace sim::run
