/*
 * Answers SD commands and moves data blocks for a simulated card whose image lives in memory.
 * set_size() fixes the capacity, derives CSD and CID and resets the protocol state; command() then
 * walks the state machine held in s_. Commands that read or write only arm a transfer: the bytes
 * move later through next_read_block() with take_read_block(), or through write_block(). No event
 * is scheduled: busy and ready times are stored as timestamps and compared with the clock when the
 * card is next used. Errors gather in s_.errors until a response carrying a status collects and
 * clears them.
 */
#include "sim/devices/sd_card.h"

#include <algorithm>
#include <cstring>

#include <type_traits>

namespace sim {

// save() hands the whole State to the snapshot through pod(), so its members must stay plain data.
// A string or vector added to State would stop the build here.
static_assert(std::is_trivially_copyable_v<SdCard::State>);

namespace {

using CS = SdCard::CardState;

// Bits 23..15, one for each 100 mV step. ACMD41 compares the host's voltage window with this mask
// and also reports it.
constexpr uint32_t kOcrVoltages = 0x00FF8000; // 2.7..3.6 V
constexpr uint32_t kOcrCcs = 1u << 30;
constexpr uint32_t kOcrReady = 1u << 31;
// The same bit position as kOcrCcs in the other direction: HCS is in the host's ACMD41 argument,
// CCS in the card's reply.
constexpr uint32_t kHcs = 1u << 30;

// CRC7 of the SD bus (x^7 + x^3 + 1) over whole bytes, MSB first.
uint8_t crc7(const uint8_t* data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            // The feedback is the incoming bit XOR the bit about to leave the 7-bit register, so
            // no trailing zero bits need to be pushed through after the data.
            const bool in = ((data[i] >> b) & 1) ^ ((crc >> 6) & 1);
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
        }
    return crc;
}

// Sets `width` bits of a 128-bit register (byte 0 holds bits 127..120) at
// bit `low` upwards.
void put_bits(std::array<uint8_t, 16>& reg, unsigned low, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = low + i;
        // The register is stored most significant byte first while bit numbers count from the
        // other end. Bit 126, for example, gives byte 15 - 15 = 0 and mask 1 << 6 = 0x40.
        const size_t byte = 15 - bit / 8;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        // Zero bits are cleared as well as ones set, so a field can be written over an earlier
        // value.
        if ((value >> i) & 1)
            reg[byte] |= mask;
        else
            reg[byte] &= static_cast<uint8_t>(~mask);
    }
}

// Must come after the last put_bits(): the CRC covers bytes 0 to 14, and a later change there
// would leave it stale. The CRC sits in bits 7..1 of the last byte, with bit 0 fixed at 1.
void seal(std::array<uint8_t, 16>& reg) {
    reg[15] = static_cast<uint8_t>((crc7(reg.data(), 15) << 1) | 1);
}

const char* state_name(CS s) {
    // Indexed by the value of CardState, so the names must keep the order of the enum. status()
    // puts the same values into the response, which makes that order part of the protocol too.
    static const char* const kNames[] = {"idle", "ready", "ident", "stby", "tran",
                                         "data", "rcv",   "prg",   "dis",  "ina"};
    return kNames[static_cast<int>(s)];
}

} // namespace

// The card has no capacity and blank registers until set_size() succeeds. The clock is held by
// reference and must outlive the card; diag may be null, and each report checks for that.
SdCard::SdCard(VirtualClock& clock, Diagnostics* diag, SdCardOptions options)
    : clock_(clock), diag_(diag), options_(options) {}

