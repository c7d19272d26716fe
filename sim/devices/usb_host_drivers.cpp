// The host's enumeration of the device and its class drivers (usb_host.h).
#include "sim/devices/usb_host.h"
#include "sim/devices/usb_host_internal.h"

#include <cstdio>

namespace sim {

using namespace usb_host_detail;

namespace usb_host_detail {
// The list is at most `most` bytes long, with " ..." added when data was left out: the bytes 12 01
// 00 give "12 01 00". The buffer b holds exactly a space, two digits and the terminating null.
std::string hex_bytes(const std::vector<uint8_t>& data, size_t most) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < data.size() && i < most; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", data[i]);
        s += b;
    }
    if (data.size() > most)
        s += " ...";
    return s;
}
} // namespace usb_host_detail

namespace {
constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9;
constexpr uint8_t kDeviceDesc = 1, kConfigDesc = 2, kStringDesc = 3, kInterfaceDesc = 4,
                  kEndpointDesc = 5, kHidDesc = 0x21, kReportDesc = 0x22;

std::string hex2(uint8_t v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

// A string descriptor's UTF-16LE text, with what is not ASCII as '?'.
std::string string_text(const std::vector<uint8_t>& d) {
    std::string s;
    if (d.size() < 2 || d[1] != kStringDesc)
        return s;
    // The descriptor's own length byte and the bytes received can differ. The smaller one bounds
    // the loop, so a device that claims 255 but sends 10 is not read past the 10.
    const size_t end = std::min<size_t>(d[0], d.size());
    // Text starts after the length and type bytes. A length of 6 gives the two characters at 2 and
    // 4, and an odd last byte is dropped because i + 1 must also lie inside.
    for (size_t i = 2; i + 1 < end; i += 2) {
        const uint16_t c = le16(&d[i]);
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}
} // namespace

// Starts a chain of requests in which each answer comes back through resume(), which sends the
// next one: device descriptor (8 bytes), address, full device descriptor, configuration header,
// full configuration, strings, SET_CONFIGURATION. A failed string read is only logged, while a
// failure in another step ends in enumerate_failed().
void UsbHost::enumerate() {
    state_ = State::Enumerating;
    change();
    // The first eight bytes of the device descriptor hold bMaxPacketSize0;
    // until it is known the host sends packets of 8.
    control(setup_packet(0x80, kGetDescriptor, kDeviceDesc << 8, 0, 8), {},
            next(Next::EnumDevice8));
}

// The caller's generation replaces the one in the Next, so if a reset or detach has come since
// that caller's step began, resume() drops the answer.
void UsbHost::read_descriptors(uint64_t gen) {
    Next n = next(Next::EnumDevice18);
    n.gen = gen;
    control(setup_packet(0x80, kGetDescriptor, kDeviceDesc << 8, 0, 18), {}, std::move(n));
}

// total is the whole length of the configuration set, which EnumConfig9 takes from the first nine
// bytes. The interface and endpoint descriptors follow the configuration descriptor in the same
// answer.
void UsbHost::read_configuration(uint64_t gen, uint16_t total) {
    Next n = next(Next::EnumConfig);
    n.gen = gen;
    control(setup_packet(0x80, kGetDescriptor, kConfigDesc << 8, 0, total), {}, std::move(n));
}

void UsbHost::get_strings(std::vector<uint8_t> todo, uint16_t lang) {
    // Index 0 means that the device has no such string. With {1, 0, 0, 1, 3, 2}, string 1 is read
    // as the manufacturer, the product pair is skipped, and string 3 is read as the serial number.
    while (todo.size() >= 2 && todo[0] == 0)
        todo.erase(todo.begin(), todo.begin() + 2);
    if (todo.size() < 2)
        return set_configuration();
    const uint8_t index = todo[0], which = todo[1];
    todo.erase(todo.begin(), todo.begin() + 2);
    // Next has just two numbers, so b carries the name in its low byte and the language above it:
    // product in language 0x0409 becomes 0x040901. EnumString takes them apart again.
    Next n = next(Next::EnumString, index, static_cast<uint32_t>(which | lang << 8));
    n.data = std::move(todo);
    control(setup_packet(0x80, kGetDescriptor, static_cast<uint16_t>(kStringDesc << 8 | index),
                         lang, 255),
            {}, std::move(n));
}

// Walks the chain of descriptors by their length bytes. Endpoint and HID descriptors belong to the
// interface most recently seen, so their order matters; ones that come before an interface, and
// unknown types, are skipped. On false, why holds the reason and info_.interfaces may hold the
// part read so far.
bool UsbHost::parse_config(std::string& why) {
    const auto& c = info_.config_descriptor;
    // Nine bytes are needed because the fields up to byte 8 are read below, and
    // set_configuration() later takes byte 5 without checking again.
    if (c.size() < 9 || c[1] != kConfigDesc) {
        why = "configuration descriptor malformed";
        return false;
    }
    char line[120];
    // The maximum current is stored in units of 2 mA, so a byte of 50 is logged as 100 mA.
    std::snprintf(line, sizeof line, "configuration %u: %u interface(s), %s-powered%s, %u mA", c[5],
                  c[4], (c[7] & 0x40) ? "self" : "bus", (c[7] & 0x20) ? ", remote wake-up" : "",
                  2u * c[8]);
    log(line);
    info_.interfaces.clear();
    // The walk begins with the configuration descriptor itself, which matches no branch and is
    // stepped over by its length. A single byte left at the end is ignored, since it cannot hold
    // both length and type.
    for (size_t i = 0; i + 1 < c.size();) {
        const uint8_t len = c[i];
        // A length of 0 would keep i where it is and loop for ever, and a length of 1 has no room
        // for the type byte.
        if (len < 2 || i + len > c.size()) {
            why = "descriptor of length " + std::to_string(len) + " at byte " + std::to_string(i) +
                  " of the configuration runs past its end";
            return false;
        }
        const uint8_t type = c[i + 1];
        if (type == kInterfaceDesc && len >= 9) {
            UsbInterfaceInfo f;
            f.number = c[i + 2];
            f.alternate = c[i + 3];
            f.cls = c[i + 5];
            f.subclass = c[i + 6];
            f.protocol = c[i + 7];
            info_.interfaces.push_back(f);
            std::snprintf(line, sizeof line, "  interface %u.%u: class %02x/%02x/%02x", f.number,
                          f.alternate, f.cls, f.subclass, f.protocol);
            log(line);
        } else if (type == kEndpointDesc && len >= 7 && !info_.interfaces.empty()) {
            UsbEndpointInfo e;
            e.address = c[i + 2];
            e.attributes = c[i + 3];
            // Bits 0 to 10 are the packet size. The bits above them have another meaning for
            // high-speed endpoints and would inflate the number.
            e.max_packet = le16(&c[i + 4]) & 0x7FF;
            e.interval = c[i + 6];
            info_.interfaces.back().endpoints.push_back(e);
            static const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
            // The temporary string made for the interval lives until the end of this statement, so
            // its c_str() is still valid while snprintf reads it.
            std::snprintf(line, sizeof line, "    endpoint %02x %s, %u bytes%s", e.address,
                          kTypes[e.attributes & 3], e.max_packet,
                          (e.attributes & 3) == 3
                              ? (", every " + std::to_string(e.interval) + " ms").c_str()
                              : "");
            log(line);
        } else if (type == kHidDesc && len >= 9 && !info_.interfaces.empty()) {
            // Bytes 7 and 8 are the length of the report descriptor. bind_drivers() needs it to
            // ask for that descriptor, and a length of 0 means it does not ask.
            info_.interfaces.back().hid_report_length = le16(&c[i + 7]);
        }
        i += len;
    }
    return true;
}

// Needs a configuration descriptor that parse_config() has accepted. Byte 5 is the value the
// device expects in the request; it also travels in the Next, so that resume() can record it once
// the device agrees.
void UsbHost::set_configuration() {
    const uint8_t value = info_.config_descriptor[5];
    control(setup_packet(0x00, kSetConfiguration, value, 0, 0), {},
            next(Next::EnumSetConfiguration, value));
}

// What follows the end of one of the host's own transfers.
void UsbHost::resume(const Next& n, Status s, std::vector<uint8_t> d) {
    // A transfer cancelled (a detach, a reset, a claim) or of a generation
    // before the last detach or reset has nothing to follow.
    if (s == Status::Cancelled || n.gen != generation_)
        return;
    switch (n.kind) {
    case Next::EnumDevice8: {
        log("GET_DESCRIPTOR device (8) at address 0: " + std::string(to_string(s)) +
            (d.empty() ? "" : ": " + hex_bytes(d)));
        if (s != Status::Ok || d.size() < 8 || d[1] != kDeviceDesc)
            return enumerate_failed("no device descriptor at address 0");
        const uint8_t mp = d[7];
        if (mp != 8 && mp != 16 && mp != 32 && mp != 64)
            return enumerate_failed("bMaxPacketSize0 " + std::to_string(mp) +
                                    " is not 8, 16, 32 or 64");
        max_packet0_ = mp;
        // The pipe must have the new size before the next request. At 64 the 18-byte descriptor
        // fits in one packet, where at 8 it takes three (8, 8 and 2).
        find_pipe(0, false)->max_packet = mp;
        control(setup_packet(0x00, kSetAddress, 1, 0, 0), {}, next(Next::EnumSetAddress));
        return;
    }
    case Next::EnumSetAddress:
        log("SET_ADDRESS 1: " + std::string(to_string(s)));
        if (s != Status::Ok)
            return enumerate_failed("SET_ADDRESS failed");
        // A device may need up to 2 ms after SET_ADDRESS before it answers at its new address, so
        // the next step is put off by the recovery time instead of being sent at once.
        after(kSetAddressRecovery, next(Next::AddressRecovered));
        return;
    case Next::EnumDevice18: {
        log("GET_DESCRIPTOR device (18): " + std::string(to_string(s)) +
            (d.empty() ? "" : ": " + hex_bytes(d)));
        if (s != Status::Ok || d.size() < 18 || d[1] != kDeviceDesc)
            return enumerate_failed("no device descriptor at address 1");
        info_.device_descriptor = d;
        char line[160];
        // The USB and device releases are binary-coded decimal, which is why they are printed in
        // hex: bytes 10 01 read as USB 1.10.
        std::snprintf(line, sizeof line,
                      "device: USB %x.%02x, class %02x/%02x/%02x, EP0 %u bytes, "
                      "VID %04x PID %04x, release %x.%02x, %u configuration(s)",
                      d[3], d[2], d[4], d[5], d[6], d[7], info_.vendor(), info_.product_id(),
                      info_.release() >> 8, info_.release() & 0xFF, d[17]);
        log(line);
        // The full length is not known yet. The nine-byte header is read first because it holds
        // that length in bytes 2 and 3: 43 00 there means 67 bytes in all.
        control(setup_packet(0x80, kGetDescriptor, kConfigDesc << 8, 0, 9), {},
                next(Next::EnumConfig9));
        return;
    }
    case Next::EnumConfig9:
        if (s != Status::Ok || d.size() < 9 || d[1] != kConfigDesc)
            return enumerate_failed("no configuration descriptor (" + std::string(to_string(s)) +
                                    ")");
        read_configuration(n.gen, le16(&d[2]));
        return;
    case Next::EnumConfig: {
        log("GET_DESCRIPTOR configuration (" + std::to_string(d.size()) +
            "): " + std::string(to_string(s)) + (d.empty() ? "" : ": " + hex_bytes(d)));
        if (s != Status::Ok)
            return enumerate_failed("configuration descriptor not read");
        // Stored before it is checked, because parse_config() and later set_configuration() read
        // it from info_.
        info_.config_descriptor = d;
        std::string why;
        if (!parse_config(why))
            return enumerate_failed(why);
        // The strings: first the languages (string 0), then the device's
        // names in the first of them.
        control(setup_packet(0x80, kGetDescriptor, kStringDesc << 8, 0, 255), {},
                next(Next::EnumLanguages));
        return;
    }
    case Next::EnumLanguages: {
        // US English, used when the device answers string 0 but the answer is too short or of the
        // wrong type to name a language.
        uint16_t lang = 0x0409;
        if (s == Status::Ok && d.size() >= 4 && d[1] == kStringDesc)
            lang = le16(&d[2]);
        const auto& dd = info_.device_descriptor;
        std::vector<uint8_t> todo;
        if (s == Status::Ok) {
            log("string 0: languages " + hex_bytes(d));
            // Bytes 14, 15 and 16 of the device descriptor are the indexes of the manufacturer,
            // product and serial number strings. EnumDevice18 has made sure that they are there.
            todo = {dd[14], 0, dd[15], 1, dd[16], 2};
        } else {
            log("string 0: " + std::string(to_string(s)) + " (no strings read)");
        }
        get_strings(std::move(todo), lang);
        return;
    }
    case Next::EnumString: {
        const uint8_t which = n.b & 0xFF;
        const auto lang = static_cast<uint16_t>(n.b >> 8);
        if (s == Status::Ok) {
            std::string& into = which == 0   ? info_.manufacturer
                                : which == 1 ? info_.product
                                             : info_.serial;
            into = string_text(d);
            const char* what = which == 0   ? "manufacturer"
                               : which == 1 ? "product"
                                            : "serial number";
            log("string " + std::to_string(n.a) + " (" + what + "): \"" + into + "\"");
        } else {
            log("string " + std::to_string(n.a) + ": " + to_string(s));
        }
        get_strings(n.data, lang);
        return;
    }
    case Next::EnumSetConfiguration: {
        const auto value = static_cast<uint8_t>(n.a);
        log("SET_CONFIGURATION " + std::to_string(value) + ": " + to_string(s));
        if (s != Status::Ok)
            return enumerate_failed("SET_CONFIGURATION failed");
        info_.configuration = value;
        state_ = State::Configured;
        // A configured device starts every endpoint at DATA0.
        for (auto& p : pipes_)
            if (p->ep != 0)
                p->toggle = false;
        // While another driver holds the device, the class drivers stay unbound; claim(false)
        // binds them later, since the state is already Configured.
        if (!claimed_)
            bind_drivers();
        change();
        return;
    }
    case Next::CdcLineCoding:
        log(std::string("CDC SET_LINE_CODING 115200 8N1: ") + to_string(s));
        return;
    case Next::CdcLineState:
        log(std::string("CDC SET_CONTROL_LINE_STATE DTR RTS: ") + to_string(s));
        // Reading and writing start here whatever the status was, so a device that refuses the
        // line state is still used. The flush sends what cdc_send() collected before the port was
        // ready.
        cdc_poll();
        cdc_flush();
        return;
    case Next::HidReportDescriptor:
        log("HID report descriptor: " + std::string(to_string(s)) +
            (d.empty() ? "" : ": " + hex_bytes(d)));
        return;
    case Next::HidSetIdle:
        log(std::string("HID SET_IDLE 0: ") + to_string(s));
        // SET_IDLE only gets logged, so a device that stalls it is polled all the same. n.a is the
        // index into hids_.
        hid_poll(n.a);
        return;
    case Next::MscMaxLun:
        log("MSC GET_MAX_LUN: " + std::string(to_string(s)) +
            (d.empty() ? "" : ": " + std::to_string(d[0])));
        return;
    case Next::CdcIn:
        // Cleared before cdc_poll() below, which returns at once while a read is marked as
        // outstanding. After an error no new read is asked for here.
        cdc_.in_busy = false;
        if (s != Status::Ok) {
            log(std::string("CDC bulk IN: ") + to_string(s) + " (reading stops)");
            return;
        }
        for (uint8_t c : d)
            if (on_cdc_rx)
                on_cdc_rx(clock_.event_now(), c);
        cdc_poll();
        return;
    case Next::CdcOut:
        cdc_.out_busy = false;
        if (s != Status::Ok) {
            // The packet that failed had already left cdc_pending_. Bytes still waiting there stay
            // and go out with the next flush.
            log(std::string("CDC bulk OUT: ") + to_string(s) + " (bytes dropped)");
            return;
        }
        cdc_flush();
        return;
    case Next::HidIn:
        if (n.a < hids_.size())
            hids_[n.a].busy = false;
        if (s != Status::Ok) {
            log(std::string("HID interrupt IN: ") + to_string(s) + " (polling stops)");
            return;
        }
        ++hid_reports_;
        log("HID report: " + hex_bytes(d));
        if (on_hid_report)
            on_hid_report(clock_.event_now(), d);
        // The next report is asked for after the callback has had this one, which keeps one read
        // at a time outstanding on this interface.
        hid_poll(n.a);
        return;
    case Next::MscCbw: {
        if (s != Status::Ok)
            return msc_fail(n.gen, "command block not taken (" + std::string(to_string(s)) + ")");
        // The command stays at the front of the queue until its status arrives or it fails, so the
        // data phase can still find its direction, length and bytes here.
        const Msc::Command& c = msc_.queue.front();
        // A command with no data has no data phase, and the device sends its status right after
        // the command block.
        if (!c.length)
            return msc_status(n.a, {});
        if (c.in)
            transfer(msc_.in_ep, true, {}, c.length, next(Next::MscDataIn, n.a));
        else
            transfer(msc_.out_ep, false, c.out, 0, next(Next::MscDataOut, n.a));
        return;
    }
    case Next::MscDataIn:
        // A stall ends the data phase but not the command. The halt has to be cleared before the
        // status can be read, as both come through the same IN endpoint.
        if (s == Status::Stall)
            return msc_halted(n.a, static_cast<uint8_t>(0x80 | msc_.in_ep));
        if (s != Status::Ok)
            return msc_fail(n.gen, "data not read (" + std::string(to_string(s)) + ")");
        msc_status(n.a, std::move(d));
        return;
    case Next::MscDataOut:
        if (s == Status::Stall)
            return msc_halted(n.a, msc_.out_ep);
        if (s != Status::Ok)
            return msc_fail(n.gen, "data not written (" + std::string(to_string(s)) + ")");
        msc_status(n.a, {});
        return;
    case Next::MscStatus: {
        // The status wrapper is 13 bytes: the signature "USBS" (55 53 42 53 on the wire, least
        // significant byte first), the tag, the residue and the status byte. A tag other than n.a
        // belongs to another command.
        if (s != Status::Ok || d.size() != 13 || le32(&d[0]) != 0x53425355 || le32(&d[4]) != n.a)
            return msc_fail(n.gen,
                            "no valid command status wrapper (" + std::string(to_string(s)) + ")");
        if (d[12] != 0)
            return msc_fail(n.gen, "command failed (CSW status " + std::to_string(d[12]) + ")");
        // The command leaves the queue and busy is cleared before its callback runs, so the
        // callback may queue another command and have it start at once. The msc_next() after it
        // then finds the transport busy and does nothing.
        Msc::Command cmd = std::move(msc_.queue.front());
        msc_.queue.pop_front();
        msc_.busy = false;
        // The data read in the data phase has waited in the Next of the status transfer, because
        // success is known only now.
        msc_complete(cmd, {true, {}, n.data});
        msc_next();
        return;
    }
    case Next::MscClearHalt:
        log("MSC CLEAR_FEATURE(ENDPOINT_HALT) " + hex2(static_cast<uint8_t>(n.b)) + ": " +
            to_string(s));
        if (s != Status::Ok)
            return msc_fail(n.gen, "halt not cleared");
        // Clearing a halt puts the device's endpoint back to DATA0. The host's toggle has to
        // follow, or the two sides would disagree on the next packet.
        reset_toggles(static_cast<int>(n.b));
        // Whatever arrived before the stall is not kept, so a command that then reports success
        // completes with empty data; for an INQUIRY that is logged as a short answer.
        msc_status(n.a, {});
        return;
    default:
        return;
    }
}

// --- Class drivers ---

namespace {
// Gives the first endpoint of that transfer type and direction, or null. The pointer leads into
// f.endpoints and holds only as long as that vector is unchanged.
const UsbEndpointInfo* endpoint_of(const UsbInterfaceInfo& f, uint8_t type, bool in) {
    for (const auto& e : f.endpoints)
        if ((e.attributes & 3) == type && static_cast<bool>(e.address & 0x80) == in)
            return &e;
    return nullptr;
}
} // namespace

// Goes through the interfaces in descriptor order, so a composite device can get several drivers
// at once: one serial port, one mass-storage unit and as many HID interfaces as it has. An
// interface that lacks the endpoints its driver needs is passed over.
void UsbHost::bind_drivers() {
    const UsbInterfaceInfo* acm = nullptr;
    for (const auto& f : info_.interfaces) {
        // After SET_CONFIGURATION an interface is in setting 0, so the endpoints of its other
        // settings are not active.
        if (f.alternate != 0)
            continue;
        if (f.cls == 0x02 && f.subclass == 0x02)
            acm = &f;
        // A CDC serial port is split over two interfaces: the ACM one takes the control requests
        // and this one has the bulk endpoints. The ACM interface must therefore come earlier in
        // the list for the pair to bind.
        if (f.cls == 0x0A && acm && !cdc_.bound) {
            const auto* in = endpoint_of(f, kBulkType, true);
            const auto* out = endpoint_of(f, kBulkType, false);
            if (!in || !out)
                continue;
            cdc_.bound = true;
            cdc_.comm_interface = acm->number;
            cdc_.in_ep = in->address & 0x0F;
            cdc_.out_ep = out->address & 0x0F;
            cdc_.in_max = in->max_packet;
            cdc_.out_max = out->max_packet;
            pipe(cdc_.in_ep, true, kBulkType, in->max_packet);
            pipe(cdc_.out_ep, false, kBulkType, out->max_packet);
            log("bound CDC-ACM to interfaces " + std::to_string(acm->number) + " and " +
                std::to_string(f.number) + ": serial port USB");
            // 115200 baud, 1 stop bit, no parity, 8 data bits.
            const std::vector<uint8_t> coding{0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
            // The rate is sent least significant byte first: 00 C2 01 00 is 0x0001C200, or 115200.
            // The request goes to the communication interface, not to the one with the data
            // endpoints.
            control(setup_packet(0x21, 0x20, 0, acm->number, 7), coding, next(Next::CdcLineCoding));
            // The value 3 sets bit 0 (DTR) and bit 1 (RTS). This request comes second because its
            // completion starts the data traffic, by which time the line coding has been sent.
            control(setup_packet(0x21, 0x22, 3, acm->number, 0), {}, next(Next::CdcLineState));
        }
        if (f.cls == 0x03) {
            const auto* in = endpoint_of(f, kInterruptType, true);
            if (!in)
                continue;
            Hid h;
            h.bound = true;
            h.ep = in->address & 0x0F;
            h.max = in->max_packet;
            hids_.push_back(h);
            // Later steps carry this index instead of a pointer, since adding another HID
            // interface can move the elements of hids_.
            const size_t index = hids_.size() - 1;
            pipe(h.ep, true, kInterruptType, in->max_packet, in->interval);
            log("bound HID to interface " + std::to_string(f.number) + ": reports on endpoint " +
                hex2(in->address) + " every " + std::to_string(in->interval) + " ms");
            if (f.hid_report_length)
                control(setup_packet(0x81, kGetDescriptor, kReportDesc << 8, f.number,
                                     f.hid_report_length),
                        {}, next(Next::HidReportDescriptor));
            // A duration of 0 asks the device to report only when something changes. The end of
            // this request is also what starts the polling.
            control(setup_packet(0x21, 0x0A, 0, f.number, 0), {},
                    next(Next::HidSetIdle, static_cast<uint32_t>(index)));
        }
        if (f.cls == 0x08 && f.subclass == 0x06 && f.protocol == 0x50 && !msc_.bound) {
            const auto* in = endpoint_of(f, kBulkType, true);
            const auto* out = endpoint_of(f, kBulkType, false);
            if (!in || !out)
                continue;
            msc_.bound = true;
            msc_.interface = f.number;
            msc_.in_ep = in->address & 0x0F;
            msc_.out_ep = out->address & 0x0F;
            msc_.in_max = in->max_packet;
            msc_.out_max = out->max_packet;
            pipe(msc_.in_ep, true, kBulkType, in->max_packet);
            pipe(msc_.out_ep, false, kBulkType, out->max_packet);
            log("bound mass storage (bulk-only, SCSI) to interface " + std::to_string(f.number));
            // The answer is only logged; msc_next() addresses every command to LUN 0.
            control(setup_packet(0xA1, 0xFE, 0, f.number, 1), {}, next(Next::MscMaxLun));
            // Both commands are queued now, but the second goes out after the first has its
            // status. The 36 in the INQUIRY block tells the device how much to send and must agree
            // with length, which sets how much the host reads.
            Msc::Command inquiry;
            inquiry.cdb = {0x12, 0, 0, 0, 36};
            inquiry.cdb_length = 6;
            inquiry.length = 36;
            inquiry.origin = Msc::Command::Inquiry;
            msc_command(std::move(inquiry));
            Msc::Command capacity;
            capacity.cdb = {0x25};
            capacity.cdb_length = 10;
            capacity.length = 8;
            capacity.origin = Msc::Command::Capacity;
            msc_command(std::move(capacity));
        }
    }
    if (!cdc_.bound && hids_.empty() && !msc_.bound)
        log("no driver for the device's interfaces");
}

void UsbHost::claim(bool claimed) {
    if (claimed == claimed_)
        return;
    claimed_ = claimed;
    if (claimed) {
        log("claimed by another driver: the class drivers let go");
        // Raised before the transfers are cancelled, so that no answer to an earlier request,
        // including one still on endpoint 0, goes on to drive a class driver that has let go.
        ++generation_;
        for (auto& p : pipes_) {
            if (p->ep == 0)
                continue;
            while (!p->queue.empty())
                finish(*p, Status::Cancelled);
        }
        // Fresh objects clear the bound and busy flags together. cdc_pending_ is not part of cdc_,
        // so serial bytes still waiting are kept and are sent after the driver binds again.
        cdc_ = Cdc{};
        hids_.clear();
        msc_ = Msc{};
    } else {
        log("released: the class drivers bind again");
        // Before that state there is nothing to bind; the end of enumeration does it, now that
        // claimed_ is false.
        if (state_ == State::Configured)
            bind_drivers();
    }
    change();
}

// Keeps one bulk read of a single packet outstanding. CdcIn hands its bytes on and calls this
// again, which makes a continuous read loop.
void UsbHost::cdc_poll() {
    if (!cdc_.bound || cdc_.in_busy)
        return;
    cdc_.in_busy = true;
    push(pipe(cdc_.in_ep, true, kBulkType, cdc_.in_max), {}, cdc_.in_max, next(Next::CdcIn));
}

// Accepts bytes at any time. With no port bound or a packet under way they wait in cdc_pending_,
// and the end of the running transfer or the next binding sends them.
void UsbHost::cdc_send(const std::string& bytes) {
    cdc_pending_ += bytes;
    cdc_flush();
}

void UsbHost::cdc_flush() {
    if (!cdc_.bound || cdc_.out_busy || cdc_pending_.empty())
        return;
    cdc_.out_busy = true;
    // One packet goes out per call and CdcOut calls again for the rest: 150 bytes with a packet
    // size of 64 leave as 64, 64 and 22.
    const size_t n = std::min<size_t>(cdc_pending_.size(), cdc_.out_max);
    std::vector<uint8_t> data(cdc_pending_.begin(), cdc_pending_.begin() + static_cast<long>(n));
    cdc_pending_.erase(0, n);
    push(pipe(cdc_.out_ep, false, kBulkType, cdc_.out_max), std::move(data), 0, next(Next::CdcOut));
}

void UsbHost::hid_poll(size_t index) {
    if (index >= hids_.size())
        return;
    Hid& h = hids_[index];
    if (!h.bound || h.busy)
        return;
    h.busy = true;
    push(pipe(h.ep, true, kInterruptType, h.max), {}, h.max,
         next(Next::HidIn, static_cast<uint32_t>(index)));
}

// --- Mass storage: bulk-only transport (CBW, data, CSW) ---

void UsbHost::msc_read(uint32_t lba, uint16_t count, MscDone done) {
    if (!msc_.bound) {
        done({false, "no mass-storage device is bound", {}});
        return;
    }
    Msc::Command c;
    // SCSI puts the most significant byte first, unlike the USB fields around it: block 0x00012345
    // becomes 00 01 23 45.
    c.cdb = {0x28,
             0,
             static_cast<uint8_t>(lba >> 24),
             static_cast<uint8_t>(lba >> 16),
             static_cast<uint8_t>(lba >> 8),
             static_cast<uint8_t>(lba),
             0,
             static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(count),
             0};
    c.cdb_length = 10;
    // Until READ CAPACITY has given a block size, 512 is assumed: 8 blocks then make 4096 bytes. A
    // count of 0 gives length 0 and so skips the data phase.
    c.length = static_cast<uint32_t>(count) * (msc_.block_size ? msc_.block_size : 512);
    c.origin = Msc::Command::Read;
    c.lba = lba;
    c.count = count;
    c.done = std::move(done);
    msc_command(std::move(c));
}

void UsbHost::msc_write(uint32_t lba, std::vector<uint8_t> data, MscDone done) {
    const uint32_t bs = msc_.block_size ? msc_.block_size : 512;
    // Only whole blocks can be written: with 512-byte blocks, 1024 bytes make two, while 1000 or
    // none are refused through done before anything is queued.
    if (!msc_.bound || data.empty() || data.size() % bs) {
        done({false,
              msc_.bound
                  ? "the data is not a whole number of " + std::to_string(bs) + "-byte blocks"
                  : "no mass-storage device is bound",
              {}});
        return;
    }
    const auto count = static_cast<uint16_t>(data.size() / bs);
    Msc::Command c;
    c.cdb = {0x2A,
             0,
             static_cast<uint8_t>(lba >> 24),
             static_cast<uint8_t>(lba >> 16),
             static_cast<uint8_t>(lba >> 8),
             static_cast<uint8_t>(lba),
             0,
             static_cast<uint8_t>(count >> 8),
             static_cast<uint8_t>(count),
             0};
    c.cdb_length = 10;
    c.in = false;
    // Taken before the next line moves the data away, after which its size could no longer be
    // relied on.
    c.length = static_cast<uint32_t>(data.size());
    c.out = std::move(data);
    c.origin = Msc::Command::Write;
    c.lba = lba;
    c.count = count;
    c.done = std::move(done);
    msc_command(std::move(c));
}

// A command is over: the driver's own take their answer, another user's
// gets it through its callback.
void UsbHost::msc_complete(Msc::Command& c, const MscResult& r) {
    switch (c.origin) {
    case Msc::Command::Inquiry:
        if (r.ok && r.data.size() >= 36) {
            // Bytes 8 to 35 of the answer are the vendor (8 characters), product (16) and revision
            // (4), kept together as one text with their padding.
            msc_.inquiry = std::string(r.data.begin() + 8, r.data.begin() + 36);
            log("MSC INQUIRY: \"" + msc_.inquiry + "\"");
        } else {
            log("MSC INQUIRY: " + (r.ok ? "short answer" : r.error));
        }
        return;
    case Msc::Command::Capacity:
        if (r.ok && r.data.size() >= 8) {
            // The device reports the address of its last block, not the number of blocks, hence
            // the 1: a last block of 0x1FFF means 8192 blocks.
            msc_.blocks = be32(&r.data[0]) + 1;
            msc_.block_size = be32(&r.data[4]);
            log("MSC READ CAPACITY: " + std::to_string(msc_.blocks) + " blocks of " +
                std::to_string(msc_.block_size) + " bytes");
        } else {
            log("MSC READ CAPACITY: " + (r.ok ? "short answer" : r.error));
        }
        change();
        return;
    case Msc::Command::Read:
    case Msc::Command::Write:
        log(std::string(c.origin == Msc::Command::Read ? "MSC READ(10) " : "MSC WRITE(10) ") +
            std::to_string(c.count) + " block(s) at " + std::to_string(c.lba) + ": " +
            (r.ok ? "ok" : r.error));
        if (c.done)
            c.done(r);
        return;
    }
}

void UsbHost::msc_command(Msc::Command c) {
    msc_.queue.push_back(std::move(c));
    msc_next();
}

// Ends just the command at the front, and the ones behind it still run. The generation is checked
// first because a detach or claim may have emptied the queue that front() needs.
void UsbHost::msc_fail(uint64_t gen, const std::string& why) {
    if (gen != generation_)
        return;
    Msc::Command cmd = std::move(msc_.queue.front());
    msc_.queue.pop_front();
    msc_.busy = false;
    msc_complete(cmd, {false, why, {}});
    msc_next();
}

// Reads the 13-byte status wrapper that closes each command. Data already read goes along in the
// Next, to be handed over if the status is good.
void UsbHost::msc_status(uint32_t tag, std::vector<uint8_t> data) {
    Next n = next(Next::MscStatus, tag);
    n.data = std::move(data);
    transfer(msc_.in_ep, true, {}, 13, std::move(n));
}

// A data phase the device halts (a failed command, BOT 6.7): the host
// clears the halt, then reads the status.
void UsbHost::msc_halted(uint32_t tag, uint8_t ep_address) {
    // This is CLEAR_FEATURE with feature 0 (ENDPOINT_HALT), addressed to the endpoint. The tag is
    // passed on because the status still to come must match it.
    control(setup_packet(0x02, 1, 0, ep_address, 0), {}, next(Next::MscClearHalt, tag, ep_address));
}

// Bulk-only transport allows one command at a time, so busy holds the others back until the status
// is in. Queuing, completion and failure all call this, and it does nothing when there is nothing
// to start.
void UsbHost::msc_next() {
    if (!msc_.bound || msc_.busy || msc_.queue.empty())
        return;
    msc_.busy = true;
    const uint32_t tag = msc_.tag++;
    const Msc::Command& c = msc_.queue.front();
    // The command block wrapper: signature "USBC", tag, length, direction,
    // LUN 0, the CDB.
    std::vector<uint8_t> cbw(31, 0);
    // Each field is written least significant byte first: the signature becomes 55 53 42 43, and a
    // length of 4096 becomes 00 10 00 00 at bytes 8 to 11.
    const uint32_t fields[] = {0x43425355, tag, c.length};
    for (int f = 0; f < 3; ++f)
        for (int b = 0; b < 4; ++b)
            cbw[static_cast<size_t>(4 * f + b)] = static_cast<uint8_t>(fields[f] >> (8 * b));
    cbw[12] = c.in ? 0x80 : 0x00;
    cbw[14] = c.cdb_length;
    // The command block area runs from byte 15 to 30, which leaves room for 16 bytes. What a 6- or
    // 10-byte command does not fill stays 0, as does the LUN in byte 13.
    std::copy(c.cdb.begin(), c.cdb.begin() + c.cdb_length, cbw.begin() + 15);
    transfer(msc_.out_ep, false, std::move(cbw), 0, next(Next::MscCbw, tag));
}

} // namespace sim
