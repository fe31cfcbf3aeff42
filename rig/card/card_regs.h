/*
 * card_regs.h - the card's register map, as the card's own hardware
 * documentation: offsets in the 16 KB register window, the bits the card
 * implements, and its PCI configuration registers. Internal to rig/card; the
 * driver keeps its own copy of these names.
 *
 * Every register is little-endian and may be reached with 8-, 16- or 32-bit
 * accesses at any offset inside its dword.
 */
#ifndef RIG_CARD_CARD_REGS_H
#define RIG_CARD_CARD_REGS_H

#include <stdint.h>

namespace CardRegs {

/* The map keeps its bits indented under their registers. */
// clang-format off

constexpr uint32_t WINDOW_SIZE = 0x4000;

/* Global control. */
constexpr uint32_t REG_GLOBAL_CONTROL = 0x008;
constexpr uint32_t   GLOBAL_RUN = 0x80000000; /* 0 holds the card core in reset */
constexpr uint32_t REG_DESCRIPTOR_BASE = 0x070;

/* DMA engine blocks: engine index k at 0x080 + 0x20 k. */
constexpr uint32_t DMA_ENGINE_REC12 = 0x080;
constexpr uint32_t DMA_ENGINE_REC34 = 0x0A0;
constexpr uint32_t DMA_ENGINE_PLAY12 = 0x0C0;
constexpr uint32_t DMA_ENGINE_PLAY34 = 0x0E0;
constexpr uint32_t ENGINE_BLOCK_SIZE = 0x20;
constexpr unsigned ENGINE_COUNT = 4;

/* Offsets inside an engine block. */
constexpr uint32_t ENG_CONTROL = 0x00;
constexpr uint32_t   ENG_CMD_RELEASE = 0x00; /* command byte: leave reset */
constexpr uint32_t   ENG_CMD_RESET = 0x01;   /* command byte: stop and reset */
constexpr uint32_t   ENG_CMD_HALT = 0x02;    /* command byte: stop */
constexpr uint32_t   ENG_STAT_RESET_ACK = 0x01; /* status byte: reset taken */
constexpr uint32_t   ENG_STAT_HALTED = 0x02;    /* status byte: not running */
constexpr uint32_t ENG_IRQ_STATUS = 0x03;       /* byte 3 of ENG_CONTROL */
constexpr uint8_t    ENG_IRQ_FAULT = 0x01;      /* a DMA transfer failed */
constexpr uint8_t    ENG_IRQ_HALF = 0x04;       /* a half (period) ended */
constexpr uint32_t ENG_POSITION = 0x04;
constexpr uint32_t ENG_LENGTH = 0x08;
constexpr uint32_t ENG_SETUP = 0x0C;  /* setup byte +0x0C, setup word +0x0E */
constexpr uint32_t ENG_FORMAT = 0x10; /* setup word +0x10, ENG_RATE +0x12 */
constexpr uint32_t ENG_RATE = 0x12;
constexpr uint32_t ENG_DESCRIPTOR = 0x18;
constexpr uint32_t ENG_DESCRIPTOR_HIGH = 0x1C;

/* ENG_RATE word. */
constexpr uint16_t RATE_CLOCK_ENABLE = 0x0001;
constexpr uint16_t RATE_FORMAT_MASK = 0x0030;   /* 0x30: 32-bit stereo frames */
constexpr uint16_t RATE_CODE_MASK = 0x0F00;
constexpr unsigned RATE_CODE_SHIFT = 8;
constexpr uint16_t RATE_FAMILY_44K = 0x4000;

/* Meters, routing, engine interrupts. */
constexpr uint32_t REG_METERS_A = 0x180; /* outputs 1-4 */
constexpr uint32_t REG_METERS_B = 0x184; /* inputs 1-4 */
constexpr uint32_t REG_ROUTE_CONTROL = 0x188;
constexpr uint8_t    ROUTE1_INPUT12_DIGITAL = 0x20; /* byte 1 */
constexpr uint8_t    ROUTE1_INPUT34_DIGITAL = 0x40; /* byte 1 */
constexpr uint32_t REG_ENGINE_IRQ = 0x190; /* + 4 k */
constexpr uint32_t   ENGIRQ_PERIOD_MASK = 0x0000FFFF;
constexpr uint32_t   ENGIRQ_MASKED = 0x00010000;    /* RW: no interrupt */
constexpr uint32_t   ENGIRQ_HALF = 0x00020000;      /* latch, write 1 to clear */
constexpr uint32_t   ENGIRQ_FAULT = 0x00040000;     /* latch, write 1 to clear */
constexpr uint32_t   ENGIRQ_BYTE2_MASK = 0x00FF0000;

/* Digital output and input. */
constexpr uint32_t REG_SPDIF_OUT_STATUS = 0x1A0;
constexpr uint32_t   SPDOUT_PROFESSIONAL = 0x00000001;
constexpr uint32_t   SPDOUT_NON_PCM = 0x00000002;
constexpr uint32_t   SPDOUT_RATE_MASK = 0x0000F000;
constexpr unsigned   SPDOUT_RATE_SHIFT = 12;
constexpr uint32_t   SPDOUT_SOURCE34 = 0x40000000;
constexpr uint32_t   SPDOUT_ENABLE = 0x80000000;
constexpr uint32_t REG_SPDIF_IN_STATUS = 0x1B0;
constexpr uint32_t   SPDIN_PROFESSIONAL = 0x00000001;
constexpr uint32_t   SPDIN_LOCKED = 0x00800000;
constexpr uint32_t   SPDIN_RATE_MASK = 0x0F000000;
constexpr unsigned   SPDIN_RATE_SHIFT = 24;
constexpr uint32_t   SPDIN_STATUS_MASK = SPDIN_PROFESSIONAL | SPDIN_LOCKED | SPDIN_RATE_MASK;
constexpr uint32_t   SPDIN_LOOPBACK = 0x40000000;
constexpr uint32_t   SPDIN_ENABLE = 0x80000000;

/* Status bytes: raised only by test injection, cleared by a byte read. */
constexpr uint32_t REG_STATUS_1CD = 0x1CD;
constexpr uint32_t REG_STATUS_435 = 0x435;
constexpr uint32_t REG_STATUS_455 = 0x455;
constexpr uint32_t REG_STATUS_4A1 = 0x4A1;

/* MIDI UART. */
constexpr uint32_t REG_MIDI_DATA = 0x400;
constexpr uint32_t REG_MIDI_STATUS = 0x404;
constexpr uint32_t   MIDI_EVENT_TX = 0x01;      /* transmitter ready */
constexpr uint32_t   MIDI_EVENT_RX = 0x02;      /* byte received */
constexpr uint32_t   MIDI_EVENT_OVERRUN = 0x04; /* byte lost, FIFO full */
constexpr uint32_t   MIDI_EVENT_MASK = 0x0F;
constexpr uint32_t   MIDI_RX_EMPTY = 0x40;
constexpr uint32_t   MIDI_TX_BUSY = 0x80;
constexpr uint32_t   MIDI_STATUS_RO = MIDI_RX_EMPTY | MIDI_TX_BUSY;
constexpr uint32_t   MIDI_TX_IRQ_ENABLE = 0x01000000;
constexpr uint32_t REG_MIDI_RECEIVE = 0x408;
constexpr uint32_t REG_MIDI_CONFIG = 0x40C;

/* I2C engines. */
constexpr uint32_t I2C_ENGINE_EEPROM = 0x460;
constexpr uint32_t I2C_ENGINE_CODEC = 0x4C0;
constexpr uint32_t I2C_DEVICE = 0x00;
constexpr uint32_t I2C_SUBADDR = 0x01; /* low +0x01, high +0x02 */
constexpr uint32_t I2C_COUNT = 0x03;   /* sub-address bytes sent, 0-2 */
constexpr uint32_t I2C_CONTROL = 0x04;
constexpr uint8_t    I2C_CMD_SUBADDR = 0x10; /* send the sub-address */
constexpr uint8_t    I2C_CMD_READ = 0x40;    /* read one byte back */
constexpr uint8_t    I2C_CMD_START = 0x80;   /* write: start; read: busy */
constexpr uint32_t I2C_STATUS = 0x07;  /* byte 3 of I2C_CONTROL */
constexpr uint32_t I2C_WRITE_DATA = 0x10;
constexpr uint32_t I2C_READ_DATA = 0x14;
constexpr uint16_t   I2C_READ_NO_ACK = 0x8000;

/* General-purpose bytes and auxiliary events. */
constexpr uint32_t REG_GPIO_A = 0x480; /* output enables of GPIO_B's pins */
constexpr uint32_t REG_GPIO_B = 0x481;
constexpr uint8_t    GPIO_DOUBLE_SPEED12 = 0x01;
constexpr uint8_t    GPIO_POWER12 = 0x02;
constexpr uint8_t    GPIO_DOUBLE_SPEED34 = 0x04;
constexpr uint8_t    GPIO_POWER34 = 0x08;
constexpr uint8_t    GPIO_INPUT12_MIC = 0x10;
constexpr uint8_t    GPIO_INPUT34_LINE = 0x20;
constexpr uint8_t    GPIO_INPUT12_PHANTOM = 0x40;
constexpr uint8_t    GPIO_OUTPUT_MUTE = 0x80;
constexpr uint32_t REG_AUX_EVENT = 0x484;

/* Interrupt status. */
constexpr uint32_t REG_INTERRUPT_STATUS = 0x4B0;
constexpr uint32_t   IRQ_ENGINE_MASK = 0x0000000F; /* bit k: engine index k */
constexpr uint32_t   IRQ_STATUS_1CD = 0x00000040;
constexpr uint32_t   IRQ_STATUS_4A1 = 0x00000080;
constexpr unsigned   IRQ_AUX_SHIFT = 8;
constexpr uint32_t   IRQ_MIDI = 0x00010000;
constexpr uint32_t   IRQ_I2C_EEPROM = 0x00040000;
constexpr uint32_t   IRQ_I2C_CODEC = 0x00080000;
constexpr uint32_t   IRQ_STATUS_435 = 0x00100000;
constexpr uint32_t   IRQ_STATUS_455 = 0x00200000;

/* Reset support. */
constexpr uint32_t REG_INIT_CONTROL = 0x4E0;
constexpr uint32_t   INIT_PULSE = 0x00400000;
constexpr uint32_t REG_INIT_CONFIG = 0x4E4;
constexpr uint32_t   INIT_LINE_CODEC12 = 0x00008000;
constexpr uint32_t   INIT_LINE_CODEC34 = 0x00010000;

/* PCI configuration space. */
constexpr uint32_t CFG_SIZE = 0x100;
constexpr uint32_t CFG_ID = 0x00;
constexpr uint32_t CFG_COMMAND = 0x04;
constexpr uint16_t   CMD_IO = 0x0001;
constexpr uint16_t   CMD_MEMORY = 0x0002;
constexpr uint16_t   CMD_BUS_MASTER = 0x0004;
constexpr uint16_t   CMD_PARITY = 0x0040;
constexpr uint16_t   CMD_SERR = 0x0100;
constexpr uint16_t   CMD_INTX_DISABLE = 0x0400;
constexpr uint16_t   CMD_WRITABLE = CMD_IO | CMD_MEMORY | CMD_BUS_MASTER | CMD_PARITY | CMD_SERR | CMD_INTX_DISABLE;
constexpr uint32_t CFG_STATUS = 0x06;
constexpr uint16_t   STS_INTERRUPT = 0x0008;
constexpr uint16_t   STS_CAPABILITIES = 0x0010;
constexpr uint16_t   STS_ERRORS_W1C = 0xF900;
constexpr uint32_t CFG_CLASS = 0x08;
constexpr uint32_t   CLASS_MULTIMEDIA_AUDIO = 0x040100; /* class, subclass, interface */
constexpr uint32_t CFG_CACHE_LINE = 0x0C;
constexpr uint32_t CFG_LATENCY = 0x0D;
constexpr uint32_t CFG_BAR0 = 0x10;
constexpr uint32_t   BAR0_MASK = ~(WINDOW_SIZE - 1);
constexpr uint32_t CFG_SUBSYSTEM = 0x2C;
constexpr uint32_t CFG_CAPABILITIES = 0x34;
constexpr uint32_t CFG_INTERRUPT_LINE = 0x3C;
constexpr uint32_t CFG_INTERRUPT_PIN = 0x3D;
constexpr uint32_t CFG_VENDOR_CONTROL = 0x40;
constexpr uint32_t   VENDOR_SUBSYSTEM_WRITE = 0x00800000;
constexpr uint32_t CFG_PM_CAPABILITY = 0x50;
constexpr uint32_t CFG_PM_CONTROL = 0x54;
constexpr uint16_t   PMC_VALUE = 0x0603;       /* version 3, D1 and D2 */
constexpr uint16_t   PMCSR_STATE_MASK = 0x0003;
constexpr uint16_t   PMCSR_NO_SOFT_RESET = 0x0008;
constexpr uint32_t CFG_CHIP_RESET = 0x84;
constexpr uint32_t   CHIP_RESET_CORE = 0x01;
constexpr uint32_t   CHIP_RESET_PERIPHERALS = 0x02;

// clang-format on

} // namespace CardRegs

#endif
