/*
 * ks_client.h - a kernel-streaming client, as the platform's audio engine
 * stands to an audio driver: it finds the audio filters by their interface
 * classes, reads a filter's pins, data ranges and topology, asks for a
 * format by intersection, creates a render or capture pin with a format,
 * steps it through its states, streams data to it or records from it and
 * reads its position. Plain Win32 and kernel-streaming calls (SetupAPI,
 * CreateFile, DeviceIoControl, KsCreatePin), so linked with the rig's
 * bridge it reaches the rig in this process or through vkmachine.
 *
 * Every function returns a Win32 error code (ERROR_SUCCESS on success).
 * Include <windows.h>, <ks.h> and <ksmedia.h> first.
 */
#ifndef RIG_HOSTS_KSCLIENT_KS_CLIENT_H
#define RIG_HOSTS_KSCLIENT_KS_CLIENT_H

#include <string>
#include <vector>

/* The device paths of the filters published under a category, in the
 * order of their registration. */
DWORD KsFindFilters(const GUID &Category, std::vector<std::wstring> *Paths);
/* The reference string of a filter's path (what follows the last
 * backslash): the name of its subdevice. */
std::wstring KsFilterName(const std::wstring &Path);

DWORD KsOpenFilter(const std::wstring &Path, HANDLE *Filter);
/* Closes a filter or pin handle. */
void KsClose(HANDLE Object);

/* One property request: Request is the KSPROPERTY (or KSP_PIN, ...) with
 * what follows it. *Returned gets the bytes answered, or the size needed
 * when the answer is ERROR_MORE_DATA. */
DWORD KsProperty(HANDLE Object, const void *Request, ULONG RequestBytes, void *Value, ULONG ValueBytes,
                 ULONG *Returned);
/* A GET of a pin property of a filter (KSP_PIN), of any size: asked for
 * its size first. */
DWORD KsPinProperty(HANDLE Filter, ULONG Pin, ULONG Id, std::vector<BYTE> *Value);

/* What a client reads of one pin. */
struct KsPinInfo {
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  KSPIN_CINSTANCES Instances;
  GUID Category;
  std::wstring Name;                     /* empty when the pin has none */
  std::vector<std::vector<BYTE>> Ranges; /* each a KSDATARANGE and what follows it */
  bool Connected;                        /* a physical connection */
  std::wstring ConnectedPath;            /* the other filter (\\?\ form) */
  ULONG ConnectedPin;
};
DWORD KsPinCount(HANDLE Filter, ULONG *Count);
DWORD KsReadPin(HANDLE Filter, ULONG Pin, KsPinInfo *Info);

/* The topology of a filter. */
struct KsTopology {
  std::vector<GUID> Categories;
  std::vector<GUID> Nodes;
  std::vector<KSTOPOLOGY_CONNECTION> Connections;
};
DWORD KsReadTopology(HANDLE Filter, KsTopology *Topology);

/* The format that the filter proposes for a pin against a client range. */
DWORD KsIntersect(HANDLE Filter, ULONG Pin, const KSDATARANGE *Range, std::vector<BYTE> *Format);

/* A pin with a format (a KSDATAFORMAT and what follows it). Access is
 * GENERIC_WRITE for a pin that data flows into, GENERIC_READ for one it
 * flows out of. */
DWORD KsCreatePinWithFormat(HANDLE Filter, ULONG Pin, const KSDATAFORMAT *Format, ACCESS_MASK Access,
                            HANDLE *PinHandle);
/* KSPROPERTY_CONNECTION_STATE. */
DWORD KsSetState(HANDLE Pin, KSSTATE State);
DWORD KsGetState(HANDLE Pin, KSSTATE *State);
/* KSPROPERTY_AUDIO_POSITION. */
DWORD KsGetPosition(HANDLE Pin, KSAUDIO_POSITION *Position);
/* One stream request (IOCTL_KS_WRITE_STREAM of Bytes, or
 * IOCTL_KS_READ_STREAM of up to Bytes); returns when the driver has
 * completed it. *Used gets the bytes the driver filled (capture). */
DWORD KsWriteStream(HANDLE Pin, const void *Data, ULONG Bytes);
DWORD KsReadStream(HANDLE Pin, void *Data, ULONG Bytes, ULONG *Used);

/* A PCM format: KSDATAFORMAT_WAVEFORMATEX. */
KSDATAFORMAT_WAVEFORMATEX KsPcmFormat(ULONG Rate, USHORT Channels, USHORT Bits);

#endif
