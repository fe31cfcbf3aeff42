/*
 * hw_fixture.h - a card plugged into a freshly booted rig, and the hardware
 * object constructed directly on its mapped window with a contiguous common
 * buffer, as the card adapter will do it.
 *
 * The card has a physical device object of a small test bus driver, with
 * the registry keys the plug-and-play manager gives a device, so that the
 * hardware object finds its driver key. The registry outlives a reboot of
 * the rig, as a machine's does.
 *
 * The card's window is registered at a fixed physical address through a
 * small forwarding layer that can also play a card that has gone (every read
 * all ones, writes lost) and counts the reads per offset in that state. The
 * card moves with the rig's virtual clock, interrupts on its own line and
 * reaches the buffer through the rig's physical memory.
 */
#ifndef VK_CONTROLLER_HW_TESTS_HW_FIXTURE_H
#define VK_CONTROLLER_HW_TESTS_HW_FIXTURE_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig_ke.h"
#include "rig/kernel/rig_io.h"
#include "rig/card/card.h"
#include "controller/hw/hw_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/* 100-ns units. */
const LONGLONG US = 10;
const LONGLONG MS = 10000;

const ULONG CARD_WINDOW_PHYSICAL = 0xFE000000u;
const ULONG CARD_INTERRUPT_LINE = 11;

/* Room for the common buffer at any offset the layout tests ask for. */
const ULONG BUFFER_SLACK = 0x1000;

/* One write of a codec's log, as the tests compare them. */
struct CodecWriteSeen {
  unsigned Reg;
  USHORT Value;
  bool operator==(const CodecWriteSeen &o) const { return Reg == o.Reg && Value == o.Value; }
};

inline std::ostream &operator<<(std::ostream &os, const CodecWriteSeen &w)
{
  return os << "R" << w.Reg << "=0x" << std::hex << w.Value << std::dec;
}

struct CardSlot {
  Card *Card = nullptr;
  bool Gone = false;            /* reads all ones, writes dropped */
  std::vector<ULONG> GoneReads; /* reads per offset while gone */
  RigClockClient Clock = {};
};

class HwTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  /* Shuts the rig down with the card and boots it again: a new card, a new
   * hardware object, the same device and registry. */
  void Reboot();
  /* The card's driver key, as a registry path. */
  std::wstring DriverKeyPath();

  /* Lets the card finish what the driver left running (an I2C write is
   * only started). */
  void Settle() { RigClockAdvance(5 * MS); }

  /* The card as the driver's accesses left it, read without the access
   * rule. */
  ULONG Reg32(ULONG Offset) { return CardMmioRead(Slot.Card, Offset, 4); }
  UCHAR Reg8(ULONG Offset) { return (UCHAR)CardMmioRead(Slot.Card, Offset, 1); }
  USHORT Codec(unsigned Which, unsigned Reg) { return CardCodecRegister(Slot.Card, Which, Reg); }

  /* The card's access trace since the last StartTrace. */
  void StartTrace()
  {
    CardTraceClear(Slot.Card);
    CardTraceEnable(Slot.Card, true);
  }
  std::vector<CardAccess> Trace(bool WindowOnly = true)
  {
    std::vector<CardAccess> out;
    for (size_t i = 0; i < CardTraceCount(Slot.Card); i++) {
      CardAccess a;
      if (CardTraceEntry(Slot.Card, i, &a) && (!WindowOnly || a.Kind == CARD_MMIO_READ || a.Kind == CARD_MMIO_WRITE))
        out.push_back(a);
    }
    return out;
  }

  /* The codecs' write logs: MarkCodecLogs lets the card settle and starts
   * both logs afresh; Writes returns codec Which's writes since then or
   * since the last call. */
  void MarkCodecLogs();
  std::vector<CodecWriteSeen> Writes(unsigned Which);

  /* Places the common buffer Offset bytes into the contiguous block. */
  PUCHAR Buffer(ULONG Offset = 0) { return BufferBlock + Offset; }
  ULONG BufferPhysical(ULONG Offset = 0) { return BlockPhysical + Offset; }
  StatusBlock *Status(ULONG Offset = 0) { return (StatusBlock *)(Buffer(Offset) + HW_SAMPLE_AREA_BYTES); }

  /* InitController on the buffer at Offset, as the first initialisation. */
  NTSTATUS Init(ULONG Offset = 0, ULONG Reinit = 0)
  {
    return InitController(Hw, Buffer(Offset), BufferPhysical(Offset), Status(Offset), HW_SAMPLE_AREA_BYTES, Reinit);
  }

  CardSlot Slot;
  PDRIVER_OBJECT BusDriver = nullptr;
  PDEVICE_OBJECT Pdo = nullptr;
  HwController *Hw = nullptr;
  PUCHAR BufferBlock = nullptr;
  ULONG BlockPhysical = 0;
  bool Constructed = false;

private:
  size_t CodecLogStart[CARD_CODEC_COUNT] = {};

  void Plug();
  void Unplug();
};

/* Time of the rig's clock. */
inline LONGLONG Now() { return RigClockNow(); }

#endif
