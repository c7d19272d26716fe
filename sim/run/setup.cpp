/*
 * Turns named options with text values into a Setup and then decides whether the run they describe
 * is consistent. A table pairs option names with help text and a handler. find_option looks a name
 * up, and apply_option runs its handler, which parses the value, and then records the name in the
 * Setup's given list. Handlers and checks query that list through was_given to tell an explicit
 * choice from a default. check_setup compares options with one another, so it belongs after the
 * last apply_option, and check_output_paths looks at the file system. Failures return false with a
 * message in an error string.
 */
#include "sim/run/setup.h"
#include "sim/core/cpu.h"

#include "sim/run/live_serial.h"
#include "sim/run/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace sim::run {

namespace fs = std::filesystem;

// Compares the bare option name, without any prefix such as "--". apply_option adds a name after
// its handler has succeeded, so a member written directly into the Setup does not count as given,
// and neither does the option whose handler is still running.
bool Setup::was_given(std::string_view name) const {
    return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
}

namespace {

// Returns false so that a caller can store the message and leave in one statement: return
// fail(error, ...).
bool fail(std::string& error, std::string why) {
    error = std::move(why);
    return false;
}

// Tests for an empty string and nothing else; whether the file exists or can be opened is left to
// check_output_paths.
bool non_empty_path(const std::string& value, std::string& error) {
    if (value.empty())
        return fail(error, "empty file name");
    return true;
}

// Writes out only when the text parses, so a caller's preset value survives a failure. The message
// comes from parse_duration, which is handed the error string.
bool duration_into(Picoseconds& out, const std::string& value, std::string& error) {
    const auto d = parse_duration(value, &error);
    if (d)
        out = *d;
    return d.has_value();
}

// The result points into kButtons and is not owned by the caller; an unknown name gives null. The
// comparison is exact, so case matters.
const BoardButton* button_named(const std::string& name) {
    for (const auto& b : kButtons)
        if (b.name == name)
            return &b;
    return nullptr;
}

// Builds the list for error messages from kButtons itself, so a button added there shows up
// without a change here. The separator goes in front of each name but the first, which leaves no
// trailing comma.
std::string button_names() {
    std::string s;
    for (const auto& b : kButtons)
        s += (s.empty() ? "" : ", ") + std::string(b.name);
    return s;
}

// "[USARTn=]PATH": a port name before '=' (letters and digits only), else
// the whole text is the path and the port is USART1. An input may end in
// "@TIME" (a duration after the last '@'): its bytes start at that time.
bool serial_file(std::vector<SerialFile>& list, const std::string& value, std::string& error,
                 bool input) {
    // Starts from the plain case, port 1 with the whole text as path. The steps below replace
    // parts of it when they recognise a port name or a time.
    SerialFile f{1, value};
    const size_t eq = value.find('=');
    if (eq != std::string::npos) {
        const std::string head = value.substr(0, eq);
        // Requiring letters and digits keeps paths that contain '=' usable: in "./a=b" the head
        // "./a" is no word, so the whole text stays the path. A file "a=b" in the current
        // directory has to be written with "./", because "a" would be taken for a port name.
        const bool word = !head.empty() && std::all_of(head.begin(), head.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        });
        if (word) {
            // Once the head looks like a port name it must be one. An unknown name is an error
            // here and does not fall back to being part of the path.
            const auto port = parse_serial_port(head, &error);
            if (!port)
                return false;
            f = {*port, value.substr(eq + 1)};
        }
    }
    // Runs after the port has been split off. "USART2=in.txt@5ms" first becomes the path
    // "in.txt@5ms", then the path "in.txt" with from at 5 ms. For an output, '@' is an ordinary
    // character of the file name.
    if (const size_t at = f.path.rfind('@'); input && at != std::string::npos) {
        std::string why;
        // Text after '@' that is no duration is not an error: the '@' stays in the path and the
        // reason in why is dropped. An input file whose own name ends in '@' and a valid duration
        // therefore needs a further "@0s" or similar after it.
        if (const auto t = parse_duration(f.path.substr(at + 1), &why)) {
            f.from = *t;
            f.path.resize(at);
        }
    }
    // Checked after both splits, because each can leave nothing behind: "USART2=" has no path, and
    // neither has the input "@5ms".
    if (!non_empty_path(f.path, error))
        return false;
    if (f.path == "pty:")
        return fail(error, "pty: needs the name of the link to make (pty:LINK)");
    // Refused for inputs because a pty output already covers both directions of its port. rfind
    // with position 0 is a prefix test, so "pty:x" matches but "pty.log" does not, and "./pty"
    // gets past it as a file.
    if (input && (f.path == "pty" || f.path.rfind("pty:", 0) == 0))
        return fail(error, "a pty is given with --serial " + serial_port_name(f.port) +
                               "=pty (both directions); for a file named pty write ./pty");
    list.push_back(f);
    return true;
}

// The names are matched exactly, in lower case. A new controller needs a branch here, a name in
// the message and a mention in the help text of the panel row.
bool set_panel(Setup& s, const std::string& v, std::string& e) {
    if (v == "hx8347d")
        s.board.panel = PanelKind::Hx8347d;
    else if (v == "spfd5408b")
        s.board.panel = PanelKind::Spfd5408b;
    else if (v == "generic")
        s.board.panel = PanelKind::Generic;
    else
        return fail(e, "'" + v + "' is not one of hx8347d, spfd5408b, generic");
    return true;
}

