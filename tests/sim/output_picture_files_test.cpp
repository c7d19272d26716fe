// PNG and GIF files of composed pictures, read back with libpng and giflib.
#include "sim/output/gif_writer.h"
#include "sim/output/png_writer.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

using Rgb = std::array<int, 3>;

// The process id in the name keeps test processes that run side by side from overwriting each
// other's files.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "output_" + std::to_string(::getpid()) + "_" + name;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses int channels so that a canvas can hold -1 for a pixel not yet painted, which equals no
// widened colour.
Rgb widened(uint16_t c) {
    const auto rgb = rgb565_to_rgb888(c);
    return {rgb[0], rgb[1], rgb[2]};
}

// Flat areas of the panel's colours, and a mark in each corner to pin the
// orientation.
Picture flat_picture() {
    Picture pic;
    // Eight bands of 40 columns fill the 320 columns, so x / 40 stays within 0 to 7.
    const uint16_t bands[] = {0xFFFF, 0xF7DE, 0x001F, 0x051F, 0xF800, 0xF81F, 0x07E0, 0x7FFF};
    for (int y = 0; y < Picture::kHeight; ++y)
        for (int x = 0; x < Picture::kWidth; ++x)
            pic.at(y, x) = bands[x / 40];
    pic.at(0, 0) = 0xFFE0;
    pic.at(0, 319) = 0xEBC2;
    pic.at(239, 0) = 0xFDEA;
    pic.at(239, 319) = 0x0000;
    return pic;
}

// Something like a photograph: a sky fading to the horizon over a field,
// a disc of warm colours, gentle noise; thousands of colours.
Picture photo_picture() {
    Picture pic;
    uint32_t seed = 12345;
    for (int y = 0; y < Picture::kHeight; ++y)
        for (int x = 0; x < Picture::kWidth; ++x) {
            // The unsigned product wraps by definition, so the fixed seed gives the same picture
            // on every run. The noise comes from the upper half because the low bits of such a
            // generator repeat after short periods; % 9 less 4 gives -4 to 4.
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>((seed >> 16) % 9) - 4;
            int r, g, b;
            if ((x - 220) * (x - 220) + (y - 90) * (y - 90) < 50 * 50) {
                r = 200 + x / 8;
                g = 90 + y / 2;
                b = 40 + x / 10;
            } else if (y < 140) {
                r = 60 + y;
                g = 110 + y / 2 + x / 16;
                b = 230 - y / 4;
            } else {
                r = 70 + x / 6 - (y - 140) / 3;
                g = 130 - (y - 140) / 2 + x / 10;
                b = 30 + x / 20;
            }
            // Each channel must fit a byte before packing, or its high bits would spill into the
            // neighbouring channel's field.
            r = std::clamp(r + 2 * noise, 0, 255);
            g = std::clamp(g + 2 * noise, 0, 255);
            b = std::clamp(b + 2 * noise, 0, 255);
            pic.at(y, x) = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        }
    return pic;
}

// Returns no pixels and leaves width and height alone when the file cannot be opened as a PNG, so
// callers start both at 0 and check them or the pixel count before indexing.
std::vector<Rgb> read_png(const std::string& path, int* width, int* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    // The format must be set between the two read calls: libpng converts to it, and PNG_IMAGE_SIZE
    // computes the buffer size from it.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> buffer(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr);
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    std::vector<Rgb> pixels;
    for (size_t i = 0; i + 2 < buffer.size(); i += 3)
        pixels.push_back({buffer[i], buffer[i + 1], buffer[i + 2]});
    return pixels;
}

// One image of the file: its rectangle on the panel, and its delay in hundredths of a second as
// GIF stores it.
struct GifFrame {
    int left, top, width, height;
    int delay;
    std::vector<Rgb> canvas; // the whole panel after this frame
};

struct GifRead {
    int width = 0, height = 0;
    bool loops_forever = false;
    std::vector<GifFrame> frames;
};

