/*
 * A small USB full-speed device for the probes, written from RM0008's USB
 * chapter and USB 2.0 chapter 9: the clock tree (72 MHz from the 8 MHz
 * crystal, USBCLK = PLL / 1.5 = 48 MHz), the D+ pull-up on PB14 (low:
 * connected), the packet memory's buffer descriptors, and endpoint 0's
 * standard requests in the low-priority interrupt.
 *
 * The probe that includes it defines, before including:
 *   usb_device_desc[18], usb_config_desc[], USB_CONFIG_LEN, usb_strings[3]
 * and after it the hooks:
 *   static int usb_class_setup(const uint8_t* setup);   1: handled
 *   static void usb_class_configured(void);             endpoints to open
 *   static void usb_class_endpoint(int ep);             CTR on ep 1..7
 *   static void usb_class_out(const uint8_t* data);     a class OUT data stage
 *
 * Packet memory (BTABLE 0): descriptors 0x00..0x3F, EP0 RX 0x40 and TX
 * 0x80 (64 bytes each); the probe's own endpoints from 0xC0.
 */
#ifndef USB_DEVICE_H
#define USB_DEVICE_H

#include "probe.h"

#define RCC_CR REG32(0x40021000)
#define RCC_CFGR REG32(0x40021004)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define FLASH_ACR REG32(0x40022000)
#define GPIOB_CRH REG32(0x40010C04)
#define GPIOB_BSRR REG32(0x40010C10)

#define USB_EPR(n) REG32(0x40005C00 + 4 * (n))
#define USB_CNTR REG32(0x40005C40)
#define USB_ISTR REG32(0x40005C44)
#define USB_FNR REG32(0x40005C48)
#define USB_DADDR REG32(0x40005C4C)
#define USB_BTABLE REG32(0x40005C50)
#define PMA16(off) REG16(0x40006000 + 2 * (off)) /* off: even PMA byte offset */
#define ADDR_TX(n) PMA16((n)*8 + 0)
#define COUNT_TX(n) PMA16((n)*8 + 2)
#define ADDR_RX(n) PMA16((n)*8 + 4)
#define COUNT_RX(n) PMA16((n)*8 + 6)

#define EP_CTR_RX 0x8000u
#define EP_DTOG_RX 0x4000u
#define EP_SETUP 0x0800u
#define EP_CTR_TX 0x0080u
#define EP_DTOG_TX 0x0040u
#define EP_PLAIN 0x070Fu /* EP_TYPE, EP_KIND, EA */
#define EP_BULK 0x0000u
#define EP_CONTROL 0x0200u
#define EP_INTERRUPT 0x0600u
#define STAT_STALL 1u
#define STAT_NAK 2u
#define STAT_VALID 3u

#define CNTR_CTRM (1u << 15)
#define CNTR_RESETM (1u << 10)
#define CNTR_PDWN (1u << 1)
#define CNTR_FRES (1u << 0)
#define ISTR_CTR (1u << 15)
#define ISTR_RESET (1u << 10)
#define DADDR_EF 0x80u
#define USB_LP_IRQ 20

#define EP0_RX 0x40
#define EP0_TX 0x80
#define RX_64 (0x8000u | (1u << 10)) /* BL_SIZE, NUM_BLOCK 1: 64 bytes */

/* Not every probe uses every helper. */
#define USB_HELPER __attribute__((unused)) static

/* Not every probe uses every helper. */
#define USB_HELPER __attribute__((unused)) static

static int usb_class_setup(const uint8_t* setup);
static void usb_class_configured(void);
static void usb_class_endpoint(int ep);
static void usb_class_out(const uint8_t* data);

static uint8_t usb_string_buf[64];
static const uint8_t* usb_ctl_data;
static uint32_t usb_ctl_left;
static uint32_t usb_ctl_zlp;     /* a zero-length packet ends the data stage */
static uint32_t usb_ctl_out_len; /* a class data stage OUT is awaited */
static uint32_t usb_pending_address;
static volatile uint32_t usb_configuration;
static volatile uint32_t usb_resets;

/* STAT_RX / STAT_TX to a value (-1: as they are): they toggle where a 1 is
 * written, so write the difference; CTR bits are kept by writing 1. */
USB_HELPER void ep_stat(int n, int rx, int tx) {
    const uint32_t v = USB_EPR(n);
    uint32_t w = (v & EP_PLAIN) | EP_CTR_RX | EP_CTR_TX;
    if (rx >= 0)
        w |= (v & 0x3000u) ^ ((uint32_t)rx << 12);
    if (tx >= 0)
        w |= (v & 0x0030u) ^ ((uint32_t)tx << 4);
    USB_EPR(n) = w;
}

