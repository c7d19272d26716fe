#include "sim/gdb/board_target.h"

#include "sim/core/snapshot.h"
#include "sim/gdb/server.h"
#include "sim/output/png_writer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string_view>
#include <thread>

namespace sim::gdb {

namespace {

bool touches_flash(uint32_t address, uint32_t length) {
    const uint64_t end = uint64_t{address} + length;
    auto overlaps = [&](uint64_t base, uint64_t size) {
        return address < base + size && end > base;
    };
    return overlaps(0, kFlash.size) || overlaps(kFlash.base, kFlash.size);
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

Machine::Watch machine_watch(WatchKind k) {
    switch (k) {
    case WatchKind::Write:
        return Machine::Watch::Write;
    case WatchKind::Read:
        return Machine::Watch::Read;
    case WatchKind::Access:
        break;
    }
    return Machine::Watch::Access;
}

// GDB's description of the core: the M-profile general registers, then MSP
// and PSP. The order is the register numbering of g, G, p and P.
std::string make_target_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n"
                    "  <architecture>arm</architecture>\n"
                    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i)
        x += "    <reg name=\"r" + std::to_string(i) +
             "\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n";
    x += "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" group=\"general\"/>\n"
         "    <reg name=\"lr\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
         "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" group=\"general\"/>\n"
         "    <reg name=\"xpsr\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
         "  </feature>\n"
         "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "    <reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
         "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
         "  </feature>\n"
         "</target>\n";
    return x;
}

// GDB's memory map of the chip. Flash is programmed in its 2 KB pages (the
// high-density parts' page size); the alias at 0 and the system memory read
// only. GDB refuses any address the map leaves out, so the peripheral, FSMC
// and core register spaces are listed as well (as "ram": read and written
// one access at a time, never cached or programmed).
std::string make_memory_map() {
    struct Region {
        const char* type;
        uint32_t start, length;
    };
    const Region regions[] = {
        {"rom", 0x00000000, kFlash.size}, {"flash", kFlash.base, kFlash.size},
        {"rom", 0x1FFFF000, 0x1000},      {"ram", kRam.base, kRam.size},
        {"ram", 0x40000000, 0x30000},     {"ram", 0x60000000, 0x10000000},
        {"ram", 0xA0000000, 0x1000},      {"ram", 0xE0000000, 0x100000},
    };
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\""
                    " \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                    "<memory-map>\n";
    for (const auto& r : regions) {
        char line[160];
        if (std::string_view(r.type) == "flash")
            std::snprintf(line, sizeof line,
                          "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                          "    <property name=\"blocksize\">0x%x</property>\n"
                          "  </memory>\n",
                          r.start, r.length, BoardTarget::kFlashPage);
        else
            std::snprintf(line, sizeof line,
                          "  <memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/>\n", r.type,
                          r.start, r.length);
        x += line;
    }
    x += "</memory-map>\n";
    return x;
}

std::string address_text(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

const char* const kMonitorHelp =
    "monitor reset            power-on reset of the board (halted at the reset vector)\n"
    "monitor screenshot F.png write what the panel shows to F.png\n"
    "monitor snapshot save F  write the whole board's state to the file F\n"
    "monitor snapshot load F  put the board back in the state saved in F (halted there)\n"
    "monitor reverse          what the reverse-execution history holds (--reverse-window)\n"
    "monitor help             this list\n";

} // namespace

BoardTarget::BoardTarget(Board& board, Picoseconds run_end, BetweenSlices between_slices)
    : board_(board), run_end_(run_end), budget_(run_end > board.now() ? run_end - board.now() : 0),
      between_slices_(std::move(between_slices)) {}

void BoardTarget::restart_budget() {
    const Picoseconds now = board_.now();
    run_end_ = budget_ > VirtualClock::kNever - now ? VirtualClock::kNever : now + budget_;
}

// Waits until the wall clock has caught up with the virtual time the core
// slept through in this continue, looking for the debugger's interrupt
// every few milliseconds.
void BoardTarget::pace_sleep(uint64_t sleep_cycles_before, bool (*interrupt_requested)(void*),
                             void* ctx) {
    Machine& m = board_.machine();
    if (sleep_pace_ <= 0 || m.sleep_cycles() == sleep_cycles_before)
        return;
    slept_s_ += static_cast<double>(m.sleep_cycles() - sleep_cycles_before) /
                static_cast<double>(board_.clock().cpu_hz());
    using namespace std::chrono;
    const auto due = sleep_wall_start_ + duration_cast<steady_clock::duration>(
                                             duration<double>(slept_s_ / sleep_pace_));
    while (steady_clock::now() < due) {
        if (interrupt_requested && interrupt_requested(ctx))
            return;
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(due - steady_clock::now(), milliseconds(5)));
    }
}

