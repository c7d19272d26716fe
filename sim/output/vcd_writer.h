// Value-change dump (IEEE 1364 VCD) of board signals, for GTKWave, sigrok
// (PulseView) or any other VCD reader.
//
// Wires are declared first, each in a scope; a dotted scope ("board.i2c1")
// nests modules. The header is written when the first change arrives (or at
// finish), after which no wire can be added. The file has no $date, so the
// same run gives the same bytes.
//
// Time order: changes must come in non-decreasing time. Signals from
// different models (I2C lines, LEDs) are all reported at the current virtual
// time, so ties are the normal case and are fine; a change earlier than one
// already accepted is a caller's bug and throws std::logic_error. Times are
// truncated to the timescale unit. Within one time step only the last value
// of each wire counts, and a wire whose value did not change is not written,
// so a zero-width glitch inside one step leaves no trace. Values within a
// step are written in wire order.
//
// Before the first change every wire is x. The first time step is written as
// #0 with a $dumpvars block holding every wire's value at time 0.
#pragma once

#include "sim/core/time.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sim {

class VcdWriter {
public:
    // `timescale` is "1", "10" or "100" followed by s, ms, us, ns or ps.
    // Throws std::invalid_argument for anything else.
    explicit VcdWriter(std::string path, const std::string& timescale = "1ns");
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;
    ~VcdWriter();

    bool open(std::string* error);

    // Declares a wire of `width` bits (1..64); returns its id for change().
    int add_wire(const std::string& scope, const std::string& name, int width = 1);

    // A new value. For a 1-bit wire `value` is 0 or 1 (only bit 0 is used);
    // for a vector its low `width` bits.
    void change(int id, Picoseconds t, uint64_t value);
    // A logic state for every bit of the wire: '0', '1', 'x' or 'z'.
    void change_logic(int id, Picoseconds t, char state);

    // Writes the last time step and a final timestamp at `end` (so viewers
    // show the whole run), then closes. False with a reason on write errors.
    bool finish(Picoseconds end, std::string* error = nullptr);

    // Changes that fell into the time step of an earlier change of the same
    // wire at a different picosecond time, and so are not in the dump (a
    // pulse shorter than the timescale unit). Changes at the very same
    // picosecond are not counted: no timescale could show them.
    uint64_t merged_changes() const { return merged_; }

    // Where the dump stands (its file's length and what is held of the open
    // time step), and back to it: what was written after the mark is cut
    // off. For a debugger's reverse execution, which replaces a stretch of
    // the run.
    struct Mark {
        long offset = 0;
        std::vector<std::pair<std::string, Picoseconds>> wires; // written, step_ps
        bool header_written = false, initial_written = false, step_open = false;
        uint64_t last_time = 0, accepted_time = 0, step_time = 0, merged = 0;
        std::map<int, std::string> step_values;
    };
    Mark mark();
    bool rewind(const Mark& m);

private:
    struct Wire {
        std::string scope;
        std::string name;
        int width;
        std::string code;        // identifier code in the dump
        std::string written;     // value last written
        Picoseconds step_ps = 0; // time of its last change in the open step
    };

    void set(int id, Picoseconds t, std::string value);
    void write_header();
    void write_initial_values();
    void flush_step();
    std::string value_text(const Wire& wire, const std::string& value) const;

    std::string path_;
    std::string timescale_;
    Picoseconds unit_;
    std::FILE* file_ = nullptr;
    std::vector<Wire> wires_;
    bool header_written_ = false;
    bool initial_written_ = false;
    bool step_open_ = false;
    uint64_t last_time_ = 0;                 // last timestamp written
    uint64_t accepted_time_ = 0;             // latest change accepted
    uint64_t step_time_ = 0;                 // in timescale units
    std::map<int, std::string> step_values_; // id -> value within the step
    bool write_error_ = false;
    uint64_t merged_ = 0;
};

} // namespace sim
