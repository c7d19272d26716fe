/*
 * A mass-storage device (USB Mass Storage Class, bulk-only transport, with
 * the SCSI commands a host uses on a disk) on the device of usb_device.h: a
 * 16 KB RAM disk of 32 blocks of 512 bytes whose block 0 starts with
 * "boardsim disk". INQUIRY, TEST UNIT READY, REQUEST SENSE, MODE SENSE(6),
 * PREVENT ALLOW MEDIUM REMOVAL, READ CAPACITY(10), READ(10) and WRITE(10);
 * any other command fails in its status. GET_MAX_LUN answers 0.
 *
 * Packet memory: EP1 TX 0xC0 (64, bulk IN), EP2 RX 0x100 (64, bulk OUT).
 * The probe notes each command's operation code as it completes (up to the
 * log's size) and never ends: the host test reads the disk.
 */
#include <stdint.h>

static const uint8_t usb_device_desc[18] = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x03, 0x00, 0x00, 0x01, 1, 2, 3, 1,
};

#define USB_CONFIG_LEN 32
static const uint8_t usb_config_desc[USB_CONFIG_LEN] = {
    9, 2, USB_CONFIG_LEN, 0,    1,    1, 0, 0x80, 50, 9, 4, 0,
    0, 2, 0x08,           0x06, 0x50, 0,    /* mass storage, SCSI, bulk-only */
    7, 5, 0x81,           0x02, 64,   0, 0, /* EP1 IN bulk */
    7, 5, 0x02,           0x02, 64,   0, 0, /* EP2 OUT bulk */
};

static const char* const usb_strings[3] = {"boardsim probes", "MSC disk probe", "0003"};

#include "usb_device.h"

#define EP1_TX 0xC0
#define EP2_RX 0x100
#define BLOCKS 32
#define BLOCK 512

static uint8_t disk[BLOCKS * BLOCK] = "boardsim disk";

enum { CBW, DATA_IN, DATA_OUT, CSW, HALTED };
static uint32_t state;
static uint8_t csw[13];
static uint8_t reply[36];
static uint8_t* data;
static uint32_t left;    /* bytes of the data phase still to move */
static uint32_t residue; /* what the host asked for beyond that */
static uint8_t status;
static uint8_t opcode;

static void be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void send_csw(void) {
    csw[0] = 'U';
    csw[1] = 'S';
    csw[2] = 'B';
    csw[3] = 'S';
    le32(csw + 8, residue + left);
    csw[12] = status;
    pma_write(EP1_TX, csw, 13);
    COUNT_TX(1) = 13;
    state = CSW;
    ep_stat(1, -1, STAT_VALID);
}

static void send_chunk(void) {
    const uint32_t n = left > 64 ? 64 : left;
    pma_write(EP1_TX, data, n);
    COUNT_TX(1) = (uint16_t)n;
    data += n;
    left -= n;
    ep_stat(1, -1, STAT_VALID);
}

/* The data phase of `n` bytes at `p` in the direction of the CBW. */
static void phase(uint8_t* p, uint32_t n, uint32_t asked, int in) {
    if (n > asked)
        n = asked;
    data = p;
    left = n;
    residue = asked - n;
    if (!n && asked && status) {
        /* A failed command whose data the host expects: the data endpoint
         * halts; the status follows once the host clears the halt. */
        state = HALTED;
        if (in)
            ep_stat(1, -1, STAT_STALL);
        else
            ep_stat(2, STAT_STALL, -1);
    } else if (!n) {
        send_csw();
    } else if (in) {
        state = DATA_IN;
        send_chunk();
    } else {
        state = DATA_OUT;
        ep_stat(2, STAT_VALID, -1);
    }
}

