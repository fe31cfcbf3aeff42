/*
 * codec.cpp - the two stereo codecs on the codec I2C engine: the codec
 * object with the shadow of what was written to its 9-bit registers, the
 * operations the mixer uses (input select, ADC and DAC gains, headphone
 * stage, output mux) and the power-up sequence.
 *
 * The codecs cannot be read back, so operations that change part of a
 * register start from the shadow. A failed transfer is not reported by the
 * operations: the shadow then holds the value that was meant.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

/* Codec registers the operations use. */
#define CODEC_R_HEADPHONE  2
#define CODEC_R_DAC_LEFT   3
#define CODEC_R_DAC_RIGHT  4
#define CODEC_R_ADC_LEFT   14
#define CODEC_R_ADC_RIGHT  15
#define CODEC_R_INPUT      21
#define CODEC_R_OUTPUT_MUX 22

#define CODEC_UPDATE            0x100u /* bit 8 of the gain registers */
#define CODEC_INPUT_MUTE_BITS   0x1E0u
#define CODEC_INPUT_SELECT_BITS 0x1Fu
#define CODEC_INPUT_MUTED       0x0C0u
#define CODEC_INPUT_LINE        0x002u /* select 0 */
#define CODEC_INPUT_ALT         0x008u /* select 1 */
#define CODEC_MUX_MONITOR       5u
#define CODEC_MUX_PLAIN         1u

enum { CODEC_TYPE_ADC = 0, CODEC_TYPE_DAC = 1 };

/* Power-up values of R0-R22, written in register order. */
static const USHORT CodecPowerUpValues[CODEC_POWER_UP_COUNT] = {
    0x1F9, 0x1F9, 0x180, 0x100, 0x100, 0x1FF, 0x000, 0x095, 0x000, 0x000, 0x022, 0x022,
    0x022, 0x000, 0x1CF, 0x1CF, 0x07A, 0x000, 0x032, 0x000, 0x0BC, 0x002, 0x001,
};

#define CODEC_POWER_UP_PASSES   5
#define CODEC_POWER_UP_WRITE_US 2
#define CODEC_POWER_UP_PAUSE_US 1000
#define GPIO_B_POWER_UP_MUTED   0xAAu
#define GPIO_B_POWER_UP_DONE    0x2Au

/* PASSIVE_LEVEL. */
BOOLEAN CodecI2cWrite(ULONG Device, UCHAR SubAddress, UCHAR Data, HwController *Hw)
{
  PAGED_CODE();
  return NT_SUCCESS(I2cWrite(Hw, I2C_ENGINE_CODEC, (UCHAR)Device, SubAddress, Data));
}

/* PASSIVE_LEVEL. */
UCHAR CodecI2cRead(ULONG Device, UCHAR SubAddress, UCHAR Ignored, HwController *Hw)
{
  PAGED_CODE();
  UNREFERENCED_PARAMETER(Ignored);
  UCHAR byte;
  if (!NT_SUCCESS(I2cRead(Hw, I2C_ENGINE_CODEC, (UCHAR)Device, SubAddress, &byte)))
    return 0;
  return byte;
}

VOID InitCodecDevice(CodecDevice *Codec, CodecWriteRoutine Write, CodecReadRoutine Read, ULONG Device, HwController *Hw)
{
  Codec->Write = Write;
  Codec->Read = Read;
  Codec->Device = Device;
  Codec->Hw = Hw;
}

VOID ClearCodecDevice(CodecDevice *Codec)
{
  Codec->Write = NULL;
  Codec->Read = NULL;
  Codec->Device = 0;
  Codec->Hw = NULL;
}

static USHORT CodecShadowValue(const CodecDevice *Codec, ULONG Register)
{
  const CodecRegisterEntry *entry = &Codec->Shadow[Register];
  return (entry->Flags & CODEC_ENTRY_VALID) ? entry->Value : 0;
}

/* PASSIVE_LEVEL. */
static VOID CodecWriteRegister(CodecDevice *Codec, ULONG Register, USHORT Value)
{
  Value &= 0x1FF;
  Codec->Shadow[Register].Value = Value;
  Codec->Shadow[Register].Flags |= CODEC_ENTRY_VALID;
  Codec->Write(Codec->Device, CodecFrameSubAddress(Register, Value), CodecFrameData(Value), Codec->Hw);
}

/* PASSIVE_LEVEL. Select 0 line, 1 the alternative input, else none; the
 * mute bits stay as they are. */
VOID CodecSetInputSelect(CodecDevice *Codec, ULONG Select)
{
  PAGED_CODE();
  USHORT v = CodecShadowValue(Codec, CODEC_R_INPUT) & CODEC_INPUT_MUTE_BITS;
  if (Select == 0)
    v |= CODEC_INPUT_LINE;
  else if (Select == 1)
    v |= CODEC_INPUT_ALT;
  CodecWriteRegister(Codec, CODEC_R_INPUT, v);
}

