// A microSD card in the board's SDIO socket, as the SD Association's
// physical layer document (version 2.00 and later) describes the card: its
// side of the SD bus (sd_bus.h), sized from its image.
//
// What is modelled
//   - Capacity: the card is SDSC (byte addresses, CSD version 1.0) for an
//     image of up to 2 GB and SDHC (block addresses, CSD version 2.0) above,
//     or always SDHC with SdCardOptions::high_capacity. The image is a whole
//     number of 512-byte blocks. An SDSC CSD describes its capacity as
//     (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN; the model picks the
//     largest such capacity not above the image (READ_BL_LEN 9, or 10 above
//     1 GB), and an SDHC CSD counts units of 512 KB: blocks of the image
//     past the capacity it reports cannot be addressed (the board says so).
//   - Card states idle, ready, ident, stby, tran, data, rcv, prg, dis and ina
//     and the commands, each accepted only in the states the card's state
//     diagram allows (otherwise: no response, and ILLEGAL_COMMAND in the next one):
//       CMD0 GO_IDLE_STATE, CMD2 ALL_SEND_CID (R2), CMD3 SEND_RELATIVE_ADDR
//       (R6; the RCA is 0x0001 and counts up on each new CMD3), CMD7
//       SELECT/DESELECT_CARD (R1b; a card deselected by another RCA does not
//       answer), CMD8 SEND_IF_COND (R7, echoes VHS 0001 and the check
//       pattern; another VHS: no response), CMD9 SEND_CSD / CMD10 SEND_CID
//       (R2), CMD12 STOP_TRANSMISSION (R1b), CMD13 SEND_STATUS (R1), CMD15
//       GO_INACTIVE_STATE, CMD16 SET_BLOCKLEN, CMD17 READ_SINGLE_BLOCK,
//       CMD18 READ_MULTIPLE_BLOCK, CMD24 WRITE_BLOCK, CMD25
//       WRITE_MULTIPLE_BLOCK, CMD6 SWITCH_FUNC (64 bytes of switch status;
//       group 1 offers default and high speed, the other groups their
//       default only; switching to high speed raises the card's clock limit
//       to 50 MHz), CMD32/CMD33 ERASE_WR_BLK_START/END and CMD38 ERASE (R1b:
//       the blocks become 00h, as SCR's DATA_STAT_AFTER_ERASE = 0 says, busy
//       for `program`; CMD38 without both addresses is ERASE_SEQ_ERROR),
//       CMD55 APP_CMD; after CMD55: ACMD6
//       SET_BUS_WIDTH, ACMD13 SD_STATUS (64 bytes), ACMD22
//       SEND_NUM_WR_BLOCKS (4 bytes), ACMD23 SET_WR_BLK_ERASE_COUNT (kept,
//       no effect on the array), ACMD41 SD_SEND_OP_COND (R3), ACMD42
//       SET_CLR_CARD_DETECT (the DAT3 pull-up; no effect), ACMD51 SEND_SCR
//       (8 bytes). A command after CMD55 that is no application command is
//       taken as the standard command.
//   - Power-up: ACMD41 answers busy (OCR bit 31 = 0) until
//     SdCardOptions::power_up after the first ACMD41 that offers a voltage
//     window; an SDHC card asked without HCS (bit 30) stays busy, as a
//     high-capacity card does for a host that does not support it; a window outside 2.7..3.6 V sends the card to
//     ina. CCS (bit 30 of the OCR) tells SDHC.
//   - Card status (R1): CURRENT_STATE is the state in which the command came
//     (a change shows in the next response); READY_FOR_DATA is 0 while the
//     card programs; APP_CMD after CMD55; the error bits OUT_OF_RANGE,
//     ADDRESS_ERROR, BLOCK_LEN_ERROR, ILLEGAL_COMMAND are reported once, in
//     the next response with a status, and then cleared.
//   - Data: reads and writes of the block length (SDHC: always 512 bytes;
//     SDSC: CMD16's length for reads, up to 512 and not across a 512-byte
//     boundary, 512 aligned bytes for writes), the registers SCR and SD
//     status as data blocks, sent on the bus width ACMD6 set (the host sees
//     a CRC error when its width differs). A read's first block is ready
//     read_access after its command, the next ones of CMD18 block_gap after
//     the start of the block before (the card reads ahead); each written block
//     holds DAT0 low (busy) for `program`, during which CMD13 reports prg
//     (single block) or rcv with READY_FOR_DATA 0. A multiple read that runs
//     past the end stops and sets OUT_OF_RANGE.
//   - Clock limits: 400 kHz during identification (CMD2, CMD3, ACMD41) and
//     25 MHz (default speed; 50 MHz after CMD6 to high speed) otherwise;
//     faster is a guest error.
//   - power_on(): what inserting the card does, a fresh card in idle.
//
// What is not modelled: SPI mode, write protection and the lock commands (CMD28..30, CMD42), CMD23,
// SDXC, the card-internal CRC of commands (the host's commands are taken as
// sent right). Unknown commands are answered as the card does (none), and
// reported as unimplemented so that a user knows why.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/devices/sd_bus.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct SdCardOptions {
    bool high_capacity = false; // SDHC even for a small image
    Picoseconds power_up = 2 * kMillisecond;
    Picoseconds read_access = 100 * kMicrosecond; // before a read's first block
    Picoseconds block_gap = 5 * kMicrosecond;     // between the blocks of CMD18
    Picoseconds program = 250 * kMicrosecond;     // busy after each written block
};

