/*
 * Gathers the paths a command line reads and writes, and refuses a set in which an output would
 * land on an input or on another output. setup_paths() sorts the options into two lists;
 * check_path_clashes() turns each path into an Identity and compares them with same(). Names and
 * file status are looked at, not contents. The check belongs before the outputs are opened, since
 * opening a file for writing already empties it.
 */
#include "sim/run/paths.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace sim::run {

namespace fs = std::filesystem;

namespace {

// dev and ino mean something only while exists is true. name is filled in either way, so a missing
// file can still be compared.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // weakly canonical
};

Identity identify(const std::string& path) {
    Identity id;
    struct stat st {};
    // stat() follows links, so a symbolic link gets the numbers of its target. Where it fails, for
    // whatever reason, the file counts as missing and the name decides.
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    // A link to a file that is not there yet is where writing through it
    // creates that file: weakly_canonical() stops at a name that does not
    // exist, so dangling links are followed here (a few levels, as the
    // kernel would, with loops left as they are).
    for (int hops = 0; hops < 8 && !ec; ++hops) {
        // Only the parent is resolved, so the last name stays a link that can be read. A relative
        // target counts from the directory holding the link: /r/logs/a pointing to ../b becomes
        // /r/logs/../b, and the next pass looks at /r/b.
        const fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
        if (ec || !fs::is_symlink(fs::symlink_status(dir / p.filename(), ec)))
            break;
        const fs::path target = fs::read_symlink(dir / p.filename(), ec);
        p = target.is_absolute() ? target : dir / target;
    }
    fs::path canonical = fs::weakly_canonical(p, ec);
    id.name = ec ? fs::path(path).lexically_normal().string() : canonical.string();
    return id;
}

bool same(const Identity& a, const Identity& b) {
    // Hard links differ in name but agree in these numbers, so the names count only when one of
    // the files is missing.
    if (a.exists && b.exists)
        return a.dev == b.dev && a.ino == b.ino;
    return a.name == b.name;
}

} // namespace

RunPaths setup_paths(const Setup& s, const std::string& image) {
    RunPaths p;
    const auto in = [&](std::string what, const std::string& path) {
        if (!path.empty() && path != "-")
            p.inputs.push_back({std::move(what), path});
    };
    const auto out = [&](const char* option, const std::string& path) {
        if (!path.empty() && path != "-")
            p.outputs.push_back({std::string("--") + option, path});
    };
    in("the image", image);
    for (const auto& f : s.serial_in)
        in("the " + serial_port_name(f.port) + " input", f.path);
    in("the CAN input (--can-in)", s.can_in);
    in("the snapshot (--restore)", s.restore);
    out("screenshot", s.screenshot);
    for (const auto& shot : s.screenshots_at)
        out("screenshot-at", shot.path);
    out("gif", s.gif);
    out("vcd", s.vcd);
    out("lcd-log", s.lcd_log);
    out("i2c-log", s.i2c_log);
    out("usb-log", s.usb_log);
    out("itm", s.itm);
    out("stats-json", s.stats_json);
    out("read-text", s.read_text_file);
    out("trace-exec", s.trace_exec);
    out("trace-insn", s.trace_insn);
    out("coverage", s.coverage);
    out("profile", s.profile);
    for (const auto& snap : s.snapshots_at)
        out("snapshot-at", snap.path);
    // A pty is no file; pty:LINK makes LINK, a symbolic link to it.
    for (const auto& f : s.serial_out)
        if (f.path.rfind("pty:", 0) == 0)
            out("serial", f.path.substr(4));
        else if (f.path != "pty")
            out("serial", f.path);
    out("nor", s.board.nor_image);
    out("spi-flash", s.board.spi_flash_image);
    out("sd", s.board.sd_image);
    out("nand", s.board.nand_image);
    out("can", s.can_log);
    out("audio", s.audio);
    return p;
}

bool check_path_clashes(const RunPaths& paths, std::string& error) {
    std::vector<Identity> inputs;
    for (const auto& i : paths.inputs)
        inputs.push_back(identify(i.path));
    std::vector<Identity> outputs;
    for (const auto& o : paths.outputs) {
        const Identity id = identify(o.path);
        // Inputs are tested first, so an output that clashes with both kinds is reported as
        // overwriting an input.
        for (size_t i = 0; i < inputs.size(); ++i)
            if (same(id, inputs[i])) {
                const auto& input = paths.inputs[i];
                error = o.what + ": " + o.path + " is " + input.what +
                        (input.path == o.path ? "" : " (" + input.path + ")") +
                        "; it would be overwritten";
                return false;
            }
        for (size_t j = 0; j < outputs.size(); ++j)
            if (same(id, outputs[j])) {
                const auto& other = paths.outputs[j];
                error = o.what + ": " + o.path + " is written by " + other.what + " too" +
                        (other.path == o.path ? "" : " (" + other.path + ")");
                return false;
            }
        // Added after the tests, so an output is not compared with itself. The index stays in step
        // with paths.outputs, which the message above relies on.
        outputs.push_back(id);
    }
    return true;
}

} // namespace sim::run