bool set_panel_id(Setup& s, const std::string& v, std::string& e) {
    // The whole string is checked before strtoul sees it, because strtoul would accept leading
    // blanks, a sign, or trailing text. The size test keeps a bare "0x" out.
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') &&
                     std::all_of(v.begin() + 2, v.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c));
                     });
    const bool dec = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    // 0x10000 is one above the largest 16-bit value, so malformed text fails the same range test
    // as a number that is too big. Ten characters leave room for "0x" and eight hex digits:
    // "0x0147" gives 0x147, while "0x12345" parses and is then refused.
    const unsigned long id =
        (hex || dec) && v.size() <= 10 ? std::strtoul(v.c_str(), nullptr, 0) : 0x10000;
    if (id > 0xFFFF)
        return fail(e, "'" + v + "' is not a 16-bit number (e.g. 0x0147)");
    s.board.panel_id = static_cast<uint16_t>(id);
    return true;
}

// A fixed temperature also empties the profile, so steps stored earlier do not remain beside it.
// On a parse error both stay as they were.
bool set_temp(Setup& s, const std::string& v, std::string& e) {
    const auto t = parse_celsius(v, &e);
    if (t) {
        s.board.sensor.temperature_c = *t;
        s.board.sensor.profile.clear();
    }
    return t.has_value();
}

// Replaces the whole profile and leaves temperature_c alone. Giving both options explicitly is
// refused later, in check_setup.
bool set_profile(Setup& s, const std::string& v, std::string& e) {
    const auto p = parse_profile(v, &e);
    if (p)
        s.board.sensor.profile = *p;
    return p.has_value();
}

bool set_sensor(Setup& s, const std::string& v, std::string& e) {
    const auto f = parse_sensor_fault(v, &e);
    if (f)
        s.board.sensor.fault = *f;
    return f.has_value();
}

// Stores the time whatever the sensor's fault is at this moment, since the option that makes the
// sensor absent may still follow. check_setup tests the combination.
bool set_sensor_after(Setup& s, const std::string& v, std::string& e) {
    Picoseconds t = 0;
    if (!duration_into(t, v, e))
        return false;
    s.board.sensor.appear_after = t;
    return true;
}

bool set_pot(Setup& s, const std::string& v, std::string& e) {
    const auto volts = parse_pot_volts(v, &e);
    if (volts)
        s.pot_volts = *volts;
    return volts.has_value();
}

// Splits at the first '@' and then at the first '+' after it. "key@2s+200ms" gives the name "key",
// at 2 s and length 200 ms. The press is appended after all parts have been accepted, so a failure
// adds nothing to presses.
bool set_press(Setup& s, const std::string& v, std::string& e) {
    const size_t at = v.find('@');
    if (at == std::string::npos)
        return fail(e, "'" + v + "' is not NAME@TIME[+DURATION] (e.g. key@2s+200ms)");
    const std::string name = v.substr(0, at);
    if (!button_named(name))
        return fail(e, "'" + name + "' is not a button (" + button_names() + ")");
    const std::string rest = v.substr(at + 1);
    const size_t plus = rest.find('+');
    // The 100 ms stay in force when there is no '+' part.
    TimedPress p{name, 0, 100 * kMillisecond};
    // Without a '+', plus is npos and substr takes the whole rest, so the same call serves both
    // forms.
    if (!duration_into(p.at, rest.substr(0, plus), e))
        return false;
    if (plus != std::string::npos) {
        if (!duration_into(p.length, rest.substr(plus + 1), e))
            return false;
        if (p.length == 0)
            return fail(e, "a press of 0s is no press");
    }
    s.presses.push_back(p);
    return true;
}

// The card is in the socket at power-on unless the first change of the
// run puts it in.
bool set_sd_change(Setup& s, const std::string& v, std::string& e, bool inserted) {
    // The option may be repeated in any time order, so the list is sorted again after each
    // addition. The sort is stable: changes at the same time keep the order in which they were
    // given.
    TimedCard c{0, inserted};
    if (!duration_into(c.at, v, e))
        return false;
    s.sd_changes.push_back(c);
    std::stable_sort(s.sd_changes.begin(), s.sd_changes.end(),
                     [](const TimedCard& a, const TimedCard& b) { return a.at < b.at; });
    // Derived from the earliest change, and therefore recomputed on each call. After "remove at
    // 5s" the card starts in the socket; adding "insert at 2s" puts the insertion first, and the
    // card now starts outside.
    s.board.sd_inserted = !s.sd_changes.front().inserted;
    return true;
}

// Appends the pins of a comma-separated list to those of earlier trace options. Pins before a bad
// one have already been added when it returns false.
bool set_trace(Setup& s, const std::string& v, std::string& e) {
    size_t pos = 0;
    for (;;) {
        // min turns npos into the end of the string, so the last name is cut like the others. For
        // "PA9,PC12" the first pass ends at 3 and the second, starting at 4, ends at 8, which is
        // the size and finishes the loop.
        const size_t comma = std::min(v.find(',', pos), v.size());
        const auto pin = parse_pin(v.substr(pos, comma - pos), &e);
        if (!pin)
            return false;
        // s.trace also holds the pins of earlier trace options, so a repeat is caught across
        // options as well as inside one list.
        if (std::find(s.trace.begin(), s.trace.end(), *pin) != s.trace.end())
            return fail(e, pin->name() + " is traced twice");
        s.trace.push_back(*pin);
        if (comma == v.size())
            return true;
        pos = comma + 1;
    }
}

// The first '=' separates time from file, so the file name may contain more of them: "2s=a=b.png"
// writes "a=b.png" at 2 s. A missing '=' and an empty name give the same message.
bool set_screenshot_at(Setup& s, const std::string& v, std::string& e) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq + 1 == v.size())
        return fail(e, "'" + v + "' is not TIME=FILE.png");
    TimedScreenshot shot{0, v.substr(eq + 1)};
    if (!duration_into(shot.at, v.substr(0, eq), e))
        return false;
    s.screenshots_at.push_back(shot);
    return true;
}

