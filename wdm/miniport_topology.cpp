/*
 * miniport_topology.cpp - the topology miniport (see miniport_topology.h):
 * its descriptors, with the pin table that each miniport copies and
 * patches for its own device index.
 */
#include "wdm/miniport_topology.h"

#include "controller_interface.h"
#include "vk_install.h"
#include "wdm/adapter.h"
#include "wdm/miniports.h"

/* ---- Limits and data ranges ---- */

static KSDATARANGE BridgeRange = {{sizeof(KSDATARANGE),
                                   0,
                                   0,
                                   0,
                                   {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                   {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                   {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
static PKSDATARANGE BridgeRanges[] = {&BridgeRange};

/* ---- Pins ---- */

/* No instances, no automation, interfaces or mediums, the bridge range. */
#define BRIDGE_PIN(flow, category, name)                                                                               \
  {                                                                                                                    \
    0, 0, 0, NULL,                                                                                                     \
    {                                                                                                                  \
      0, NULL, 0, NULL, SIZEOF_ARRAY(BridgeRanges), BridgeRanges, flow, KSPIN_COMMUNICATION_NONE, category, name,      \
      {                                                                                                                \
        0                                                                                                              \
      }                                                                                                                \
    }                                                                                                                  \
  }

/* The pins as stored; GetDescription patches a miniport's copy. */
static const PCPIN_DESCRIPTOR TopologyPins[TOPOLOGY_PIN_COUNT] = {
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_SPEAKER, &KSAUDFNAME_MASTER_VOLUME),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &KSAUDFNAME_MASTER_VOLUME),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, &KSNODETYPE_MICROPHONE, NULL),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, &KSNODETYPE_MICROPHONE, NULL)};

/* ---- Nodes ---- */

static const PCNODE_DESCRIPTOR PairNodes[] = {{0, NULL, &KSNODETYPE_SRC, NULL}, {0, NULL, &KSNODETYPE_SRC, NULL}};

/* ---- Filters ----
 *
 *  pairs 1 and 2:                          4-channel output:
 *   pin 0 (render in) -> SRC 0 -> pin 1      pin 0 (render in) -> pin 1
 *   pin 2 (line in)   -> SRC 1 -> pin 3
 */

/* Node pin 1 is a node's input, 0 its output. */
static const PCCONNECTION_DESCRIPTOR PairConnections[] = {{PCFILTER_NODE, TOPOLOGY_PIN_RENDER_IN, 0, 1},
                                                          {0, 0, PCFILTER_NODE, TOPOLOGY_PIN_LINE_OUT},
                                                          {PCFILTER_NODE, TOPOLOGY_PIN_LINE_IN, 1, 1},
                                                          {1, 0, PCFILTER_NODE, TOPOLOGY_PIN_CAPTURE_OUT}};
static const PCCONNECTION_DESCRIPTOR MultichannelConnections[] = {
    {PCFILTER_NODE, TOPOLOGY_PIN_RENDER_IN, PCFILTER_NODE, TOPOLOGY_PIN_LINE_OUT}};

/* Pins pointer: the miniport's own table. */
static const PCFILTER_DESCRIPTOR PairFilter = {0,                             /* version */
                                               NULL,                          /* automation table */
                                               sizeof(PCPIN_DESCRIPTOR),      /* pin size */
                                               TOPOLOGY_PIN_COUNT,            /* pin count */
                                               NULL,                          /* pins */
                                               sizeof(PCNODE_DESCRIPTOR),     /* node size */
                                               SIZEOF_ARRAY(PairNodes),       /* node count */
                                               PairNodes,                     /* nodes */
                                               SIZEOF_ARRAY(PairConnections), /* connection count */
                                               PairConnections,               /* connections */
                                               0,                             /* category count */
                                               NULL};                         /* categories */
static const PCFILTER_DESCRIPTOR MultichannelFilter = {0,
                                                       NULL,
                                                       sizeof(PCPIN_DESCRIPTOR),
                                                       2, /* pins 0 and 1 */
                                                       NULL,
                                                       sizeof(PCNODE_DESCRIPTOR),
                                                       0, /* no nodes */
                                                       NULL,
                                                       SIZEOF_ARRAY(MultichannelConnections),
                                                       MultichannelConnections,
                                                       0,
                                                       NULL};

/* The wave filter's pins that a pair's physical connections join: its
 * render bridge pin 1 from the topology's render input, its capture bridge
 * pin 3 to the topology's capture output, which the 4-channel filter has
 * not. */
static const ConnectionPinRecord PairConnectionPins = {TOPOLOGY_PIN_CAPTURE_OUT, TOPOLOGY_PIN_RENDER_IN, 1, 3};
static const ConnectionPinRecord MultichannelConnectionPins = {-1, TOPOLOGY_PIN_RENDER_IN, 1, -1};

/* Written by each topology miniport as it describes itself. */
ConnectionPinRecord ConnectionPins[WDM_DEVICE_COUNT];

/* ---- The miniport ---- */

NTSTATUS CreateMiniportTopology(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType)
{
  PAGED_CODE();
  (void)ClassId;
  *Unknown = NULL;
  CMiniportTopology *miniport = new (PoolType) CMiniportTopology(OuterUnknown);
  if (miniport == NULL)
    return STATUS_INSUFFICIENT_RESOURCES;
  *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<IMiniportTopology *>(miniport));
  miniport->AddRef();
  return STATUS_SUCCESS;
}

CMiniportTopology::~CMiniportTopology()
{
  if (Port != NULL)
    Port->Release();
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object)
{
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportTopology)) {
    *Object = static_cast<IMiniportTopology *>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *Object = NULL;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
  PAGED_CODE();
  (void)ResourceList;
  this->Port = Port;
  Port->AddRef();
  DeviceIndex = reinterpret_cast<const ControllerInterface *>(UnknownAdapter)->ChildIndex;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
  PAGED_CODE();
  RtlCopyMemory(Pins, TopologyPins, sizeof(Pins));
  bool multichannel = DeviceIndex == WDM_DEVICE_MULTICHANNEL;
  if (DeviceIndex < WDM_DEVICE_COUNT)
    ConnectionPins[DeviceIndex] = multichannel ? MultichannelConnectionPins : PairConnectionPins;
  KSPIN_DESCRIPTOR &lineOut = Pins[TOPOLOGY_PIN_LINE_OUT].KsPinDescriptor;
  KSPIN_DESCRIPTOR &lineIn = Pins[TOPOLOGY_PIN_LINE_IN].KsPinDescriptor;
  lineOut.Category = multichannel ? &KSNODETYPE_SPEAKER : &KSNODETYPE_LINE_CONNECTOR;
  lineIn.Category = &KSNODETYPE_LINE_CONNECTOR;
  if (DeviceIndex == WDM_DEVICE_PAIR12) {
    lineOut.Name = &PinNamePair1;
    lineIn.Name = &PinNamePair1;
  } else if (DeviceIndex == WDM_DEVICE_PAIR34) {
    lineOut.Name = &PinNamePair2;
    lineIn.Name = &PinNamePair2;
  } else {
    lineOut.Name = &PinNameMultichannel;
  }
  Filter = multichannel ? MultichannelFilter : PairFilter;
  Filter.Pins = Pins;
  *Description = &Filter;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniportTopology::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                         ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength)
{
  (void)PinId;
  (void)DataRange;
  (void)MatchingDataRange;
  (void)OutputBufferLength;
  (void)ResultantFormat;
  (void)ResultantFormatLength;
  return STATUS_NOT_IMPLEMENTED;
}
