// The device side of an I2C bus: what a slave chip on the board sees of the
// wire, as protocol events.
//
// The bus master (the I2C1 model) owns the wire. It tells every attached
// device about START (also a repeated START) and STOP conditions it sees on
// the wire, and talks to one device at a time once that device has
// acknowledged its address:
//
//   on_start()                  START or repeated START on the wire
//   on_address(read) -> ack?    the 7 address bits matched address7(); read is
//                               the R/W bit. Only the matching device is asked.
//   on_write(byte)   -> ack?    a data byte the master sent to this device
//   stretch_before_byte(i)      before the device puts data byte i (0 = the
//                               first byte after the address) on the wire, it
//                               may hold SCL low for that long
//   on_read()        -> byte    the device drives this byte, MSB first
//   on_master_ack(ack)          the master's acknowledge of the byte just read
//   on_stop()                   STOP on the wire
//
// A device that is not addressed sees only on_start/on_stop. A device that
// never saw a START on the wire is never addressed: clock pulses without a
// START mean nothing to an I2C slave.
//
// holds_sda_low() is the device's static drive of SDA outside any byte (a
// device stuck with SDA low keeps the bus busy for ever).
#pragma once

#include "sim/core/time.h"

#include <cstdint>

namespace sim {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;

    // 7-bit bus address (0x48 for an LM75 with A2..A0 tied low).
    virtual uint8_t address7() const = 0;

    virtual void on_start() {}
    virtual void on_stop() {}
    virtual bool on_address(bool read) = 0;
    virtual bool on_write(uint8_t byte) = 0;
    virtual uint8_t on_read() = 0;
    virtual void on_master_ack(bool ack) { (void)ack; }

    virtual bool holds_sda_low() const { return false; }
    virtual Picoseconds stretch_before_byte(int index) {
        (void)index;
        return 0;
    }
};

} // namespace sim
