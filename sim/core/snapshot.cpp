/*
 * Packs named byte sections into one archive and unpacks them again. SnapshotWriter appends to the
 * section opened last, breaking its integers into little-endian bytes, and finish() joins header
 * and sections. SnapshotReader's constructor checks the frame and cuts the archive into a map of
 * sections before a part reads its own. On both sides section() must come before data calls, and
 * the typed calls end in raw(), which throws if no section is open. The archive holds no type
 * tags, so a restore must ask for the same types in the same order as the save; done() comes last.
 */
#include "sim/core/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#ifndef BOARDSIM_VERSION
// Stands in when the build defines no version. finish() writes it and the reader compares against
// it, so builds that both lack the define accept each other's version field.
#define BOARDSIM_VERSION "0"
#endif

namespace sim {

namespace {
// An array without a terminating zero: sizeof is exactly 8, which is also the offset where the
// format field starts.
constexpr char kMagic[8] = {'B', 'S', 'I', 'M', 'S', 'N', 'A', 'P'};

// Shifting instead of copying memory makes the result independent of the host's byte order:
// put_le(out, 0x1234, 4) appends 34 12 00 00. n may be at most 8.
void put_le(std::vector<uint8_t>& out, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bounds-checked reading of the archive's frame (not a section).
struct Cursor {
    // A reference, so the archive must outlive the cursor.
    const std::vector<uint8_t>& b;
    size_t pos = 0;
    void need(size_t n) const {
        // Subtracts rather than testing pos + n, because n can come straight from the file and a
        // huge value would wrap the sum. pos stays within b.size(), so the difference cannot wrap.
        if (b.size() - pos < n)
            throw SnapshotError("the snapshot file is truncated");
    }
    uint64_t le(unsigned n) {
        need(n);
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v |= uint64_t{b[pos + i]} << (8 * i);
        pos += n;
        return v;
    }
    std::string str() {
        const uint64_t n = le(4);
        // Checked before the string is built, so a bad length fails before an iterator passes the
        // end.
        need(n);
        std::string s(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
        pos += n;
        return s;
    }
};
} // namespace

// Hashing data in pieces gives the same value as hashing it joined, so callers must mark
// boundaries themselves where they matter.
void StableHash::add(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        // XOR before multiply is what makes this the 1a variant; swapping the steps changes the
        // hashes stored in snapshots.
        h_ ^= p[i];
        h_ *= 0x100000001b3ULL;
    }
}

void StableHash::add_u64(uint64_t v) {
    uint8_t b[8];
    for (unsigned i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    add(b, 8);
}

void StableHash::add_string(std::string_view s) {
    // The length goes first so that "ab", "c" and "a", "bc" hash differently.
    add_u64(s.size());
    add(s.data(), s.size());
}

// --- Writer ---

void SnapshotWriter::section(const std::string& name) {
    // A repeat is refused here because the reader would reject the finished archive for it.
    for (const auto& s : sections_)
        if (s.first == name)
            throw SnapshotError("snapshot section '" + name + "' written twice");
    sections_.emplace_back(name, std::vector<uint8_t>{});
}

void SnapshotWriter::raw(const void* data, size_t length) {
    if (sections_.empty())
        throw SnapshotError("snapshot data written outside a section");
    auto& out = sections_.back().second;
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + length);
}

void SnapshotWriter::u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    raw(b, 2);
}

void SnapshotWriter::u32(uint32_t v) {
    uint8_t b[4];
    for (unsigned i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, 4);
}

void SnapshotWriter::u64(uint64_t v) {
    uint8_t b[8];
    for (unsigned i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, 8);
}

void SnapshotWriter::f64(double v) {
    uint64_t bits;
    // Copies the bit pattern, so negative zero and NaN payloads survive the round trip.
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void SnapshotWriter::string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
}

void SnapshotWriter::bytes(const void* data, size_t length) {
    u64(length);
    raw(data, length);
}

namespace {
// Part of the file layout: the writer and the reader must cut a memory at the same places.
constexpr size_t kMemoryPage = 4096;
}

// The last page may be short: 10000 bytes make pages of 4096, 4096 and 1808. One byte that differs
// from `fill` stores its whole page. The fill value itself is not written.
void SnapshotWriter::memory(const uint8_t* data, size_t length, uint8_t fill) {
    u64(length);
    for (size_t at = 0; at < length; at += kMemoryPage) {
        const size_t n = std::min(kMemoryPage, length - at);
        const bool filled =
            std::all_of(data + at, data + at + n, [fill](uint8_t b) { return b == fill; });
        u8(filled ? 0 : 1);
        if (!filled)
            raw(data + at, n);
    }
}

// Produces the same bytes as memory() on a buffer entirely at fill, so SnapshotReader::memory()
// reads both alike.
void SnapshotWriter::memory_filled(size_t length) {
    u64(length);
    for (size_t at = 0; at < length; at += kMemoryPage)
        u8(0);
}

// Counts section contents without names or header; finish() uses it for its reservation.
size_t SnapshotWriter::size() const {
    size_t n = 0;
    for (const auto& s : sections_)
        n += s.second.size();
    return n;
}

std::vector<uint8_t> SnapshotWriter::finish() const {
    std::vector<uint8_t> out;
    out.reserve(size() + 256);
    for (char c : kMagic)
        out.push_back(static_cast<uint8_t>(c));
    put_le(out, header_.format, 4);
    const std::string version = header_.version.empty() ? BOARDSIM_VERSION : header_.version;
    put_le(out, version.size(), 4);
    for (char c : version)
        out.push_back(static_cast<uint8_t>(c));
    put_le(out, header_.image_hash, 8);
    put_le(out, header_.shape_hash, 8);
    put_le(out, header_.time_ps, 8);
    put_le(out, sections_.size(), 4);
    for (const auto& [name, data] : sections_) {
        put_le(out, name.size(), 4);
        for (char c : name)
            out.push_back(static_cast<uint8_t>(c));
        put_le(out, data.size(), 8);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

void SnapshotWriter::write_file(const std::string& path) const {
    const std::vector<uint8_t> data = finish();
    // The temporary sits beside the target, so the rename stays within one file system.
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        throw SnapshotError("cannot write snapshot " + path + ": " + std::strerror(errno));
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose flushes buffered data, so a full disk may show up only here. It runs even after a
    // short write, to release the handle.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before std::remove, which may overwrite errno.
        const std::string why = std::strerror(errno);
        std::remove(tmp.c_str());
        throw SnapshotError("cannot write snapshot " + path + ": " + why);
    }
}

// --- Reader ---

SnapshotReader::SnapshotReader(std::vector<uint8_t> archive) {
    Cursor c{archive};
    if (archive.size() < sizeof kMagic || std::memcmp(archive.data(), kMagic, sizeof kMagic) != 0)
        throw SnapshotError("not a boardsim snapshot");
    c.pos = sizeof kMagic;
    header_.format = static_cast<uint32_t>(c.le(4));
    // Tested before the later fields are parsed, since another format may lay them out
    // differently.
    if (header_.format != kSnapshotFormat)
        throw SnapshotError("snapshot format " + std::to_string(header_.format) +
                            ", this boardsim reads format " + std::to_string(kSnapshotFormat));
    header_.version = c.str();
    if (header_.version != BOARDSIM_VERSION)
        throw SnapshotError("snapshot written by boardsim " + header_.version + ", this is " +
                            BOARDSIM_VERSION);
    header_.image_hash = c.le(8);
    header_.shape_hash = c.le(8);
    header_.time_ps = c.le(8);
    const uint64_t count = c.le(4);
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = c.str();
        const uint64_t n = c.le(8);
        // Must precede the slice below, whose iterators would otherwise run past the archive.
        c.need(n);
        std::vector<uint8_t> data(archive.begin() + static_cast<long>(c.pos),
                                  archive.begin() + static_cast<long>(c.pos + n));
        c.pos += n;
        if (!sections_.emplace(std::move(name), std::move(data)).second)
            throw SnapshotError("the snapshot file is corrupt (a section twice)");
    }
    // The sections must use up the archive exactly.
    if (c.pos != archive.size())
        throw SnapshotError("the snapshot file is corrupt (bytes after its end)");
}

SnapshotReader SnapshotReader::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SnapshotError("cannot read snapshot " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    try {
        // The constructor's errors do not know the file name; the handler adds it.
        return SnapshotReader(std::move(data));
    } catch (const SnapshotError& e) {
        throw SnapshotError(path + ": " + e.what());
    }
}

void SnapshotReader::check(uint64_t image_hash, uint64_t shape_hash) const {
    if (header_.image_hash != image_hash)
        throw SnapshotError("the snapshot was taken with another image");
    if (header_.shape_hash != shape_hash)
        throw SnapshotError("the snapshot was taken on a board of another shape (its options "
                            "differ: panel, memories, cards, peers)");
}

void SnapshotReader::section(const std::string& name) {
    // Unread bytes show that save and restore disagree. They are noticed when the next section
    // opens, or in done() for the last one.
    if (current_ && pos_ != current_->size())
        throw SnapshotError("the snapshot's section '" + current_name_ +
                            "' has data this boardsim does not read (corrupt file)");
    auto it = sections_.find(name);
    if (it == sections_.end())
        throw SnapshotError("the snapshot has no section '" + name + "'");
    current_name_ = name;
    // Map nodes stay put and nothing is inserted after construction, so the pointer remains valid.
    current_ = &it->second;
    pos_ = 0;
    read_.push_back(name);
}

void SnapshotReader::done() {
    if (current_ && pos_ != current_->size())
        throw SnapshotError("the snapshot's section '" + current_name_ +
                            "' has data this boardsim does not read (corrupt file)");
    // A section nobody opened holds state that the restored board would silently lack.
    for (const auto& [name, data] : sections_)
        if (std::find(read_.begin(), read_.end(), name) == read_.end())
            throw SnapshotError("the snapshot has a section '" + name +
                                "' that no part of this board reads");
    current_ = nullptr;
}

void SnapshotReader::corrupt() const {
    throw SnapshotError("the snapshot's section '" + current_name_ +
                        "' is too short (corrupt file)");
}

void SnapshotReader::raw(void* out, size_t length) {
    if (!current_)
        throw SnapshotError("snapshot data read outside a section");
    if (left() < length)
        corrupt();
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (length)
        std::memcpy(out, current_->data() + pos_, length);
    pos_ += length;
}

// The caller must pass the same fill value as at saving, because pages marked 0 carry no contents.
// A throw midway leaves the buffer partly overwritten.
void SnapshotReader::memory(uint8_t* data, size_t length, uint8_t fill) {
    if (u64() != length)
        throw SnapshotError("the snapshot's section '" + current_name_ +
                            "' holds a memory of another size");
    for (size_t at = 0; at < length; at += kMemoryPage) {
        const size_t n = std::min(kMemoryPage, length - at);
        const uint8_t kind = u8();
        if (kind == 0)
            std::fill(data + at, data + at + n, fill);
        else if (kind == 1)
            raw(data + at, n);
        else
            corrupt();
    }
}

uint8_t SnapshotReader::u8() {
    uint8_t v;
    raw(&v, 1);
    return v;
}

uint16_t SnapshotReader::u16() {
    uint8_t b[2];
    raw(b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t SnapshotReader::u32() {
    uint8_t b[4];
    raw(b, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint64_t SnapshotReader::u64() {
    // Read in its own statement: two u32() calls in one expression could run in either order and
    // swap the halves.
    const uint64_t lo = u32();
    return lo | uint64_t{u32()} << 32;
}

bool SnapshotReader::boolean() {
    const uint8_t v = u8();
    // The writer stores just 0 or 1, so a larger value means the read is out of step or the file
    // is damaged.
    if (v > 1)
        throw SnapshotError("the snapshot's section '" + current_name_ + "' is corrupt");
    return v != 0;
}

double SnapshotReader::f64() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string SnapshotReader::string() {
    const uint32_t n = u32();
    // Checked before allocating, so a damaged length cannot ask for gigabytes.
    if (n > left())
        corrupt();
    std::string s(n, '\0');
    raw(s.data(), n);
    return s;
}

std::vector<uint8_t> SnapshotReader::bytes() {
    const uint64_t n = u64();
    if (n > left())
        corrupt();
    std::vector<uint8_t> v(n);
    raw(v.data(), n);
    return v;
}

} // namespace sim
