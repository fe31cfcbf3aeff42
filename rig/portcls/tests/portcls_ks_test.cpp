/*
 * portcls_ks_test - kernel streaming through the rig's port class driver:
 * a WavePci and topology miniport pair (testdrv_pcaudio) on the child of a
 * test bus (testdrv_pcbus) whose bus interface gives the DMA adapter. The
 * tests open the filters and pins as a client does (creates relative to
 * the filter's file, METHOD_NEITHER property and stream requests) and read
 * back what the miniports saw.
 */
#include "ddk_ks.h"
#include "rig/prelude/rig_inline.h"

#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pci.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/kernel/rig_power.h"
#include "rig/kernel/rig_reg.h"
#include "rig/kernel/rig_user.h"
#include "rig/kernel/tests/fake_function.h"
#include "rig/portcls/rig_ks_create.h"
#include "rig/portcls/tests/testdrv_pc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t BUS_ID[] = L"PCI\\VEN_5250&DEV_0002";
const ULONG WAIT_MS = 5000;
/* Every pool tag of the port class driver ('?PcP'). */
const ULONG PORTCLS_TAGS[] = {'tPcP', 'sPcP', 'fPcP', 'rPcP', 'oPcP'};

std::vector<std::wstring> Interfaces(const GUID &Class)
{
  wchar_t paths[4096];
  ULONG needed = 0;
  std::vector<std::wstring> list;
  if (RigUserInterfaces(&Class, paths, 4096, &needed) != STATUS_SUCCESS)
    return list;
  for (const wchar_t *p = paths; *p != 0; p += wcslen(p) + 1)
    list.push_back(p);
  return list;
}

/* The reference strings (what follows the last backslash). */
std::vector<std::wstring> Names(const GUID &Class)
{
  std::vector<std::wstring> names;
  for (const std::wstring &path : Interfaces(Class))
    names.push_back(path.substr(path.rfind(L'\\') + 1));
  return names;
}

class PcKsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    RigRegistryClear();
    ASSERT_EQ(RigBoot(), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpSetDriver(BUS_ID, L"testdrv_pcbus.dll", L"pcbus"), STATUS_SUCCESS);
    ASSERT_EQ(RigPnpSetDriver(TDPC_CHILD_ID, L"testdrv_pcaudio.dll", L"pcaudio"), STATUS_SUCCESS);
    FakeInit(&Fake, 0x5250, 0x0002, 0x00025250);
    RigPciFunctionConfig config = FakeConfig(&Fake, 5);
    ASSERT_NE(RigPciAddFunction(&config), nullptr);
    RigPnpSettle();
    Child = RigPnpFind(TDPC_CHILD_ID, 0);
    ASSERT_NE(Child, nullptr);
    ASSERT_EQ(RigPnpGetState(Child), RigPnpStarted) << std::hex << RigPnpStartStatus(Child);
    Pdo = RigPnpPdo(Child);
  }
  void TearDown() override
  {
    for (PFILE_OBJECT f : Files)
      RigFileClose(f);
    RigShutdown();
  }

  PFILE_OBJECT OpenFilter(const wchar_t *Name)
  {
    PFILE_OBJECT file = NULL;
    EXPECT_EQ(RigFileOpen(Pdo, Name, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS) << "open " << Name;
    if (file != NULL)
      Files.push_back(file);
    return file;
  }
  void Close(PFILE_OBJECT File)
  {
    for (size_t i = 0; i < Files.size(); i++)
      if (Files[i] == File)
        Files.erase(Files.begin() + i);
    EXPECT_EQ(RigFileClose(File), STATUS_SUCCESS);
  }

  /* A property request on a file: Input is the whole KSPROPERTY (or
   * KSP_PIN, KSNODEPROPERTY) and what follows it. */
  LONG Property(PFILE_OBJECT File, const void *Input, ULONG InputBytes, void *Value, ULONG ValueBytes,
                ULONG_PTR *Information = NULL)
  {
    ULONG_PTR information = 0;
    LONG status =
        RigIoControl(Pdo, File, IOCTL_KS_PROPERTY, FALSE, Input, InputBytes, Value, ValueBytes, &information, WAIT_MS);
    if (Information != NULL)
      *Information = information;
    return status;
  }
  LONG PinProperty(PFILE_OBJECT Filter, ULONG Id, ULONG Pin, void *Value, ULONG ValueBytes,
                   ULONG_PTR *Information = NULL)
  {
    KSP_PIN p = {};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = Id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = Pin;
    return Property(Filter, &p, sizeof(p), Value, ValueBytes, Information);
  }

  LONG Private(ULONG Code, const void *Input, ULONG InputBytes, void *Output, ULONG OutputBytes)
  {
    ULONG_PTR information = 0;
    return RigIoControl(Pdo, NULL, Code, FALSE, Input, InputBytes, Output, OutputBytes, &information, WAIT_MS);
  }
  TdpcStats Stats()
  {
    TdpcStats stats = {};
    EXPECT_EQ(Private(TDPC_IOCTL_STATS, NULL, 0, &stats, sizeof(stats)), STATUS_SUCCESS);
    return stats;
  }
  void Tick() { ASSERT_EQ(Private(TDPC_IOCTL_TICK, NULL, 0, NULL, 0), STATUS_SUCCESS); }

  static KSDATAFORMAT_WAVEFORMATEX PcmFormat()
  {
    KSDATAFORMAT_WAVEFORMATEX f = {};
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = TDPC_CHANNELS;
    f.WaveFormatEx.nSamplesPerSec = TDPC_RATE;
    f.WaveFormatEx.wBitsPerSample = TDPC_BITS;
    f.WaveFormatEx.nBlockAlign = 4;
    f.WaveFormatEx.nAvgBytesPerSec = 4 * TDPC_RATE;
    f.DataFormat.SampleSize = 4;
    return f;
  }

  /* A pin create: the filter's file, the pin object type, the connection
   * request and its format in the name. */
  LONG OpenPin(PFILE_OBJECT Filter, ULONG PinId, ULONG Access, PFILE_OBJECT *Pin)
  {
    const std::wstring prefix = RIG_KS_PIN_CREATE_PREFIX;
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = PinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
    std::vector<UCHAR> name(prefix.size() * sizeof(wchar_t));
    memcpy(name.data(), prefix.data(), name.size());
    name.insert(name.end(), reinterpret_cast<UCHAR *>(&connect), reinterpret_cast<UCHAR *>(&connect + 1));
    name.insert(name.end(), reinterpret_cast<UCHAR *>(&format), reinterpret_cast<UCHAR *>(&format + 1));
    *Pin = NULL;
    LONG status = RigFileOpenRelated(Filter, name.data(), (ULONG)name.size(), Access, Pin);
    if (*Pin != NULL)
      Files.push_back(*Pin);
    return status;
  }
  LONG SetState(PFILE_OBJECT Pin, KSSTATE State)
  {
    KSPROPERTY p = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Property(Pin, &p, sizeof(p), &State, sizeof(State));
  }

  /* A stream request left with the driver; the caller waits for it. */
  RigIoRequest *SendStream(PFILE_OBJECT Pin, ULONG Code, KSSTREAM_HEADER *Header)
  {
    RigIoRequest *request = RigIoRequestCreate(Pdo, IRP_MJ_DEVICE_CONTROL, 0, Pin);
    PIRP irp = RigIoRequestIrp(request);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.IoControlCode = Code;
    stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(*Header);
    stack->Parameters.DeviceIoControl.InputBufferLength = 0;
    stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    irp->UserBuffer = Header;
    RigIoRequestSend(request);
    return request;
  }
  /* The final status of a request that must have completed. */
  static LONG Finished(RigIoRequest *Request)
  {
    EXPECT_EQ(RigIoRequestWait(Request, WAIT_MS), STATUS_SUCCESS) << "waiting for a stream request";
    LONG status = RigIoRequestStatus(Request, NULL);
    RigIoRequestFree(Request);
    return status;
  }

  FakeFunction Fake;
  RigPnpDevice *Child = NULL;
  PDEVICE_OBJECT Pdo = NULL;
  std::vector<PFILE_OBJECT> Files;
};

