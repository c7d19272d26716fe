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

std::vector<std::string> Board::snapshot_blockers() const {
    std::vector<std::string> out;
    std::vector<const Peripheral*> seen;
    for (const auto& i : installed_) {
        if (std::find(seen.begin(), seen.end(), i.model) != seen.end())
            continue; // one model behind two rows
        seen.push_back(i.model);
        if (!i.model->snapshot_supported())
            out.emplace_back(i.row->name);
    }
    for (const auto& [name, part] : devices())
        if (part && !part->snapshot_supported())
            out.push_back(name);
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
    for (const auto& [name, part] : devices())
        if (part) {
            out.section(name);
            part->save(out);
        }
    out.section("board");
    save_wiring(out);
    if (outside_) {
        out.section(outside_name_);
        outside_->save(out);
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
    for (const auto& [name, part] : devices())
        if (part) {
            in.section(name);
            const_cast<SnapshotPart*>(part)->restore(in);
        }
    in.section("board");
    restore_wiring(in);
    if (outside_) {
        in.section(outside_name_);
        outside_->restore(in);
    }
    in.done();
    machine_.clock().check_restored();
    // The transmitters' edges follow the pins this run watches, which may
    // differ from the run that took the snapshot.
    for (int port = 1; port <= 5; ++port)
        refresh_tx_watch(port);
}

std::vector<std::pair<std::string, const SnapshotPart*>> Board::devices() const {
    return {
        {"panel", lcd_.get()},  {"sensor", &sensor_},          {"SRAM", &sram_},
        {"NOR flash", &nor_},   {"serial flash", &spi_flash_}, {"SD card", &sd_card_},
        {"NAND flash", &nand_}, {"USB host", usb_host_.get()}, {"CAN peer", &can_peer_},
    };
}

// The board's own state between its parts: the serial TX pins and how their
// edges are delivered, the lines shared by several sources, the buttons
// and the potentiometer, the record of resets, Standby, the SD socket, the
// timer outputs on their pins, and what the observers were last told.
void Board::save_wiring(SnapshotWriter& out) const {
    for (const auto& [port, pin] : tx_pin_) {
        out.u8(static_cast<uint8_t>(port));
        out.u8(static_cast<uint8_t>(pin));
    }
    out.pod(tx_edges_);
    out.pod(tx_level_);
    out.boolean(draining_);
    out.boolean(drained_for_.has_value());
    out.u64(drained_for_.value_or(0));
    out.pod(adc_pin_modes_told_);
    out.string(can_pin_told_);
    out.boolean(audio_pins_told_);
    out.boolean(sd_in_);
    out.pod(last_leds_);
    out.boolean(last_fsmc_clock_);
    out.pod(pressed_);
    out.f64(pot_volts_);
    out.u64(resets_.size());
    for (const auto& r : resets_) {
        out.u64(r.time);
        out.string(r.cause);
        out.u64(r.number);
    }
    out.u64(reset_count_);
    out.u64(reset_counts_.size());
    for (const auto& [cause, n] : reset_counts_) {
        out.string(cause);
        out.u64(n);
    }
    out.boolean(standby_);
    for (const auto& sources : irq_high_) {
        out.u64(sources.size());
        for (const size_t s : sources)
            out.u64(s);
    }
    for (const auto& controller : dma_high_)
        for (const auto& sources : controller) {
            out.u64(sources.size());
            for (const size_t s : sources)
                out.u64(s);
        }
    for (const auto& outputs : timer_driven_)
        for (const auto& pin : outputs) {
            out.boolean(pin.has_value());
            out.u8(static_cast<uint8_t>(pin ? pin->port : 0));
            out.u8(static_cast<uint8_t>(pin ? pin->pin : 0));
        }
}

void Board::restore_wiring(SnapshotReader& in) {
    const auto count = [&in](size_t each) {
        const uint64_t n = in.u64();
        if (n > in.left() / each)
            throw SnapshotError("the snapshot's board section is corrupt");
        return n;
    };
    for (auto& [port, pin] : tx_pin_) {
        port = static_cast<char>(in.u8());
        pin = in.u8();
    }
    in.pod(tx_edges_);
    in.pod(tx_level_);
    draining_ = in.boolean();
    const bool drained = in.boolean();
    const Picoseconds drained_for = in.u64();
    drained_for_ = drained ? std::optional<Picoseconds>(drained_for) : std::nullopt;
    in.pod(adc_pin_modes_told_);
    can_pin_told_ = in.string();
    audio_pins_told_ = in.boolean();
    sd_in_ = in.boolean();
    in.pod(last_leds_);
    last_fsmc_clock_ = in.boolean();
    in.pod(pressed_);
    pot_volts_ = in.f64();
    resets_.clear();
    for (uint64_t i = 0, n = count(20); i < n; ++i) {
        ResetRecord r;
        r.time = in.u64();
        r.cause = in.string();
        r.number = in.u64();
        resets_.push_back(std::move(r));
    }
    reset_count_ = in.u64();
    reset_counts_.clear();
    for (uint64_t i = 0, n = count(12); i < n; ++i) {
        std::string cause = in.string();
        reset_counts_.emplace_back(std::move(cause), in.u64());
    }
    standby_ = in.boolean();
    for (auto& sources : irq_high_) {
        sources.clear();
        for (uint64_t i = 0, n = count(8); i < n; ++i)
            sources.push_back(in.u64());
    }
    for (auto& controller : dma_high_)
        for (auto& sources : controller) {
            sources.clear();
            for (uint64_t i = 0, n = count(8); i < n; ++i)
                sources.push_back(in.u64());
        }
    for (auto& outputs : timer_driven_)
        for (auto& pin : outputs) {
            const bool driven = in.boolean();
            const char port = static_cast<char>(in.u8());
            const int number = in.u8();
            pin = driven ? std::optional<TimerPin>(TimerPin{port, number}) : std::nullopt;
        }
}

} // namespace sim
