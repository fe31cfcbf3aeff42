/*
 * lower_filter.h - a lower filter driver for the tests, between the card's
 * FDO and the PCI bus's PDO. It stands in for what the lower drivers
 * answer: it records every plug-and-play request that reaches it, passes
 * it on to the bus driver, or completes it itself with the status that the
 * test chose for that minor function. It can also give the PnP manager
 * moved resources for the card's next start.
 *
 * One filter at a time: load it after RigBoot; the PnP manager adds it for
 * the card (the driver table names its service), and its add-device routine
 * adds the controller's FDO on top of it.
 *
 * Include "ddk.h" before this header.
 */
#ifndef VK_CONTROLLER_TESTS_LOWER_FILTER_H
#define VK_CONTROLLER_TESTS_LOWER_FILTER_H

#include <vector>

#define LOWER_FILTER_SERVICE L"vkfilter"

/* Loads the filter; UpperService names the driver whose FDO goes on top
 * of it (loaded by the time the filter is added). The filter's devices are
 * detached at their removal and deleted when the filter is unloaded, after
 * the devices above them have gone. */
NTSTATUS LoadLowerFilter(const wchar_t *UpperService);

/* The minor functions of the PnP requests that reached the filter since
 * the last clear, in order. */
std::vector<UCHAR> FilterSeen();
void FilterClearSeen();

/* From now on the filter completes requests of this minor function itself
 * with Status (its Information unchanged) instead of passing them on;
 * FilterPassAll ends every such answer. Removals always go on. */
void FilterAnswer(UCHAR Minor, NTSTATUS Status);
void FilterPassAll();

/* Called when a PnP request of this minor function reaches the filter,
 * before the filter passes or answers it: for a start, the moment to arm a
 * fault for the rest of the start; for others, to look at the FDO as the
 * request leaves it. Hook NULL takes the hook away. */
void FilterOnRequest(UCHAR Minor, void (*Hook)(void *Context), void *Context);

/* The major functions of the other requests that reached the filter since
 * the last clear. */
std::vector<UCHAR> FilterSeenOther();

/* A power request as it reached the filter. */
struct FilterPowerRequest {
  UCHAR Minor;
  POWER_STATE_TYPE Type;
  ULONG State; /* the system or device power state */
  bool operator==(const FilterPowerRequest &Other) const
  {
    return Minor == Other.Minor && Type == Other.Type && State == Other.State;
  }
};

/* The power requests that reached the filter since the last clear (which
 * FilterClearSeen also clears), in order. */
std::vector<FilterPowerRequest> FilterSeenPower();

/* From now on the filter completes power requests of this minor function
 * and type itself with Status instead of passing them on; FilterPassAll
 * ends these answers too. */
void FilterAnswerPower(UCHAR Minor, POWER_STATE_TYPE Type, NTSTATUS Status);

/* At the next resource filtering request the filter replaces the bus's
 * requirements: the memory range at Window and the interrupt at Line. */
void FilterMoveResources(LONGLONG Window, ULONG Line);

/* Copies of the lists of the last start request that reached the filter
 * (empty when it had none). */
std::vector<UCHAR> FilterLastStartRaw();
std::vector<UCHAR> FilterLastStartTranslated();

#endif