bool SdCard::set_size(uint64_t bytes, std::string& error) {
    if (bytes == 0 || bytes % kBlock != 0) {
        error = "an SD card image is a whole number of 512-byte blocks (" + std::to_string(bytes) +
                " bytes is not)";
        return false;
    }
    high_capacity_ = options_.high_capacity || bytes > kSdscLimit;
    // C_SIZE holds the number of 512 KB units minus one, so less than one unit would make
    // build_registers() subtract 1 from 0.
    if (high_capacity_ && bytes < 512 * 1024) {
        error = "an SDHC card holds at least 512 KB";
        return false;
    }
    // C_SIZE has 22 bits in the SDHC layout: 2^22 units of 2^19 bytes are 2^41 bytes.
    if (bytes > (uint64_t{1} << 22) * 512 * 1024) {
        error = "the image is larger than an SD card's CSD can describe (2 TB)";
        return false;
    }
    // contents() reallocates only when the size differs, so without this a new image of the same
    // size would keep the old bytes.
    bytes_.clear();
    size_ = bytes;
    modified_ = false;
    // Reads size_ and high_capacity_, so both have to be set by now.
    build_registers();
    power_on();
    return true;
}

void SdCard::build_registers() {
    csd_.fill(0);
    const uint64_t bytes = size_;
    if (high_capacity_) {
        // The division drops a partial unit: a 700 KB image forced to SDHC gives 1 unit, a C_SIZE
        // of 0 and a capacity of 512 KB.
        const uint64_t units = bytes / (512 * 1024);
        capacity_ = units * 512 * 1024;
        put_bits(csd_, 126, 2, 1);         // CSD_STRUCTURE 1.0 -> version 2.0
        put_bits(csd_, 112, 8, 0x0E);      // TAAC 1 ms
        put_bits(csd_, 96, 8, 0x32);       // TRAN_SPEED 25 MHz
        put_bits(csd_, 84, 12, 0x5B5);     // CCC: classes 0, 2, 4, 5, 7, 8, 10
        put_bits(csd_, 80, 4, 9);          // READ_BL_LEN 512
        put_bits(csd_, 48, 22, units - 1); // C_SIZE
    } else {
        // The largest (C_SIZE + 1) * MULT * BLOCK_LEN not above the image.
        const unsigned bl = bytes > (1ull << 30) ? 10 : 9;
        unsigned mult = 0;
        // Raises the multiplier until the block count fits the 12 bits of C_SIZE. For 64 MB with
        // bl 9, the shifts by 11, 12, 13 and 14 give 32768, 16384, 8192 and 4096, so mult ends at
        // 3 and C_SIZE at 4095. At 2 GB, bl 10 and mult 7 also give 4096.
        while (mult < 7 && (bytes >> (bl + mult + 2)) > 4096)
            ++mult;
        const uint64_t c_size = (bytes >> (bl + mult + 2)) - 1;
        // Computed back from the rounded C_SIZE, so the range checks agree with what a host works
        // out from the CSD.
        capacity_ = (c_size + 1) << (bl + mult + 2);
        put_bits(csd_, 112, 8, 0x0E);
        put_bits(csd_, 96, 8, 0x32);
        put_bits(csd_, 84, 12, 0x5B5);
        put_bits(csd_, 80, 4, bl);
        put_bits(csd_, 79, 1, 1); // READ_BL_PARTIAL
        put_bits(csd_, 62, 12, c_size);
        put_bits(csd_, 59, 3, 5); // VDD_R_CURR_MIN..VDD_W_CURR_MAX: 35/80 mA
        put_bits(csd_, 56, 3, 5);
        put_bits(csd_, 53, 3, 5);
        put_bits(csd_, 50, 3, 5);
        put_bits(csd_, 47, 3, mult); // C_SIZE_MULT
    }
    put_bits(csd_, 46, 1, 1);    // ERASE_BLK_EN
    put_bits(csd_, 39, 7, 0x7F); // SECTOR_SIZE: 64 KB
    put_bits(csd_, 26, 3, 2);    // R2W_FACTOR x4
    put_bits(csd_, 22, 4, high_capacity_ ? 9 : (bytes > (1ull << 30) ? 10 : 9)); // WRITE_BL_LEN
    seal(csd_);

    cid_.fill(0);
    put_bits(cid_, 120, 8, 0x00);    // MID: none assigned
    put_bits(cid_, 104, 16, 0x4253); // OID "BS"
    const char name[] = "SIMSD";
    // The five characters go into bits 103..64, the first one highest.
    for (int i = 0; i < 5; ++i)
        put_bits(cid_, 96 - 8 * i, 8, static_cast<uint8_t>(name[i]));
    put_bits(cid_, 56, 8, 0x10);        // PRV 1.0
    put_bits(cid_, 24, 32, 0x00000001); // PSN
    put_bits(cid_, 12, 8, 26);          // MDT: 2026
    put_bits(cid_, 8, 4, 1);            // January
    seal(cid_);
}