USB_HELPER void ep_clear_ctr_rx(int n) {
    USB_EPR(n) = (USB_EPR(n) & EP_PLAIN) | EP_CTR_TX;
}

USB_HELPER void ep_clear_ctr_tx(int n) {
    USB_EPR(n) = (USB_EPR(n) & EP_PLAIN) | EP_CTR_RX;
}

/* An endpoint of the configuration: its type and address, DATA0 both ways. */
USB_HELPER void ep_open(int n, uint32_t type, int rx, int tx) {
    const uint32_t v = USB_EPR(n);
    USB_EPR(n) = type | (uint32_t)n | (v & (EP_DTOG_RX | EP_DTOG_TX)); /* CTRs cleared */
    ep_stat(n, rx, tx);
}

USB_HELPER void pma_write(uint32_t at, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2)
        PMA16(at + i) = (uint16_t)(p[i] | (i + 1 < n ? p[i + 1] << 8 : 0));
}

USB_HELPER void pma_read(uint32_t at, uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2) {
        const uint16_t w = PMA16(at + i);
        p[i] = (uint8_t)w;
        if (i + 1 < n)
            p[i + 1] = (uint8_t)(w >> 8);
    }
}

static void usb_bus_reset(void) {
    ++usb_resets;
    USB_BTABLE = 0;
    ADDR_TX(0) = EP0_TX;
    COUNT_TX(0) = 0;
    ADDR_RX(0) = EP0_RX;
    COUNT_RX(0) = RX_64;
    /* After a bus reset every EPnR is 0: the toggles from 0 set them. */
    USB_EPR(0) = EP_CONTROL | (STAT_VALID << 12) | (STAT_NAK << 4);
    USB_DADDR = DADDR_EF;
    usb_pending_address = 0;
    usb_configuration = 0;
}

/* The next packet of the control IN data stage. */
static void usb_ctl_send(void) {
    const uint32_t n = usb_ctl_left > 64 ? 64 : usb_ctl_left;
    pma_write(EP0_TX, usb_ctl_data, n);
    COUNT_TX(0) = (uint16_t)n;
    usb_ctl_data += n;
    usb_ctl_left -= n;
    if (n < 64)
        usb_ctl_zlp = 0;
    ep_stat(0, -1, STAT_VALID);
}

USB_HELPER void usb_ctl_reply(const uint8_t* p, uint32_t len, uint32_t wlength) {
    if (len > wlength)
        len = wlength;
    usb_ctl_data = p;
    usb_ctl_left = len;
    /* A reply shorter than asked for that fills its last packet needs a
     * zero-length packet to end. */
    usb_ctl_zlp = len < wlength && (len % 64) == 0;
    ep_stat(0, STAT_VALID, -1); /* the status OUT may come whenever */
    usb_ctl_send();
}

USB_HELPER void usb_ctl_status_in(void) {
    usb_ctl_left = 0;
    usb_ctl_zlp = 0;
    COUNT_TX(0) = 0;
    ep_stat(0, -1, STAT_VALID);
}

static void usb_ctl_stall(void) {
    ep_stat(0, STAT_STALL, STAT_STALL);
}

/* A class request with an OUT data stage of `len` bytes (at most 64): the
 * data goes to usb_class_out, then the status. */
USB_HELPER void usb_ctl_expect_out(uint32_t len) {
    usb_ctl_out_len = len;
    ep_stat(0, STAT_VALID, -1);
}

