// GIF output through giflib 5.2's encoder (EGif*). The colour reduction is
// described in the header; this file keeps it in two small steps, palette and
// mapping, so the exact path for flat pictures never touches the quantiser.
#include "sim/output/gif_writer.h"

#include "sim/output/png_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gif_lib.h>
#include <limits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr Picoseconds kCentisecond = 10 * kMillisecond;
constexpr uint32_t kMinShownDelay = 2; // viewers replace 0 and 1 by ~10 cs

struct IndexedImage {
    std::vector<GifColorType> palette; // a power of two, at least 2 entries
    std::vector<GifByteType> pixels;   // width * height indices, row by row
};

// At most 256 distinct colours: each colour gets its own entry, in ascending
// RGB565 order. Returns false if there are more.
bool exact_palette(const std::vector<uint16_t>& region, IndexedImage* out) {
    std::vector<int16_t> index_of(65536, -1);
    std::vector<uint16_t> colours;
    for (uint16_t pixel : region) {
        if (index_of[pixel] < 0) {
            if (colours.size() == 256)
                return false;
            index_of[pixel] = 0;
            colours.push_back(pixel);
        }
    }
    std::sort(colours.begin(), colours.end());
    for (size_t i = 0; i < colours.size(); ++i) {
        index_of[colours[i]] = static_cast<int16_t>(i);
        const auto rgb = rgb565_to_rgb888(colours[i]);
        out->palette.push_back(GifColorType{rgb[0], rgb[1], rgb[2]});
    }
    out->pixels.reserve(region.size());
    for (uint16_t pixel : region)
        out->pixels.push_back(static_cast<GifByteType>(index_of[pixel]));
    return true;
}

// Median cut by giflib (which works on 5 bits per channel), refined by
// k-means, then error diffusion.
bool quantised_palette(int width, int height, const std::vector<uint16_t>& region,
                       IndexedImage* out) {
    const size_t n = region.size();
    std::vector<GifByteType> red(n), green(n), blue(n), first_map(n);
    for (size_t i = 0; i < n; ++i) {
        const auto rgb = rgb565_to_rgb888(region[i]);
        red[i] = rgb[0];
        green[i] = rgb[1];
        blue[i] = rgb[2];
    }
    int size = 256;
    std::array<GifColorType, 256> cut{};
    if (GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height), &size,
                          red.data(), green.data(), blue.data(), first_map.data(),
                          cut.data()) != GIF_OK)
        return false;
    size = std::clamp(size, 1, 256);

    // Refine the cut by a few rounds of k-means over the picture's histogram:
    // every colour goes to its nearest entry and every entry moves to the mean
    // of its colours. The cut leaves sparse corners of the colour cube (deep
    // shadows, highlights) with entries far off; this pulls them in.
    std::vector<std::array<int, 3>> palette(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i)
        palette[i] = {cut[i].Red, cut[i].Green, cut[i].Blue};
    std::vector<uint32_t> histogram(65536, 0);
    for (uint16_t pixel : region)
        ++histogram[pixel];
    std::vector<uint16_t> present;
    for (unsigned c = 0; c < 65536; ++c)
        if (histogram[c])
            present.push_back(static_cast<uint16_t>(c));
    auto distance = [](const std::array<int, 3>& a, int r, int g, int b) {
        const long dr = a[0] - r, dg = a[1] - g, db = a[2] - b;
        return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
    };
    auto nearest_entry = [&](int r, int g, int b) {
        int best = 0;
        long best_distance = std::numeric_limits<long>::max();
        for (int i = 0; i < size; ++i) {
            const long d = distance(palette[i], r, g, b);
            if (d < best_distance) {
                best_distance = d;
                best = i;
            }
        }
        return best;
    };
    constexpr int kRefinements = 4;
    for (int round = 0; round < kRefinements; ++round) {
        std::vector<std::array<uint64_t, 4>> sums(static_cast<size_t>(size), {0, 0, 0, 0});
        for (uint16_t colour : present) {
            const auto rgb = rgb565_to_rgb888(colour);
            auto& sum = sums[static_cast<size_t>(nearest_entry(rgb[0], rgb[1], rgb[2]))];
            const uint64_t weight = histogram[colour];
            sum[0] += weight * rgb[0];
            sum[1] += weight * rgb[1];
            sum[2] += weight * rgb[2];
            sum[3] += weight;
        }
        for (int i = 0; i < size; ++i) {
            const auto& sum = sums[static_cast<size_t>(i)];
            if (sum[3] != 0)
                for (int c = 0; c < 3; ++c)
                    palette[i][c] = static_cast<int>((sum[c] + sum[3] / 2) / sum[3]);
        }
    }
    for (const auto& entry : palette)
        out->palette.push_back(GifColorType{static_cast<GifByteType>(entry[0]),
                                            static_cast<GifByteType>(entry[1]),
                                            static_cast<GifByteType>(entry[2])});

    // Nearest entry, cached per 5-6-5 cell of the colour cube.
    std::vector<int16_t> nearest(65536, -1);
    auto nearest_index = [&](int r, int g, int b) {
        const unsigned key = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        if (nearest[key] < 0)
            nearest[key] = static_cast<int16_t>(nearest_entry(r, g, b));
        return static_cast<int>(nearest[key]);
    };

    // Floyd-Steinberg, errors kept in sixteenths; one spare column each side.
    out->pixels.resize(n);
    std::vector<std::array<int, 3>> error_row(static_cast<size_t>(width) + 2, {0, 0, 0});
    std::vector<std::array<int, 3>> error_next(static_cast<size_t>(width) + 2, {0, 0, 0});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const int source[3] = {red[i], green[i], blue[i]};
            int want[3];
            for (int c = 0; c < 3; ++c)
                want[c] = std::clamp(source[c] + error_row[x + 1][c] / 16, 0, 255);
            const int index = nearest_index(want[0], want[1], want[2]);
            out->pixels[i] = static_cast<GifByteType>(index);
            for (int c = 0; c < 3; ++c) {
                const int e = want[c] - palette[index][c];
                error_row[x + 2][c] += 7 * e;
                error_next[x][c] += 3 * e;
                error_next[x + 1][c] += 5 * e;
                error_next[x + 2][c] += 1 * e;
            }
        }
        std::swap(error_row, error_next);
        std::fill(error_next.begin(), error_next.end(), std::array<int, 3>{0, 0, 0});
    }
    return true;
}

} // namespace

