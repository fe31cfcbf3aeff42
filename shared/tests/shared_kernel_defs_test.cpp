/*
 * shared_kernel_defs_test.cpp - kernel code and user code in one image (the
 * way the rig builds the drivers): the GUIDs that ddk_ks.h defines or
 * declares link to one definition across kernel sources, a shared GUID is
 * one object for kernel and user code, and a miniport built on the port
 * class headers answers through its interface.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "vk_ids.h"

extern "C" {
/* ddk_ks_check.cpp */
LONG DdkKsCheckQueryMiniport(const GUID *Iid, ULONG *References);
const GUID *DdkKsCheckMiniportIid(void);
const GUID *DdkKsCheckPcmSubtype(void);
/* kernel_unit_ids.cpp */
const GUID *KernelUnitControllerGuid(void);
const GUID *KernelUnitMiniportIid(void);
const GUID *KernelUnitPcmSubtype(void);
}

namespace {

const LONG kStatusSuccess = 0;
const LONG kStatusInvalidParameter = (LONG)0xC000000D;

TEST(KernelHeaderGuids, PortClassGuidIsOneObjectAcrossKernelSources)
{
  ASSERT_NE(DdkKsCheckMiniportIid(), nullptr);
  EXPECT_EQ(DdkKsCheckMiniportIid(), KernelUnitMiniportIid());
}

TEST(KernelHeaderGuids, StreamingGuidComesFromOneLibraryDefinition)
{
  const GUID *pcm = DdkKsCheckPcmSubtype();
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm, KernelUnitPcmSubtype());
  /* The PCM subtype is the wave-format GUID of format tag 1. */
  EXPECT_EQ(pcm->Data1, 1u);
  EXPECT_EQ(pcm->Data3, 0x0010);
}

TEST(KernelHeaderGuids, SharedGuidIsOneObjectForKernelAndUserCode)
{
  EXPECT_EQ(KernelUnitControllerGuid(), &GUID_DEVINTERFACE_CONTROLLER);
}

TEST(KernelHeaderMiniport, AnswersItsOwnInterfaceOnly)
{
  struct Case {
    const GUID *Iid;
    LONG Status;
    ULONG References; /* after the query: 1 + one for a returned interface */
  };
  const Case cases[] = {
      {KernelUnitMiniportIid(), kStatusSuccess, 2},
      {&GUID_DEVINTERFACE_CONTROLLER, kStatusInvalidParameter, 1},
  };
  for (const Case &c : cases) {
    ULONG references = 0;
    EXPECT_EQ(DdkKsCheckQueryMiniport(c.Iid, &references), c.Status);
    EXPECT_EQ(references, c.References);
  }
}

} // namespace