TEST_F(PcKsTest, PublishesFiltersUnderTheirCategoriesAndFollowsRenames)
{
  using Names_ = std::vector<std::wstring>;
  EXPECT_EQ(Names(KSCATEGORY_AUDIO), (Names_{L"TestWave1", L"TestTopo1"}));
  EXPECT_EQ(Names(KSCATEGORY_RENDER), (Names_{L"TestWave1"}));
  EXPECT_EQ(Names(KSCATEGORY_CAPTURE), (Names_{L"TestWave1"}));
  EXPECT_EQ(Names(KSCATEGORY_TOPOLOGY), (Names_{L"TestTopo1"}));

  ULONG generation = 2;
  ASSERT_EQ(Private(TDPC_IOCTL_RENAME, &generation, sizeof(generation), NULL, 0), STATUS_SUCCESS);
  EXPECT_EQ(Names(KSCATEGORY_AUDIO), (Names_{L"TestWave2", L"TestTopo2"}));
  EXPECT_EQ(Names(KSCATEGORY_RENDER), (Names_{L"TestWave2"}));
  EXPECT_EQ(Names(KSCATEGORY_TOPOLOGY), (Names_{L"TestTopo2"}));
  PFILE_OBJECT file = NULL;
  EXPECT_EQ(RigFileOpen(Pdo, L"\\TestWave1", GENERIC_READ, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave2");
  ULONG count = 0;
  KSPROPERTY p = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  EXPECT_EQ(Property(wave, &p, sizeof(p), &count, sizeof(count)), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
}

TEST_F(PcKsTest, AnswersEveryPinProperty)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  PFILE_OBJECT topo = OpenFilter(L"\\TestTopo1");
  struct PinCase {
    ULONG Pin;
    KSPIN_DATAFLOW Flow;
    KSPIN_COMMUNICATION Communication;
    ULONG Possible;
    const GUID *Category;
  } cases[] = {
      {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1, &KSCATEGORY_AUDIO},
      {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, 0, &KSNODETYPE_SPEAKER},
      {2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 1, &KSCATEGORY_AUDIO},
      {3, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, 0, &KSNODETYPE_MICROPHONE},
  };
  for (const PinCase &c : cases) {
    KSPIN_DATAFLOW flow;
    KSPIN_COMMUNICATION communication;
    KSPIN_CINSTANCES instances;
    GUID category;
    EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATAFLOW, c.Pin, &flow, sizeof(flow)), STATUS_SUCCESS);
    EXPECT_EQ(flow, c.Flow) << "pin " << c.Pin;
    EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_COMMUNICATION, c.Pin, &communication, sizeof(communication)),
              STATUS_SUCCESS);
    EXPECT_EQ(communication, c.Communication) << "pin " << c.Pin;
    EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_CINSTANCES, c.Pin, &instances, sizeof(instances)), STATUS_SUCCESS);
    EXPECT_EQ(instances.PossibleCount, c.Possible) << "pin " << c.Pin;
    EXPECT_EQ(instances.CurrentCount, 0u);
    EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_CATEGORY, c.Pin, &category, sizeof(category)), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(category, *c.Category)) << "pin " << c.Pin;
  }
  ULONG_PTR information = 0;
  KSPIN_DATAFLOW flow;
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATAFLOW, 4, &flow, sizeof(flow)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATAFLOW, 0, NULL, 0, &information), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(information, sizeof(KSPIN_DATAFLOW));
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATAFLOW, 0, &flow, 2), STATUS_BUFFER_TOO_SMALL);

  /* Ranges: the size, the header alone, then the whole list. */
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATARANGES, 0, NULL, 0, &information), STATUS_BUFFER_OVERFLOW);
  const ULONG rangesBytes = sizeof(KSMULTIPLE_ITEM) + ((sizeof(KSDATARANGE_AUDIO) + 7) & ~7u);
  EXPECT_EQ(information, rangesBytes);
  KSMULTIPLE_ITEM header = {};
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATARANGES, 0, &header, sizeof(header)), STATUS_SUCCESS);
  EXPECT_EQ(header.Size, rangesBytes);
  EXPECT_EQ(header.Count, 1u);
  std::vector<UCHAR> ranges(rangesBytes);
  ASSERT_EQ(PinProperty(wave, KSPROPERTY_PIN_DATARANGES, 0, ranges.data(), rangesBytes), STATUS_SUCCESS);
  const KSDATARANGE_AUDIO *range = reinterpret_cast<const KSDATARANGE_AUDIO *>(ranges.data() + sizeof(KSMULTIPLE_ITEM));
  EXPECT_EQ(range->MaximumChannels, (ULONG)TDPC_CHANNELS);
  EXPECT_EQ(range->MaximumSampleFrequency, (ULONG)TDPC_RATE);
  EXPECT_TRUE(IsEqualGUID(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));

  /* The name comes from the system's media categories, keyed by the
   * category when the pin has no name of its own. */
  const wchar_t key[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\"
                        L"{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
  const wchar_t speakers[] = L"Speakers";
  ASSERT_EQ(RigRegistrySetValue(key, L"Name", REG_SZ, speakers, sizeof(speakers)), STATUS_SUCCESS);
  wchar_t name[32] = {};
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_NAME, 1, NULL, 0, &information), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(information, sizeof(speakers));
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_NAME, 1, name, sizeof(name)), STATUS_SUCCESS);
  EXPECT_STREQ(name, speakers);
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_NAME, 3, name, sizeof(name)), STATUS_NOT_FOUND);

  /* Physical connection: both ends name each other. */
  UCHAR buffer[1024];
  ASSERT_EQ(PinProperty(wave, KSPROPERTY_PIN_PHYSICALCONNECTION, 1, buffer, sizeof(buffer)), STATUS_SUCCESS);
  const KSPIN_PHYSICALCONNECTION *connection = reinterpret_cast<const KSPIN_PHYSICALCONNECTION *>(buffer);
  EXPECT_EQ(connection->Pin, 0u);
  std::wstring link = connection->SymbolicLinkName;
  EXPECT_EQ(link.substr(0, 4), L"\\??\\");
  EXPECT_EQ(link.substr(link.size() - 10), L"\\TestTopo1");
  ASSERT_EQ(PinProperty(topo, KSPROPERTY_PIN_PHYSICALCONNECTION, 0, buffer, sizeof(buffer)), STATUS_SUCCESS);
  EXPECT_EQ(connection->Pin, 1u);
  EXPECT_EQ(std::wstring(connection->SymbolicLinkName).substr(link.size() - 10), L"\\TestWave1");
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_PHYSICALCONNECTION, 0, buffer, sizeof(buffer)), STATUS_NOT_FOUND);
}

