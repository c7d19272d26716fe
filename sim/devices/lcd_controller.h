// The TFT panel's controller chip, whichever of the three this board carries.
//
// The STM3210E-EVAL's 240 x 320 glass comes with one of three controllers: a
// Himax HX8347D, an Orise SPFD5408B or an ILI932x-type part. All three sit on
// the same 8080 bus (PanelBus), keep their own graphics memory (GRAM) and scan
// it out to the glass; they differ in their register sets and in how the glass
// is mounted on them. The board picks one with `make`; the rest of the
// simulator sees this interface only.
//
// Geometry shared by all models: GRAM holds 240 x 320 RGB565 pixels, exactly
// the glass. Nothing a guest writes can reach memory outside it: each model
// documents what it makes of addresses past the glass.
#pragma once

#include "sim/core/snapshot.h"

#include "sim/devices/panel_bus.h"
#include "sim/devices/picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sim {

class Diagnostics;

enum class PanelKind { Hx8347d, Spfd5408b, Generic };

// A place on the glass, in Picture coordinates (row 0 top, col 0 left).
struct GlassPoint {
    int row;
    int col;
    bool operator==(const GlassPoint&) const = default;
};

class LcdController : public PanelBus, public SnapshotPart {
public:
    static constexpr int kLines = 240;   // short side of the glass
    static constexpr int kColumns = 320; // long side of the glass

    // `generic_id` is the word the generic controller answers from register
    // 0x00; the other two have fixed identities. `diag` may be null.
    static std::unique_ptr<LcdController> make(PanelKind kind, uint16_t generic_id = 0x9325,
                                               Diagnostics* diag = nullptr);

    virtual const char* name() const = 0;
    // Power-on state: registers at their reset values, GRAM black, display off,
    // statistics cleared.
    virtual void reset() = 0;
    // What the glass shows: GRAM through the controller's scan settings, or
    // black while the display is off.
    virtual Picture view() const = 0;
    virtual bool display_on() const = 0;
    // The last value written to a register (as wide as the register is), the
    // identification word for 0x00, the last pixel written for 0x22.
    virtual uint16_t register_value(uint8_t reg) const = 0;
    // Where on the glass the next pixel written would land with the current
    // address counter and scan settings; empty while the address lies outside
    // the graphics memory (such a pixel is dropped).
    virtual std::optional<GlassPoint> next_pixel_on_glass() const = 0;

    // Data writes to the graphics-memory port since power-on, including
    // pixels dropped because their address lay outside the glass.
    uint64_t pixel_stores() const { return pixel_stores_; }
    // Writes on the panel bus (index, registers, pixels) since the controller
    // was made; reset() does not clear it. The picture changes only with a
    // write or a reset(), so a viewer that sees the count stand still can
    // skip looking.
    uint64_t bus_writes() const { return bus_writes_; }

    // The 8080 bus is the same on every controller here: RS low writes the
    // index register, RS high reads or writes the indexed register.
    void bus_write(bool rs, uint16_t value) final;
    uint16_t bus_read(bool rs) final;
    // The controllers keep no time: their state changes by bus cycles only.
    bool timeless() const final { return true; }

protected:
    explicit LcdController(Diagnostics* diag) : diag_(diag) {}

    virtual void write_register(uint8_t reg, uint16_t value) = 0;
    virtual uint16_t read_register(uint8_t reg) = 0;
    // Index register and read pipeline back to power-on.
    void reset_bus() {
        index_ = 0;
        read_dummy_pending_ = true;
        pixel_stores_ = 0;
    }

    // Snapshots: the bus side every controller shares (the index register,
    // the dummy read, the statistics); each controller adds its own state.
    void save_bus(SnapshotWriter& out) const {
        out.u8(index_);
        out.boolean(read_dummy_pending_);
        out.u64(pixel_stores_);
        out.u64(bus_writes_);
    }
    void restore_bus(SnapshotReader& in) {
        index_ = in.u8();
        read_dummy_pending_ = in.boolean();
        pixel_stores_ = in.u64();
        bus_writes_ = in.u64();
    }

    uint8_t index_ = 0;
    // The first read after a new index returns a dummy word (ILI932x and
    // HX8347D alike), for the graphics memory.
    bool read_dummy_pending_ = true;

    // Reports prefixed with the controller's name; no-ops without Diagnostics.
    void guest_error(const std::string& text) const;
    void unimplemented(const std::string& text) const;

    Diagnostics* diag_;
    uint64_t pixel_stores_ = 0;
    uint64_t bus_writes_ = 0;
};

// The colour order switch both controller families have (BGR bit): the glass
// on this board is wired B-G-R, so with BGR set a word shows as written and
// with it clear red and blue trade places.
uint16_t swap_red_blue(uint16_t rgb565);

} // namespace sim