// Plays the file the way a viewer would, painting each image over the canvas left by the ones
// before. All pixels are painted as opaque and nothing is cleared between images. A file that
// cannot be read fails the test and gives no frames, so callers assert the frame count before
// indexing.
GifRead read_gif(const std::string& path) {
    GifRead out;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif || DGifSlurp(gif) != GIF_OK) {
        ADD_FAILURE() << "giflib cannot read " << path;
        return out;
    }
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    // Pixels that no image has covered stay at -1, so a first frame smaller than the panel shows
    // up as a mismatch.
    std::vector<Rgb> canvas(static_cast<size_t>(gif->SWidth) * gif->SHeight, Rgb{-1, -1, -1});
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = image.ExtensionBlocks[e];
            const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
            // The loop extension spans two blocks: the 11-byte identifier, then three bytes with a
            // 1 and the loop count, low byte first. A count of 0 means repeat forever.
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::string(reinterpret_cast<char*>(block.Bytes), 11) == "NETSCAPE2.0" &&
                next.ByteCount == 3 && next.Bytes[0] == 1 && next.Bytes[1] == 0 &&
                next.Bytes[2] == 0)
                out.loops_forever = true;
        }
        GraphicsControlBlock control{};
        DGifSavedExtensionToGCB(gif, i, &control);
        const GifImageDesc& d = image.ImageDesc;
        // An image's own colour table takes precedence over the file's shared one.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                const GifColorType c = map->Colors[image.RasterBits[y * d.Width + x]];
                // Raster rows are as wide as the image, canvas rows as wide as the screen. The
                // first pixel of an image at left 50, top 100 lands at 100 * 320 + 50 = 32050.
                canvas[static_cast<size_t>(d.Top + y) * gif->SWidth + d.Left + x] = {c.Red, c.Green,
                                                                                     c.Blue};
            }
        out.frames.push_back({d.Left, d.Top, d.Width, d.Height, control.DelayTime, canvas});
    }
    DGifCloseFile(gif, &error);
    return out;
}

void expect_exact(const std::vector<Rgb>& canvas, const Picture& pic) {
    ASSERT_EQ(canvas.size(), pic.rgb565.size());
    int wrong = 0;
    // Counts every mismatch but prints only the first four, so a wholly wrong picture does not
    // flood the output.
    for (size_t i = 0; i < canvas.size(); ++i)
        if (canvas[i] != widened(pic.rgb565[i]) && ++wrong < 5)
            ADD_FAILURE() << "pixel " << i % 320 << "," << i / 320;
    EXPECT_EQ(wrong, 0);
}

TEST(OutputPng, WritesThePanelUprightWithWidenedChannels) {
    const std::string path = temp_path("flat.png");
    const Picture pic = flat_picture();
    std::string error;
    ASSERT_TRUE(write_png(path, pic, &error)) << error;
    int width = 0, height = 0;
    const auto pixels = read_png(path, &width, &height);
    ASSERT_EQ(width, 320);
    ASSERT_EQ(height, 240);
    EXPECT_EQ(pixels[0], (Rgb{255, 255, 0}));                // 0xFFE0, top left
    // The top bits of a channel refill its low ones: red 29 becomes 29 * 8 + 29 / 4 = 239, green
    // 30 becomes 30 * 4 + 30 / 16 = 121, and blue 2 becomes 16.
    EXPECT_EQ(pixels[319], (Rgb{239, 121, 16}));             // 0xEBC2, top right
    EXPECT_EQ(pixels[239 * 320], (Rgb{255, 190, 82}));       // 0xFDEA, bottom left
    EXPECT_EQ(pixels[239 * 320 + 319], (Rgb{0, 0, 0}));      // black, bottom right
    EXPECT_EQ(pixels[100 * 320 + 1], (Rgb{255, 255, 255}));  // white
    EXPECT_EQ(pixels[100 * 320 + 41], (Rgb{247, 251, 247})); // 0xF7DE grey
    EXPECT_EQ(pixels[100 * 320 + 121], (Rgb{0, 162, 255}));  // 0x051F
    int w = 0, h = 0;
    const auto photo_path = temp_path("photo.png");
    const Picture photo = photo_picture();
    ASSERT_TRUE(write_png(photo_path, photo, nullptr));
    const auto photo_pixels = read_png(photo_path, &w, &h);
    expect_exact(photo_pixels, photo);

    // Same picture, same bytes.
    const std::string again = temp_path("flat2.png");
    ASSERT_TRUE(write_png(again, pic, nullptr));
    EXPECT_EQ(file_bytes(path), file_bytes(again));
}

