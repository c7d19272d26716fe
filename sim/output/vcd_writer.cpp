// VCD output: declarations, then one "#time" line per time step followed by
// the values that changed in it. Scalars are written "<v><code>", vectors
// "b<bits> <code>" with all bits (leading zeros kept).
#include "sim/output/vcd_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Identifier codes: printable ASCII '!'..'~' as base-94 digits.
std::string identifier_code(size_t index) {
    // The lowest digit comes first: 0 is "!", 93 is "~", and 94 is "!" followed by a double quote.
    // Different indices never share a code.
    std::string code;
    do {
        code.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index > 0);
    return code;
}

// Returns the unit's length in picoseconds, so "10us" is 10 * kMicrosecond. The whole text must
// match a number and unit exactly; "1 ns" with a space throws.
Picoseconds parse_timescale(const std::string& text) {
    static const std::pair<const char*, Picoseconds> kUnits[] = {
        {"s", kSecond}, {"ms", kMillisecond}, {"us", kMicrosecond}, {"ns", kNanosecond}, {"ps", 1}};
    static const std::pair<const char*, Picoseconds> kNumbers[] = {
        {"1", 1}, {"10", 10}, {"100", 100}};
    for (const auto& [number, factor] : kNumbers)
        for (const auto& [unit, ps] : kUnits)
            if (text == std::string(number) + unit)
                return factor * ps;
    throw std::invalid_argument("bad VCD timescale: " + text);
}

