// bmpgen: makes the showcase's stored photographs.
//
//   bmpgen prepare IN.png OUT.png --crop x,y,w,h   cut a 4:3 area, scale it to 320x240
//   bmpgen array IN.png NAME OUT.cpp               320x240 picture -> array source
//   bmpgen bmp IN.png OUT.bmp                      320x240 picture -> the BMP file
//   bmpgen topng IN OUT.png [--name NAME]          array source or BMP file -> PNG
//   bmpgen check {IN.png NAME FILE.cpp}...          array sources up to date and well formed
#include "photo.h"
#include "picture.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace bmpgen;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path.string() + ": cannot open");
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        throw std::runtime_error(path.string() + ": cannot write");
    }
}

bool is_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// The array source names its picture relative to its own folder, so the text
// does not depend on where the tool was run from.
std::string source_text(const Picture& pic, const fs::path& png, const std::string& name,
                        const fs::path& out) {
    const fs::path out_dir = fs::absolute(out).lexically_normal().parent_path();
    fs::path label = fs::absolute(png).lexically_normal().lexically_relative(out_dir);
    if (label.empty()) {
        label = png.filename();
    }
    return make_source(make_photo(pic), name, label.generic_string(),
                       out.filename().generic_string());
}

Picture read_photo_png(const fs::path& png) {
    Picture pic = read_png(png);
    if (pic.width != kPhotoWidth || pic.height != kPhotoHeight) {
        throw std::runtime_error(png.string() + ": is " + std::to_string(pic.width) + "x" +
                                 std::to_string(pic.height) + ", expected 320x240");
    }
    return pic;
}

int prepare(const fs::path& in, const fs::path& out, const std::string& crop_text) {
    const Rect crop = parse_rect(crop_text);
    // Exactly 4:3, so that scaling to 320x240 does not stretch the picture.
    if (uint64_t{crop.w} * kPhotoHeight != uint64_t{crop.h} * kPhotoWidth) {
        throw std::invalid_argument("crop " + crop_text + " is not exactly 4:3");
    }
    write_png(out, crop_and_scale(read_png(in), crop, kPhotoWidth, kPhotoHeight));
    return 0;
}

int array(const fs::path& in, const std::string& name, const fs::path& out) {
    if (!is_identifier(name)) {
        throw std::invalid_argument("'" + name + "' is not a C identifier");
    }
    const std::string text = source_text(read_photo_png(in), in, name, out);
    write_file(out, text.data(), text.size());
    return 0;
}

int bmp(const fs::path& in, const fs::path& out) {
    const std::vector<uint8_t> file = make_bmp_file(read_photo_png(in));
    write_file(out, file.data(), file.size());
    return 0;
}

int topng(const fs::path& in, const fs::path& out, std::string name) {
    const std::string data = read_file(in);
    std::vector<uint8_t> bytes;
    if (data.compare(0, 2, "BM") == 0) {
        bytes.assign(data.begin(), data.end());
    } else {
        if (name.empty()) {
            name = in.stem().string();
        }
        bytes = parse_source(data, name);
    }
    write_png(out, decode_bmp(bytes));
    return 0;
}

// Largest difference a channel may show after the round trip 8 bits -> 5 or 6
// bits -> 8 bits, both roundings to nearest: half a step plus half a unit.
constexpr int kTolerance5 = 4; // 255 / 31 / 2 + 0.5 = 4.6
constexpr int kTolerance6 = 2; // 255 / 63 / 2 + 0.5 = 2.5

