// --snapshot-at and --restore as a user runs them: a run restored in a fresh
// process from a snapshot taken at T ends as the straight run — the same
// screenshot, the same --stats counts, and it writes its own snapshot — and a
// snapshot of another image, another board or a file that is none is
// refused in one line. A snapshot taken before the run's timed inputs
// (a press, a serial input file) carries them: the restored run receives
// them as the straight run did.
#include "cli_support.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace clitest;

std::string boardsim(const std::string& args) {
    return std::string(BOARDSIM) + " --quiet --no-progress " + args;
}

// --stats lines without the host's wall time and the host-side count of
// instructions fast-forward charged at once (counted from the restore).
std::string counts(const std::string& stats) {
    std::string kept;
    for (const auto& l : lines_of(stats))
        if (l.rfind("wall_s", 0) && l.rfind("realtime_ratio", 0) &&
            l.rfind("fast_forwarded_instructions", 0))
            kept += l + "\n";
    return kept;
}

TEST(SnapshotCli, RestoredInAFreshProcessEndsAsTheStraightRun) {
    const struct {
        const char* name;
        const char* image;
        const char* t1;
        const char* t2;
    } cases[] = {{"vistaro", VISTARO_ELF, "300ms", "1500ms"},
                 {"termaro", TERMARO_ELF, "700ms", "2s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = scratch_dir("snapshot_cli", c.name);
        const std::string img = quoted(c.image);
        const auto at = [&d](const char* name) { return quoted((d / name).string()); };
        const Result straight =
            shell(d, boardsim(img + " --run-for " + c.t2 + " --stats --snapshot-at " + c.t1 + "=" +
                              at("t1.snap") + " --snapshot-at " + c.t2 + "=" + at("a2.snap") +
                              " --screenshot " + at("a.png")));
        ASSERT_EQ(straight.status, 0) << straight.err;
        const Result restored =
            shell(d, boardsim(img + " --run-for " + c.t2 + " --stats --restore " + at("t1.snap") +
                              " --snapshot-at " + c.t2 + "=" + at("b2.snap") + " --screenshot " +
                              at("b.png")));
        ASSERT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(counts(restored.out), counts(straight.out));
        EXPECT_FALSE(counts(straight.out).empty());
        EXPECT_FALSE(slurp(d / "a.png").empty());
        EXPECT_FALSE(slurp(d / "a2.snap").empty());
        EXPECT_TRUE(slurp(d / "b.png") == slurp(d / "a.png"));
        // The next snapshot is the straight run's file, byte for byte.
        EXPECT_TRUE(slurp(d / "b2.snap") == slurp(d / "a2.snap"));
    }
}

// The snapshot is taken before the input file is due and while the button
// is pressed (the release is still to come); the restored run is given no
// inputs of its own, or the same ones again. The firmware echoes what it receives, so its serial
// output shows that the input arrived, at the same virtual times.
TEST(SnapshotCli, TimedInputsStillToComeGoOnInTheRestoredRun) {
    const fs::path d = scratch_dir("snapshot_cli", "inputs");
    const std::string img = quoted(std::string(PROBES_DIR) + "/../examples/hello-serial.elf");
    const auto at = [&d](const char* name) { return quoted((d / name).string()); };
    const std::string line = "echo me, one byte after another, at the port's baud rate\r\n";
    spill(d / "in.txt", line);
    const Result straight =
        shell(d, boardsim(img + " --run-for 600ms --stats --serial-in " + at("in.txt") +
                          "@100ms --press key@40ms+200ms --snapshot-at 50ms=" + at("t.snap") +
                          " --serial " + at("a.txt")));
    ASSERT_EQ(straight.status, 0) << straight.err;
    const Result restored = shell(d, boardsim(img + " --run-for 600ms --stats --restore " +
                                              at("t.snap") + " --serial " + at("b.txt")));
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(counts(restored.out), counts(straight.out));
    EXPECT_NE(counts(straight.out).find("instructions"), std::string::npos);
    // The restored run's serial file holds what was sent from 50ms on: the echo.
    const std::string a = slurp(d / "a.txt"), b = slurp(d / "b.txt");
    EXPECT_NE(b.find("echo me, one byte after another"), std::string::npos) << b;
    ASSERT_LE(b.size(), a.size());
    EXPECT_EQ(a.substr(a.size() - b.size()), b);
    // Given the same inputs again (the same command line), the run goes on
    // from the snapshot's as well, not a second time.
    const Result again =
        shell(d, boardsim(img + " --run-for 600ms --stats --serial-in " + at("in.txt") +
                          "@100ms --press key@40ms+200ms --restore " + at("t.snap") + " --serial " +
                          at("c.txt")));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(counts(again.out), counts(straight.out));
    EXPECT_EQ(slurp(d / "c.txt"), b);
}

// The file a run saves at T2 is the same whether the run was stopped many
// times before (to save other snapshots), restored in a fresh process from
// a snapshot at T1 (and asked for no GIF of its own), or ran straight: no
// part of a snapshot depends on the process or on where the run stopped.
TEST(SnapshotCli, TheSnapshotAtALaterTimeIsOneFileHoweverTheRunGotThere) {
    const fs::path d = scratch_dir("snapshot_cli", "one_file");
    const auto at = [&d](const std::string& name) { return quoted((d / name).string()); };
    // Times in microseconds: the run's end, T1, the first stop, the
    // spacing of the stops, T2.
    const struct {
        const char* name;
        std::string image;
        uint64_t end, t1, first, every, t2;
    } images[] = {
        {"vistaro", VISTARO_ELF, 3'000'000, 1'000'123, 1'100'101, 97'037, 2'500'000},
        {"termaro", TERMARO_ELF, 3'000'000, 1'000'123, 1'100'101, 97'037, 2'500'000},
        {"usb_msc_disk", std::string(PROBES_DIR) + "/usb_msc_disk.elf", 400'000, 90'001, 100'003,
         13'007, 300'000},
        // A watchdog reset between T1 and T2.
        {"iwdg_reset", std::string(PROBES_DIR) + "/iwdg_reset.elf", 40'000, 300, 2'300, 2'003,
         35'000},
    };
    for (const auto& im : images) {
        SCOPED_TRACE(im.name);
        const auto us = [](uint64_t t) { return std::to_string(t) + "us"; };
        const std::string img = quoted(im.image) + " --run-for " + us(im.end);
        std::string stops;
        for (int k = 0; k < 12; ++k)
            stops += " --snapshot-at " + us(im.first + im.every * static_cast<uint64_t>(k)) + "=" +
                     at("s" + std::to_string(k) + ".snap");
        const std::string t2 = " --snapshot-at " + us(im.t2) + "=";
        const Result many =
            shell(d, boardsim(img + " --gif " + at("a.gif") + " --snapshot-at " + us(im.t1) + "=" +
                              at("t1.snap") + stops + t2 + at("a2.snap")));
        ASSERT_EQ(many.status, 0) << many.err;
        const Result restored =
            shell(d, boardsim(img + " --restore " + at("t1.snap") + t2 + at("b2.snap")));
        ASSERT_EQ(restored.status, 0) << restored.err;
        const Result straight =
            shell(d, boardsim(img + " --gif " + at("c.gif") + t2 + at("c2.snap")));
        ASSERT_EQ(straight.status, 0) << straight.err;
        const std::string a2 = slurp(d / "a2.snap");
        EXPECT_FALSE(a2.empty());
        EXPECT_TRUE(slurp(d / "b2.snap") == a2) << "restored in another process";
        EXPECT_TRUE(slurp(d / "c2.snap") == a2) << "not stopped before";
    }
}

// A GIF's frames: the picture (palette indices and the palette) and the
// delay of each.
using Frames = std::vector<std::pair<std::string, int>>;
Frames gif_frames(const fs::path& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    Frames out;
    if (!gif || DGifSlurp(gif) != GIF_OK) {
        ADD_FAILURE() << path << ": not a GIF";
        return out;
    }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& im = gif->SavedImages[i];
        const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
        std::string picture(reinterpret_cast<const char*>(im.RasterBits),
                            static_cast<size_t>(im.ImageDesc.Width * im.ImageDesc.Height));
        picture += std::to_string(im.ImageDesc.Left) + "," + std::to_string(im.ImageDesc.Top);
        if (map)
            picture.append(reinterpret_cast<const char*>(map->Colors),
                           static_cast<size_t>(map->ColorCount) * 3);
        GraphicsControlBlock gcb{};
        DGifSavedExtensionToGCB(gif, i, &gcb);
        out.emplace_back(picture, gcb.DelayTime);
    }
    DGifCloseFile(gif, &error);
    return out;
}

// A VCD's value changes (time, wire id and value) after `after`, and the
// value of each wire at `after`.
struct VcdAfter {
    std::map<std::string, char> at;
    std::vector<std::string> changes;
};
VcdAfter vcd_after(const fs::path& path, uint64_t after) {
    std::ifstream f(path);
    VcdAfter out;
    std::string line;
    uint64_t t = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '$')
            continue;
        if (line[0] == '#') {
            t = std::stoull(line.substr(1));
            continue;
        }
        if (t <= after)
            out.at[line.substr(1)] = line[0];
        else
            out.changes.push_back(std::to_string(t) + " " + line);
    }
    return out;
}

// The panel's GIF and the waveforms of a restored run go on as those of the
// straight run: its GIF samples at the straight run's times (its frames,
// from the first change after the snapshot, are the straight run's), its
// VCD starts with the levels at the snapshot and then has the same edges.
TEST(SnapshotCli, GifAndVcdOfARestoredRunGoOnAsTheStraightRuns) {
    const fs::path d = scratch_dir("snapshot_cli", "outputs");
    const auto at = [&d](const char* name) { return quoted((d / name).string()); };
    const std::string img = quoted(VISTARO_ELF);
    const std::string common = " --run-for 30s --gif-interval 70ms";
    const Result straight =
        shell(d, boardsim(img + common + " --gif " + at("a.gif") + " --vcd " + at("a.vcd") +
                          " --snapshot-at 21234.567891ms=" + at("t.snap")));
    ASSERT_EQ(straight.status, 0) << straight.err;
    const Result restored = shell(d, boardsim(img + common + " --gif " + at("b.gif") + " --vcd " +
                                              at("b.vcd") + " --restore " + at("t.snap")));
    ASSERT_EQ(restored.status, 0) << restored.err;

    const auto a = gif_frames(d / "a.gif"), b = gif_frames(d / "b.gif");
    ASSERT_GE(b.size(), 3u) << "the panel changes after the snapshot";
    ASSERT_LE(b.size(), a.size());
    // The first frame of the restored GIF is the picture at its first
    // sample, shown until the first change; from there on, the same frames.
    const Frames tail(a.end() - static_cast<long>(b.size() - 1), a.end());
    EXPECT_TRUE(Frames(b.begin() + 1, b.end()) == tail) << "the frames after the first change";

    // The restored VCD's levels at its start (the snapshot's time, in the
    // default unit of 100 ns) and its edges after it.
    uint64_t start = 0;
    {
        std::ifstream f(d / "b.vcd");
        std::string line;
        while (std::getline(f, line) && start == 0)
            if (!line.empty() && line[0] == '#')
                start = std::stoull(line.substr(1));
    }
    EXPECT_GE(start, 212345678u);
    const VcdAfter va = vcd_after(d / "a.vcd", start), vb = vcd_after(d / "b.vcd", start);
    EXPECT_FALSE(va.changes.empty());
    EXPECT_EQ(vb.at, va.at);
    EXPECT_EQ(vb.changes, va.changes);
}

// The audio DAC's WAV file and the CAN bus log of a restored run hold what
// the straight run's hold after the snapshot: the same samples (the WAV's
// data is the tail of the straight run's) and the same frames at the same
// times (the other node's frames still to come in the snapshot, answered by
// the probe).
TEST(SnapshotCli, AudioAndCanLogOfARestoredRunAreTheStraightRunsTail) {
    const fs::path d = scratch_dir("snapshot_cli", "audio_can");
    const auto at = [&d](const char* name) { return quoted((d / name).string()); };
    const std::string probes = std::string(PROBES_DIR) + "/";
    const std::string tone = quoted(probes + "i2s_tone.elf") + " --run-for 50ms --audio ";
    ASSERT_EQ(
        shell(d, boardsim(tone + at("a.wav") + " --snapshot-at 7777.777us=" + at("t.snap"))).status,
        0);
    ASSERT_EQ(shell(d, boardsim(tone + at("b.wav") + " --restore " + at("t.snap"))).status, 0);
    const std::string a = slurp(d / "a.wav"), b = slurp(d / "b.wav");
    ASSERT_GT(b.size(), 44u + 1000u) << "samples after the snapshot";
    ASSERT_GT(a.size(), b.size());
    EXPECT_EQ(a.substr(a.size() - (b.size() - 44)), b.substr(44)) << "the samples from then on";

    spill(d / "in.log", "(0.004000) can0 124#0304\n(0.009000) can0 125#0506\n"
                        "(0.015000) can0 126#0708\n(0.021000) can0 127#090A\n");
    const std::string peer =
        quoted(probes + "can_peer.elf") + " --run-for 30ms --can-in " + at("in.log") + " --can ";
    ASSERT_EQ(
        shell(d, boardsim(peer + at("a.log") + " --snapshot-at 6543.21us=" + at("c.snap"))).status,
        0);
    const Result restored = shell(d, boardsim(peer + at("b.log") + " --restore " + at("c.snap")));
    ASSERT_EQ(restored.status, 0) << restored.err;
    std::vector<std::string> after;
    for (const auto& l : lines_of(slurp(d / "a.log")))
        if (l.size() > 20 && std::stod(l.substr(1, 17)) > 0.00654321)
            after.push_back(l);
    EXPECT_GE(after.size(), 4u) << "frames after the snapshot";
    EXPECT_EQ(lines_of(slurp(d / "b.log")), after);
}

TEST(SnapshotCli, RefusesWhatItCannotRestoreInOneLine) {
    const fs::path d = scratch_dir("snapshot_cli", "refused");
    const std::string snap = quoted((d / "t.snap").string());
    const std::string junk = quoted((d / "junk.snap").string());
    ASSERT_EQ(shell(d, boardsim(quoted(TERMARO_ELF) + " --run-for 50ms --snapshot-at 20ms=" + snap))
                  .status,
              0);
    // A run with conditions of its own, restored with the same ones: accepted.
    const std::string cond = quoted((d / "cond.snap").string());
    const std::string conditions = " --temp-profile 0s=30,60ms=40 --pot 2.5";
    ASSERT_EQ(shell(d, boardsim(quoted(TERMARO_ELF) + conditions +
                                " --run-for 50ms --snapshot-at 20ms=" + cond))
                  .status,
              0);
    const Result same =
        shell(d, boardsim(quoted(TERMARO_ELF) + conditions + " --run-for 70ms --restore " + cond));
    EXPECT_EQ(same.status, 0) << same.err;
    spill(d / "junk.snap", "BSIMSNAQ and then some");
    const std::string can = quoted((d / "in.log").string());
    spill(d / "in.log", "(0.060000) can0 123#DEADBEEF\n");
    const struct {
        const char* name;
        std::string args;
        const char* says;
    } cases[] = {
        {"another image", quoted(VISTARO_ELF) + " --restore " + snap + "", "another image"},
        {"another panel", quoted(TERMARO_ELF) + " --restore " + snap + " --panel hx8347d",
         "another shape"},
        {"not a snapshot", quoted(TERMARO_ELF) + " --restore " + junk, "not a boardsim snapshot"},
        // What the snapshot holds of the run's inputs and conditions is
        // not given again otherwise (nor silently replaced): each is named.
        {"a press", quoted(TERMARO_ELF) + " --restore " + snap + " --press key@40ms",
         "--press: not those of the run that took the snapshot"},
        {"CAN frames", quoted(TERMARO_ELF) + " --restore " + snap + " --can-in " + can,
         "--can-in: not those"},
        {"other temperature steps",
         quoted(TERMARO_ELF) + " --restore " + cond + " --temp-profile 0s=30,60ms=41",
         "--temp-profile: not those"},
        {"a temperature and the potentiometer",
         quoted(TERMARO_ELF) + " --restore " + snap + " --temp 30 --pot 1",
         "--temp, --pot: not those"},
        {"taken before the restore",
         quoted(TERMARO_ELF) + " --restore " + snap + " --snapshot-at 10ms=u.snap",
         "before the time of the snapshot"},
        {"the snapshot is the image",
         quoted(TERMARO_ELF) + " --snapshot-at 10ms=" + quoted(TERMARO_ELF), "is the image"},
    };
    for (const auto& c : cases) {
        const Result r = shell(d, boardsim(c.args + " --run-for 100ms"));
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << c.name << ": " << r.err;
    }
}

} // namespace
