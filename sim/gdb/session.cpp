/*
 * Decodes one debugger command, carries it out on the Target and builds the reply payloads.
 * handle() chooses by the first letter and passes longer commands to helpers, which return the
 * final reply and may put console output in front of it. Running forwards or backwards goes
 * through stop_reply(), and the result is kept in last_stop_ so that `?` can repeat it. Features
 * announced in qSupported are remembered and change the form of later stop and error replies.
 * Ending the session is only recorded in flags for the owner to read; nothing is closed here.
 */
#include "sim/gdb/session.h"

#include "sim/gdb/packet.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace sim::gdb {

namespace {

const char* const kMalformed = "E01";
const char* const kRange = "E02";
const char* const kNoMemory = "E03";
const char* const kRefused = "E04";
const char* const kMonitorFailed = "E05";

// substr() clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// "A,B" into two hex numbers.
bool parse_pair(std::string_view text, uint32_t& a, uint32_t& b) {
    // "20000000,40" gives a = 0x20000000 and b = 0x40. On failure `a` may already have been set,
    // so callers must use neither value.
    const size_t comma = text.find(',');
    return comma != std::string_view::npos && parse_hex_u32(text.substr(0, comma), a) &&
           parse_hex_u32(text.substr(comma + 1), b);
}

// A range must not wrap past the top of the 32-bit address space.
bool range_ok(uint32_t address, uint32_t length) {
    // Compares against the last byte, as address + length could itself overflow. Four bytes at
    // 0xFFFFFFFC pass (0xFFFFFFFF - 3), five do not. Zero is handled first because length - 1
    // would wrap.
    return length == 0 || address <= 0xFFFFFFFFu - (length - 1);
}

// The largest number of bytes whose hex form fits a reply.
constexpr uint32_t kMaxHexBytes = (kMaxPacket - 1) / 2;

} // namespace

// Free text goes only to a debugger that announced it understands it; otherwise, or when the
// target gave no reason, the numbered code is used.
std::string Session::error(const std::string& text, const char* code) const {
    if (gdb_error_message_ && !text.empty())
        return "E." + text;
    return code;
}