/* PASSIVE_LEVEL. */
VOID CodecSetHeadphone(CodecDevice *Codec, LONG Level, LONG Mute)
{
  PAGED_CODE();
  USHORT v = Mute ? CODEC_UPDATE : (USHORT)(CODEC_UPDATE | (Level & 0x7F));
  CodecWriteRegister(Codec, CODEC_R_HEADPHONE, v);
}

/* PASSIVE_LEVEL. */
VOID CodecSetOutputMux(CodecDevice *Codec, LONG On)
{
  PAGED_CODE();
  CodecWriteRegister(Codec, CODEC_R_OUTPUT_MUX, On ? CODEC_MUX_MONITOR : CODEC_MUX_PLAIN);
}

/* PASSIVE_LEVEL. The ADC is muted through the input register's mute bits;
 * muting an already muted ADC also drops its gains. */
static VOID CodecSetAdcVolume(CodecDevice *Codec, LONG Left, LONG Right, LONG Mute)
{
  USHORT input = CodecShadowValue(Codec, CODEC_R_INPUT);
  USHORT muteBits = input & CODEC_INPUT_MUTE_BITS;
  USHORT select = input & CODEC_INPUT_SELECT_BITS;
  if (Mute) {
    if (muteBits == 0) {
      CodecWriteRegister(Codec, CODEC_R_INPUT, select | CODEC_INPUT_MUTED);
    } else {
      CodecWriteRegister(Codec, CODEC_R_ADC_LEFT, CODEC_UPDATE);
      CodecWriteRegister(Codec, CODEC_R_ADC_RIGHT, CODEC_UPDATE);
    }
    return;
  }
  if (muteBits != 0)
    CodecWriteRegister(Codec, CODEC_R_INPUT, select);
  CodecWriteRegister(Codec, CODEC_R_ADC_LEFT, (USHORT)(CODEC_UPDATE | (Left & 0xFF)));
  CodecWriteRegister(Codec, CODEC_R_ADC_RIGHT, (USHORT)(CODEC_UPDATE | (Right & 0xFF)));
}

/* PASSIVE_LEVEL. The bus carries the low 8 bits of each DAC level. */
static VOID CodecSetDacVolume(CodecDevice *Codec, LONG Left, LONG Right, LONG Mute)
{
  if (Mute) {
    CodecWriteRegister(Codec, CODEC_R_DAC_LEFT, CODEC_UPDATE);
    CodecWriteRegister(Codec, CODEC_R_DAC_RIGHT, CODEC_UPDATE);
  } else {
    CodecWriteRegister(Codec, CODEC_R_DAC_LEFT, (USHORT)(CODEC_UPDATE | (Left & 0x1FF)));
    CodecWriteRegister(Codec, CODEC_R_DAC_RIGHT, (USHORT)(CODEC_UPDATE | (Right & 0x1FF)));
  }
}

/* PASSIVE_LEVEL. Type 0 the ADC gains, 1 the DAC gains, others nothing. */
VOID CodecSetVolume(CodecDevice *Codec, ULONG Type, LONG Left, LONG Right, LONG Mute)
{
  PAGED_CODE();
  if (Type == CODEC_TYPE_ADC)
    CodecSetAdcVolume(Codec, Left, Right, Mute);
  else if (Type == CODEC_TYPE_DAC)
    CodecSetDacVolume(Codec, Left, Right, Mute);
}

/* PASSIVE_LEVEL. Writes the codecs directly; their shadows stay as they
 * are. A codec bus that times out once is dead for the whole sequence (a
 * card that is gone reads busy for ever), so the passes stop there. */
NTSTATUS InitCodecs(HwController *Hw)
{
  PAGED_CODE();
  static const UCHAR devices[2] = {CODEC12_DEVICE, CODEC34_DEVICE};
  NTSTATUS status = STATUS_SUCCESS;

  HwWrite8Settled(Hw, REG_GPIO_A, GPIO_A_CODEC_POWER);
  HwWrite8Settled(Hw, REG_GPIO_B, GPIO_B_POWER_UP_MUTED);
  KeStallExecutionProcessor(CODEC_POWER_UP_PAUSE_US);

  for (ULONG pass = 0; pass < CODEC_POWER_UP_PASSES && NT_SUCCESS(status); pass++) {
    for (ULONG d = 0; d < 2 && NT_SUCCESS(status); d++) {
      for (ULONG r = 0; r < CODEC_POWER_UP_COUNT; r++) {
        USHORT value = CodecPowerUpValues[r];
        status = I2cWrite(Hw, I2C_ENGINE_CODEC, devices[d], CodecFrameSubAddress(r, value), CodecFrameData(value));
        if (!NT_SUCCESS(status))
          break;
        KeStallExecutionProcessor(CODEC_POWER_UP_WRITE_US);
      }
    }
    if (NT_SUCCESS(status))
      KeStallExecutionProcessor(CODEC_POWER_UP_PAUSE_US);
  }

  HwWrite8Settled(Hw, REG_GPIO_B, GPIO_B_POWER_UP_DONE);
  return status;
}