TEST(OutputPng, ReportsAPathThatCannotBeOpened) {
    std::string error;
    EXPECT_FALSE(write_png("/nonexistent-dir/x.png", flat_picture(), &error));
    EXPECT_EQ(error, "cannot open /nonexistent-dir/x.png: No such file or directory");
}

TEST(OutputGif, FlatFramesAreExactAndCarryOnlyTheChangedRectangle) {
    const std::string path = temp_path("flat.gif");
    Picture first = flat_picture();
    Picture second = first;
    // The patch lies inside the second band, whose colour differs from it everywhere, so the
    // changed rectangle is exactly 25 by 10 at 50, 100.
    for (int y = 100; y < 110; ++y)
        for (int x = 50; x < 75; ++x)
            second.at(y, x) = 0xEBC2;
    GifAnimation gif;
    std::string error;
    ASSERT_TRUE(gif.open(path, &error)) << error;
    gif.add_frame(first, 50);
    gif.add_frame(second, 70000); // longer than one delay field holds
    gif.add_frame(second, 7);     // nothing changed
    ASSERT_TRUE(gif.close(&error)) << error;

    const GifRead read = read_gif(path);
    EXPECT_EQ(read.width, 320);
    EXPECT_EQ(read.height, 240);
    EXPECT_TRUE(read.loops_forever);
    // The three calls give four frames: the delay field has 16 bits, so 70000 is split into 65535
    // and 4465. The unchanged picture still needs an image to carry its delay of 7, and a single
    // pixel is enough.
    ASSERT_EQ(read.frames.size(), 4u);
    EXPECT_EQ(read.frames[0].delay, 50);
    EXPECT_EQ(read.frames[1].delay, 65535);
    EXPECT_EQ(read.frames[2].delay, 70000 - 65535);
    EXPECT_EQ(read.frames[3].delay, 7);
    EXPECT_EQ(read.frames[0].width * read.frames[0].height, 320 * 240);
    const GifFrame& changed = read.frames[1];
    EXPECT_EQ((std::array<int, 4>{changed.left, changed.top, changed.width, changed.height}),
              (std::array<int, 4>{50, 100, 25, 10}));
    EXPECT_EQ(read.frames[3].width * read.frames[3].height, 1);
    expect_exact(read.frames[0].canvas, first);
    expect_exact(read.frames[3].canvas, second);
}

TEST(OutputGif, PhotographsKeepTheirColoursClose) {
    const std::string path = temp_path("photo.gif");
    const Picture photo = photo_picture();
    std::vector<bool> seen(65536);
    int colours = 0;
    for (uint16_t pixel : photo.rgb565)
        if (!seen[pixel]) {
            seen[pixel] = true;
            ++colours;
        }
    // Makes sure the photograph really forces the writer to reduce colours; with 256 or fewer the
    // comparison below would prove little.
    ASSERT_GT(colours, 256); // more than one colour table holds
    GifAnimation gif;
    ASSERT_TRUE(gif.open(path, nullptr));
    gif.add_frame(photo, 100);
    ASSERT_TRUE(gif.close());
    const GifRead read = read_gif(path);
    ASSERT_EQ(read.frames.size(), 1u);
    // Dithering trades single pixels for area: compare 4x4 block averages.
    int worst = 0;
    double total = 0;
    for (int by = 0; by < 240; by += 4)
        for (int bx = 0; bx < 320; bx += 4)
            for (int c = 0; c < 3; ++c) {
                // Sums of 16 pixels per channel; dividing their difference by 16 compares the
                // block averages.
                int want = 0, got = 0;
                for (int y = by; y < by + 4; ++y)
                    for (int x = bx; x < bx + 4; ++x) {
                        want += widened(photo.at(y, x))[c];
                        got += read.frames[0].canvas[static_cast<size_t>(y) * 320 + x][c];
                    }
                // Integer division drops the fraction, so the limit of 12 lets a block be off by
                // just under 13, while total keeps the fractions.
                worst = std::max(worst, std::abs(want - got) / 16);
                total += std::abs(want - got) / 16.0;
            }
    EXPECT_LE(worst, 12);
    EXPECT_LE(total / (60 * 80 * 3), 2.0);

    const std::string again = temp_path("photo2.gif");
    GifAnimation second;
    ASSERT_TRUE(second.open(again, nullptr));
    second.add_frame(photo, 100);
    ASSERT_TRUE(second.close());
    // Colour choice and dithering must be repeatable: the same picture and delay give the same
    // bytes under another file name.
    EXPECT_EQ(file_bytes(path), file_bytes(again));
}

