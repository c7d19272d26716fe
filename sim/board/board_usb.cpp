// The USB device port as the board wires it: the peripheral's registers at
// 0x40005C00 and its packet memory at 0x40006000 (the chip's "USB/CAN SRAM"
// row, which the model serves whole), its 48 MHz clock from the RCC, its
// wake-up on EXTI line 18, and the board's USB connector.
//
// The connector's D+ pull-up (1.5 kOhm to 3.3 V) is switched by a
// transistor from PB14 (USB_DISCONNECT on the schematic): while PB14 is
// driven low the pull-up is on and the host sees a full-speed device; PB14
// high, floating or an input leaves D+ without it, and the host sees
// nothing. The host (usb_host.h) lives on the board's clock; its CDC-ACM
// port is serial port kUsbSerialPort.
#include "sim/board/board.h"

namespace sim {

namespace {
constexpr char kPullupPort = 'B';
constexpr int kPullupPin = 14;
constexpr int kWakeupLine = 18; // EXTI
} // namespace

void Board::wire_usb() {
    install("USB", usb_);
    install("USB/CAN SRAM", usb_.pma(), true);
    usb_.clock_hz = [this] { return rcc_.usb_clock(); };
    usb_.wakeup_output().connect([this](bool high) { exti_.set_input(kWakeupLine, high); });
    usb_host_ = std::make_unique<UsbHost>(machine_.clock(), usb_);
    usb_host_->on_cdc_rx = [this](Picoseconds t, uint8_t c) {
        for (auto& o : serial_observers_[kUsbSerialPort])
            o(t, c);
    };
    usb_.on_remote_wakeup = [this] { usb_host_->suspend(false); };
    gpio(kPullupPort).on_output_change =
        [this, chained = gpio(kPullupPort).on_output_change](uint16_t changed) {
            if (chained)
                chained(changed);
            if (changed & (1u << kPullupPin))
                usb_host_->set_pullup(gpio(kPullupPort).level(kPullupPin) == PinLevel::Low);
        };
}

} // namespace sim
