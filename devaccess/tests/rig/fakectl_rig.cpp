/*
 * fakectl_rig.cpp - the machine side of the device access tests on the rig
 * (fakectl_rig.h).
 */
#include "rig/kernel/tests/fake_function.h"

#include "devaccess/tests/rig/fakectl_rig.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_reg.h"

namespace {

// Brings up the rig with a given number of fake PCI functions and lets a test talk to each one by
// its index. FakeCtlRigBoot fills the card arrays and CardCount, which the later calls use to turn
// an index into a device object, so it has to run before them. Setup and take requests pass
// through Control to the driver's internal control dispatch.
const UCHAR FIRST_SLOT = 5;
/* Host time a control request to a card may take. */
const ULONG REQUEST_MILLISECONDS = 5000;

FakeFunction Fakes[FAKECTL_RIG_MAX_CARDS];
RigPciFunction *Functions[FAKECTL_RIG_MAX_CARDS];
unsigned CardCount;

PDEVICE_OBJECT CardPdo(unsigned Card) { return Card < CardCount ? RigPciFunctionPdo(Functions[Card]) : NULL; }

// Anything but STATUS_SUCCESS reads as false, a warning status included. An index at or above
// CardCount is refused before a request is sent.
bool Control(unsigned Card, ULONG Code, const void *Input, ULONG InputBytes, void *Output, ULONG OutputBytes)
{
  PDEVICE_OBJECT pdo = CardPdo(Card);
  ULONG_PTR information = 0;
  return pdo != NULL && RigIoControl(pdo, NULL, Code, TRUE, Input, InputBytes, Output, OutputBytes, &information,
                                     REQUEST_MILLISECONDS) == STATUS_SUCCESS;
}

} // namespace

bool FakeCtlRigBoot(unsigned Cards)
{
  RigRegistryClear();
  // Reset before the checks, so that a boot that fails early leaves no card reachable by an old
  // index.
  CardCount = 0;
  if (Cards > FAKECTL_RIG_MAX_CARDS || RigBoot() != STATUS_SUCCESS)
    return false;
  if (RigPnpSetDriver(FAKECTL_HARDWARE_ID, FAKECTL_IMAGE, FAKECTL_SERVICE) != STATUS_SUCCESS)
    return false;
  for (unsigned i = 0; i < Cards; i++) {
    FakeInit(&Fakes[i], FAKECTL_VENDOR, FAKECTL_DEVICE, FAKECTL_SUBSYSTEM);
    // Card 0 sits in slot 5 and card 9, the last that fits, in slot 14.
    RigPciFunctionConfig config = FakeConfig(&Fakes[i], (UCHAR)(FIRST_SLOT + i));
    Functions[i] = RigPciAddFunction(&config);
    if (Functions[i] == NULL)
      return false;
    // Counted once its function exists, so CardPdo never looks up an entry this boot did not fill.
    CardCount++;
  }
  RigPnpSettle();
  for (unsigned i = 0; i < Cards; i++) {
    if (RigPnpGetState(RigPnpFromPdo(CardPdo(i))) != RigPnpStarted)
      return false;
  }
  return true;
}

void FakeCtlRigShutdown(void)
{
  RigShutdown();
  CardCount = 0;
}

bool FakeCtlRigSetup(unsigned Card, const FakeCtlSetup *Setup)
{
  return Control(Card, IOCTL_FAKECTL_SETUP, Setup, sizeof(*Setup), NULL, 0);
}

bool FakeCtlRigTake(unsigned Card, FakeCtlRecords *Records)
{
  return Control(Card, IOCTL_FAKECTL_TAKE, NULL, 0, Records, sizeof(*Records));
}

void FakeCtlDefaultSetup(FakeCtlSetup *Setup)
{
  memset(Setup, 0, sizeof(*Setup));
  memcpy(Setup->ProductTag, VK_PRODUCT_TAG, VK_TAG_BYTES);
  memcpy(Setup->EditionTag, VK_EDITION_TAG, VK_TAG_BYTES);
}