// Same syntax and rules as set_screenshot_at. It reuses TimedScreenshot as a plain pair of time
// and path.
bool set_snapshot_at(Setup& s, const std::string& v, std::string& e) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq + 1 == v.size())
        return fail(e, "'" + v + "' is not TIME=FILE");
    TimedScreenshot snap{0, v.substr(eq + 1)};
    if (!duration_into(snap.at, v.substr(0, eq), e))
        return false;
    s.snapshots_at.push_back(snap);
    return true;
}

bool set_gif_interval(Setup& s, const std::string& v, std::string& e) {
    if (!duration_into(s.gif_interval, v, e))
        return false;
    // An interval of 0 would never advance from one sample to the next. The value has already been
    // stored by then, so the false result has to stop the run.
    if (s.gif_interval == 0)
        return fail(e, "must be longer than 0");
    return true;
}

bool set_vcd_timescale(Setup& s, const std::string& v, std::string& e) {
    // Tries all fifteen combinations and compares whole strings, so "5ns", "1000ns" and "10 ns"
    // are refused. The accepted text is stored as it was written.
    static const char* const kScales[] = {"1", "10", "100"};
    static const char* const kUnits[] = {"s", "ms", "us", "ns", "ps"};
    for (const char* n : kScales)
        for (const char* u : kUnits)
            if (v == std::string(n) + u) {
                s.vcd_timescale = v;
                return true;
            }
    return fail(e, "'" + v + "' is not a VCD timescale (1, 10 or 100 and s, ms, us, ns or ps)");
}

// The size is kept as text, so the four names here have to agree with whatever reads text_font and
// with the help text of its row.
bool set_text_font(Setup& s, const std::string& v, std::string& e) {
    if (v != "16x24" && v != "12x12" && v != "8x12" && v != "8x8")
        return fail(e, "'" + v + "' is not one of 16x24, 12x12, 8x12, 8x8");
    s.text_font = v;
    return true;
}

// Shared by the gdb, web and usbip options. out keeps its old value when the text is refused.
bool tcp_port_into(int& out, const std::string& v, std::string& e) {
    // Five digits at most keep atoi far inside the range of int: the largest input, 99999,
    // converts cleanly and is then refused by the range test. Anything that is not all digits
    // becomes -1 and fails the same test.
    const bool digits = !v.empty() && v.size() <= 5 && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    const int port = digits ? std::atoi(v.c_str()) : -1;
    if (port < 0 || port > 65535)
        return fail(e, "'" + v + "' is not a TCP port (0..65535; 0 picks a free one)");
    out = port;
    return true;
}

// Under a debugger the run lasts until the debugger leaves, unless --run-for
// gives it an end (before or after).
bool set_gdb(Setup& s, const std::string& v, std::string& e) {
    if (!tcp_port_into(s.gdb_port, v, e))
        return false;
    // Works in either order. If run-for came first, was_given finds it and its value stays; if it
    // comes later, its own handler overwrites kMaxDuration.
    if (!s.was_given("run-for"))
        s.run_for = kMaxDuration;
    return true;
}

// A page watching the board is left open for as long as the user likes: the
// run has no end of its own unless --run-for gives one (before or after).
// --strict, --strict=reserved; in a scenario strict: true, false or reserved.
bool set_strict(Setup& s, const std::string& v, std::string& e) {
    // "reserved" is the higher level and includes the ordinary one, so both flags go up together.
    // The other values below clear strict_reserved, which leaves no state where it is set without
    // strict.
    if (v == "reserved") {
        s.board.strict = s.board.strict_reserved = true;
        return true;
    }
    // parse_bool gets no error string, because its message would speak of a yes-or-no value; the
    // one built here names the levels.
    const auto on = parse_bool(v, nullptr);
    if (!on)
        return fail(e, "'" + v + "' is not a level: --strict or --strict=reserved");
    s.board.strict = *on;
    s.board.strict_reserved = false;
    return true;
}

bool set_web(Setup& s, const std::string& v, std::string& e) {
    if (!tcp_port_into(s.web_port, v, e))
        return false;
    // As in set_gdb, an explicit run-for wins whether it comes before or after this option.
    if (!s.was_given("run-for"))
        s.run_for = kMaxDuration;
    return true;
}

// A USB/IP client comes and goes at wall-clock times: like the live page,
// the run goes on until it is stopped unless --run-for gives an end.
bool set_usbip(Setup& s, const std::string& v, std::string& e) {
    if (!tcp_port_into(s.usbip_port, v, e))
        return false;
    if (!s.was_given("run-for"))
        s.run_for = kMaxDuration;
    return true;
}

// Stores the pace only on success. Limits on the factor are those of parse_pace, whose message is
// passed on.
bool set_pace(Setup& s, const std::string& v, std::string& e) {
    const auto pace = parse_pace(v, &e);
    if (pace)
        s.pace = *pace;
    return pace.has_value();
}

// The argument is pasted behind "s.", so it must be the name of a string member of Setup. The
// unary plus turns the captureless lambda into a plain function pointer. The member is assigned
// even when the value is empty; the false result then stops the option.
#define PATH_INTO(member)                                                                          \
    +[](Setup& s, const std::string& v, std::string& e) {                                          \
        s.member = v;                                                                              \
        return non_empty_path(v, e);                                                               \
    }
// For options without a value: the argument is a statement on s, and the value text handed to the
// handler is ignored.
#define FLAG(expr)                                                                                 \
    +[](Setup& s, const std::string&, std::string&) {                                              \
        expr;                                                                                      \
        return true;                                                                               \
    }