// Empty parts are dropped: "a..b" gives a and b, and an empty scope gives no parts, which puts the
// wire outside every module.
std::vector<std::string> split_scope(const std::string& scope) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= scope.size()) {
        const size_t dot = scope.find('.', start);
        const size_t end = dot == std::string::npos ? scope.size() : dot;
        if (end > start)
            parts.push_back(scope.substr(start, end - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

} // namespace

VcdWriter::VcdWriter(std::string path, const std::string& timescale)
    : path_(std::move(path)), timescale_(timescale), unit_(parse_timescale(timescale)) {}

VcdWriter::~VcdWriter() {
    // Without finish() the last time step is still written, but no end time.
    if (file_) {
        if (header_written_)
            flush_step();
        // finish() clears file_, so this runs only for a dump that was opened but not finished.
        std::fclose(file_);
    }
}

bool VcdWriter::open(std::string* error) {
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) {
        if (error)
            *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int VcdWriter::add_wire(const std::string& scope, const std::string& name, int width) {
    // The declarations precede all values in the file, so the list of wires is closed once the
    // header is out.
    if (header_written_)
        throw std::logic_error("VCD wire " + name + " added after the first change");
    if (width < 1 || width > 64)
        throw std::invalid_argument("VCD wire " + name + " has a width outside 1..64");
    // The id is the wire's index in wires_, and its identifier code is made from the same index,
    // so wires must never be reordered or removed.
    wires_.push_back(Wire{scope, name, width, identifier_code(wires_.size()), ""});
    return static_cast<int>(wires_.size() - 1);
}

void VcdWriter::change(int id, Picoseconds t, uint64_t value) {
    const Wire& wire = wires_.at(static_cast<size_t>(id));
    std::string bits(static_cast<size_t>(wire.width), '0');
    // The highest bit goes first in the text: value 5 on a 4-bit wire becomes "0101". An unknown
    // id has already thrown in at().
    for (int i = 0; i < wire.width; ++i)
        if ((value >> i) & 1)
            bits[static_cast<size_t>(wire.width - 1 - i)] = '1';
    set(id, t, std::move(bits));
}

void VcdWriter::change_logic(int id, Picoseconds t, char state) {
    if (state != '0' && state != '1' && state != 'x' && state != 'z')
        throw std::invalid_argument(std::string("bad VCD logic state '") + state + "'");
    const Wire& wire = wires_.at(static_cast<size_t>(id));
    set(id, t, std::string(static_cast<size_t>(wire.width), state));
}

// Both kinds of change end here. The value is only held in step_values_; it reaches the file when
// a change in a later unit, finish() or the destructor flushes the step.
void VcdWriter::set(int id, Picoseconds t, std::string value) {
    if (!file_)
        return;
    if (!header_written_)
        write_header();
    const uint64_t units = t / unit_;
    // Order is checked in whole units, not picoseconds: with a 1ns timescale, 1200 ps after 1700
    // ps is accepted, since both are unit 1.
    if (units < accepted_time_)
        throw std::logic_error("VCD change for " + wires_[static_cast<size_t>(id)].name +
                               " goes back in time");
    // The held step must be written before step_time_ moves on, or its values would appear under
    // the new time.
    if (step_open_ && units != step_time_)
        flush_step();
    accepted_time_ = units;
    Wire& wire = wires_[static_cast<size_t>(id)];
    const auto it = step_values_.find(id);
    // With a 1ns timescale, a wire set to 1 at 1200 ps and to 0 at 1700 ps counts once, as the 1
    // is lost. Setting the same value again loses nothing and is not counted.
    if (step_open_ && it != step_values_.end() && it->second != value && wire.step_ps != t)
        ++merged_;
    wire.step_ps = t;
    step_open_ = true;
    step_time_ = units;
    step_values_[id] = std::move(value);
}

void VcdWriter::write_header() {
    header_written_ = true;
    std::fprintf(file_, "$version boardsim $end\n$timescale %s $end\n", timescale_.c_str());
    // Scopes nest by their dotted names and appear in the order their first
    // wire was added; each wire appears in its own scope in the order added.
    std::vector<std::string> open_scope;
    std::vector<bool> done(wires_.size(), false);
    // Writes everything below `path`. A wire exactly in that scope is declared; the first wire
    // found deeper opens the next module, and the recursion marks all wires under it done, so no
    // module is opened twice. The lambda receives itself as `self` because it cannot name itself.
    auto emit_scope = [&](auto&& self, const std::vector<std::string>& path) -> void {
        for (size_t i = 0; i < wires_.size(); ++i) {
            if (done[i])
                continue;
            const auto parts = split_scope(wires_[i].scope);
            // The size test comes first because std::equal reads path.size() elements from
            // `parts`.
            if (parts.size() < path.size() || !std::equal(path.begin(), path.end(), parts.begin()))
                continue;
            if (parts.size() == path.size()) {
                done[i] = true;
                std::fprintf(file_, "$var wire %d %s %s $end\n", wires_[i].width,
                             wires_[i].code.c_str(), wires_[i].name.c_str());
                continue;
            }
            auto child = path;
            child.push_back(parts[path.size()]);
            std::fprintf(file_, "$scope module %s $end\n", child.back().c_str());
            self(self, child);
            std::fprintf(file_, "$upscope $end\n");
        }
    };
    emit_scope(emit_scope, {});
    std::fprintf(file_, "$enddefinitions $end\n");
}

std::string VcdWriter::value_text(const Wire& wire, const std::string& value) const {
    // A scalar's value and code are joined without a space; a vector needs one to separate its
    // bits from the code.
    if (wire.width == 1)
        return value + wire.code;
    return "b" + value + " " + wire.code;
}

void VcdWriter::write_initial_values() {
    // Time 0 holds the initial value of every wire: what a step at time 0 set,
    // x for the rest.
    initial_written_ = true;
    const bool at_zero = step_open_ && step_time_ == 0;
    std::string text = "#0\n$dumpvars\n";
    for (size_t i = 0; i < wires_.size(); ++i) {
        Wire& wire = wires_[i];
        // Step values are used only if the open step is at time 0. A first step at a later time
        // leaves every wire x here and stays open, so that flush_step() writes it under its own
        // time.
        const auto found = at_zero ? step_values_.find(static_cast<int>(i)) : step_values_.end();
        wire.written = found != step_values_.end()
                           ? found->second
                           : std::string(static_cast<size_t>(wire.width), 'x');
        text += value_text(wire, wire.written) + "\n";
    }
    text += "$end\n";
    if (std::fputs(text.c_str(), file_) < 0)
        write_error_ = true;
    // The step at time 0 is now in the dump; closing it keeps flush_step() from going on to write
    // it again.
    if (at_zero) {
        step_values_.clear();
        step_open_ = false;
    }
}

void VcdWriter::flush_step() {
    if (!initial_written_)
        write_initial_values();
    if (!step_open_)
        return;
    std::string values;
    for (const auto& [id, value] : step_values_) {
        Wire& wire = wires_[static_cast<size_t>(id)];
        // Compared with the value in the file, not with earlier changes in the step: a wire that
        // went 0, 1, 0 within one step writes nothing. If no wire differs, the time line is left
        // out too.
        if (value == wire.written)
            continue;
        wire.written = value;
        values += value_text(wire, value) + "\n";
    }
    if (!values.empty()) {
        const std::string text = "#" + std::to_string(step_time_) + "\n" + values;
        if (std::fputs(text.c_str(), file_) < 0)
            write_error_ = true;
        last_time_ = step_time_;
    }
    step_values_.clear();
    step_open_ = false;
}

bool VcdWriter::finish(Picoseconds end, std::string* error) {
    if (!file_) {
        if (error)
            *error = "cannot write " + path_ + ": not open";
        return false;
    }
    // A run without changes still gets a full header, and flush_step() adds the #0 block.
    if (!header_written_)
        write_header();
    flush_step();
    const uint64_t end_units = end / unit_;
    // Written only if later than the last time in the dump, so no timestamp is repeated. With a
    // 1ns timescale an end of 2500 ps gives #2.
    if (end_units > last_time_)
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end_units));
    const bool failed = write_error_ || std::ferror(file_) != 0;
    // Kept because fclose may overwrite errno.
    const int saved_errno = errno;
    const bool close_failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed || close_failed) {
        if (error)
            *error = "cannot write " + path_ + ": " + std::strerror(failed ? saved_errno : errno);
        return false;
    }
    return true;
}

