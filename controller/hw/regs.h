/*
 * regs.h - the card's register window: every register the driver touches,
 * as offsets from the window base, with their bits and fixed values indented
 * under them. Engine and I2C registers are offsets inside their blocks; the
 * blocks' bases are listed with the global registers.
 */
#ifndef VK_CONTROLLER_HW_REGS_H
#define VK_CONTROLLER_HW_REGS_H

/* The map keeps its columns and its bits indented under their registers. */
// clang-format off

#define REGISTER_WINDOW_BYTES       0x4000u
#define REGISTER_SHADOW_BYTES       0x500u      /* window bytes 0x000-0x4FF */

/* Global registers. */
#define REG_GLOBAL_CONTROL          0x008u      /* 32 */
#define   GLOBAL_CONTROL_RUN          0x80000000u /* 0 holds the card in reset */
#define REG_DESCRIPTOR_BASE         0x070u      /* 32: descriptor area + 0xA00 */
#define   DESCRIPTOR_BASE_BIAS        0xA00u

#define DMA_ENGINE_REC12            0x080u      /* 32-byte engine blocks */
#define DMA_ENGINE_REC34            0x0A0u
#define DMA_ENGINE_PLAY12           0x0C0u
#define DMA_ENGINE_PLAY34           0x0E0u
#define   DMA_ENGINE_FIRST            DMA_ENGINE_REC12
#define   DMA_ENGINE_STRIDE           0x20u     /* engine index = (block - first) / stride */
#define   DMA_ENGINE_COUNT            4u

#define REG_METERS_A                0x180u      /* 32: meters 0-3 */
#define REG_METERS_B                0x184u      /* 32: meters 4-7 */
#define REG_ROUTE_CONTROL_0         0x188u      /* 8 */
#define   ROUTE0_RESET_KEEP           0xF8u     /* the reset clears bits 0-2 */
#define REG_ROUTE_CONTROL_1         0x189u      /* 8 */
#define   ROUTE1_IN12_DIGITAL         0x20u     /* inputs 1/2 from the digital input */
#define   ROUTE1_IN34_SOURCE2         0x40u     /* inputs 3/4 source 2 */
#define   ROUTE1_RESET_KEEP           0x98u     /* the reset keeps bits 3, 4, 7 */
#define REG_ROUTE_CONTROL_2         0x18Au      /* 8 */
#define   ROUTE2_CLOCK_CLEAR          0x0Fu     /* cleared at every clock programming */

#define REG_ENGINE_IRQ(k)           (0x190u + 4u * (k))  /* 32 read; 16 write: N */
#define   ENGINE_IRQ_PENDING          0x00020000u  /* bit 17: half-buffer event */
#define REG_ENGINE_IRQ_STATE(k)     (0x192u + 4u * (k))  /* 8: byte 2 */
#define   ENGINE_IRQ_STATE_ARMED      2u        /* programmed or started */
#define   ENGINE_IRQ_STATE_STOPPED    3u
#define   ENGINE_IRQ_STATE_STOPPED_PLAY12 7u

#define REG_SPDIF_OUT_STATUS        0x1A0u      /* 32 */
#define   SPDIF_OUT_PROFESSIONAL      0x00000001u
#define   SPDIF_OUT_NON_PCM           0x00000002u
#define   SPDIF_OUT_RATE_SHIFT        12
#define   SPDIF_OUT_RATE_MASK         0x0000F000u
#define   SPDIF_OUT_FROM_34           0x40000000u
#define   SPDIF_OUT_RESET             0x80000000u
#define REG_SPDIF_IN_STATUS         0x1B0u      /* 32 */
#define   SPDIF_IN_PROFESSIONAL       0x00000001u
#define   SPDIF_IN_LOCKED             0x00800000u
#define   SPDIF_IN_RATE_SHIFT         24
#define   SPDIF_IN_RATE_MASK          0x0F000000u
#define   SPDIF_IN_LOOPBACK           0x40000000u
#define   SPDIF_IN_RESET              0x80000000u
#define REG_STATUS_1CD              0x1CDu      /* 8: status byte, interrupt bit 6 */

#define REG_MIDI_DATA               0x400u      /* 8 */
#define REG_MIDI_STATUS             0x404u      /* 32; low byte: status and events */
#define   MIDI_STATUS_TX_BUSY         0x80u
#define   MIDI_STATUS_RX_EMPTY        0x40u
#define   MIDI_STATUS_EVENTS          0x0Fu     /* written back to acknowledge */
#define   MIDI_STATUS_OPEN_BIT        0x00000200u
#define   MIDI_STATUS_TX_IRQ          0x01000000u
#define   MIDI_STATUS_CLOSED          0x50078000u
#define   MIDI_STATUS_OPEN            0x52078000u
#define REG_MIDI_RECEIVE            0x408u      /* 8 */
#define REG_MIDI_CONFIG             0x40Cu      /* 16 */
#define   MIDI_CONFIG_VALUE           0x0301u
#define REG_STATUS_435              0x435u      /* 8: interrupt bit 20 */
#define REG_STATUS_455              0x455u      /* 8: interrupt bit 21 */