// Columns: name, value placeholder (null for a plain flag), default as help text, description,
// repeatable, scope, handler. The default is for reading and is not applied here; some are phrases
// such as "the end of the run", so a changed default must be changed in Setup as well. The names
// are also string keys in was_given calls, so renaming a row means changing those in the setters
// and check_setup too.
const OptionDef kSpecs[] = {
    // The board.
    {"panel", "NAME", "generic", "LCD controller on the board: hx8347d, spfd5408b or generic",
     false, Scope::Board, set_panel},
    {"panel-id", "WORD", "0x9325", "identification word the generic controller answers", false,
     Scope::Board, set_panel_id},
    {"no-crystal", nullptr, nullptr, "the 8 MHz crystal never starts", false, Scope::Board,
     FLAG(s.board.crystal = false)},
    {"no-pll-lock", nullptr, nullptr, "the PLL never locks", false, Scope::Board,
     FLAG(s.board.pll_locks = false)},
    {"temp", "CELSIUS", "25", "sensor temperature in degrees C, -55 to 125", false, Scope::Board,
     set_temp},
    {"temp-profile", "LIST", nullptr,
     "temperature steps at virtual times, e.g. 0s=25,4s=-18.5,8s=125", false, Scope::Board,
     set_profile},
    {"sensor", "FAULT", "present", "sensor: present, absent, nack-data, stuck-busy, stall", false,
     Scope::Board, set_sensor},
    {"sensor-after", "DURATION", nullptr, "an absent sensor starts answering at this virtual time",
     false, Scope::Board, set_sensor_after},
    {"pot", "VOLTS", "1.65", "potentiometer RV1 (PC4, ADC channel 14), 0 to 3.3", false,
     Scope::Board, set_pot},
    {"serial", "[PORT=]PATH", nullptr,
     "bytes the firmware transmits on a serial port (USART1..UART5, or USB: the USB host's "
     "CDC-ACM port; USART1 when none is named) to PATH, - for standard output; pty (or "
     "pty:LINK, a link to it): a pseudo-terminal for screen or picocom, both directions, its "
     "path printed",
     true, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         // Passing false keeps '@' as part of an output path and allows the pty forms.
         return serial_file(s.serial_out, v, e, false);
     }},
    {"serial-in", "[PORT=]PATH[@TIME]", nullptr,
     "bytes from PATH to a serial port's receiver at its baud rate, from virtual time TIME (0 "
     "unless given); - (standard input), a FIFO or a terminal is read as it arrives during the "
     "run (USB: sent by the host once its CDC-ACM driver is bound)",
     true, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         return serial_file(s.serial_in, v, e, true);
     }},
    {"can", "FILE", nullptr,
     "frames on the CAN bus to FILE in candump's log format, (SECONDS.MICROSECONDS) can0 ID#DATA "
     "with virtual times",
     false, Scope::Board, PATH_INTO(can_log)},
    {"can-in", "FILE", nullptr,
     "frames the other node on the CAN bus sends, in candump's log format, each at its virtual "
     "time (or when the bus is next free)",
     false, Scope::Board, PATH_INTO(can_in)},
    {"can-peer", "yes|no", "yes with can-in or send-can steps, else no",
     "another node on the CAN bus, which acknowledges every frame; without it the board's node "
     "is alone and gets no acknowledgement",
     false, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         const auto b = parse_bool(v, &e);
         if (b)
             s.can_peer = *b;
         return b.has_value();
     }},
    {"strict", "[=reserved]", nullptr,
     "end the run (exit 4) on the first fault, guest error (an access where nothing is, a "
     "forbidden sequence) or use of an unmodelled feature; =reserved also on writes of reserved "
     "bits, which the chip ignores. The serial bytes already in a USART still leave, for at most "
     "20 ms",
     false, Scope::Board, set_strict},
    {"nor", "FILE", nullptr,
     "contents of the 16 MB NOR flash (FSMC NE2): read at the start, written back if the "
     "firmware changed it",
     false, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         // Written out by hand in the rows for memory images, with the same effect as PATH_INTO:
         // store first, then refuse an empty name.
         s.board.nor_image = v;
         return non_empty_path(v, e);
     }},
    {"spi-flash", "FILE", nullptr,
     "contents of the 8 MB serial flash (SPI1): read at the start, written back if the "
     "firmware changed it",
     false, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         s.board.spi_flash_image = v;
         return non_empty_path(v, e);
     }},
    {"nand", "FILE", nullptr,
     "contents of the 64 MB NAND flash (FSMC bank 2; pages of 512 data + 16 spare bytes): read "
     "at the start, written back if the firmware changed it",
     false, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         s.board.nand_image = v;
         return non_empty_path(v, e);
     }},
    {"sd", "FILE", nullptr,
     "image of the microSD card (raw, a whole number of 512-byte blocks; SDHC above 2 GB): "
     "written back if the firmware changed it; without it the socket is empty",
     false, Scope::Board,
     +[](Setup& s, const std::string& v, std::string& e) {
         s.board.sd_image = v;
         return non_empty_path(v, e);
     }},
    {"semihosting", nullptr, nullptr,
     "serve the program's semihosting calls (BKPT 0xAB): its console on standard output and "
     "error, and its exit status as boardsim's",
     false, Scope::Board, FLAG(s.board.semihosting = true)},
    {"engine", "NAME", sim::engine_name(sim::kDefaultEngine),
     "the CPU engine: dynarmic (a JIT) or unicorn (libunicorn, the differential oracle)", false,
     Scope::Board,
     +[](Setup&, const std::string& v, std::string& e) {
         // The Setup parameter is unnamed because the engine is not stored there: the choice
         // becomes the default engine of the whole process and outlives this Setup.
         const auto engine = sim::engine_from_name(v);
         if (!engine) {
             e = "unknown engine '" + v + "' (dynarmic or unicorn)";
             return false;
         }
         sim::set_default_engine(*engine);
         return true;
     }},
    {"no-fast-forward", nullptr, nullptr,
     "run every pass of waiting loops instead of charging them at once (same results, slower)",
     false, Scope::Board, FLAG(s.board.fast_forward = false)},
    // The image.
    {"load-address", "ADDRESS", "0x08000000", "where a .bin image's first byte goes in the flash",
     false, Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         char* end = nullptr;
         // strtoull sets errno on overflow but does not clear it on success, so an old error would
         // otherwise be taken for a new one.
         errno = 0;
         const unsigned long long a = std::strtoull(v.c_str(), &end, 0);
         // Each test covers something strtoull lets through: empty text would read as 0, *end is
         // non-zero when text follows the number, and "-1" would wrap to a huge value. The limit
         // of 0xFFFFFFFF makes the cast to 32 bits lossless. Base 0 accepts "0x08004000" as well
         // as decimal.
         if (v.empty() || *end || errno || a > 0xFFFFFFFFull || v[0] == '-' || v[0] == '+')
             return fail(e, "'" + v + "' is not an address (e.g. 0x08004000)");
         s.firmware.load_address = static_cast<uint32_t>(a);
         return true;
     }},
    {"symbols", "FILE.elf", nullptr,
     "for a .bin or .hex image: the ELF file of the same program, for its symbols", false,
     Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         s.firmware.symbols = v;
         return non_empty_path(v, e);
     }},
    // What happens to it during the run.
    {"press", "NAME@TIME[+DURATION]", nullptr,
     "press a button (wakeup, tamper, key) or joystick contact (sel, up, down, left, right) at a "
     "virtual time, for 100ms unless given",
     true, Scope::CommandLine, set_press},
    {"sd-insert", "TIME", nullptr,
     "the microSD card goes into its socket at a virtual time (out until then if this is the "
     "first change)",
     true, Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) { return set_sd_change(s, v, e, true); }},
    {"sd-remove", "TIME", nullptr, "the microSD card comes out of its socket at a virtual time",
     true, Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) { return set_sd_change(s, v, e, false); }},
    {"run-for", "DURATION", "1s",
     "virtual time to run (ns, us, ms, s, min); with --web or --gdb no end unless given", false,
     Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         // Overwrites the kMaxDuration that gdb, web or usbip may have stored before it.
         return duration_into(s.run_for, v, e);
     }},
    // Outputs.
    {"screenshot", "FILE", nullptr, "PNG of the panel at the end of the run", false,
     Scope::CommandLine, PATH_INTO(screenshot)},
    {"screenshot-at", "TIME=FILE", nullptr, "PNG of the panel at a virtual time", true,
     Scope::CommandLine, set_screenshot_at},
    {"gif", "FILE", nullptr, "animation of the panel that plays at board speed", false,
     Scope::CommandLine, PATH_INTO(gif)},
    {"gif-interval", "DURATION", "100ms", "virtual time between GIF samples", false,
     Scope::CommandLine, set_gif_interval},
    {"vcd", "FILE", nullptr, "waveforms of the LEDs, the I2C bus and traced pins", false,
     Scope::CommandLine, PATH_INTO(vcd)},
    {"vcd-timescale", "UNIT", "100ns; 10ns with --trace",
     "time unit of the VCD: 1, 10 or 100 and s, ms, us, ns or ps", false, Scope::CommandLine,
     set_vcd_timescale},
    {"trace", "PIN[,PIN...]", nullptr, "GPIO pins (e.g. PA9,PC12) added to the VCD", true,
     Scope::CommandLine, set_trace},
    {"lcd-log", "FILE", nullptr, "one line per panel controller access", false, Scope::CommandLine,
     PATH_INTO(lcd_log)},
    {"i2c-log", "FILE", nullptr, "decoded I2C transactions with their virtual time", false,
     Scope::CommandLine, PATH_INTO(i2c_log)},
    {"usb-log", "FILE", nullptr,
     "what the USB host did and read (attach, reset, descriptors, drivers, HID reports, mass "
     "storage commands) with their virtual time",
     false, Scope::CommandLine, PATH_INTO(usb_log)},
    {"itm", "PATH", nullptr,
     "what the program writes to the ITM stimulus ports (printf over SWO: CMSIS ITM_SendChar), "
     "as a probe capturing SWO receives it, to PATH, - for standard output; the probe enables "
     "the ITM and port 0 at reset",
     false, Scope::CommandLine, PATH_INTO(itm)},
    {"audio", "FILE.wav", nullptr,
     "what I2S2 sends to the board's audio DAC as a WAV file: the firmware's sample rate "
     "(rounded to whole hertz) and data length, stereo (mono for the PCM standards)",
     false, Scope::CommandLine, PATH_INTO(audio)},
    {"stats", nullptr, nullptr, "run statistics as key: value lines on standard output", false,
     Scope::CommandLine, FLAG(s.stats = true)},
    {"stats-json", "FILE", nullptr,
     "run statistics, options and image as JSON (- for standard output)", false, Scope::CommandLine,
     PATH_INTO(stats_json)},
    // Debugging in depth: what the firmware ran, from the image's symbols
    // and line table.
    {"trace-exec", "FILE", nullptr,
     "functions entered and left and exceptions taken, with virtual times, as Chrome/Perfetto "
     "trace-event JSON (ui.perfetto.dev, chrome://tracing)",
     false, Scope::CommandLine, PATH_INTO(trace_exec)},
    {"trace-insn", "FILE", nullptr,
     "every instruction executed, disassembled, one line each (within --trace-from/--trace-to)",
     false, Scope::CommandLine, PATH_INTO(trace_insn)},
    {"trace-from", "TIME", "0", "start of the window of --trace-insn and --trace-exec", false,
     Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         // The order of the two ends is not tested here, because the other one may still come;
         // check_setup compares them at the end.
         return duration_into(s.trace_from, v, e);
     }},
    {"trace-to", "TIME", "the end of the run", "end of the window of --trace-insn and --trace-exec",
     false, Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         return duration_into(s.trace_to, v, e);
     }},
    {"coverage", "FILE", nullptr,
     "the firmware's lines that ran, as an lcov tracefile for genhtml (with --scenario: all the "
     "scenarios' runs in one)",
     false, Scope::CommandLine, PATH_INTO(coverage)},
    {"profile", "FILE", nullptr,
     "cycles per call path as collapsed stacks (flamegraph.pl, speedscope); with --stats a table "
     "of the top functions",
     false, Scope::CommandLine, PATH_INTO(profile)},
    {"reverse-window", "DURATION", nullptr,
     "with --gdb: keep the last DURATION of virtual time so that gdb can run backwards "
     "(reverse-stepi, reverse-continue, watchpoints): the whole board is saved in memory every "
     "10 ms of virtual time (at most 683 KB each for vistaro, pages that did not change shared: "
     "2.6 MB for its first 3 s of start-up) and re-executed from there; the board then runs one "
     "instruction "
     "at a time",
     false, Scope::CommandLine,
     +[](Setup& s, const std::string& v, std::string& e) {
         return duration_into(s.reverse_window, v, e);
     }},
    {"snapshot-at", "TIME=FILE", nullptr,
     "the whole board's state at a virtual time, for --restore", true, Scope::CommandLine,
     set_snapshot_at},
    {"restore", "FILE", nullptr,
     "start from a snapshot of --snapshot-at (same image and board) instead of a reset; the run "
     "goes on from its time, with the timed inputs (--press, --serial-in, --sd-insert, --can-in) "
     "still to come and the sensor's and potentiometer's settings in it",
     false, Scope::CommandLine, PATH_INTO(restore)},
    {"read-text", nullptr, nullptr,
     "the panel's text after the run, on standard output (--read-text=FILE: to FILE)", false,
     Scope::CommandLine, FLAG(s.read_text = true)},
    {"text-font", "FONT", "16x24", "font for --read-text: 16x24, 12x12, 8x12, 8x8", false,
     Scope::CommandLine, set_text_font},
    {"quiet", nullptr, nullptr, "no diagnostics about the guest on standard error", false,
     Scope::CommandLine, FLAG(s.quiet = true)},
    {"no-progress", nullptr, nullptr, "no progress line on a terminal", false, Scope::CommandLine,
     FLAG(s.no_progress = true)},
    {"gdb", "PORT", nullptr, "GDB server on 127.0.0.1:PORT (0: any free port, printed)", false,
     Scope::CommandLine, set_gdb},
    {"usbip", "PORT", nullptr,
     "serve the board's USB device over USB/IP on 127.0.0.1:PORT (0: any free port, printed), "
     "for usbip list and attach; runs until Ctrl-C unless --run-for is given",
     false, Scope::CommandLine, set_usbip},
    {"gdb-wait", nullptr, nullptr, "with --gdb: hold the board at reset until gdb attaches", false,
     Scope::CommandLine, FLAG(s.gdb_wait = true)},
    {"web", "[PORT]", nullptr,
     "live page of the board on http://127.0.0.1:PORT/ (0 or no PORT: a free port, printed); "
     "runs until Ctrl-C unless --run-for is given",
     false, Scope::CommandLine, set_web},
    {"pace", "PACE", "realtime with --web or --usbip, else max",
     "speed against the wall clock: realtime, max or a factor (10x); only waits, never changes "
     "the run",
     false, Scope::CommandLine, set_pace},
};

