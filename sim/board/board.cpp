#include "sim/board/board.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <stdexcept>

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
    void write(uint32_t offset, unsigned size, uint32_t value) override {
        flash_.write(offset, size, value);
        sync();
    }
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

Board::Board(BoardOptions options)
    : options_(options), machine_(diag_),
      rcc_(machine_.clock(), &diag_, RccOptions{options.crystal, options.pll_locks}),
      flash_(&diag_), afio_(&diag_), fsmc_(&diag_), i2c_(machine_.clock(), &diag_),
      dma_(machine_, &diag_), sensor_(machine_.clock(), options.sensor) {
    diag_.set_quiet(options.quiet);
    diag_.set_time_source([this] { return machine_.clock().now(); });
    flash_tap_ = std::make_unique<FlashTap>(flash_, machine_);
    rcc_tap_ = std::make_unique<RccTap>(rcc_, [this] {
        refresh_timer_clocks(); // an enable or reset bit may have changed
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
    lcd_ = LcdController::make(options.panel, options.panel_id, &diag_);
    tap_ = std::make_unique<PanelTap>(*lcd_, machine_.clock());
    wire();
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
}

bool Board::set_button(std::string_view name, bool pressed) {
    const BoardButton* b = find_button(name);
    if (!b)
        return false;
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
    if (level) {
        gpio(port).set_input(pin, *level);
    } else {
        gpio(port).release_input(pin);
        for (const auto& b : kButtons)
            if (b.port == port && b.pin == pin)
                apply_board_inputs();
    }
    machine_.wake();
}

bool Board::pin_high(char port, int pin) const {
    const Gpio& g = *gpio_[static_cast<size_t>(port - 'A')];
    const PinLevel l = g.level(pin);
    if (l != PinLevel::HiZ)
        return l == PinLevel::High;
    return (g.idr() >> pin) & 1;
}

void Board::on_pins(std::function<void(Picoseconds, char, uint16_t)> observer) {
    pin_observers_.push_back(std::move(observer));
}

void Board::set_pot_volts(double volts) {
    pot_volts_ = volts;
}

void Board::on_serial_tx(int port, std::function<void(Picoseconds, uint16_t)> observer) {
    if (port >= 1 && port <= 5)
        serial_observers_[static_cast<size_t>(port)].push_back(std::move(observer));
}

void Board::serial_send(int port, const std::string& bytes) {
    (void)port;
    (void)bytes;
}

void Board::system_reset(ResetCause cause) {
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
    resets_.push_back({now(), name});
    for (auto& i : installed_)
        if (i.model != rcc_tap_.get())
            i.model->reset();
    rcc_.system_reset(flag | rcc_bits::kPinRstf);
    flash_.reset();
    flash_tap_->sync();
    fsmc_.reset();
    apply_board_inputs();
    machine_.clock().set_cpu_hz(rcc_.frequencies().hclk);
    if (image_)
        machine_.reset_core(true);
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
    if (!update_sources(high, source, level))
        return;
    if (controller == 1)
        dma_.request(channel, !high.empty());
}

std::string Board::name_unserved(uint32_t address) const {
    if (const ChipPeripheral* row = chip_peripheral_at(address))
        return std::string(row->name) + " at " + hex8(row->base) + " is not modelled";
    return {};
}

void Board::wire() {
    machine_.set_address_namer([this](uint32_t a) { return name_unserved(a); });
    install("RCC", *rcc_tap_, true);
    install("I2C1", i2c_);
    install("DMA1", dma_);
    install("FLASH", *flash_tap_, true);
    install("AFIO", afio_, true);
    for (size_t i = 0; i < gpio_.size(); ++i)
        install(std::string("GPIO") + static_cast<char>('A' + i), *gpio_[i], true);
    install("FSMC registers", fsmc_.registers(), true);
    install("FSMC bank 1", fsmc_.bank1(), true);

    rcc_.on_clock_change = [this](const ClockFrequencies& f) {
        machine_.clock().set_cpu_hz(f.hclk);
        flash_.check_clock(f.sysclk, f.hclk);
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
    dma_.on_irq = [this](int channel, bool level) {
        set_irq_source(10 + channel, ~size_t{0} - static_cast<size_t>(channel), level);
    };
    afio_.clock_enabled = [this] { return rcc_.apb2_enabled(kApb2Afio); };
    for (size_t i = 0; i < gpio_.size(); ++i) {
        const uint32_t bit = kApb2GpioA << i;
        gpio_[i]->clock_enabled = [this, bit] { return rcc_.apb2_enabled(bit); };
    }
    fsmc_.clock_enabled = [this] { return rcc_.ahb_enabled(kAhbFsmc); };
    fsmc_.attach(kPanelRegion, tap_.get());

    for (size_t i = 0; i < gpio_.size(); ++i) {
        const char port = static_cast<char>('A' + i);
        auto pins_changed = [this, port](uint16_t changed) {
            for (auto& o : pin_observers_)
                o(now(), port, changed);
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
        for (auto& o : led_observers_)
            o(now(), now_leds);
    };
    gpio('F').on_output_change = leds_changed;
    // I2C1 and its DMA channels: 7 receives, 6 transmits.
    i2c_.attach(sensor_);
    i2c_.pclk1_hz = [this] { return rcc_.frequencies().pclk1; };
    i2c_.sda_taken_by_fsmc = [this] { return rcc_.ahb_enabled(kAhbFsmc); };
    i2c_.on_rx_dma_request = [this](bool level) { dma_.request(7, level); };
    i2c_.on_tx_dma_request = [this](bool level) { dma_.request(6, level); };
    i2c_.rx_dma_last = [this] { return dma_.enabled(7) && dma_.cndtr(7) == 1; };
    i2c_.on_event_irq = [this](bool level) { set_irq_source(31, ~size_t{0} - 100, level); };
    i2c_.on_error_irq = [this](bool level) { set_irq_source(32, ~size_t{0} - 101, level); };
    (void)kAhbDma1;
    wire_timers(); // last: it adds to the GPIO hooks set above
}

std::array<bool, 4> Board::leds() const {
    std::array<bool, 4> on{};
    for (int i = 0; i < 4; ++i)
        on[static_cast<size_t>(i)] = gpio_[5]->level(kFirstLedPin + i) == PinLevel::High;
    return on;
}

bool Board::load(const std::string& elf_path, std::string& error) {
    image_ = ElfImage::load(elf_path, kFlash, kRam, error);
    if (!image_)
        return false;
    machine_.load(*image_);
    reset();
    return true;
}

void Board::reset() {
    for (auto& i : installed_)
        if (i.model != rcc_tap_.get())
            i.model->reset();
    rcc_.reset();
    flash_.reset();
    flash_tap_->sync();
    fsmc_.reset();
    apply_board_inputs();
    last_fsmc_clock_ = false;
    lcd_->reset();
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
}

void Board::on_leds(std::function<void(Picoseconds, const std::array<bool, 4>&)> observer) {
    led_observers_.push_back(std::move(observer));
}

void Board::on_fsmc_clock(std::function<void(Picoseconds, bool)> observer) {
    fsmc_clock_observers_.push_back(std::move(observer));
}

void Board::finish() {
    i2c_.flush();
}

void Board::insert_panel_bus(std::function<std::unique_ptr<PanelBus>(PanelBus& inner)> make) {
    // FSMC -> decorators (newest first) -> tap -> controller.
    PanelBus& inner =
        panel_decorators_.empty() ? static_cast<PanelBus&>(*tap_) : *panel_decorators_.back();
    panel_decorators_.push_back(make(inner));
    fsmc_.attach(kPanelRegion, panel_decorators_.back().get());
}

} // namespace sim
