// bxCAN's receive path: acceptance filtering, the filter match index and
// the two receive FIFOs (the model's comment is in bxcan.h).
#include "sim/periph/bxcan.h"

namespace sim {

namespace {

constexpr uint32_t kRtr = 1u << 1;
constexpr uint32_t kIde = 1u << 2;
constexpr uint32_t kFinit = 1u << 0; // FMR
constexpr uint32_t kRflm = 1u << 3;  // MCR

// The frame's identifier in the layout of TIxR/RIxR and of the 32-bit
// filters: STID 31:21 or EXID 31:3, IDE 2, RTR 1.
uint32_t id_word(const CanFrame& f) {
    const uint32_t id = f.extended ? (f.id << 3) | kIde : f.id << 21;
    return id | (f.remote ? kRtr : 0);
}

// The 16-bit filters' layout: STID 15:5, RTR 4, IDE 3, EXID[17:15] 2:0.
uint32_t id_half(const CanFrame& f) {
    if (!f.extended)
        return (f.id << 5) | (f.remote ? 1u << 4 : 0);
    return ((f.id >> 18) << 5) | (f.remote ? 1u << 4 : 0) | (1u << 3) | ((f.id >> 15) & 7);
}

unsigned filters_in_bank(bool scale32, bool list) {
    return scale32 ? (list ? 2 : 1) : (list ? 4 : 2);
}

} // namespace

void Bxcan::receive(const CanFrame& f, Picoseconds sof) {
    if (s_.fmr & kFinit)
        return; // filters being set up: reception is off
    if (s_.rec)
        --s_.rec;
    set_lec(0);
    const uint32_t w = id_word(f);
    const uint32_t h = id_half(f);
    // Best match: (priority class, bank, position); class 0 = 32-bit list,
    // 1 = 32-bit mask, 2 = 16-bit list, 3 = 16-bit mask.
    int best_class = 4, best_bank = 0;
    unsigned best_pos = 0;
    for (int b = 0; b < kBanks; ++b) {
        if (!(s_.fa1r & (1u << b)))
            continue;
        const bool scale32 = s_.fs1r & (1u << b), list = s_.fm1r & (1u << b);
        const uint32_t r1 = s_.fr[static_cast<size_t>(b)][0], r2 = s_.fr[static_cast<size_t>(b)][1];
        const int cls = scale32 ? (list ? 0 : 1) : (list ? 2 : 3);
        if (cls >= best_class)
            continue;
        int pos = -1;
        if (scale32 && list)
            pos = r1 == w ? 0 : r2 == w ? 1 : -1;
        else if (scale32)
            pos = ((w ^ r1) & r2) == 0 ? 0 : -1;
        else if (list) {
            const uint32_t ids[4] = {r1 & 0xFFFF, r1 >> 16, r2 & 0xFFFF, r2 >> 16};
            for (int i = 0; i < 4 && pos < 0; ++i)
                if (ids[i] == h)
                    pos = i;
        } else {
            if (((h ^ r1) & (r1 >> 16) & 0xFFFF) == 0)
                pos = 0;
            else if (((h ^ r2) & (r2 >> 16) & 0xFFFF) == 0)
                pos = 1;
        }
        if (pos < 0)
            continue;
        best_class = cls;
        best_bank = b;
        best_pos = static_cast<unsigned>(pos);
    }
    if (best_class == 4)
        return; // no filter accepts it
    const unsigned fifo = (s_.ffa1r >> best_bank) & 1;
    unsigned fmi = best_pos;
    for (int b = 0; b < best_bank; ++b)
        if (((s_.ffa1r >> b) & 1) == fifo)
            fmi += filters_in_bank(s_.fs1r & (1u << b), s_.fm1r & (1u << b));
    store(fifo, f, fmi, sof);
}

void Bxcan::store(unsigned fifo, const CanFrame& f, unsigned fmi, Picoseconds sof) {
    RxFifo& q = s_.rx[fifo];
    RxMessage m;
    m.rir = id_word(f);
    m.rdtr = (f.dlc & 0xFu) | ((fmi & 0xFF) << 8) | (static_cast<uint32_t>(timer_at(sof)) << 16);
    for (unsigned i = 0; i < 4; ++i) {
        m.rdlr |= static_cast<uint32_t>(f.data[i]) << (8 * i);
        m.rdhr |= static_cast<uint32_t>(f.data[4 + i]) << (8 * i);
    }
    if (q.count < 3) {
        q.slot[(q.head + q.count) % 3] = m;
        ++q.count;
        if (q.count == 3)
            q.full = true;
        return;
    }
    q.overrun = true;
    if (!(s_.mcr & kRflm))
        q.slot[(q.head + 2) % 3] = m; // the newest replaces the last one stored
}

} // namespace sim
