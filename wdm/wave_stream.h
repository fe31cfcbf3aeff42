/*
 * wave_stream.h - CMiniportWaveStream, one playback or recording stream of
 * a wave filter: pin 0 (render) or pin 2 (capture) of pairs 1 and 2, pin 4
 * (digital render) of pair 1, pin 0 of the 4-channel filter. It moves the
 * client's audio between the port's mappings and its StagingBuffer, whose
 * halves the controller reads or writes once per period; attaches the
 * buffer, registers the miniport's NotifyCallback for its pin, starts and
 * stops the controller's channels, and answers positions from the
 * controller's engine position. Every controller call goes through the
 * miniport's Ctl* operations.
 *
 * The pin rule: on pair 1 pins 0 and 4 drive the same controller channels,
 * so a stream on pin 0 leaves the controller alone while a stream on pin 4
 * of the same direction exists. The rule is applied when the stream goes
 * to RUN, and what the stream then did (DrivesController) is what its
 * stop, its revocations and its destruction undo, whatever streams came
 * or went meanwhile. A pin 4 stream that goes to RUN while a pin 0 stream
 * drives the channels takes them over: the pin 0 stream undoes what it
 * did first (YieldController) and runs on without the controller, so that
 * its later stop cannot silence the digital stream.
 */
#ifndef VK_WDM_WAVE_STREAM_H
#define VK_WDM_WAVE_STREAM_H

#include "wdm/unknown.h"

class CMiniportWave;

class CMiniportWaveStream : public CUnknown, public IMiniportWavePciStream {
public:
  explicit CMiniportWaveStream(PUNKNOWN Outer) : CUnknown(Outer) {}
  ~CMiniportWaveStream();

  WDM_FORWARD_UNKNOWN

  STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);

  /* Called by the miniport's NewStream (PASSIVE_LEVEL): the service group
   * comes back with a reference for the caller. */
  NTSTATUS Init(CMiniportWave *Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Device, ULONG Pin, ULONG Capture,
                PKSDATAFORMAT DataFormat, PSERVICEGROUP *ServiceGroupOut);

  /* IMiniportWavePciStream */
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONGLONG Position);
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition);
  STDMETHODIMP_(NTSTATUS) GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming);
  STDMETHODIMP_(NTSTATUS) RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked);
  STDMETHODIMP_(void) MappingAvailable();
  STDMETHODIMP_(void) Service();

  /* Client bytes moved between one mapping and Staging, at most to the end
   * of the client half; DISPATCH_LEVEL with StagingLock held. */
  ULONG CopyMappingData(UCHAR *Mapping, LONG Length);
  /* Fills (render) or drains (capture) the current half from or into
   * mappings; a failure is the port's (no mapping available). */
  NTSTATUS ProcessHalfBuffer();

  CMiniportWave *Miniport;
  PSERVICEGROUP ServiceGroup;
  ULONG StreamRate;
  PPORTWAVEPCISTREAM PortStream;
  PKSDATAFORMAT DataFormat;
  ULONG Running;
  ULONGLONG HalfProgress;
  ULONGLONG TotalBytes;
  UCHAR *Staging;
  ULONG HwOffset;
  ULONG ClientOffset;
  ULONG MappingCount; /* its address tags every mapping */
  ULONGLONG MappingPhysical;
  UCHAR *MappingVirtual;
  ULONG MappingRemaining;
  ULONGLONG ServiceCount;
  ULONG Frames; /* F, the controller's frames per half buffer */
  ULONG SampleBytes;
  ULONG HwHalfBytes;
  ULONG HwBufferBytes;
  ULONG ClientHalfBytes;
  ULONG ClientBufferBytes;
  ULONG Attached;
  ULONG Pin;
  ULONG Capture;
  ULONG Device;
  ULONG Channels;
  ULONGLONG CompletedBytes;
  KSPIN_LOCK StagingLock;
  /* What the pin rule gave at the last RUN: whether this stream registers,
   * attaches, starts and stops in the controller. */
  BOOLEAN DrivesController;

private:
  BOOLEAN PinRuleAllows();
  void YieldController();
  void ComputeSizes();
  void StopHardware();
  void StartHardware();
  void ResetStream();
  void ReleaseStaging();
};

/* A stream in PoolType with one reference; STATUS_INSUFFICIENT_RESOURCES
 * without memory. */
NTSTATUS CreateMiniportWaveStream(CMiniportWaveStream **Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

#endif