// An empty vector means that nothing is to be sent, while a vector holding an empty string sends
// the empty reply "not supported". The two must not be confused.
std::vector<std::string> Session::handle(std::string_view p, bool (*interrupt_requested)(void*),
                                         void* ctx) {
    std::vector<std::string> out;
    // Must come first: p[0] and p.substr(1) below need at least one character.
    if (p.empty()) {
        out.emplace_back();
        return out;
    }
    std::string reply;
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?':
        reply = last_stop_;
        break;
    case 'g': {
        // Registers go out in number order with no separators, the layout that `G` takes back.
        for (int n = 0; n < Target::kRegisterCount; ++n)
            reply += hex_u32_le(target_.read_register(n));
        break;
    }
    case 'G': {
        // Fewer registers than the target has are accepted: 24 digits write registers 0 to 2 and
        // leave the rest alone.
        if (args.empty() || args.size() % 8 != 0 || args.size() > Target::kRegisterCount * 8u) {
            reply = kMalformed;
            break;
        }
        // All values are decoded before the first is written, so a bad digit cannot leave the
        // registers half changed.
        std::vector<uint32_t> values;
        for (size_t i = 0; i < args.size(); i += 8) {
            uint32_t v;
            if (!parse_hex_u32_le(args.substr(i, 8), v))
                break;
            values.push_back(v);
        }
        // A decoding failure shows as a short list: if the third of three values is bad, 2 * 8 is
        // 16, not 24.
        if (values.size() * 8 != args.size()) {
            reply = kMalformed;
            break;
        }
        for (size_t n = 0; n < values.size(); ++n)
            target_.write_register(static_cast<int>(n), values[n]);
        reply = "OK";
        break;
    }
    case 'p': {
        uint32_t n;
        // The number is unsigned, so one upper bound is enough before the cast to int.
        if (!parse_hex_u32(args, n))
            reply = kMalformed;
        else if (n >= static_cast<uint32_t>(Target::kRegisterCount))
            reply = kRange;
        else
            reply = hex_u32_le(target_.read_register(static_cast<int>(n)));
        break;
    }
    case 'P': {
        const size_t eq = args.find('=');
        uint32_t n, v;
        // The register number is ordinary hex but the value is in little-endian byte order:
        // "Pf=00010020" puts 0x20000100 in register 15.
        if (eq == std::string_view::npos || !parse_hex_u32(args.substr(0, eq), n) ||
            !parse_hex_u32_le(args.substr(eq + 1), v))
            reply = kMalformed;
        else if (n >= static_cast<uint32_t>(Target::kRegisterCount))
            reply = kRange;
        else {
            target_.write_register(static_cast<int>(n), v);
            reply = "OK";
        }
        break;
    }
    case 'm':
        reply = read_memory(args);
        break;
    case 'M':
        reply = write_memory(args, false);
        break;
    case 'X':
        reply = write_memory(args, true);
        break;
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // c [addr], s [addr], C sig[;addr], S sig[;addr]. The signal is not
        // delivered: a bare-metal core has no signals to deliver.
        std::string_view address = args;
        // For "C05;8000100" the signal is 5 and the address 8000100. The signal is parsed only to
        // reject a malformed packet.
        if (p[0] == 'C' || p[0] == 'S') {
            const size_t semi = args.find(';');
            uint32_t sig;
            if (!parse_hex_u32(args.substr(0, semi), sig)) {
                reply = kMalformed;
                break;
            }
            address = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
        }
        if (!address.empty()) {
            uint32_t pc;
            if (!parse_hex_u32(address, pc)) {
                reply = kMalformed;
                break;
            }
            // Register 15 is the program counter. It is written only once the whole packet has
            // parsed, and before resume() so that the run starts there.
            target_.write_register(15, pc);
        }
        reply = resume(p[0] == 's' || p[0] == 'S', interrupt_requested, ctx);
        break;
    }
    case 'Z':
    case 'z':
        reply = breakpoint(p);
        break;
    // The console text is fetched after the reverse run and queued as output packets; the stop
    // reply is pushed after it, at the end of handle().
    case 'b': {
        reply = reverse(p, interrupt_requested, ctx);
        const std::string text = target_.console_text();
        for (size_t i = 0; i < text.size(); i += kMaxHexBytes - 1)
            out.push_back("O" + hex_encode(text.substr(i, kMaxHexBytes - 1)));
        break;
    }
    case 'H':
        reply = "OK"; // one thread: every thread selection selects it
        break;
    case 'T':
        reply = "OK"; // the one thread is alive
        break;
    // Returning here skips the push_back() at the end, which would send an empty reply.
    case 'k':
        if (extended_)
            killed_ = true;
        else
            end_ = End::Killed;
        return out; // no reply
    case '!':
        extended_ = true;
        reply = "OK";
        break;
    // The stop reason goes back to its starting value so that `?` does not report a stop from
    // before the reset, and killed_ is cleared because the board is in use again.
    case 'R': { // restart (extended mode): no reply
        bool ok = true;
        target_.monitor("reset", ok);
        killed_ = false;
        last_stop_ = "S05";
        return out;
    }
    // The end is only noted; the OK still has to be returned and sent.
    case 'D':
        end_ = End::Detached;
        reply = "OK";
        break;
    case 'q':
    case 'Q':
        reply = query(p, out);
        break;
    case 'v':
        if (p == "vCont?")
            reply = "vCont;c;C;s;S";
        else if (starts_with(p, "vCont;"))
            reply = v_cont(p.substr(6), interrupt_requested, ctx);
        else if (starts_with(p, "vKill")) {
            if (extended_)
                killed_ = true; // the connection stays for `run`
            else
                end_ = End::Killed;
            reply = "OK";
        } else if (starts_with(p, "vRun")) {
            // gdb's `run` or `start` in extended mode: the board starts again
            // from its reset vector, halted, and gdb reads everything anew
            // after this stop reply. The image is the one boardsim loaded
            // (or gdb's last `load`); a file name in the packet is not used.
            bool ok = true;
            target_.monitor("reset", ok);
            killed_ = false;
            last_stop_ = "S05";
            reply = last_stop_;
        } else if (starts_with(p, "vFlash"))
            reply = flash(p.substr(6));
        // vMustReplyEmpty and every other v packet: empty.
        break;
    default:
        break; // unknown: empty reply
    }
    // Pushed last, so that output packets queued by a helper reach the debugger before the final
    // reply.
    out.push_back(std::move(reply));
    return out;
}

