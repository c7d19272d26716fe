// The STM3210E-EVAL board: the one place that knows base addresses, clock
// gates, interrupt numbers and what is wired to what.
//
//   RCC 0x40021000, FLASH 0x40022000, AFIO 0x40010000, GPIOA..G 0x40010800 +
//   0x400 * n, I2C1 0x40005400, I2C2 0x40005800, DMA1 0x40020000, DMA2
//   0x40020400, FSMC registers 0xA0000000, FSMC bank 1 0x60000000.
//   FSMC bank 1 region 4 (NE4, 0x6C000000) -> the TFT panel's controller, its
//     register select on FSMC A0.
//   PF6..PF9 -> the four user LEDs LD1..LD4, lit while driven high.
//   I2C1 (PB6 SCL, PB7 SDA) -> the temperature sensor at address 0x48. PB7 is
//     also the FSMC's NADV output.
//   I2C2 (PB10 SCL, PB11 SDA) -> nothing: the bus idles high and no address
//     is acknowledged. Its drive shows on PB10/PB11 as an open-drain output.
//   DMA1 (7 channels), DMA2 (5 channels; channels 4 and 5 share one NVIC
//     input).
//   8 MHz crystal on OSC_IN/OSC_OUT (optional, for fault runs).
//   USART1 (PCLK2) and USART2, USART3, UART4, UART5 (PCLK1): serial ports
//     1..5 of on_serial_tx/serial_send. Their TX pins follow AFIO_MAPR:
//     USART1 PA9 (remap PB6), USART2 PA2 (PD5), USART3 PB10 (partial PC10,
//     full PD8), UART4 PC10, UART5 PC12; each frame shows on them bit by
//     bit (board_serial_lines.cpp).
//   EXTI lines 0..15 <- pin n of the port AFIO_EXTICR selects (the buttons:
//     WAKEUP PA0 -> line 0, KEY PG8 -> line 8, ...).
//   PC4 (ADC12_IN14) -> the potentiometer RV1's wiper, 0..3.3 V; VREF+ =
//     VDDA = 3.3 V. ADC1..3 at 0x40012400, 0x40012800, 0x40013C00, IWDG
//     0x40003000 (LSI, BoardOptions::lsi_hz), WWDG 0x40002C00.
//   FSMC bank 1 region 2 (NE2, 0x64000000) -> 16 MB NOR flash (M29W128 class).
//   FSMC bank 1 region 3 (NE3, 0x68000000) -> 1 MB SRAM (IS61WV51216 class).
//   SPI1 (PA5 SCK, PA6 MISO, PA7 MOSI; no remap) -> 8 MB serial flash (M25P64
//     class), its chip select on PB2 (a GPIO output, low = selected; a pin
//     that does not drive low leaves the part deselected).
//   SPI1..SPI3 NSS inputs: PA4, PB12, PA15.
//   TIM1..TIM8: their compare outputs on the pins AFIO_MAPR gives them, their
//     internal triggers wired to each other (board_timers.cpp).
//   bxCAN -> the CAN transceiver on PB8/PB9 (CAN_REMAP = 10) and the
//     simulated peer beyond it; I2S2 (SPI2) -> the audio DAC
//     (board_can_audio.cpp).
//   USB 0x40005C00 with its packet memory at 0x40006000 (board_usb.cpp): the
//     device's D+ pull-up switched by PB14 (driven low: connected), the
//     board's USB connector to the simulated host (usb_host.h), whose
//     CDC-ACM port is serial port kUsbSerialPort ("USB"); the wake-up on
//     EXTI line 18.
//   The backup domain (board_backup.cpp): PWR 0x40007000 (DBP, the PVD on
//     EXTI line 16, the WKUP pin PA0), BKP 0x40006C00 (its tamper pin PC13 =
//     the TAMPER button), RTC 0x40002800 (alarm on EXTI line 17), the
//     32.768 kHz crystal X2 on OSC32_IN/OUT; CRC unit 0x40023000.
//
// Everything a user can vary (controller, crystal, faults) is a BoardOptions
// member, not a constant in a model.
//
// On-chip peripherals are installed from the chip's table (chip.h): their
// register window, their clock gate and reset bit, and their interrupt and
// DMA request lines all come from their row. The board's own parts are
// listed below (kButtons and the members of Board).
#pragma once