GifAnimation::~GifAnimation() {
    close(nullptr);
}

void GifAnimation::fail(const std::string& what, int gif_error) {
    if (error_.empty()) {
        const char* reason = GifErrorString(gif_error);
        error_ = "cannot write " + path_ + ": " + what + (reason ? std::string(": ") + reason : "");
    }
}

bool GifAnimation::open(const std::string& path, std::string* error) {
    close(nullptr);
    path_ = path;
    error_.clear();
    have_previous_ = false;
    frames_ = 0;
    // Opened here rather than by giflib, which would create the file
    // readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    int gif_error = 0;
    gif_ = EGifOpenFileHandle(fd, &gif_error);
    if (!gif_) {
        ::close(fd);
        if (error)
            *error = "cannot open " + path + ": " + GifErrorString(gif_error);
        return false;
    }
    EGifSetGifVersion(gif_, true);
    bool ok = EGifPutScreenDesc(gif_, Picture::kWidth, Picture::kHeight, 8, 0, nullptr) == GIF_OK;
    // NETSCAPE2.0 block: sub-block id 1, loop count 0 (little endian) = for ever.
    static const GifByteType kApplication[] = "NETSCAPE2.0";
    static const GifByteType kLoop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif_, 11, kApplication) == GIF_OK &&
         EGifPutExtensionBlock(gif_, 3, kLoop) == GIF_OK && EGifPutExtensionTrailer(gif_) == GIF_OK;
    if (!ok) {
        fail("header", gif_->Error);
        std::string reason = error_;
        close(nullptr);
        if (error)
            *error = reason;
        return false;
    }
    return true;
}

