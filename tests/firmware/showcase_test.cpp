// vistaro's whole sequence, run once from reset into the second cycle: the
// title and colour screens as text read back from the panel, the calls that
// draw both dial animations with their end points, the slideshow and the LED
// runs, and the return to the first animation.
//
// The run stops at every call of the drawing operations and of Delay
// (breakpoints), notes the call with its arguments, the text colour and the
// virtual time, and keeps a picture of the panel at the pauses that show a
// finished screen.
#include "harness.h"
#include "reference_drawing.h"

#include "sim/output/screen_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fwtest;
using sim::kSecond;
using sim::Picoseconds;

namespace {

struct Call {
    Picoseconds time;
    std::string fn;
    uint32_t a[4];
    uint16_t ink; // TextColor at the call
    int pic = -1; // index into the pictures kept, if one was kept here
};

struct Lit {
    int led;
    Picoseconds on, off;
};

struct Trace {
    std::vector<Call> calls;
    std::vector<sim::Picture> pictures;
    std::vector<Lit> lit;
    int max_lit_at_once = 0;
    uint64_t panel_accesses_while_lit = 0;
    std::vector<std::string> title;
    sim::FontTable font;
};

const char* const kTraced[] = {"Delay",          "LCD_Clear",       "LCD_DisplayStringLine",
                               "LCD_DrawCircle", "LCD_DrawUniLine", "LCD_WriteBMP"};

sim::FontTable font16x24(sim::Board& b) {
    return b.image_font("16x24");
}

// Runs vistaro until the second cycle's dial has its first hand and tick.
Trace run_cycle() {
    Trace r;
    auto b = boot(VISTARO_ELF);
    r.font = font16x24(*b);
    auto& m = b->machine();
    std::map<uint32_t, std::string> names;
    for (const char* fn : kTraced) {
        const uint32_t a = b->address_of(fn) & ~1u;
        m.add_breakpoint(a);
        names[a] = fn;
    }
    std::array<bool, 4> leds{};
    b->on_leds([&](Picoseconds t, const std::array<bool, 4>& now) {
        int count = 0;
        for (int i = 0; i < 4; ++i) {
            if (now[i] && !leds[i])
                r.lit.push_back({i, t, 0});
            if (!now[i] && leds[i])
                for (auto& l : r.lit)
                    if (l.led == i && l.off == 0)
                        l.off = t;
            count += now[i];
        }
        r.max_lit_at_once = std::max(r.max_lit_at_once, count);
        leds = now;
    });
    b->on_panel_access([&](const sim::PanelAccess&) {
        if (leds[0] || leds[1] || leds[2] || leds[3])
            ++r.panel_accesses_while_lit;
    });
    // To go on from a traced function's entry, its breakpoint gives way to one
    // on the return address until the call returns (stepping over the
    // breakpoint would cost a flush of every translation).
    std::map<uint32_t, uint32_t> returns; // return address -> function
    auto resume_after = [&](uint32_t fn) {
        const uint32_t ret = m.cpu().reg(sim::Reg::LR) & ~1u;
        m.remove_breakpoint(fn);
        m.add_breakpoint(ret);
        returns[ret] = fn;
    };
    int circles = 0, lines_after = 0;
    for (;;) {
        const auto stop = b->run_until(45 * kSecond);
        if (stop != sim::Machine::Stop::Breakpoint) {
            ADD_FAILURE() << "the run stopped (" << static_cast<int>(stop) << ") at "
                          << sim::to_microseconds(b->now()) << " us before the second cycle";
            return r;
        }
        auto& cpu = m.cpu();
        const uint32_t pc = cpu.reg(sim::Reg::PC) & ~1u;
        if (auto hop = returns.find(pc); hop != returns.end()) {
            // Back from a traced call: trace that function again.
            m.remove_breakpoint(pc);
            m.add_breakpoint(hop->second);
            returns.erase(hop);
            continue;
        }
        Call c{b->now(),
               names[pc],
               {cpu.reg(sim::Reg::R0), cpu.reg(sim::Reg::R1), cpu.reg(sim::Reg::R2),
                cpu.reg(sim::Reg::R3)},
               b->read_u16("TextColor")};
        // Pictures at the long pauses (a finished screen), at the first pause
        // after each photograph, and at each dial (the panel just cleared).
        const bool keep = (c.fn == "Delay" && c.a[0] != 800000) || c.fn == "LCD_DrawCircle";
        if (keep &&
            !(c.fn == "Delay" && c.a[0] == 4000000 && r.calls.back().fn != "LCD_WriteBMP")) {
            c.pic = static_cast<int>(r.pictures.size());
            r.pictures.push_back(b->screen());
        }
        r.calls.push_back(c);
        circles += c.fn == "LCD_DrawCircle";
        if (circles == 3 && c.fn == "LCD_DrawUniLine" && ++lines_after == 2)
            break;
        resume_after(pc);
    }
    return r;
}

// Reads the calls in order; a call other than the one expected is a failure
// that names the step of the sequence.
class Reader {
public:
    explicit Reader(const Trace& r) : r_(r) {}
    const Call* take(const std::string& fn, const std::string& step) {
        if (k_ >= r_.calls.size()) {
            ADD_FAILURE() << step << ": expected " << fn << ", the run ended";
            return nullptr;
        }
        const Call& c = r_.calls[k_++];
        if (c.fn != fn) {
            ADD_FAILURE() << step << ": expected " << fn << ", got " << c.fn << "(" << c.a[0]
                          << ", " << c.a[1] << ", ...)";
            return nullptr;
        }
        return &c;
    }
    const sim::Picture& picture(const Call& c) const { return r_.pictures.at(c.pic); }
    size_t at() const { return k_; }

private:
    const Trace& r_;
    size_t k_ = 0;
};

std::set<uint16_t> colours(const sim::Picture& p) {
    return std::set<uint16_t>(p.rgb565.begin(), p.rgb565.end());
}

size_t count(const sim::Picture& p, uint16_t colour) {
    return static_cast<size_t>(std::count(p.rgb565.begin(), p.rgb565.end(), colour));
}

struct Checkpoint {
    int pass;
    uint16_t hand_x, hand_y, tick_x, tick_y;
};
const Checkpoint kCheckpoints[] = {{0, 40, 160, 20, 160},    {5, 51, 121, 34, 111},
                                   {15, 120, 80, 120, 60},   {30, 200, 160, 220, 160},
                                   {45, 120, 240, 120, 260}, {60, 40, 160, 20, 160}};

std::string us(Picoseconds t) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) / kSecond);
    return b;
}

} // namespace

