/*
 * A CDC-ACM (virtual serial port) device, as USB's communications device
 * class 1.2 and its PSTN subclass define one, on the device of usb_device.h: every byte the host sends
 * on the bulk OUT endpoint (EP3) goes back on the bulk IN endpoint (EP1). A
 * newline ends the probe once its echo has gone out.
 *
 * Packet memory: EP1 TX 0xC0 (64), EP2 TX 0x100 (8, the notification
 * endpoint, never used), EP3 RX 0x140 (64).
 */
#include <stdint.h>

static const uint8_t usb_device_desc[18] = {
    18,   1,    0x00, 0x02, /* USB 2.00 */
    0x02, 0x00, 0x00,       /* communication device class */
    64,                     /* EP0 packet size */
    0x09, 0x12,             /* VID 0x1209 (pid.codes) */
    0x01, 0x00,             /* PID 0x0001 (its test PID) */
    0x00, 0x01,             /* release 1.00 */
    1,    2,    3,          /* strings */
    1,
};

#define USB_CONFIG_LEN 67
static const uint8_t usb_config_desc[USB_CONFIG_LEN] = {
    9, 2, USB_CONFIG_LEN, 0, 2, 1, 0, 0x80, 50, /* 2 interfaces, bus-powered, 100 mA */
    /* interface 0: communication, abstract control model, AT commands */
    9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0, 5, 0x24, 0x00, 0x10, 0x01, /* header, CDC 1.10 */
    5, 0x24, 0x01, 0x00, 1,      /* call management: data interface 1 */
    4, 0x24, 0x02, 0x02,         /* ACM: line coding and serial state */
    5, 0x24, 0x06, 0, 1,         /* union: master 0, slave 1 */
    7, 5, 0x82, 0x03, 8, 0, 255, /* EP2 IN interrupt, 8 bytes */
    /* interface 1: data */
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0, 7, 5, 0x03, 0x02, 64, 0, 0, /* EP3 OUT bulk */
    7, 5, 0x81, 0x02, 64, 0, 0,                               /* EP1 IN bulk */
};

static const char* const usb_strings[3] = {"boardsim probes", "CDC echo probe", "0001"};

#include "usb_device.h"

#define EP1_TX 0xC0
#define EP2_TX 0x100
#define EP3_RX 0x140

static uint8_t line_coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
static volatile uint32_t echoed;
static volatile uint32_t tx_busy;
static volatile uint32_t rx_held; /* EP3 holds a packet not yet echoed */
static volatile uint32_t line_done;

static int usb_class_setup(const uint8_t* s) {
    const uint32_t length = s[6] | (s[7] << 8);
    if (s[0] == 0x21 && s[1] == 0x20 && length == 7) { /* SET_LINE_CODING */
        usb_ctl_expect_out(7);
    } else if (s[0] == 0xA1 && s[1] == 0x21) { /* GET_LINE_CODING */
        usb_ctl_reply(line_coding, 7, length);
    } else if (s[0] == 0x21 && s[1] == 0x22) { /* SET_CONTROL_LINE_STATE */
        usb_ctl_status_in();
    } else {
        return 0;
    }
    return 1;
}

static void usb_class_out(const uint8_t* data) {
    for (int i = 0; i < 7; ++i)
        line_coding[i] = data[i];
}

static void usb_class_configured(void) {
    ADDR_TX(1) = EP1_TX;
    COUNT_TX(1) = 0;
    ADDR_TX(2) = EP2_TX;
    COUNT_TX(2) = 0;
    ADDR_RX(3) = EP3_RX;
    COUNT_RX(3) = RX_64;
    tx_busy = 0;
    rx_held = 0;
    ep_open(1, EP_BULK, -1, STAT_NAK);
    ep_open(2, EP_INTERRUPT, -1, STAT_NAK);
    ep_open(3, EP_BULK, STAT_VALID, -1);
}

/* One packet from the host (EP3) goes back out on EP1 as it is. */
static void echo_packet(void) {
    uint8_t buf[64];
    const uint32_t n = COUNT_RX(3) & 0x3FF;
    pma_read(EP3_RX, buf, n);
    for (uint32_t i = 0; i < n; ++i)
        if (buf[i] == '\n')
            line_done = 1;
    pma_write(EP1_TX, buf, n);
    COUNT_TX(1) = (uint16_t)n;
    echoed += n;
    tx_busy = 1;
    rx_held = 0;
    ep_stat(1, -1, STAT_VALID);
    ep_stat(3, STAT_VALID, -1);
}

static void usb_class_endpoint(int ep) {
    if (ep == 1) {
        ep_clear_ctr_tx(1);
        tx_busy = 0;
        if (rx_held)
            echo_packet();
    } else if (ep == 3) {
        ep_clear_ctr_rx(3);
        if (tx_busy)
            rx_held = 1; /* EP3 stays NAK until the echo is out */
        else
            echo_packet();
    } else {
        USB_EPR(ep) = USB_EPR(ep) & EP_PLAIN; /* nothing else is expected */
    }
}

int main(void) {
    usb_start();
    probe_note(1);
    while (!line_done || tx_busy) {
    }
    probe_note(echoed);
    probe_note(usb_configuration);
    probe_note(USB_DADDR);
    probe_note(usb_resets);
    probe_finish();
}
