/*
 * wave_fakes.cpp - the stand-ins of the wave miniport's tests (see
 * wave_fakes.h).
 */
#include "wdm/tests/wave_fakes.h"

#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pool.h"
#include "wdm/staging_buffer.h"

static void NTAPI FakeCommandRoutine(void *Context, uint32_t Code, void *Params)
{
  FakeController *c = static_cast<FakeController *>(Context);
  FakeCommand command;
  RtlZeroMemory(&command, sizeof(command));
  command.Code = Code;
  command.StagingBlocks = StagingBlocks();
  switch (Code) {
  case CTLIF_REGISTER_NOTIFY:
    command.Notify = *static_cast<CtlNotifyParams *>(Params);
    break;
  case CTLIF_ATTACH_BUFFER:
    command.Buffer = *static_cast<CtlBufferParams *>(Params);
    break;
  case CTLIF_START:
  case CTLIF_STOP:
    command.Channel = *static_cast<CtlChannelParams *>(Params);
    break;
  case CTLIF_SET_FORMAT:
    command.Format = *static_cast<CtlFormatParams *>(Params);
    static_cast<CtlFormatParams *>(Params)->Status = c->FormatStatus;
    break;
  case CTLIF_GET_SAMPLE_RATE:
    static_cast<CtlRateParams *>(Params)->Rate = c->Rate;
    break;
  case CTLIF_GET_BUFFER_FRAMES:
    static_cast<CtlValueParams *>(Params)->Value = c->Frames;
    break;
  case CTLIF_GET_POSITION:
    command.Position = *static_cast<CtlPositionParams *>(Params);
    static_cast<CtlPositionParams *>(Params)->Position = c->Position;
    break;
  default:
    break;
  }
  c->Commands.push_back(command);
}

std::vector<FakeCommand> FakeController::Of(ULONG Code) const
{
  std::vector<FakeCommand> of;
  for (const FakeCommand &c : Commands)
    if (c.Code == Code)
      of.push_back(c);
  return of;
}

std::vector<ULONG> FakeController::Actions() const
{
  std::vector<ULONG> codes;
  for (const FakeCommand &c : Commands)
    if (c.Code != CTLIF_GET_SAMPLE_RATE && c.Code != CTLIF_GET_BUFFER_FRAMES && c.Code != CTLIF_GET_POSITION)
      codes.push_back(c.Code);
  return codes;
}

PUNKNOWN FakeController::Adapter(ULONG Device)
{
  RtlZeroMemory(&Interface, sizeof(Interface));
  Interface.Size = sizeof(Interface);
  Interface.Version = CONTROLLER_INTERFACE_VERSION;
  Interface.CommandRoutine = FakeCommandRoutine;
  Interface.CommandContext = this;
  Interface.ChildIndex = Device;
  Interface.SampleRate = Rate;
  return reinterpret_cast<PUNKNOWN>(&Interface);
}