uint32_t BoardTarget::read_register(int n) {
    if (n < 0 || n >= kRegisterCount)
        return 0;
    if (static_cast<Reg>(n) == Reg::XPSR)
        return board_.machine().xpsr();
    return board_.machine().cpu().reg(static_cast<Reg>(n));
}

void BoardTarget::write_register(int n, uint32_t value) {
    if (n < 0 || n >= kRegisterCount)
        return;
    Machine& m = board_.machine();
    const auto write = [&m, n, value] {
        if (static_cast<Reg>(n) == Reg::XPSR)
            m.set_xpsr(value);
        else
            m.cpu().set_reg(static_cast<Reg>(n), value);
    };
    if (history_)
        history_->edit(write); // made again by every re-execution through here
    else
        write();
}

bool BoardTarget::read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
    out.assign(length, 0);
    if (length == 0)
        return true;
    const bool plain = kRam.contains(address, length) || kFlash.contains(address, length) ||
                       uint64_t{address} + length <= kFlash.size;
    if (history_ && !plain)
        return peek(address, length, out);
    return board_.machine().debug_read(address, out.data(), length);
}

// With a history, a debugger's read of a peripheral or an external memory
// leaves the board as it was, even where the model's read has effects (a
// data register that pops, an LCD's auto-incremented address): re-execution
// could not make that change again, so the board is saved around the read.
bool BoardTarget::peek(uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
    std::optional<std::vector<uint8_t>> before;
    try {
        // (Inside a block that stepping charged, a restore would charge it
        // again: there the read is made as it is.)
        if (board_.machine().between_exact_blocks())
            before = board_.save_snapshot().finish();
    } catch (const SnapshotError&) {
        // A part mid-transfer: read as it is (most models' reads by the
        // debugger have no effects).
    }
    const bool ok = board_.machine().debug_read(address, out.data(), length);
    if (before) {
        SnapshotReader in(std::move(*before));
        board_.restore_snapshot(in);
    }
    return ok;
}

bool BoardTarget::write_memory(uint32_t address, const std::vector<uint8_t>& data,
                               std::string& error) {
    const auto length = static_cast<uint32_t>(data.size());
    if (touches_flash(address, length)) {
        error = "flash is read-only to memory writes; load programs it";
        return false;
    }
    Machine& m = board_.machine();
    const auto written = std::make_shared<bool>(false);
    const auto write = [&m, address, data, length, written] {
        *written = m.debug_write(address, data.data(), length);
    };
    if (history_)
        history_->edit(write); // made again by every re-execution through here
    else
        write();
    if (!*written) {
        char text[64];
        std::snprintf(text, sizeof text, "no writable memory at 0x%08X", address);
        error = text;
        return false;
    }
    return true;
}

// A programming session collects the erases and writes in a copy of flash
// and applies them at vFlashDone, all at once, as the protocol allows: the
// board never runs a half-written image.
std::vector<uint8_t>& BoardTarget::staged_flash() {
    if (staged_.empty()) {
        staged_.resize(kFlash.size);
        board_.machine().debug_read(kFlash.base, staged_.data(), kFlash.size);
    }
    return staged_;
}

bool BoardTarget::flash_erase(uint32_t address, uint32_t length, std::string& error) {
    if (!kFlash.contains(address, length) || (address - kFlash.base) % kFlashPage != 0 ||
        length % kFlashPage != 0) {
        error = "flash erase at " + address_text(address) + " (" + std::to_string(length) +
                " bytes) is not whole 2 KB pages of flash";
        return false;
    }
    auto& flash = staged_flash();
    std::fill_n(flash.begin() + (address - kFlash.base), length, 0xFF);
    return true;
}

