// A stand-in board for the GDB server's tests and fuzzer: registers, 256 bytes
// of RAM at 0x20000000, 256 bytes of "flash" at 0x08000000 (read-only to
// memory writes, programmed in 64-byte blocks), and a log of what the server
// asked of it. resume() returns the stops queued in
// `stops`; with none queued it runs until the server's poll reports an
// interrupt (or `max_polls` polls, so a broken test ends).
#pragma once

#include "sim/gdb/target.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace sim::gdb::testing {

// Keeps the whole board in plain public members, so a test can set registers, memory and stops
// beforehand and inspect them afterwards. Reads and writes share one bounds check that turns a
// board address into a pointer, while erasing and programming flash check their own ranges.
// Breakpoint, watchpoint, flash, run and monitor calls leave a line in the log, refused ones
// included; register and memory accesses leave none. Flash has to be erased before it can be
// programmed.
class FakeTarget : public Target {
public:
    static constexpr uint32_t kRam = 0x20000000, kFlash = 0x08000000, kSize = 256;

    std::array<uint32_t, kRegisterCount> regs{};
    std::array<uint8_t, kSize> ram{};
    // Starts as zeros, which does not count as erased, so a flash_write of any data fails until
    // flash_erase has set those bytes to 0xFF.
    std::array<uint8_t, kSize> flash{};
    std::vector<std::string> log; // "Z0 8000100", "z2 20000010,2", "step", "continue", ...
    std::deque<StopInfo> stops;
    std::string xml = "<target><feature name=\"org.gnu.gdb.arm.m-profile\"/></target>";
    uint64_t max_polls = 1'000'000;
    uint64_t polls = 0;

    // at() throws on a number outside the register set; a negative n becomes a huge index and
    // throws too.
    uint32_t read_register(int n) override { return regs.at(static_cast<size_t>(n)); }
    void write_register(int n, uint32_t v) override { regs.at(static_cast<size_t>(n)) = v; }

    bool read_memory(uint32_t address, uint32_t length, std::vector<uint8_t>& out) override {
        const uint8_t* base = region(address, length);
        if (!base)
            return false;
        out.assign(base, base + length);
        return true;
    }
    bool write_memory(uint32_t address, const std::vector<uint8_t>& data,
                      std::string& error) override {
        const auto length = static_cast<uint32_t>(data.size());
        // Tested before region(), which accepts flash addresses for the sake of reads and would
        // otherwise let the write through.
        if (address >= kFlash && address < kFlash + kSize) {
            error = "flash is read-only to the debugger";
            return false;
        }
        uint8_t* base = const_cast<uint8_t*>(region(address, length));
        if (!base) {
            error = "no memory there";
            return false;
        }
        std::copy(data.begin(), data.end(), base);
        return true;
    }

    static constexpr uint32_t kBlock = 64;
    bool flash_erase(uint32_t a, uint32_t len, std::string& error) override {
        note("flash erase", a, len);
        // Comparing the offset with kSize - len avoids the overflow that a + len could have.
        // Erasing 0x80 bytes at 0x08000040 gives offset 64 <= 128 with both values multiples of
        // 64, so bytes 0x40 to 0xBF are erased.
        if (a < kFlash || len > kSize || a - kFlash > kSize - len || a % kBlock || len % kBlock) {
            error = "not whole flash blocks";
            return false;
        }
        std::fill_n(flash.begin() + (a - kFlash), len, 0xFF);
        return true;
    }
    bool flash_write(uint32_t a, const std::vector<uint8_t>& data, std::string& error) override {
        const auto len = static_cast<uint32_t>(data.size());
        note("flash write", a, len);
        if (a < kFlash || len > kSize || a - kFlash > kSize - len) {
            error = "not in flash";
            return false;
        }
        uint8_t* at = flash.data() + (a - kFlash);
        // Looks at the whole range before copying, so a refused write changes nothing. Alignment
        // does not matter here, unlike for an erase.
        if (std::any_of(at, at + len, [](uint8_t b) { return b != 0xFF; })) {
            error = "not erased";
            return false;
        }
        std::copy(data.begin(), data.end(), at);
        return true;
    }
    // Erases and writes have already taken effect, so there is nothing to flush.
    bool flash_done(std::string&) override {
        log.emplace_back("flash done");
        return true;
    }

    bool add_breakpoint(uint32_t a) override { return note("Z0", a); }
    bool remove_breakpoint(uint32_t a) override { return note("z0", a); }
    bool add_watchpoint(uint32_t a, uint32_t len, WatchKind k) override {
        return note("Z" + kind(k), a, len);
    }
    bool remove_watchpoint(uint32_t a, uint32_t len, WatchKind k) override {
        return note("z" + kind(k), a, len);
    }

    StopInfo resume(bool step, bool (*interrupt_requested)(void*), void* ctx) override {
        log.push_back(step ? "step" : "continue");
        // A queued stop ends the run at once, without polling and without touching `polls`.
        if (!stops.empty()) {
            const StopInfo s = stops.front();
            stops.pop_front();
            return s;
        }
        // An interrupt seen on the third poll leaves `polls` at 2, because the return skips the
        // increment.
        for (polls = 0; polls < max_polls; ++polls)
            if (interrupt_requested(ctx))
                return {StopReason::Interrupted, 0, WatchKind::Write};
        return {StopReason::Exited, 0, WatchKind::Write};
    }

    std::string monitor(const std::string& command, bool& ok) override {
        log.push_back("monitor " + command);
        // Only "fail" clears ok; an unknown command succeeds and gets the command list.
        ok = command != "fail";
        return command == "reset" ? "board reset" : ok ? "commands: reset, fail" : "it failed";
    }
    std::string target_xml() const override { return xml; }
    std::string memory_map_xml() const override { return memory_map; }
    // The length and blocksize here must match kSize (0x100) and kBlock (0x40).
    std::string memory_map = "<memory-map><memory type=\"flash\" start=\"0x8000000\" "
                             "length=\"0x100\"><property name=\"blocksize\">0x40</property>"
                             "</memory></memory-map>";

private:
    const uint8_t* region(uint32_t address, uint32_t length) const {
        // length <= kSize comes first so that kSize - length cannot wrap. For 4 bytes at
        // 0xfffffffe the offset is far above 252, so the range is refused rather than wrapping
        // past zero.
        if (address >= kRam && length <= kSize && address - kRam <= kSize - length)
            return ram.data() + (address - kRam);
        if (address >= kFlash && length <= kSize && address - kFlash <= kSize - length)
            return flash.data() + (address - kFlash);
        return nullptr;
    }
    // The digits follow the Z packet types: 2 write, 3 read, 4 access.
    static std::string kind(WatchKind k) {
        return k == WatchKind::Write ? "2" : k == WatchKind::Read ? "3" : "4";
    }
    bool note(const std::string& what, uint32_t a, uint32_t len = 0) {
        char text[64];
        // A zero length is left out of the text, which gives breakpoints their shorter form, "Z0
        // 8000100".
        if (len)
            std::snprintf(text, sizeof text, "%s %x,%x", what.c_str(), a, len);
        else
            std::snprintf(text, sizeof text, "%s %x", what.c_str(), a);
        log.emplace_back(text);
        return a != 0xDEAD; // the one address the fake refuses
    }
};

} // namespace sim::gdb::testing