std::vector<std::string> check_one(const fs::path& png, const std::string& name,
                                   const fs::path& cpp) {
    std::vector<std::string> problems;
    const Picture pic = read_photo_png(png);
    const std::string text = read_file(cpp);

    // 1. The committed source is exactly what the tool makes from the picture.
    const std::string expected = source_text(pic, png, name, cpp);
    if (text != expected) {
        size_t line = 1;
        size_t i = 0;
        while (i < text.size() && i < expected.size() && text[i] == expected[i]) {
            line += text[i] == '\n';
            ++i;
        }
        problems.push_back("differs from what `bmpgen array` makes, from line " +
                           std::to_string(line) + " on");
    }

    // 2. The array in it has the stored-photograph layout, read back on its own.
    const std::vector<uint8_t> bytes = parse_source(text, name);
    for (const std::string& p : layout_problems(bytes)) {
        problems.push_back(p);
    }
    if (!problems.empty()) {
        return problems;
    }

    // 3. Decoded by its header, it shows the picture: same orientation, same
    //    channels, each within the rounding of RGB565.
    const Picture back = decode_bmp(bytes);
    size_t bad = 0;
    std::string first;
    for (uint32_t y = 0; y < pic.height; ++y) {
        for (uint32_t x = 0; x < pic.width; ++x) {
            const uint8_t* a = pic.at(x, y);
            const uint8_t* b = back.at(x, y);
            const int tol[3] = {kTolerance5, kTolerance6, kTolerance5};
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int{a[c]} - int{b[c]}) > tol[c]) {
                    if (bad == 0) {
                        first = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
                    }
                    ++bad;
                    break;
                }
            }
        }
    }
    if (bad != 0) {
        problems.push_back(std::to_string(bad) + " pixels decode unlike the picture, first at " +
                           first);
    }
    return problems;
}

int check(const std::vector<std::string>& args) {
    if (args.empty() || args.size() % 3 != 0) {
        throw std::invalid_argument("check takes groups of IN.png NAME FILE.cpp");
    }
    int failed = 0;
    for (size_t i = 0; i < args.size(); i += 3) {
        std::vector<std::string> problems;
        try {
            problems = check_one(args[i], args[i + 1], args[i + 2]);
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
        for (const std::string& p : problems) {
            std::cerr << args[i + 2] << ": " << p << "\n";
        }
        std::cout << (problems.empty() ? "ok   " : "FAIL ") << args[i + 1] << "\n";
        failed += !problems.empty();
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes the showcase's stored 320x240 RGB565 BMP photographs"};
    app.require_subcommand(1);

    std::string in, out, name, crop;
    std::vector<std::string> triples;

    auto* c_prepare = app.add_subcommand("prepare", "cut a 4:3 area and scale it to 320x240");
    c_prepare->add_option("IN", in, "source picture (PNG)")->required();
    c_prepare->add_option("OUT", out, "320x240 PNG to write")->required();
    c_prepare->add_option("--crop", crop, "area to keep, x,y,w,h in source pixels")->required();

    auto* c_array = app.add_subcommand("array", "write the array source of a 320x240 PNG");
    c_array->add_option("IN", in, "320x240 PNG")->required();
    c_array->add_option("NAME", name, "array name")->required();
    c_array->add_option("OUT", out, "array source to write")->required();

    auto* c_bmp = app.add_subcommand("bmp", "write the BMP file of a 320x240 PNG");
    c_bmp->add_option("IN", in, "320x240 PNG")->required();
    c_bmp->add_option("OUT", out, "BMP file to write")->required();

    auto* c_topng = app.add_subcommand("topng", "decode an array source or a BMP file to PNG");
    c_topng->add_option("IN", in, "array source or BMP file")->required();
    c_topng->add_option("OUT", out, "PNG to write")->required();
    c_topng->add_option("--name", name, "array name (default: the file's stem)");

    auto* c_check = app.add_subcommand("check", "check array sources against their pictures");
    c_check->add_option("FILES", triples, "groups of IN.png NAME FILE.cpp")->required();

    CLI11_PARSE(app, argc, argv);

    try {
        if (*c_prepare) {
            return prepare(in, out, crop);
        }
        if (*c_array) {
            return array(in, name, out);
        }
        if (*c_bmp) {
            return bmp(in, out);
        }
        if (*c_topng) {
            return topng(in, out, name);
        }
        return check(triples);
    } catch (const std::exception& e) {
        std::cerr << "bmpgen: " << e.what() << "\n";
        return 1;
    }
}
