// The drawing primitives of the LCD driver, called one by one in the real
// image on every controller: which pixels light, in driver coordinates
// (x = line from the top, y = column with 319 at the left edge).
#include "harness.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace fwtest;

namespace {

using Point = std::pair<int, int>; // (x, y) in driver coordinates
using Points = std::set<Point>;

constexpr uint16_t kInk = 0xF800;

// Pixels of the panel that are not black, as driver coordinates.
Points lit(const sim::Picture& pic) {
    Points p;
    for (int row = 0; row < sim::Picture::kHeight; ++row)
        for (int col = 0; col < sim::Picture::kWidth; ++col)
            if (pic.at(row, col) != 0)
                p.insert({row, 319 - col});
    return p;
}

Points run(int x0, int y0, int dx, int dy, int n) {
    Points p;
    for (int i = 0; i < n; ++i)
        p.insert({x0 + i * dx, y0 + i * dy});
    return p;
}

// A 16-bit signed argument as a caller passes it in a register.
uint32_t s16(int v) {
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// One brought-up board per controller, shared by the tests of that controller
// (bring-up is most of the run time); each drawing starts from a black panel.
class Drawing : public testing::TestWithParam<PanelCase> {
protected:
    struct Bench {
        fwtest::BoardPtr board;
        std::unique_ptr<PanelRecorder> rec;
    };
    static std::map<std::string, Bench>& benches() {
        static std::map<std::string, Bench> m;
        return m;
    }
    static void TearDownTestSuite() { benches().clear(); }
    void SetUp() override { use(GetParam()); }
    // Draw on the board of `panel` from now on.
    void use(const PanelCase& panel) {
        auto& bench = benches()[panel.name];
        if (!bench.board) {
            bench.board = boot(VISTARO_ELF, options_for(panel));
            bring_up(*bench.board);
            bench.rec = std::make_unique<PanelRecorder>(*bench.board);
        }
        b = bench.board.get();
        rec = bench.rec.get();
    }
    // Black panel, red ink, empty recorder; then `fn(args)` must return.
    Points draw(const std::string& fn, const std::vector<uint32_t>& args) {
        EXPECT_TRUE(b->call("LCD_Clear", {0x0000}).has_value());
        EXPECT_TRUE(b->call("LCD_SetTextColor", {kInk}).has_value());
        rec->clear();
        EXPECT_TRUE(b->call(fn, args).has_value()) << fn << " did not return";
        return lit(b->screen());
    }
    sim::Board* b = nullptr;
    PanelRecorder* rec = nullptr;
};

struct LineCase {
    const char* what;
    int x1, y1, x2, y2;
    Points expect;
};

TEST_P(Drawing, UniLineLightsExactlyItsPixels) {
    const std::vector<LineCase> cases = {
        {"worked example", 0, 0, 6, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}}},
        {"same example backwards (end points included)",
         6,
         2,
         0,
         0,
         {{6, 2}, {5, 2}, {4, 1}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"dial hand at pass 60: column 160 up from line 120 to 40", 120, 160, 40, 160,
         run(40, 160, 1, 0, 81)},
        // den 4, num 2, numadd 2: num reaches den exactly on every second
        // pass, and a tie takes the minor step (y) at once.
        {"x major, num == den ties",
         100,
         100,
         104,
         102,
         {{100, 100}, {101, 101}, {102, 101}, {103, 102}, {104, 102}}},
        // den 2, num 1, numadd 1: the first pass ties, the minor step is x.
        {"y major, num == den tie", 10, 10, 11, 12, {{10, 10}, {11, 11}, {11, 12}}},
        {"along a line", 100, 10, 100, 30, run(100, 10, 0, 1, 21)},
        {"equal end points", 77, 88, 77, 88, {{77, 88}}},
        {"45 degrees down-left", 10, 20, 30, 40, run(10, 20, 1, 1, 21)},
        {"45 degrees up-left", 30, 20, 10, 40, run(30, 20, -1, 1, 21)},
        {"45 degrees from the bottom-right corner", 239, 0, 0, 239, run(239, 0, -1, 1, 240)},
        {"off the left edge: columns past 319 dropped", 100, 310, 100, 330,
         run(100, 310, 0, 1, 10)},
        {"off the bottom: lines past 239 dropped", 235, 100, 245, 100, run(235, 100, 1, 0, 5)},
        {"diagonal off the bottom-left corner", 230, 310, 250, 330, run(230, 310, 1, 1, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = draw("LCD_DrawUniLine", {s16(c.x1), s16(c.y1), s16(c.x2), s16(c.y2)});
        EXPECT_EQ(got, c.expect);
        // Every pixel is placed on its own: one store per point on the panel.
        EXPECT_EQ(rec->pixels(), c.expect.size());
    }
}

TEST_P(Drawing, PutPixelDropsPointsOffThePanelAndDrawsTheCorners) {
    struct Case {
        int x, y;
        Points expect;
    } cases[] = {
        {240, 0, {}},
        {-1, 0, {}},
        {0, 320, {}},
        {0, -1, {}},
        {-1, -1, {}},
        {-32768, 319, {}},
        {239, 319, {{239, 319}}},
        {0, 0, {{0, 0}}},
        {239, 0, {{239, 0}}},
        {0, 319, {{0, 319}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PutPixel(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
        const auto got = draw("PutPixel", {s16(c.x), s16(c.y)});
        EXPECT_EQ(got, c.expect);
        if (c.expect.empty())
            EXPECT_TRUE(rec->log.empty()) << "an off-panel point touched the controller";
        else
            EXPECT_EQ(rec->pixels(), 1u);
    }
    // The corner pixels as the viewer sees them.
    draw("PutPixel", {239, 319});
    EXPECT_EQ(b->screen().at(239, 0), kInk) << "(239, 319) is the bottom-left corner";
    draw("PutPixel", {0, 0});
    EXPECT_EQ(b->screen().at(0, 319), kInk) << "(0, 0) is the top-right corner";
}

TEST_P(Drawing, DrawLineRunsRightOrDownAndLengthZeroDrawsNothing) {
    EXPECT_EQ(draw("LCD_DrawLine", {10, 100, 5, 0}), run(10, 100, 0, -1, 5)) << "along the line";
    EXPECT_EQ(draw("LCD_DrawLine", {10, 100, 5, 1}), run(10, 100, 1, 0, 5)) << "down the column";
    EXPECT_EQ(draw("LCD_DrawLine", {10, 100, 5, 0x80}), run(10, 100, 1, 0, 5))
        << "any non-zero direction runs down";
    for (uint32_t dir : {0u, 1u}) {
        SCOPED_TRACE("direction " + std::to_string(dir));
        EXPECT_TRUE(draw("LCD_DrawLine", {10, 100, 0, dir}).empty());
        EXPECT_EQ(rec->pixels(), 0u);
        EXPECT_FALSE(rec->writes().empty()) << "the cursor is still placed";
    }
}

TEST_P(Drawing, CircleOutlines) {
    EXPECT_EQ(draw("LCD_DrawCircle", {120, 160, 1}),
              (Points{{119, 160}, {121, 160}, {120, 159}, {120, 161}}))
        << "radius 1: the four neighbours, the centre untouched";
    EXPECT_EQ(rec->pixels(), 8u) << "one pass of eight points";

    // Radius 4, worked by hand: D = -5; pass 0 (0, 4) D < 0, D = -5 + 0 + 6 =
    // 1; pass 1 (1, 4) D >= 0, D = 1 + 4 * (1 - 4) + 10 = -1, y to 3; pass 2
    // (2, 3) D < 0, D = -1 + 8 + 6 = 13; pass 3 (3, 3) D >= 0, y to 2, end.
    // Both decision branches, twice each.
    Points four;
    for (const auto& [dx, dy] : {Point{0, 4}, Point{1, 4}, Point{2, 3}, Point{3, 3}})
        for (int sx : {-1, 1})
            for (int sy : {-1, 1}) {
                four.insert({120 + sx * dx, 160 + sy * dy});
                four.insert({120 + sx * dy, 160 + sy * dx});
            }
    ASSERT_EQ(four.size(), 24u);
    EXPECT_EQ(draw("LCD_DrawCircle", {120, 160, 4}), four) << "radius 4";
    EXPECT_EQ(rec->pixels(), 4u * 8) << "radius 4: four passes";

    EXPECT_EQ(draw("LCD_DrawCircle", {120, 160, 0}), (Points{{120, 160}})) << "radius 0";
    EXPECT_EQ(rec->pixels(), 1u) << "radius 0 draws the centre once";

    const auto dial = draw("LCD_DrawCircle", {120, 160, 110});
    EXPECT_EQ(dial.size(), 624u) << "radius 110: distinct pixels";
    EXPECT_EQ(rec->pixels(), 79u * 8) << "79 passes of eight points";
    for (const auto& [x, y] : dial) {
        const int d2 = (x - 120) * (x - 120) + (y - 160) * (y - 160);
        EXPECT_TRUE(d2 >= 109 * 109 && d2 <= 111 * 111) << "(" << x << ", " << y << ") off the rim";
        // Eightfold symmetry about the centre.
        const int dx = x - 120, dy = y - 160;
        for (const Point& m :
             {Point{120 - dx, 160 + dy}, Point{120 + dx, 160 - dy}, Point{120 + dy, 160 + dx}})
            EXPECT_TRUE(dial.count(m)) << "(" << x << ", " << y << ") has no mirror";
    }
    for (const Point& p : {Point{10, 160}, Point{230, 160}, Point{120, 50}, Point{120, 270}})
        EXPECT_TRUE(dial.count(p)) << "axis point (" << p.first << ", " << p.second << ")";
}

// One picture made of every primitive, drawn on this controller and on the
// HX8347D (whose column address runs the other way): the same on both.
TEST_P(Drawing, SamePictureOnEveryController) {
    auto composite = [this]() {
        draw("LCD_DrawCircle", {120, 160, 110});
        const std::vector<std::pair<std::string, std::vector<uint32_t>>> calls = {
            {"LCD_DrawCircle", {30, 290, 25}},
            {"LCD_DrawUniLine", {120, 160, 51, 121}},
            {"LCD_DrawUniLine", {0, 319, 239, 0}},
            {"LCD_DrawLine", {200, 300, 40, 0}},
            {"LCD_DrawLine", {180, 20, 50, 1}},
            {"PutPixel", {239, 319}},
            {"PutPixel", {0, 0}},
        };
        for (const auto& [fn, args] : calls)
            EXPECT_TRUE(b->call(fn, args).has_value()) << fn;
        return b->screen();
    };
    const auto here = composite();
    // Asymmetric enough that a mirrored controller would differ.
    EXPECT_EQ(here.at(239, 0), kInk) << "bottom-left corner";
    EXPECT_EQ(here.at(0, 319), kInk) << "top-right corner";
    EXPECT_EQ(here.at(200, 319 - 300), kInk) << "start of the run along line 200";
    EXPECT_EQ(here.at(200, 319 - 261), kInk) << "end of the run along line 200";
    EXPECT_EQ(here.at(229, 319 - 20), kInk) << "end of the run down column 20";
    if (GetParam().kind == sim::PanelKind::Hx8347d)
        return;
    const PanelCase hx = all_panels().front();
    use(hx);
    EXPECT_TRUE(composite() == here) << GetParam().name << " differs from " << hx.name;
}

INSTANTIATE_TEST_SUITE_P(Panels, Drawing, testing::ValuesIn(all_panels()), panel_name);

} // namespace
