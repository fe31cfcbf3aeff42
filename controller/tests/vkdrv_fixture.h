/*
 * vkdrv_fixture.h - the controller driver on a booted rig: the card
 * plugged into the PCI bus, the PnP manager binding the driver to it, and
 * the views a test needs of what the driver did (its FDO and extensions,
 * the adapter, the log, the pool and the verifier).
 *
 * The card is enumerated at set-up but not started, so that a test can
 * prepare the registry or inject faults first; StartCard starts it. With
 * the filter mode, the tests' lower filter sits between the FDO and the
 * bus's PDO and decides what the lower drivers answer.
 */
#ifndef VK_CONTROLLER_TESTS_VKDRV_FIXTURE_H
#define VK_CONTROLLER_TESTS_VKDRV_FIXTURE_H

#include "ddk.h"
#include "rig/prelude/rig_inline.h"
#include "rig/kernel/rig.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"

#include "controller/card_adapter.h"
#include "controller/device_extensions.h"
#include "controller/hw/hw_controller.h"
#include "controller/tests/card_on_bus.h"
#include "controller/tests/lower_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define VKDRV_SERVICE L"vkdrv"
#define VKDRV_IMAGE   L"vkdrv.dll"

/* The driver's own pool tags, for the leak checks. */
extern const ULONG DriverPoolTags[];
extern const size_t DriverPoolTagCount;

class VkdrvTest : public ::testing::Test {
protected:
  void SetUp() override { Boot(0); }
  void TearDown() override { Shutdown(); }

public:
  /* A freshly booted machine with the card on the bus (with the bus's
   * faults RIG_PCI_*), enumerated; and its shutdown, which reports the
   * bug checks that were recorded as failures. A test may go through
   * several machines. */
  void Boot(ULONG PciFaults);
  void Shutdown();

  virtual bool WithFilter() { return false; }

  /* How the next Boot plugs the card; NULL: the card's defaults. */
  const CardOptions *CardPlugOptions = nullptr;

  /* Adds the driver (or the filter with the driver above it) and starts
   * the card; the status of the start. */
  LONG StartCard();
  LONG RemoveCard(ULONG Flags = 0) { return RigPnpRemove(Node(), Flags); }
  /* With the filter the driver (and the filter) stay loaded after the
   * card's stack has gone; this unloads them, with the unload checks.
   * The driver's status. */
  LONG UnloadDriver();

  RigPnpDevice *Node() { return RigPnpFromPdo(Pdo()); }
  PDEVICE_OBJECT Pdo() { return RigPciFunctionPdo(Slot.Function); }
  Card *Model() { return Slot.Model; }
  ULONG Line() { return RigPciFunctionLine(Slot.Function); }
  PDRIVER_OBJECT Driver() { return RigDriverFind(VKDRV_SERVICE); }
  /* The driver's device on the card's stack; NULL when there is none. */
  PDEVICE_OBJECT Fdo();
  FdoExtension *Ext() { return FdoExtensionOf(Fdo()); }
  CardAdapter *Adapter() { return Ext()->Adapter; }
  PDEVICE_OBJECT Child() { return Ext()->ChildCount > 0 ? Ext()->ChildPdos[0] : nullptr; }

  /* Whether all four of the card's DMA engines run. */
  bool EnginesRun();

  /* The card's driver key, where the mixer record is kept. */
  std::wstring DriverKeyPath();

  /* Sends a PnP request straight to the FDO (the PnP manager does not
   * know of it); Prepare fills its stack location. Returns the final
   * status; *Information gets the request's information. */
  LONG SendPnp(UCHAR Minor, void (*Prepare)(PIO_STACK_LOCATION, void *), void *Context, ULONG_PTR *Information,
               ULONG_PTR InitialInformation = 0);
  LONG SendPnp(UCHAR Minor) { return SendPnp(Minor, nullptr, nullptr, nullptr); }

  /* Everything the driver wrote to the debug log since the last call. */
  std::vector<RigDebugLine> DebugLines();
  /* The bug checks recorded since the last call. */
  std::vector<std::string> BugChecks();

  /* Pool blocks of the driver's tags in use, summed. */
  ULONG DriverPoolBlocks();
  /* After the card is gone: nothing of the driver is left anywhere. */
  void ExpectNothingLeft();

  CardOnBus Slot;
};

/* The same with the lower filter. */
class FilteredVkdrvTest : public VkdrvTest {
protected:
  bool WithFilter() override { return true; }
};

#endif