// The open step is copied, not flushed: flushing would end it early and change what the dump shows
// if more changes fall into the same unit.
VcdWriter::Mark VcdWriter::mark() {
    Mark m;
    if (file_) {
        std::fflush(file_);
        m.offset = std::ftell(file_);
    }
    for (const auto& w : wires_)
        m.wires.emplace_back(w.written, w.step_ps);
    m.header_written = header_written_;
    m.initial_written = initial_written_;
    m.step_open = step_open_;
    m.last_time = last_time_;
    m.accepted_time = accepted_time_;
    m.step_time = step_time_;
    m.merged = merged_;
    m.step_values = step_values_;
    return m;
}

bool VcdWriter::rewind(const Mark& m) {
    // Wires are restored by index, so their number must be the same as at the mark. A negative
    // offset means ftell failed there.
    if (!file_ || m.wires.size() != wires_.size() || m.offset < 0)
        return false;
    // Buffered text must reach the file before the cut, or it would be written after it. The seek
    // then puts the next write at the new end.
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), m.offset) != 0 || std::fseek(file_, m.offset, SEEK_SET) != 0)
        return false;
    for (size_t i = 0; i < wires_.size(); ++i) {
        wires_[i].written = m.wires[i].first;
        wires_[i].step_ps = m.wires[i].second;
    }
    header_written_ = m.header_written;
    initial_written_ = m.initial_written;
    step_open_ = m.step_open;
    last_time_ = m.last_time;
    accepted_time_ = m.accepted_time;
    step_time_ = m.step_time;
    merged_ = m.merged;
    step_values_ = m.step_values;
    return true;
}

} // namespace sim
