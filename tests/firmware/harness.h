// Helpers for tests that run the real firmware images on the simulated board.
#pragma once

#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fwtest {

// A board whose image may not misbehave unnoticed: when it goes, every guest
// error (the firmware did what the chip does not allow) and every report of a
// feature the simulator does not model fails the test that used it, unless
// the test said it expects that message.
struct CheckDiagnostics {
    std::vector<std::string> expected; // fragments of messages the test provokes
    void operator()(sim::Board* b) const {
        for (const auto& m : b->diagnostics().messages()) {
            if (m.kind == sim::Diagnostics::Kind::Info)
                continue;
            bool allowed = false;
            for (const auto& e : expected)
                allowed |= m.text.find(e) != std::string::npos;
            if (!allowed)
                ADD_FAILURE() << (m.kind == sim::Diagnostics::Kind::GuestError ? "guest error: "
                                                                               : "not modelled: ")
                              << m.text;
        }
        delete b;
    }
};
using BoardPtr = std::unique_ptr<sim::Board, CheckDiagnostics>;

// The test provokes diagnostics that contain `fragment`.
inline void expect_diagnostic(BoardPtr& b, const std::string& fragment) {
    b.get_deleter().expected.push_back(fragment);
}

inline BoardPtr boot(const std::string& elf, sim::BoardOptions options = {}) {
    options.quiet = true;
    BoardPtr board(new sim::Board(options));
    std::string error;
    if (!board->load(elf, error))
        ADD_FAILURE() << error;
    return board;
}

// The three panel controllers, and the identification words that send the
// driver down the generic path.
struct PanelCase {
    const char* name;
    sim::PanelKind kind;
    uint16_t id;
};

inline std::vector<PanelCase> all_panels() {
    return {{"hx8347d", sim::PanelKind::Hx8347d, 0},
            {"spfd5408b", sim::PanelKind::Spfd5408b, 0},
            {"generic_0000", sim::PanelKind::Generic, 0x0000},
            {"generic_ffff", sim::PanelKind::Generic, 0xFFFF},
            {"generic_0147", sim::PanelKind::Generic, 0x0147}};
}

inline void PrintTo(const PanelCase& p, std::ostream* os) {
    *os << p.name;
}

inline std::string panel_name(const testing::TestParamInfo<PanelCase>& info) {
    return info.param.name;
}

inline sim::BoardOptions options_for(const PanelCase& p) {
    sim::BoardOptions o;
    o.panel = p.kind;
    if (p.kind == sim::PanelKind::Generic)
        o.panel_id = p.id;
    return o;
}

// A controller register access reassembled from bus cycles: an index write
// followed by a data write or read. A data write while 0x22 is selected is a
// pixel store.
struct RegAccess {
    enum Kind { Write, Read, Pixel } kind;
    uint8_t reg;
    uint16_t value;
    sim::Picoseconds time;
    bool operator==(const RegAccess& o) const {
        return kind == o.kind && reg == o.reg && value == o.value;
    }
};

class PanelRecorder {
public:
    explicit PanelRecorder(sim::Board& board) {
        board.on_panel_access([this](const sim::PanelAccess& a) {
            if (!recording)
                return;
            if (a.write && !a.rs) {
                index_ = static_cast<uint8_t>(a.value);
                if (index_ == 0x22)
                    selects_gram++;
                return;
            }
            if (a.write)
                log.push_back({index_ == 0x22 ? RegAccess::Pixel : RegAccess::Write, index_,
                               a.value, a.time});
            else if (a.rs)
                log.push_back({RegAccess::Read, index_, a.value, a.time});
        });
    }
    std::vector<RegAccess> writes() const {
        std::vector<RegAccess> w;
        for (const auto& a : log)
            if (a.kind == RegAccess::Write)
                w.push_back(a);
        return w;
    }
    size_t pixels() const {
        size_t n = 0;
        for (const auto& a : log)
            n += a.kind == RegAccess::Pixel;
        return n;
    }
    void clear() {
        log.clear();
        selects_gram = 0;
    }
    bool recording = true;
    std::vector<RegAccess> log;
    int selects_gram = 0;

private:
    uint8_t index_ = 0;
};

inline RegAccess W(uint8_t reg, uint16_t value) {
    return {RegAccess::Write, reg, value, 0};
}

// The calls a running image makes to a set of its functions, in order, with
// their first four arguments and the virtual time of entry. Calls made from
// inside one of the traced functions (a string drawn character by character)
// belong to that call and are not listed.
struct TracedCall {
    sim::Picoseconds time;
    std::string fn;
    uint32_t a[4];
};

class CallTracer {
public:
    CallTracer(sim::Board& b, std::vector<std::string> functions) : b_(b) {
        for (auto& fn : functions)
            traced_[b.address_of(fn) & ~1u] = std::move(fn);
    }
    // Runs, noting the calls, until the image enters `until` (or `limit`
    // passes); true if it got there.
    bool run_to(const std::string& until, sim::Picoseconds limit = 10 * sim::kSecond) {
        auto& m = b_.machine();
        const uint32_t stop_at = b_.address_of(until) & ~1u;
        for (const auto& [a, fn] : traced_)
            m.add_breakpoint(a);
        m.add_breakpoint(stop_at);
        const sim::Picoseconds end = b_.now() + limit;
        bool reached = false;
        while (m.run_until(end) == sim::Machine::Stop::Breakpoint) {
            auto& cpu = m.cpu();
            const uint32_t pc = cpu.reg(sim::Reg::PC) & ~1u;
            if (pc == stop_at) {
                reached = true;
                break;
            }
            const auto it = traced_.find(pc);
            if (it == traced_.end())
                continue;
            const auto caller = b_.image().symbol_at(cpu.reg(sim::Reg::LR) & ~1u);
            const bool nested = caller && traced_.count(caller->address);
            if (!nested)
                calls.push_back({b_.now(),
                                 it->second,
                                 {cpu.reg(sim::Reg::R0), cpu.reg(sim::Reg::R1),
                                  cpu.reg(sim::Reg::R2), cpu.reg(sim::Reg::R3)}});
        }
        for (const auto& [a, fn] : traced_)
            m.remove_breakpoint(a);
        m.remove_breakpoint(stop_at);
        return reached;
    }
    std::vector<TracedCall> calls;

private:
    sim::Board& b_;
    std::map<uint32_t, std::string> traced_;
};

// The NUL-terminated string at `address` in the image's memory (at most 64
// characters).
inline std::string string_at(sim::Board& b, uint32_t address) {
    std::string s;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t c = b.read_u8(address + i);
        if (c == 0)
            break;
        s += static_cast<char>(c);
    }
    return s;
}

// Brings the board from reset through main's bring-up calls, one by one,
// through the harness (main itself is never entered).
inline void bring_up(sim::Board& b) {
    ASSERT_TRUE(b.run_to("main"));
    ASSERT_TRUE(b.call("RCC_Config").has_value());
    ASSERT_TRUE(b.call("GPIO_Config").has_value());
    ASSERT_TRUE(b.call("STM3210E_LCD_Init").has_value());
}

} // namespace fwtest