STDMETHODIMP_(NTSTATUS)
FakePortStream::GetMapping(PVOID MappingTag, PPHYSICAL_ADDRESS Physical, PVOID *Virtual, PULONG Bytes, PULONG Flags)
{
  if (HandedOut >= Available) {
    Refused++;
    return STATUS_NOT_FOUND;
  }
  Tag = MappingTag;
  ULONG size = MappingSizes[NextSize < MappingSizes.size() ? NextSize : MappingSizes.size() - 1];
  NextSize++;
  size_t left = Available - HandedOut;
  ULONG bytes = size < left ? size : (ULONG)left;
  *Virtual = Client.data() + HandedOut;
  Physical->QuadPart = (LONGLONG)HandedOut;
  *Bytes = bytes;
  *Flags = 0;
  HandedOut += bytes;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakePortStream::ReleaseMapping(PVOID MappingTag)
{
  EXPECT_EQ(MappingTag, Tag) << "every mapping of a stream carries one tag";
  Released++;
  return STATUS_SUCCESS;
}

WaveFormatBlock PcmFormat(ULONG Rate, USHORT Channels, USHORT Bits)
{
  WaveFormatBlock b;
  RtlZeroMemory(&b, sizeof(b));
  KSDATAFORMAT *f = &b.Wave.DataFormat;
  f->FormatSize = sizeof(KSDATAFORMAT) + 18;
  f->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEX *w = &b.Wave.WaveFormatEx;
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = Channels;
  w->nSamplesPerSec = Rate;
  w->wBitsPerSample = Bits;
  w->nBlockAlign = (USHORT)(Channels * (Bits / 8));
  w->nAvgBytesPerSec = Rate * w->nBlockAlign;
  f->SampleSize = w->nBlockAlign;
  return b;
}

WaveFormatBlock ExtensibleFormat(ULONG Rate, USHORT Channels, USHORT Container, USHORT Bits)
{
  WaveFormatBlock b = PcmFormat(Rate, Channels, Container);
  b.Ext.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
  WAVEFORMATEXTENSIBLE *x = &b.Ext.Extensible;
  x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x->Format.cbSize = 22;
  x->Samples.wValidBitsPerSample = Bits;
  x->dwChannelMask = Channels == 4 ? 0x33 : 0x3;
  x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return b;
}

WaveFormatBlock TaggedFormat(USHORT Tag, ULONG Rate, USHORT Channels, USHORT Bits)
{
  WaveFormatBlock b = PcmFormat(Rate, Channels, Bits);
  GUID sub = {DEFINE_WAVEFORMATEX_GUID(Tag)};
  b.Wave.DataFormat.SubFormat = sub;
  b.Wave.WaveFormatEx.wFormatTag = Tag;
  return b;
}

ULONG StagingBlocks() { return RigPoolBlocksInUse(STAGING_TAG, NULL); }

void WaveTest::SetUp()
{
  ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
  Miniport = NewMiniport(WDM_DEVICE_PAIR12);
  ASSERT_NE(Miniport, nullptr);
  Controller.Clear();
}

void WaveTest::TearDown()
{
  for (PSERVICEGROUP g : Groups)
    g->Release();
  for (CMiniportWave *m : Miniports)
    static_cast<IMiniportWavePci *>(m)->Release();
  EXPECT_EQ(RigPoolBlocksInUse(WDM_OBJECT_TAG, NULL), 0u) << "objects left";
  EXPECT_EQ(StagingBlocks(), 0u) << "staging buffers left";
  RigShutdown();
}

CMiniportWave *WaveTest::NewMiniport(ULONG Device)
{
  PUNKNOWN unknown = NULL;
  if (!NT_SUCCESS(CreateMiniportWave(&unknown, GUID_NULL, NULL, NonPagedPool)))
    return NULL;
  CMiniportWave *m = static_cast<CMiniportWave *>(static_cast<IMiniportWavePci *>(unknown));
  Miniports.push_back(m);
  PSERVICEGROUP group = NULL;
  if (!NT_SUCCESS(m->Init(Controller.Adapter(Device), NULL, &Port, &group)))
    return NULL;
  return m;
}

NTSTATUS WaveTest::OpenStream(ULONG Pin, bool Capture, PKSDATAFORMAT Format, FakePortStream *PortStream,
                              CMiniportWaveStream **Stream)
{
  PMINIPORTWAVEPCISTREAM stream = NULL;
  PDMACHANNEL dma = NULL;
  PSERVICEGROUP group = NULL;
  NTSTATUS status = Miniport->NewStream(&stream, NULL, NonPagedPool, PortStream, Pin, Capture, Format, &dma, &group);
  *Stream = static_cast<CMiniportWaveStream *>(stream);
  if (NT_SUCCESS(status)) {
    EXPECT_EQ(dma, &Port.Dma);
    dma->Release();
    Groups.push_back(group);
  }
  return status;
}

void WaveTest::CloseStream(CMiniportWaveStream *Stream)
{
  Stream->SetState(KSSTATE_STOP);
  static_cast<IMiniportWavePciStream *>(Stream)->Release();
}
