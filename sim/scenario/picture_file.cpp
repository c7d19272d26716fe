/*
 * Reads panel pictures from PNG into RGB565 words and compares them. read_png gives the picture or
 * a reason, count_differences says how many words of two pictures differ, and difference_picture
 * draws where they do. The functions share no state; a scenario's screen check calls them in that
 * order, the last only when too many pixels differ.
 */
#include "sim/scenario/picture_file.h"

#include <png.h>

#include <vector>

namespace sim::scenario {

std::optional<Picture> read_png(const std::string& path, std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<Picture> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return fail("cannot read " + path + " as a PNG: " + image.message);
    if (image.width != static_cast<png_uint_32>(Picture::kWidth) ||
        image.height != static_cast<png_uint_32>(Picture::kHeight)) {
        const std::string size = std::to_string(image.width) + " x " + std::to_string(image.height);
        // Giving up between begin and finish leaves libpng's state allocated, so it is freed here;
        // when either libpng call fails, libpng frees it itself.
        png_image_free(&image);
        return fail(path + " is " + size + ", not the panel's 320 x 240");
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return fail("cannot read " + path + " as a PNG: " + image.message);
    Picture p;
    // For example (255, 128, 8) packs to 31 << 11 | 32 << 5 | 1 = 0xFC01.
    for (size_t i = 0; i < p.rgb565.size(); ++i)
        p.rgb565[i] = static_cast<uint16_t>((rgb[3 * i] >> 3) << 11 | (rgb[3 * i + 1] >> 2) << 5 |
                                            rgb[3 * i + 2] >> 3);
    return p;
}

uint64_t count_differences(const Picture& a, const Picture& b) {
    uint64_t n = 0;
    for (size_t i = 0; i < a.rgb565.size(); ++i)
        n += a.rgb565[i] != b.rgb565[i];
    return n;
}

Picture difference_picture(const Picture& expected, const Picture& actual) {
    Picture d;
    for (size_t i = 0; i < d.rgb565.size(); ++i) {
        if (expected.rgb565[i] != actual.rgb565[i]) {
            d.rgb565[i] = 0xF800;
            continue;
        }
        const uint16_t px = actual.rgb565[i];
        const unsigned r = (px >> 11) & 31, g = (px >> 5) & 63, b = px & 31;
        // Luminance in 6 bits, then a quarter of it as grey.
        const unsigned y = ((r * 2) * 77 + g * 150 + (b * 2) * 29) >> 8;
        // White has y = 62, so q is at most 15; halved, it fits the 5-bit red and blue.
        const unsigned q = y / 4;
        d.rgb565[i] = static_cast<uint16_t>((q >> 1) << 11 | q << 5 | (q >> 1));
    }
    return d;
}

} // namespace sim::scenario