void SdCard::power_on() {
    // Everything in State goes back to its default: RCA counter, bus width, high speed, pending
    // errors and the clock warning. The image and the registers stay, so CMD0 can use this as
    // well.
    s_ = State{};
}

SdCard::CardState SdCard::card_state() const {
    // Works out the state without storing it, which lets the const next_read_block() use it. Once
    // the busy time is over, prg counts as tran and dis as stby.
    if ((s_.state == CS::Prg || s_.state == CS::Dis) && clock_.event_now() >= s_.busy_until)
        return s_.state == CS::Prg ? CS::Tran : CS::Stby;
    return s_.state;
}

// Programming ends by time: the next look at the card finds it done.
void SdCard::settle() {
    s_.state = card_state();
}

uint32_t SdCard::status(CardState before) {
    // The state goes into bits 12..9. A card in tran that is not busy and has no errors gives 4 <<
    // 9 = 0x800 plus READY_FOR_DATA 0x100, that is 0x900.
    uint32_t st = s_.errors | (static_cast<uint32_t>(before) << 9);
    if (clock_.event_now() >= s_.busy_until)
        st |= kReadyForData;
    if (s_.app_cmd || acmd_) // CMD55 itself, or the command it announced
        st |= kAppCmd;
    // Reading the status consumes the errors. An error meant for the current response must
    // therefore be recorded before r1() is called; one recorded afterwards appears in the next
    // status.
    s_.errors = 0;
    return st;
}

SdResponse SdCard::r1(uint8_t index, CardState before) {
    SdResponse r;
    r.kind = SdResponse::Kind::Short;
    r.index = index;
    // Takes the state from before the command, so a transition already made in s_.state does not
    // show in this response.
    r.bits[0] = status(before);
    return r;
}

SdResponse SdCard::r2(const std::array<uint8_t, 16>& reg) {
    SdResponse r;
    r.kind = SdResponse::Kind::Long;
    r.index = 0x3F;
    // Packs the bytes big-endian, so bits[0] holds register bits 127..96. No status is read here,
    // so pending errors wait for a later response.
    for (int w = 0; w < 4; ++w)
        r.bits[w] = (uint32_t{reg[4 * w]} << 24) | (uint32_t{reg[4 * w + 1]} << 16) |
                    (uint32_t{reg[4 * w + 2]} << 8) | reg[4 * w + 3];
    r.bits[3] &= ~1u; // the end bit is not part of the response register
    return r;
}

SdResponse SdCard::illegal(uint8_t index, bool app) {
    // The refused command gets no reply, so the bit stays pending until the next response with a
    // status. Callers must not have changed s_.state yet, since the message names it.
    s_.errors |= kIllegalCommand;
    if (diag_)
        diag_->guest_error(std::string("SD card: ") + (app ? "ACMD" : "CMD") +
                           std::to_string(index) + " is not accepted in the " +
                           state_name(s_.state) + " state (no response)");
    return {};
}

void SdCard::send_register(const uint8_t* data, size_t length) {
    s_.reg.fill(0);
    // The data is copied because callers pass local arrays. At most 64 bytes fit, the size of
    // s_.reg.
    std::memcpy(s_.reg.data(), data, length);
    s_.reg_len = static_cast<uint8_t>(length);
    s_.sending = Sending::Register;
    s_.data_ready = clock_.event_now() + options_.read_access;
    s_.state = CS::Data;
}