TEST_F(PcKsTest, AnswersTheTopology)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  PFILE_OBJECT topo = OpenFilter(L"\\TestTopo1");
  UCHAR buffer[512];
  const KSMULTIPLE_ITEM *list = reinterpret_cast<const KSMULTIPLE_ITEM *>(buffer);
  KSPROPERTY p = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
  ASSERT_EQ(Property(wave, &p, sizeof(p), buffer, sizeof(buffer)), STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 2u);
  const GUID *guids = reinterpret_cast<const GUID *>(list + 1);
  EXPECT_TRUE(IsEqualGUID(guids[0], KSNODETYPE_DAC));
  EXPECT_TRUE(IsEqualGUID(guids[1], KSNODETYPE_ADC));

  p.Id = KSPROPERTY_TOPOLOGY_CONNECTIONS;
  ASSERT_EQ(Property(wave, &p, sizeof(p), buffer, sizeof(buffer)), STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 4u);
  const KSTOPOLOGY_CONNECTION *c = reinterpret_cast<const KSTOPOLOGY_CONNECTION *>(list + 1);
  EXPECT_EQ(c[0].FromNode, KSFILTER_NODE);
  EXPECT_EQ(c[0].FromNodePin, 0u);
  EXPECT_EQ(c[0].ToNode, 0u);
  EXPECT_EQ(c[3].FromNode, 1u);
  EXPECT_EQ(c[3].ToNode, KSFILTER_NODE);
  EXPECT_EQ(c[3].ToNodePin, 2u);

  p.Id = KSPROPERTY_TOPOLOGY_CATEGORIES;
  ASSERT_EQ(Property(wave, &p, sizeof(p), buffer, sizeof(buffer)), STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 3u);
  EXPECT_TRUE(IsEqualGUID(guids[0], KSCATEGORY_AUDIO));
  EXPECT_TRUE(IsEqualGUID(guids[1], KSCATEGORY_RENDER));
  EXPECT_TRUE(IsEqualGUID(guids[2], KSCATEGORY_CAPTURE));
  ASSERT_EQ(Property(topo, &p, sizeof(p), buffer, sizeof(buffer)), STATUS_SUCCESS);
  ASSERT_EQ(list->Count, 2u);
  EXPECT_TRUE(IsEqualGUID(guids[1], KSCATEGORY_TOPOLOGY));
  p.Id = KSPROPERTY_TOPOLOGY_NODES;
  ASSERT_EQ(Property(topo, &p, sizeof(p), buffer, sizeof(buffer)), STATUS_SUCCESS);
  EXPECT_EQ(list->Count, 0u);
}

