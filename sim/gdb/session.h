// The command level of the GDB remote serial protocol: one packet payload in,
// the reply payloads out, against a Target. No I/O and no framing; the
// connection (sim/gdb/connection.h) does those.
//
// Replies:
//   - unknown commands get the empty reply, which tells GDB "not supported";
//   - errors are `Enn`:
//       E01  malformed packet: missing field, bad or odd-length hex, a packet
//            longer than PacketSize, a bad checksum in no-ack mode
//       E02  an argument out of range (register number, zero length, an
//            unknown qXfer annex)
//       E03  memory not accessible, a write the target refuses (flash), or
//            flash programming refused (vFlashErase/Write/Done); a debugger
//            that announced `error-message+` gets `E.text`
//       E04  the target refused a breakpoint or watchpoint
//       E05  a monitor command failed (its text is sent first as output);
//            an unknown one is answered with the list of commands and OK
//   - qXfer reads (target.xml, the memory map) at or past the end of the
//     document answer `l`, the end mark with no data;
//   - flash programming (GDB's `load`, after the memory map): vFlashErase,
//     vFlashWrite and vFlashDone, each OK or E03;
//   - stop replies:
//       T05swbreak:;      a breakpoint set with Z0 (hwbreak:; for Z1)
//       T05watch:ADDR;    a write watchpoint (rwatch: read, awatch: access)
//       T05               a completed single step
//       T02               the debugger interrupted a run (Ctrl-C)
//       T05replaylog:begin;  going back (bs, bc) reached the oldest
//                         recorded instruction
//       T0b               the core locked up in a fault handler's endless
//                         loop (SIGSEGV: the program cannot go on)
//       W00               the run reached its end (virtual time limit); the
//                         "process" has exited
//
// One thread (id 1), all-stop mode only.
#pragma once

#include "sim/gdb/target.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

class Session {
public:
    enum class End { None, Detached, Killed };

    explicit Session(Target& target) : target_(target) {}

    // Handles one command. `interrupt_requested` is passed on to the target
    // while it runs (c, s, vCont). Returns the reply payloads in order: any
    // `O` output packets, then the reply proper. A command that takes no
    // reply (k) returns nothing.
    std::vector<std::string> handle(std::string_view payload, bool (*interrupt_requested)(void*),
                                    void* ctx);

    // QStartNoAckMode was accepted: acks stop after its reply.
    bool no_ack_requested() const { return no_ack_; }
    End end() const { return end_; }
    // In extended mode (`target extended-remote`) gdb's `kill` leaves the
    // connection open for a `run`; when the debugger then goes away the run
    // ends as it would have after a plain kill.
    bool killed() const { return killed_; }
    // The stop reply `?` answers with.
    const std::string& last_stop() const { return last_stop_; }

private:
    std::string query(std::string_view payload, std::vector<std::string>& out);
    std::string resume(bool step, bool (*interrupt_requested)(void*), void* ctx);
    std::string reverse(std::string_view p, bool (*interrupt_requested)(void*), void* ctx);
    std::string stop_reply(const StopInfo& stop);
    std::string error(const std::string& text, const char* code) const;
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view payload);
    // qXfer:OBJECT:read:ANNEX:offset,length of the document `document` makes.
    std::string xfer(std::string_view args, std::string_view annex,
                     const std::function<std::string()>& document);
    // vFlashErase, vFlashWrite, vFlashDone (after "vFlash").
    std::string flash(std::string_view p);
    std::string monitor(std::string_view hex, std::vector<std::string>& out);
    std::string v_cont(std::string_view actions, bool (*interrupt_requested)(void*), void* ctx);

    Target& target_;
    bool no_ack_ = false;
    bool gdb_swbreak_ = false;
    bool gdb_hwbreak_ = false;
    bool gdb_error_message_ = false;
    End end_ = End::None;
    bool extended_ = false;
    bool killed_ = false;
    std::string last_stop_ = "S05";
    std::set<uint32_t> hw_breakpoints_;
};

} // namespace sim::gdb