// CMD17/18/24/25 in tran: checks the address and the block length; errors
// are reported in this command's response and the card stays in tran.
bool SdCard::begin_transfer(uint8_t index, uint32_t argument, bool write) {
    // SDHC arguments are block numbers and SDSC arguments are byte addresses. The product needs 64
    // bits: block 0x800000 is already at 4 GB.
    const uint64_t address = high_capacity_ ? uint64_t{argument} * kBlock : argument;
    const uint32_t len = high_capacity_ ? kBlock : s_.block_len;
    if (address >= capacity_) {
        s_.errors |= kOutOfRange;
        return false;
    }
    // Writes take whole aligned blocks, even on an SDSC card whose CMD16 length is shorter. A
    // wrong length is reported ahead of a misaligned address.
    if (write && (len != kBlock || address % kBlock)) {
        s_.errors |= len != kBlock ? kBlockLenError : kAddressError;
        return false;
    }
    // A partial read must stay inside one 512-byte block: 16 bytes at offset 496 end exactly at
    // 512 and pass, while 16 bytes at 500 reach 516 and fail.
    if (!write && (address % kBlock) + len > kBlock) {
        s_.errors |= kAddressError;
        return false;
    }
    s_.address = address;
    if (write) {
        s_.receiving = index == 25 ? Receiving::Multiple : Receiving::Single;
        // ACMD22 reports the blocks of the latest write command, so the count restarts here.
        s_.well_written = 0;
        s_.state = CS::Rcv;
    } else {
        s_.sending = index == 18 ? Sending::Multiple : Sending::Single;
        s_.data_ready = clock_.event_now() + options_.read_access;
        s_.state = CS::Data;
    }
    return true;
}

