// The host at the other end of the board's USB cable: a full-speed root port
// with its class drivers, in virtual time. It sees the device's D+ pull-up,
// resets the bus, enumerates the device (USB 2.0 chapter 9: descriptors,
// address, configuration) and binds drivers to its interfaces:
//   - CDC-ACM (communication class, abstract control model, with its data
//     interface): the board's serial port "USB". Bytes from the device's
//     bulk IN endpoint go to on_cdc_rx; cdc_send() queues bytes for its bulk
//     OUT endpoint. SET_LINE_CODING (115200 8N1) and SET_CONTROL_LINE_STATE
//     (DTR, RTS) are sent after binding; a device that stalls them is still
//     used.
//   - HID: its interrupt IN endpoint is polled at its bInterval; every
//     report goes to on_hid_report and the log. SET_IDLE 0 is sent first (a
//     stall is fine).
//   - Mass storage, bulk-only transport with SCSI commands: GET_MAX_LUN,
//     INQUIRY and READ CAPACITY(10) after binding; msc_read / msc_write run
//     READ(10) / WRITE(10) on request.
// Another user of the device (the USB/IP server) can take it over from the
// drivers with claim() and pass it transfers (submit()).
//
// The bus-time model (full speed, 12 Mbit/s, one bit = 1/12 us):
//   - Frames of 1 ms; each starts with a SOF packet (35 bits + an 8-bit
//     gap) while the device is attached, out of reset and not suspended.
//   - A transaction is its packets and gaps: token 35 bits, data packet
//     35 + 8 x n bits, handshake 19 bits, 8 bit times between packets and
//     after the last. A transaction with data and handshake is 113 + 8 n
//     bits; one answered NAK or STALL 70 bits; one without an answer 61
//     bits (token, an 18-bit time-out, the gap). Bit stuffing is not
//     counted. A transaction that would not end 10 us before the next SOF
//     waits for the next frame.
//   - The host runs one transaction at a time, control pipes first, then
//     the others in turn. A control pipe answered NAK is tried again 50 us
//     later; a bulk or interrupt pipe answered NAK waits for the next frame
//     (an interrupt pipe for its next interval). A transaction without an
//     answer is retried twice (50 us apart) before the transfer fails; a
//     control transfer still answered NAK after 5 s fails too.
//   - Attach: 100 ms of debounce after the pull-up appears, a 10 ms bus
//     reset, 10 ms of reset recovery; SET_ADDRESS is followed by 2 ms of
//     recovery. An enumeration step that fails starts again with a reset,
//     three times at most; then the device is given up on (logged) until it
//     is detached.
//
// What is not modelled: low-speed devices, hubs and more than one device;
// isochronous transfers; line errors (the host never corrupts a packet or
// misses a handshake); CDC's SERIAL_STATE notifications (the notification
// endpoint is not polled); HID output reports and SET_REPORT; mass storage
// beyond LUN 0 and the bulk-only reset recovery after a failed status;
// zero-length packets at the end of an OUT transfer that fills its last
// packet (no driver here needs one). A suspended bus is resumed by the
// host's own resume or by the device's remote wake-up, whether or not the
// host enabled it (SET_FEATURE DEVICE_REMOTE_WAKEUP is not sent).
//
// Determinism: everything happens in events on the board's clock. Inputs
// (cdc_send, submit, msc_read...) take effect at the virtual time they are
// made, which the front ends choose (slice boundaries).
#pragma once

#include "sim/core/snapshot.h"

#include "sim/core/clock.h"
#include "sim/periph/usb.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct UsbEndpointInfo {
    uint8_t address = 0; // bit 7: IN
    uint8_t attributes = 0;
    uint16_t max_packet = 0;
    uint8_t interval = 0;
};
struct UsbInterfaceInfo {
    uint8_t number = 0, alternate = 0;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    std::vector<UsbEndpointInfo> endpoints;
    uint16_t hid_report_length = 0; // HID class descriptor's report length
};
// What enumeration read, for the logs, --stats-json and USB/IP.
struct UsbDeviceInfo {
    std::vector<uint8_t> device_descriptor;
    std::vector<uint8_t> config_descriptor; // the whole configuration
    std::string manufacturer, product, serial;
    std::vector<UsbInterfaceInfo> interfaces;
    uint8_t configuration = 0; // bConfigurationValue set; 0: not configured
    uint8_t address = 0;
    uint16_t vendor() const;
    uint16_t product_id() const;
    uint16_t release() const;
};

