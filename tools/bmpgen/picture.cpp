/*
 * Turns a PNG into packed 8-bit RGB, cuts and rescales it, and writes such a picture back as a
 * PNG. Reading and writing go through libpng's simplified API, whose error text ends up in the
 * exceptions thrown here. Scaling first works out, separately for columns and rows, which source
 * pixels feed each output pixel, then combines both lists in one weighted sum per channel. Nothing
 * is shared between calls; a Picture carries everything from one step to the next.
 */
#include "picture.h"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace bmpgen {

Picture read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error(path.string() + ": " + image.message);
    }
    if (image.format & PNG_FORMAT_FLAG_ALPHA) {
        // The successful begin call left read state attached to image. Finishing the read releases
        // it, but this exit skips that step, so it must be freed here.
        png_image_free(&image);
        throw std::runtime_error(path.string() + ": has an alpha channel; flatten it first");
    }
    // Set before the size is computed: PNG_IMAGE_SIZE derives the bytes per pixel from the format,
    // and libpng converts other colour types to it while finishing the read. The row stride of 0
    // passed there means tightly packed rows, which Picture::at relies on.
    image.format = PNG_FORMAT_RGB;
    Picture pic;
    pic.width = image.width;
    pic.height = image.height;
    pic.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr)) {
        throw std::runtime_error(path.string() + ": " + image.message);
    }
    return pic;
}

void write_png(const std::filesystem::path& path, const Picture& pic) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = pic.width;
    image.height = pic.height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pic.rgb.data(), 0, nullptr)) {
        throw std::runtime_error(path.string() + ": " + image.message);
    }
}

Rect parse_rect(const std::string& text) {
    uint32_t v[4];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        // from_chars skips no blanks and accepts no sign for an unsigned type, so "1, 2,3,4" and
        // "-1,2,3,4" are rejected, as is a number too large for 32 bits.
        auto [next, ec] = std::from_chars(p, end, v[i]);
        if (ec != std::errc{} || next == p) {
            throw std::invalid_argument("crop '" + text + "': expected x,y,w,h");
        }
        p = next;
        if (i < 3) {
            if (p == end || *p != ',') {
                throw std::invalid_argument("crop '" + text + "': expected x,y,w,h");
            }
            ++p;
        }
    }
    if (p != end) {
        throw std::invalid_argument("crop '" + text + "': trailing characters");
    }
    return {v[0], v[1], v[2], v[3]};
}

namespace {

// One output pixel's share of the source along one axis: which source pixels
// it covers and by how much. The output pixel o spans [o*n, (o+1)*n) and the
// source pixel i spans [i*m, (i+1)*m), with n source pixels mapped onto m
// output pixels, so all overlaps are integers and each output pixel's weights
// add up to n.
struct Tap {
    uint32_t index;
    uint64_t weight;
};

// With n = 5 and m = 2, output 0 spans [0, 5) and takes pixels 0, 1, 2 with weights 2, 2, 1;
// output 1 spans [5, 10) and takes 2, 3, 4 with weights 1, 2, 2. first only shifts the indices
// into the crop.
std::vector<std::vector<Tap>> taps(uint32_t first, uint32_t n, uint32_t m) {
    std::vector<std::vector<Tap>> out(m);
    for (uint32_t o = 0; o < m; ++o) {
        const uint64_t lo = uint64_t{o} * n;
        const uint64_t hi = lo + n;
        for (uint64_t i = lo / m; i * m < hi; ++i) {
            const uint64_t a = std::max(lo, i * m);
            const uint64_t b = std::min(hi, (i + 1) * m);
            if (b > a) {
                out[o].push_back({first + static_cast<uint32_t>(i), b - a});
            }
        }
    }
    return out;
}

} // namespace

Picture crop_and_scale(const Picture& src, const Rect& crop, uint32_t out_w, uint32_t out_h) {
    if (crop.w == 0 || crop.h == 0 || out_w == 0 || out_h == 0) {
        throw std::invalid_argument("empty crop or output size");
    }
    // Added in 64 bits, since a 32-bit sum could wrap round and let an outside crop pass.
    if (uint64_t{crop.x} + crop.w > src.width || uint64_t{crop.y} + crop.h > src.height) {
        throw std::invalid_argument("crop lies outside the " + std::to_string(src.width) + "x" +
                                    std::to_string(src.height) + " picture");
    }
    const auto tx = taps(crop.x, crop.w, out_w);
    const auto ty = taps(crop.y, crop.h, out_h);
    // Column weights add up to crop.w and row weights to crop.h, so this divisor fits every output
    // pixel.
    const uint64_t total = uint64_t{crop.w} * crop.h;

    Picture out;
    out.width = out_w;
    out.height = out_h;
    out.rgb.resize(size_t{out_w} * out_h * 3);
    for (uint32_t oy = 0; oy < out_h; ++oy) {
        for (uint32_t ox = 0; ox < out_w; ++ox) {
            uint64_t sum[3] = {0, 0, 0};
            for (const Tap& v : ty[oy]) {
                for (const Tap& h : tx[ox]) {
                    const uint8_t* p = src.at(h.index, v.index);
                    const uint64_t w = v.weight * h.weight;
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += w * p[c];
                    }
                }
            }
            uint8_t* q = out.at(ox, oy);
            for (int c = 0; c < 3; ++c) {
                // Adding half the divisor rounds to nearest: values 0 and 255 at equal weight 1
                // give (255 + 1) / 2 = 128. A mean of bytes cannot exceed 255, so the cast loses
                // nothing.
                q[c] = static_cast<uint8_t>((sum[c] + total / 2) / total);
            }
        }
    }
    return out;
}

} // namespace bmpgen
