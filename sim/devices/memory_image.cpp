/*
 * Loads a device's contents from a raw file and writes them back so that an interrupted save does
 * not lose the old data. Loading resolves links, checks everything a save will need, reads the
 * file and then clears leftovers of killed saves. Saving writes a complete temporary copy, flushes
 * it, and either renames it over the target or copies it into the existing file. The two halves
 * share the temporary name pattern and an flock: a saver holds the lock while it works, and the
 * cleanup deletes a file once it can take that lock itself.
 */
#include "sim/devices/memory_image.h"

#include "sim/core/file_type.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Our temporary files are ".NAME.boardsim-XXXXXX" beside the image: hidden,
// and a name no user gives a file of their own. The one being written is
// locked (flock) for as long as it is; one that is not locked was left by a
// run that was killed while saving.
constexpr const char* kTemporaryMark = ".boardsim-";
// Must equal the number of X characters in the template that save_memory_image builds, or the
// cleanup will not match its names.
constexpr size_t kUniqueChars = 6; // mkstemp's XXXXXX

// Owns one descriptor and closes it on every path out of a scope. Closing also releases the flock
// taken through it, so the lifetime of an Fd is the lifetime of its lock. Copying is deleted
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string size_text(uint64_t bytes) {
    // Whole megabytes are shortened: 16777216 gives "16 MB", 1000 gives "1000 bytes", and 0 gives
    // "0 MB".
    if (bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MB";
    return std::to_string(bytes) + " bytes";
}

std::string errno_text() {
    return std::strerror(errno);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // "nor.bin" gives ".", "/nor.bin" gives "/" and "img/nor.bin" gives "img", so the result can
    // be opened as a directory in each case.
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names: a symbolic link's target (the file to update,
// not the link), else the path itself. Empty with an error for a link to
// nothing.
std::string resolve(const std::string& path, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A path that does not exist comes
    // back unchanged, and the caller's own stat then finds it missing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char target[PATH_MAX];
    if (!::realpath(path.c_str(), target)) {
        error = "is a symbolic link to a file that does not exist (" + errno_text() +
                "); give the target's path";
        return {};
    }
    return target;
}

bool write_all(int fd, const std::vector<uint8_t>& contents, off_t at) {
    size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A signal
    // is retried; a result of 0 counts as failure, since the loop could otherwise spin for ever.
    while (done < contents.size()) {
        const ssize_t n = ::pwrite(fd, contents.data() + done, contents.size() - done,
                                   at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void sync_directory(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the rename has already taken place, so a failure here is not reported.
    if (d.get() >= 0)
        ::fsync(d.get());
}

mode_t new_file_mode() {
    // The mode a file created by open(0666) would have: mkstemp gives 0600.
    static const mode_t mask = [] {
        // umask can only be read by setting it, so it is changed for a moment and put back. The
        // static does this once per process; a mask of 022 gives new images mode 0644.
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

// Removes the temporary files of `target` that no running save holds.
void remove_stale_temporaries(const std::string& target) {
    const std::string dir = directory_of(target);
    const std::string prefix = "." + base_name(target) + kTemporaryMark;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Both length and prefix must fit: for nor.bin, ".nor.bin.boardsim-ab12CD" matches.
        // compare returns nonzero when the prefix differs.
        if (name.size() != prefix.size() + kUniqueChars || name.compare(0, prefix.size(), prefix))
            continue;
        const std::string path = dir + "/" + name;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from
        // blocking the open. The checks below use the descriptor, so they describe the file that
        // was opened.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // LOCK_NB makes this fail at once while a saver holds the file, which is then left alone.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
    }
    ::closedir(d);
}

} // namespace

bool load_memory_image(const std::string& path, std::vector<uint8_t>& contents,
                       const std::string& what, bool& missing, std::string& error) {
    std::fill(contents.begin(), contents.end(), uint8_t{0xFF});
    missing = false;
    const std::string name = what + " image " + path;
    const auto fail = [&](const std::string& why) {
        error = name + ": " + why;
        // Needed again because a read error can come after part of the buffer was filled.
        std::fill(contents.begin(), contents.end(), uint8_t{0xFF});
        return false;
    };
    std::string why;
    const std::string target = resolve(path, why);
    if (target.empty())
        return fail(why);
    const std::string dir = directory_of(target);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return fail(errno_text());
        // Set before the directory check, so it is true even when that check fails the load.
        missing = true;
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            return fail("cannot be created: the directory " + dir + " is not writable");
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return fail(std::string("is ") + file_type_name(st.st_mode) +
                    "; a memory image must be a regular file");
    if (::access(target.c_str(), W_OK) != 0)
        return fail("cannot be written back (" + errno_text() +
                    "); what the firmware programs is saved into it at the end of the run");
    // Creating and renaming a file needs write and search permission on its directory, whatever
    // the mode of the image.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fail("cannot be written back: the directory " + dir +
                    " is not writable (the image is saved through a temporary file beside it)");
    if (static_cast<uint64_t>(st.st_size) > contents.size())
        return fail("is longer than the " + size_text(contents.size()) + " device (" +
                    size_text(static_cast<uint64_t>(st.st_size)) + ")");
    Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_text());
    size_t n = 0;
    while (n < contents.size()) {
        const ssize_t got = ::read(fd.get(), contents.data() + n, contents.size() - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("read error: " + errno_text());
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    uint8_t extra;
    // The size was checked before the open, and the file may have grown since. A buffer filled to
    // the end is therefore followed by a one-byte probe.
    if (n == contents.size() && ::read(fd.get(), &extra, 1) > 0)
        return fail("is longer than the " + size_text(contents.size()) + " device");
    std::fill(contents.begin() + static_cast<std::ptrdiff_t>(n), contents.end(), uint8_t{0xFF});
    remove_stale_temporaries(target);
    return true;
}

bool save_memory_image(const std::string& path, const std::vector<uint8_t>& contents,
                       const std::string& what, std::string& error) {
    const std::string name = what + " image " + path;
    std::string why;
    const std::string target = resolve(path, why);
    if (target.empty()) {
        error = name + ": " + why;
        return false;
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        error =
            name + ": is " + file_type_name(st.st_mode) + "; a memory image must be a regular file";
        return false;
    }
    const std::string dir = directory_of(target);
    std::string temporary = dir + "/." + base_name(target) + kTemporaryMark + "XXXXXX";
    // mkostemp replaces the X characters inside the string, so from here on temporary holds the
    // real name.
    Fd tmp(::mkostemp(temporary.data(), O_CLOEXEC));
    if (tmp.get() < 0) {
        error = name + ": cannot create a temporary file in " + dir + ": " + errno_text();
        return false;
    }
    ::flock(tmp.get(), LOCK_EX); // ours while it is written: no other run removes it
    const auto fail = [&](const std::string& reason) {
        error = name + ": " + reason;
        ::unlink(temporary.c_str());
        return false;
    };
    // The data must reach the disk before the rename; otherwise a crash could leave the image's
    // name on a file whose contents were never written.
    if (!write_all(tmp.get(), contents, 0) || ::fsync(tmp.get()) != 0)
        return fail("cannot write " + temporary + ": " + errno_text());

    // The image's attributes go to the new file; where they cannot, the
    // image is updated in place from the complete copy.
    bool in_place = exists && st.st_nlink > 1;
    if (exists && !in_place) {
        // Owner first, mode second: a change of owner can clear the set-user-ID and set-group-ID
        // bits, which fchmod then puts back. Failure of either call selects the in-place copy.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
            ::fchown(tmp.get(), st.st_uid, st.st_gid) != 0)
            in_place = true;
        else if (::fchmod(tmp.get(), st.st_mode & 07777) != 0)
            in_place = true;
    } else if (!exists) {
        ::fchmod(tmp.get(), new_file_mode());
    }
    if (!in_place) {
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            return fail(errno_text());
        sync_directory(dir);
        return true;
    }
    // Opened without O_TRUNC, so the old contents stay until they are overwritten. Writing into
    // the same inode is what keeps the hard links and the owner.
    Fd image(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (image.get() < 0)
        return fail(errno_text());
    // The truncation cuts off the tail of an image that was longer than the device.
    if (!write_all(image.get(), contents, 0) ||
        ::ftruncate(image.get(), static_cast<off_t>(contents.size())) != 0 ||
        ::fsync(image.get()) != 0) {
        // The complete contents stay in the temporary copy.
        error = name + ": write error (" + errno_text() + "); the new contents are in " + temporary;
        return false;
    }
    ::unlink(temporary.c_str());
    return true;
}

} // namespace sim