SdResponse SdCard::command(uint8_t index, uint32_t arg, uint32_t clock_hz) {
    // Has to run before the state is read: a card whose programming time has passed must be seen
    // in tran, or its next command would be refused.
    settle();
    const CardState before = s_.state;
    const bool app = s_.app_cmd;
    // CMD55 covers just the one command after it. The flag moves to acmd_ so that status() can
    // still set APP_CMD in that command's answer.
    s_.app_cmd = false;
    acmd_ = app;
    const bool identification = index == 2 || index == 3 || (app && index == 41);
    const uint32_t limit = identification ? 400'000u : s_.high_speed ? 50'000'000u : 25'000'000u;
    // Reported once per power-up; CMD0 resets State and so arms the warning again.
    if (!s_.warned_clock && diag_ && clock_hz > limit) {
        s_.warned_clock = true;
        diag_->guest_error("SD card: SDIO_CK " + std::to_string(clock_hz) + " Hz is above the " +
                           (identification  ? "400 kHz of card identification"
                            : s_.high_speed ? "50 MHz of the high speed mode"
                                            : "25 MHz of the default speed mode"));
    }
    // An inactive card ignores even CMD0. Leaving this state takes power_on() called from outside,
    // directly or through set_size().
    if (before == CS::Ina)
        return {};
    const uint16_t rca_arg = static_cast<uint16_t>(arg >> 16);
    // Before CMD3 the RCA is 0, so an argument with zero in its upper half counts as addressed.
    const bool addressed = rca_arg == s_.rca;

    if (app) {
        switch (index) {
        case 6:
            if (before != CS::Tran)
                return illegal(index, true);
            // The values accepted are 0 for one data line and 2 for four. Any other leaves the
            // width unchanged and sets the error in this same response.
            if ((arg & 3) != 0 && (arg & 3) != 2) {
                s_.errors |= 1u << 19; // ERROR: not a bus width
                return r1(index, before);
            }
            s_.bus_width = (arg & 3) == 2 ? 4 : 1;
            return r1(index, before);
        case 13: {
            if (before != CS::Tran)
                return illegal(index, true);
            uint8_t st[64] = {};
            st[0] = s_.bus_width == 4 ? 0x80 : 0x00; // DAT_BUS_WIDTH
            st[8] = 0x02;                            // SPEED_CLASS: class 4
            st[10] = 0x90;                           // AU_SIZE 4 MB
            SdResponse r = r1(index, before);
            send_register(st, sizeof st);
            return r;
        }
        case 22: {
            if (before != CS::Tran)
                return illegal(index, true);
            const uint32_t n = s_.well_written;
            // The count is sent most significant byte first.
            const uint8_t count[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            SdResponse r = r1(index, before);
            send_register(count, sizeof count);
            return r;
        }
        case 23:
        case 42:
            if (before != CS::Tran)
                return illegal(index, true);
            if (index == 23)
                s_.pre_erase = arg & 0x7FFFFF;
            return r1(index, before);
        case 41: {
            if (before != CS::Idle && before != CS::Ready)
                return illegal(index, true);
            SdResponse r;
            r.kind = SdResponse::Kind::Short;
            r.index = 0x3F;
            r.crc_valid = false;
            uint32_t ocr = kOcrVoltages;
            const uint32_t window = arg & 0x00FFFFFF;
            // A window of zero is an inquiry: the OCR is returned without starting power-up. A
            // card already in ready skips this block and simply reports ready again.
            if (window != 0 && before == CS::Idle) {
                if (!(window & kOcrVoltages)) {
                    s_.state = CS::Ina;
                    return {};
                }
                // The first ACMD41 with a usable window starts the timer and later polls leave it
                // alone. With the default 2 ms, a first call at 0 ms and a poll at 1 ms read busy,
                // and a poll at 2 ms moves the card to ready.
                if (!s_.init_started) {
                    s_.init_started = true;
                    s_.ready_at = clock_.event_now() + options_.power_up;
                }
                // A high-capacity card needs both HCS in this argument and an earlier CMD8 that it
                // answered; otherwise it keeps reporting busy however long the host polls.
                const bool host_ok = !high_capacity_ || ((arg & kHcs) && s_.if_cond);
                if (clock_.event_now() >= s_.ready_at && host_ok)
                    s_.state = CS::Ready;
            }
            // Tests the state as updated above, so the call that completes power-up reports it.
            // The reply is then 0xC0FF8000 for SDHC and 0x80FF8000 for SDSC.
            if (s_.state == CS::Ready)
                ocr |= kOcrReady | (high_capacity_ ? kOcrCcs : 0);
            r.bits[0] = ocr;
            return r;
        }
        case 51: {
            if (before != CS::Tran)
                return illegal(index, true);
            // SCR_STRUCTURE 0, SD_SPEC 2 with SD_SPEC3 (3.0x), SD_SECURITY 2
            // (SDSC) or 3 (SDHC), SD_BUS_WIDTHS 1 and 4 bits.
            const uint8_t scr[8] = {
                0x02, static_cast<uint8_t>((high_capacity_ ? 0x30 : 0x20) | 0x05),
                0x80, 0x00,
                0x00, 0x00,
                0x00, 0x00};
            SdResponse r = r1(index, before);
            send_register(scr, sizeof scr);
            return r;
        }
        default:
            break; // taken as the standard command
        }
    }

    switch (index) {
    case 0:
        power_on();
        return {};
    case 2:
        if (before != CS::Ready)
            return illegal(index, false);
        s_.state = CS::Ident;
        return r2(cid_);
    case 3: {
        if (before != CS::Ident && before != CS::Stby)
            return illegal(index, false);
        s_.rca = s_.next_rca++;
        // Zero is skipped when the counter wraps, because CMD7 with RCA 0 means deselect.
        if (s_.next_rca == 0)
            s_.next_rca = 1;
        s_.state = CS::Stby;
        const uint32_t st = status(before);
        SdResponse r;
        r.kind = SdResponse::Kind::Short;
        r.index = index;
        // R6 has room for 16 status bits: bits 23 and 22 move to 15 and 14, bit 19 to 13, and bits
        // 12..0 stay. A pending ILLEGAL_COMMAND (bit 22) thus shows as bit 14.
        r.bits[0] =
            (uint32_t{s_.rca} << 16) | ((st >> 8) & 0xC000) | ((st >> 6) & 0x2000) | (st & 0x1FFF);
        return r;
    }
    case 7:
        // RCA 0 never selects, even while the card's own RCA is still 0.
        if (addressed && s_.rca != 0) {
            if (before == CS::Stby)
                s_.state = CS::Tran;
            else if (before == CS::Dis)
                s_.state = CS::Prg;
            else if (before != CS::Tran && before != CS::Prg)
                return illegal(index, false);
            return r1(index, before);
        }
        // Deselecting gives no response. Programming carries on in dis, and a pending read is
        // dropped through the line that clears s_.sending.
        if (before == CS::Tran || before == CS::Data)
            s_.state = CS::Stby;
        else if (before == CS::Prg)
            s_.state = CS::Dis;
        s_.sending = Sending::None;
        return {};
    case 8: {
        if (before != CS::Idle)
            return illegal(index, false);
        // Bits 11..8 carry the voltage range. An argument of 0x1AA passes and comes back as 0x1AA;
        // a range other than 1 gets silence and leaves if_cond unset.
        if (((arg >> 8) & 0xF) != 1)
            return {};
        s_.if_cond = true;
        SdResponse r;
        r.kind = SdResponse::Kind::Short;
        r.index = index;
        r.bits[0] = arg & 0xFFF;
        return r;
    }
    case 9:
    case 10:
        if (before != CS::Stby)
            return illegal(index, false);
        if (!addressed)
            return {};
        return r2(index == 9 ? csd_ : cid_);
    case 12: {
        if (before != CS::Data && before != CS::Rcv)
            return illegal(index, false);
        SdResponse r = r1(index, before);
        s_.sending = Sending::None;
        s_.receiving = Receiving::None;
        // During a multiple write the card stays in rcv while blocks program, so the stop has to
        // check whether the last block is still busy. If so, the card goes to prg and settles to
        // tran later.
        s_.state = before == CS::Rcv && clock_.event_now() < s_.busy_until ? CS::Prg : CS::Tran;
        return r;
    }
    case 13:
        if (before == CS::Idle || before == CS::Ready || before == CS::Ident)
            return illegal(index, false);
        if (!addressed)
            return {};
        return r1(index, before);
    case 15:
        if (addressed && before != CS::Idle && before != CS::Ready && before != CS::Ident)
            s_.state = CS::Ina;
        return {};
    case 16:
        if (before != CS::Tran)
            return illegal(index, false);
        // An SDHC card accepts any length here, since its transfers use 512 bytes regardless of
        // block_len.
        if (!high_capacity_ && (arg == 0 || arg > kBlock))
            s_.errors |= kBlockLenError;
        else
            s_.block_len = arg;
        return r1(index, before);
    case 17:
    case 18:
    case 24:
    case 25: {
        if (before != CS::Tran)
            return illegal(index, false);
        // The result is not needed: a failure has left its bit in s_.errors, which r1() on the
        // next line puts into this response.
        begin_transfer(index, arg, index >= 24);
        return r1(index, before);
    }
    case 6: {
        if (before != CS::Tran)
            return illegal(index, false);
        // Switch status: maximum current (bits 511..496), the functions each
        // group offers (bits 495..480 for group 6 down to 415..400 for group
        // 1), the function each group has or would get (bits 399..376: group
        // 6 first, four bits each).
        uint8_t st[64] = {};
        st[1] = 100; // 100 mA
        for (int i = 0; i < 5; ++i)
            st[2 * i + 3] = 0x01; // groups 6..2: function 0 only
        st[13] = 0x03;            // group 1: default and high speed
        uint8_t chosen[6];
        for (int g = 0; g < 6; ++g) {
            const unsigned want = (arg >> (4 * g)) & 0xF;
            const unsigned current = g == 0 && s_.high_speed ? 1 : 0;
            const bool offered = want == 0 || (g == 0 && want == 1);
            // A request of 0xF keeps the group's current function, and a function not offered is
            // answered with 0xF.
            chosen[g] = static_cast<uint8_t>(want == 0xF ? current : offered ? want : 0xF);
        }
        const bool invalid = std::any_of(chosen, chosen + 6, [](uint8_t c) { return c == 0xF; });
        // Bit 31 separates switching from merely asking, and one bad group blocks the whole
        // switch. Argument 0x80FFFFF1 chooses 1 for group 1 and 0 for the others, so high speed
        // goes on.
        if ((arg & (1u << 31)) && !invalid)
            s_.high_speed = chosen[0] == 1;
        st[14] = static_cast<uint8_t>((chosen[5] << 4) | chosen[4]);
        st[15] = static_cast<uint8_t>((chosen[3] << 4) | chosen[2]);
        st[16] = static_cast<uint8_t>((chosen[1] << 4) | chosen[0]);
        SdResponse r = r1(index, before);
        send_register(st, sizeof st);
        return r;
    }
    case 32:
    case 33: {
        if (before != CS::Tran)
            return illegal(index, false);
        const uint64_t address = high_capacity_ ? uint64_t{arg} * kBlock : arg;
        if (address >= capacity_) {
            s_.errors |= kOutOfRange;
        } else if (index == 32) {
            s_.erase_start = address;
            // Assigned, not OR-ed: a new start address discards an earlier end, so CMD33 has to
            // follow again.
            s_.erase_set = 1;
        } else if (s_.erase_set & 1) {
            s_.erase_end = address;
            s_.erase_set |= 2;
        } else {
            s_.errors |= kEraseSeqError;
        }
        return r1(index, before);
    }
    case 38: {
        if (before != CS::Tran)
            return illegal(index, false);
        if (s_.erase_set != 3 || s_.erase_end < s_.erase_start)
            s_.errors |= kEraseSeqError;
        // Taken after the sequence check and before busy_until is set, so the response carries the
        // sequence error but still shows the card ready.
        const SdResponse r = r1(index, before);
        if (s_.erase_set == 3 && s_.erase_end >= s_.erase_start) {
            const uint64_t first = s_.erase_start / kBlock * kBlock;
            // The end address is inclusive and both ends widen to whole blocks: start 700 and end
            // 1300 erase bytes 512 up to, but not including, 1536.
            const uint64_t end = s_.erase_end / kBlock * kBlock + kBlock;
            auto& c = contents();
            const auto b = c.begin() + static_cast<std::ptrdiff_t>(first);
            const auto e = c.begin() + static_cast<std::ptrdiff_t>(end);
            // A range that is already zero is left alone, so modified_ does not report a change
            // that never happened. The busy time still applies.
            if (std::any_of(b, e, [](uint8_t v) { return v != 0; })) {
                std::fill(b, e, uint8_t{0});
                modified_ = true;
            }
            s_.busy_until = clock_.event_now() + options_.program;
            s_.state = CS::Prg;
        }
        // The addresses serve one CMD38, whether it succeeded or not.
        s_.erase_set = 0;
        return r;
    }
    case 55:
        if (before == CS::Ready || before == CS::Ident)
            return illegal(index, false);
        // In idle the card has no RCA yet, so the argument is not compared there.
        if (!addressed && before != CS::Idle)
            return {};
        // Set ahead of r1() so that this very response shows APP_CMD.
        s_.app_cmd = true;
        return r1(index, before);
    default:
        if (diag_)
            diag_->unimplemented(std::string("SD card: ") + (app ? "ACMD" : "CMD") +
                                 std::to_string(index) + " is not modelled (no response)");
        s_.errors |= kIllegalCommand;
        return {};
    }
    return r1(index, before);
}

SdReadBlock SdCard::next_read_block() const {
    SdReadBlock b;
    // Uses card_state() because this method is const and cannot settle. It changes nothing, so the
    // host may call it repeatedly before taking the block.
    if (card_state() != CS::Data || s_.sending == Sending::None)
        return b;
    b.bus_width = s_.bus_width;
    b.ready = s_.data_ready;
    if (s_.sending == Sending::Register) {
        b.length = s_.reg_len;
    } else {
        b.length = high_capacity_ ? kBlock : s_.block_len;
        // A block that would cross the end of the capacity is not offered at all; the card stays
        // in data until it is stopped or deselected.
        if (s_.address + b.length > capacity_)
            return SdReadBlock{};
    }
    b.sending = true;
    return b;
}

void SdCard::take_read_block(std::span<uint8_t> out) {
    const SdReadBlock b = next_read_block();
    if (!b.sending)
        return;
    // A shorter buffer gets the start of the block, but the whole block still counts as sent.
    const size_t n = std::min(out.size(), b.length);
    if (s_.sending == Sending::Register) {
        std::memcpy(out.data(), s_.reg.data(), n);
        s_.sending = Sending::None;
        s_.state = CS::Tran;
        return;
    }
    std::memcpy(out.data(), contents().data() + s_.address, n);
    if (s_.sending == Sending::Single) {
        s_.sending = Sending::None;
        s_.state = CS::Tran;
        return;
    }
    // A multiple read stays in data and offers the following block after the gap, until CMD12 or a
    // deselect ends it.
    s_.address += b.length;
    s_.data_ready = clock_.event_now() + options_.block_gap;
    if (s_.address + b.length > capacity_)
        s_.errors |= kOutOfRange; // the next block is past the end: the card stops
}

SdWriteResult SdCard::write_block(std::span<const uint8_t> data, unsigned bus_width) {
    settle();
    SdWriteResult w;
    if (s_.state != CS::Rcv || s_.receiving == Receiving::None)
        return w; // not receiving: no CRC status token
    w.token = true;
    const Picoseconds now = clock_.event_now();
    if (bus_width != s_.bus_width || data.size() != kBlock) {
        // The card samples its own width and block length: the CRC it
        // computes does not match what comes.
        w.busy_until = now;
        // Nothing is stored and neither address nor state moves, so the host can send the block
        // again.
        return w;
    }
    w.crc_ok = true;
    // The block arrived intact, so the token is good; the failure shows as OUT_OF_RANGE in the
    // next status. Nothing is stored or counted.
    if (s_.address + kBlock > capacity_) {
        s_.errors |= kOutOfRange;
        w.busy_until = now;
        return w;
    }
    const auto at = contents().begin() + static_cast<std::ptrdiff_t>(s_.address);
    // Rewriting identical bytes leaves modified_ alone, but it counts as written and takes the
    // full programming time.
    if (!std::equal(data.begin(), data.end(), at)) {
        std::copy(data.begin(), data.end(), at);
        modified_ = true;
    }
    ++s_.well_written;
    s_.address += kBlock;
    s_.busy_until = now + options_.program;
    w.busy_until = s_.busy_until;
    if (s_.receiving == Receiving::Single) {
        s_.receiving = Receiving::None;
        // A multiple write stays in rcv instead and keeps accepting blocks until CMD12.
        s_.state = CS::Prg;
    }
    return w;
}

} // namespace sim

namespace sim {

// Snapshots: the card's state and its whole contents (the card schedules
// nothing: its busy times end by time).
void SdCard::save(SnapshotWriter& out) const {
    // The order of fields here is the format: restore() must read them in exactly this sequence.
    // The options are not written, so timings remain those given to the constructor.
    out.pod(s_);
    out.memory(bytes_.data(), bytes_.size(), 0);
    out.u64(size_);
    out.boolean(modified_);
    out.boolean(acmd_);
    out.boolean(high_capacity_);
    out.u64(capacity_);
    out.pod(csd_);
    out.pod(cid_);
}

void SdCard::restore(SnapshotReader& in) {
    in.pod(s_);
    in.memory(bytes_.data(), bytes_.size(), 0);
    // The size is compared, not loaded: a snapshot belongs to a card already set up with an image
    // of the same size.
    if (in.u64() != size_)
        throw SnapshotError("the snapshot's SD card has another size than the card image");
    modified_ = in.boolean();
    acmd_ = in.boolean();
    high_capacity_ = in.boolean();
    capacity_ = in.u64();
    in.pod(csd_);
    in.pod(cid_);
}

} // namespace sim