#undef PATH_INTO
#undef FLAG

} // namespace

// The span refers to the static table, so it stays valid for the whole run and nothing has to be
// freed.
std::span<const OptionDef> option_defs() {
    return kSpecs;
}

// A linear search for the exact name without prefix. An unknown name gives null, which the caller
// must test before apply_option, since that takes a reference.
const OptionDef* find_option(std::string_view name) {
    for (const auto& s : kSpecs)
        if (s.name == name)
            return &s;
    return nullptr;
}

// prefix is put before option names in messages: with "--", a bad panel reads "--panel: 'x' is not
// one of ...". After a false result the Setup may be partly changed, as some handlers store before
// they check, so it should not be used for a run.
bool apply_option(Setup& setup, const OptionDef& def, const std::string& value,
                  const std::string& prefix, std::string& error) {
    // Repetition is found through given, so options marked repeatable skip this test and have
    // their handler called once per use.
    if (!def.repeatable && setup.was_given(def.name)) {
        error = prefix + def.name + " is given twice";
        return false;
    }
    std::string why;
    if (!def.apply(setup, value, why)) {
        error = prefix + def.name + ": " + why;
        return false;
    }
    // Recorded after the handler has succeeded, so a handler that calls was_given sees the options
    // before it and not itself.
    setup.given.emplace_back(def.name, value);
    return true;
}