bool BoardTarget::flash_write(uint32_t address, const std::vector<uint8_t>& data,
                              std::string& error) {
    const auto length = static_cast<uint32_t>(data.size());
    if (!kFlash.contains(address, length)) {
        error = "flash write at " + address_text(address) + " (" + std::to_string(length) +
                " bytes) is not in flash";
        return false;
    }
    // As on the chip, only erased flash takes new bytes: a page is erased
    // before it is written again. (The same bytes once more are let through:
    // a write the debugger sends again after a lost acknowledgement.)
    auto& flash = staged_flash();
    const uint32_t offset = address - kFlash.base;
    for (uint32_t i = 0; i < length; ++i)
        if (flash[offset + i] != 0xFF && flash[offset + i] != data[i]) {
            error = "flash at " + address_text(address + i) + " is not erased";
            return false;
        }
    std::copy(data.begin(), data.end(), flash.begin() + offset);
    return true;
}

bool BoardTarget::flash_done(std::string& error) {
    if (staged_.empty())
        return true;
    const bool written = board_.machine().program_flash(kFlash.base, staged_.data(), kFlash.size);
    staged_.clear();
    staged_.shrink_to_fit();
    if (!written) {
        error = "flash could not be programmed";
        return false;
    }
    // New code in flash: the board starts it from its reset vector, halted,
    // as a debug probe leaves the chip after programming it. (GDB then sets
    // the PC to the image's entry point.)
    board_.reset();
    restart_budget();
    if (history_)
        history_->clear();
    return true;
}

bool BoardTarget::add_breakpoint(uint32_t address) {
    address &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end())
        breakpoints_.push_back(address);
    board_.machine().add_breakpoint(address);
    return true;
}

bool BoardTarget::remove_breakpoint(uint32_t address) {
    address &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (it == breakpoints_.end())
        return true; // removing what is not there leaves it not there
    breakpoints_.erase(it);
    board_.machine().remove_breakpoint(address);
    return true;
}

bool BoardTarget::add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    watches_.push_back({address, length, kind});
    board_.machine().add_watchpoint(address, length, machine_watch(kind));
    return true;
}

bool BoardTarget::remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == watches_.end())
        return true;
    watches_.erase(it);
    board_.machine().remove_watchpoint(address, length, machine_watch(kind));
    return true;
}

std::optional<StopInfo> BoardTarget::watch_stop() {
    StopInfo s;
    s.reason = StopReason::Watchpoint;
    const auto hit = board_.machine().last_watch_hit();
    if (!hit)
        return std::nullopt;
    const WatchKind kind = hit->is_write ? WatchKind::Write : WatchKind::Read;
    // Name the watch that matched, and an address inside its range: an access
    // that starts below a watched variable (a wider store) still stops for it,
    // and GDB only recognises addresses within what it asked to watch.
    for (const auto& w : watches_) {
        const bool kind_matches = w.kind == WatchKind::Access || w.kind == kind;
        if (!kind_matches || hit->address >= w.address + w.length || hit->address + 4 <= w.address)
            continue;
        s.watch_kind = w.kind;
        s.watch_address = std::max(hit->address, w.address);
        return s;
    }
    return std::nullopt;
}

void BoardTarget::set_attached(bool attached) {
    for (const uint32_t a : breakpoints_)
        board_.machine().remove_breakpoint(a);
    breakpoints_.clear();
    for (const auto& w : watches_)
        board_.machine().remove_watchpoint(w.address, w.length, machine_watch(w.kind));
    watches_.clear();
    if (history_ && !attached)
        history_->to_frontier(); // the run goes on (or ends) as it went
    board_.machine().set_debugger_attached(attached);
    // The board ran free before: the history starts where the debugger
    // takes it.
    if (history_ && attached)
        history_->clear();
}

Picoseconds BoardTarget::slice_end() {
    const Picoseconds now = board_.now();
    Picoseconds end = std::min(run_end_, now + kSlice);
    if (between_slices_)
        end = std::min(end, std::max(between_slices_(now), now + 1));
    return end;
}

bool BoardTarget::finished() const {
    return board_.now() >= run_end_ || board_.machine().lockup().has_value() ||
           board_.machine().exit_status().has_value();
}

bool BoardTarget::run_slice() {
    if (finished())
        return false;
    const auto stop = board_.machine().run_until(slice_end());
    return stop != Machine::Stop::Lockup && !finished();
}

void BoardTarget::enable_reverse(Picoseconds window, OutputHistory* outputs) {
    history_ = std::make_unique<History>(board_, window, outputs);
}

