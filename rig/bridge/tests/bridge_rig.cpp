/*
 * bridge_rig.cpp - the machine side of the bridge tests (see bridge_rig.h).
 */
#include "rig/kernel/tests/fake_function.h"

#include "rig/bridge/tests/bridge_rig.h"
#include "rig/bridge/tests/testdrv_usercall.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_reg.h"

namespace {

// The index given to BridgeRigDevice runs over these two arrays, so at most four functions can be
// booted.
const unsigned MAX_FUNCTIONS = 4;
// Function i sits in slot 5 + i. The tests' device paths show the slot times 8 in hexadecimal:
// slot 5 gives 28, slot 6 gives 30.
const UCHAR FIRST_SLOT = 5;

FakeFunction Fakes[MAX_FUNCTIONS];
RigPciFunction *Functions[MAX_FUNCTIONS];

} // namespace

bool BridgeRigBoot(unsigned Count)
{
  RigRegistryClear();
  // Count is tested first, so a count that the arrays cannot hold boots nothing.
  if (Count > MAX_FUNCTIONS || RigBoot() != STATUS_SUCCESS)
    return false;
  // The driver is named for the hardware ID before the first function is added, so that each
  // function finds it when it appears.
  if (RigPnpSetDriver(TDUC_HARDWARE_ID, L"testdrv_usercall.dll", L"usercall") != STATUS_SUCCESS)
    return false;
  for (unsigned i = 0; i < Count; i++) {
    FakeInit(&Fakes[i], TDUC_VENDOR, TDUC_DEVICE, 0x00025249);
    RigPciFunctionConfig config = FakeConfig(&Fakes[i], (UCHAR)(FIRST_SLOT + i));
    Functions[i] = RigPciAddFunction(&config);
    if (Functions[i] == NULL)
      return false;
  }
  RigPnpSettle();
  // States are read only after the settling above, since a device may still be starting before it.
  for (unsigned i = 0; i < Count; i++)
    if (RigPnpGetState(BridgeRigDevice(i)) != RigPnpStarted)
      return false;
  return true;
}

void BridgeRigShutdown(void) { RigShutdown(); }

// Index must be below the Count of a successful boot, because the array entry is used unchecked.
RigPnpDevice *BridgeRigDevice(unsigned Index) { return RigPnpFromPdo(RigPciFunctionPdo(Functions[Index])); }

unsigned long long BridgeRigKernelAddress(void) { return (unsigned long long)MmUserProbeAddress + PAGE_SIZE; }
