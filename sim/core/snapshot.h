// Whole-board snapshots: the state of every part of the board at one
// instant of virtual time, written to a file and read back so that a run
// restored from it goes on exactly as the uninterrupted run would have.
//
// The file is a little-endian binary archive:
//   magic        8 bytes "BSIMSNAP"
//   format       u32, kSnapshotFormat (bumped whenever any part's layout changes)
//   version      string, the boardsim version that wrote it
//   image        u64, FNV-1a hash of the image's loaded bytes (address, length, bytes of each
//   chunk) shape        u64, FNV-1a hash of the board options that shape the board
//                (which parts exist and how they are wired; not the timed inputs)
//   time         u64, the virtual time of the snapshot in picoseconds
//   sections     u32 count, then per section: name (string), length (u64), bytes
// A string is a u32 length and its bytes. A reader refuses, in one line, a
// file that is not a snapshot, of another format or boardsim version, of
// another image or of a board of another shape; a section that is missing,
// read past its end or not read to its end is refused as a corrupt file.
//
// Each part saves into its own named section (the chip's peripheral name,
// or the board part's name) and restores from it. Parts do not save their
// pending clock events as closures: a part saves the state its events act on
// together with each pending event's id and due time, and re-schedules it on
// restore with VirtualClock::schedule_restored(id, when, ...). Ids are the
// clock's tie-break between events due at the same picosecond, so keeping
// them keeps the order of ties exactly as in the run that was saved; the
// clock's next id is restored too, so events scheduled after the restore
// get the ids they would have had.
//
// A part that has not implemented snapshots says so (snapshot_supported()
// false); a board with such a part refuses --snapshot-at and --restore with
// one line naming it, before the run starts.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

constexpr uint32_t kSnapshotFormat = 3;

// A snapshot cannot be written or read; what() is one line for the user.
class SnapshotError : public std::runtime_error {
public:
    explicit SnapshotError(const std::string& why) : std::runtime_error(why) {}
};

// FNV-1a, 64 bits: a stable hash (the same on every host and in every
// version), for the image and the board's shape.
class StableHash {
public:
    void add(const void* data, size_t length);
    void add_u64(uint64_t v);
    void add_string(std::string_view s);
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

struct SnapshotHeader {
    uint32_t format = kSnapshotFormat;
    std::string version;
    uint64_t image_hash = 0;
    uint64_t shape_hash = 0;
    uint64_t time_ps = 0;
};

class SnapshotWriter {
public:
    explicit SnapshotWriter(SnapshotHeader header) : header_(std::move(header)) {}

    // Starts the section `name` (each name once); what follows goes into it.
    void section(const std::string& name);

    void u8(uint8_t v) { raw(&v, 1); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void f64(double v);
    void string(std::string_view s);
    void bytes(const void* data, size_t length); // length first, then the bytes
    void raw(const void* data, size_t length);   // the bytes only
    // Any trivially copyable plain-data struct of fixed layout (a model's
    // register State). Its layout is part of the format: changing the struct
    // means bumping kSnapshotFormat. The padding between its members is
    // written as zeros: its bytes are whatever the last assignment left
    // there, and two runs in the same state must write the same file.
    template <class T> void pod(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
#if defined(__has_builtin) && __has_builtin(__builtin_clear_padding)
        alignas(T) unsigned char copy[sizeof(T)];
        std::memcpy(copy, &v, sizeof(T));
        __builtin_clear_padding(reinterpret_cast<T*>(copy));
        raw(copy, sizeof(T));
#else
        static_assert(std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>,
                      "a struct with padding needs __builtin_clear_padding");
        raw(&v, sizeof v);
#endif
    }
    template <class T> void pods(const std::vector<T>& v) {
        u64(v.size());
        if constexpr (std::has_unique_object_representations_v<T>)
            raw(v.data(), v.size() * sizeof(T)); // no padding: all at once
        else
            for (const T& e : v)
                pod(e);
    }

    // A large memory, most of it usually at `fill` (erased flash, unused
    // RAM): its length, then per 4 KB page a byte, 0 for a page all at
    // `fill`, 1 for one whose bytes follow.
    void memory(const uint8_t* data, size_t length, uint8_t fill);
    // The same for a memory all at its fill value (not allocated yet).
    void memory_filled(size_t length);

    // The whole archive.
    std::vector<uint8_t> finish() const;
    // finish() written to `path` (atomically: a temporary file renamed).
    void write_file(const std::string& path) const;
    size_t size() const;

private:
    SnapshotHeader header_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sections_;
};

class SnapshotReader {
public:
    // Parses the archive; throws SnapshotError for a file that is not one,
    // or of another format or version.
    explicit SnapshotReader(std::vector<uint8_t> archive);
    static SnapshotReader read_file(const std::string& path);

    const SnapshotHeader& header() const { return header_; }
    // Refuses (SnapshotError) a snapshot of another image or board shape.
    void check(uint64_t image_hash, uint64_t shape_hash) const;

    // Starts reading the section `name`: the previous one must have been
    // read to its end.
    void section(const std::string& name);
    bool has_section(const std::string& name) const { return sections_.count(name) != 0; }
    // Every section by name with its bytes (tools, tests that compare).
    const std::map<std::string, std::vector<uint8_t>>& sections() const { return sections_; }
    // Every section read to its end (call once restoring is done).
    void done();

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    bool boolean();
    double f64();
    std::string string();
    std::vector<uint8_t> bytes();
    void raw(void* out, size_t length);
    // What SnapshotWriter::memory() wrote, into a buffer of `length`
    // bytes (refused if the length differs).
    void memory(uint8_t* data, size_t length, uint8_t fill);
    template <class T> void pod(T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        raw(&v, sizeof v);
    }
    template <class T> void pods(std::vector<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        const uint64_t n = u64();
        if (n > left() / (sizeof(T) ? sizeof(T) : 1))
            corrupt();
        v.resize(n);
        raw(v.data(), n * sizeof(T));
    }
    // Bytes left in the current section.
    size_t left() const { return current_ ? current_->size() - pos_ : 0; }

private:
    [[noreturn]] void corrupt() const;
    SnapshotHeader header_;
    std::map<std::string, std::vector<uint8_t>> sections_;
    std::string current_name_;
    const std::vector<uint8_t>* current_ = nullptr;
    size_t pos_ = 0;
    std::vector<std::string> read_;
};

// What every part of the board that keeps state offers: peripherals (through
// Peripheral) and the board's devices. Defaults: not supported.
class SnapshotPart {
public:
    virtual ~SnapshotPart() = default;
    virtual bool snapshot_supported() const { return false; }
    // Writes the part's state into the current section.
    virtual void save(SnapshotWriter& out) const {
        (void)out;
        throw SnapshotError("this part does not support snapshots");
    }
    // Replaces the part's state with the section's, and re-schedules its
    // pending events (see the top of this file).
    virtual void restore(SnapshotReader& in) {
        (void)in;
        throw SnapshotError("this part does not support snapshots");
    }
};

} // namespace sim