bool GifAnimation::put_image(int left, int top, int width, int height, const Picture& pic,
                             uint32_t delay) {
    std::vector<uint16_t> region;
    region.reserve(static_cast<size_t>(width) * height);
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            region.push_back(pic.at(y, x));
    IndexedImage image;
    if (!exact_palette(region, &image)) {
        image = IndexedImage{};
        if (!quantised_palette(width, height, region, &image)) {
            fail("colour quantisation", D_GIF_ERR_NOT_ENOUGH_MEM);
            return false;
        }
    }
    size_t entries = 2;
    while (entries < image.palette.size())
        entries *= 2;
    image.palette.resize(entries, GifColorType{0, 0, 0});

    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    control.DelayTime = static_cast<int>(delay);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);

    ColorMapObject* map = GifMakeMapObject(static_cast<int>(entries), image.palette.data());
    if (!map) {
        fail("colour table", E_GIF_ERR_NOT_ENOUGH_MEM);
        return false;
    }
    bool ok = EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
                  GIF_OK &&
              EGifPutImageDesc(gif_, left, top, width, height, false, map) == GIF_OK;
    for (int y = 0; ok && y < height; ++y)
        ok = EGifPutLine(gif_, &image.pixels[static_cast<size_t>(y) * width], width) == GIF_OK;
    GifFreeMapObject(map);
    if (!ok) {
        fail("frame", gif_->Error);
        return false;
    }
    ++frames_;
    return true;
}

void GifAnimation::add_frame(const Picture& pic, uint32_t delay_centiseconds) {
    if (!gif_ || !error_.empty())
        return;
    // The rectangle that differs from the frame shown before; all of the panel
    // for the first frame, one pixel if nothing changed.
    int left = 0, top = 0, right = Picture::kWidth - 1, bottom = Picture::kHeight - 1;
    if (have_previous_) {
        left = Picture::kWidth;
        top = Picture::kHeight;
        right = -1;
        bottom = -1;
        for (int y = 0; y < Picture::kHeight; ++y)
            for (int x = 0; x < Picture::kWidth; ++x)
                if (pic.at(y, x) != previous_.at(y, x)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        if (right < 0)
            left = top = right = bottom = 0;
    }
    uint32_t remaining = delay_centiseconds;
    const uint32_t first = std::min(remaining, kMaxFrameDelay);
    if (!put_image(left, top, right - left + 1, bottom - top + 1, pic, first))
        return;
    remaining -= first;
    previous_ = pic;
    have_previous_ = true;
    while (remaining > 0) {
        const uint32_t part = std::min(remaining, kMaxFrameDelay);
        if (!put_image(0, 0, 1, 1, pic, part))
            return;
        remaining -= part;
    }
}

bool GifAnimation::close(std::string* error) {
    if (gif_) {
        int gif_error = 0;
        if (EGifCloseFile(gif_, &gif_error) != GIF_OK)
            fail("closing", gif_error);
        gif_ = nullptr;
    }
    if (!error_.empty()) {
        if (error)
            *error = error_;
        return false;
    }
    return true;
}

GifRecorder::GifRecorder(std::string path, Picoseconds interval)
    : path_(std::move(path)), interval_(interval) {}

bool GifRecorder::open(std::string* error) {
    return gif_.open(path_, error);
}

uint64_t GifRecorder::centiseconds_at(Picoseconds t) const {
    const Picoseconds since = t > first_sample_ ? t - first_sample_ : 0;
    return (since + kCentisecond / 2) / kCentisecond;
}

void GifRecorder::sample(Picoseconds now, const Picture& pic) {
    if (!sampled_) {
        sampled_ = true;
        first_sample_ = resume_at_ ? resume_origin_ : now;
        last_sample_ = now;
        written_cs_ = centiseconds_at(now); // 0 unless resumed
        shown_ = pic;
        return;
    }
    last_sample_ = now;
    if (pic == shown_)
        return;
    // The frame shown so far ends now. Its delay is the rounded end time less
    // what is already written, so rounding errors never add up. A frame that
    // would last under 2 cs is dropped: viewers would stretch it to ~10 cs;
    // the next frame takes over its time.
    const uint64_t end_cs = centiseconds_at(now);
    const uint64_t delay = end_cs - std::min(end_cs, written_cs_);
    if (delay >= kMinShownDelay) {
        gif_.add_frame(shown_, static_cast<uint32_t>(std::min<uint64_t>(
                                   delay, std::numeric_limits<uint32_t>::max())));
        written_cs_ += delay;
    }
    shown_ = pic;
}

bool GifRecorder::finish(Picoseconds end, std::string* error) {
    if (sampled_) {
        const uint64_t end_cs = centiseconds_at(end);
        const uint64_t delay =
            std::max<uint64_t>(end_cs - std::min(end_cs, written_cs_), kMinShownDelay);
        gif_.add_frame(shown_, static_cast<uint32_t>(std::min<uint64_t>(
                                   delay, std::numeric_limits<uint32_t>::max())));
        written_cs_ += delay;
        sampled_ = false;
    }
    return gif_.close(error);
}

} // namespace sim
