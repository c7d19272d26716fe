/*
 * A HID boot keyboard (HID 1.11, its appendix B report format) on the device
 * of usb_device.h: once configured it types "ab" as four 8-byte reports on
 * its interrupt IN endpoint (EP1, every 10 ms): 'a' down, all up, 'b' down,
 * all up. The probe ends when the host has taken all four.
 *
 * Packet memory: EP1 TX 0xC0 (8 bytes).
 */
#include <stdint.h>

static const uint8_t usb_device_desc[18] = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x02, 0x00, 0x00, 0x01, 1, 2, 3, 1,
};

static const uint8_t report_desc[63] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,             /* generic desktop, keyboard */
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, /* modifiers: 8 bits */
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, /* */
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,             /* reserved byte */
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, /* LEDs: 5 bits out */
    0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, /* */
    0x91, 0x01,                                     /* padding */
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, /* six key codes */
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, /* */
    0xC0,
};

#define USB_CONFIG_LEN 34
static const uint8_t usb_config_desc[USB_CONFIG_LEN] = {
    9,
    2,
    USB_CONFIG_LEN,
    0,
    1,
    1,
    0,
    0xA0,
    50, /* bus-powered, remote wake-up */
    9,
    4,
    0,
    0,
    1,
    0x03,
    0x01,
    0x01,
    0, /* HID, boot, keyboard */
    9,
    0x21,
    0x11,
    0x01,
    0,
    1,
    0x22,
    sizeof report_desc,
    0,
    7,
    5,
    0x81,
    0x03,
    8,
    0,
    10, /* EP1 IN interrupt, 8 bytes, 10 ms */
};

static const char* const usb_strings[3] = {"boardsim probes", "HID keys probe", "0002"};

#include "usb_device.h"

#define EP1_TX 0xC0

static const uint8_t reports[4][8] = {
    {0, 0, 0x04, 0, 0, 0, 0, 0}, /* 'a' */
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0x05, 0, 0, 0, 0, 0}, /* 'b' */
    {0, 0, 0, 0, 0, 0, 0, 0},
};
static volatile uint32_t sent;
static volatile uint32_t idle_set;

static void send_next(void) {
    if (sent >= 4)
        return;
    pma_write(EP1_TX, reports[sent], 8);
    COUNT_TX(1) = 8;
    ep_stat(1, -1, STAT_VALID);
}

static int usb_class_setup(const uint8_t* s) {
    const uint32_t length = s[6] | (s[7] << 8);
    if (s[0] == 0x81 && s[1] == 6 && s[3] == 0x22) { /* GET_DESCRIPTOR report */
        usb_ctl_reply(report_desc, sizeof report_desc, length);
    } else if (s[0] == 0x21 && s[1] == 0x0A) { /* SET_IDLE */
        idle_set = 1;
        usb_ctl_status_in();
    } else {
        return 0;
    }
    return 1;
}

static void usb_class_out(const uint8_t* data) {
    (void)data;
}

static void usb_class_configured(void) {
    ADDR_TX(1) = EP1_TX;
    COUNT_TX(1) = 0;
    sent = 0;
    ep_open(1, EP_INTERRUPT, -1, STAT_NAK);
    send_next();
}

static void usb_class_endpoint(int ep) {
    if (ep == 1) {
        ep_clear_ctr_tx(1);
        ++sent;
        send_next();
    } else {
        USB_EPR(ep) = USB_EPR(ep) & EP_PLAIN;
    }
}

int main(void) {
    usb_start();
    probe_note(1);
    while (sent < 4) {
    }
    probe_note(sent);
    probe_note(idle_set);
    probe_finish();
}
