/*
 * card_test_host.cpp - the model tests' host: memory, interrupt line, clock
 * and the driver-style register sequences.
 */
#include "rig/card/tests/card_test_host.h"

namespace cardtest {

uint16_t WordOfRate(uint32_t Rate)
{
  for (const RateWord &r : RATES)
    if (r.Rate == Rate)
      return r.Word;
  ADD_FAILURE() << "no rate word for " << Rate;
  return 0;
}

void CardFixture::SetUp()
{
  Memory.assign(MEMORY_SIZE, 0);
  Host.Context = this;
  Host.SetIrq = HostSetIrq;
  Host.DmaRead = HostDmaRead;
  Host.DmaWrite = HostDmaWrite;
  Recreate(nullptr);
}

void CardFixture::TearDown()
{
  CardDestroy(C);
  C = nullptr;
}

void CardFixture::Recreate(const CardOptions *Options)
{
  if (C)
    CardDestroy(C);
  Irq = false;
  IrqRises = 0;
  C = CardCreate(&Host, Options);
  ASSERT_NE(C, nullptr);
}

void CardFixture::HostSetIrq(void *Context, bool Asserted)
{
  CardFixture *f = (CardFixture *)Context;
  if (Asserted && !f->Irq)
    f->IrqRises++;
  f->Irq = Asserted;
}

bool CardFixture::HostDmaRead(void *Context, uint64_t Phys, void *Dst, size_t Len)
{
  CardFixture *f = (CardFixture *)Context;
  if (f->FailDma || Phys < MEMORY_BASE || Phys - MEMORY_BASE + Len > f->Memory.size())
    return false;
  memcpy(Dst, f->Mem(Phys), Len);
  return true;
}

bool CardFixture::HostDmaWrite(void *Context, uint64_t Phys, const void *Src, size_t Len)
{
  CardFixture *f = (CardFixture *)Context;
  if (f->FailDma || Phys < MEMORY_BASE || Phys - MEMORY_BASE + Len > f->Memory.size())
    return false;
  memcpy(f->Mem(Phys), Src, Len);
  return true;
}

uint32_t CardFixture::DR(uint32_t o, unsigned Width)
{
  Stall(1);
  return CardMmioRead(C, o, Width);
}

void CardFixture::DW(uint32_t o, unsigned Width, uint32_t v)
{
  CardMmioWrite(C, o, Width, v);
  Stall(1);
}

void CardFixture::CallIsr()
{
  if (!Irq || !Isr || InIsr)
    return;
  InIsr = true; /* like a raised IRQL: the ISR's own stalls do not re-enter it */
  Isr();
  InIsr = false;
}

void CardFixture::RunTo(int64_t Time)
{
  CallIsr();
  for (;;) {
    int64_t next = CardNextEvent(C);
    if (next <= Now()) {
      ADD_FAILURE() << "next event " << next << " not after now " << Now();
      return;
    }
    if (next > Time)
      break;
    CardAdvanceTo(C, next);
    CallIsr();
  }
  CardAdvanceTo(C, Time);
  CallIsr();
}

void CardFixture::Run(int64_t Units) { RunTo(Now() + Units); }

void CardFixture::RunHalves(unsigned k, unsigned Count)
{
  CardEngineView v;
  CardEngineInfo(C, k, &v);
  uint64_t target = v.PeriodEvents + Count;
  while (v.PeriodEvents < target) {
    Run(20 * US);
    CardEngineInfo(C, k, &v);
  }
}

void CardFixture::ReleaseCore() { W32(GLOBAL_CONTROL, R32(GLOBAL_CONTROL) | 0x80000000); }

void CardFixture::SetRate(uint32_t Rate)
{
  uint16_t word = WordOfRate(Rate);
  for (uint32_t e : ENGINE_BASE)
    DW(e + ENG_RATE, 2, word);
}

void CardFixture::PowerConverters()
{
  W8(GPIO_A, 0xFF);
  W8(GPIO_B, 0x0A | (CardSampleRate(C) > 48000 ? 0x05 : 0x00));
}

void CardFixture::WriteDescriptors(unsigned k, uint64_t RegionPhys, uint32_t HalfBytes)
{
  uint64_t slot = SlotPhys(k);
  for (unsigned h = 0; h < 2; h++) {
    uint64_t half = RegionPhys + h * HalfBytes;
    Put32(slot + 16 * h + 0, (uint32_t)half);
    Put32(slot + 16 * h + 4, (uint32_t)(half >> 32));
    Put32(slot + 16 * h + 8, HalfBytes);
    Put32(slot + 16 * h + 12, 0);
  }
}

bool CardFixture::ProgramEngine(unsigned k, uint32_t HalfBytes)
{
  uint32_t e = ENGINE_BASE[k];
  bool capture = k < 2;
  DW(e + ENG_CONTROL, 4, 0xFF000000);
  DW(ENGINE_IRQ + 4 * k + 2, 1, 2);
  DW(e + ENG_CONTROL, 1, 1);
  int64_t start = Now();
  bool ready = true;
  while (!(DR(e + ENG_CONTROL, 4) & 1)) {
    if (Now() - start >= 2000 * MS) {
      ready = false;
      break;
    }
    Stall(100);
  }
  DW(e + ENG_CONTROL, 1, 0);
  DW(e + ENG_DESCRIPTOR, 4, (uint32_t)SlotPhys(k));
  DW(e + 0x1C, 4, 0);
  DW(e + 0x10, 2, capture ? 0x77 : 0xBF);
  DW(e + 0x0E, 2, 4);
  DW(e + 0x0C, 1, 1);
  DW(e + ENG_LENGTH, 4, 2 * HalfBytes);
  DW(ENGINE_IRQ + 4 * k, 2, HalfBytes / 8);
  return ready;
}

uint64_t CardFixture::RegionPhys(unsigned k, uint32_t Frames)
{
  static const unsigned region[4] = {2, 3, 0, 1}; /* playback regions first */
  return MEMORY_BASE + (uint64_t)16 * Frames * region[k];
}

void CardFixture::ProgramAllEngines(uint32_t Frames)
{
  static const unsigned order[4] = {2, 3, 0, 1};
  for (unsigned k : order) {
    WriteDescriptors(k, RegionPhys(k, Frames), 8 * Frames);
    ProgramEngine(k, 8 * Frames);
  }
}

void CardFixture::StopEngine(unsigned k)
{
  uint32_t e = ENGINE_BASE[k];
  DW(e + ENG_IRQ_STATUS, 1, 0xFF);
  DW(ENGINE_IRQ + 4 * k + 2, 1, k == 2 ? 7 : 3);
  if (!(DR(e + ENG_CONTROL, 4) & 2))
    DW(e + ENG_CONTROL, 1, 2);
}

bool CardFixture::WaitI2c(uint32_t Engine)
{
  int64_t start = Now();
  while (DR(Engine + I2C_CONTROL, 4) & 0x80) {
    if (Now() - start >= 2000 * MS)
      return false;
    Stall(100);
  }
  return true;
}

void CardFixture::I2cWrite(uint32_t Engine, uint8_t Device, uint8_t SubAddress, uint8_t Data)
{
  WaitI2c(Engine);
  DW(Engine + 0, 1, Device);
  DW(Engine + 1, 1, SubAddress);
  DW(Engine + 2, 1, 0);
  DW(Engine + 3, 1, 1);
  DW(Engine + I2C_CONTROL, 4, 0xE0000010);
  DW(Engine + I2C_WRITE_DATA, 1, Data);
  DW(Engine + I2C_CONTROL, 1, 0x90);
}

bool CardFixture::I2cRead(uint32_t Engine, uint8_t Device, uint8_t SubAddress, uint8_t *Out)
{
  *Out = 0xFF;
  if (!WaitI2c(Engine))
    return false;
  DW(Engine + 0, 1, Device);
  DW(Engine + 1, 1, SubAddress);
  DW(Engine + 2, 1, 0);
  DW(Engine + 3, 1, 1);
  DW(Engine + I2C_CONTROL, 4, 0xE0000450);
  DW(Engine + I2C_CONTROL, 1, 0xD0);
  if (!WaitI2c(Engine))
    return false;
  uint32_t v = DR(Engine + I2C_READ_DATA, 2);
  *Out = (uint8_t)v;
  if (v & 0x8000)
    DW(Engine + I2C_CONTROL, 4, 0xE0000450);
  return true;
}

void CardFixture::CodecWrite(unsigned Codec, unsigned Reg, uint16_t Value)
{
  I2cWrite(I2C_CODEC, Codec ? 0x36 : 0x34, (uint8_t)(Reg * 2 | ((Value >> 8) & 1)), (uint8_t)Value);
}

void CardFixture::OpenCodecPaths(unsigned Codec)
{
  CodecWrite(Codec, 3, 0x1FF);
  CodecWrite(Codec, 4, 0x1FF);
  CodecWrite(Codec, 14, 0x1CF);
  CodecWrite(Codec, 15, 0x1CF);
  CodecWrite(Codec, 21, 0x002);
  CodecWrite(Codec, 22, 0x001);
  WaitI2c(I2C_CODEC);
}

std::vector<int32_t> CardFixture::Captured(unsigned Output)
{
  std::vector<int32_t> v(CardCaptureFrames(C));
  v.resize(CardCaptureRead(C, Output, 0, v.data(), v.size()));
  return v;
}

} // namespace cardtest