TEST(OutputGif, ReportsAPathThatCannotBeOpened) {
    GifAnimation gif;
    std::string error;
    EXPECT_FALSE(gif.open("/nonexistent-dir/x.gif", &error));
    // Checks only that the message starts with this text; what follows the path is left open.
    EXPECT_EQ(error.rfind("cannot open /nonexistent-dir/x.gif", 0), 0u) << error;
}

Picture solid(uint16_t colour) {
    Picture pic;
    pic.rgb565.assign(pic.rgb565.size(), colour);
    return pic;
}

TEST(OutputGifRecorder, WritesAFramePerChangeLastingUntilTheNext) {
    struct Sample {
        Picoseconds at;
        uint16_t colour;
    };
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        Picoseconds end;
        std::vector<uint16_t> frame_colours;
        std::vector<int> delays;
    };
    const Picoseconds ms = kMillisecond;
    // Changes fall at 0, 3.33, 6.67 and 10 cs, and the end at 13.33. Rounding these times gives 0,
    // 3, 7, 10 and 13, hence delays of 3, 4, 3 and 3; rounding each length on its own would give 3
    // four times and lose a hundredth.
    const Picoseconds third = 33'333'333'333; // 33.33 ms
    // A repeated colour adds no frame but prolongs the current one. A dropped frame's time goes to
    // its successor: red arrives at 10 ms but is shown from 0 to 50 ms, 5 cs. In the last case
    // only 1 ms remains after the second change, and that frame still gets 2 cs.
    const Case cases[] = {
        {"one change",
         {{0, 0x001F}, {100 * ms, 0xF800}, {200 * ms, 0xF800}},
         350 * ms,
         {0x001F, 0xF800},
         {10, 25}},
        {"rounding errors do not add up",
         {{0, 0x001F}, {third, 0xF800}, {2 * third, 0x001F}, {3 * third, 0xF800}},
         4 * third,
         {0x001F, 0xF800, 0x001F, 0xF800},
         {3, 4, 3, 3}},
        {"a frame under 2 cs is dropped",
         {{0, 0x001F}, {10 * ms, 0xF800}, {50 * ms, 0x07E0}},
         100 * ms,
         {0xF800, 0x07E0},
         {5, 5}},
        {"the time line starts at the first sample",
         {{1000 * ms, 0x001F}, {1200 * ms, 0xF800}},
         1201 * ms,
         {0x001F, 0xF800},
         {20, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("recorder.gif");
        GifRecorder recorder(path, 100 * ms);
        ASSERT_TRUE(recorder.open(nullptr));
        for (const Sample& s : c.samples)
            recorder.sample(s.at, solid(s.colour));
        // The last frame has no following change, so its length comes from the end time given
        // here; the file is read only after this.
        ASSERT_TRUE(recorder.finish(c.end));
        const GifRead read = read_gif(path);
        std::vector<int> delays;
        std::vector<uint16_t> colours;
        for (const GifFrame& frame : read.frames) {
            delays.push_back(frame.delay);
            for (uint16_t colour : c.frame_colours)
                if (frame.canvas[160 * 320 + 120] == widened(colour)) {
                    colours.push_back(colour);
                    // An expected colour can be listed twice, as in the rounding case; without the
                    // break one frame would be recorded twice.
                    break;
                }
        }
        EXPECT_EQ(delays, c.delays);
        EXPECT_EQ(colours, c.frame_colours);
    }
}

} // namespace
} // namespace sim
