/*
 * vkdrv_start_failure_test.cpp - every way the card's start can fail: the
 * start completes with the failure's status, the PnP manager removes the
 * stack, and nothing of the driver is left behind (no pool, contiguous
 * memory or interrupt, and the unload finds no leak).
 */
#include "controller/tests/vkdrv_fixture.h"

#include "controller/vkdrv.h"

namespace {

/* The rig kernel's pool tag of device objects. */
const ULONG RIG_DEVICE_OBJECT_TAG = 'iveD';
/* Where no device answers (below the bus's window area). */
const LONGLONG UNDECODED_WINDOW = 0xC0000000;

struct PoolFault {
  ULONG Tag;
  ULONG Skip;
  ULONG Count;
};

struct FailureCase {
  const char *Name;
  ULONG PciFaults;      /* RIG_PCI_* */
  ULONG StartFaults;    /* RIG_PNP_START_* */
  NTSTATUS LowerAnswer; /* 0: the bus driver answers */
  PoolFault Pool;       /* armed when the start reaches the lower drivers */
  BOOLEAN FailContiguous;
  BOOLEAN UndecodedWindow;
  BOOLEAN LineTakenExclusively;
  NTSTATUS Expected;
  BOOLEAN TouchesCard; /* the hardware object was made (and so reset the card) */
};

const FailureCase Cases[] = {
    {"lower drivers fail the start", 0, 0, STATUS_DEVICE_NOT_READY, {}, 0, 0, 0, STATUS_DEVICE_NOT_READY, 0},
    {"no raw resource list", 0, RIG_PNP_START_NO_RAW_LIST, 0, {}, 0, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR, 0},
    {"no translated resource list",
     0,
     RIG_PNP_START_NO_TRANSLATED_LIST,
     0,
     {},
     0,
     0,
     0,
     STATUS_DEVICE_CONFIGURATION_ERROR,
     0},
    {"no memory range", RIG_PCI_NO_MEMORY, 0, 0, {}, 0, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR, 0},
    {"no interrupt", RIG_PCI_NO_INTERRUPT, 0, 0, {}, 0, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR, 0},
    {"no memory for the adapter", 0, 0, 0, {CARD_ADAPTER_TAG, 0, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 0},
    {"no memory for the hardware object",
     0,
     0,
     0,
     {HW_CONTROLLER_TAG, 0, 1},
     0,
     0,
     0,
     STATUS_INSUFFICIENT_RESOURCES,
     0},
    {"register window not mapped", 0, 0, 0, {}, 0, 1, 0, STATUS_INSUFFICIENT_RESOURCES, 0},
    {"no memory for the first codec", 0, 0, 0, {CODEC_DEVICE_TAG, 0, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 0},
    {"no memory for the second codec", 0, 0, 0, {CODEC_DEVICE_TAG, 1, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 0},
    /* From here on the hardware object exists, and its destruction resets
     * the card. */
    {"no common buffer", 0, 0, 0, {}, 1, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 1},
    {"no mix pages", 0, 0, 0, {REGISTRY_BUFFER_TAG, 0, 1000}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 1},
    {"no period DPC", 0, 0, 0, {DPC_OBJECT_TAG, 0, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 1},
    {"no MIDI DPC", 0, 0, 0, {DPC_OBJECT_TAG, 1, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 1},
    /* The system answers STATUS_INVALID_PARAMETER; the start reports a
     * shortage whatever the reason. */
    {"interrupt not connected", 0, 0, 0, {}, 0, 0, 1, STATUS_INSUFFICIENT_RESOURCES, 1},
    {"child not created", 0, 0, 0, {RIG_DEVICE_OBJECT_TAG, 0, 1}, 0, 0, 0, STATUS_INSUFFICIENT_RESOURCES, 1},
};

BOOLEAN NTAPI ForeignIsr(PKINTERRUPT, PVOID) { return FALSE; }

class StartFailureTest : public FilteredVkdrvTest {
protected:
  void SetUp() override {}

  static void ArmPoolFault(void *Context)
  {
    const PoolFault *f = (const PoolFault *)Context;
    RigPoolFailAllocations(f->Tag, f->Skip, f->Count);
  }

  /* Another device's exclusive interrupt on the card's line. */
  PKINTERRUPT TakeLine()
  {
    PKINTERRUPT foreign = nullptr;
    KIRQL irql = DISPATCH_LEVEL + 1;
    EXPECT_EQ(
        IoConnectInterrupt(&foreign, ForeignIsr, nullptr, nullptr, Line(), irql, irql, LevelSensitive, FALSE, 1, FALSE),
        STATUS_SUCCESS);
    return foreign;
  }

  void Run(const FailureCase &c)
  {
    SCOPED_TRACE(c.Name);
    Boot(c.PciFaults);
    RigPnpSetStartFaults(Node(), c.StartFaults);
    if (c.LowerAnswer != 0)
      FilterAnswer(IRP_MN_START_DEVICE, c.LowerAnswer);
    if (c.Pool.Count != 0)
      FilterOnRequest(IRP_MN_START_DEVICE, ArmPoolFault, (void *)&c.Pool);
    if (c.FailContiguous)
      RigMemoryFailContiguous(1);
    if (c.UndecodedWindow)
      FilterMoveResources(UNDECODED_WINDOW, Line());
    PKINTERRUPT foreign = c.LineTakenExclusively ? TakeLine() : nullptr;

    EXPECT_EQ(StartCard(), c.Expected);
    RigPoolFailAllocations(0, 0, 0);
    RigMemoryFailContiguous(0);
    EXPECT_EQ(RigPnpStartStatus(Node()), c.Expected);
    EXPECT_EQ(RigPnpGetState(Node()), RigPnpStartFailed);
    if (foreign != nullptr)
      IoDisconnectInterrupt(foreign);
    /* A failed start is followed by the removal of the stack. */
    EXPECT_EQ(Fdo(), nullptr);
    EXPECT_EQ(RigPnpChildCount(Node()), 0u);
    EXPECT_EQ(UnloadDriver(), STATUS_SUCCESS);
    ExpectNothingLeft();
    /* Failures before the hardware initialisation leave the card as it
     * was at power-on; the later ones show that the fault hit where
     * it was meant to. */
    if (c.TouchesCard)
      EXPECT_GT(CardCodecLogCount(Model(), CARD_CODEC_12), 0u);
    else
      EXPECT_EQ(CardCodecLogCount(Model(), CARD_CODEC_12), 0u);
    Shutdown();
  }
};

TEST_F(StartFailureTest, EveryFailureFailsTheStartAndLeavesNothing)
{
  for (const FailureCase &c : Cases)
    Run(c);
}

} // namespace
