/*
 * wave_fakes.h - what the wave miniport's tests stand it on: a controller
 * (the ControllerInterface's command routine, which records every command
 * and answers the rate, the buffer frames and the engine position), a
 * WavePci port (its DMA channel and its notifications) and a port stream
 * that hands out mappings of a client buffer of chosen sizes.
 */
#ifndef VK_WDM_TESTS_WAVE_FAKES_H
#define VK_WDM_TESTS_WAVE_FAKES_H

#include "ddk_ks.h"
#include "rig/prelude/rig_inline.h"

#include "controller_interface.h"
#include "wdm/miniport_wave.h"
#include "wdm/wave_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

/* One command as the controller got it. */
struct FakeCommand {
  ULONG Code;
  union {
    CtlNotifyParams Notify;
    CtlBufferParams Buffer;
    CtlChannelParams Channel;
    CtlFormatParams Format;
    CtlPositionParams Position;
  };
  ULONG StagingBlocks; /* staging buffers allocated when it arrived */
};

struct FakeController {
  ULONG Rate = 48000;
  ULONG Frames = 256;
  ULONG Position = 1;
  NTSTATUS FormatStatus = STATUS_SUCCESS;
  std::vector<FakeCommand> Commands;
  ControllerInterface Interface;

  /* Commands of Code, in order; the reads (rate, frames, position) are
   * counted like every other. */
  std::vector<FakeCommand> Of(ULONG Code) const;
  /* The codes of every command but the reads. */
  std::vector<ULONG> Actions() const;
  void Clear() { Commands.clear(); }
  /* The ControllerInterface of device index Device. */
  PUNKNOWN Adapter(ULONG Device);
};

class FakeDma : public IDmaChannel {
public:
  LONG References = 1;
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object)
  {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }
  STDMETHODIMP_(ULONG) Release() { return (ULONG)InterlockedDecrement(&References); }
  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(void) FreeBuffer() {}
  STDMETHODIMP_(ULONG) TransferCount() { return 0; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() { return 0; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() { return 0; }
  STDMETHODIMP_(ULONG) BufferSize() { return 0; }
  STDMETHODIMP_(void) SetBufferSize(ULONG) {}
  STDMETHODIMP_(PVOID) SystemAddress() { return NULL; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress()
  {
    PHYSICAL_ADDRESS a;
    a.QuadPart = 0;
    return a;
  }
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() { return NULL; }
  STDMETHODIMP_(void) CopyTo(PVOID, PVOID, ULONG) {}
  STDMETHODIMP_(void) CopyFrom(PVOID, PVOID, ULONG) {}
};

class FakePort : public IPortWavePci {
public:
  LONG References = 1;
  FakeDma Dma;
  NTSTATUS DmaStatus = STATUS_SUCCESS;
  std::vector<PSERVICEGROUP> Notified;
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object)
  {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }
  STDMETHODIMP_(ULONG) Release() { return (ULONG)InterlockedDecrement(&References); }
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST)
  {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG)
  {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS)
  NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG)
  {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(VOID) Notify(PSERVICEGROUP Group) { Notified.push_back(Group); }
  STDMETHODIMP_(NTSTATUS)
  NewMasterDmaChannel(PDMACHANNEL *Channel, PUNKNOWN, POOL_TYPE, PRESOURCELIST, BOOLEAN, BOOLEAN, BOOLEAN, BOOLEAN,
                      DMA_WIDTH, DMA_SPEED, ULONG, ULONG)
  {
    *Channel = NT_SUCCESS(DmaStatus) ? &Dma : NULL;
    return DmaStatus;
  }
};

/* Hands out Client in mappings of the sizes in MappingSizes (the last size
 * repeats), until Available bytes have been handed out. */
class FakePortStream : public IPortWavePciStream {
public:
  LONG References = 1;
  std::vector<UCHAR> Client;
  std::vector<ULONG> MappingSizes{4096};
  size_t Available = 0;
  size_t HandedOut = 0;
  ULONG Released = 0;
  ULONG Refused = 0;
  PVOID Tag = NULL;
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *Object)
  {
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() { return (ULONG)InterlockedIncrement(&References); }
  STDMETHODIMP_(ULONG) Release() { return (ULONG)InterlockedDecrement(&References); }
  STDMETHODIMP_(NTSTATUS)
  GetMapping(PVOID MappingTag, PPHYSICAL_ADDRESS Physical, PVOID *Virtual, PULONG Bytes, PULONG Flags);
  STDMETHODIMP_(NTSTATUS) ReleaseMapping(PVOID MappingTag);
  STDMETHODIMP_(NTSTATUS) TerminatePacket() { return STATUS_NOT_IMPLEMENTED; }
  /* Makes Bytes more of the client buffer available. */
  void Offer(size_t Bytes) { Available = Available + Bytes < Client.size() ? Available + Bytes : Client.size(); }

private:
  size_t NextSize = 0;
};

/* A PCM format (WAVEFORMATEX specifier) and variants built from it. */
struct WaveFormatBlock {
  union {
    KSDATAFORMAT_WAVEFORMATEX Wave;
    struct {
      KSDATAFORMAT DataFormat;
      WAVEFORMATEXTENSIBLE Extensible;
    } Ext;
    UCHAR Bytes[160];
  };
  PKSDATAFORMAT Format() { return &Wave.DataFormat; }
};
WaveFormatBlock PcmFormat(ULONG Rate, USHORT Channels, USHORT Bits);
/* WAVE_FORMAT_EXTENSIBLE with a PCM subformat, Bits in containers of
 * Container bits. */
WaveFormatBlock ExtensibleFormat(ULONG Rate, USHORT Channels, USHORT Container, USHORT Bits);
/* A format of the subformat formed from Tag (AC-3, WMA, DTS). */
WaveFormatBlock TaggedFormat(USHORT Tag, ULONG Rate, USHORT Channels, USHORT Bits);

/* The rig kernel booted for every test, a controller, a port and one
 * miniport of a device index, initialised. */
class WaveTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

public:
  /* A miniport of Device, initialised on the fakes (released at the end). */
  CMiniportWave *NewMiniport(ULONG Device);
  /* A stream of the first miniport. */
  NTSTATUS OpenStream(ULONG Pin, bool Capture, PKSDATAFORMAT Format, FakePortStream *PortStream,
                      CMiniportWaveStream **Stream);
  void CloseStream(CMiniportWaveStream *Stream);

  FakeController Controller;
  FakePort Port;
  CMiniportWave *Miniport = NULL;
  std::vector<CMiniportWave *> Miniports;
  std::vector<PSERVICEGROUP> Groups;
};

/* Staging buffers ("E666") in use. */
ULONG StagingBlocks();

#endif
