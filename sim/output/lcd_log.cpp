// The LCD bus log. The logger mirrors only what it needs of the controller's
// protocol: the selected index, and whether it has been used yet.
#include "sim/output/lcd_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

namespace sim {

// A null `out` is a working mode: line() returns early, while the flush functions still reset
// their state and the counters still advance.
LcdBusLogger::LcdBusLogger(PanelBus& inner, std::FILE* out, std::function<Picoseconds()> now)
    : inner_(inner), out_(out), now_(std::move(now)) {}

std::unique_ptr<LcdBusLogger> LcdBusLogger::open(PanelBus& inner, const std::string& path,
                                                 std::function<Picoseconds()> now,
                                                 std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        if (error)
            *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The constructor treats the stream as borrowed; setting owns_file_ afterwards is what makes
    // close() call fclose on it.
    auto logger = std::make_unique<LcdBusLogger>(inner, file, std::move(now));
    logger->owns_file_ = true;
    return logger;
}

LcdBusLogger::~LcdBusLogger() {
    close();
}

// `t` is the time of the logged access, which for a flushed run or index is earlier than the
// moment of printing.
void LcdBusLogger::line(Picoseconds t, const char* format, ...) {
    if (!out_)
        return;
    std::fprintf(out_, "%llu ", static_cast<unsigned long long>(to_microseconds(t)));
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
}

// The run is printed with the time of its first store and then reset, so the next pixel store
// starts a new run with its own time.
void LcdBusLogger::flush_pixels() {
    if (run_length_ > 0)
        line(run_time_, "P %llu", static_cast<unsigned long long>(run_length_));
    run_length_ = 0;
}

void LcdBusLogger::flush_unused_index() {
    if (index_unused_)
        line(index_time_, "I %02X", index_);
    index_unused_ = false;
}

// The time is taken before the cycle is forwarded. Selecting 0x20 and then writing 5 prints a
// single line, "W 20 0005", stamped with the data write's time.
void LcdBusLogger::bus_write(bool rs, uint16_t value) {
    const Picoseconds t = now_();
    inner_.bus_write(rs, value);
    if (!rs) {
        ++counters_.index_writes;
        // Pending lines carry earlier times, so they go out before index_ is overwritten;
        // flush_unused_index() prints index_ and would otherwise name the new register.
        flush_pixels();
        flush_unused_index();
        index_ = value;
        if (value == kGramRegister) {
            line(t, "G");
        } else {
            index_unused_ = true;
            index_time_ = t;
        }
        return;
    }
    // Nothing is printed here. Three stores in a row only raise run_length_ to 3, and the next
    // access of another kind, or close(), prints "P 3".
    if (index_ == kGramRegister) {
        ++counters_.pixel_stores;
        if (run_length_ == 0)
            run_time_ = t;
        ++run_length_;
        return;
    }
    ++counters_.register_writes;
    flush_pixels();
    index_unused_ = false;
    line(t, "W %02X %04X", index_, value);
}

uint16_t LcdBusLogger::bus_read(bool rs) {
    const Picoseconds t = now_();
    const uint16_t value = inner_.bus_read(rs);
    // Both kinds of read end a pixel run. index_ stays as it is, so stores after a read of 0x22
    // are counted as pixels again, in a new run.
    flush_pixels();
    if (!rs) {
        flush_unused_index(); // keeps the log in time order
        line(t, "S %04X", value);
        return value;
    }
    ++counters_.register_reads;
    index_unused_ = false;
    line(t, "R %02X %04X", index_, value);
    return value;
}

// The flushes must come before out_ is cleared, since line() prints nothing without it. A second
// call finds nothing pending and no stream, so the destructor may follow an explicit close().
void LcdBusLogger::close() {
    flush_pixels();
    flush_unused_index();
    if (out_) {
        std::fflush(out_);
        if (owns_file_)
            std::fclose(out_);
    }
    out_ = nullptr;
    owns_file_ = false;
}

} // namespace sim