class UsbHost : public SnapshotPart {
public:
    // Snapshots: the whole host, an attached device's enumeration, its
    // drivers and the transfers in flight included (what follows the end
    // of each is data, see Next). Refused, in one line, while a USB/IP
    // client holds the device (claim()) or a scenario's mass-storage
    // command is in flight: the client and the callback are not part of
    // the board.
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    enum class Status : uint8_t { Ok, Stall, NoAnswer, Cancelled };
    static const char* to_string(Status s);
    enum class State : uint8_t {
        Detached,
        Debounce,
        Reset,
        Enumerating,
        Configured,
        Failed, // given up until detached
    };
    static const char* to_string(State s);

    UsbHost(VirtualClock& clock, Usb& device);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // The D+ pull-up as the board switches it.
    void set_pullup(bool connected);
    // The host suspends the bus (stops SOFs) or resumes it.
    void suspend(bool suspended);

    State state() const { return state_; }
    const UsbDeviceInfo& info() const { return info_; }
    // Human-readable log lines, with their time (--usb-log).
    std::function<void(Picoseconds, const std::string&)> on_log;

    // --- Class drivers ---
    bool cdc_bound() const { return cdc_.bound; }
    std::function<void(Picoseconds, uint8_t)> on_cdc_rx;
    void cdc_send(const std::string& bytes);
    // Bytes cdc_send() queued that the device has not taken yet.
    size_t cdc_pending() const { return cdc_pending_.size(); }
    std::function<void(Picoseconds, const std::vector<uint8_t>&)> on_hid_report;
    uint64_t hid_reports() const { return hid_reports_; }
    bool hid_bound() const { return !hids_.empty(); }
    bool msc_bound() const { return msc_.bound; }
    struct MscResult {
        bool ok = false;
        std::string error;
        std::vector<uint8_t> data;
    };
    using MscDone = std::function<void(const MscResult&)>;
    // READ(10) / WRITE(10) of `count` blocks from `lba` (queued behind the
    // commands before it).
    void msc_read(uint32_t lba, uint16_t count, MscDone done);
    void msc_write(uint32_t lba, std::vector<uint8_t> data, MscDone done);
    uint32_t msc_block_size() const { return msc_.block_size; }
    uint32_t msc_blocks() const { return msc_.blocks; }
    const std::string& msc_inquiry() const { return msc_.inquiry; }
    // Called whenever the drivers' or the enumeration's state changes.
    std::function<void()> on_change;