// Stops at the first conflict and reports that one, so the order of the tests decides which
// message a user sees. Warnings do not affect the result, and may have been added even when it is
// false. p is the prefix for option names, as in apply_option.
bool check_setup(const Setup& s, const std::string& p, std::string& error,
                 std::vector<std::string>& warnings) {
    const auto no = [&](std::string why) { return fail(error, std::move(why)); };
    const auto& sensor = s.board.sensor;
    // Tests that the option was given and not the value of panel_id, which cannot show whether it
    // was chosen or is the default.
    if (s.was_given("panel-id") && s.board.panel != PanelKind::Generic)
        return no(p + "panel-id applies to the generic controller only (" + p + "panel generic)");
    if (s.was_given("temp") && s.was_given("temp-profile"))
        return no(p + "temp and " + p + "temp-profile exclude each other");
    if (s.was_given("sensor-after") && sensor.fault != SensorFault::Absent)
        return no(p + "sensor-after applies to an absent sensor (" + p + "sensor absent)");
    // An absent sensor with an appear_after time does answer later, so a temperature still matters
    // for it. The other faults are not counted as silent here.
    const bool never_answers = (sensor.fault == SensorFault::Absent && !sensor.appear_after) ||
                               sensor.fault == SensorFault::StuckBusy;
    for (const char* t : {"temp", "temp-profile"})
        if (s.was_given(t) && never_answers)
            return no(p + t + " has no effect: the sensor never answers (" + p + "sensor " +
                      (sensor.fault == SensorFault::StuckBusy ? "stuck-busy" : "absent") + ")");
    const std::string end = format_duration(s.run_for);
    // The comparison is strict, so an event exactly at the end is accepted: with a run of 1 s, a
    // screenshot at 1 s passes and one at 1001 ms does not.
    const auto after_end = [&](Picoseconds t) { return t > s.run_for; };
    if (sensor.appear_after && after_end(*sensor.appear_after))
        return no(p + "sensor-after " + format_duration(*sensor.appear_after) +
                  " is after the end of the run (" + p + "run-for " + end + ")");
    // A late step is a warning while other late events are errors, since the earlier steps of the
    // profile still apply. The break limits it to one warning, for the first late step found.
    for (const auto& [t, c] : sensor.profile)
        if (after_end(t)) {
            warnings.push_back(p + "temp-profile: the step at " + format_duration(t) +
                               " is after the end of the run (" + end + ") and has no effect");
            break;
        }
    for (const auto& shot : s.screenshots_at)
        if (after_end(shot.at))
            return no(p + "screenshot-at " + format_duration(shot.at) + "=" + shot.path +
                      " is after the end of the run (" + p + "run-for " + end + ")");
    for (const auto& snap : s.snapshots_at)
        if (after_end(snap.at))
            return no(p + "snapshot-at " + format_duration(snap.at) + "=" + snap.path +
                      " is after the end of the run (" + p + "run-for " + end + ")");
    for (const auto& in : s.serial_in)
        if (after_end(in.from))
            return no(p + "serial-in " + in.path + "@" + format_duration(in.from) +
                      " is after the end of the run (" + p + "run-for " + end + ")");
    for (const auto& press : s.presses)
        if (after_end(press.at))
            return no(p + "press " + press.button + "@" + format_duration(press.at) +
                      " is after the end of the run (" + p + "run-for " + end + ")");
    for (const auto& c : s.sd_changes) {
        const char* name = c.inserted ? "sd-insert" : "sd-remove";
        // Comes before the time test, so without a card image the message names the missing sd
        // option even if the time is also too late.
        if (s.board.sd_image.empty())
            return no(p + name + " has no effect without " + p + "sd");
        if (after_end(c.at))
            return no(p + name + " " + format_duration(c.at) + " is after the end of the run (" +
                      p + "run-for " + end + ")");
    }
    // Each pair reads "the first has no effect without the second". Both are names from kSpecs,
    // and a new dependent option of this simple kind needs just another pair.
    for (const auto& [needs, what] :
         std::initializer_list<std::pair<const char*, const char*>>{{"gif-interval", "gif"},
                                                                    {"vcd-timescale", "vcd"},
                                                                    {"trace", "vcd"},
                                                                    {"text-font", "read-text"},
                                                                    {"gdb-wait", "gdb"},
                                                                    {"reverse-window", "gdb"}})
        if (s.was_given(needs) && !s.was_given(what))
            return no(p + needs + " has no effect without " + p + what);
    // The message depends on which user of the peer is present. With can_in empty, the condition
    // can only have come from can_sends; with both present, can-in is named.
    if (s.can_peer == false && (!s.can_in.empty() || s.can_sends))
        return no(p + (s.can_in.empty() ? "can-peer no: the scenario's send-can steps need the peer"
                                        : "can-in has no effect with " + p + "can-peer no"));
    if (s.was_given("reverse-window") && s.was_given("web"))
        return no(p + "reverse-window does not go with " + p +
                  "web (the live page's debugger runs forward only)");
    // Going back re-executes the board from snapshots; outputs that cannot
    // be cut back to a point of the run, and inputs from outside that a
    // re-execution could not receive again, do not go with it.
    if (s.was_given("reverse-window")) {
        for (const char* o : {"gif", "screenshot-at", "lcd-log", "audio", "can", "trace-exec",
                              "trace-insn", "coverage", "profile", "snapshot-at", "usbip"})
            if (s.was_given(o))
                return no(p + "reverse-window does not go with " + p + o +
                          " (its output or input cannot be re-made when gdb goes back)");
        for (const auto& f : s.serial_out)
            if (f.path == "pty" || f.path.rfind("pty:", 0) == 0)
                return no(p + "reverse-window does not go with " + p +
                          "serial pty (what a terminal sent or received cannot be re-made when "
                          "gdb goes back)");
        // An ordinary input file can be read again from any point, so it is allowed; is_live_input
        // picks out the sources that cannot be.
        for (const auto& f : s.serial_in)
            if (is_live_input(f.path))
                return no(p + "reverse-window does not go with " + p + "serial-in " + f.path +
                          " (live input cannot be received again when gdb goes back)");
    }
    // The window serves both instruction and function traces, so either of them is enough.
    for (const char* window : {"trace-from", "trace-to"})
        if (s.was_given(window) && !s.was_given("trace-insn") && !s.was_given("trace-exec"))
            return no(p + window + " has no effect without " + p + "trace-insn or " + p +
                      "trace-exec");
    // Equal ends are refused too, as the window would be empty: from 2s to 2s fails. This runs
    // even if neither option was given, so the defaults in Setup must keep trace_from below
    // trace_to.
    if (s.trace_from >= s.trace_to)
        return no(p + "trace-from " + format_duration(s.trace_from) + " is not before " + p +
                  "trace-to " + format_duration(s.trace_to));
    // Compares each input with those before it, which visits each pair once. A port can have one
    // source, while several plain output files for the same port pass the checks below.
    for (size_t i = 0; i < s.serial_in.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (s.serial_in[i].port == s.serial_in[j].port)
                return no(p + "serial-in: " + serial_port_name(s.serial_in[i].port) +
                          " is given twice");
    const auto is_pty = [](const SerialFile& f) {
        return f.path == "pty" || f.path.rfind("pty:", 0) == 0;
    };
    for (size_t i = 0; i < s.serial_out.size(); ++i) {
        if (!is_pty(s.serial_out[i]))
            continue;
        const int port = s.serial_out[i].port;
        // A pty must be the sole output of its port. Other entries are skipped when they are ptys
        // further on, because the later one meets this one with j < i. With a pty at 0 and a file
        // at 1 on the same port, i = 0 already finds the file.
        for (size_t j = 0; j < s.serial_out.size(); ++j)
            if (j != i && s.serial_out[j].port == port && (j < i || !is_pty(s.serial_out[j])))
                return no(p + "serial: " + serial_port_name(port) +
                          " is a pty and cannot also go elsewhere");
        // The terminal behind a pty supplies the port's input, so a serial-in for that port would
        // be a second source.
        for (const auto& in : s.serial_in)
            if (in.port == port)
                return no(p + "serial-in: " + serial_port_name(port) +
                          " is a pty: its input comes from the terminal");
    }
    // Standard output carries one machine-readable stream at a time (the
    // text read-back and the key: value statistics may share it, as they
    // always have: the text comes first).
    std::vector<std::string> to_stdout;
    // With a file name for the text, standard output stays free for another stream.
    const bool text_out = s.read_text && s.read_text_file.empty();
    // Statistics and text count as a single entry because they may share the stream. Both together
    // pass, but with an ITM output of "-" as well there are two entries, and the message joins
    // them with "and".
    if (s.stats || text_out)
        to_stdout.push_back(s.stats && text_out ? p + "read-text with " + p + "stats"
                            : s.stats           ? p + "stats"
                                                : p + "read-text");
    if (s.stats_json == "-")
        to_stdout.push_back(p + "stats-json -");
    if (s.itm == "-")
        to_stdout.push_back(p + "itm -");
    // Each serial output to "-" is an entry of its own, so two ports cannot be mixed on standard
    // output.
    for (const auto& f : s.serial_out)
        if (f.path == "-")
            to_stdout.push_back(p + "serial " + serial_port_name(f.port) + "=-");
    if (to_stdout.size() > 1) {
        std::string names;
        for (const auto& n : to_stdout)
            names += (names.empty() ? "" : " and ") + n;
        return no("standard output can take only one of " + names);
    }
    int stdin_users = 0;
    // Adds 1 for each input named "-". Two inputs on one port were refused above, so a count over
    // one means different ports.
    for (const auto& f : s.serial_in)
        stdin_users += f.path == "-";
    if (stdin_users > 1)
        return no(p + "serial-in: standard input can feed only one port");
    return true;
}

// Judges by file type and permissions without opening anything, so no file is created or truncated
// by the check. The file system queries take an error_code and therefore report failures as false
// and do not throw.
bool check_writable(const std::string& path, std::string& error) {
    std::error_code ec;
    const fs::path file(path);
    // Tested before the permissions, because a writable directory would pass access with W_OK.
    if (fs::is_directory(file, ec))
        return fail(error, "cannot write " + path + ": it is a directory");
    // A bare name such as "shot.png" has an empty parent path, which is no directory; "." stands
    // for the current one.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec))
        return fail(error, "cannot write " + path + ": no directory " + dir.string());
    // An existing file needs write permission of its own. A new one needs it on the directory,
    // along with X_OK, since creating an entry requires both writing to and searching the
    // directory.
    if (fs::exists(file, ec)) {
        if (access(path.c_str(), W_OK) != 0)
            return fail(error, "cannot write " + path + ": permission denied");
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return fail(error, "cannot write " + path + ": the directory " + dir.string() +
                               " is not writable");
    }
    return true;
}

// Works through the kinds of files, the outputs, clashes between paths and then the inputs, and
// reports the first problem. image is needed because setup_paths builds the list of outputs from
// both it and the Setup.
bool check_output_paths(const Setup& s, const std::string& image, std::string& error) {
    if (!check_file_kinds(s, error))
        return false;
    const RunPaths paths = setup_paths(s, image);
    for (const auto& o : paths.outputs) {
        std::string why;
        // Keeps the reason apart in why so that the option or purpose in o.what can be put before
        // it.
        if (!check_writable(o.path, why))
            return fail(error, o.what + ": " + why);
    }
    if (!check_path_clashes(paths, error))
        return false;
    // Must be a regular file, so a directory or a FIFO is refused. A serial input may be a FIFO or
    // a terminal, which is why the loop below asks only for existence and read permission.
    if (!s.can_in.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(s.can_in, ec))
            return fail(error, "--can-in: cannot read " + s.can_in + ": not a file");
        if (access(s.can_in.c_str(), R_OK) != 0)
            return fail(error, "--can-in: cannot read " + s.can_in + ": permission denied");
    }
    for (const auto& f : s.serial_in) {
        std::error_code ec;
        // "-" means standard input and has no path to look up, so both tests skip it. The missing
        // file is tested first, because access would fail for it too and the message would then
        // speak of permission.
        if (f.path != "-" && !fs::is_regular_file(f.path, ec) && !fs::exists(f.path, ec))
            return fail(error, "--serial-in: cannot read " + f.path + ": no such file");
        if (f.path != "-" && access(f.path.c_str(), R_OK) != 0)
            return fail(error, "--serial-in: cannot read " + f.path + ": permission denied");
    }
    return true;
}

} // namespace sim::run
