// NAND flash on FSMC bank 2: the board's 64 MB part of the small-page x8
// family (NAND512W3A class: 512-byte pages with a 16-byte spare area, 32
// pages per block, 4096 blocks), its R/B# output wired to the FSMC's INT2
// input (PG6) and its NWAIT input (PD6).
//
// What is modelled
//   - The bus cycles the FSMC makes (nand_bus.h): command (CLE), address
//     (ALE) and data bytes.
//   - The area pointer of small-page parts: 00h points at area A (bytes
//     0..255 of the page), 01h at area B (256..511, for the next command
//     only), 50h at area C (the spare bytes 512..527, until 00h). The column
//     address counts within the area the pointer selects.
//   - Page read: 00h/01h/50h, four address cycles (column A7..A0, then the
//     page address A9..A16, A17..A24, A25), busy for tR while the page moves
//     into the page register, then data bytes from the column on to the end
//     of the spare area. The board's part is of the chip-enable-don't-care
//     option, which has no sequential row read: a read past the last byte
//     is a guest error and gives FFh.
//   - Page program: 80h, four address cycles, data bytes into the page
//     register (which 80h sets to FFh) from the column on, 10h: the register
//     is programmed into the page (bits only go from 1 to 0), busy for
//     tPROG. Several programs of one page (partial page programming) work.
//   - Block erase: 60h, three page address cycles, D0h: the 32 pages and
//     their spare areas become FFh, busy for tBERS.
//   - Read status (70h): bit 0 fail (the last program or erase; never set
//     here), bit 6 ready, bit 7 not write protected (WP# is high on the
//     board); repeated on every read until the next command.
//   - Read electronic signature (90h, one address cycle 00h): manufacturer
//     20h, device 76h; further reads give 00h (nothing more is defined for
//     this family here).
//   - Reset (FFh): any operation abandoned, the pointer back to area A,
//     busy for tRST.
//   - While busy only 70h and FFh are taken; other cycles are guest errors
//     and ignored, and data read while busy (unless the FSMC waits for ready,
//     see fsmc_nand.h) is a guest error. A program or an erase changes the
//     array when its busy time starts; a read started while busy sees it.
//   - Times (NandTiming): the family's typical figures, tR 12 us, tPROG
//     200 us, tBERS 2 ms, tRST 5 us.
//   - The image (contents()): pages in order, each its 512 data bytes then
//     its 16 spare bytes (528 bytes a page, 69 206 016 bytes in all).
//
// What is not modelled: copy-back program (8Ah), the cache and
// multi-plane commands, bad blocks (the spare areas are what the image
// holds), write protection, the lock commands, program/erase failures.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/nand_bus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct NandTiming {
    Picoseconds read = 12 * kMicrosecond;
    Picoseconds program = 200 * kMicrosecond;
    Picoseconds erase = 2 * kMillisecond;
    Picoseconds reset = 5 * kMicrosecond;
};

class NandFlash : public NandBus, public SnapshotPart {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kPageData = 512;
    static constexpr uint32_t kPageSpare = 16;
    static constexpr uint32_t kPageBytes = kPageData + kPageSpare;
    static constexpr uint32_t kPagesPerBlock = 32;
    static constexpr uint32_t kBlocks = 4096;
    static constexpr uint32_t kPages = kBlocks * kPagesPerBlock;
    static constexpr uint8_t kMaker = 0x20, kDevice = 0x76;

    NandFlash(VirtualClock& clock, Diagnostics* diag, NandTiming timing = {});
    ~NandFlash() override;
    NandFlash(const NandFlash&) = delete;
    NandFlash& operator=(const NandFlash&) = delete;

    void nand_command(uint8_t command) override;
    void nand_address(uint8_t address) override;
    void nand_write(uint8_t data) override;
    uint8_t nand_read(bool waited) override;
    Picoseconds ready_at() const override { return s_.busy_until; }

    // R/B#: high while ready.
    bool ready() const { return clock_.event_now() >= s_.busy_until; }
    // Called at every change of R/B#, with its level (true: ready).
    std::function<void(bool ready)> on_ready;

    // The array; made (erased) when first needed, so that a board whose
    // firmware never touches the part does not carry 66 MB.
    std::vector<uint8_t>& contents() {
        if (bytes_.empty())
            bytes_.assign(static_cast<size_t>(kPages) * kPageBytes, 0xFF);
        return bytes_;
    }
    bool modified() const { return modified_; }
    void clear_modified() { modified_ = false; }
    const NandTiming& timing() const { return timing_; }

    // Power-on: idle, pointer at area A, ready.
    void power_on();

    enum class Mode : uint8_t {
        Idle,
        ReadAddress,
        Read,
        ProgramAddress,
        ProgramData,
        EraseAddress,
        Status,
        IdAddress,
        Id
    };
    struct State {
        Mode mode = Mode::Idle;
        uint8_t pointer = 0; // 0 area A, 1 area B (one command), 2 area C
        uint8_t addr_count = 0;
        uint8_t addr[4] = {0, 0, 0, 0};
        uint32_t page = 0;
        uint16_t column = 0;
        uint8_t id_index = 0;
        Picoseconds busy_until = 0;
        std::array<uint8_t, kPageBytes> reg{};
    };
    const State& state() const { return s_; }
    // A snapshot back in place; the ready event follows busy_until.
    void restore(const State& state);

private:
    uint16_t area_start() const;
    void go_busy(Picoseconds t);
    void schedule_ready();
    void load_page();

    VirtualClock& clock_;
    Diagnostics* diag_;
    NandTiming timing_;
    State s_;
    std::vector<uint8_t> bytes_;
    bool modified_ = false;
    VirtualClock::EventId ready_event_ = 0;
};

} // namespace sim
