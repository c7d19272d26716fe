#include "sim/board/board.h"
#include "sim/core/hex.h"
#include "sim/devices/memory_image.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {
// Clock-enable and reset bits (RM0008, RCC_AHBENR / APB2ENR / APB1ENR).
constexpr uint32_t kAhbDma1 = 1u << 0;
constexpr uint32_t kAhbFsmc = 1u << 8;
constexpr uint32_t kApb2Afio = 1u << 0;
constexpr uint32_t kApb2GpioA = 1u << 2; // GPIOB..G follow at bits 3..8
constexpr uint32_t kApb1I2c1 = 1u << 21;
constexpr uint32_t kGpioBase = 0x40010800;
constexpr uint32_t kPanelRegion = 4; // NE4
constexpr int kFirstLedPin = 6;      // PF6..PF9

// The serial ports: chip table name, and the TX pin for each AFIO_MAPR remap
// value (RM0008, "USART remapping"; USART3_REMAP 10 is reserved and leaves
// the default pins).
struct SerialPort {
    const char* name;
    Usart::Kind kind;
    bool has_dma;
    std::pair<char, int> tx[4];
};
constexpr SerialPort kSerialPorts[5] = {
    {"USART1", Usart::Kind::Usart, true, {{'A', 9}, {'B', 6}, {'A', 9}, {'A', 9}}},
    {"USART2", Usart::Kind::Usart, true, {{'A', 2}, {'D', 5}, {'A', 2}, {'A', 2}}},
    {"USART3", Usart::Kind::Usart, true, {{'B', 10}, {'C', 10}, {'B', 10}, {'D', 8}}},
    {"UART4", Usart::Kind::Uart, true, {{'C', 10}, {'C', 10}, {'C', 10}, {'C', 10}}},
    {"UART5", Usart::Kind::Uart, false, {{'C', 12}, {'C', 12}, {'C', 12}, {'C', 12}}},
};
constexpr int kI2c2Scl = 10;       // PB10
constexpr int kI2c2Sda = 11;       // PB11
constexpr int kNorRegion = 2;      // NE2
constexpr int kSramRegion = 3;     // NE3
constexpr int kFlashSelectPin = 2; // PB2, the serial flash's S#
} // namespace

// Sits between the FSMC and the panel controller and tells the observers of
// every bus cycle, stamped with virtual time.
class Board::PanelTap : public PanelBus {
public:
    PanelTap(PanelBus& inner, VirtualClock& clock) : inner_(&inner), clock_(clock) {}
    void set_inner(PanelBus& inner) { inner_ = &inner; }
    void bus_write(bool rs, uint16_t value) override {
        for (auto& o : observers)
            o(PanelAccess{clock_.now(), true, rs, value});
        inner_->bus_write(rs, value);
    }
    uint16_t bus_read(bool rs) override {
        const uint16_t v = inner_->bus_read(rs);
        for (auto& o : observers)
            o(PanelAccess{clock_.now(), false, rs, v});
        return v;
    }
    std::vector<std::function<void(const PanelAccess&)>> observers;

private:
    PanelBus* inner_;
    VirtualClock& clock_;
};

// Forwards to the flash interface and hands its timing to the CPU's cost
// model whenever ACR may have changed.
class Board::FlashTap : public Peripheral {
public:
    FlashTap(FlashInterface& flash, Machine& machine) : flash_(flash), machine_(machine) {}
    const char* name() const override { return flash_.name(); }
    uint32_t read(uint32_t offset, unsigned size) override { return flash_.read(offset, size); }
    bool stable_read(uint32_t offset) const override { return flash_.stable_read(offset); }
    void write(uint32_t offset, unsigned size, uint32_t value) override {
        flash_.write(offset, size, value);
        sync();
    }
    Line* irq_line(std::string_view role) override { return flash_.irq_line(role); }
    bool snapshot_supported() const override { return flash_.snapshot_supported(); }
    void save(SnapshotWriter& out) const override { flash_.save(out); }
    void restore(SnapshotReader& in) override { flash_.restore(in); }
    void sync() { machine_.set_flash_timing(flash_.wait_states(), flash_.prefetch_enabled()); }

private:
    FlashInterface& flash_;
    Machine& machine_;
};

// Forwards to the clock controller and tells the board when the FSMC clock
// enable may have changed: while it is on, PB7 belongs to the FSMC (NADV) and
// I2C1 loses its data line.
class Board::RccTap : public Peripheral {
public:
    RccTap(Rcc& rcc, std::function<void()> after_write)
        : rcc_(rcc), after_(std::move(after_write)) {}
    const char* name() const override { return rcc_.name(); }
    uint32_t read(uint32_t offset, unsigned size) override { return rcc_.read(offset, size); }
    bool stable_read(uint32_t offset) const override { return rcc_.stable_read(offset); }
    bool snapshot_supported() const override { return rcc_.snapshot_supported(); }
    void save(SnapshotWriter& out) const override { rcc_.save(out); }
    void restore(SnapshotReader& in) override { rcc_.restore(in); }
    void write(uint32_t offset, unsigned size, uint32_t value) override {
        rcc_.write(offset, size, value);
        after_();
    }

private:
    Rcc& rcc_;
    std::function<void()> after_;
};

