// What kind of file each path of a run must be, checked before anything is
// opened: an output's name carries its format's extension (a PNG is not
// written into title.jpg), a serial input is a file, a FIFO or a terminal, a
// pty's link replaces only a link. (Memory images are checked as they are
// loaded, before the run: see sim/devices/memory_image.h.)
#include "sim/run/live_serial.h"
#include "sim/run/setup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <tuple>

namespace sim::run {

namespace fs = std::filesystem;

namespace {
bool fail(std::string& error, std::string why) {
    error = std::move(why);
    return false;
}
} // namespace

bool check_extension(const std::string& path, const char* extension, std::string& error) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext.empty() || ext == extension)
        return true;
    std::string format(extension + 1);
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return fail(error, path + ": the file is written as " + format + ", its name ends in " +
                           fs::path(path).extension().string() + " (name it " +
                           fs::path(path).stem().string() + extension + ")");
}

bool check_file_kinds(const Setup& s, std::string& error) {
    for (const auto& [option, path, ext] :
         std::initializer_list<std::tuple<const char*, const std::string&, const char*>>{
             {"screenshot", s.screenshot, ".png"},
             {"gif", s.gif, ".gif"},
             {"vcd", s.vcd, ".vcd"},
             {"stats-json", s.stats_json, ".json"}}) {
        std::string why;
        if (!path.empty() && path != "-" && !check_extension(path, ext, why))
            return fail(error, std::string("--") + option + ": " + why);
    }
    for (const auto& shot : s.screenshots_at) {
        std::string why;
        if (!check_extension(shot.path, ".png", why))
            return fail(error, "--screenshot-at: " + why);
    }
    // A regular file is read before the run; a FIFO or a terminal as its
    // bytes arrive. A directory cannot be read, and another device
    // (/dev/zero) has neither an end nor a pace. (A missing file is
    // check_output_paths' to report.)
    for (const auto& f : s.serial_in) {
        std::error_code ec;
        if (f.path == "-" || !fs::exists(f.path, ec))
            continue;
        const auto type = fs::status(f.path, ec).type();
        if (type == fs::file_type::directory)
            return fail(error, "--serial-in: " + f.path + " is a directory");
        if (type != fs::file_type::regular && !is_live_input(f.path))
            return fail(error,
                        "--serial-in: " + f.path + " is neither a file, a FIFO nor a terminal");
    }
    for (const auto& f : s.serial_out) {
        if (f.path.rfind("pty:", 0) != 0)
            continue;
        std::error_code ec;
        const auto st = fs::symlink_status(f.path.substr(4), ec);
        if (fs::exists(st) && !fs::is_symlink(st))
            return fail(error,
                        "--serial: " + f.path.substr(4) + " exists and is not a symbolic link");
    }
    return true;
}

} // namespace sim::run
