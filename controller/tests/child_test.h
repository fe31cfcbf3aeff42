/*
 * child_test.h - the controller's child device on a started card, with the
 * tests' lower filter under the card's FDO: requests sent to the child as
 * the PnP manager or a driver above it would send them, the two interfaces
 * it hands out, and the card's removal with the unload checks.
 */
#ifndef VK_CONTROLLER_TESTS_CHILD_TEST_H
#define VK_CONTROLLER_TESTS_CHILD_TEST_H

#include "controller/tests/vkdrv_fixture.h"

#include "controller_interface.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pool.h"

#include <algorithm>

class ChildTest : public FilteredVkdrvTest {
protected:
  void SetUp() override
  {
    FilteredVkdrvTest::SetUp();
    ASSERT_EQ(StartCard(), STATUS_SUCCESS);
    ASSERT_NE(Child(), nullptr);
    FilterClearSeen();
  }

public:
  /* A PnP request to the child's stack with its status and Information
   * preset; the final status, *Information what came back. */
  LONG SendChild(UCHAR Minor, void (*Prepare)(PIO_STACK_LOCATION, void *), void *Context, ULONG_PTR *Information,
                 NTSTATUS Preset = STATUS_NOT_SUPPORTED, ULONG_PTR InitialInformation = 0);

  /* IRP_MN_QUERY_INTERFACE of the direct-call interface or the bus
   * interface with this Size and Version into Interface. */
  LONG QueryController(USHORT Size, USHORT Version, ControllerInterface *Interface,
                       NTSTATUS Preset = STATUS_NOT_SUPPORTED);
  LONG QueryBus(USHORT Size, USHORT Version, BUS_INTERFACE_STANDARD *Interface);

  /* The adapter that the bus interface gives. */
  PDMA_ADAPTER DmaAdapter();

  /* The card removed (any references dropped) and the driver unloaded,
   * with nothing left behind. */
  void RemoveAll();
};

#endif
