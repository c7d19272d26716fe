// Register offsets and bit fields of the STM32F10x timers (RM0008, "TIMx
// register map" of the advanced-control, general-purpose and basic timer
// chapters). Every register is 16 bits wide at a word offset; the upper half
// of each word is reserved.
//
//   offset reg   reset   advanced (TIM1/8)  general (TIM2..5)  basic (TIM6/7)
//   0x00   CR1   0x0000  0x03FF             0x03FF             0x008F
//   0x04   CR2   0x0000  0x7FFD             0x00F8             0x0070
//   0x08   SMCR  0x0000  0xFFF7             0xFFF7             reserved
//   0x0C   DIER  0x0000  0x7FFF             0x5F5F             0x0101
//   0x10   SR    0x0000  0x1EFF rc_w0       0x1E5F rc_w0       0x0001 rc_w0
//   0x14   EGR   w       0x00FF             0x005F             0x0001
//   0x18   CCMR1 0x0000  0xFFFF             0xFFFF             reserved
//   0x1C   CCMR2 0x0000  0xFFFF             0xFFFF             reserved
//   0x20   CCER  0x0000  0x3FFF             0x3333             reserved
//   0x24   CNT   0x0000  0xFFFF             0xFFFF             0xFFFF
//   0x28   PSC   0x0000  0xFFFF             0xFFFF             0xFFFF
//   0x2C   ARR   0xFFFF  0xFFFF             0xFFFF             0xFFFF
//   0x30   RCR   0x0000  0x00FF             reserved           reserved
//   0x34.. CCR1..CCR4 0x0000  0xFFFF        0xFFFF             reserved
//   0x44   BDTR  0x0000  0xFFFF             reserved           reserved
//   0x48   DCR   0x0000  0x1F1F             0x1F1F             reserved
//   0x4C   DMAR  0x0000  DMA burst port     DMA burst port     reserved
//
// Fields
//   CR1   0 CEN, 1 UDIS, 2 URS, 3 OPM, 4 DIR, 6:5 CMS, 7 ARPE, 9:8 CKD
//   CR2   0 CCPC, 2 CCUS, 3 CCDS, 6:4 MMS, 7 TI1S, 8..14 OIS1, OIS1N, OIS2,
//         OIS2N, OIS3, OIS3N, OIS4
//   SMCR  2:0 SMS, 6:4 TS, 7 MSM, 11:8 ETF, 13:12 ETPS, 14 ECE, 15 ETP
//   DIER  0 UIE, 1..4 CC1IE..CC4IE, 5 COMIE, 6 TIE, 7 BIE, 8 UDE,
//         9..12 CC1DE..CC4DE, 13 COMDE, 14 TDE
//   SR    0 UIF, 1..4 CC1IF..CC4IF, 5 COMIF, 6 TIF, 7 BIF, 9..12 CC1OF..CC4OF
//   EGR   0 UG, 1..4 CC1G..CC4G, 5 COMG, 6 TG, 7 BG
//   CCMRx per channel (channel 1/3 in bits 7:0, 2/4 in 15:8), output mode:
//         1:0 CCxS, 2 OCxFE, 3 OCxPE, 6:4 OCxM, 7 OCxCE
//   CCER  per channel n (shift 4(n-1)): 0 CCxE, 1 CCxP, 2 CCxNE, 3 CCxNP
//   BDTR  7:0 DTG, 9:8 LOCK, 10 OSSI, 11 OSSR, 12 BKE, 13 BKP, 14 AOE, 15 MOE
#pragma once

#include <cstdint>

namespace sim::timer_regs {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                   kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28,
                   kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;

// CR1
constexpr uint16_t kCen = 1u << 0;
constexpr uint16_t kUdis = 1u << 1;
constexpr uint16_t kUrs = 1u << 2;
constexpr uint16_t kOpm = 1u << 3;
constexpr uint16_t kDir = 1u << 4;
constexpr int kCmsShift = 5;
constexpr uint16_t kCms = 3u << kCmsShift;
constexpr uint16_t kArpe = 1u << 7;
// CR2
constexpr uint16_t kCcpc = 1u << 0;
constexpr uint16_t kCcus = 1u << 2;
constexpr uint16_t kCcds = 1u << 3;
constexpr int kMmsShift = 4;
constexpr uint16_t kMms = 7u << kMmsShift;
constexpr uint16_t kTi1s = 1u << 7;
constexpr uint16_t kOisAll = 0x7F00;
// SMCR
constexpr uint16_t kSms = 7u;
constexpr int kTsShift = 4;
constexpr uint16_t kTs = 7u << kTsShift;
constexpr uint16_t kMsm = 1u << 7;
constexpr uint16_t kEce = 1u << 14;
// DIER / SR / EGR share the positions of their low byte.
constexpr uint16_t kUif = 1u << 0; // UIE, UG
constexpr uint16_t kCc1if = 1u << 1;
constexpr uint16_t kComif = 1u << 5;
constexpr uint16_t kTif = 1u << 6;
constexpr uint16_t kBif = 1u << 7;
constexpr uint16_t kCcifAll = 0x1E;
constexpr uint16_t kCc1of = 1u << 9; // SR; .. CC4OF = 1 << 12
constexpr uint16_t kUde = 1u << 8;
constexpr uint16_t kCc1de = 1u << 9;
constexpr uint16_t kComde = 1u << 13;
constexpr uint16_t kTde = 1u << 14;
// CCER
constexpr uint16_t kCce = 1u << 0;
constexpr uint16_t kCcp = 1u << 1;
constexpr uint16_t kCcne = 1u << 2;
constexpr uint16_t kCcnp = 1u << 3;
// BDTR
constexpr uint16_t kDtg = 0xFF;
constexpr int kLockShift = 8;
constexpr uint16_t kLock = 3u << kLockShift;
constexpr uint16_t kOssi = 1u << 10;
constexpr uint16_t kOssr = 1u << 11;
constexpr uint16_t kBke = 1u << 12;
constexpr uint16_t kBkp = 1u << 13;
constexpr uint16_t kAoe = 1u << 14;
constexpr uint16_t kMoe = 1u << 15;

// Output compare modes (OCxM).
enum OcMode : uint8_t {
    kFrozen = 0,
    kActiveOnMatch = 1,
    kInactiveOnMatch = 2,
    kToggle = 3,
    kForceInactive = 4,
    kForceActive = 5,
    kPwm1 = 6,
    kPwm2 = 7,
};

// Master mode selection (MMS): what TRGO carries.
enum Mms : uint8_t {
    kMmsReset = 0,
    kMmsEnable = 1,
    kMmsUpdate = 2,
    kMmsComparePulse = 3,
    kMmsOc1Ref = 4, // .. kMmsOc1Ref + 3 = OC4REF
};

// Slave mode selection (SMS).
enum Sms : uint8_t {
    kSmsOff = 0,
    kSmsEncoder1 = 1,
    kSmsEncoder2 = 2,
    kSmsEncoder3 = 3,
    kSmsReset = 4,
    kSmsGated = 5,
    kSmsTrigger = 6,
    kSmsExternal1 = 7,
};

// What one step of the model produced that goes out as a pulse: the DMA
// requests in the order of Timer's request lines, then TRGO.
constexpr uint16_t kPulseUp = 1u << 0;
constexpr uint16_t kPulseCh1 = 1u << 1; // .. CH4 = 1 << 4
constexpr uint16_t kPulseTrig = 1u << 5;
constexpr uint16_t kPulseCom = 1u << 6;
constexpr uint16_t kPulseDma = 0x7F;
constexpr uint16_t kPulseTrgo = 1u << 7;

} // namespace sim::timer_regs