StopInfo BoardTarget::reverse(bool single_step, bool (*interrupt_requested)(void*), void* ctx) {
    if (!history_)
        return {StopReason::HistoryBegin};
    return recorded(false, single_step, interrupt_requested, ctx);
}

std::string BoardTarget::console_text() {
    return history_ ? history_->take_console_text() : std::string();
}

StopInfo BoardTarget::recorded(bool forward, bool single_step, bool (*interrupt_requested)(void*),
                               void* ctx) {
    History::Env env{&breakpoints_, [this] { return watch_stop(); }, interrupt_requested, ctx, {},
                     run_end_};
    uint64_t slept = board_.machine().sleep_cycles();
    slept_s_ = 0;
    sleep_wall_start_ = std::chrono::steady_clock::now();
    env.slice_end = [this] { return slice_end(); };
    env.live_slice = [this, &slept, interrupt_requested, ctx] {
        // Sleep waits in wall time here too.
        pace_sleep(slept, interrupt_requested, ctx);
        slept = board_.machine().sleep_cycles();
        return finished();
    };
    if (!forward)
        return history_->backward(single_step, env);
    if (!history_->replaying() && finished()) {
        StopInfo s;
        s.reason = StopReason::Exited;
        if (board_.machine().exit_status())
            s.exit_code = *board_.machine().exit_status();
        if (board_.machine().lockup())
            s.reason = StopReason::Lockup;
        return s;
    }
    return history_->forward(single_step, env);
}

StopInfo BoardTarget::resume(bool single_step, bool (*interrupt_requested)(void*), void* ctx) {
    if (history_)
        return recorded(true, single_step, interrupt_requested, ctx);
    StopInfo s;
    Machine& m = board_.machine();
    const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
    const bool on_breakpoint =
        std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
    if (single_step || on_breakpoint) {
        // The machine steps over a breakpoint at the PC; a continue from one
        // does the same first, so it does not stop where it stands.
        const auto stop = m.step();
        if (stop == Machine::Stop::Lockup) {
            s.reason = StopReason::Lockup;
            return s;
        }
        if (stop == Machine::Stop::Exited) {
            s.reason = StopReason::Exited;
            s.exit_code = *m.exit_status();
            return s;
        }
        if (single_step) {
            s.reason = StopReason::Step;
            return s;
        }
    }
    slept_s_ = 0;
    sleep_wall_start_ = std::chrono::steady_clock::now();
    for (;;) {
        if (m.lockup()) {
            s.reason = StopReason::Lockup;
            return s;
        }
        if (m.exit_status()) {
            s.reason = StopReason::Exited;
            s.exit_code = *m.exit_status();
            return s;
        }
        if (board_.now() >= run_end_) {
            s.reason = StopReason::Exited;
            return s;
        }
        if (interrupt_requested && interrupt_requested(ctx)) {
            s.reason = StopReason::Interrupted;
            return s;
        }
        const uint64_t slept_before = m.sleep_cycles();
        const auto stop = m.run_until(slice_end());
        pace_sleep(slept_before, interrupt_requested, ctx);
        switch (stop) {
        case Machine::Stop::TimeReached:
            continue;
        case Machine::Stop::Breakpoint:
        case Machine::Stop::Returned: {
            // One of gdb's breakpoints, or a BKPT in the program, which gdb
            // must not take for one of its own (it would resume).
            const uint32_t at = m.cpu().reg(Reg::PC) & ~1u;
            const bool ours =
                std::find(breakpoints_.begin(), breakpoints_.end(), at) != breakpoints_.end();
            s.reason =
                ours || stop == Machine::Stop::Returned ? StopReason::Breakpoint : StopReason::Trap;
            return s;
        }
        case Machine::Stop::Watchpoint:
            if (const auto w = watch_stop())
                return *w;
            continue; // no watchpoint of the debugger's: the run goes on
        case Machine::Stop::Lockup:
        case Machine::Stop::Failed:
            s.reason = StopReason::Lockup;
            return s;
        case Machine::Stop::Step:
            s.reason = StopReason::Step;
            return s;
        case Machine::Stop::Exited:
            continue; // reported at the top of the loop
        case Machine::Stop::Interrupted:
            s.reason = StopReason::Interrupted;
            return s;
        }
    }
}

