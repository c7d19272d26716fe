// `monitor snapshot save NAME` and `monitor snapshot load NAME`: the whole
// board's state (sim/core/snapshot.h) written to a file in boardsim's
// working directory and read back, from a debugger.
//
// The name comes from the remote debugger, so it is held to a plain relative
// path inside the working directory: not empty, not absolute, no ".."
// component, and no component that exists as a symbolic link (a link could
// lead the file anywhere). The file is written as --snapshot-at writes it (a
// temporary file renamed into place).
//
// A save is refused with the snapshot layer's line (a part that cannot be
// saved, or one caught mid-transfer). In the past of the reverse-execution
// history the whole board stands as it was there, so a save there holds
// that state.
//
// A load checks the whole file (format, version, image, board shape) before
// it touches the board; if restoring then fails part-way, the board is put
// back as it was before the load. After a load the core is halted where the
// snapshot was taken, the reverse-execution history is cleared (it belongs
// to the run that was left), the debugger's breakpoints and
// watchpoints stay, and the run's length starts again from the loaded time,
// as after a reset. GDB keeps the registers it read before a `monitor`
// command: it shows the loaded ones after the next stop or after
// `maintenance flush register-cache` (the remote protocol has no way for a
// monitor reply to tell it that they changed).
#include "sim/core/snapshot.h"
#include "sim/gdb/board_target.h"

#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace sim::gdb {

namespace {

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Empty if `name` is a plain relative path inside the working directory,
// else the reason it is refused.
std::string check_name(const std::string& name) {
    if (name.empty())
        return "no file name";
    if (name[0] == '/')
        return "'" + name +
               "' is an absolute path; give a name relative to boardsim's "
               "working directory";
    for (const char ch : name)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return "the file name has a control character";
    std::string prefix;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string part = name.substr(start, slash - start);
        if (part == "..")
            return "'" + name + "' leaves the working directory ('..')";
        prefix = name.substr(0, slash);
        struct stat st;
        if (!part.empty() && part != "." && ::lstat(prefix.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode))
            return "'" + prefix + "' is a symbolic link";
        start = slash + 1;
    }
    if (name.back() == '/')
        return "'" + name + "' names a directory";
    return {};
}

} // namespace

std::string BoardTarget::snapshot(const std::string& args, bool& ok) {
    static const char* const kUsage = "usage: monitor snapshot save|load FILE\n";
    ok = false;
    const size_t space = args.find(' ');
    const std::string verb = args.substr(0, space);
    std::string name = space == std::string::npos ? "" : args.substr(space + 1);
    while (!name.empty() && name.front() == ' ')
        name.erase(0, 1);
    if ((verb != "save" && verb != "load") || name.empty())
        return kUsage;
    const std::string what = "snapshot " + verb + " refused: ";
    if (!snapshot_refusal_.empty())
        return what + snapshot_refusal_ + "\n";
    const std::string why = check_name(name);
    if (!why.empty())
        return what + why + "\n";

    if (verb == "save") {
        try {
            board_.save_snapshot().write_file(name);
        } catch (const SnapshotError& e) {
            return what + e.what() + "\n";
        }
        ok = true;
        char text[64];
        std::snprintf(text, sizeof text, " at %.9f s, pc ", to_seconds(board_.now()));
        return "snapshot saved to " + name + text + hex32(read_register(15)) + "\n";
    }

    // Load: everything that can be checked without touching the board first.
    std::optional<SnapshotReader> in;
    try {
        in.emplace(SnapshotReader::read_file(name));
        in->check(board_.image_hash(), board_.shape_hash());
    } catch (const SnapshotError& e) {
        return what + e.what() + "\n";
    }
    // The board as it is, to go back to if the file is corrupt inside.
    std::optional<std::vector<uint8_t>> before;
    try {
        before = board_.save_snapshot().finish();
    } catch (const SnapshotError&) {
        // Not saveable now (a part mid-transfer): the load goes on without
        // a way back.
    }
    try {
        board_.restore_snapshot(*in);
    } catch (const SnapshotError& e) {
        if (!before)
            return what + e.what() +
                   "\n(the board is left half restored: use monitor reset or load another "
                   "snapshot)\n";
        try {
            SnapshotReader back(std::move(*before));
            board_.restore_snapshot(back);
        } catch (const SnapshotError&) {
            return what + e.what() +
                   "\n(the board is left half restored: use monitor reset or load another "
                   "snapshot)\n";
        }
        return what + e.what() + "\n(the board is as it was before the load)\n";
    }
    staged_.clear();
    restart_budget();
    std::string log;
    if (history_) {
        history_->clear();
        log = "the reverse-execution history was cleared: it starts here\n";
    }
    ok = true;
    char text[64];
    std::snprintf(text, sizeof text, " at %.9f s: pc ", to_seconds(board_.now()));
    return "snapshot loaded from " + name + text + hex32(read_register(15)) + ", sp " +
           hex32(read_register(13)) + "\n" + log +
           "(gdb shows the new registers after 'maintenance flush register-cache')\n";
}

} // namespace sim::gdb