static void usb_setup_request(void) {
    uint8_t s[8];
    pma_read(EP0_RX, s, 8);
    const uint32_t value = s[2] | (s[3] << 8);
    const uint32_t length = s[6] | (s[7] << 8);
    usb_ctl_out_len = 0;
    if (s[0] == 0x80 && s[1] == 6) { /* GET_DESCRIPTOR */
        static const uint8_t string0[4] = {4, 3, 0x09, 0x04};
        const uint32_t type = value >> 8, index = value & 0xFF;
        if (type == 1) {
            usb_ctl_reply(usb_device_desc, sizeof usb_device_desc, length);
        } else if (type == 2) {
            usb_ctl_reply(usb_config_desc, USB_CONFIG_LEN, length);
        } else if (type == 3 && index == 0) {
            usb_ctl_reply(string0, sizeof string0, length);
        } else if (type == 3 && index <= 3) {
            const char* t = usb_strings[index - 1];
            uint32_t n = 2;
            for (; *t && n + 2 <= sizeof usb_string_buf; ++t, n += 2) {
                usb_string_buf[n] = (uint8_t)*t;
                usb_string_buf[n + 1] = 0;
            }
            usb_string_buf[0] = (uint8_t)n;
            usb_string_buf[1] = 3;
            usb_ctl_reply(usb_string_buf, n, length);
        } else if (!usb_class_setup(s)) {
            usb_ctl_stall();
        }
    } else if (s[0] == 0x00 && s[1] == 5) { /* SET_ADDRESS, after the status */
        usb_pending_address = value & 0x7F;
        usb_ctl_status_in();
    } else if (s[0] == 0x00 && s[1] == 9) { /* SET_CONFIGURATION */
        usb_configuration = value & 0xFF;
        if (usb_configuration)
            usb_class_configured();
        usb_ctl_status_in();
    } else if (s[0] == 0x80 && s[1] == 8) { /* GET_CONFIGURATION */
        static uint8_t c;
        c = (uint8_t)usb_configuration;
        usb_ctl_reply(&c, 1, length);
    } else if (s[0] == 0x80 && s[1] == 0) { /* GET_STATUS */
        static const uint8_t zero[2] = {0, 0};
        usb_ctl_reply(zero, 2, length);
    } else if (!usb_class_setup(s)) {
        usb_ctl_stall();
    }
}

static void usb_endpoint0(void) {
    const uint32_t e = USB_EPR(0);
    if (e & EP_CTR_RX) {
        const uint32_t setup = e & EP_SETUP;
        ep_clear_ctr_rx(0);
        if (setup) {
            usb_setup_request();
        } else if (usb_ctl_out_len) { /* a class data stage, then the status */
            uint8_t data[64];
            pma_read(EP0_RX, data, usb_ctl_out_len);
            usb_ctl_out_len = 0;
            usb_class_out(data);
            usb_ctl_status_in();
        } else { /* the status OUT of an IN request: ready for the next */
            ep_stat(0, STAT_VALID, -1);
        }
    }
    if (e & EP_CTR_TX) {
        ep_clear_ctr_tx(0);
        if (usb_pending_address) {
            USB_DADDR = DADDR_EF | usb_pending_address;
            usb_pending_address = 0;
        } else if (usb_ctl_left || usb_ctl_zlp) {
            usb_ctl_send();
        }
    }
}

void USB_LP_CAN_RX0_IRQHandler(void) {
    uint32_t istr = USB_ISTR;
    if (istr & ISTR_RESET) {
        USB_ISTR = (uint16_t)~ISTR_RESET;
        usb_bus_reset();
    }
    while ((istr = USB_ISTR) & ISTR_CTR) {
        const int ep = (int)(istr & 0xF);
        if (ep == 0)
            usb_endpoint0();
        else
            usb_class_endpoint(ep);
    }
}

static void usb_clock_72mhz(void) {
    RCC_CR |= 1u << 16; /* HSEON */
    while (!(RCC_CR & (1u << 17))) {
    }
    FLASH_ACR = 0x12;
    /* PLL = HSE x9 = 72 MHz, APB1 = 36 MHz, USBPRE = 0: USBCLK = 72 / 1.5. */
    RCC_CFGR = (RCC_CFGR & ~0x007F0700u) | (1u << 16) | (7u << 18) | (4u << 8);
    RCC_CR |= 1u << 24;
    while (!(RCC_CR & (1u << 25))) {
    }
    RCC_CFGR = (RCC_CFGR & ~3u) | 2u;
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
}

/* Clocks, transceiver, interrupt; then PB14 low connects the pull-up. */
static void usb_start(void) {
    usb_clock_72mhz();
    RCC_APB2ENR |= 1u << 3;  /* GPIOB */
    RCC_APB1ENR |= 1u << 23; /* USB */
    /* PB14 push-pull output, high: the pull-up stays off for now. */
    GPIOB_BSRR = 1u << 14;
    GPIOB_CRH = (GPIOB_CRH & ~(0xFu << 24)) | (0x3u << 24);
    /* Transceiver on (PDWN 0), then out of reset; stale flags cleared. */
    USB_CNTR = CNTR_FRES;
    for (volatile int i = 0; i < 100; ++i) { /* tSTARTUP, 1 us */
    }
    USB_CNTR = 0;
    USB_ISTR = 0;
    USB_CNTR = CNTR_CTRM | CNTR_RESETM;
    NVIC_ISER(USB_LP_IRQ / 32) = 1u << (USB_LP_IRQ % 32);
    GPIOB_BSRR = 1u << (14 + 16); /* PB14 low: D+ pulled up, the host sees us */
}

#endif
