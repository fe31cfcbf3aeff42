/*
 * topology_test - the topology miniport on its own, on a freshly booted
 * rig kernel with a port of the rig's port class driver: its interfaces,
 * its intersection, and the description of each device index, which each
 * miniport keeps whatever another describes afterwards.
 */
#include "ddk_ks.h"
#include "rig/prelude/rig_inline.h"

#include "controller_interface.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pool.h"
#include "vk_install.h"
#include "wdm/adapter.h"
#include "wdm/miniport_topology.h"
#include "wdm/miniports.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class TopologyTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
    PPORT port = NULL;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    ASSERT_EQ(port->QueryInterface(IID_IPortTopology, reinterpret_cast<PVOID *>(&Port)), STATUS_SUCCESS);
    port->Release();
  }
  void TearDown() override
  {
    for (IMiniportTopology *m : Miniports)
      m->Release();
    if (Port != NULL)
      Port->Release();
    EXPECT_EQ(RigPoolBlocksInUse(WDM_OBJECT_TAG, NULL), 0u) << "objects left";
    RigShutdown();
  }
  /* A miniport initialised for device index Device. */
  IMiniportTopology *NewMiniport(ULONG Device)
  {
    PUNKNOWN unknown = NULL;
    EXPECT_EQ(CreateMiniportTopology(&unknown, CLSID_PortTopology, NULL, NonPagedPool), STATUS_SUCCESS);
    if (unknown == NULL)
      return NULL;
    IMiniportTopology *m = NULL;
    EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID *>(&m)), STATUS_SUCCESS);
    unknown->Release();
    Miniports.push_back(m);
    ControllerInterface controller = {};
    controller.ChildIndex = Device;
    EXPECT_EQ(m->Init(reinterpret_cast<PUNKNOWN>(&controller), NULL, Port), STATUS_SUCCESS);
    return m;
  }
  static const KSPIN_DESCRIPTOR &Pin(const PCFILTER_DESCRIPTOR *Filter, ULONG Index)
  {
    return static_cast<const PCPIN_DESCRIPTOR *>(Filter->Pins)[Index].KsPinDescriptor;
  }

  PPORTTOPOLOGY Port = NULL;
  std::vector<IMiniportTopology *> Miniports;
};

} // namespace

TEST_F(TopologyTest, AnswersItsOwnInterfacesOnly)
{
  IMiniportTopology *m = NewMiniport(WDM_DEVICE_PAIR12);
  ASSERT_NE(m, nullptr);
  const struct {
    const GUID *Iid;
    NTSTATUS Status;
  } cases[] = {{&IID_IUnknown, STATUS_SUCCESS},
               {&IID_IMiniport, STATUS_SUCCESS},
               {&IID_IMiniportTopology, STATUS_SUCCESS},
               {&IID_IMiniportWavePci, STATUS_INVALID_PARAMETER},
               {&IID_IPortTopology, STATUS_INVALID_PARAMETER}};
  for (const auto &c : cases) {
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(m->QueryInterface(*c.Iid, &object), c.Status);
    if (NT_SUCCESS(c.Status)) {
      EXPECT_EQ(object, static_cast<PVOID>(m));
      static_cast<PUNKNOWN>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
  KSDATARANGE range = {};
  ULONG length = 0;
  EXPECT_EQ(m->DataRangeIntersection(0, &range, &range, 0, NULL, &length), STATUS_NOT_IMPLEMENTED);
}

/* Described in the order the adapter installs them; each filter keeps its
 * own pins, and each pair's record names the pins its connections join. */
TEST_F(TopologyTest, EachDeviceIndexDescribesItsOwnFilter)
{
  const struct {
    ULONG Device;
    ULONG Pins, Nodes, Connections;
    const GUID *OutCategory;
    const GUID *Name;
    ConnectionPinRecord Record;
  } cases[] = {
      {WDM_DEVICE_PAIR12, 4, 2, 4, &KSNODETYPE_LINE_CONNECTOR, &PinNamePair1, {3, 0, 1, 3}},
      {WDM_DEVICE_PAIR34, 4, 2, 4, &KSNODETYPE_LINE_CONNECTOR, &PinNamePair2, {3, 0, 1, 3}},
      {WDM_DEVICE_MULTICHANNEL, 2, 0, 1, &KSNODETYPE_SPEAKER, &PinNameMultichannel, {-1, 0, 1, -1}},
  };
  PPCFILTER_DESCRIPTOR filters[3] = {};
  for (ULONG i = 0; i < 3; i++) {
    IMiniportTopology *m = NewMiniport(cases[i].Device);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->GetDescription(&filters[i]), STATUS_SUCCESS);
    const ConnectionPinRecord &r = ConnectionPins[cases[i].Device];
    EXPECT_EQ(r.TopologyToPin, cases[i].Record.TopologyToPin) << "device " << i;
    EXPECT_EQ(r.TopologyFromPin, cases[i].Record.TopologyFromPin) << "device " << i;
    EXPECT_EQ(r.WaveToPin, cases[i].Record.WaveToPin) << "device " << i;
    EXPECT_EQ(r.WaveFromPin, cases[i].Record.WaveFromPin) << "device " << i;
  }
  for (ULONG i = 0; i < 3; i++) {
    SCOPED_TRACE(testing::Message() << "device " << i);
    const PCFILTER_DESCRIPTOR *f = filters[i];
    EXPECT_EQ(f->PinCount, cases[i].Pins);
    EXPECT_EQ(f->NodeCount, cases[i].Nodes);
    EXPECT_EQ(f->ConnectionCount, cases[i].Connections);
    EXPECT_TRUE(IsEqualGUID(*Pin(f, 0).Category, KSNODETYPE_SPEAKER));
    EXPECT_TRUE(IsEqualGUID(*Pin(f, 0).Name, KSAUDFNAME_MASTER_VOLUME));
    EXPECT_TRUE(IsEqualGUID(*Pin(f, 1).Category, *cases[i].OutCategory));
    EXPECT_TRUE(IsEqualGUID(*Pin(f, 1).Name, *cases[i].Name));
    if (f->PinCount == 4) {
      EXPECT_TRUE(IsEqualGUID(*Pin(f, 2).Category, KSNODETYPE_LINE_CONNECTOR));
      EXPECT_TRUE(IsEqualGUID(*Pin(f, 2).Name, *cases[i].Name));
      EXPECT_TRUE(IsEqualGUID(*Pin(f, 3).Category, KSNODETYPE_MICROPHONE));
      EXPECT_EQ(Pin(f, 3).Name, nullptr);
    }
  }
}