static void command(const uint8_t* cbw) {
    const uint32_t asked = cbw[8] | (cbw[9] << 8) | (cbw[10] << 16) | ((uint32_t)cbw[11] << 24);
    const int in = cbw[12] & 0x80;
    const uint8_t* cdb = cbw + 15;
    for (int i = 0; i < 4; ++i)
        csw[4 + i] = cbw[4 + i]; /* the tag */
    status = 0;
    opcode = cdb[0];
    for (int i = 0; i < 36; ++i)
        reply[i] = 0;
    const uint32_t lba = ((uint32_t)cdb[2] << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
    const uint32_t count = (cdb[7] << 8) | cdb[8];
    switch (cdb[0]) {
    case 0x12: { /* INQUIRY */
        static const char id[] = "boardsimRAM disk probe  1.00";
        reply[1] = 0x80; /* removable */
        reply[2] = 0x04;
        reply[3] = 0x02;
        reply[4] = 31;
        for (int i = 0; i < 28; ++i)
            reply[8 + i] = (uint8_t)id[i];
        phase(reply, 36, asked, in);
        break;
    }
    case 0x00: /* TEST UNIT READY */
    case 0x1E: /* PREVENT ALLOW MEDIUM REMOVAL */
        phase(0, 0, asked, in);
        break;
    case 0x03: /* REQUEST SENSE: no sense */
        reply[0] = 0x70;
        reply[7] = 10;
        phase(reply, 18, asked, in);
        break;
    case 0x1A: /* MODE SENSE(6) */
        reply[0] = 3;
        phase(reply, 4, asked, in);
        break;
    case 0x25: /* READ CAPACITY(10) */
        be32(reply, BLOCKS - 1);
        be32(reply + 4, BLOCK);
        phase(reply, 8, asked, in);
        break;
    case 0x28: /* READ(10) */
    case 0x2A: /* WRITE(10) */
        if (lba + count > BLOCKS || (cdb[0] == 0x28) != (in != 0)) {
            status = 1;
            phase(0, 0, asked, in);
        } else {
            phase(disk + lba * BLOCK, count * BLOCK, asked, in);
        }
        break;
    default:
        status = 1;
        phase(0, 0, asked, in);
        break;
    }
}

static int usb_class_setup(const uint8_t* s) {
    static const uint8_t lun0 = 0;
    if (s[0] == 0xA1 && s[1] == 0xFE) { /* GET_MAX_LUN */
        usb_ctl_reply(&lun0, 1, 1);
        return 1;
    }
    if (s[0] == 0x02 && s[1] == 1 && s[2] == 0 && (s[4] == 0x81 || s[4] == 0x02)) {
        /* CLEAR_FEATURE(ENDPOINT_HALT): DATA0 again, then the status. */
        const int n = s[4] == 0x81 ? 1 : 2;
        const uint32_t v = USB_EPR(n);
        USB_EPR(n) = (v & EP_PLAIN) | EP_CTR_RX | EP_CTR_TX | (v & (EP_DTOG_RX | EP_DTOG_TX));
        if (n == 1)
            ep_stat(1, -1, STAT_NAK);
        else
            ep_stat(2, STAT_NAK, -1);
        usb_ctl_status_in();
        if (state == HALTED)
            send_csw();
        return 1;
    }
    if (s[0] == 0x21 && s[1] == 0xFF) { /* bulk-only mass storage reset */
        state = CBW;
        usb_ctl_status_in();
        return 1;
    }
    return 0;
}

static void usb_class_out(const uint8_t* d) {
    (void)d;
}

static void usb_class_configured(void) {
    ADDR_TX(1) = EP1_TX;
    COUNT_TX(1) = 0;
    ADDR_RX(2) = EP2_RX;
    COUNT_RX(2) = RX_64;
    state = CBW;
    ep_open(1, EP_BULK, -1, STAT_NAK);
    ep_open(2, EP_BULK, STAT_VALID, -1);
}

static void usb_class_endpoint(int ep) {
    if (ep == 1) {
        ep_clear_ctr_tx(1);
        if (state == DATA_IN) {
            if (left)
                send_chunk();
            else
                send_csw();
        } else if (state == CSW) {
            probe_note(opcode);
            state = CBW;
            ep_stat(2, STAT_VALID, -1);
        }
    } else if (ep == 2) {
        ep_clear_ctr_rx(2);
        const uint32_t n = COUNT_RX(2) & 0x3FF;
        if (state == CBW) {
            uint8_t cbw[31];
            if (n != 31) {
                ep_stat(2, STAT_VALID, -1); /* not a command block: ignored */
                return;
            }
            pma_read(EP2_RX, cbw, 31);
            command(cbw);
        } else if (state == DATA_OUT) {
            const uint32_t take = n > left ? left : n;
            pma_read(EP2_RX, data, take);
            data += take;
            left -= take;
            if (left)
                ep_stat(2, STAT_VALID, -1);
            else
                send_csw();
        }
    } else {
        USB_EPR(ep) = USB_EPR(ep) & EP_PLAIN;
    }
}

int main(void) {
    usb_start();
    for (;;) {
    }
}
