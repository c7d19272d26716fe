// CAN1 and the audio output as the board wires them.
//
//   bxCAN (0x40006400) -> the board's CAN transceiver on PB8 (CANRX) and
//     PB9 (CANTX): AFIO_MAPR.CAN_REMAP = 10. With the default pins (PA11,
//     PA12: the USB connector's D-/D+ on this board) or PD0/PD1 the node's
//     frames reach no transceiver; nor do they while PB9 is not an
//     alternate-function output. Such a frame is a bit error at its start
//     of frame, as on the board (the node reads back a recessive bus), and
//     the cause is reported once. Loop back modes need no pins. Beyond the
//     transceiver: the simulated peer (CanPeer), present or not.
//   I2S2 (SPI2, 0x40003800) -> the audio DAC: WS PB12, CK PB13, SD PB15, MCK
//     PC6. Its clock is SYSCLK (high-density line), as is I2S3's (SPI3,
//     wired to nothing). Frames go to the
//     observers of on_audio while SD, CK and WS are alternate-function
//     outputs; otherwise the DAC hears nothing and that is reported once.
#include "sim/board/board.h"

namespace sim {

void Board::wire_can_and_audio() {
    install("CAN", can_);
    can_.attach(&can_peer_);
    can_.pclk_hz = [this] { return rcc_.frequencies().pclk1; };
    can_.tx_connected = [this] {
        const unsigned remap = (afio_.state().mapr >> 13) & 3;
        std::string why;
        if (remap != 2)
            why = std::string("CAN_REMAP = ") +
                  (remap == 0   ? "00 puts CANTX on PA12"
                   : remap == 3 ? "11 puts CANTX on PD1"
                                : "01 (reserved) leaves CANTX on PA12") +
                  "; the board's transceiver is on PB8/PB9 (CAN_REMAP = 10)";
        else if (!is_alternate_output(gpio('B').pin_mode(9)))
            why = "CANTX (PB9) is not an alternate-function output";
        if (why.empty())
            return true;
        if (why != can_pin_told_) {
            can_pin_told_ = why;
            diag_.guest_error("CAN: " + why + ": the frame reaches no transceiver (bit error)");
        }
        return false;
    };
    can_.on_bus_frame = [this](Picoseconds t, const CanFrame& f, bool from_node) {
        for (auto& o : can_observers_)
            o(t, f, from_node);
    };

    // I2S2 and I2S3 are clocked from SYSCLK; only I2S2 reaches the DAC.
    for (size_t n : {size_t{1}, size_t{2}})
        spi_[n]->i2s_clock_hz = [this] { return rcc_.frequencies().sysclk; };
    Spi& i2s = *spi_[1];
    i2s.on_audio_frame = [this](Picoseconds t, const I2sFormat& fmt, const int32_t* samples,
                                unsigned count) {
        Gpio& b = gpio('B');
        if (!is_alternate_output(b.pin_mode(12)) || !is_alternate_output(b.pin_mode(13)) ||
            !is_alternate_output(b.pin_mode(15))) {
            if (!audio_pins_told_) {
                audio_pins_told_ = true;
                diag_.guest_error("I2S2: WS (PB12), CK (PB13) and SD (PB15) must be "
                                  "alternate-function outputs: the audio DAC hears nothing");
            }
            return;
        }
        for (auto& o : audio_observers_)
            o(t, fmt, samples, count);
    };
}

void Board::on_can_frame(std::function<void(Picoseconds, const CanFrame&, bool)> observer) {
    can_observers_.push_back(std::move(observer));
}

void Board::on_audio(
    std::function<void(Picoseconds, const I2sFormat&, const int32_t*, unsigned)> observer) {
    audio_observers_.push_back(std::move(observer));
}

} // namespace sim