std::string BoardTarget::monitor(const std::string& command, bool& ok) {
    const std::string c = trim(command);
    ok = true;
    if (c == "help" || c.empty())
        return kMonitorHelp;
    if (c == "reset") {
        board_.reset();
        restart_budget();
        if (history_)
            history_->clear();
        // GDB keeps the registers it read before the command; it reads them
        // afresh after the next stop or when told to forget them.
        return "board reset: pc " + address_text(read_register(15)) + ", sp " +
               address_text(read_register(13)) +
               "\n(gdb shows the new registers after 'maintenance flush register-cache')\n";
    }
    if (c.rfind("snapshot", 0) == 0 && (c.size() == 8 || c[8] == ' '))
        return snapshot(trim(c.substr(8)), ok);
    if (c == "reverse") {
        if (!history_)
            return "no reverse execution: start boardsim with --reverse-window DURATION\n";
        return history_->describe();
    }
    if (c.rfind("screenshot", 0) == 0 && (c.size() == 10 || c[10] == ' ')) {
        const std::string path = trim(c.substr(10));
        if (path.empty()) {
            ok = false;
            return "usage: monitor screenshot FILE.png\n";
        }
        std::string error;
        if (!write_png(path, board_.screen(), &error)) {
            ok = false;
            return "screenshot failed: " + error + "\n";
        }
        return "screenshot written to " + path + "\n";
    }
    // Not a failure: the user asked what is there.
    return "unknown monitor command '" + c + "'; the commands are:\n" + kMonitorHelp;
}

std::string BoardTarget::target_xml() const {
    static const std::string xml = make_target_xml();
    return xml;
}

std::string BoardTarget::memory_map_xml() const {
    static const std::string xml = make_memory_map();
    return xml;
}

int serve_gdb(Board& board, uint16_t port, bool wait_for_attach, Picoseconds run_end,
              BetweenSlices between_slices, ServeOptions options) {
    BoardTarget target(board, run_end, std::move(between_slices));
    target.set_sleep_pace(options.sleep_pace);
    if (options.reverse_window > 0) {
        try {
            target.enable_reverse(options.reverse_window, options.outputs);
        } catch (const SnapshotError& e) {
            std::fprintf(stderr, "boardsim: --reverse-window: %s\n", e.what());
            return 2;
        }
    }
    target.refuse_snapshots(options.snapshot_refusal);
    Server server(target);
    const int cancel_fd = options.cancel_fd;
    server.cancel_on(cancel_fd);
    const auto cancelled = [cancel_fd] {
        pollfd p{cancel_fd, POLLIN, 0};
        return cancel_fd >= 0 && ::poll(&p, 1, 0) > 0;
    };
    std::string error;
    if (!server.listen(port, error)) {
        std::fprintf(stderr, "boardsim: --gdb: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "boardsim: gdb server listening on 127.0.0.1:%u%s\n", server.port(),
                 wait_for_attach ? " (waiting for gdb to attach)" : "");
    std::fflush(stderr);
    bool wait = wait_for_attach;
    for (;;) {
        if (wait) {
            if (!server.accept(-1) && cancelled())
                return 0;
            wait = false;
        } else {
            // Run free, looking for a debugger between slices.
            while (!server.accept(0))
                if (cancelled() || !target.run_slice())
                    return 0;
        }
        std::fprintf(stderr, "boardsim: gdb attached at %.6f s\n", to_seconds(board.now()));
        const auto end = server.serve();
        if (cancelled()) {
            std::fprintf(stderr, "boardsim: gdb was dropped at %.6f s: the run is stopped\n",
                         to_seconds(board.now()));
            return 0;
        }
        if (end == Connection::End::Killed) {
            std::fprintf(stderr, "boardsim: gdb killed the run at %.6f s\n",
                         to_seconds(board.now()));
            return 0;
        }
        const char* how = server.timed_out() ? "was dropped (it sent no packet within 10 s)"
                          : end == Connection::End::Detached ? "detached"
                          : end == Connection::End::Overflowed
                              ? "was dropped (more input than a packet while the board ran)"
                              : "hung up";
        if (options.until_detach) {
            std::fprintf(stderr, "boardsim: gdb %s at %.6f s; the run ends with it\n", how,
                         to_seconds(board.now()));
            return 0;
        }
        std::fprintf(stderr, "boardsim: gdb %s at %.6f s; the run goes on\n", how,
                     to_seconds(board.now()));
        if (target.finished())
            return 0;
    }
}

} // namespace sim::gdb
