// Scenario files: a YAML description of a run and of what the board must do
// in it, checked step by step.
//
//   name: termaro shows the temperature
//   board:                       # the command line's board options
//     panel: hx8347d
//     temp: 25.5
//   steps:
//     - wait: 1500ms
//     - expect-text: {line: 7, text: "+025.500 C"}
//     - set-temp: -18.5
//     - wait-text: {text: "-018.500 C", timeout: 2s}
//
// The board section takes the names of the command line's board options
// (panel, panel-id, temp, temp-profile, sensor, sensor-after, pot, serial,
// serial-in, can, can-in, can-peer, strict, nor, spi-flash, sd, nand, ...)
// with the same values, read by the same parser, and
// `crystal: false` / `pll: false` for --no-crystal / --no-pll-lock.
//
// A top-level `timeout: DURATION` bounds the whole scenario in virtual time.
//
// Steps run in order, each at the virtual time the previous one ended. A
// step is one key and its value, or a bare word (expect-no-fault). The kinds,
// their values and what they check are listed with Step::Kind below.
//
// Paths. Relative paths resolve against the scenario file's directory.
// Files a scenario reads (reference pictures, serial input) may be anywhere.
// Files it writes (screenshots, snapshots, serial capture, the actual and diff pictures
// of a failed expect-screen) must stay inside the scenario's directory: no
// absolute path, no "..", no symbolic link out of it. A scenario is a file
// people exchange, and running one must not be able to overwrite anything
// else of the user's.
//
// Everything is checked when the file is loaded (load) and against the image
// (check_against_image: symbols, fonts) before any step runs; each error is
// one line "FILE:LINE: what is wrong".
#pragma once

#include "sim/run/paths.h"
#include "sim/run/run.h"
#include "sim/run/setup.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::scenario {

struct Step {
    enum class Kind {
        Wait,          // wait: 500ms
        WaitSerial,    // wait-serial: {text, port: USART1, timeout: 5s} or "text"
        ExpectSerial,  // expect-serial: "text" or {text, port}: the text so far holds it
        FailSerial,    // fail-serial: "text" or {text, port}: from here on, the port
                       // sending the text fails the scenario at once
        WriteSerial,   // write-serial: {text, port} or "text"
        Press,         // press: NAME
        Release,       // release: NAME
        Click,         // click: {button: NAME, for: 100ms} or NAME
        SetPin,        // set-pin: {pin: PA0, level: 1 | 0 | released}
        ExpectPin,     // expect-pin: {pin: PF6, level: 1}
        WaitPin,       // wait-pin: {pin: PF6, level: 1, timeout: 5s}
        SetTemp,       // set-temp: 31.5
        SetSensor,     // set-sensor: absent | present | nack-data | stuck-busy | stall
        SetPot,        // set-pot: 2.0
        ExpectText,    // expect-text: {text, line: 7, font: 16x24} or "text"
        WaitText,      // wait-text: {text, line, font, timeout: 5s}
        Screenshot,    // screenshot: FILE.png
        Snapshot,      // snapshot: FILE: the whole board now, for board: {restore: FILE}
        ExpectScreen,  // expect-screen: {file: REF.png, max-diff-pixels: 0} or REF.png
        ExpectMemory,  // expect-memory: {symbol: NAME | address: 0x20000000, value: 42, size: 4}
        ExpectNoFault, // expect-no-fault: no lockup, no reset but those expect-reset claimed
        ExpectFault,   // expect-fault: HardFault or {handler: HardFault, timeout: 1s}
        ExpectReset,   // expect-reset: software | iwdg | wwdg | standby or {cause, timeout}
        ExpectExit,    // expect-exit: 0 or {status: 0, timeout: 5s} (semihosting)
        SendCan,       // send-can: 123#CAFE: the other node on the CAN bus sends it now
        WaitCan,       // wait-can: {frame: "124#CA", timeout: 5s} or "124#": a frame the board
                       // sends from now on, its candump text starting with that
        ExpectCan,     // expect-can: "124#CAFE": the board has sent such a frame
        InsertSd,      // insert-sd: the card of the board's `sd` image goes into its socket
        RemoveSd,      // remove-sd: and comes out
        // The USB host's drivers (port: usb is the CDC-ACM port above):
        WaitUsbHid,   // wait-usb-hid: "00 00 04 00 00 00 00 00" or {report, timeout: 5s}
        UsbDiskRead,  // usb-disk-read: {lba: 0, count: 1, text: "FAT", timeout: 5s}
        UsbDiskWrite, // usb-disk-write: {lba: 2, text: "hello", timeout: 5s} (zero-padded)
        UsbSuspend,   // usb-suspend: the host stops the bus (no more SOFs)
        UsbResume,    // usb-resume: and resumes it
    };
    Kind kind;
    std::string keyword; // as written: "wait-serial"
    int line = 0;        // in the file, from 1

    Picoseconds duration = 0; // wait, click's for, a wait's timeout
    std::string text;         // serial and panel text, file names resolved, CAN frames
    int port = 1;             // serial port 1..5, or run::kSemihostingPort
    std::string button;
    run::PinId pin;
    std::optional<bool> level; // nothing: released (set-pin)
    double number = 0;         // temperature, volts
    SensorFault fault = SensorFault::Present;
    int text_line = 0; // 1-based panel text line; 0: any line
    std::string font = "16x24";
    uint64_t max_diff_pixels = 0;
    std::string symbol; // expect-memory by symbol, else `address`
    uint32_t address = 0;
    int size = 4;
    uint64_t value = 0;          // masked to `size` bytes; expect-exit: the status
    std::string cause;           // expect-reset: software, iwdg, wwdg, standby
    std::vector<uint8_t> bytes;  // wait-usb-hid: the report
    uint32_t lba = 0, count = 1; // usb-disk-read/-write

    // A short description for reports: "wait 500ms", "expect-text line 7 "+025.500 C"".
    std::string describe() const;
};

struct Scenario {
    std::string file; // as given
    std::string dir;  // its directory, where relative paths start
    std::string name; // `name`, or the file name without .yaml
    run::Setup setup; // the board section on top of the command line's
    std::vector<Step> steps;
    // `timeout: 10s`: no step goes on past this virtual time from the start;
    // a step cut short by it fails.
    std::optional<Picoseconds> timeout;
};

// Reads and checks a scenario file. `base` is the command line's setup (its
// diagnostics' settings carry over). On failure: nothing, and `error` is
// "FILE:LINE: what is wrong".
std::optional<Scenario> load(const std::string& path, const run::Setup& base, std::string& error);

// The checks that need the image: symbols of expect-memory, fonts of text
// steps. `run` has the image loaded.
bool check_against_image(const Scenario& scenario, run::Run& run, std::string& error);

// Where a failed expect-screen writes the actual picture and the
// difference: beside the reference if that is in the scenario's directory,
// else in the directory itself.
struct MismatchPictures {
    std::string actual, diff;
};
MismatchPictures mismatch_pictures(const Scenario& scenario, const Step& expect_screen);

// Adds the files the scenario reads (the file itself, its references and
// serial inputs, the image) and writes (screenshots, captures, the pictures
// of a failed expect-screen, the memory images) to `paths`.
void add_paths(const Scenario& scenario, const std::string& image, run::RunPaths& paths);

} // namespace sim::scenario
