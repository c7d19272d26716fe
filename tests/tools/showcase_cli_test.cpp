// boardsim's recording options on vistaro, as a user runs them: one run into
// the first LED run writes a GIF, screenshots at given times and a VCD of the
// LEDs; the files are read back with giflib, libpng and a small VCD reader,
// and compared with the same image run on a board in this process.
#include "sim/board/board.h"
#include "sim/output/png_writer.h"
#include "sim/output/screen_text.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using sim::kMillisecond;
using sim::kSecond;
using sim::Picoseconds;

namespace {

struct Result {
    int status = -1;
    std::string err;
};

// Runs boardsim with `args`; stdout is dropped, stderr kept.
Result boardsim(const std::string& args, const fs::path& dir) {
    const fs::path err = dir / "stderr.txt";
    const std::string cmd = std::string(BOARDSIM) + " " + args + " >/dev/null 2>" + err.string();
    const int rc = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream f(err);
    std::stringstream ss;
    ss << f.rdbuf();
    r.err = ss.str();
    return r;
}

fs::path scratch(const std::string& name) {
    const fs::path d = fs::path(BINARY_DIR) / "tests" / "showcase_cli" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A PNG back as the RGB565 words it was made from (the writer widens by
// replicating high bits, so the top bits of each channel are the word's).
std::optional<sim::Picture> read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || image.width != 320 ||
        image.height != 240)
        return std::nullopt;
    sim::Picture p;
    for (size_t i = 0; i < p.rgb565.size(); ++i)
        p.rgb565[i] = static_cast<uint16_t>((rgb[3 * i] >> 3) << 11 | (rgb[3 * i + 1] >> 2) << 5 |
                                            rgb[3 * i + 2] >> 3);
    return p;
}

// The value changes of the named wires in a VCD file: name -> (time, value).
using Edges = std::vector<std::pair<uint64_t, char>>;
std::map<std::string, Edges> read_vcd(const fs::path& path, std::string* timescale) {
    std::ifstream f(path);
    std::map<std::string, std::string> id_name;
    std::map<std::string, Edges> out;
    std::string line;
    uint64_t t = 0;
    bool in_timescale = false;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string w;
        ls >> w;
        if (w == "$timescale") {
            std::string v;
            ls >> v;
            if (v == "$end" || v.empty())
                in_timescale = true;
            else
                *timescale = v;
        } else if (in_timescale) {
            *timescale = w;
            in_timescale = false;
        } else if (w == "$var") {
            std::string type, size, id, name;
            ls >> type >> size >> id >> name;
            id_name[id] = name;
        } else if (!w.empty() && w[0] == '#') {
            t = std::stoull(w.substr(1));
        } else if (!w.empty() && (w[0] == '0' || w[0] == '1' || w[0] == 'x')) {
            auto it = id_name.find(w.substr(1));
            if (it != id_name.end())
                out[it->second].push_back({t, w[0]});
        }
    }
    return out;
}

sim::FontTable font16x24(sim::Board& b) {
    return b.image_font("16x24");
}

} // namespace