    // --- Raw transfers (the USB/IP server) ---
    // Takes the device from the class drivers (they stop; pending class
    // transfers complete as Cancelled), or gives it back.
    void claim(bool claimed);
    bool claimed() const { return claimed_; }
    using TransferDone = std::function<void(Status, std::vector<uint8_t> data)>;
    // A transfer on endpoint `ep` (0..15; 0 control with `setup`), IN when
    // `in`. IN transfers read up to `length` bytes (ending with a short
    // packet), OUT transfers send `data`. Returns an id for cancel().
    uint64_t submit(uint8_t ep, bool in, const std::array<uint8_t, 8>* setup,
                    std::vector<uint8_t> data, uint32_t length, TransferDone done);
    bool cancel(uint64_t id);
    // Every endpoint's data toggle back to DATA0 (after SET_CONFIGURATION),
    // or the one of endpoint address `ep` (bit 7: IN; after
    // CLEAR_FEATURE(ENDPOINT_HALT)).
    void reset_toggles(int ep = -1);

private:
    // What the host does when a transfer or a timed step ends, as data:
    // the step, the generation it belongs to (a stale one is dropped) and
    // its arguments.
    struct Next {
        enum Kind : uint8_t {
            None,
            // Transfers of the enumeration and the drivers.
            EnumDevice8,
            EnumSetAddress,
            EnumDevice18,
            EnumConfig9,
            EnumConfig,
            EnumLanguages,
            EnumString,           // a: index, b: which string | language << 8, data: the rest
            EnumSetConfiguration, // a: the value
            CdcLineCoding,
            CdcLineState,
            HidReportDescriptor,
            HidSetIdle, // a: the driver's index
            MscMaxLun,
            CdcIn,
            CdcOut,
            HidIn,        // a: the driver's index
            MscCbw,       // a: tag
            MscDataIn,    // a: tag
            MscDataOut,   // a: tag
            MscStatus,    // a: tag, data: what the data phase read
            MscClearHalt, // a: tag, b: the endpoint address
            // Timed steps (after()).
            StartReset,
            ResetEnd,
            Enumerate,
            AddressRecovered,
        } kind = None;
        uint64_t gen = 0;
        uint32_t a = 0, b = 0;
        std::vector<uint8_t> data;
    };
    void resume(const Next& n, Status s, std::vector<uint8_t> d);
    void run_step(const Next& n);
    Next next(Next::Kind kind, uint32_t a = 0, uint32_t b = 0) const {
        Next n;
        n.kind = kind;
        n.gen = generation_;
        n.a = a;
        n.b = b;
        return n;
    }
    struct Transfer;
    struct Pipe;
    Pipe& pipe(uint8_t ep, bool in, uint8_t type, uint16_t max_packet, uint8_t interval = 0);
    Pipe* find_pipe(uint8_t ep, bool in);
    void control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out, Next then);
    // A transfer of the drivers on endpoint `ep` (not 0).
    void transfer(uint8_t ep, bool in, std::vector<uint8_t> data, uint32_t length, Next then);
    void enqueue(Transfer t, uint8_t ep, bool in);
    // A drivers' transfer straight onto its pipe (IN when the pipe is).
    void push(Pipe& p, std::vector<uint8_t> data, uint32_t length, Next then);
    void kick();
    void tick();
    void frame_start();
    unsigned step(Pipe& p);
    static void to_status(Pipe& p, Transfer& t);
    void after(Picoseconds dt, Next step);
    void finish(Pipe& p, Status s);
    void log(const std::string& line);
    void change();

    // Enumeration.
    void start_reset();
    void enumerate_failed(const std::string& why);
    void enumerate();
    void read_descriptors(uint64_t gen);
    void read_configuration(uint64_t gen, uint16_t total);
    // The strings still to read: pairs of (index, which: 0 manufacturer,
    // 1 product, 2 serial number).
    void get_strings(std::vector<uint8_t> todo, uint16_t lang);
    void set_configuration();
    bool parse_config(std::string& why);
    void bind_drivers();
    void detach_all();

    // Class drivers.
    struct Cdc {
        bool bound = false;
        uint8_t comm_interface = 0;
        uint8_t in_ep = 0, out_ep = 0;
        uint16_t in_max = 64, out_max = 64;
        bool out_busy = false;
        bool in_busy = false;
    } cdc_;
    // Bytes for the port, kept while it is not bound (not yet enumerated,
    // re-enumerating) and sent once it is.
    std::string cdc_pending_;
    void cdc_poll();
    void cdc_flush();
    struct Hid {
        bool bound = false;
        uint8_t ep = 0;
        uint16_t max = 8;
        bool busy = false;
    };
    std::vector<Hid> hids_;
    uint64_t hid_reports_ = 0;
    void hid_poll(size_t i);
    struct Msc {
        bool bound = false;
        uint8_t interface = 0;
        uint8_t in_ep = 0, out_ep = 0;
        uint16_t in_max = 64, out_max = 64;
        uint32_t tag = 1;
        uint32_t block_size = 0, blocks = 0;
        std::string inquiry;
        struct Command {
            std::array<uint8_t, 16> cdb{};
            uint8_t cdb_length = 0;
            bool in = true;
            uint32_t length = 0;
            std::vector<uint8_t> out;
            // Who asked: the driver's own INQUIRY and READ CAPACITY, or a
            // READ(10) / WRITE(10) of another user, whose callback is done.
            enum Origin : uint8_t { Inquiry, Capacity, Read, Write } origin = Read;
            uint32_t lba = 0;
            uint16_t count = 0;
            MscDone done;
        };
        std::deque<Command> queue;
        bool busy = false;
    } msc_;
    void msc_command(Msc::Command c);
    void msc_next();
    void msc_complete(Msc::Command& c, const MscResult& r);
    void msc_fail(uint64_t gen, const std::string& why);
    void msc_status(uint32_t tag, std::vector<uint8_t> data);
    void msc_halted(uint32_t tag, uint8_t ep_address);

    VirtualClock& clock_;
    Usb& dev_;
    State state_ = State::Detached;
    bool pullup_ = false;
    bool suspended_ = false;
    bool claimed_ = false;
    int attempts_ = 0;
    uint16_t frame_ = 0;
    Picoseconds frame_start_ = 0;
    bool sof_running_ = false;
    UsbDeviceInfo info_;
    uint8_t max_packet0_ = 8;
    std::vector<std::unique_ptr<Pipe>> pipes_;
    size_t rr_ = 0; // round-robin position
    VirtualClock::EventId tick_event_ = 0;
    bool idle_wait_ = false; // the tick scheduled waits for work, not for the bus
    bool in_tick_ = false;
    Picoseconds busy_now_ = 0;             // the transaction in step() starts then
    Picoseconds busy_until_ = 0;           // the bus is busy with a transaction until then
    VirtualClock::EventId step_event_ = 0; // enumeration's timed steps
    Next step_;                            // and what it does
    uint64_t next_id_ = 1;
    uint64_t generation_ = 0; // bumped at every detach/reset: stale callbacks drop
};

} // namespace sim