std::string Session::query(std::string_view p, std::vector<std::string>& out) {
    // sizeof counts the terminating null, so 11 characters are skipped: the ten of the name and
    // the colon after it. std::min keeps substr() from throwing when the name comes alone.
    if (starts_with(p, "qSupported")) {
        // Features the debugger offers; the ones the replies depend on.
        std::string_view features = p.substr(std::min(p.size(), sizeof("qSupported")));
        while (!features.empty()) {
            const size_t semi = features.find(';');
            const std::string_view f = features.substr(0, semi);
            // Each flag is only ever switched on, so a later qSupported that omits a feature does
            // not take it back. Unknown features match nothing and are ignored.
            gdb_swbreak_ |= f == "swbreak+";
            gdb_hwbreak_ |= f == "hwbreak+";
            gdb_error_message_ |= f == "error-message+";
            if (semi == std::string_view::npos)
                break;
            features.remove_prefix(semi + 1);
        }
        char size[32];
        // The protocol expects this size in hex. The reverse features are added only when the
        // target can do them, in line with the check in reverse().
        std::snprintf(size, sizeof size, "PacketSize=%zx", kMaxPacket);
        return std::string(size) +
               ";qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
               "QStartNoAckMode+;vContSupported+" +
               (target_.reverse_supported() ? ";ReverseStep+;ReverseContinue+" : "");
    }
    if (p == "QStartNoAckMode") {
        no_ack_ = true;
        return "OK";
    }
    // Here sizeof - 1 is the prefix without its null, leaving for example "target.xml:0,100". The
    // document is passed as a function so that it is built only after the request has been
    // checked.
    if (starts_with(p, "qXfer:features:read:"))
        return xfer(p.substr(sizeof("qXfer:features:read:") - 1), "target.xml",
                    [this] { return target_.target_xml(); });
    if (starts_with(p, "qXfer:memory-map:read:"))
        return xfer(p.substr(sizeof("qXfer:memory-map:read:") - 1), "",
                    [this] { return target_.memory_map_xml(); });
    if (starts_with(p, "qRcmd,"))
        return monitor(p.substr(6), out);
    if (p == "qC")
        return "QC1";
    if (starts_with(p, "qAttached"))
        return "1"; // attached to a running board: detaching must not end it
    // The thread list is fetched in two steps: this names thread 1, and the follow-up query is
    // answered `l`, end of list.
    if (p == "qfThreadInfo")
        return "m1";
    if (p == "qsThreadInfo")
        return "l";
    return {};
}

// The range is checked after the length has been cut to what fits a reply, so it covers the bytes
// that will really be read.
std::string Session::read_memory(std::string_view args) {
    uint32_t address, length;
    if (!parse_pair(args, address, length))
        return kMalformed;
    // A reply may carry fewer bytes than asked; the debugger asks again.
    length = std::min(length, kMaxHexBytes);
    if (!range_ok(address, length))
        return kNoMemory;
    std::vector<uint8_t> data;
    // A short read counts as a failure, so a reply never holds fewer bytes than the cut length
    // without telling the debugger.
    if (!target_.read_memory(address, length, data) || data.size() != length)
        return kNoMemory;
    return hex_encode(data.data(), data.size());
}

// Takes "address,length:data", with the data in hex for `M` and escaped binary for `X`. The length
// counts decoded bytes and must match exactly: "20000000,4:01020304" is four bytes. Nothing
// reaches the target until this holds.
std::string Session::write_memory(std::string_view args, bool binary) {
    const size_t colon = args.find(':');
    uint32_t address, length;
    if (colon == std::string_view::npos || !parse_pair(args.substr(0, colon), address, length))
        return kMalformed;
    std::vector<uint8_t> data;
    const std::string_view body = args.substr(colon + 1);
    if (!(binary ? unescape_binary(body, data) : hex_decode(body, data)) || data.size() != length)
        return kMalformed;
    // Answered before the range check and without calling the target, so the probe succeeds at any
    // address.
    if (length == 0)
        return "OK"; // GDB probes X support with an empty write
    if (!range_ok(address, length))
        return kNoMemory;
    std::string why;
    if (!target_.write_memory(address, data, why))
        return error(why, kNoMemory);
    return "OK";
}

