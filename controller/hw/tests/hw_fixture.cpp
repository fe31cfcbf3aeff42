/*
 * hw_fixture.cpp - the glue that puts a card on the rig for the hardware
 * layer's tests, and the construction of the hardware object on it.
 */
#include "controller/hw/tests/hw_fixture.h"

#include <string.h>

namespace {

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined. Width 2 gives
// 0xFFFF.
ULONG AllOnes(ULONG Width)
{
  return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
}

// Brings the card up to the rig's present time before the access, so the driver reads the state
// the card has now and not that of its last event.
ULONG WindowRead(void *Context, ULONG Offset, ULONG Width)
{
  CardSlot *slot = (CardSlot *)Context;
  if (slot->Gone) {
    // The counters cover the register window; an offset beyond it still reads all ones but is not
    // counted.
    if (Offset < slot->GoneReads.size())
      slot->GoneReads[Offset]++;
    return AllOnes(Width);
  }
  CardAdvanceTo(slot->Card, RigClockNow());
  return CardMmioRead(slot->Card, Offset, Width);
}

void WindowWrite(void *Context, ULONG Offset, ULONG Width, ULONG Value)
{
  CardSlot *slot = (CardSlot *)Context;
  if (slot->Gone)
    return;
  CardAdvanceTo(slot->Card, RigClockNow());
  CardMmioWrite(slot->Card, Offset, Width, Value);
}

const RigMmioOps WindowOps = {WindowRead, WindowWrite};

void ClockAdvanceTo(void *Context, LONGLONG Now)
{
  CardAdvanceTo(((CardSlot *)Context)->Card, Now);
}

// Translates between two conventions for an idle card: CARD_NO_EVENT on the card's side, -1 on the
// clock's.
LONGLONG ClockNextEvent(void *Context)
{
  int64_t next = CardNextEvent(((CardSlot *)Context)->Card);
  return next == CARD_NO_EVENT ? -1 : next;
}

void HostSetIrq(void *, bool Asserted)
{
  RigInterruptLineSet(CARD_INTERRUPT_LINE, Asserted ? TRUE : FALSE);
}

// The card's bus-master read. The whole range must resolve to rig memory; otherwise nothing is
// copied and the card is told that the transfer failed.
bool HostDmaRead(void *, uint64_t Phys, void *Dst, size_t Len)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Phys;
  void *host = RigPhysToHost(p, Len);
  if (host == nullptr)
    return false;
  memcpy(Dst, host, Len);
  return true;
}

bool HostDmaWrite(void *, uint64_t Phys, const void *Src, size_t Len)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Phys;
  void *host = RigPhysToHost(p, Len);
  if (host == nullptr)
    return false;
  memcpy(host, Src, Len);
  return true;
}

// The context is null because none of the three callbacks uses it.
const CardHost Host = {nullptr, HostSetIrq, HostDmaRead, HostDmaWrite};

PHYSICAL_ADDRESS Physical(ULONGLONG Address)
{
  PHYSICAL_ADDRESS p;
  p.QuadPart = (LONGLONG)Address;
  return p;
}

} // namespace

// The order matters: the window and clock callbacks use Slot.Card, so the card exists before
// either is registered, and the hardware object comes after the window it is built on.
void HwTest::SetUp()
{
  RigKeBoot();

  CardOptions options;
  CardDefaultOptions(&options);
  options.StartTime = RigClockNow();
  options.Bar0 = CARD_WINDOW_PHYSICAL;
  options.Command |= 0x0006; /* memory decoding and bus mastering on */
  Slot.Card = CardCreate(&Host, &options);
  ASSERT_NE(Slot.Card, nullptr);
  Slot.GoneReads.assign(REGISTER_WINDOW_BYTES, 0);
  ASSERT_GE(RigMmioRegister(Physical(CARD_WINDOW_PHYSICAL), REGISTER_WINDOW_BYTES, &WindowOps, &Slot), 0);
  Slot.Clock = {&Slot, ClockAdvanceTo, ClockNextEvent};
  RigClockAddClient(&Slot.Clock);

  // The 4 GB limit lets the physical address fit the 32-bit BlockPhysical. The slack leaves room
  // to place the buffer at an offset.
  BufferBlock = (PUCHAR)MmAllocateContiguousMemory(HW_COMMON_BUFFER_BYTES + BUFFER_SLACK,
                                                   Physical(0xFFFFFFFFull));
  ASSERT_NE(BufferBlock, nullptr);
  RtlZeroMemory(BufferBlock, HW_COMMON_BUFFER_BYTES + BUFFER_SLACK);
  BlockPhysical = (ULONG)MmGetPhysicalAddress(BufferBlock).QuadPart;

  Hw = AllocateHwController();
  ASSERT_NE(Hw, nullptr);
  ASSERT_EQ(ConstructHwController(Hw, nullptr, Physical(CARD_WINDOW_PHYSICAL)), STATUS_SUCCESS);
  Constructed = true;

  /* A card comes up with its core held in reset; tests that do not run the
   * driver's reset release it here. */
  HwWrite32(Hw, REG_GLOBAL_CONTROL, GLOBAL_CONTROL_RUN);
}

// Also runs when SetUp stopped halfway, hence the check before each release.
void HwTest::TearDown()
{
  if (Hw != nullptr) {
    if (Constructed) {
      // A test may leave the card gone or access closed, and then the stop below would not reach
      // it. The engines must stop before the buffer they transfer to is freed.
      Slot.Gone = false;
      Hw->AccessFlag = 1;
      SetEnginesRunning(Hw, 0);
      DestructHwController(Hw);
    }
    FreeHwController(Hw);
  }
  if (BufferBlock != nullptr)
    MmFreeContiguousMemory(BufferBlock);
  if (Slot.Card != nullptr) {
    // The clock and the window both call into the card, so they let go of it before it is
    // destroyed.
    RigClockRemoveClient(&Slot.Clock);
    RigMmioUnregister(Physical(CARD_WINDOW_PHYSICAL));
    CardDestroy(Slot.Card);
  }
  RigKeShutdown();
}
