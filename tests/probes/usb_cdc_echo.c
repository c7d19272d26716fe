/*
 * A CDC-ACM (virtual serial port) device on the USB full-speed peripheral,
 * written from RM0008's USB chapter and the USB 2.0 / CDC 1.2 class
 * specifications: 72 MHz from the 8 MHz crystal, USBCLK = 48 MHz (PLL / 1.5),
 * the D+ pull-up switched on by driving PB14 low, enumeration on endpoint 0
 * in the low-priority interrupt, and every byte the host sends on the bulk
 * OUT endpoint (EP3) echoed back on the bulk IN endpoint (EP1). A newline
 * ends the probe once its echo has gone out.
 *
 * Packet memory (BTABLE 0): descriptors 0x00..0x3F, EP0 RX 0x40 and TX 0x80
 * (64 bytes each), EP1 TX 0xC0 (64), EP2 TX 0x100 (8, the notification
 * endpoint, never used), EP3 RX 0x140 (64).
 */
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
#define USB_DADDR REG32(0x40005C4C)
#define USB_BTABLE REG32(0x40005C50)
#define PMA16(off) REG16(0x40006000 + 2 * (off)) /* off: even PMA byte offset */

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
#define EP1_TX 0xC0
#define EP2_TX 0x100
#define EP3_RX 0x140
#define RX_64 (0x8000u | (1u << 10)) /* BL_SIZE, NUM_BLOCK 1: 64 bytes */

static const uint8_t device_desc[18] = {
    18,   1,    0x00, 0x02, /* USB 2.00 */
    0x02, 0x00, 0x00,       /* communication device class */
    64,                     /* EP0 packet size */
    0x09, 0x12,             /* VID 0x1209 (pid.codes) */
    0x01, 0x00,             /* PID 0x0001 (its test PID) */
    0x00, 0x01,             /* release 1.00 */
    1,    2,    3,          /* strings */
    1,
};

static const uint8_t config_desc[67] = {
    9, 2, 67, 0, 2, 1, 0, 0x80, 50, /* 2 interfaces, bus-powered, 100 mA */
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

static const uint8_t string0[4] = {4, 3, 0x09, 0x04};
static const char* const strings[] = {"boardsim probes", "CDC echo probe", "0001"};

static uint8_t string_buf[64];
static const uint8_t* ctl_data;
static uint32_t ctl_left;
static uint32_t ctl_zlp; /* a zero-length packet ends the data stage */
static uint32_t ctl_out; /* a data stage OUT is awaited (SET_LINE_CODING) */
static uint32_t pending_address;
static uint8_t line_coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
static volatile uint32_t configuration;
static volatile uint32_t echoed;
static volatile uint32_t tx_busy;
static volatile uint32_t rx_held; /* EP3 holds a packet not yet echoed */
static volatile uint32_t line_done;
static volatile uint32_t resets;

/* STAT_RX / STAT_TX to a value (-1: as they are): they toggle where a 1 is
 * written, so write the difference; CTR bits are kept by writing 1. */
static void ep_stat(int n, int rx, int tx) {
    const uint32_t v = USB_EPR(n);
    uint32_t w = (v & EP_PLAIN) | EP_CTR_RX | EP_CTR_TX;
    if (rx >= 0)
        w |= (v & 0x3000u) ^ ((uint32_t)rx << 12);
    if (tx >= 0)
        w |= (v & 0x0030u) ^ ((uint32_t)tx << 4);
    USB_EPR(n) = w;
}

static void ep_clear_ctr_rx(int n) {
    USB_EPR(n) = (USB_EPR(n) & EP_PLAIN) | EP_CTR_TX;
}

static void ep_clear_ctr_tx(int n) {
    USB_EPR(n) = (USB_EPR(n) & EP_PLAIN) | EP_CTR_RX;
}

/* An endpoint of the configuration: its type and address, DATA0 both ways. */
static void ep_open(int n, uint32_t type, int rx, int tx) {
    const uint32_t v = USB_EPR(n);
    USB_EPR(n) = type | (uint32_t)n | (v & (EP_DTOG_RX | EP_DTOG_TX)); /* CTRs cleared */
    ep_stat(n, rx, tx);
}

static void pma_write(uint32_t at, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2)
        PMA16(at + i) = (uint16_t)(p[i] | (i + 1 < n ? p[i + 1] << 8 : 0));
}