#define I2C_ENGINE_EEPROM           0x460u      /* 32-byte I2C block */
#define   EEPROM_DEVICE               0xA0u
#define   EEPROM_IMAGE_BYTES          40u
#define REG_GPIO_A                  0x480u      /* 8 */
#define   GPIO_A_CODEC_POWER          0xFFu
#define REG_GPIO_B                  0x481u      /* 8 */
#define   GPIO_B_DOUBLE_SPEED         0x05u     /* bits 0 and 2 */
#define   GPIO_B_CODEC_FIXED          0x0Au     /* bits 1 and 3 */
#define   GPIO_B_IN12_MIC             0x10u
#define   GPIO_B_IN34_LINE            0x20u
#define   GPIO_B_IN12_PHANTOM         0x40u
#define   GPIO_B_OUTPUT_MUTE          0x80u
#define REG_AUX_EVENT               0x484u      /* 8 */
#define REG_STATUS_4A1              0x4A1u      /* 8: interrupt bit 7 */
#define REG_INTERRUPT_STATUS        0x4B0u      /* 32, read only */
#define I2C_ENGINE_CODEC            0x4C0u      /* 32-byte I2C block */
#define   CODEC12_DEVICE              0x34u
#define   CODEC34_DEVICE              0x36u
#define REG_INIT_CONTROL            0x4E0u      /* 32 */
#define   INIT_CONTROL_PULSE          0x00400000u  /* bit 22 */
#define   INIT_CONTROL_PULSES         20u
#define REG_INIT_CONFIG             0x4E4u      /* 32 */
#define   INIT_CONFIG_VALUE           0x38000u

/* DMA engine block, offsets from its base. */
#define ENG_CONTROL                 0x00u       /* 32; byte writes at +0 too */
#define   ENG_CONTROL_HALT_WORD       0xFF000000u
#define   ENG_CONTROL_LOAD            1u        /* byte: load descriptors */
#define   ENG_CONTROL_IDLE            0u        /* byte */
#define   ENG_CONTROL_STOP            2u        /* byte */
#define   ENG_CONTROL_READY           0x1u      /* bit 0: load taken */
#define   ENG_CONTROL_STOPPED         0x2u      /* bit 1 */
#define ENG_IRQ_STATUS              0x03u       /* 8 */
#define   ENG_IRQ_HALF                0x04u
#define   ENG_IRQ_CLEAR_ALL           0xFFu
#define ENG_POSITION                0x04u       /* 32, read only: byte offset */
#define ENG_LENGTH                  0x08u       /* 32: region bytes */
#define ENG_SETUP_BYTE              0x0Cu       /* 8: written 1 */
#define   ENG_SETUP_BYTE_VALUE        1u
#define ENG_SETUP_WORD              0x0Eu       /* 16: written 4 */
#define   ENG_SETUP_WORD_VALUE        4u
#define ENG_FORMAT                  0x10u       /* 16 */
#define   ENG_FORMAT_RECORD           0x77u
#define   ENG_FORMAT_PLAYBACK         0xBFu
#define ENG_RATE                    0x12u       /* 16 */
#define   ENG_RATE_RESET_KEEP         0xFFB1u
#define   ENG_RATE_RESET_SET          0x4031u
#define ENG_DESCRIPTOR              0x18u       /* 32: slot physical address */
#define ENG_DESCRIPTOR_HIGH         0x1Cu       /* 32: written 0 */

/* I2C engine block, offsets from its base. */
#define I2C_DEVICE                  0x00u       /* 8 */
#define I2C_SUBADDR_LOW             0x01u       /* 8 */
#define I2C_SUBADDR_HIGH            0x02u       /* 8 */
#define I2C_COUNT                   0x03u       /* 8: written 1 */
#define I2C_CONTROL                 0x04u       /* 32 */
#define   I2C_CONTROL_BUSY            0x80u     /* low byte bit 7 */
#define   I2C_CONTROL_READ_SETUP      0xE0000450u
#define   I2C_CONTROL_READ_GO         0xD0u     /* low byte */
#define   I2C_CONTROL_WRITE_SETUP     0xE0000010u
#define   I2C_CONTROL_WRITE_GO        0x90u     /* low byte */
#define I2C_STATUS                  0x07u       /* 8 */
#define I2C_WRITE_DATA              0x10u       /* 8 */
#define I2C_READ_DATA               0x14u       /* 16 */
#define   I2C_READ_DATA_REPEAT        0x8000u   /* bit 15: re-arm the read */

// clang-format on

#endif