TEST_F(PcKsTest, IntersectsThroughTheMiniportOrTheDefaultMatch)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  struct Request {
    KSP_PIN Pin;
    KSMULTIPLE_ITEM List;
    KSDATARANGE_AUDIO Range;
  } request = {};
  request.Pin.Property.Set = KSPROPSETID_Pin;
  request.Pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  request.Pin.Property.Flags = KSPROPERTY_TYPE_GET;
  request.List.Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
  request.List.Count = 1;
  request.Range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  request.Range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO; /* subformat and specifier: wildcards */
  request.Range.MaximumChannels = 8;
  request.Range.MaximumBitsPerSample = 32;
  request.Range.MaximumSampleFrequency = 192000;
  ULONG_PTR information = 0;
  KSDATAFORMAT_WAVEFORMATEX format = {};
  EXPECT_EQ(Property(wave, &request, sizeof(request), NULL, 0, &information), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(information, sizeof(format));
  EXPECT_EQ(Property(wave, &request, sizeof(request), &format, sizeof(format), &information), STATUS_SUCCESS);
  EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, (ULONG)TDPC_RATE);
  EXPECT_EQ(format.WaveFormatEx.nChannels, TDPC_CHANNELS);
  EXPECT_EQ(format.DataFormat.FormatSize, sizeof(format));

  request.Range.MaximumChannels = 1; /* the miniport refuses */
  EXPECT_EQ(Property(wave, &request, sizeof(request), &format, sizeof(format)), STATUS_NO_MATCH);

  /* A bridge pin: the miniport leaves it to the default match, which gives
   * the pin's range as a plain format. */
  request.Pin.PinId = 1;
  KSDATAFORMAT plain = {};
  EXPECT_EQ(Property(wave, &request, sizeof(request), &plain, sizeof(plain), &information), STATUS_SUCCESS);
  EXPECT_EQ(information, sizeof(plain));
  EXPECT_TRUE(IsEqualGUID(plain.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
  request.Range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  EXPECT_EQ(Property(wave, &request, sizeof(request), &plain, sizeof(plain)), STATUS_NO_MATCH);
}

TEST_F(PcKsTest, RoutesPropertiesToTheAutomationTablesWithTheirVerbs)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  KSCOMPONENTID id = {};
  KSPROPERTY p = {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET};
  EXPECT_EQ(Property(wave, &p, sizeof(p), &id, sizeof(id)), STATUS_SUCCESS);
  EXPECT_EQ(id.Version, 7u);
  EXPECT_EQ(id.Revision, 3u);
  p.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_EQ(Property(wave, &p, sizeof(p), &id, sizeof(id)), STATUS_INVALID_DEVICE_REQUEST);
  p.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
  ULONG access = 0;
  EXPECT_EQ(Property(wave, &p, sizeof(p), &access, sizeof(access)), STATUS_SUCCESS);
  EXPECT_EQ(access, (ULONG)KSPROPERTY_TYPE_GET);
  p.Id = KSPROPERTY_GENERAL_COMPONENTID + 1;
  p.Flags = KSPROPERTY_TYPE_GET;
  EXPECT_EQ(Property(wave, &p, sizeof(p), &id, sizeof(id)), STATUS_NOT_FOUND);

  KSNODEPROPERTY node = {};
  node.Property.Set = KSPROPSETID_Audio;
  node.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  node.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  node.NodeId = 1;
  LONG level = -1234;
  EXPECT_EQ(Property(wave, &node, sizeof(node), &level, sizeof(level)), STATUS_SUCCESS);
  level = 0;
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  EXPECT_EQ(Property(wave, &node, sizeof(node), &level, sizeof(level)), STATUS_SUCCESS);
  EXPECT_EQ(level, -1234);
  node.NodeId = 0;
  EXPECT_EQ(Property(wave, &node, sizeof(node), &level, sizeof(level)), STATUS_NOT_FOUND);
  node.NodeId = 2;
  EXPECT_EQ(Property(wave, &node, sizeof(node), &level, sizeof(level)), STATUS_INVALID_PARAMETER);
}