class SdCard : public SdCardBus, public SnapshotPart {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kBlock = 512;
    static constexpr uint64_t kSdscLimit = 2ull << 30; // 2 GB
    enum class CardState : uint8_t { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Ina };

    SdCard(VirtualClock& clock, Diagnostics* diag, SdCardOptions options = {});

    // Sizes the card for an image of `bytes` (the contents are erased to 0);
    // false with a reason for a size that is no card.
    bool set_size(uint64_t bytes, std::string& error);
    uint64_t size() const { return size_; }
    // The image, made when first asked for.
    std::vector<uint8_t>& contents() {
        if (bytes_.size() != size_)
            bytes_.assign(size_, 0);
        return bytes_;
    }
    bool modified() const { return modified_; }
    void clear_modified() { modified_ = false; }
    bool high_capacity() const { return high_capacity_; }
    uint64_t capacity() const { return capacity_; } // bytes the CSD reports
    const std::array<uint8_t, 16>& csd() const { return csd_; }
    const std::array<uint8_t, 16>& cid() const { return cid_; }

    void power_on();

    SdResponse command(uint8_t index, uint32_t argument, uint32_t clock_hz) override;
    SdReadBlock next_read_block() const override;
    void take_read_block(std::span<uint8_t> out) override;
    SdWriteResult write_block(std::span<const uint8_t> data, unsigned bus_width) override;

    // Status bits of R1.
    static constexpr uint32_t kOutOfRange = 1u << 31;
    static constexpr uint32_t kAddressError = 1u << 30;
    static constexpr uint32_t kBlockLenError = 1u << 29;
    static constexpr uint32_t kEraseSeqError = 1u << 28;
    static constexpr uint32_t kIllegalCommand = 1u << 22;
    static constexpr uint32_t kReadyForData = 1u << 8;
    static constexpr uint32_t kAppCmd = 1u << 5;

    enum class Sending : uint8_t { None, Single, Multiple, Register };
    enum class Receiving : uint8_t { None, Single, Multiple };
    struct State {
        CardState state = CardState::Idle;
        uint16_t rca = 0;
        uint16_t next_rca = 1;
        uint32_t errors = 0; // error bits waiting for the next status
        bool app_cmd = false;
        bool if_cond = false; // CMD8 was answered
        bool init_started = false;
        Picoseconds ready_at = 0; // power-up done (ACMD41 stops answering busy)
        uint8_t bus_width = 1;
        uint32_t block_len = kBlock;
        Sending sending = Sending::None;
        Receiving receiving = Receiving::None;
        uint64_t address = 0; // byte address of the next block
        Picoseconds data_ready = 0;
        uint8_t reg_len = 0;
        std::array<uint8_t, 64> reg{}; // SCR, SD status, ACMD22's count
        Picoseconds busy_until = 0;
        uint32_t well_written = 0;
        uint32_t pre_erase = 0;
        bool warned_clock = false;
        bool high_speed = false;                 // CMD6 switched group 1 to function 1
        uint64_t erase_start = 0, erase_end = 0; // byte addresses (CMD32, CMD33)
        uint8_t erase_set = 0;                   // bit 0: start given, bit 1: end given
    };
    const State& state() const { return s_; }
    // A snapshot back in place (the card schedules nothing: its busy ends
    // by time).
    void restore(const State& state) { s_ = state; }
    CardState card_state() const;

private:
    void settle();
    uint32_t status(CardState before);
    SdResponse r1(uint8_t index, CardState before);
    SdResponse r2(const std::array<uint8_t, 16>& reg);
    SdResponse illegal(uint8_t index, bool app);
    bool begin_transfer(uint8_t index, uint32_t argument, bool write);
    void send_register(const uint8_t* data, size_t length);
    void build_registers();

    VirtualClock& clock_;
    Diagnostics* diag_;
    SdCardOptions options_;
    State s_;
    std::vector<uint8_t> bytes_;
    uint64_t size_ = 0;
    bool modified_ = false;
    bool acmd_ = false; // the command being answered came after CMD55
    bool high_capacity_ = false;
    uint64_t capacity_ = 0;
    std::array<uint8_t, 16> csd_{};
    std::array<uint8_t, 16> cid_{};
};

} // namespace sim