static void pma_read(uint32_t at, uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2) {
        const uint16_t w = PMA16(at + i);
        p[i] = (uint8_t)w;
        if (i + 1 < n)
            p[i + 1] = (uint8_t)(w >> 8);
    }
}

static void usb_reset(void) {
    ++resets;
    USB_BTABLE = 0;
    PMA16(0 * 8 + 0) = EP0_TX;
    PMA16(0 * 8 + 2) = 0;
    PMA16(0 * 8 + 4) = EP0_RX;
    PMA16(0 * 8 + 6) = RX_64;
    PMA16(1 * 8 + 0) = EP1_TX;
    PMA16(1 * 8 + 2) = 0;
    PMA16(2 * 8 + 0) = EP2_TX;
    PMA16(2 * 8 + 2) = 0;
    PMA16(3 * 8 + 4) = EP3_RX;
    PMA16(3 * 8 + 6) = RX_64;
    /* After a bus reset every EPnR is 0: the toggles from 0 set them. */
    USB_EPR(0) = EP_CONTROL | (STAT_VALID << 12) | (STAT_NAK << 4);
    USB_DADDR = DADDR_EF;
    pending_address = 0;
    configuration = 0;
    tx_busy = 0;
    rx_held = 0;
}

/* The next packet of the control IN data stage. */
static void ctl_send(void) {
    const uint32_t n = ctl_left > 64 ? 64 : ctl_left;
    pma_write(EP0_TX, ctl_data, n);
    PMA16(0 * 8 + 2) = (uint16_t)n;
    ctl_data += n;
    ctl_left -= n;
    if (n < 64)
        ctl_zlp = 0;
    ep_stat(0, -1, STAT_VALID);
}

static void ctl_reply(const uint8_t* p, uint32_t len, uint32_t wlength) {
    if (len > wlength)
        len = wlength;
    ctl_data = p;
    ctl_left = len;
    /* A reply shorter than asked for that fills its last packet needs a
     * zero-length packet to end. */
    ctl_zlp = len < wlength && (len % 64) == 0;
    ep_stat(0, STAT_VALID, -1); /* the status OUT may come whenever */
    ctl_send();
}

static void ctl_status_in(void) {
    ctl_left = 0;
    ctl_zlp = 0;
    PMA16(0 * 8 + 2) = 0;
    ep_stat(0, -1, STAT_VALID);
}

static void ctl_stall(void) {
    ep_stat(0, STAT_STALL, STAT_STALL);
}

static void open_data_endpoints(void) {
    ep_open(1, EP_BULK, -1, STAT_NAK);
    ep_open(2, EP_INTERRUPT, -1, STAT_NAK);
    ep_open(3, EP_BULK, STAT_VALID, -1);
}

