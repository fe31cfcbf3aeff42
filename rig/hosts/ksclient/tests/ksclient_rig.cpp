/*
 * ksclient_rig.cpp - the machine side of the client's tests (see
 * ksclient_rig.h).
 */
#include "ddk.h"
#include "rig/prelude/rig_inline.h"

#include "rig/hosts/ksclient/tests/ksclient_rig.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/tests/fake_function.h"
#include "rig/portcls/tests/testdrv_pc.h"

namespace {

// Boots the rig with one fake PCI function whose bus driver brings up an audio child device, then
// talks to that child through private device controls. KsRigBoot must succeed first, because it
// stores the device object that all the later requests are sent to.
const ULONG WAIT_MS = 5000;
FakeFunction Fake;
PDEVICE_OBJECT Pdo;

LONG Private(ULONG Code, const void *Input, ULONG InputBytes, void *Output, ULONG OutputBytes, ULONG_PTR *Information)
{
  return RigIoControl(Pdo, NULL, Code, FALSE, Input, InputBytes, Output, OutputBytes, Information, WAIT_MS);
}

} // namespace

bool KsRigBoot(void)
{
  // Cleared before the boot so that entries of an earlier run do not carry over.
  RigRegistryClear();
  if (RigBoot() != STATUS_SUCCESS)
    return false;
  // Both drivers are named before the function is added, so they can be found when the devices
  // appear.
  if (RigPnpSetDriver(L"PCI\\VEN_5250&DEV_0002", L"testdrv_pcbus.dll", L"pcbus") != STATUS_SUCCESS ||
      RigPnpSetDriver(TDPC_CHILD_ID, L"testdrv_pcaudio.dll", L"pcaudio") != STATUS_SUCCESS)
    return false;
  FakeInit(&Fake, 0x5250, 0x0002, 0x00025250);
  RigPciFunctionConfig config = FakeConfig(&Fake, 5);
  if (RigPciAddFunction(&config) == NULL)
    return false;
  // The child exists only after its parent has started, so the search waits for plug and play to
  // settle.
  RigPnpSettle();
  RigPnpDevice *child = RigPnpFind(TDPC_CHILD_ID, 0);
  if (child == NULL || RigPnpGetState(child) != RigPnpStarted)
    return false;
  Pdo = RigPnpPdo(child);
  return true;
}

void KsRigShutdown(void) { RigShutdown(); }

bool KsRigTick(void) { return Private(TDPC_IOCTL_TICK, NULL, 0, NULL, 0, NULL) == STATUS_SUCCESS; }

bool KsRigStats(TdpcStats *Stats)
{
  return Private(TDPC_IOCTL_STATS, NULL, 0, Stats, sizeof(*Stats), NULL) == STATUS_SUCCESS;
}

bool KsRigReceived(std::vector<unsigned char> *Bytes)
{
  TdpcStats stats;
  if (!KsRigStats(&stats))
    return false;
  Bytes->resize(stats.Received);
  ULONG_PTR information = 0;
  // The buffer was sized from the earlier count, so an answer of another length is a failure.
  return Private(TDPC_IOCTL_RECEIVED, NULL, 0, Bytes->data(), stats.Received, &information) == STATUS_SUCCESS &&
         information == stats.Received;
}

bool KsRigRename(unsigned long Generation)
{
  ULONG generation = Generation;
  return Private(TDPC_IOCTL_RENAME, &generation, sizeof(generation), NULL, 0, NULL) == STATUS_SUCCESS;
}