#include "sim/board/chip.h"
#include "sim/core/elf_image.h"
#include "sim/core/machine.h"
#include "sim/devices/can_peer.h"
#include "sim/devices/lcd_controller.h"
#include "sim/devices/lm75.h"
#include "sim/devices/nand_flash.h"
#include "sim/devices/nor_flash.h"
#include "sim/devices/picture.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/serial_flash.h"
#include "sim/devices/sram.h"
#include "sim/devices/usb_host.h"
#include "sim/output/screen_text.h"
#include "sim/periph/adc.h"
#include "sim/periph/afio.h"
#include "sim/periph/bkp.h"
#include "sim/periph/bxcan.h"
#include "sim/periph/crc.h"
#include "sim/periph/dac.h"
#include "sim/periph/dma.h"
#include "sim/periph/exti.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/fsmc.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/iwdg.h"
#include "sim/periph/pwr.h"
#include "sim/periph/rcc.h"
#include "sim/periph/rtc.h"
#include "sim/periph/sdio.h"
#include "sim/periph/spi.h"
#include "sim/periph/timer.h"
#include "sim/periph/usart.h"
#include "sim/periph/usb.h"
#include "sim/periph/wwdg.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct BoardOptions {
    PanelKind panel = PanelKind::Generic;
    uint16_t panel_id = 0x9325; // what the generic controller answers from register 0x00
    bool crystal = true;
    bool pll_locks = true;
    bool quiet = false; // no diagnostics on stderr (tests)
    // Every guest error and every use of an unmodelled feature ends the run
    // (Machine::Stop::Failed, the message in Machine::failure()); with
    // strict_reserved also every write of reserved bits.
    bool strict = false;
    bool strict_reserved = false;
    // Waiting loops are charged pass by pass instead of at once.
    bool fast_forward = true;
    // BKPT 0xAB calls served as semihosting (console, clocks, exit), as a
    // debug probe with semihosting on serves them.
    bool semihosting = false;
    Lm75Options sensor; // the temperature sensor on I2C1
    // The chip's LSI RC oscillator, which clocks the IWDG: 40 kHz typical,
    // 30..60 kHz over parts and temperature (datasheet).
    uint32_t lsi_hz = Iwdg::kLsiHz;
    // Files holding the contents of the NOR flash (16 MB) and the serial
    // flash (8 MB) between runs; empty: the part starts erased and nothing
    // is kept. load() reads them (a shorter file: the rest erased; a missing
    // file: all erased; a longer file: an error), finish() writes them back
    // if the firmware changed the part.
    std::string nor_image;
    std::string spi_flash_image;
    NorTiming nor_timing;
    SerialFlashTiming spi_flash_timing;
    // The microSD card: its image (empty: no card in the socket), whether it
    // is in the socket at power-on, and the card's kind and timing. Its size
    // is the image's; load() reads it (a missing or unreadable image is an
    // error), finish() writes it back if the firmware changed it.
    std::string sd_image;
    bool sd_inserted = true;
    SdCardOptions sd;
    // The NAND flash's image (pages of 512 + 16 bytes; see nand_flash.h),
    // kept as the NOR's is.
    std::string nand_image;
    NandTiming nand_timing;
};

// The board's push-buttons and the joystick's five contacts, as they are
// wired on the STM3210E-EVAL: WAKEUP pulls PA0 high when pressed (a
// pull-down holds it low otherwise); TAMPER, KEY and the joystick pull their
// pins low when pressed, against pull-ups on the board.
struct BoardButton {
    std::string_view name; // as users type it: wakeup, tamper, key, sel, up...
    char port;
    int pin;
    bool pressed_high;
};
inline constexpr BoardButton kButtons[] = {
    {"wakeup", 'A', 0, true}, {"tamper", 'C', 13, false}, {"key", 'G', 8, false},
    {"sel", 'G', 7, false},   {"up", 'G', 15, false},     {"down", 'D', 3, false},
    {"left", 'G', 14, false}, {"right", 'G', 13, false},
};