static void setup_request(void) {
    uint8_t s[8];
    pma_read(EP0_RX, s, 8);
    const uint32_t value = s[2] | (s[3] << 8);
    const uint32_t length = s[6] | (s[7] << 8);
    ctl_out = 0;
    if (s[0] == 0x80 && s[1] == 6) { /* GET_DESCRIPTOR */
        const uint32_t type = value >> 8, index = value & 0xFF;
        if (type == 1) {
            ctl_reply(device_desc, sizeof device_desc, length);
        } else if (type == 2) {
            ctl_reply(config_desc, sizeof config_desc, length);
        } else if (type == 3 && index == 0) {
            ctl_reply(string0, sizeof string0, length);
        } else if (type == 3 && index <= 3) {
            const char* t = strings[index - 1];
            uint32_t n = 2;
            for (; *t && n + 2 <= sizeof string_buf; ++t, n += 2) {
                string_buf[n] = (uint8_t)*t;
                string_buf[n + 1] = 0;
            }
            string_buf[0] = (uint8_t)n;
            string_buf[1] = 3;
            ctl_reply(string_buf, n, length);
        } else {
            ctl_stall();
        }
    } else if (s[0] == 0x00 && s[1] == 5) { /* SET_ADDRESS, after the status */
        pending_address = value & 0x7F;
        ctl_status_in();
    } else if (s[0] == 0x00 && s[1] == 9) { /* SET_CONFIGURATION */
        configuration = value & 0xFF;
        if (configuration)
            open_data_endpoints();
        ctl_status_in();
    } else if (s[0] == 0x80 && s[1] == 8) { /* GET_CONFIGURATION */
        static uint8_t c;
        c = (uint8_t)configuration;
        ctl_reply(&c, 1, length);
    } else if (s[0] == 0x80 && s[1] == 0) { /* GET_STATUS */
        static const uint8_t zero[2] = {0, 0};
        ctl_reply(zero, 2, length);
    } else if (s[0] == 0x21 && s[1] == 0x20 && length == 7) { /* SET_LINE_CODING */
        ctl_out = 1;
        ep_stat(0, STAT_VALID, -1);
    } else if (s[0] == 0xA1 && s[1] == 0x21) { /* GET_LINE_CODING */
        ctl_reply(line_coding, 7, length);
    } else if (s[0] == 0x21 && s[1] == 0x22) { /* SET_CONTROL_LINE_STATE */
        ctl_status_in();
    } else {
        ctl_stall();
    }
}

static void endpoint0(void) {
    const uint32_t e = USB_EPR(0);
    if (e & EP_CTR_RX) {
        const uint32_t setup = e & EP_SETUP;
        ep_clear_ctr_rx(0);
        if (setup) {
            setup_request();
        } else if (ctl_out) { /* SET_LINE_CODING's data, then the status */
            ctl_out = 0;
            pma_read(EP0_RX, line_coding, 7);
            ctl_status_in();
        } else { /* the status OUT of an IN request: ready for the next */
            ep_stat(0, STAT_VALID, -1);
        }
    }
    if (e & EP_CTR_TX) {
        ep_clear_ctr_tx(0);
        if (pending_address) {
            USB_DADDR = DADDR_EF | pending_address;
            pending_address = 0;
        } else if (ctl_left || ctl_zlp) {
            ctl_send();
        }
    }
}

/* One packet from the host (EP3) goes back out on EP1 as it is. */
static void echo_packet(void) {
    uint8_t buf[64];
    const uint32_t n = PMA16(3 * 8 + 6) & 0x3FF;
    pma_read(EP3_RX, buf, n);
    for (uint32_t i = 0; i < n; ++i)
        if (buf[i] == '\n')
            line_done = 1;
    pma_write(EP1_TX, buf, n);
    PMA16(1 * 8 + 2) = (uint16_t)n;
    echoed += n;
    tx_busy = 1;
    rx_held = 0;
    ep_stat(1, -1, STAT_VALID);
    ep_stat(3, STAT_VALID, -1);
}

void USB_LP_CAN_RX0_IRQHandler(void) {
    uint32_t istr = USB_ISTR;
    if (istr & ISTR_RESET) {
        USB_ISTR = (uint16_t)~ISTR_RESET;
        usb_reset();
    }
    while ((istr = USB_ISTR) & ISTR_CTR) {
        const int ep = (int)(istr & 0xF);
        if (ep == 0) {
            endpoint0();
        } else if (ep == 1) {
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
}

static void clock_72mhz(void) {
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

int main(void) {
    clock_72mhz();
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
    probe_note(1);
    while (!line_done || tx_busy) {
    }
    probe_note(echoed);
    probe_note(configuration);
    probe_note(USB_DADDR);
    probe_note(resets);
    probe_finish();
}
