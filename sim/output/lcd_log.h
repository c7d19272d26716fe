// A log of the LCD controller's bus traffic.
//
// LcdBusLogger sits between the FSMC and the panel: every bus cycle goes on
// to the real controller unchanged, and the log gets one line per controller
// access, starting with the virtual time in whole microseconds:
//
//   <us> W rr vvvv   register rr written with vvvv
//   <us> R rr vvvv   register rr read, the controller answered vvvv
//   <us> G           the graphics-memory register (0x22) selected
//   <us> P n         n consecutive pixel stores into graphics memory
//   <us> I rr        register rr selected and never used (another index
//                    came first, or the log closed)
//   <us> S vvvv      a read with RS low (status/index read), answer vvvv
//
// Hexadecimal in upper case without prefix; rr has at least two digits and
// vvvv four. An index write alone prints nothing: it is printed with the data
// write or read that uses it (the firmware always pairs them). Further data
// writes without a new index go to the same register and print one W line
// each. While 0x22 is selected, data writes are pixel stores; a run of them
// prints as one P line with the time of its first store, flushed by the next
// access of any other kind or at close. A read of 0x22 prints R 22 vvvv.
//
// The logger only forwards and counts; it changes nothing the controller sees.
#pragma once

#include "sim/core/time.h"
#include "sim/devices/panel_bus.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace sim {

struct LcdBusCounters {
    uint64_t pixel_stores = 0;    // data writes while 0x22 is selected
    uint64_t register_writes = 0; // data writes to any other register
    uint64_t register_reads = 0;  // data reads (RS high)
    uint64_t index_writes = 0;    // register selections (RS low writes)
};

class LcdBusLogger : public PanelBus {
public:
    static constexpr uint16_t kGramRegister = 0x22;

    // Logs to `out`, which stays the caller's (not closed). `out` may be null:
    // then the logger only counts.
    LcdBusLogger(PanelBus& inner, std::FILE* out, std::function<Picoseconds()> now);
    // Logs to a new file at `path`; null with a one-line reason on failure.
    static std::unique_ptr<LcdBusLogger> open(PanelBus& inner, const std::string& path,
                                              std::function<Picoseconds()> now, std::string* error);
    LcdBusLogger(const LcdBusLogger&) = delete;
    LcdBusLogger& operator=(const LcdBusLogger&) = delete;
    ~LcdBusLogger() override;

    void bus_write(bool rs, uint16_t value) override;
    uint16_t bus_read(bool rs) override;

    // Prints what is still pending (a pixel run, an unused index) and flushes;
    // closes the file if the logger opened it. Further accesses are forwarded
    // and counted but not logged.
    void close();

    const LcdBusCounters& counters() const { return counters_; }

private:
    void flush_pixels();
    void flush_unused_index();
    void line(Picoseconds t, const char* format, ...) __attribute__((format(printf, 3, 4)));

    PanelBus& inner_;
    std::FILE* out_;
    bool owns_file_ = false;
    std::function<Picoseconds()> now_;
    LcdBusCounters counters_;

    uint16_t index_ = 0;
    bool index_unused_ = false; // selected, not yet used by data or read
    Picoseconds index_time_ = 0;
    uint64_t run_length_ = 0; // pixel stores not yet printed
    Picoseconds run_time_ = 0;
};

} // namespace sim
