// PNG output through libpng's C API. libpng reports errors by longjmp, so the
// writer keeps everything that must be released outside the setjmp frame and
// turns an error into the one-line message the callers print.
#include "sim/output/png_writer.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <stdexcept>
#include <vector>

namespace sim {

std::array<uint8_t, 3> rgb565_to_rgb888(uint16_t pixel) {
    const unsigned r5 = (pixel >> 11) & 0x1F;
    const unsigned g6 = (pixel >> 5) & 0x3F;
    const unsigned b5 = pixel & 0x1F;
    return {static_cast<uint8_t>((r5 << 3) | (r5 >> 2)),
            static_cast<uint8_t>((g6 << 2) | (g6 >> 4)),
            static_cast<uint8_t>((b5 << 3) | (b5 >> 2))};
}

namespace {

struct PngErrorContext {
    std::string message;
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngErrorContext*>(png_get_error_ptr(png));
    context->message = message;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void set_error(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

} // namespace

namespace {

// The picture as 8-bit RGB rows, prepared before libpng is involved so that
// nothing allocated inside the setjmp frame can leak when libpng jumps out.
struct Rows {
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    explicit Rows(const Picture& pic)
        : pixels(static_cast<size_t>(Picture::kWidth) * Picture::kHeight * 3),
          rows(Picture::kHeight) {
        for (int row = 0; row < Picture::kHeight; ++row) {
            png_byte* out = &pixels[static_cast<size_t>(row) * Picture::kWidth * 3];
            rows[static_cast<size_t>(row)] = out;
            for (int col = 0; col < Picture::kWidth; ++col) {
                const auto rgb = rgb565_to_rgb888(pic.at(row, col));
                out[3 * col + 0] = rgb[0];
                out[3 * col + 1] = rgb[1];
                out[3 * col + 2] = rgb[2];
            }
        }
    }
};

// Encodes the rows to a file, or through `write` into memory when `file`
// is null. False with libpng's message.
bool encode(Rows& rows, std::FILE* file, png_rw_ptr write, void* io, std::string& message) {
    PngErrorContext context;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        message = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        message = context.message;
        return false;
    }
    if (file)
        png_init_io(png, file);
    else
        png_set_write_fn(png, io, write, nullptr);
    png_set_IHDR(png, info, Picture::kWidth, Picture::kHeight, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

} // namespace

bool write_png(const std::string& path, const Picture& pic, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        set_error(error, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    Rows rows(pic);
    std::string message;
    if (!encode(rows, file, nullptr, nullptr, message)) {
        std::fclose(file);
        set_error(error, "cannot write " + path + ": " + message);
        return false;
    }
    const bool write_failed = std::ferror(file) != 0;
    const int saved_errno = errno;
    if (std::fclose(file) != 0 || write_failed) {
        set_error(error, "cannot write " + path + ": " +
                             std::strerror(write_failed ? saved_errno : errno));
        return false;
    }
    return true;
}

std::vector<uint8_t> png_bytes(const Picture& pic) {
    Rows rows(pic);
    std::vector<uint8_t> out;
    out.reserve(64 * 1024);
    std::string message;
    if (!encode(rows, nullptr, append_bytes, &out, message))
        throw std::runtime_error("PNG encoding failed: " + message);
    return out;
}

} // namespace sim
