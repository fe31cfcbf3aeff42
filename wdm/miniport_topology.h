/*
 * miniport_topology.h - CMiniportTopology, the miniport of each topology
 * subdevice. It has no controls: it tells the audio stack where its wave
 * filter's analog bridge pins lead (a line output and a line input for
 * pairs 1 and 2, a speaker for the 4-channel output), names those pins with
 * the name identifiers of the installation data, and fills its pair's
 * ConnectionPins record, from which the adapter registers the physical
 * connections. It never calls the controller.
 *
 * Each miniport describes itself from a pin table of its own, so that the
 * filters of the three pairs keep their own names and categories.
 */
#ifndef VK_WDM_MINIPORT_TOPOLOGY_H
#define VK_WDM_MINIPORT_TOPOLOGY_H

#include "wdm/unknown.h"

/* Pins of the topology filters: the render input from the wave filter,
 * the line or speaker output, the line input, the capture output to the
 * wave filter. */
enum TopologyPin {
  TOPOLOGY_PIN_RENDER_IN = 0,
  TOPOLOGY_PIN_LINE_OUT = 1,
  TOPOLOGY_PIN_LINE_IN = 2,
  TOPOLOGY_PIN_CAPTURE_OUT = 3,
  TOPOLOGY_PIN_COUNT = 4
};

class CMiniportTopology : public CUnknown, public IMiniportTopology {
public:
  explicit CMiniportTopology(PUNKNOWN Outer) : CUnknown(Outer) {}
  ~CMiniportTopology();

  WDM_FORWARD_UNKNOWN

  /* IUnknown, IMiniport and IMiniportTopology; anything else gets NULL and
   * STATUS_INVALID_PARAMETER. */
  STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);

  /* PASSIVE_LEVEL. Fills the pair's ConnectionPins record and patches this
   * miniport's own pins before it hands out its descriptor. */
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description);
  /* STATUS_NOT_IMPLEMENTED: the pins are bridges and carry no streams. */
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength);
  /* The adapter argument is the ControllerInterface record, whose
   * ChildIndex is the device index. */
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port);

  PPORTTOPOLOGY Port;
  ULONG DeviceIndex;
  PCPIN_DESCRIPTOR Pins[TOPOLOGY_PIN_COUNT];
  PCFILTER_DESCRIPTOR Filter;
};

#endif