TEST(Showcase, OneWholeCycleIntoTheNext) {
    const Trace run = run_cycle();
    ASSERT_FALSE(run.calls.empty());
    Reader rd(run);
    std::vector<std::pair<std::string, Picoseconds>> phases; // for the record

    // Title: ten lines in the title colour on black, then the long pause.
    const std::vector<std::string> title = {"",
                                            "      KORVANE       ",
                                            "  ZANDOVIRELMASTON  ",
                                            "    W BRELTOMARI    ",
                                            "",
                                            "    KEST Dravnik    ",
                                            "",
                                            "    Korvastelnia    ",
                                            "     Meldrovska     ",
                                            ""};
    for (uint32_t n = 0; n < 10; ++n) {
        const Call* c = rd.take("LCD_DisplayStringLine", "title line " + std::to_string(n));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->a[0], 24 * n) << "title line " << n << " drawn at LINE(" << n << ")";
        EXPECT_EQ(c->ink, 0xFDEA) << "title text colour";
        if (n == 0)
            phases.push_back({"title", c->time});
    }
    const Call* pause = rd.take("Delay", "pause after the title");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->a[0], 24000000u) << "pause after the title";
    {
        const auto& pic = rd.picture(*pause);
        EXPECT_EQ(sim::read_text(pic, run.font), title) << "title screen text";
        EXPECT_EQ(colours(pic), (std::set<uint16_t>{0x0000, 0xFDEA})) << "title screen colours";
    }

    // Colour cycle: each fill with its label in black on a cell background of
    // the fill.
    struct Step {
        uint16_t colour;
        const char* label;
    };
    const Step steps[] = {{0xFFFF, "       White        "}, {0xF7DE, "        Grey        "},
                          {0x001F, "        Blue        "}, {0x051F, "        Blue2       "},
                          {0xF800, "        Red         "}, {0xF81F, "      Magenta       "},
                          {0x07E0, "       Green        "}, {0x7FFF, "        Cyan        "},
                          {0xFFE0, "       Yellow       "}, {0xEBC2, "       Brown        "}};
    for (const auto& s : steps) {
        const std::string name = std::string("colour step ") + s.label;
        const Call* clear = rd.take("LCD_Clear", name + ": fill");
        ASSERT_TRUE(clear);
        EXPECT_EQ(clear->a[0], s.colour) << name << ": fill colour";
        if (s.colour == 0xFFFF)
            phases.push_back({"colour cycle", clear->time});
        const Call* label = rd.take("LCD_DisplayStringLine", name + ": label");
        ASSERT_TRUE(label);
        EXPECT_EQ(label->a[0], 96u) << name << ": label on LINE(4)";
        const Call* d = rd.take("Delay", name + ": pause");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->a[0], 8000000u) << name << ": pause";
        const auto& pic = rd.picture(*d);
        const auto text = sim::read_text(pic, run.font);
        std::vector<std::string> expect(10, "");
        expect[4] = s.label;
        EXPECT_EQ(text, expect) << name << ": text on the panel";
        EXPECT_EQ(colours(pic), (std::set<uint16_t>{s.colour, 0x0000}))
            << name << ": label in black on the fill";
        // Outside the label's line the fill is untouched.
        size_t outside = 0;
        for (int row = 0; row < 240; ++row)
            for (int col = 0; col < 320; ++col)
                outside += (row < 96 || row >= 120) && pic.at(row, col) != s.colour;
        EXPECT_EQ(outside, 0u) << name << ": pixels off the fill outside the label's line";
    }

    // The dial animations.
    Picoseconds anim_end[2] = {0, 0};
    for (int anim = 0; anim < 2; ++anim) {
        const std::string a = anim == 0 ? "first animation" : "second animation";
        const Call* clear = rd.take("LCD_Clear", a + ": clear");
        ASSERT_TRUE(clear);
        EXPECT_EQ(clear->a[0], 0x0000u) << a << ": cleared to black";
        phases.push_back({a, clear->time});
        const Call* dial = rd.take("LCD_DrawCircle", a + ": dial");
        ASSERT_TRUE(dial);
        EXPECT_EQ(colours(rd.picture(*dial)), std::set<uint16_t>{0x0000}) << a << ": black panel";
        EXPECT_EQ(std::vector<uint32_t>(dial->a, dial->a + 3),
                  (std::vector<uint32_t>{120, 160, 110}))
            << a << ": dial circle";
        EXPECT_EQ(dial->ink, 0xFFE0) << a << ": dial in yellow";
        std::map<int, std::vector<uint32_t>> ends; // pass -> hand end, tick end
        int passes = 0;
        while (rd.at() < run.calls.size() && run.calls[rd.at()].fn == "LCD_DrawUniLine") {
            const std::string p = a + " pass " + std::to_string(passes);
            const Call* hand = rd.take("LCD_DrawUniLine", p + ": hand");
            const Call* tick = rd.take("LCD_DrawUniLine", p + ": tick");
            const Call* wait = rd.take("Delay", p + ": pause");
            ASSERT_TRUE(hand && tick && wait);
            EXPECT_EQ(hand->a[0], 120u) << p << ": hand starts at the centre";
            EXPECT_EQ(hand->a[1], 160u) << p << ": hand starts at the centre";
            EXPECT_EQ(hand->ink, 0xF800) << p << ": hand in red";
            EXPECT_EQ(tick->a[0], hand->a[2]) << p << ": tick starts at the hand's end";
            EXPECT_EQ(tick->a[1], hand->a[3]) << p << ": tick starts at the hand's end";
            EXPECT_EQ(tick->ink, 0xFFFF) << p << ": tick in white";
            EXPECT_EQ(wait->a[0], 800000u) << p << ": pause";
            const int hx = static_cast<int>(hand->a[2]) - 120,
                      hy = static_cast<int>(hand->a[3]) - 160;
            EXPECT_NEAR(std::sqrt(hx * hx + hy * hy), 80.0, 1.5) << p << ": hand length";
            ends[passes] = {hand->a[2], hand->a[3], tick->a[2], tick->a[3]};
            if (anim == 1) {
                const Call* erase = rd.take("LCD_DrawUniLine", p + ": hand erased");
                ASSERT_TRUE(erase);
                EXPECT_EQ(std::vector<uint32_t>(erase->a, erase->a + 4),
                          std::vector<uint32_t>(hand->a, hand->a + 4))
                    << p << ": erased along the hand";
                EXPECT_EQ(erase->ink, 0x0000) << p << ": erased in black";
            }
            ++passes;
            if (anim == 1 && rd.at() + 1 < run.calls.size() &&
                run.calls[rd.at() + 1].fn != "LCD_DrawUniLine")
                break; // the closing line follows
        }
        EXPECT_EQ(passes, 61) << a << ": passes";
        // Every pass's ends as the angle loop makes them in single precision.
        const auto reference = refdraw::dial_passes();
        ASSERT_EQ(reference.size(), 61u);
        for (int k = 0; k < passes && k < 61; ++k) {
            const auto& r = reference[static_cast<size_t>(k)];
            EXPECT_EQ(ends[k], (std::vector<uint32_t>{static_cast<uint32_t>(r.hand_x),
                                                      static_cast<uint32_t>(r.hand_y),
                                                      static_cast<uint32_t>(r.tick_x),
                                                      static_cast<uint32_t>(r.tick_y)}))
                << a << " pass " << k << ": hand and tick ends";
        }
        for (const auto& cp : kCheckpoints)
            EXPECT_EQ(ends[cp.pass],
                      (std::vector<uint32_t>{cp.hand_x, cp.hand_y, cp.tick_x, cp.tick_y}))
                << a << " pass " << cp.pass << ": hand and tick ends";
        if (anim == 1) {
            const Call* closing = rd.take("LCD_DrawUniLine", a + ": closing line");
            ASSERT_TRUE(closing);
            EXPECT_EQ(std::vector<uint32_t>(closing->a, closing->a + 4),
                      (std::vector<uint32_t>{120, 160, 40, 160}))
                << a << ": closing line from the centre to the last hand's end";
            EXPECT_EQ(closing->ink, 0xFFE0) << a << ": closing line in yellow";
        }
        const Call* d = rd.take("Delay", a + ": closing pause");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->a[0], 8000000u) << a << ": closing pause";
        anim_end[anim] = d->time;
        const auto& pic = rd.picture(*d);
        // The finished dial, pixel for pixel, against the one drawn here from
        // the line and circle stepping alone.
        const auto expect = refdraw::dial_frame(anim == 1);
        EXPECT_EQ(refdraw::pixels_differing(pic, expect), 0u)
            << a << ": pixels of the last frame unlike the reference picture";
        EXPECT_GT(count(pic, 0xFFFF), 61u * 15) << a << ": ring of white ticks";
        EXPECT_GT(count(pic, 0xFFE0), 600u) << a << ": yellow dial";
        if (anim == 0) {
            EXPECT_GT(count(pic, 0xF800), 60u * 60) << a << ": red hands accumulate";
            EXPECT_EQ(colours(pic), (std::set<uint16_t>{0x0000, 0xF800, 0xFFFF, 0xFFE0}));
        } else {
            EXPECT_EQ(count(pic, 0xF800), 0u) << a << ": every hand erased";
            EXPECT_EQ(colours(pic), (std::set<uint16_t>{0x0000, 0xFFFF, 0xFFE0}));
            for (int line = 40; line <= 120; ++line)
                EXPECT_EQ(pic.at(line, 319 - 160), 0xFFE0)
                    << a << ": closing line at line " << line;
        }
    }

    // Slideshow: black, then the three photographs, each followed by the LED
    // run of six pauses.
    const Call* black = rd.take("LCD_Clear", "slideshow: clear");
    ASSERT_TRUE(black);
    EXPECT_EQ(black->a[0], 0x0000u) << "slideshow starts from black";
    const char* names[] = {"surykatka", "Pelko", "chomik"};
    auto b = boot(VISTARO_ELF); // for the arrays' addresses
    std::vector<Picoseconds> bmp_times, pause4;
    for (int i = 0; i < 3; ++i) {
        const std::string p = std::string("photograph ") + names[i];
        const Call* bmp = rd.take("LCD_WriteBMP", p);
        ASSERT_TRUE(bmp);
        EXPECT_EQ(bmp->a[0], b->address_of(names[i])) << p << ": array";
        phases.push_back({p, bmp->time});
        bmp_times.push_back(bmp->time);
        for (int k = 0; k < 6; ++k) {
            const Call* d = rd.take("Delay", p + ": LED step " + std::to_string(k));
            ASSERT_TRUE(d);
            EXPECT_EQ(d->a[0], 4000000u) << p << ": LED step " << k;
            pause4.push_back(d->time);
            if (k == 0) {
                const auto& pic = rd.picture(*d);
                EXPECT_GT(colours(pic).size(), 1000u) << p << ": a photograph is shown";
            }
        }
    }
    const Call* again = rd.take("LCD_Clear", "second cycle: clear");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->a[0], 0x0000u) << "after the slideshow the panel turns black";
    phases.push_back({"second cycle", again->time});
    const Call* dial = rd.take("LCD_DrawCircle", "second cycle: dial");
    ASSERT_TRUE(dial);
    EXPECT_EQ(colours(rd.picture(*dial)), std::set<uint16_t>{0x0000}) << "black before the dial";
    const Call* hand = rd.take("LCD_DrawUniLine", "second cycle: first hand");
    ASSERT_TRUE(hand);
    EXPECT_EQ(std::vector<uint32_t>(hand->a, hand->a + 4),
              (std::vector<uint32_t>{120, 160, 40, 160}))
        << "the first animation starts again (not the title)";
    EXPECT_EQ(hand->ink, 0xF800) << "first animation's hand";

    // LED runs: 6, 7, 8, 9, 8, 7 after each photograph, one LED at a time,
    // each lit through one Delay(4000000), the next at once; dark while the
    // panel is drawn.
    const int order[] = {0, 1, 2, 3, 2, 1};
    ASSERT_EQ(run.lit.size(), 18u) << "LED steps in three runs";
    EXPECT_EQ(run.max_lit_at_once, 1) << "at most one LED lit";
    EXPECT_EQ(run.panel_accesses_while_lit, 0u) << "no LED lit while the panel is drawn";
    const Picoseconds step = run.lit[0].off - run.lit[0].on;
    for (size_t j = 0; j < run.lit.size(); ++j) {
        const auto& l = run.lit[j];
        const std::string s = "LED run " + std::to_string(j / 6) + " step " + std::to_string(j % 6);
        EXPECT_EQ(l.led, order[j % 6]) << s << ": LED (0 = LD1 on PF6)";
        EXPECT_GT(l.on, bmp_times[j / 6]) << s << ": after its photograph";
        EXPECT_LT(l.on, pause4[j]) << s << ": lit before its pause";
        EXPECT_GT(l.off, pause4[j]) << s << ": dark after its pause";
        if (j % 6 != 5) {
            EXPECT_LT(pause4[j + 1], run.lit[j + 1].off) << s;
        }
        const Picoseconds len = l.off - l.on;
        EXPECT_LT(len > step ? len - step : step - len, sim::kMicrosecond)
            << s << ": every step as long as the first";
        if (j % 6 != 0) {
            EXPECT_LT(l.on - run.lit[j - 1].off, sim::kMicrosecond) << s << ": follows at once";
        }
    }

    // The phase timings, for the record (and the demo's screenshot times).
    for (const auto& [name, t] : phases)
        std::printf("  %-22s starts at %s\n", name.c_str(), us(t).c_str());
    std::printf("  first animation ends at %s, second at %s; LED step %s\n",
                us(anim_end[0]).c_str(), us(anim_end[1]).c_str(), us(step).c_str());
}