/* The bytes of a 16-bit ramp from sample First on. */
std::vector<UCHAR> Ramp(ULONG Bytes, ULONG FirstByte = 0)
{
  std::vector<UCHAR> data(Bytes);
  for (ULONG i = 0; i < Bytes; i++) {
    ULONG at = FirstByte + i;
    USHORT sample = (USHORT)(at / 2);
    data[i] = (UCHAR)(at % 2 == 0 ? sample & 0xFF : sample >> 8);
  }
  return data;
}

TEST_F(PcKsTest, StreamsARenderRampThroughMappingsAndRevokesThemAtStop)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  PFILE_OBJECT pin = NULL, second = NULL;
  ASSERT_EQ(OpenPin(wave, 0, GENERIC_WRITE, &pin), STATUS_SUCCESS);
  EXPECT_EQ(OpenPin(wave, 0, GENERIC_WRITE, &second), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(OpenPin(wave, 1, GENERIC_WRITE, &second), STATUS_INVALID_DEVICE_REQUEST);
  KSPIN_CINSTANCES instances;
  EXPECT_EQ(PinProperty(wave, KSPROPERTY_PIN_CINSTANCES, 0, &instances, sizeof(instances)), STATUS_SUCCESS);
  EXPECT_EQ(instances.CurrentCount, 1u);

  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  TdpcStats stats = Stats();
  EXPECT_EQ(stats.StateCalls[0], 3u); /* ACQUIRE, PAUSE, RUN */
  EXPECT_EQ(stats.LastState[0], (ULONG)KSSTATE_RUN);

  /* Two requests that cross pages: the first completes once its last
   * mapping is released, the second when the stream lets its held one go. */
  const ULONG bytes = 6000;
  std::vector<UCHAR> all = Ramp(3 * bytes);
  KSSTREAM_HEADER headers[3] = {};
  for (ULONG i = 0; i < 3; i++) {
    headers[i].Size = sizeof(KSSTREAM_HEADER);
    headers[i].FrameExtent = headers[i].DataUsed = bytes;
    headers[i].Data = all.data() + i * bytes;
  }
  RigIoRequest *first = SendStream(pin, IOCTL_KS_WRITE_STREAM, &headers[0]);
  RigIoRequest *next = SendStream(pin, IOCTL_KS_WRITE_STREAM, &headers[1]);
  EXPECT_FALSE(RigIoRequestCompleted(first));
  Tick();
  EXPECT_EQ(Finished(first), STATUS_SUCCESS);
  EXPECT_FALSE(RigIoRequestCompleted(next));
  Tick();
  EXPECT_EQ(Finished(next), STATUS_SUCCESS);
  std::vector<UCHAR> received(2 * bytes);
  ASSERT_EQ(Private(TDPC_IOCTL_RECEIVED, NULL, 0, received.data(), (ULONG)received.size()), STATUS_SUCCESS);
  EXPECT_EQ(received, std::vector<UCHAR>(all.begin(), all.begin() + 2 * bytes));

  KSPROPERTY p = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
  KSAUDIO_POSITION position = {};
  EXPECT_EQ(Property(pin, &p, sizeof(p), &position, sizeof(position)), STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 2u * bytes);
  EXPECT_EQ(position.WriteOffset, 2u * bytes);

  /* A third request whose last mapping the stream holds at STOP: revoked,
   * and the request completes once, cancelled. */
  RigIoRequest *held = SendStream(pin, IOCTL_KS_WRITE_STREAM, &headers[2]);
  Tick();
  EXPECT_FALSE(RigIoRequestCompleted(held));
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Finished(held), STATUS_CANCELLED);
  stats = Stats();
  EXPECT_EQ(stats.Revoked, 1u);
  EXPECT_EQ(stats.StateCalls[0], 6u);
  EXPECT_EQ(stats.LastState[0], (ULONG)KSSTATE_STOP);
  EXPECT_EQ(stats.Received, 3 * bytes);
  Tick(); /* stopped: nothing more happens */
  EXPECT_EQ(Stats().Received, 3 * bytes);
  RigIoRequest *refused = SendStream(pin, IOCTL_KS_WRITE_STREAM, &headers[0]);
  EXPECT_EQ(Finished(refused), STATUS_INVALID_DEVICE_STATE);

  Close(pin);
  EXPECT_EQ(Stats().Streams, 0u);
  ASSERT_EQ(OpenPin(wave, 0, GENERIC_WRITE, &pin), STATUS_SUCCESS); /* the instance is free again */
}