TEST(ShowcaseCli, GifScreenshotsAndLedWaveformOfOneRun) {
    const fs::path dir = scratch("recording");
    // Into the first LED run: the title at 2.5 s, the first photograph with
    // the LEDs lit in turn (the slideshow starts about 28.6 s in, later on
    // an engine that charges the Cortex-M3's instruction timings).
    const Picoseconds run_for = 29'700 * kMillisecond;
    const Picoseconds shot_title = 2'500 * kMillisecond, shot_photo = 29'400 * kMillisecond;
    const auto r = boardsim("--quiet --no-progress --run-for 29700ms --gif " +
                                (dir / "run.gif").string() + " --gif-interval 100ms" +
                                " --screenshot-at 29400ms=" + (dir / "photo.png").string() +
                                " --screenshot-at 2500ms=" + (dir / "title.png").string() +
                                " --vcd " + (dir / "leds.vcd").string() + " " + VISTARO_ELF,
                            dir);
    ASSERT_EQ(r.status, 0) << r.err;

    // The same image on a board here, with its LED edges, as the reference.
    sim::Board board;
    std::string error;
    ASSERT_TRUE(board.load(VISTARO_ELF, error)) << error;
    std::vector<std::pair<Picoseconds, std::array<bool, 4>>> leds;
    board.on_leds([&](Picoseconds t, const std::array<bool, 4>& on) { leds.push_back({t, on}); });
    board.run_until(shot_title);
    const sim::Picture title = board.screen();
    board.run_until(shot_photo);
    const sim::Picture photo = board.screen();
    board.run_until(run_for);

    // Screenshots: the panel at their times, whatever order they were given in.
    const auto title_png = read_png(dir / "title.png");
    const auto photo_png = read_png(dir / "photo.png");
    ASSERT_TRUE(title_png && photo_png) << "screenshots missing or not 320x240 PNGs";
    EXPECT_TRUE(*title_png == title) << "title.png is not the panel at 2.5 s";
    EXPECT_TRUE(*photo_png == photo) << "photo.png is not the panel at 29.4 s";
    const auto text = sim::read_text(*title_png, font16x24(board));
    ASSERT_EQ(text.size(), 10u);
    EXPECT_EQ(text[1], "      KORVANE       ") << "title.png shows the title";
    EXPECT_GT(std::set<uint16_t>(photo_png->rgb565.begin(), photo_png->rgb565.end()).size(), 1000u)
        << "photo.png shows a photograph";

    // GIF: 320x240, frames whose delays add up to the run, in centiseconds.
    int gif_error = 0;
    GifFileType* gif = DGifOpenFileName((dir / "run.gif").c_str(), &gif_error);
    ASSERT_TRUE(gif) << GifErrorString(gif_error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    EXPECT_EQ(gif->SWidth, 320);
    EXPECT_EQ(gif->SHeight, 240);
    uint64_t total_cs = 0;
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock gcb{};
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK)
            << "frame " << i << " has no delay";
        total_cs += static_cast<uint64_t>(gcb.DelayTime);
    }
    EXPECT_EQ(total_cs, run_for / (10 * kMillisecond)) << "sum of the frame delays";
    // Title, ten colours, the dials' passes, the photograph: many frames.
    EXPECT_GT(gif->ImageCount, 100);
    DGifCloseFile(gif, &gif_error);

    // VCD: the four LED wires; their edges are the board's, in the default
    // unit of 100 ns.
    std::string timescale;
    const auto vcd = read_vcd(dir / "leds.vcd", &timescale);
    EXPECT_EQ(timescale, "100ns");
    const char* wires[] = {"LD1_PF6", "LD2_PF7", "LD3_PF8", "LD4_PF9"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(wires[i]);
        ASSERT_TRUE(vcd.count(wires[i])) << "wire missing";
        Edges expect = {{0, '0'}};
        for (const auto& [t, on] : leds) {
            const char v = on[i] ? '1' : '0';
            if (expect.back().second != v)
                expect.push_back({t / (100 * sim::kNanosecond), v});
        }
        EXPECT_EQ(vcd.at(wires[i]), expect);
    }
    // In this stretch LD1 has had its turn and LD2 has lit after it (LD3
    // too, where the engine's instruction costs start the slideshow early
    // enough: about 28.6 s in with one cycle per instruction, later with
    // the Cortex-M3's timings); LD4 stays dark.
    EXPECT_EQ(vcd.at("LD1_PF6").size(), 3u) << "LD1: dark, lit, dark";
    EXPECT_GE(vcd.at("LD2_PF7").size(), 2u) << "LD2: dark, lit";
    EXPECT_LE(vcd.at("LD3_PF8").size(), 2u) << "LD3: dark, perhaps lit";
    EXPECT_EQ(vcd.at("LD4_PF9").size(), 1u) << "LD4: dark";
}

TEST(ShowcaseCli, BadScreenshotAtExitsTwoWithOneLine) {
    const fs::path dir = scratch("bad_screenshot_at");
    const std::string png = (dir / "x.png").string();
    for (const std::string& value :
         {std::string("2s"), std::string("2s="), "soon=" + png, "-1s=" + png, "=" + png}) {
        SCOPED_TRACE("--screenshot-at " + value);
        const auto r =
            boardsim("--quiet --run-for 10ms --screenshot-at '" + value + "' " + VISTARO_ELF, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--screenshot-at"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(png)) << "no screenshot from a refused run";
    }
}