std::string Session::breakpoint(std::string_view p) {
    // Z type,addr,kind and z type,addr,kind. kind is the breakpoint's size
    // or the watched length.
    const bool insert = p[0] == 'Z';
    if (p.size() < 2)
        return kMalformed;
    // An empty reply, not an error code, tells the debugger that this type is unsupported.
    if (p[1] < '0' || p[1] > '4')
        return {}; // a kind of breakpoint not offered
    if (p.size() < 3 || p[2] != ',')
        return kMalformed;
    const int type = p[1] - '0';
    std::string_view rest = p.substr(3);
    rest = rest.substr(0, rest.find(';')); // conditions and commands are not offered
    uint32_t address, kind;
    if (!parse_pair(rest, address, kind))
        return kMalformed;
    bool ok;
    // Types 0 and 1 share the target's one kind of breakpoint. hw_breakpoints_ only remembers
    // which addresses were asked for as type 1, so that stop_reply() can name the right kind. Bit
    // 0 is cleared, making 0x8001 and 0x8000 the same entry, because stop_reply() clears it from
    // the program counter too.
    if (type <= 1) {
        if (insert) {
            ok = target_.add_breakpoint(address);
            if (ok && type == 1)
                hw_breakpoints_.insert(address & ~1u);
        } else {
            ok = target_.remove_breakpoint(address);
            // The note is dropped whether or not the target had the breakpoint, so no stale entry
            // affects later stop replies.
            if (type == 1)
                hw_breakpoints_.erase(address & ~1u);
        }
    } else {
        // For watchpoints `kind` is the watched length, so it must be non-zero and must not wrap.
        if (kind == 0 || !range_ok(address, kind))
            return kRange;
        const WatchKind w = type == 2   ? WatchKind::Write
                            : type == 3 ? WatchKind::Read
                                        : WatchKind::Access;
        ok = insert ? target_.add_watchpoint(address, kind, w)
                    : target_.remove_watchpoint(address, kind, w);
    }
    return ok ? "OK" : kRefused;
}

// Sends a document in pieces, `m` meaning more follows and `l` the last one. With 100 bytes of
// text, "0,40" returns `m` and 64 bytes, then "40,40" returns `l` and the remaining 36.
std::string Session::xfer(std::string_view args, std::string_view annex,
                          const std::function<std::string()>& document) {
    // annex:offset,length
    const size_t colon = args.find(':');
    uint32_t offset, length;
    if (colon == std::string_view::npos || !parse_pair(args.substr(colon + 1), offset, length))
        return kMalformed;
    if (args.substr(0, colon) != annex)
        return kRange;
    // Built anew for each piece, so it must come out the same throughout a transfer or the offsets
    // would not line up.
    const std::string text = document();
    // This also keeps text.size() - offset below from wrapping.
    if (offset >= text.size())
        return "l"; // at or past the end: nothing more
    // Escaping can at most double the data; keep the reply within a packet.
    length = std::min<uint32_t>(length, kMaxHexBytes);
    const size_t n = std::min<size_t>(length, text.size() - offset);
    const bool last = offset + n >= text.size();
    return (last ? "l" : "m") +
           escape_binary(reinterpret_cast<const uint8_t*>(text.data()) + offset, n);
}

std::string Session::flash(std::string_view p) {
    std::string why;
    if (starts_with(p, "Erase:")) {
        // vFlashErase:addr,length
        uint32_t address, length;
        if (!parse_pair(p.substr(6), address, length))
            return kMalformed;
        // An erase of nothing is an error, whereas an empty write below is accepted.
        if (length == 0 || !range_ok(address, length))
            return kRange;
        return target_.flash_erase(address, length, why) ? "OK" : error(why, kNoMemory);
    }
    if (starts_with(p, "Write:")) {
        // vFlashWrite:addr:binary data
        const std::string_view rest = p.substr(6);
        // The first colon ends the address; any later ones belong to the binary data.
        const size_t colon = rest.find(':');
        uint32_t address;
        std::vector<uint8_t> data;
        if (colon == std::string_view::npos || !parse_hex_u32(rest.substr(0, colon), address) ||
            !unescape_binary(rest.substr(colon + 1), data))
            return kMalformed;
        if (data.empty())
            return "OK";
        if (!range_ok(address, static_cast<uint32_t>(data.size())))
            return kNoMemory;
        return target_.flash_write(address, data, why) ? "OK" : error(why, kNoMemory);
    }
    // Tells the target that the erase and write sequence is over. It can still refuse at this
    // point, and its reason is then reported.
    if (p == "Done")
        return target_.flash_done(why) ? "OK" : error(why, kNoMemory);
    return {};
}

// The command arrives as hex text. Its output is queued in `out` whether it succeeded or not, and
// only the final reply tells the two apart.
std::string Session::monitor(std::string_view hex, std::vector<std::string>& out) {
    std::vector<uint8_t> bytes;
    if (!hex_decode(hex, bytes))
        return kMalformed;
    const std::string command(bytes.begin(), bytes.end());
    // Starts as failure, so a command counts as successful only if the target says so.
    bool ok = false;
    std::string text = target_.monitor(command, ok);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    // Pieces are one byte shorter than kMaxHexBytes, which frees two characters for the leading O.
    // With a packet limit of 4096, for example, kMaxHexBytes is 2047, so 2046 bytes become 4092
    // digits plus the O.
    for (size_t i = 0; i < text.size(); i += kMaxHexBytes - 1)
        out.push_back("O" + hex_encode(text.substr(i, kMaxHexBytes - 1)));
    return ok ? "OK" : kMonitorFailed;
}