TEST_F(PcKsTest, RecordsARampTheMiniportProduces)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  PFILE_OBJECT pin = NULL;
  ASSERT_EQ(OpenPin(wave, 2, GENERIC_READ, &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<UCHAR> data(5000, 0xEE);
  KSSTREAM_HEADER header = {};
  header.Size = sizeof(header);
  header.FrameExtent = (ULONG)data.size();
  header.Data = data.data();
  RigIoRequest *write = SendStream(pin, IOCTL_KS_WRITE_STREAM, &header);
  EXPECT_EQ(Finished(write), STATUS_INVALID_DEVICE_REQUEST);
  RigIoRequest *read = SendStream(pin, IOCTL_KS_READ_STREAM, &header);
  Tick();
  Tick();
  EXPECT_EQ(Finished(read), STATUS_SUCCESS);
  EXPECT_EQ(header.DataUsed, data.size());
  EXPECT_EQ(data, Ramp((ULONG)data.size()));
  KSPROPERTY p = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
  KSAUDIO_POSITION position = {};
  EXPECT_EQ(Property(pin, &p, sizeof(p), &position, sizeof(position)), STATUS_SUCCESS);
  EXPECT_EQ(position.PlayOffset, data.size());
  KSPROPERTY f = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
  KSDATAFORMAT_WAVEFORMATEX format = {};
  EXPECT_EQ(Property(pin, &f, sizeof(f), &format, sizeof(format)), STATUS_SUCCESS);
  EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, (ULONG)TDPC_RATE);

  /* A new format goes to the miniport's stream, which has the last word. */
  f.Flags = KSPROPERTY_TYPE_SET;
  KSDATAFORMAT_WAVEFORMATEX other = PcmFormat();
  other.WaveFormatEx.nSamplesPerSec = 44100;
  EXPECT_EQ(Property(pin, &f, sizeof(f), &other, sizeof(other)), STATUS_SUCCESS);
  KSDATAFORMAT bare = other.DataFormat;
  bare.FormatSize = sizeof(bare);
  EXPECT_EQ(Property(pin, &f, sizeof(f), &bare, sizeof(bare)), STATUS_INVALID_PARAMETER);
  f.Flags = KSPROPERTY_TYPE_GET;
  EXPECT_EQ(Property(pin, &f, sizeof(f), &format, sizeof(format)), STATUS_SUCCESS);
  EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 44100u);
}

TEST_F(PcKsTest, DevicePowerChangesReachTheMiniport)
{
  EXPECT_EQ(RigPowerRequestDevice(Child, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
  TdpcStats stats = Stats();
  EXPECT_EQ(stats.PowerState, (ULONG)PowerDeviceD3);
  EXPECT_EQ(stats.PowerChanges, 1u);
  EXPECT_EQ(RigPowerRequestDevice(Child, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  stats = Stats();
  EXPECT_EQ(stats.PowerState, (ULONG)PowerDeviceD0);
  EXPECT_EQ(stats.PowerChanges, 2u);
}

TEST_F(PcKsTest, LeavesNothingBehindAtRemoval)
{
  PFILE_OBJECT wave = OpenFilter(L"\\TestWave1");
  PFILE_OBJECT pin = NULL;
  ASSERT_EQ(OpenPin(wave, 0, GENERIC_WRITE, &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  Close(pin);
  Close(wave);
  RigDebugClear();
  RigPnpDevice *bus = RigPnpParent(Child);
  ASSERT_EQ(RigPnpRemove(bus, 0), STATUS_SUCCESS);
  for (ULONG tag : PORTCLS_TAGS)
    EXPECT_EQ(RigPoolBlocksInUse(tag, NULL), 0u) << std::hex << tag;
  EXPECT_EQ(Names(KSCATEGORY_AUDIO).size(), 0u);
  RigDebugLine line;
  ULONG puts = 0;
  while (RigDebugLines(&line, 1) == 1)
    puts += strcmp(line.Text, TDPC_DMA_PUT) == 0 ? 1 : 0;
  EXPECT_EQ(puts, 1u); /* the wave miniport's one channel */
}

} // namespace