// Stands in front of a model whose clock the board gates: while the RCC
// enable bit is 0, or the reset bit holds the peripheral in reset, the APB
// bridge gets no answer from it: reads give 0 and writes are lost.
class Board::ClockGate : public Peripheral {
public:
    ClockGate(Board& board, const ChipPeripheral& row, Peripheral& inner)
        : board_(board), row_(row), inner_(inner) {}
    const char* name() const override { return inner_.name(); }
    uint32_t read(uint32_t offset, unsigned size) override {
        if (!open("read at", offset, "reads 0"))
            return 0;
        return inner_.read(offset, size);
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override {
        if (open("write to", offset, "ignored"))
            inner_.write(offset, size, value);
    }
    unsigned access_cycles(uint32_t offset, bool is_write) const override {
        return inner_.access_cycles(offset, is_write);
    }
    bool stable_read(uint32_t offset) const override {
        return board_.clocked(row_) &&
               !(row_.reset_bit >= 0 &&
                 board_.rcc_.in_reset(row_.bus == Bus::Apb1 ? 1 : 2, 1u << row_.reset_bit)) &&
               inner_.stable_read(offset);
    }
    uint32_t peek(uint32_t offset, unsigned size) override { return inner_.peek(offset, size); }

private:
    bool open(const char* what, uint32_t offset, const char* effect) {
        const char* reg = row_.bus == Bus::Ahb    ? "AHBENR"
                          : row_.bus == Bus::Apb1 ? "APB1ENR"
                                                  : "APB2ENR";
        if (!board_.clocked(row_)) {
            board_.diag_.guest_error(std::string(row_.name) + ": " + what + " offset " +
                                     hex(offset, 3) + " while its clock is off (RCC_" + reg +
                                     " bit " + std::to_string(row_.clock_bit) + " is 0; " + effect +
                                     ")");
            return false;
        }
        if (row_.reset_bit >= 0 &&
            board_.rcc_.in_reset(row_.bus == Bus::Apb1 ? 1 : 2, 1u << row_.reset_bit)) {
            board_.diag_.guest_error(std::string(row_.name) + ": " + what + " offset " +
                                     hex(offset, 3) + " while RCC holds it in reset (" + effect +
                                     ")");
            return false;
        }
        return true;
    }

    Board& board_;
    const ChipPeripheral& row_;
    Peripheral& inner_;
};

// SPI1's pins as the board wires them to the serial flash: PA5 SCK, PA6
// MISO, PA7 MOSI (AFIO_MAPR.SPI1_REMAP = 0). A frame reaches the part only
// if SCK and MOSI are alternate-function outputs; the master reads MISO
// through PA6, which must be an input or an alternate-function pin (in
// master mode the SPI does not drive MISO, so an AF setting leaves it an
// input). Anything else is the firmware's mistake and is reported.
class Board::Spi1Wire : public SpiDevice {
public:
    explicit Spi1Wire(Board& board) : b_(board) {}
    SpiReply exchange(const SpiFrame& frame) override {
        if (b_.afio_.state().mapr & 1) {
            b_.diag_.guest_error("SPI1 is remapped to PA15/PB3..PB5 (AFIO_MAPR.SPI1_REMAP = 1): "
                                 "the serial flash on PA5..PA7 sees nothing");
            return {};
        }
        Gpio& a = b_.gpio('A');
        const PinMode sck = a.pin_mode(5), mosi = a.pin_mode(7), miso = a.pin_mode(6);
        if (!is_alternate_output(sck) || !is_alternate_output(mosi)) {
            b_.diag_.guest_error(std::string("SPI1: SCK (PA5, ") + to_string(sck) +
                                 ") and MOSI (PA7, " + to_string(mosi) +
                                 ") must be alternate-function outputs: the serial flash sees "
                                 "no frame");
            return {};
        }
        SpiReply reply = b_.spi_flash_.exchange(frame);
        if (miso == PinMode::OutputPushPull || miso == PinMode::OutputOpenDrain ||
            miso == PinMode::InputAnalog) {
            b_.diag_.guest_error(std::string("SPI1: MISO (PA6) is ") + to_string(miso) +
                                 ": the master does not read the serial flash");
            // The input stage reads the pin's own drive, or 0 when analog.
            const bool high = miso != PinMode::InputAnalog && a.level(6) != PinLevel::Low;
            return {static_cast<uint16_t>(high ? 0xFFFF : 0), 0xFFFF};
        }
        return reply;
    }

private:
    Board& b_;
};

Board::Board(BoardOptions options)
    : options_(options), machine_(diag_),
      rcc_(machine_.clock(), &diag_, RccOptions{options.crystal, options.pll_locks}),
      flash_(machine_.clock(), &diag_), afio_(&diag_), fsmc_(&diag_),
      i2c_(machine_.clock(), &diag_), dma_(machine_, &diag_),
      i2c2_(machine_.clock(), &diag_, "I2C2"), dma2_(machine_, &diag_, "DMA2", 5),
      sensor_(machine_.clock(), options.sensor), nor_(machine_.clock(), &diag_, options.nor_timing),
      spi_flash_(machine_.clock(), &diag_, options.spi_flash_timing) {
    diag_.set_quiet(options.quiet);
    diag_.set_time_source([this] { return machine_.clock().now(); });
    flash_tap_ = std::make_unique<FlashTap>(flash_, machine_);
    // The flash interface programs and erases the machine's copy of the
    // flash, and CPU stores into the flash go to it. An erase started from a
    // register write changes the memory at the end of that instruction,
    // outside the translated block that is running.
    flash_.read_memory = [this](uint32_t offset) { return machine_.flash_halfword(offset); };
    flash_.write_memory = [this](uint32_t offset, const uint8_t* bytes, uint32_t length) {
        machine_.at_boundary([this, offset, data = std::vector<uint8_t>(bytes, bytes + length)] {
            machine_.write_flash(offset, data.data(), static_cast<uint32_t>(data.size()));
        });
    };
    machine_.on_flash_store = [this](uint32_t offset, unsigned size, uint32_t value) {
        return flash_.cpu_store(offset, size, value);
    };
    rcc_tap_ = std::make_unique<RccTap>(rcc_, [this] {
        wwdg_.clock_changed(); // WWDGEN or its reset bit may have changed
        for (int n = 1; n <= 3; ++n)
            adc(n).clock_changed(); // ADCPRE or PPRE2 may have changed
        refresh_timer_clocks();     // an enable or reset bit may have changed
        const bool on = rcc_.ahb_enabled(kAhbFsmc);
        if (on == last_fsmc_clock_)
            return;
        last_fsmc_clock_ = on;
        i2c_.refresh_lines();
        for (auto& o : fsmc_clock_observers_)
            o(now(), on);
    });
    for (size_t i = 0; i < gpio_.size(); ++i)
        gpio_[i] = std::make_unique<Gpio>(std::string("GPIO") + static_cast<char>('A' + i), &diag_);
    for (size_t i = 0; i < usart_.size(); ++i)
        usart_[i] = std::make_unique<Usart>(kSerialPorts[i].name, kSerialPorts[i].kind,
                                            kSerialPorts[i].has_dma, machine_.clock(), &diag_);
    lcd_ = LcdController::make(options.panel, options.panel_id, &diag_);
    tap_ = std::make_unique<PanelTap>(*lcd_, machine_.clock());
    for (size_t i = 0; i < spi_.size(); ++i)
        spi_[i] = std::make_unique<Spi>("SPI" + std::to_string(i + 1), machine_.clock(), &diag_);
    wire();
    wire_memories();
    wire_can_and_audio();
    wire_storage();
}

Board::~Board() = default;

namespace {
const BoardButton* find_button(std::string_view name) {
    for (const auto& b : kButtons)
        if (b.name == name)
            return &b;
    return nullptr;
}
} // namespace

// The board's pull resistors hold every button pin at its released level
// (WAKEUP low, the others high); a pressed button drives the other level.
void Board::apply_board_inputs() {
    for (const auto& b : kButtons) {
        const bool pressed = pressed_[static_cast<size_t>(b.port - 'A')] & (1u << b.pin);
        gpio(b.port).set_input(b.pin, pressed ? b.pressed_high : !b.pressed_high);
    }
    apply_storage_inputs();
}

bool Board::set_button(std::string_view name, bool pressed) {
    const BoardButton* b = find_button(name);
    if (!b)
        return false;
    sync_adcs();
    auto& mask = pressed_[static_cast<size_t>(b->port - 'A')];
    const uint16_t bit = static_cast<uint16_t>(1u << b->pin);
    mask = static_cast<uint16_t>(pressed ? (mask | bit) : (mask & ~bit));
    gpio(b->port).set_input(b->pin, pressed ? b->pressed_high : !b->pressed_high);
    machine_.wake();
    return true;
}

bool Board::button_pressed(std::string_view name) const {
    const BoardButton* b = find_button(name);
    return b && (pressed_[static_cast<size_t>(b->port - 'A')] & (1u << b->pin));
}

void Board::drive_pin(char port, int pin, std::optional<bool> level) {
    sync_adcs();
    if (level) {
        gpio(port).set_input(pin, *level);
    } else {
        gpio(port).release_input(pin);
        for (const auto& b : kButtons)
            if (b.port == port && b.pin == pin)
                apply_board_inputs();
        release_storage_input(port, pin);
    }
    machine_.wake();
}

bool Board::pin_high(char port, int pin) const {
    const Gpio& g = *gpio_[static_cast<size_t>(port - 'A')];
    const PinLevel l = g.level_now(pin);
    if (l != PinLevel::HiZ)
        return l == PinLevel::High;
    return (g.idr_now() >> pin) & 1;
}

void Board::on_pins(std::function<void(Picoseconds, char, uint16_t)> observer) {
    pin_observers_.push_back(std::move(observer));
}

void Board::set_pot_volts(double volts) {
    sync_adcs();
    pot_volts_ = volts;
}

void Board::on_serial_tx(int port, std::function<void(Picoseconds, uint16_t)> observer) {
    if ((port >= 1 && port <= 5) || port == kUsbSerialPort)
        serial_observers_[static_cast<size_t>(port)].push_back(std::move(observer));
}

void Board::serial_send(int port, const std::string& bytes) {
    if (port == kUsbSerialPort) {
        usb_host_->cdc_send(bytes);
        return;
    }
    Usart& u = usart(port);
    for (const char c : bytes)
        u.receive(static_cast<uint8_t>(c));
    machine_.wake();
}

Usart& Board::usart(int port) {
    if (port < 1 || port > 5)
        throw std::out_of_range("no serial port " + std::to_string(port) + " (1..5)");
    return *usart_[static_cast<size_t>(port - 1)];
}

// The transmitter of serial port `port` drives its TX pin (the one AFIO_MAPR
// selects) while it is enabled; a remap moves the drive to the new pin.
void Board::route_tx_pin(int port) {
    const auto i = static_cast<size_t>(port - 1);
    std::pair<char, int> want{};
    if (usart_[i]->tx_pin_driven()) {
        const int remap = port <= 3 ? afio_.usart_remap(port) : 0;
        want = kSerialPorts[i].tx[remap];
    }
    if (want == tx_pin_[i])
        return;
    const auto old = tx_pin_[i];
    tx_pin_[i] = want;
    if (!want.first) {
        // Let go: the next drive starts from the idle level.
        tx_level_[i] = true;
        if (tx_edges_[i] != TxEdges::None)
            usart_[i]->want_tx_edges(false);
        tx_edges_[i] = TxEdges::None;
    }
    if (old.first)
        gpio(old.first).release_alternate_output(old.second);
    if (want.first)
        gpio(want.first).set_alternate_output(want.second, tx_level_[i]);
    refresh_tx_watch(port);
}

// EXTI line n follows pin n of the port AFIO_EXTICR selects. Changing the
// selection can make an edge, as the multiplexer's output changes on the
// chip; a reserved selection connects no pin and the line keeps its level.
void Board::route_exti_inputs() {
    for (int n = 0; n < 16; ++n)
        if (const int port = afio_.exti_port(n); port >= 0)
            exti_.set_input(n, (gpio_[static_cast<size_t>(port)]->idr() >> n) & 1);
}

void Board::system_reset(ResetCause cause) {
    if (draining_)
        return;
    machine_.at_boundary([this, cause] { do_system_reset(cause); });
}

void Board::do_system_reset(ResetCause cause) {
    uint32_t flag = rcc_bits::kSftRstf;
    const char* name = "software reset (SYSRESETREQ)";
    if (cause == ResetCause::IndependentWatchdog) {
        flag = rcc_bits::kIwdgRstf;
        name = "independent watchdog (IWDG)";
    } else if (cause == ResetCause::WindowWatchdog) {
        flag = rcc_bits::kWwdgRstf;
        name = "window watchdog (WWDG)";
    }
    reset_chip(name, flag | rcc_bits::kPinRstf, true);
}

void Board::reset_chip(const std::string& name, uint32_t csr_flags, bool keep_ram) {
    if (resets_.size() == 2 * kResetsKept)
        resets_.erase(resets_.begin() + kResetsKept); // the oldest of the last ones
    resets_.push_back({now(), name, reset_count_++});
    const auto counted = std::find_if(reset_counts_.begin(), reset_counts_.end(),
                                      [&](const auto& c) { return c.first == name; });
    if (counted == reset_counts_.end())
        reset_counts_.emplace_back(name, 1);
    else
        ++counted->second;
    // The slice ends here: a front end waiting for a reset sees it when it
    // happens.
    machine_.request_interrupt();
    standby_ = false;
    for (auto& i : installed_)
        if (i.model != rcc_tap_.get())
            i.model->reset();
    rcc_.system_reset(csr_flags);
    wwdg_.clock_changed();
    flash_.reset();
    flash_tap_->sync();
    fsmc_.reset();
    apply_board_inputs();
    machine_.clock().set_cpu_hz(rcc_.frequencies().hclk);
    if (image_)
        machine_.reset_core(keep_ram);
    machine_.wake();
}

void Board::install(std::string_view name, Peripheral& model, bool gates_itself) {
    const ChipPeripheral* row = chip_peripheral(name);
    if (!row)
        throw std::logic_error("no chip peripheral named " + std::string(name));
    Installed slot{row, &model, nullptr};
    Peripheral* served = &model;
    if (!gates_itself && row->clock_bit >= 0) {
        slot.gate = std::make_unique<ClockGate>(*this, *row, model);
        served = slot.gate.get();
    }
    machine_.attach(row->base, row->size, *served);
    installed_.push_back(std::move(slot));
    wire_lines(installed_.back());
}

Peripheral* Board::model(std::string_view name) const {
    for (const auto& i : installed_)
        if (i.row->name == name)
            return i.model;
    return nullptr;
}

bool Board::clocked(const ChipPeripheral& row) const {
    if (row.clock_bit < 0)
        return true;
    const uint32_t bit = 1u << row.clock_bit;
    switch (row.bus) {
    case Bus::Ahb:
        return rcc_.ahb_enabled(bit);
    case Bus::Apb1:
        return rcc_.apb1_enabled(bit);
    case Bus::Apb2:
        return rcc_.apb2_enabled(bit);
    case Bus::Core:
        return true;
    }
    return true;
}

// Every interrupt and DMA request line of the model goes where its row says.
// Several lines may share one NVIC input (ADC1 and ADC2) or one DMA channel
// (RM0008: the requests of a channel are ORed); the input is high while any
// of them is.
void Board::wire_lines(Installed& slot) {
    for (const auto& l : slot.row->irqs) {
        if (Line* line = slot.model->irq_line(l.role)) {
            const size_t source = next_source_++;
            const int irq = l.irq;
            line->connect([this, irq, source](bool level) { set_irq_source(irq, source, level); });
        }
    }
    for (const auto& d : slot.row->dma) {
        if (Line* line = slot.model->dma_line(d.name)) {
            const size_t source = next_source_++;
            const int controller = d.controller, channel = d.channel;
            line->connect([this, controller, channel, source](bool level) {
                set_dma_source(controller, channel, source, level);
            });
        }
    }
}

namespace {
// Adds or removes `source` from the set that holds a shared input high;
// true if the input's level changed.
bool update_sources(std::vector<size_t>& high, size_t source, bool level) {
    const auto it = std::find(high.begin(), high.end(), source);
    const bool was = !high.empty();
    if (level && it == high.end())
        high.push_back(source);
    else if (!level && it != high.end())
        high.erase(it);
    return was != !high.empty();
}
} // namespace

void Board::set_irq_source(int irq, size_t source, bool level) {
    if (irq < 0 || irq >= kIrqLines)
        return;
    auto& high = irq_high_[static_cast<size_t>(irq)];
    if (update_sources(high, source, level))
        machine_.scs().set_irq_line(irq, !high.empty());
}

void Board::set_dma_source(int controller, int channel, size_t source, bool level) {
    if (controller < 1 || controller > 2 || channel < 1 || channel > 7)
        return;
    auto& high = dma_high_[static_cast<size_t>(controller)][static_cast<size_t>(channel)];
    if (!update_sources(high, source, level) || draining_)
        return;
    (controller == 1 ? dma_ : dma2_).request(channel, !high.empty());
}

std::string Board::name_unserved(uint32_t address) const {
    if (const ChipPeripheral* row = chip_peripheral_at(address))
        return std::string(row->name) + " at " + hex8(row->base) + " is not modelled";
    return {};
}

void Board::wire() {
    machine_.set_fast_forward(options_.fast_forward);
    machine_.set_semihosting(options_.semihosting);
    machine_.set_address_namer([this](uint32_t a) { return name_unserved(a); });
    machine_.set_irq_namer([](int irq) { return std::string(irq_name(irq)); });
    if (options_.strict)
        machine_.on_fault = [this](const std::string& what) { machine_.fail("fault: " + what); };
    if (options_.strict)
        diag_.on_problem([this](Diagnostics::Kind kind, const std::string& text) {
            if (kind == Diagnostics::Kind::Reserved && !options_.strict_reserved)
                return false;
            machine_.fail(std::string(kind == Diagnostics::Kind::GuestError ? "guest error: "
                                      : kind == Diagnostics::Kind::Reserved
                                          ? "reserved bits written: "
                                          : "unmodelled feature used: ") +
                          text);
            return true;
        });
    install("RCC", *rcc_tap_, true);
    install("I2C1", i2c_);
    install("DMA1", dma_);
    install("EXTI", exti_);
    for (size_t i = 0; i < usart_.size(); ++i) {
        Usart& u = *usart_[i];
        install(kSerialPorts[i].name, u);
        u.bus_hz = [this, i] {
            const auto f = rcc_.frequencies();
            return i == 0 ? f.pclk2 : f.pclk1;
        };
        const int port = static_cast<int>(i) + 1;
        u.on_frame = [this, port](Picoseconds t, uint16_t frame) {
            for (auto& o : serial_observers_[static_cast<size_t>(port)])
                o(t, frame);
        };
        u.on_tx_pin = [this, port](bool) { route_tx_pin(port); };
    }
    afio_.on_mapr_change = [this] {
        for (int port = 1; port <= 3; ++port)
            route_tx_pin(port);
    };
    afio_.on_exticr_change = [this] { route_exti_inputs(); };
    exti_.on_event = [this](int) { machine_.signal_event(); };
    install("I2C2", i2c2_);
    install("DMA2", dma2_);
    install("FLASH", *flash_tap_, true);
    install("AFIO", afio_, true);
    for (size_t i = 0; i < gpio_.size(); ++i)
        install(std::string("GPIO") + static_cast<char>('A' + i), *gpio_[i], true);
    install("FSMC registers", fsmc_.registers(), true);
    install("FSMC bank 1", fsmc_.bank1(), true);

    rcc_.on_clock_change = [this](const ClockFrequencies& f) {
        machine_.clock().set_cpu_hz(f.hclk);
        flash_.check_clock(f.sysclk, f.hclk);
        wwdg_.clock_changed();
        refresh_timer_clocks();
        machine_.wake();
    };
    // A peripheral's reset bit going to 1 resets its model (it then stays
    // silent, through its clock gate, until the bit is cleared).
    rcc_.on_reset = [this](int bus, uint32_t bits) {
        const Bus b = bus == 1 ? Bus::Apb1 : Bus::Apb2;
        for (auto& i : installed_)
            if (i.row->bus == b && i.row->reset_bit >= 0 && (bits & (1u << i.row->reset_bit)))
                i.model->reset();
    };
    machine_.scs().on_reset_request = [this] { system_reset(ResetCause::Software); };
    rcc_.on_irq = [this](bool level) { set_irq_source(5, ~size_t{0}, level); };
    afio_.clock_enabled = [this] { return rcc_.apb2_enabled(kApb2Afio); };
    for (size_t i = 0; i < gpio_.size(); ++i) {
        const uint32_t bit = kApb2GpioA << i;
        gpio_[i]->clock_enabled = [this, bit] { return rcc_.apb2_enabled(bit); };
    }
    fsmc_.clock_enabled = [this] { return rcc_.ahb_enabled(kAhbFsmc); };
    fsmc_.set_clock_register(&rcc_.state().ahbenr, kAhbFsmc);
    // Without observers or loggers the FSMC talks to the controller
    // directly: every pixel goes this way.
    fsmc_.attach(kPanelRegion, lcd_.get());

    for (size_t i = 0; i < gpio_.size(); ++i) {
        const char port = static_cast<char>('A' + i);
        auto pins_changed = [this, port](uint16_t changed) {
            const Picoseconds at = pin_change_time();
            for (auto& o : pin_observers_)
                o(at, port, changed);
        };
        gpio_[i]->on_input_change = pins_changed;
        gpio_[i]->on_output_change = pins_changed;
    }
    auto leds_changed = [this, port_changed = gpio_[5]->on_output_change](uint16_t changed) {
        port_changed(changed);
        if (!(changed & (0xFu << kFirstLedPin)))
            return;
        const auto now_leds = leds();
        if (now_leds == last_leds_)
            return;
        last_leds_ = now_leds;
        const Picoseconds at = pin_change_time();
        for (auto& o : led_observers_)
            o(at, now_leds);
    };
    gpio('F').on_output_change = leds_changed;
    // Pins to the EXTI lines they are selected for, after the pin observers.
    for (size_t i = 0; i < gpio_.size(); ++i) {
        const int port = static_cast<int>(i);
        gpio_[i]->on_input_change = [this, port,
                                     chained = gpio_[i]->on_input_change](uint16_t changed) {
            if (chained)
                chained(changed);
            const uint16_t idr = gpio_[static_cast<size_t>(port)]->idr();
            for (int n = 0; n < 16; ++n)
                if (((changed >> n) & 1) && afio_.exti_port(n) == port)
                    exti_.set_input(n, (idr >> n) & 1);
        };
    }
    // I2C1 with the sensor; I2C2 with nothing on its bus. Their interrupt and
    // DMA request lines are wired from the chip table (install); the DMA
    // channel that serves each one's RX request tells it when one transfer
    // is left (LAST).
    i2c_.attach(sensor_);
    for (I2c* i2c : {&i2c_, &i2c2_}) {
        i2c->pclk1_hz = [this] { return rcc_.frequencies().pclk1; };
        for (const auto& d : chip_peripheral(i2c->name())->dma) {
            if (d.name != "RX")
                continue;
            Dma& dma = d.controller == 1 ? dma_ : dma2_;
            const int channel = d.channel;
            i2c->rx_dma_last = [&dma, channel] {
                return dma.enabled(channel) && dma.cndtr(channel) == 1;
            };
        }
    }
    i2c_.sda_taken_by_fsmc = [this] { return rcc_.ahb_enabled(kAhbFsmc); };
    i2c2_.on_drive = [this](bool scl_low, bool sda_low) {
        Gpio& port = gpio('B');
        for (const auto& [pin, low] :
             {std::pair{kI2c2Scl, scl_low}, std::pair{kI2c2Sda, sda_low}}) {
            if (low)
                port.set_alternate_output(pin, false);
            else
                port.release_alternate_output(pin);
        }
    };
    (void)kAhbDma1;
    wire_analog_and_watchdogs();
    wire_backup_domain();
    wire_timers();       // it adds to the GPIO hooks set above
    wire_serial_lines(); // and so does this, after the timers
    wire_usb();
}

namespace {
// The pins of ADC input channels 0..15 (datasheet pinout): ADC12_IN0..7 on
// PA0..PA7, IN8 and IN9 on PB0 and PB1, IN10..15 on PC0..PC5 (the
// potentiometer RV1 on PC4 is channel 14). ADC3 shares IN0..3 (PA0..PA3) and
// IN10..13 (PC0..PC3), has IN4..8 on PF6..PF10, and its IN9, IN14 and IN15
// are tied to VSS inside the chip.
struct AnalogPin {
    char port;
    int pin;
};
std::optional<AnalogPin> analog_pin(int adc, int channel) {
    if (channel < 0 || channel > 15)
        return std::nullopt;
    if (adc == 3) {
        if (channel <= 3)
            return AnalogPin{'A', channel};
        if (channel <= 8)
            return AnalogPin{'F', channel + 2};
        if (channel >= 10 && channel <= 13)
            return AnalogPin{'C', channel - 10};
        return std::nullopt;
    }
    if (channel <= 7)
        return AnalogPin{'A', channel};
    if (channel <= 9)
        return AnalogPin{'B', channel - 8};
    return AnalogPin{'C', channel - 10};
}
constexpr uint32_t kApb1Wwdg = 1u << 11;
} // namespace

// The converters, their clock and inputs, and the two watchdogs.
void Board::wire_analog_and_watchdogs() {
    install("ADC1", adc1_);
    install("ADC2", adc2_);
    install("ADC3", adc3_);
    install("IWDG", iwdg_);
    install("WWDG", wwdg_);
    for (int n = 1; n <= 3; ++n) {
        Adc& a = adc(n);
        a.adc_clock_hz = [this] { return rcc_.adc_clock(); };
        a.input = [this, n](int channel) { return adc_input(n, channel); };
    }
    // The die is taken to be at the temperature the board's sensor is given.
    adc1_.die_temperature_c = [this] {
        return sensor_.temperature_at(machine_.clock().event_now());
    };
    iwdg_.on_timeout = [this] { system_reset(ResetCause::IndependentWatchdog); };
    wwdg_.on_timeout = [this] { system_reset(ResetCause::WindowWatchdog); };
    wwdg_.pclk1_hz = [this] { return rcc_.frequencies().pclk1; };
    wwdg_.clock_enabled = [this] {
        return rcc_.apb1_enabled(kApb1Wwdg) && !rcc_.in_reset(1, kApb1Wwdg);
    };
    wwdg_.clock_changed();
}

// RM0008 asks for an ADC input pin to be in analog mode. The analog path is
// wired to the pad in every mode, so another mode still converts the pin's
// voltage here (a pull resistor or the port's own output then sets it); the
// firmware is told once per pin and mode.
double Board::adc_input(int adc, int channel) {
    const auto p = analog_pin(adc, channel);
    if (!p)
        return 0.0; // tied to VSS
    const PinMode mode = gpio(p->port).pin_mode(p->pin);
    // Told once per converter, channel and mode (this runs per conversion).
    uint32_t& told =
        adc_pin_modes_told_[static_cast<size_t>(adc - 1)][static_cast<size_t>(channel)];
    const uint32_t bit = 1u << static_cast<int>(mode);
    if (mode != PinMode::InputAnalog && !(told & bit)) {
        told |= bit;
        diag_.guest_error("ADC" + std::to_string(adc) + ": channel " + std::to_string(channel) +
                          " (P" + p->port + std::to_string(p->pin) +
                          ") converted while the pin is " + to_string(mode) + ", not analog input");
    }
    return pin_volts(p->port, p->pin);
}

// Conversions the ADCs run without events see an input as it is when they
// are brought up to date: do that before an input changes.
void Board::sync_adcs() {
    adc1_.sync();
    adc2_.sync();
    adc3_.sync();
}

double Board::pin_volts(char port, int pin) const {
    const Gpio& g = *gpio_[static_cast<size_t>(port - 'A')];
    const PinLevel level = g.level_now(pin);
    if (level != PinLevel::HiZ)
        return level == PinLevel::High ? Adc::kVrefPlus : 0.0;
    if (port == 'C' && pin == 4)
        return std::clamp(pot_volts_, 0.0, Adc::kVrefPlus);
    // An enabled DAC channel drives its pin (PA4, PA5).
    if (port == 'A' && (pin == 4 || pin == 5))
        if (const double v = dac_.volts(pin - 4); v >= 0)
            return v;
    if (const auto ext = g.external_level(pin))
        return *ext ? Adc::kVrefPlus : 0.0;
    switch (g.pin_mode(pin)) {
    case PinMode::InputPullUp:
        return Adc::kVrefPlus;
    default:
        return 0.0;
    }
}

// The external memories on the FSMC, SPI1..SPI3 and the serial flash.
void Board::wire_memories() {
    fsmc_.attach(kNorRegion, static_cast<MemoryBus*>(&nor_));
    fsmc_.attach(kSramRegion, static_cast<MemoryBus*>(&sram_));
    struct Pin {
        char port;
        int pin;
    };
    constexpr Pin kNss[] = {{'A', 4}, {'B', 12}, {'A', 15}};
    for (size_t i = 0; i < spi_.size(); ++i) {
        Spi& spi = *spi_[i];
        if (i == 0)
            spi.pclk_hz = [this] { return rcc_.frequencies().pclk2; };
        else
            spi.pclk_hz = [this] { return rcc_.frequencies().pclk1; };
        spi.nss_pin_high = [this, nss = kNss[i]] { return pin_high(nss.port, nss.pin); };
        install(spi.name(), spi);
    }
    spi1_wire_ = std::make_unique<Spi1Wire>(*this);
    spi_[0]->attach(spi1_wire_.get());
    spi_[0]->miso_idle_high = [this] { return gpio('A').pin_mode(6) == PinMode::InputPullUp; };
    // S# follows PB2's level as the port drives it.
    gpio('B').on_output_change = [this,
                                  port_changed = gpio('B').on_output_change](uint16_t changed) {
        if (port_changed)
            port_changed(changed);
        if (changed & (1u << kFlashSelectPin))
            spi_flash_.select(gpio('B').level(kFlashSelectPin) == PinLevel::Low);
    };
}

bool Board::load_memory_images(std::string& error) {
    struct Image {
        const std::string& path;
        std::vector<uint8_t>& contents;
        const char* what;
    };
    const Image images[] = {{options_.nor_image, nor_.contents(), "NOR flash"},
                            {options_.spi_flash_image, spi_flash_.contents(), "serial flash"}};
    for (const Image& i : images) {
        if (i.path.empty())
            continue;
        bool missing = false;
        if (!load_memory_image(i.path, i.contents, i.what, missing, error))
            return false;
        if (missing)
            diag_.info(std::string(i.what) + " image " + i.path +
                       " does not exist: the part starts erased");
    }
    nor_.clear_modified();
    spi_flash_.clear_modified();
    return true;
}

std::array<bool, 4> Board::leds() const {
    std::array<bool, 4> on{};
    for (int i = 0; i < 4; ++i)
        on[static_cast<size_t>(i)] = gpio_[5]->level(kFirstLedPin + i) == PinLevel::High;
    return on;
}

// The memory images are read first: one that cannot be used is reported
// before anything of the image.
bool Board::load(const std::string& elf_path, std::string& error) {
    if (!load_memory_images(error) || !load_storage_images(error))
        return false;
    auto image = ElfImage::load(elf_path, kFlash, kRam, error);
    return image && start(std::move(*image));
}

bool Board::load(ElfImage image, std::string& error) {
    if (!load_memory_images(error) || !load_storage_images(error))
        return false;
    return start(std::move(image));
}

bool Board::start(ElfImage image) {
    image_ = std::move(image);
    if (!image_->warning().empty())
        diag_.warning(image_->warning());
    machine_.load(*image_);
    reset();
    return true;
}

void Board::reset() {
    for (auto& i : installed_)
        if (i.model != rcc_tap_.get())
            i.model->reset();
    rcc_.reset();
    power_on_backup_domain();
    wwdg_.clock_changed();
    flash_.reset();
    flash_tap_->sync();
    fsmc_.reset();
    apply_board_inputs();
    last_fsmc_clock_ = false;
    lcd_->reset();
    sram_.power_on();
    nor_.power_on();
    spi_flash_.power_on();
    power_on_storage();
    machine_.clock().set_cpu_hz(rcc_.frequencies().hclk);
    last_leds_ = leds();
    if (image_)
        machine_.reset_core();
}

bool Board::run_to(const std::string& name, Picoseconds limit) {
    const uint32_t a = address_of(name);
    machine_.add_breakpoint(a);
    const Picoseconds end = now() + limit;
    bool reached = false;
    for (;;) {
        const auto stop = machine_.run_until(end);
        if (stop == Machine::Stop::Breakpoint && (machine_.cpu().reg(Reg::PC) & ~1u) == a) {
            reached = true;
            break;
        }
        if (stop != Machine::Stop::Breakpoint && stop != Machine::Stop::Watchpoint)
            break;
    }
    machine_.remove_breakpoint(a);
    return reached;
}

std::optional<uint32_t> Board::call(const std::string& name, const std::vector<uint32_t>& args,
                                    Picoseconds limit) {
    return machine_.call(address_of(name), args, limit);
}

uint32_t Board::address_of(const std::string& symbol) const {
    if (!image_)
        throw std::runtime_error("no image loaded");
    auto s = image_->symbol(symbol);
    if (!s)
        throw std::runtime_error("no symbol '" + symbol + "' in the image");
    return s->address;
}

FontTable Board::image_font(const std::string& name) {
    const auto font = font_spec_by_name(name);
    if (!font)
        throw std::runtime_error("no font '" + name + "'");
    std::vector<uint16_t> words(static_cast<size_t>(font->count * font->height));
    machine_.debug_read(address_of(font->symbol), words.data(),
                        static_cast<uint32_t>(words.size() * 2));
    return font_from_words(font->width, font->height, font->first_code, font->count, words);
}

uint16_t Board::read_u16(uint32_t address) {
    uint16_t v = 0;
    machine_.debug_read(address, &v, 2);
    return v;
}

uint8_t Board::read_u8(uint32_t address) {
    uint8_t v = 0;
    machine_.debug_read(address, &v, 1);
    return v;
}

void Board::write_u32(uint32_t address, uint32_t value) {
    machine_.debug_write(address, &value, 4);
}
void Board::write_u16(uint32_t address, uint16_t value) {
    machine_.debug_write(address, &value, 2);
}

void Board::on_panel_access(std::function<void(const PanelAccess&)> observer) {
    tap_->observers.push_back(std::move(observer));
    if (panel_decorators_.empty())
        fsmc_.attach(kPanelRegion, tap_.get());
    machine_.devices_changed();
}

void Board::on_leds(std::function<void(Picoseconds, const std::array<bool, 4>&)> observer) {
    led_observers_.push_back(std::move(observer));
}

void Board::on_fsmc_clock(std::function<void(Picoseconds, bool)> observer) {
    fsmc_clock_observers_.push_back(std::move(observer));
}

bool Board::finish(std::string* error) {
    i2c_.flush();
    i2c2_.flush();
    bool ok = true;
    auto save = [&](const std::string& path, std::vector<uint8_t>& contents, bool modified,
                    const char* what) {
        if (path.empty() || !modified)
            return true;
        std::string e;
        if (save_memory_image(path, contents, what, e))
            return true;
        diag_.info(e);
        if (error && ok)
            *error = e;
        ok = false;
        return false;
    };
    if (save(options_.nor_image, nor_.contents(), nor_.modified(), "NOR flash"))
        nor_.clear_modified();
    if (save(options_.spi_flash_image, spi_flash_.contents(), spi_flash_.modified(),
             "serial flash"))
        spi_flash_.clear_modified();
    std::string e;
    if (!save_storage_images(e)) {
        diag_.info(e);
        if (error && ok)
            *error = e;
        ok = false;
    }
    return ok;
}

void Board::insert_panel_bus(std::function<std::unique_ptr<PanelBus>(PanelBus& inner)> make) {
    // FSMC -> decorators (newest first) -> tap -> controller.
    PanelBus& inner =
        panel_decorators_.empty() ? static_cast<PanelBus&>(*tap_) : *panel_decorators_.back();
    panel_decorators_.push_back(make(inner));
    fsmc_.attach(kPanelRegion, panel_decorators_.back().get());
    machine_.devices_changed();
}

} // namespace sim
