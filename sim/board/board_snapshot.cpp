// Whole-board snapshots: which parts take part, in which order, and the
// hashes a snapshot file is checked against (format: sim/core/snapshot.h).
//
// Order of saving and restoring: the machine (core, memories, clock, the
// private peripherals), then the chip's peripherals in the order the board
// installed them, then the board's devices, then the board's own wiring
// state. Every part puts its pending events back with their old ids
// (VirtualClock::schedule_restored), so the order of events due at the same
// time does not depend on this order; the clock checks at the end that the
// queue is exactly the one saved.
#include "sim/board/board.h"

#include <algorithm>

namespace sim {

namespace {
struct NamedPart {
    std::string name;
    const SnapshotPart* part;
};
} // namespace

static std::vector<NamedPart>
board_parts(const Board& b, const std::vector<std::pair<std::string, const Peripheral*>>& chip,
            const std::vector<NamedPart>& devices) {
    std::vector<NamedPart> all;
    std::vector<const SnapshotPart*> seen;
    for (const auto& [name, model] : chip) {
        if (std::find(seen.begin(), seen.end(), model) != seen.end())
            continue; // one model behind two rows (SPI2 and I2S2)
        seen.push_back(model);
        all.push_back({name, model});
    }
    all.insert(all.end(), devices.begin(), devices.end());
    (void)b;
    return all;
}

std::vector<std::string> Board::snapshot_blockers() const {
    std::vector<std::pair<std::string, const Peripheral*>> chip;
    for (const auto& i : installed_)
        chip.emplace_back(std::string(i.row->name), i.model);
    std::vector<NamedPart> devices = {
        {"panel", lcd_.get()},  {"sensor", &sensor_},          {"SRAM", &sram_},
        {"NOR flash", &nor_},   {"serial flash", &spi_flash_}, {"SD card", &sd_card_},
        {"NAND flash", &nand_}, {"USB host", usb_host_.get()}, {"CAN peer", &can_peer_},
    };
    std::vector<std::string> out;
    for (const auto& p : board_parts(*this, chip, devices))
        if (!p.part->snapshot_supported())
            out.push_back(p.name);
    // The board's own wiring state (serial TX pins, buttons, resets, the
    // backup domain's power) is not saved yet either.
    out.push_back("board wiring");
    return out;
}

uint64_t Board::image_hash() const {
    StableHash h;
    if (!image_)
        return h.value();
    for (const auto& c : image_->chunks()) {
        h.add_u64(c.address);
        h.add_u64(c.bytes.size());
        h.add(c.bytes.data(), c.bytes.size());
    }
    return h.value();
}

uint64_t Board::shape_hash() const {
    const BoardOptions& o = options_;
    StableHash h;
    h.add_u64(static_cast<uint64_t>(o.panel));
    h.add_u64(o.panel_id);
    h.add_u64(o.crystal);
    h.add_u64(o.pll_locks);
    h.add_u64(o.semihosting);
    h.add_u64(o.lsi_hz);
    // Which memories and cards the board has (their contents are state).
    h.add_u64(!o.nor_image.empty());
    h.add_u64(!o.spi_flash_image.empty());
    h.add_u64(!o.sd_image.empty());
    h.add_u64(o.sd.high_capacity);
    h.add_u64(!o.nand_image.empty());
    return h.value();
}

SnapshotWriter Board::save_snapshot() const {
    const std::vector<std::string> blockers = snapshot_blockers();
    if (!blockers.empty()) {
        std::string list;
        for (const auto& b : blockers)
            list += (list.empty() ? "" : ", ") + b;
        throw SnapshotError("snapshots are not supported on this board yet: " + list +
                            " cannot be saved");
    }
    SnapshotHeader header;
    header.image_hash = image_hash();
    header.shape_hash = shape_hash();
    header.time_ps = now();
    SnapshotWriter out(header);
    machine_.save(out);
    std::vector<const Peripheral*> seen;
    for (const auto& i : installed_) {
        if (std::find(seen.begin(), seen.end(), i.model) != seen.end())
            continue;
        seen.push_back(i.model);
        out.section(std::string(i.row->name));
        i.model->save(out);
    }
    return out;
}

void Board::restore_snapshot(SnapshotReader& in) {
    const std::vector<std::string> blockers = snapshot_blockers();
    if (!blockers.empty()) {
        std::string list;
        for (const auto& b : blockers)
            list += (list.empty() ? "" : ", ") + b;
        throw SnapshotError("snapshots are not supported on this board yet: " + list +
                            " cannot be restored");
    }
    in.check(image_hash(), shape_hash());
    machine_.restore(in);
    std::vector<Peripheral*> seen;
    for (auto& i : installed_) {
        if (std::find(seen.begin(), seen.end(), i.model) != seen.end())
            continue;
        seen.push_back(i.model);
        in.section(std::string(i.row->name));
        i.model->restore(in);
    }
    in.done();
    machine_.clock().check_restored();
}

} // namespace sim