// One access on the panel bus, as the observers see it.
struct PanelAccess {
    Picoseconds time;
    bool write;
    bool rs; // false: index register, true: data
    uint16_t value;
};

class Board {
public:
    explicit Board(BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads an ELF image (and the memory images of the options) and resets
    // the board. On failure: false and a one-line error.
    bool load(const std::string& elf_path, std::string& error);
    // The same with an image read already (a .bin or .hex: raw_image.h).
    bool load(ElfImage image, std::string& error);
    // Power-on reset of the chip and the panel (the image stays loaded).
    void reset();

    const BoardOptions& options() const { return options_; }
    Machine& machine() { return machine_; }
    const Machine& machine() const { return machine_; }
    Diagnostics& diagnostics() { return diag_; }
    const ElfImage& image() const { return *image_; }
    VirtualClock& clock() { return machine_.clock(); }
    Picoseconds now() const { return machine_.clock().now(); }

    Rcc& rcc() { return rcc_; }
    FlashInterface& flash() { return flash_; }
    Gpio& gpio(char port) { return *gpio_[static_cast<size_t>(port - 'A')]; }
    Afio& afio() { return afio_; }
    Fsmc& fsmc() { return fsmc_; }
    LcdController& lcd() { return *lcd_; }
    I2c& i2c() { return i2c_; }
    Dma& dma() { return dma_; }
    I2c& i2c2() { return i2c2_; }
    Dma& dma2() { return dma2_; }
    Lm75& sensor() { return sensor_; }
    // USART1..3, UART4, UART5 as port 1..5 (throws std::out_of_range).
    Usart& usart(int port);
    Exti& exti() { return exti_; }
    Adc& adc(int n) { return n == 1 ? adc1_ : n == 2 ? adc2_ : adc3_; } // ADC1..3
    Iwdg& iwdg() { return iwdg_; }
    Wwdg& wwdg() { return wwdg_; }
    Pwr& pwr() { return pwr_; }
    Bkp& bkp() { return bkp_; }
    Rtc& rtc() { return rtc_; }
    Crc& crc() { return crc_; }
    Dac& dac() { return dac_; }
    Sram& sram() { return sram_; }
    NorFlash& nor() { return nor_; }
    SerialFlash& spi_flash() { return spi_flash_; }
    Sdio& sdio() { return sdio_; }
    SdCard& sd_card() { return sd_card_; }
    NandFlash& nand() { return nand_; }
    // Puts the card (the one of BoardOptions::sd_image) into the socket or
    // takes it out; an inserted card powers up fresh. False if there is no
    // card image.
    bool set_sd_inserted(bool inserted);
    bool sd_inserted() const { return sd_in_; }
    Spi& spi(int n) { return *spi_[static_cast<size_t>(n - 1)]; } // SPI1..SPI3
    Usb& usb() { return usb_; }
    UsbHost& usb_host() { return *usb_host_; }
    // The host's CDC-ACM port, as a serial port beside USART1..UART5.
    static constexpr int kUsbSerialPort = 7;
    // TIM1..TIM8 (n = 1..8).
    Timer& timer(int n) { return *timers_.at(static_cast<size_t>(n - 1)); }
    Bxcan& can() { return can_; }
    // The other node on the CAN bus (absent until set_present).
    CanPeer& can_peer() { return can_peer_; }
    // Every frame that ends on the CAN bus without error (end time, frame,
    // whether the board sent it), and every audio frame the DAC receives
    // from I2S2. They only look.
    void on_can_frame(std::function<void(Picoseconds, const CanFrame&, bool from_board)> observer);
    void on_audio(
        std::function<void(Picoseconds, const I2sFormat&, const int32_t* samples, unsigned count)>
            observer);

    // What a person looking at the board sees.
    Picture screen() const { return lcd_->view(); }
    // LD1..LD4 (PF6..PF9): true while lit.
    std::array<bool, 4> leds() const;

    // After the run ended (a lockup, --strict): the bytes the firmware already
    // handed to the USARTs (data and shift registers) leave at their baud
    // rate, for at most `limit` of virtual time. The core stays stopped;
    // DMA requests are not served and no reset happens meanwhile, so nothing
    // else the firmware started is finished. Returns when the last one left.
    Picoseconds drain_serial(Picoseconds limit);
    // The same once for the run's end at `ended` (the lockup's or the
    // failure's time): a second call for the same end does nothing.
    void drain_serial_once(Picoseconds ended, Picoseconds limit);
    Machine::Stop run_until(Picoseconds t) { return machine_.run_until(t); }
    Machine::Stop run_for(Picoseconds dt) { return machine_.run_until(now() + dt); }
    // Runs until the core reaches the function `name` (a breakpoint that is
    // removed again), or `limit` passes. True if it got there.
    bool run_to(const std::string& name, Picoseconds limit = 10 * kSecond);
    // Calls a firmware function by name with word arguments; the result is r0.
    // Nothing if it did not return within `limit`. Throws std::runtime_error
    // for an unknown symbol.
    std::optional<uint32_t> call(const std::string& name, const std::vector<uint32_t>& args = {},
                                 Picoseconds limit = 10 * kSecond);

    uint32_t address_of(const std::string& symbol) const;
    // One of the image's own fonts ("16x24", "12x12", "8x12", "8x8"), its
    // glyph table read out of flash by symbol, for reading text back off the
    // panel. Throws std::runtime_error if the name or the table is unknown.
    FontTable image_font(const std::string& name);
    uint32_t read_u32(uint32_t address) { return machine_.read32(address); }
    uint16_t read_u16(uint32_t address);
    uint8_t read_u8(uint32_t address);
    void write_u32(uint32_t address, uint32_t value);
    void write_u16(uint32_t address, uint16_t value);
    uint16_t read_u16(const std::string& symbol) { return read_u16(address_of(symbol)); }

    // Observers of the panel bus and the LED pins; they only look.
    void on_panel_access(std::function<void(const PanelAccess&)> observer);
    void on_leds(std::function<void(Picoseconds, const std::array<bool, 4>&)> observer);
    // The FSMC clock enable (RCC_AHBENR.FSMCEN), whenever it changes.
    void on_fsmc_clock(std::function<void(Picoseconds, bool)> observer);
    bool fsmc_clock() const { return last_fsmc_clock_; }
    // Ends the run's open records (an I2C transaction without STOP) and
    // saves the memory images of the options whose part the firmware
    // changed. False (with a one-line error) if an image cannot be written.
    bool finish(std::string* error = nullptr);
    // Puts a decorator (e.g. a bus logger) between the FSMC and the panel;
    // `make` receives the bus it must forward to.
    void insert_panel_bus(std::function<std::unique_ptr<PanelBus>(PanelBus& inner)> make);

    // --- What the world outside the chip does to the board ---
    // Presses or releases a button or joystick contact (kButtons, by name);
    // false for an unknown name.
    bool set_button(std::string_view name, bool pressed);
    bool button_pressed(std::string_view name) const;
    // Drives an input pin from outside the board (a wire on a header pin);
    // nullopt releases it (the board's own pull resistors take over again).
    void drive_pin(char port, int pin, std::optional<bool> level);
    // The level a logic analyser sees on a pin: what drives it, or what the
    // pin reads where nothing drives it.
    bool pin_high(char port, int pin) const;
    // Called whenever pins change level, with the port and the pins. The
    // bits a serial transmitter shifts out on its TX pin are the exception:
    // they would cost an event per edge, so they are sent only for a pin
    // that is watched (watch_pin) or that an EXTI line or a timer input
    // listens to. pin_high() and a read of GPIOx_IDR show them at any time.
    void on_pins(std::function<void(Picoseconds, char port, uint16_t changed)> observer);
    // An observer of on_pins wants every edge of the pin (a trace, a wait
    // for a level); each call with `watch` false takes one watch back.
    void watch_pin(char port, int pin, bool watch = true);
    // The potentiometer RV1 (PC4, ADC channel 14), 0 to 3.3 V.
    void set_pot_volts(double volts);
    double pot_volts() const { return pot_volts_; }
    // The voltage an ADC input sees on a pin: what the port drives on it
    // (0 or 3.3 V), else the potentiometer on PC4, else an external drive,
    // else the pull resistor; a pin nothing drives or pulls reads 0 V.
    double pin_volts(char port, int pin) const;
    // The serial ports USART1..3, UART4, UART5 (port 1..5): frames the
    // firmware transmits, as they finish on the TX pin (the time their stop
    // bits end; the data bits as sent, a parity bit in the top position),
    // and bytes to deliver to the receiver at its programmed baud rate and
    // format (queued until UE and RE are set, then one frame time each).
    // Port kUsbSerialPort is the host's CDC-ACM port: the bytes the device
    // sends on its bulk IN endpoint (the time the host took them), and bytes
    // the host sends it (queued until the port is bound). on_serial_tx
    // ignores another port outside 1..5; serial_send throws
    // std::out_of_range for one.
    void on_serial_tx(int port, std::function<void(Picoseconds, uint16_t frame)> observer);
    void serial_send(int port, const std::string& bytes);

    // --- Snapshots (board_snapshot.cpp; the file's format in snapshot.h) ---
    // The parts of this board that cannot be saved yet, by name ("" none):
    // a snapshot of the board, or a restore onto it, is refused naming them.
    std::vector<std::string> snapshot_blockers() const;
    // Hashes a snapshot is checked against: the loaded image's bytes, and
    // the options that decide which parts the board has and how they are
    // wired (not its timed inputs, the run's length or its outputs).
    uint64_t image_hash() const;
    uint64_t shape_hash() const;
    // The whole board now, between instructions; throws SnapshotError.
    SnapshotWriter save_snapshot() const;
    // Replaces the board's whole state with the snapshot's (the image stays
    // loaded; `in` was checked against the hashes). Throws SnapshotError.
    void restore_snapshot(SnapshotReader& in);
    // A part outside the board whose events are on the board's clock (the
    // run's timed inputs): saved in its own section after the board's, and
    // restored before the clock's queue is checked. Null: none.
    void set_outside_part(std::string name, SnapshotPart* part) {
        outside_name_ = std::move(name);
        outside_ = part;
    }

    // --- Resets of the chip ---
    // A system reset (a watchdog running out, SYSRESETREQ): every peripheral
    // and the core reset, RAM kept, the RCC_CSR flag of the cause set (and
    // PINRSTF: the chip drives its NRST pin low for every internal reset);
    // the run goes on from the reset vector. The panel and the sensor are
    // parts of the board and keep their state.
    enum class ResetCause { Software, IndependentWatchdog, WindowWatchdog };
    void system_reset(ResetCause cause);
    struct ResetRecord {
        Picoseconds time;
        std::string cause;
        uint64_t number = 0; // from 0, in the order of the run's resets
    };
    // The run's resets, in bounded memory (a program that resets itself at
    // every boot resets millions of times): all of them counted by cause,
    // the first and the last kResetsKept kept with their times, in order.
    static constexpr size_t kResetsKept = 8;
    const std::vector<ResetRecord>& resets() const { return resets_; }
    uint64_t reset_count() const { return reset_count_; }
    const std::vector<std::pair<std::string, uint64_t>>& reset_counts() const {
        return reset_counts_;
    }

    // The chip's peripheral `name` (a row of chip.h) is served by `model`:
    // its window is mapped, its RCC reset bit resets it, its interrupt and
    // DMA request lines are wired to the NVIC and the DMA controllers. With
    // `gates_itself` the model handles its clock being off on its own;
    // otherwise the board refuses accesses while the RCC clock bit is 0
    // (reads 0, writes dropped, a guest error), as an unclocked APB
    // peripheral behaves.
    void install(std::string_view name, Peripheral& model, bool gates_itself = false);
    // The model installed for a chip peripheral, or nullptr.
    Peripheral* model(std::string_view name) const;
    // True while the RCC clock enable of the chip peripheral is set (always
    // for one without an enable bit).
    bool clocked(const ChipPeripheral& row) const;

private:
    class PanelTap;
    class FlashTap;
    class RccTap;
    class ClockGate;
    class Spi1Wire;
    struct Installed {
        const ChipPeripheral* row;
        Peripheral* model;
        std::unique_ptr<ClockGate> gate;
    };
    std::vector<std::pair<std::string, const SnapshotPart*>> devices() const;
    std::string outside_name_;
    SnapshotPart* outside_ = nullptr;
    void save_wiring(SnapshotWriter& out) const;
    void restore_wiring(SnapshotReader& in);
    void wire();
    void wire_lines(Installed& slot);
    void set_irq_source(int irq, size_t source, bool level);
    void set_dma_source(int controller, int channel, size_t source, bool level);
    std::string name_unserved(uint32_t address) const;

    BoardOptions options_;
    Diagnostics diag_;
    Machine machine_;
    Rcc rcc_;
    FlashInterface flash_;
    std::unique_ptr<FlashTap> flash_tap_;
    std::unique_ptr<RccTap> rcc_tap_;
    std::array<std::unique_ptr<Gpio>, 7> gpio_;
    Afio afio_;
    Fsmc fsmc_;
    I2c i2c_;
    Dma dma_;
    Exti exti_{&diag_};
    std::array<std::unique_ptr<Usart>, 5> usart_;
    bool draining_ = false; // drain_serial: no DMA service, no reset
    std::optional<Picoseconds> drained_for_;
    // Per serial port: the TX pin the transmitter drives now (port letter
    // and pin), port 0 = none.
    std::array<std::pair<char, int>, 5> tx_pin_{};
    void route_tx_pin(int port);
    // The TX lines' frames on their pins (board_serial_lines.cpp): how the
    // edges of the frame in progress reach the board — not at all (a read
    // of the pin computes its level), as events that only keep IDR a stable
    // read while the firmware polls it, to the watchers of on_pins, or
    // through the port, for an EXTI line or a timer input on the pin.
    enum class TxEdges : uint8_t { None, Readers, Watchers, Port };
    std::array<TxEdges, 5> tx_edges_{};
    std::array<bool, 5> tx_level_{true, true, true, true, true}; // as the port was told
    std::array<std::array<uint16_t, 16>, 7> pin_watches_{};
    void wire_serial_lines();
    bool tx_frame_started(int port);
    void tx_line_changed(int port, Picoseconds at, bool high);
    void refresh_tx_watch(int port);
    bool pin_listened(char port, int pin) const;
    Gpio::LiveDrive live_tx_pins(size_t gpio_index, bool reading);
    void route_exti_inputs();
    I2c i2c2_;
    Dma dma2_;
    Lm75 sensor_;
    Adc adc1_{1, machine_.clock(), &diag_};
    Adc adc2_{2, machine_.clock(), &diag_};
    Adc adc3_{3, machine_.clock(), &diag_};
    Iwdg iwdg_{machine_.clock(), &diag_, options_.lsi_hz};
    Wwdg wwdg_{machine_.clock(), &diag_};
    // The backup domain, the low-power modes and the CRC unit
    // (board_backup.cpp).
    Pwr pwr_{&diag_};
    Bkp bkp_{&diag_};
    Rtc rtc_{machine_.clock(), &diag_};
    Crc crc_{&diag_};
    Dac dac_{&diag_};
    void wire_backup_domain();
    void power_on_backup_domain();
    double adc_input(int adc, int channel);
    std::array<std::array<uint32_t, 16>, 3> adc_pin_modes_told_{}; // bit per PinMode
    void wire_analog_and_watchdogs();
    void wire_adc_triggers();
    void sync_adcs();
    std::unique_ptr<LcdController> lcd_;
    Sram sram_;
    NorFlash nor_;
    SerialFlash spi_flash_;
    std::array<std::unique_ptr<Spi>, 3> spi_;
    std::unique_ptr<Spi1Wire> spi1_wire_;
    void wire_memories();
    bool start(ElfImage image); // the image loaded: into flash, and reset
    bool load_memory_images(std::string& error);
    Bxcan can_{machine_.clock(), &diag_};
    CanPeer can_peer_;
    std::string can_pin_told_;
    bool audio_pins_told_ = false;
    std::vector<std::function<void(Picoseconds, const CanFrame&, bool)>> can_observers_;
    std::vector<std::function<void(Picoseconds, const I2sFormat&, const int32_t*, unsigned)>>
        audio_observers_;
    void wire_can_and_audio();
    // The SD card and its socket (board_storage.cpp).
    Sdio sdio_{machine_.clock(), &diag_};
    SdCard sd_card_{machine_.clock(), &diag_, options_.sd};
    bool sd_in_ = false;
    NandFlash nand_{machine_.clock(), &diag_, options_.nand_timing};
    void wire_storage();
    bool load_storage_images(std::string& error);
    bool save_storage_images(std::string& error);
    void power_on_storage();
    void apply_storage_inputs();
    void release_storage_input(char port, int pin);
    std::unique_ptr<PanelTap> tap_;
    std::vector<std::unique_ptr<PanelBus>> panel_decorators_;
    std::optional<ElfImage> image_;
    std::vector<std::function<void(Picoseconds, const std::array<bool, 4>&)>> led_observers_;
    std::array<bool, 4> last_leds_{};
    std::vector<std::function<void(Picoseconds, bool)>> fsmc_clock_observers_;
    bool last_fsmc_clock_ = false;
    std::vector<Installed> installed_;
    std::vector<std::function<void(Picoseconds, char, uint16_t)>> pin_observers_;
    std::vector<std::vector<std::function<void(Picoseconds, uint16_t)>>> serial_observers_ =
        std::vector<std::vector<std::function<void(Picoseconds, uint16_t)>>>(kUsbSerialPort + 1);
    // The USB device and the host on its cable (board_usb.cpp).
    Usb usb_{machine_.clock(), &diag_};
    std::unique_ptr<UsbHost> usb_host_;
    void wire_usb();
    std::array<uint16_t, 7> pressed_{}; // per port: pins a pressed button holds
    double pot_volts_ = 1.65;
    std::vector<ResetRecord> resets_;
    uint64_t reset_count_ = 0;
    std::vector<std::pair<std::string, uint64_t>> reset_counts_;
    void apply_board_inputs();
    void do_system_reset(ResetCause cause);
    void reset_chip(const std::string& name, uint32_t csr_flags, bool keep_ram);
    // Stop and Standby (board_backup.cpp, with the PWR).
    bool standby_ = false;
    Machine::DeepSleep enter_deep_sleep();
    void wake_from_standby(const std::string& why);
    // Lines that share an NVIC input or a DMA channel are ORed: the set of
    // sources (line numbers in wiring order) that hold each one high.
    std::array<std::vector<size_t>, kIrqLines> irq_high_;
    std::array<std::array<std::vector<size_t>, 8>, 3> dma_high_;
    size_t next_source_ = 0;

    // The timers (board_timers.cpp): their clocks, their trigger wiring, and
    // their outputs on the pins AFIO_MAPR assigns them.
    struct TimerPin {
        char port;
        int pin;
        bool operator==(const TimerPin&) const = default;
    };
    std::array<std::unique_ptr<Timer>, 8> timers_; // TIM1..TIM8
    // The pin each timer output drives now (nothing while not driven).
    std::array<std::array<std::optional<TimerPin>, Timer::kOutputs>, 8> timer_driven_{};
    void wire_timers();
    void refresh_timer_clocks();
    std::optional<TimerPin> timer_pin(int n, int output) const;
    void timer_output(int n, int output, std::optional<bool> level,
                      std::optional<Picoseconds> at = std::nullopt);
    // When a pin changed, for its observers: a timer output's own time (a
    // timer brought up to date by a register access finds its edges in the
    // past), else the time the event that changed it was due, which can be a
    // little before the CPU's clock when the core ran on to the end of its
    // block.
    Picoseconds pin_change_time() const {
        return pin_time_ ? *pin_time_ : machine_.clock().event_now();
    }
    std::optional<Picoseconds> pin_time_;
    void timer_pins_remapped();
    void drive_timer_pin(const TimerPin& pin);
};

} // namespace sim
