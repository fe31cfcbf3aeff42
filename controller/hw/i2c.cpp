/*
 * i2c.cpp - the card's two I2C engines (one for the EEPROM, one for the two
 * codecs): a byte read, a byte write and the EEPROM reads built on them.
 *
 * An engine runs one transfer at a time; each transfer first waits for the
 * engine to go idle, for at most 2 s. A write is only started, and the next
 * transfer's wait covers its end. Callers serialise transfers on an engine
 * with the hardware object's reconfiguration mutex.
 */
#include "ddk.h"
#include "controller/hw/hw_private.h"

#define I2C_POLL_US 100

/* PASSIVE_LEVEL. STATUS_IO_TIMEOUT when the engine stays busy for 2 s. */
static NTSTATUS I2cWaitIdle(HwController *Hw, ULONG Engine)
{
  return HwPoll32(Hw, Engine + I2C_CONTROL, I2C_CONTROL_BUSY, 0, I2C_POLL_US);
}

static VOID I2cSetTarget(HwController *Hw, ULONG Engine, UCHAR Device, USHORT SubAddress)
{
  HwWrite8Settled(Hw, Engine + I2C_DEVICE, Device);
  HwWrite8Settled(Hw, Engine + I2C_SUBADDR_LOW, (UCHAR)(SubAddress & 0xFF));
  HwWrite8Settled(Hw, Engine + I2C_SUBADDR_HIGH, (UCHAR)(SubAddress >> 8));
  HwWrite8Settled(Hw, Engine + I2C_COUNT, 1);
}

/* PASSIVE_LEVEL. */
NTSTATUS I2cRead(HwController *Hw, ULONG Engine, UCHAR Device, USHORT SubAddress, UCHAR *Byte)
{
  PAGED_CODE();
  *Byte = 0xFF;
  NTSTATUS status = I2cWaitIdle(Hw, Engine);
  if (!NT_SUCCESS(status))
    return status;
  I2cSetTarget(Hw, Engine, Device, SubAddress);
  HwWrite32(Hw, Engine + I2C_CONTROL, I2C_CONTROL_READ_SETUP);
  HwWrite8(Hw, Engine + I2C_CONTROL, I2C_CONTROL_READ_GO);
  status = I2cWaitIdle(Hw, Engine);
  if (!NT_SUCCESS(status))
    return status;
  USHORT data = HwRead16(Hw, Engine + I2C_READ_DATA);
  *Byte = (UCHAR)(data & 0xFF);
  if (data & I2C_READ_DATA_REPEAT)
    HwWrite32(Hw, Engine + I2C_CONTROL, I2C_CONTROL_READ_SETUP);
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Returns once the write is started. */
NTSTATUS I2cWrite(HwController *Hw, ULONG Engine, UCHAR Device, USHORT SubAddress, UCHAR Data)
{
  PAGED_CODE();
  NTSTATUS status = I2cWaitIdle(Hw, Engine);
  if (!NT_SUCCESS(status))
    return status;
  I2cSetTarget(Hw, Engine, Device, SubAddress);
  HwWrite32(Hw, Engine + I2C_CONTROL, I2C_CONTROL_WRITE_SETUP);
  HwWrite8(Hw, Engine + I2C_WRITE_DATA, Data);
  HwWrite8(Hw, Engine + I2C_CONTROL, I2C_CONTROL_WRITE_GO);
  return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. */
UCHAR ReadEepromByte(HwController *Hw, USHORT Address)
{
  PAGED_CODE();
  UCHAR byte;
  if (!NT_SUCCESS(I2cRead(Hw, I2C_ENGINE_EEPROM, EEPROM_DEVICE, Address, &byte)))
    return EEPROM_FAILED_BYTE;
  return byte;
}

/* PASSIVE_LEVEL. A card that is gone keeps its engine busy for good; giving
 * up at the first timeout keeps the reset from waiting 2 s per byte. */
NTSTATUS ReadEepromImage(HwController *Hw)
{
  PAGED_CODE();
  ULONG i = 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (; i < EEPROM_IMAGE_BYTES; i++) {
    status = I2cRead(Hw, I2C_ENGINE_EEPROM, EEPROM_DEVICE, (USHORT)i, &Hw->EepromImage[i]);
    if (status == STATUS_IO_TIMEOUT)
      break;
  }
  for (; i < EEPROM_IMAGE_BYTES; i++)
    Hw->EepromImage[i] = EEPROM_FAILED_BYTE;
  return status;
}