// All actions are read before anything runs. "s:1;c" sets `step` at the first and only `any` at
// the second, so the core steps.
std::string Session::v_cont(std::string_view actions, bool (*interrupt_requested)(void*),
                            void* ctx) {
    // vCont;action[:thread];... For the one thread, the first action that
    // names it or no thread at all applies; a step wins over a continue.
    bool any = false;
    bool step = false;
    while (!actions.empty()) {
        const size_t semi = actions.find(';');
        std::string_view a = actions.substr(0, semi);
        const size_t colon = a.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view thread = a.substr(colon + 1);
            a = a.substr(0, colon);
            uint32_t id;
            // -1 stands for all threads and 0 for any thread, so both include thread 1. An action
            // for another id is emptied and then skipped by the tests below.
            if (thread != "-1" && (!parse_hex_u32(thread, id) || id > 1))
                a = {}; // another thread: nothing of ours
        }
        // Three characters are the letter and two signal digits, as in C05. The digits are not
        // used.
        if (a == "c" || (a.size() == 3 && a[0] == 'C')) {
            any = true;
        } else if (a == "s" || (a.size() == 3 && a[0] == 'S')) {
            any = true;
            step = true;
        } else if (!a.empty() && a != "t") {
            // One unknown action rejects the whole packet, even after a valid one. `t` is passed
            // over without counting as a reason to run.
            return kMalformed;
        }
        if (semi == std::string_view::npos)
            break;
        actions.remove_prefix(semi + 1);
    }
    // With actions only for other threads, or only `t`, there is nothing to run, and starting the
    // core would be wrong.
    if (!any)
        return kMalformed;
    return resume(step, interrupt_requested, ctx);
}

// bs and bc: the target runs backwards (only offered with ReverseStep+ and
// ReverseContinue+).
std::string Session::reverse(std::string_view p, bool (*interrupt_requested)(void*), void* ctx) {
    // The early return leaves last_stop_ alone, since the target has not moved.
    if (!target_.reverse_supported() || (p != "bs" && p != "bc"))
        return {};
    last_stop_ = stop_reply(target_.reverse(p == "bs", interrupt_requested, ctx));
    return last_stop_;
}

// Returns only when the target has stopped, so `interrupt_requested` is the target's way to learn
// of a Ctrl-C meanwhile.
std::string Session::resume(bool step, bool (*interrupt_requested)(void*), void* ctx) {
    last_stop_ = stop_reply(target_.resume(step, interrupt_requested, ctx));
    return last_stop_;
}

// Translates the target's stop reason into the protocol's text. The two digits after T are a
// signal number in hex: 05 is SIGTRAP and 02 SIGINT.
std::string Session::stop_reply(const StopInfo& stop) {
    switch (stop.reason) {
    case StopReason::Breakpoint: {
        const uint32_t pc = target_.read_register(15) & ~1u;
        // The kind is found from where the core stopped, not from the stop information. A debugger
        // that did not announce the matching feature gets the plain form.
        if (hw_breakpoints_.count(pc))
            return gdb_hwbreak_ ? "T05hwbreak:;" : "T05";
        return gdb_swbreak_ ? "T05swbreak:;" : "T05";
    }
    case StopReason::Watchpoint: {
        const char* key = stop.watch_kind == WatchKind::Write  ? "watch"
                          : stop.watch_kind == WatchKind::Read ? "rwatch"
                                                               : "awatch";
        char text[48];
        // The address is padded to eight digits, as in "T05watch:20000010;". The longest key gives
        // 19 characters, well within the buffer.
        std::snprintf(text, sizeof text, "T05%s:%08x;", key, stop.watch_address);
        return text;
    }
    case StopReason::Step:
    case StopReason::Trap:
        return "T05";
    case StopReason::Interrupted:
        return "T02";
    case StopReason::HistoryBegin:
        return "T05replaylog:begin;";
    case StopReason::Lockup:
        return "T0b";
    case StopReason::Exited: {
        char text[8];
        // Only the low byte of the exit code is sent: 255 gives Wff and 256 gives W00.
        std::snprintf(text, sizeof text, "W%02x", stop.exit_code & 0xFF);
        return text;
    }
    }
    // Reached only for a reason not listed above, which is reported as a plain trap.
    return "T05";
}

} // namespace sim::gdb
