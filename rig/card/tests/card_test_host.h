/*
 * card_test_host.h - a tiny host for the card's model tests: DMA memory from
 * a vector, a recorded interrupt line, a virtual clock stepped from event to
 * event, and register sequences written the way the driver writes them.
 *
 * The offsets below are the driver's view of the card, written out here on
 * purpose instead of taken from the card's own header, so that a wrong
 * constant in the card shows up as a failing test.
 */
#ifndef RIG_CARD_TESTS_CARD_TEST_HOST_H
#define RIG_CARD_TESTS_CARD_TEST_HOST_H

#include <gtest/gtest.h>

#include <functional>
#include <string.h>
#include <vector>

#include "rig/card/card.h"

namespace cardtest {

/* Window offsets. */
const uint32_t GLOBAL_CONTROL = 0x008;
const uint32_t ENGINE_BASE[4] = {0x080, 0x0A0, 0x0C0, 0x0E0}; /* rec12, rec34, play12, play34 */
const uint32_t ENG_CONTROL = 0x00, ENG_IRQ_STATUS = 0x03, ENG_POSITION = 0x04, ENG_LENGTH = 0x08;
const uint32_t ENG_RATE = 0x12, ENG_DESCRIPTOR = 0x18;
const uint32_t METERS_A = 0x180, METERS_B = 0x184;
const uint32_t ROUTE_CONTROL = 0x188;
const uint32_t ENGINE_IRQ = 0x190; /* + 4 k */
const uint32_t SPDIF_OUT = 0x1A0, SPDIF_IN = 0x1B0;
const uint32_t MIDI_DATA = 0x400, MIDI_STATUS = 0x404, MIDI_RECEIVE = 0x408, MIDI_CONFIG = 0x40C;
const uint32_t I2C_EEPROM = 0x460, I2C_CODEC = 0x4C0;
const uint32_t I2C_CONTROL = 0x04, I2C_WRITE_DATA = 0x10, I2C_READ_DATA = 0x14;
const uint32_t GPIO_A = 0x480, GPIO_B = 0x481, AUX_EVENT = 0x484;
const uint32_t INTERRUPT_STATUS = 0x4B0;
const uint32_t INIT_CONTROL = 0x4E0, INIT_CONFIG = 0x4E4;

/* The ten clock rates and their ENG_RATE words. */
struct RateWord {
  uint32_t Rate;
  uint16_t Word;
};
const RateWord RATES[10] = {{8000, 0x0531},  {11025, 0x4331}, {16000, 0x0231}, {22050, 0x4131}, {24000, 0x0131},
                            {32000, 0x0A31}, {44100, 0x4031}, {48000, 0x0031}, {88200, 0x4831}, {96000, 0x0831}};
uint16_t WordOfRate(uint32_t Rate);

const int64_t US = 10; /* 100-ns units per microsecond */
const int64_t MS = 10000;
const uint64_t MEMORY_BASE = 0x20000000;
const size_t MEMORY_SIZE = 0x21000;

class CardFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  void Recreate(const CardOptions *Options);

  /* Plain accesses at the card's current time. */
  uint32_t R8(uint32_t o) { return CardMmioRead(C, o, 1); }
  uint32_t R16(uint32_t o) { return CardMmioRead(C, o, 2); }
  uint32_t R32(uint32_t o) { return CardMmioRead(C, o, 4); }
  void W8(uint32_t o, uint32_t v) { CardMmioWrite(C, o, 1, v); }
  void W16(uint32_t o, uint32_t v) { CardMmioWrite(C, o, 2, v); }
  void W32(uint32_t o, uint32_t v) { CardMmioWrite(C, o, 4, v); }

  /* Accesses as the driver makes them: 1 us stall before a read, after a write. */
  uint32_t DR(uint32_t o, unsigned Width);
  void DW(uint32_t o, unsigned Width, uint32_t v);

  /* Moves the clock, stopping at every event of the card; calls Isr at each
   * stop where the line is asserted. */
  void Run(int64_t Units);
  void RunTo(int64_t Time);
  void Stall(int64_t Microseconds) { Run(Microseconds * US); }
  /* Runs until engine k has raised Count more period events. */
  void RunHalves(unsigned k, unsigned Count);
  int64_t Now() { return CardNow(C); }

  /* Host memory. */
  uint8_t *Mem(uint64_t Phys) { return &Memory[Phys - MEMORY_BASE]; }
  int32_t Sample(uint64_t Phys)
  {
    int32_t v;
    memcpy(&v, Mem(Phys), 4);
    return v;
  }
  void PutSample(uint64_t Phys, int32_t v) { memcpy(Mem(Phys), &v, 4); }
  void Put32(uint64_t Phys, uint32_t v) { memcpy(Mem(Phys), &v, 4); }

  /* Sequences. */
  void ReleaseCore();          /* global control bit 31 */
  void SetRate(uint32_t Rate); /* all four ENG_RATE words */
  void PowerConverters();      /* GPIO_A enables, GPIO_B power and speed */
  /* Descriptor slot for engine k, two halves of HalfBytes from RegionPhys. */
  void WriteDescriptors(unsigned k, uint64_t RegionPhys, uint32_t HalfBytes);
  /* The driver's engine programming sequence; returns false on timeout. */
  bool ProgramEngine(unsigned k, uint32_t HalfBytes);
  void ProgramAllEngines(uint32_t Frames); /* regions and slots as the driver lays them out */
  void StopEngine(unsigned k);
  uint64_t RegionPhys(unsigned k, uint32_t Frames);
  uint64_t SlotPhys(unsigned k) { return MEMORY_BASE + 0x10100 + 256 * k; }
  void I2cWrite(uint32_t Engine, uint8_t Device, uint8_t SubAddress, uint8_t Data);
  bool I2cRead(uint32_t Engine, uint8_t Device, uint8_t SubAddress, uint8_t *Out);
  bool WaitI2c(uint32_t Engine);
  void CodecWrite(unsigned Codec, unsigned Reg, uint16_t Value);
  void OpenCodecPaths(unsigned Codec); /* DAC and ADC levels, line input */
  std::vector<int32_t> Captured(unsigned Output);

  Card *C = nullptr;
  CardHost Host{};
  std::vector<uint8_t> Memory;
  bool Irq = false;
  unsigned IrqRises = 0;
  bool FailDma = false;
  std::function<void()> Isr;

private:
  static void HostSetIrq(void *Context, bool Asserted);
  static bool HostDmaRead(void *Context, uint64_t Phys, void *Dst, size_t Len);
  static bool HostDmaWrite(void *Context, uint64_t Phys, const void *Src, size_t Len);
  void CallIsr();
  bool InIsr = false;
};

} // namespace cardtest

#endif
