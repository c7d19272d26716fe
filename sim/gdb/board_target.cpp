#include "sim/gdb/board_target.h"

#include "sim/gdb/server.h"
#include "sim/output/png_writer.h"

#include <algorithm>
#include <cstdio>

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

} // namespace

BoardTarget::BoardTarget(Board& board, Picoseconds run_end, BetweenSlices between_slices)
    : board_(board), run_end_(run_end), between_slices_(std::move(between_slices)) {}

uint32_t BoardTarget::read_register(int n) {
    if (n < 0 || n >= kRegisterCount)
        return 0;
    return board_.machine().cpu().reg(static_cast<Reg>(n));
}

void BoardTarget::write_register(int n, uint32_t value) {
    if (n < 0 || n >= kRegisterCount)
        return;
    board_.machine().cpu().set_reg(static_cast<Reg>(n), value);
}

bool BoardTarget::read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
    out.assign(length, 0);
    return length == 0 || board_.machine().debug_read(address, out.data(), length);
}

bool BoardTarget::write_memory(uint32_t address, const std::vector<uint8_t>& data,
                               std::string& error) {
    const auto length = static_cast<uint32_t>(data.size());
    if (touches_flash(address, length)) {
        error = "flash is read-only to the debugger";
        return false;
    }
    if (!board_.machine().debug_write(address, data.data(), length)) {
        char text[64];
        std::snprintf(text, sizeof text, "no writable memory at 0x%08X", address);
        error = text;
        return false;
    }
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

StopInfo BoardTarget::watch_stop() {
    StopInfo s;
    s.reason = StopReason::Watchpoint;
    const auto hit = board_.machine().last_watch_hit();
    if (!hit)
        return s;
    s.watch_address = hit->address;
    s.watch_kind = hit->is_write ? WatchKind::Write : WatchKind::Read;
    // Name the watch that matched, and an address inside its range: an access
    // that starts below a watched variable (a wider store) still stops for it,
    // and GDB only recognises addresses within what it asked to watch.
    for (const auto& w : watches_) {
        const bool kind_matches = w.kind == WatchKind::Access || w.kind == s.watch_kind;
        if (!kind_matches || hit->address >= w.address + w.length || hit->address + 4 <= w.address)
            continue;
        s.watch_kind = w.kind;
        s.watch_address = std::max(hit->address, w.address);
        break;
    }
    return s;
}

Picoseconds BoardTarget::slice_end() {
    const Picoseconds now = board_.now();
    Picoseconds end = std::min(run_end_, now + kSlice);
    if (between_slices_)
        end = std::min(end, std::max(between_slices_(now), now + 1));
    return end;
}

bool BoardTarget::finished() const {
    return board_.now() >= run_end_ || board_.machine().lockup().has_value();
}

bool BoardTarget::run_slice() {
    if (finished())
        return false;
    const auto stop = board_.machine().run_until(slice_end());
    return stop != Machine::Stop::Lockup && !finished();
}

StopInfo BoardTarget::resume(bool single_step, bool (*interrupt_requested)(void*), void* ctx) {
    StopInfo s;
    Machine& m = board_.machine();
    const uint32_t pc = m.cpu().reg(Reg::PC) & ~1u;
    const bool on_breakpoint =
        std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
    if (single_step || on_breakpoint) {
        // The machine steps over a breakpoint at the PC; a continue from one
        // does the same first, so it does not stop where it stands.
        if (m.step() == Machine::Stop::Lockup) {
            s.reason = StopReason::Lockup;
            return s;
        }
        if (single_step) {
            s.reason = StopReason::Step;
            return s;
        }
    }
    for (;;) {
        if (m.lockup()) {
            s.reason = StopReason::Lockup;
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
        switch (m.run_until(slice_end())) {
        case Machine::Stop::TimeReached:
            continue;
        case Machine::Stop::Breakpoint:
        case Machine::Stop::Returned:
            s.reason = StopReason::Breakpoint;
            return s;
        case Machine::Stop::Watchpoint:
            return watch_stop();
        case Machine::Stop::Lockup:
        case Machine::Stop::Failed:
            s.reason = StopReason::Lockup;
            return s;
        case Machine::Stop::Step:
            s.reason = StopReason::Step;
            return s;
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
        return "monitor reset            power-on reset of the board (halted at the reset "
               "vector)\n"
               "monitor screenshot F.png write what the panel shows to F.png\n";
    if (c == "reset") {
        board_.reset();
        return "board reset\n";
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
    ok = false;
    return "unknown monitor command '" + c + "' (try 'monitor help')\n";
}

std::string BoardTarget::target_xml() const {
    static const std::string xml = make_target_xml();
    return xml;
}

int serve_gdb(Board& board, uint16_t port, bool wait_for_attach, Picoseconds run_end,
              BetweenSlices between_slices) {
    BoardTarget target(board, run_end, std::move(between_slices));
    Server server(target);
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
            server.accept(-1);
            wait = false;
        } else {
            // Run free, looking for a debugger between slices.
            while (!server.accept(0))
                if (!target.run_slice())
                    return 0;
        }
        std::fprintf(stderr, "boardsim: gdb attached at %.6f s\n", to_seconds(board.now()));
        const auto end = server.serve();
        if (end == Connection::End::Killed) {
            std::fprintf(stderr, "boardsim: gdb killed the run at %.6f s\n",
                         to_seconds(board.now()));
            return 0;
        }
        std::fprintf(stderr, "boardsim: gdb %s at %.6f s; the run goes on\n",
                     end == Connection::End::Detached ? "detached" : "hung up",
                     to_seconds(board.now()));
        if (target.finished())
            return 0;
    }
}

} // namespace sim::gdb
