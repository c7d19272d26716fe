/*
 * Copies a device's bytes between a vector and a raw file. Loading reads straight into the
 * caller's buffer, whose size sets the limit, and each failure path leaves it all 0xFF. Saving
 * writes a side file and renames it into place.
 */
#include "sim/devices/memory_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sim {

namespace {
// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only exact multiples are shortened: 16777216 gives "16 MB", but one byte more gives "16777217
// bytes", so a small excess stays visible.
std::string size_text(uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MB";
    return std::to_string(bytes) + " bytes";
}
} // namespace

bool load_memory_image(const std::string& path, std::vector<uint8_t>& contents,
                       const std::string& what, bool& missing, std::string& error) {
    std::fill(contents.begin(), contents.end(), uint8_t{0xFF});
    missing = false;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        // Only a nonexistent file counts as missing; a permission error, for example, fails the
        // load.
        missing = errno == ENOENT;
        if (missing)
            return true;
        error = what + " image " + path + ": " + std::strerror(errno);
        return false;
    }
    const size_t n = std::fread(contents.data(), 1, contents.size(), f.get());
    const bool failed = std::ferror(f.get());
    // A full buffer does not show whether the file ends there, so one more byte is tried.
    if (!failed && n == contents.size() && std::fgetc(f.get()) != EOF) {
        std::fseek(f.get(), 0, SEEK_END);
        const long length = std::ftell(f.get());
        error = what + " image " + path + " is longer than the " + size_text(contents.size()) +
                " device" +
                (length > 0 ? " (" + size_text(static_cast<uint64_t>(length)) + ")" : "");
        std::fill(contents.begin(), contents.end(), uint8_t{0xFF});
        return false;
    }
    if (failed) {
        error = what + " image " + path + ": read error";
        std::fill(contents.begin(), contents.end(), uint8_t{0xFF});
        return false;
    }
    std::fill(contents.begin() + static_cast<std::ptrdiff_t>(n), contents.end(), uint8_t{0xFF});
    return true;
}

bool save_memory_image(const std::string& path, const std::vector<uint8_t>& contents,
                       const std::string& what, std::string& error) {
    const std::string temporary = path + ".part";
    File f(std::fopen(temporary.c_str(), "wb"));
    if (!f) {
        error = what + " image " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // Flushing brings out errors on buffered data, such as a full disk, before the rename.
    const bool written =
        std::fwrite(contents.data(), 1, contents.size(), f.get()) == contents.size() &&
        std::fflush(f.get()) == 0;
    // Closed first because some platforms refuse to rename an open file.
    f.reset();
    // A failed write short-circuits the rename, leaving the old image untouched.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = what + " image " + path + ": " + (written ? std::strerror(errno) : "write error");
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace sim
