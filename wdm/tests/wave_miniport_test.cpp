/*
 * wave_miniport_test - the wave miniport on a stand-in controller and
 * port: its filters' descriptors at the current rate (each filter from
 * tables of its own), format checks, intersections (short client ranges
 * included), stream creation, power and the two properties.
 */
#include "wdm/tests/wave_fakes.h"

#include <cstring>

namespace {

/* ---- Formats ---- */

struct FormatCase {
  const char *Name;
  WaveFormatBlock Format;
  bool Valid;
};

WaveFormatBlock Shortened(WaveFormatBlock B, ULONG Bytes)
{
  B.Wave.DataFormat.FormatSize = Bytes;
  return B;
}

WaveFormatBlock Dsound(WaveFormatBlock B)
{
  WaveFormatBlock d = B;
  d.Wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  d.Wave.DataFormat.FormatSize = B.Wave.DataFormat.FormatSize + 8;
  std::memset(d.Bytes + sizeof(KSDATAFORMAT), 0, 8);
  std::memcpy(d.Bytes + sizeof(KSDATAFORMAT) + 8, B.Bytes + sizeof(KSDATAFORMAT), 18);
  return d;
}

class ValidateFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ValidateFormatTest, AcceptsWhatTheCardTakes)
{
  WaveFormatBlock f = GetParam().Format;
  EXPECT_EQ(ValidateFormat(f.Format()), GetParam().Valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ValidateFormatTest,
    ::testing::Values(
        FormatCase{"Pcm2ch48k16", PcmFormat(48000, 2, 16), true}, FormatCase{"Pcm1ch", PcmFormat(48000, 1, 16), false},
        FormatCase{"Pcm22050", PcmFormat(22050, 2, 16), false}, FormatCase{"Pcm8bits", PcmFormat(48000, 2, 8), false},
        FormatCase{"Pcm4ch96k32", PcmFormat(96000, 4, 32), true}, FormatCase{"Pcm5ch", PcmFormat(48000, 5, 16), false},
        FormatCase{"Extensible24in32", ExtensibleFormat(48000, 4, 32, 24), true},
        FormatCase{"ExtensibleCutShort", Shortened(ExtensibleFormat(48000, 2, 32, 24), 64 + 18), false},
        FormatCase{"WaveCutShort", Shortened(PcmFormat(48000, 2, 16), 64 + 10), false},
        FormatCase{"Ac3", TaggedFormat(0x92, 48000, 2, 16), true},
        FormatCase{"Ac3OneChannel", TaggedFormat(0x92, 48000, 1, 16), true},
        FormatCase{"Ac3NoChannels", TaggedFormat(0x92, 48000, 0, 16), false},
        FormatCase{"WmaNoChannels", TaggedFormat(0x164, 48000, 0, 16), false},
        FormatCase{"Ac3At32000", TaggedFormat(0x92, 32000, 2, 16), false},
        FormatCase{"Ac3Dsound", Dsound(TaggedFormat(0x92, 48000, 2, 16)), true},
        FormatCase{"Dts", TaggedFormat(8, 48000, 2, 16), false}),
    [](const ::testing::TestParamInfo<FormatCase> &Info) { return std::string(Info.param.Name); });

/* ---- Descriptors ---- */

const KSDATARANGE_AUDIO *AudioRange(const PCFILTER_DESCRIPTOR *F, ULONG Pin, ULONG Range)
{
  return reinterpret_cast<const KSDATARANGE_AUDIO *>(F->Pins[Pin].KsPinDescriptor.DataRanges[Range]);
}

TEST_F(WaveTest, EveryRangeOffersTheCurrentRateOnly)
{
  Controller.Rate = 44100;
  PPCFILTER_DESCRIPTOR pair1 = NULL, pair2 = NULL, multi = NULL;
  ASSERT_EQ(Miniport->GetDescription(&pair1), STATUS_SUCCESS);
  ASSERT_EQ(NewMiniport(WDM_DEVICE_PAIR34)->GetDescription(&pair2), STATUS_SUCCESS);
  ASSERT_EQ(NewMiniport(WDM_DEVICE_MULTICHANNEL)->GetDescription(&multi), STATUS_SUCCESS);
  EXPECT_EQ(pair1->PinCount, 6u);
  EXPECT_EQ(pair1->NodeCount, 4u);
  EXPECT_EQ(pair1->ConnectionCount, 7u);
  EXPECT_EQ(pair2->PinCount, 4u);
  EXPECT_EQ(pair2->NodeCount, 2u);
  EXPECT_EQ(pair2->ConnectionCount, 4u);
  EXPECT_EQ(multi->PinCount, 2u);
  EXPECT_EQ(multi->NodeCount, 1u);
  EXPECT_EQ(multi->ConnectionCount, 2u);
  struct {
    const PCFILTER_DESCRIPTOR *Filter;
    ULONG Pin;
    ULONG Ranges;
  } pins[] = {{pair1, 0, 1}, {pair1, 2, 1}, {pair1, 4, 4}, {pair2, 0, 1}, {pair2, 2, 1}, {multi, 0, 1}};
  for (const auto &p : pins) {
    ASSERT_EQ(p.Filter->Pins[p.Pin].KsPinDescriptor.DataRangesCount, p.Ranges);
    for (ULONG r = 0; r < p.Ranges; r++) {
      EXPECT_EQ(AudioRange(p.Filter, p.Pin, r)->MinimumSampleFrequency, 44100u) << "pin " << p.Pin << " range " << r;
      EXPECT_EQ(AudioRange(p.Filter, p.Pin, r)->MaximumSampleFrequency, 44100u) << "pin " << p.Pin << " range " << r;
    }
  }
  EXPECT_EQ(AudioRange(multi, 0, 0)->MaximumChannels, 4u);
  EXPECT_EQ(AudioRange(pair1, 0, 0)->MaximumChannels, 2u);
  EXPECT_TRUE(IsEqualGUID(*pair1->Pins[5].KsPinDescriptor.Name, PinNameDigitalOut));
}

/* A later installation (a new rate, another filter) describes itself in
 * tables of its own: what an earlier filter answers stays. */
TEST_F(WaveTest, AFilterKeepsItsTablesWhenAnotherDescribesItself)
{
  PPCFILTER_DESCRIPTOR before = NULL, later = NULL, multi = NULL, pair2 = NULL;
  (void)pair2;
  ASSERT_EQ(Miniport->GetDescription(&before), STATUS_SUCCESS);
  Controller.Rate = 96000;
  ASSERT_EQ(NewMiniport(WDM_DEVICE_PAIR12)->GetDescription(&later), STATUS_SUCCESS);
  ASSERT_EQ(NewMiniport(WDM_DEVICE_MULTICHANNEL)->GetDescription(&multi), STATUS_SUCCESS);
  ASSERT_EQ(NewMiniport(WDM_DEVICE_PAIR34)->GetDescription(&pair2), STATUS_SUCCESS);
  for (ULONG r = 0; r < 4; r++)
    EXPECT_EQ(AudioRange(before, 4, r)->MaximumSampleFrequency, 48000u) << "range " << r;
  EXPECT_EQ(AudioRange(before, 0, 0)->MaximumSampleFrequency, 48000u);
  EXPECT_EQ(AudioRange(before, 0, 0)->MaximumChannels, 2u);
  EXPECT_EQ(AudioRange(later, 0, 0)->MaximumSampleFrequency, 96000u);
  EXPECT_EQ(AudioRange(multi, 0, 0)->MaximumChannels, 4u);
  EXPECT_TRUE(IsEqualGUID(*before->Pins[5].KsPinDescriptor.Name, PinNameDigitalOut));
}

/* ---- Intersection ---- */

KSDATARANGE_AUDIO ClientRange(const GUID &SubFormat, const GUID &Specifier, ULONG Channels, ULONG Bits, ULONG Rate)
{
  KSDATARANGE_AUDIO r = {};
  r.DataRange.FormatSize = sizeof(r);
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = SubFormat;
  r.DataRange.Specifier = Specifier;
  r.MaximumChannels = Channels;
  r.MinimumBitsPerSample = 8;
  r.MaximumBitsPerSample = Bits;
  r.MinimumSampleFrequency = 8000;
  r.MaximumSampleFrequency = Rate;
  return r;
}

struct Intersected {
  NTSTATUS Status;
  ULONG Length;
  UCHAR Bytes[128];
  const WAVEFORMATEXTENSIBLE *Extensible() const
  {
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(Bytes + sizeof(KSDATAFORMAT));
  }
};

Intersected Intersect(CMiniportWave *M, ULONG Pin, KSDATARANGE *Client, ULONG Buffer = 128)
{
  PPCFILTER_DESCRIPTOR f = NULL;
  M->GetDescription(&f);
  Intersected r;
  std::memset(&r, 0, sizeof(r));
  r.Status = M->DataRangeIntersection(Pin, Client, f->Pins[Pin].KsPinDescriptor.DataRanges[0], Buffer,
                                      Buffer > 0 ? r.Bytes : NULL, &r.Length);
  return r;
}

TEST_F(WaveTest, TheFourChannelFilterProposesFourChannelsIn32BitContainers)
{
  CMiniportWave *multi = NewMiniport(WDM_DEVICE_MULTICHANNEL);
  KSDATARANGE_AUDIO client = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 24, 192000);
  Intersected r = Intersect(multi, 0, &client.DataRange);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(r.Length, 104u);
  const WAVEFORMATEXTENSIBLE *x = r.Extensible();
  EXPECT_EQ(x->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(x->Format.nChannels, 4);
  EXPECT_EQ(x->dwChannelMask, 0x33u);
  EXPECT_EQ(x->Format.wBitsPerSample, 32);
  EXPECT_EQ(x->Samples.wValidBitsPerSample, 24);
  EXPECT_EQ(x->Format.nBlockAlign, 16);
  EXPECT_EQ(x->Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT *>(r.Bytes)->SampleSize, 16u);
  /* The proposal is a format the stream takes. */
  EXPECT_EQ(ValidateFormat(reinterpret_cast<const KSDATAFORMAT *>(r.Bytes)), STATUS_SUCCESS);
}

struct IntersectCase {
  const char *Name;
  ULONG Device;
  ULONG Pin;
  ULONG Channels;
  NTSTATUS Status;
  USHORT ResultChannels;
  ULONG Mask;
};

class PcmIntersectionTest : public WaveTest, public ::testing::WithParamInterface<IntersectCase> {};

TEST_P(PcmIntersectionTest, ChannelsAndMasks)
{
  const IntersectCase &c = GetParam();
  KSDATARANGE_AUDIO client =
      ClientRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, c.Channels, 16, 48000);
  CMiniportWave *m = c.Device == WDM_DEVICE_PAIR12 ? Miniport : NewMiniport(c.Device);
  Intersected r = Intersect(m, c.Pin, &client.DataRange);
  ASSERT_EQ(r.Status, c.Status);
  if (c.Status == STATUS_SUCCESS) {
    EXPECT_EQ(r.Extensible()->Format.nChannels, c.ResultChannels);
    EXPECT_EQ(r.Extensible()->dwChannelMask, c.Mask);
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, PcmIntersectionTest,
                         ::testing::Values(IntersectCase{"CaptureAskedForFour", 0, 2, 4, STATUS_SUCCESS, 2, 0x3},
                                           IntersectCase{"RenderStereo", 0, 0, 2, STATUS_SUCCESS, 2, 0x3},
                                           IntersectCase{"PairAskedForThree", 0, 0, 3, STATUS_SUCCESS, 2, 0x3},
                                           IntersectCase{"OneChannel", 0, 0, 1, STATUS_NO_MATCH, 0, 0},
                                           IntersectCase{"NoChannels", 0, 0, 0, STATUS_NO_MATCH, 0, 0},
                                           IntersectCase{"MultiThreeChannels", 2, 0, 3, STATUS_NO_MATCH, 0, 0},
                                           IntersectCase{"MultiOneChannel", 2, 0, 1, STATUS_NO_MATCH, 0, 0},
                                           IntersectCase{"MultiFour", 2, 0, 4, STATUS_SUCCESS, 4, 0x33}),
                         [](const ::testing::TestParamInfo<IntersectCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(WaveTest, IntersectionSizesAreAnsweredFirst)
{
  KSDATARANGE_AUDIO pcm = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 48000);
  Intersected r = Intersect(Miniport, 0, &pcm.DataRange, 0);
  EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.Length, 104u);
  EXPECT_EQ(Intersect(Miniport, 0, &pcm.DataRange, 100).Status, STATUS_BUFFER_TOO_SMALL);

  KSDATARANGE_AUDIO ac3 = ClientRange({DEFINE_WAVEFORMATEX_GUID(0x92)}, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 48000);
  r = Intersect(Miniport, 4, &ac3.DataRange, 0);
  EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.Length, 90u);
  r = Intersect(Miniport, 4, &ac3.DataRange);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(r.Length, 90u);
  const KSDATAFORMAT *header = reinterpret_cast<const KSDATAFORMAT *>(r.Bytes);
  EXPECT_EQ(header->FormatSize, 90u);
  EXPECT_TRUE(IsEqualGUID(header->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
  const WAVEFORMATEX *w = reinterpret_cast<const WAVEFORMATEX *>(r.Bytes + 72);
  EXPECT_EQ(w->wFormatTag, 0x92);
  EXPECT_EQ(w->nChannels, 2);
  EXPECT_EQ(w->nSamplesPerSec, 48000u);
  EXPECT_EQ(w->nBlockAlign, 4);
  EXPECT_EQ(ValidateFormat(header), STATUS_SUCCESS);
}

/* A client range no bigger than a plain KSDATARANGE carries no audio
 * limits to read: it matches nothing, whatever the pin. */
TEST_F(WaveTest, AShortClientRangeMatchesNothing)
{
  struct {
    KSDATARANGE Range;
    UCHAR Poison[32];
  } shortRange;
  std::memset(&shortRange, 0x7F, sizeof(shortRange));
  shortRange.Range.FormatSize = sizeof(KSDATARANGE);
  shortRange.Range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  shortRange.Range.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  for (ULONG pin : {0u, 2u, 4u}) {
    for (const GUID &sub : {KSDATAFORMAT_SUBTYPE_PCM, GUID{DEFINE_WAVEFORMATEX_GUID(0x92)}}) {
      shortRange.Range.SubFormat = sub;
      for (ULONG buffer : {0u, 128u})
        EXPECT_EQ(Intersect(Miniport, pin, &shortRange.Range, buffer).Status, STATUS_NO_MATCH)
            << "pin " << pin << " buffer " << buffer;
    }
  }
}

/* ---- Streams ---- */

TEST_F(WaveTest, OneStreamPerPinAndDirection)
{
  WaveFormatBlock f = PcmFormat(48000, 2, 16);
  FakePortStream a, b, c, d;
  CMiniportWaveStream *first = NULL, *second = NULL, *digital = NULL, *capture = NULL;
  ASSERT_EQ(OpenStream(0, false, f.Format(), &a, &first), STATUS_SUCCESS);
  EXPECT_EQ(Port.Dma.References, 1) << "the DMA channel handed out carries the port's own reference";
  EXPECT_EQ(OpenStream(0, false, f.Format(), &b, &second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(OpenStream(4, false, f.Format(), &c, &digital), STATUS_SUCCESS);
  EXPECT_EQ(OpenStream(2, true, f.Format(), &d, &capture), STATUS_SUCCESS);
  EXPECT_EQ(Miniport->CurrentStream, capture);
  CloseStream(first);
  EXPECT_EQ(Miniport->CurrentStream, nullptr);
  ASSERT_EQ(OpenStream(0, false, f.Format(), &b, &second), STATUS_SUCCESS);
  CloseStream(second);
  CloseStream(digital);
  CloseStream(capture);
  for (FakePortStream *s : {&a, &b, &c, &d})
    EXPECT_EQ(s->References, 1) << "the stream's reference on its port stream";
}

TEST_F(WaveTest, ARenderFormatAtAnotherRateFailsAndACaptureOneOpens)
{
  WaveFormatBlock f = PcmFormat(44100, 2, 16);
  FakePortStream a, b;
  CMiniportWaveStream *render = NULL, *capture = NULL;
  EXPECT_EQ(OpenStream(0, false, f.Format(), &a, &render), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(render, nullptr);
  EXPECT_EQ(Miniport->PinInUse[0][0], 0);
  ASSERT_EQ(OpenStream(2, true, f.Format(), &b, &capture), STATUS_SUCCESS);
  EXPECT_EQ(capture->SetFormat(PcmFormat(48000, 1, 16).Format()), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(capture->StreamRate, 44100u);
  CloseStream(capture);
  WaveFormatBlock bad = PcmFormat(48000, 2, 8);
  EXPECT_EQ(OpenStream(0, false, bad.Format(), &a, &render), STATUS_INVALID_PARAMETER);
}

/* ---- Power ---- */

TEST_F(WaveTest, D3StopsTheEnginesOnceAndOnlyWithAStream)
{
  POWER_STATE d0, d3;
  d0.DeviceState = PowerDeviceD0;
  d3.DeviceState = PowerDeviceD3;
  Miniport->PowerChangeNotify(d3);
  EXPECT_TRUE(Controller.Of(CTLIF_STOP).empty());
  Miniport->PowerChangeNotify(d0);
  WaveFormatBlock f = PcmFormat(48000, 2, 16);
  FakePortStream a;
  CMiniportWaveStream *s = NULL;
  ASSERT_EQ(OpenStream(0, false, f.Format(), &a, &s), STATUS_SUCCESS);
  Controller.Clear();
  Miniport->PowerChangeNotify(d3);
  Miniport->PowerChangeNotify(d3);
  std::vector<FakeCommand> stops = Controller.Of(CTLIF_STOP);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Channel.Capture, CTLIF_STOP_ALL_ENGINES);
  EXPECT_EQ(Miniport->PowerState, (ULONG)PowerDeviceD3);
  POWER_STATE bogus;
  bogus.DeviceState = (DEVICE_POWER_STATE)7;
  Miniport->PowerChangeNotify(bogus);
  EXPECT_EQ(Miniport->PowerState, (ULONG)PowerDeviceD3);
  CloseStream(s);
}

TEST_F(WaveTest, InitFailsWithTheDmaChannelsStatus)
{
  Port.DmaStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
  PUNKNOWN unknown = NULL;
  ASSERT_EQ(CreateMiniportWave(&unknown, GUID_NULL, NULL, NonPagedPool), STATUS_SUCCESS);
  CMiniportWave *m = static_cast<CMiniportWave *>(static_cast<IMiniportWavePci *>(unknown));
  Miniports.push_back(m);
  PSERVICEGROUP group = NULL;
  EXPECT_EQ(m->Init(Controller.Adapter(0), NULL, &Port, &group), STATUS_DEVICE_CONFIGURATION_ERROR);
  PVOID topology = NULL;
  EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &topology), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(topology, nullptr);
  PVOID power = NULL;
  ASSERT_EQ(unknown->QueryInterface(IID_IPowerNotify, &power), STATUS_SUCCESS);
  static_cast<IPowerNotify *>(power)->Release();
}

/* ---- Properties ---- */

struct PropertyCall {
  PCPROPERTY_REQUEST Request;
  UCHAR Value[96];
};

/* The request points into the call itself: it is filled in place. */
PropertyCall &Property(PropertyCall &c, CMiniportWave *M, const PCPROPERTY_ITEM *Item, ULONG Verb, ULONG Bytes)
{
  std::memset(&c, 0, sizeof(c));
  c.Request.MajorTarget = static_cast<IMiniportWavePci *>(M);
  c.Request.PropertyItem = Item;
  c.Request.Verb = Verb;
  c.Request.ValueSize = Bytes;
  c.Request.Value = Bytes > 0 ? c.Value : NULL;
  return c;
}

TEST_F(WaveTest, ComponentIdAnswersExactlySeventyTwoBytes)
{
  PCPROPERTY_ITEM item = {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, 0, PropertyHandlerComponentId};
  PropertyCall c;
  Property(c, Miniport, &item, KSPROPERTY_TYPE_GET, 72);
  ASSERT_EQ(PropertyHandlerComponentId(&c.Request), STATUS_SUCCESS);
  const KSCOMPONENTID *id = reinterpret_cast<const KSCOMPONENTID *>(c.Value);
  EXPECT_EQ(id->Version, 1u);
  EXPECT_EQ(id->Revision, 2u);
  EXPECT_TRUE(IsEqualGUID(id->Product, ComponentProductId));
  EXPECT_TRUE(IsEqualGUID(id->Name, ComponentNameId));
  EXPECT_EQ(c.Request.ValueSize, 72u);
  for (ULONG bytes : {0u, 40u, 80u}) {
    Property(c, Miniport, &item, KSPROPERTY_TYPE_GET, bytes);
    EXPECT_EQ(PropertyHandlerComponentId(&c.Request), STATUS_INVALID_PARAMETER) << bytes << " bytes";
  }
  Property(c, Miniport, &item, KSPROPERTY_TYPE_BASICSUPPORT, 40);
  ASSERT_EQ(PropertyHandlerComponentId(&c.Request), STATUS_SUCCESS);
  EXPECT_EQ(c.Request.ValueSize, 4u);
  EXPECT_EQ(*reinterpret_cast<const ULONG *>(c.Value), 0x201u);
  PCPROPERTY_ITEM other = {&KSPROPSETID_General, 1, 0, PropertyHandlerComponentId};
  Property(c, Miniport, &other, KSPROPERTY_TYPE_GET, 72);
  EXPECT_EQ(PropertyHandlerComponentId(&c.Request), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WaveTest, BasicSupportAnswersBySize)
{
  PCPROPERTY_ITEM item = {&KSPROPSETID_General, 0, 0, NULL};
  struct {
    ULONG Bytes;
    ULONG Type;
    NTSTATUS Status;
    ULONG Size;
  } cases[] = {{0, 5, STATUS_BUFFER_OVERFLOW, 40},
               {2, 5, STATUS_BUFFER_TOO_SMALL, 0},
               {4, 5, STATUS_SUCCESS, 4},
               {40, 5, STATUS_SUCCESS, 40},
               {40, 0xFFFF, STATUS_SUCCESS, 4}};
  for (const auto &k : cases) {
    PropertyCall c;
    Property(c, Miniport, &item, KSPROPERTY_TYPE_BASICSUPPORT, k.Bytes);
    EXPECT_EQ(AnswerBasicSupport(&c.Request, 0x201, k.Type), k.Status) << k.Bytes << " bytes";
    EXPECT_EQ(c.Request.ValueSize, k.Size) << k.Bytes << " bytes";
  }
}

TEST_F(WaveTest, ChannelConfigTakesKnownMasksOnly)
{
  CMiniportWave *pair2 = NewMiniport(WDM_DEVICE_PAIR34);
  PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET,
                          PropertyHandlerChannelConfig};
  struct {
    ULONG Mask;
    NTSTATUS Status;
    USHORT Channels;
  } cases[] = {{0x107, STATUS_SUCCESS, 4}, {0x7, STATUS_INVALID_PARAMETER, 4}, {0x63F, STATUS_SUCCESS, 8},
               {0x3, STATUS_SUCCESS, 2},   {0x70F, STATUS_SUCCESS, 7},         {0x60F, STATUS_SUCCESS, 6}};
  for (const auto &k : cases) {
    PropertyCall c;
    Property(c, pair2, &item, KSPROPERTY_TYPE_SET, 4);
    *reinterpret_cast<ULONG *>(c.Value) = k.Mask;
    EXPECT_EQ(PropertyHandlerChannelConfig(&c.Request), k.Status) << std::hex << k.Mask;
    EXPECT_EQ(pair2->SpeakerChannels, k.Channels) << std::hex << k.Mask;
  }
  PropertyCall get;
  Property(get, pair2, &item, KSPROPERTY_TYPE_GET, 4);
  EXPECT_EQ(PropertyHandlerChannelConfig(&get.Request), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Miniport->SpeakerChannels, 2) << "the property changes the addressed filter's miniport only";
}

} // namespace
