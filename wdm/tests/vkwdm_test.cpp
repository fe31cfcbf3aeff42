/*
 * vkwdm_test - the WDM driver on the controller's child device, on the rig
 * booted as the installation data binds the drivers: the endpoint set that
 * a kernel-streaming client finds (names, categories, pins, display names
 * and physical connections), its registration again at each rate change
 * that the controller announces, the two device-control commands from a
 * kernel-mode requestor and from user mode, the control file, a stop and
 * restart of the child, failed registrations, the card's restarts and its
 * removal under the loaded driver, and unload.
 *
 * User-mode requests go through the bridge, as a program's do; kernel-mode
 * ones are sent with the rig's I/O calls, as another driver sends them.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include "command_block.h"
#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "mixer_record.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/kernel/rig_dbg.h"
#include "rig/kernel/rig_io.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/kernel/rig_pool.h"
#include "rig/machine/machine.h"
#include "tests/support/test_bound.h"
#include "tests/support/vkdrv_machine.h"
#include "vk_install.h"
#include "wdm/tests/endpoint_names.h"
#include "vk_ioctl.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::wstring>;

const ULONG WAIT_MS = 5000;
/* The rig's port class driver tags its port objects so. */
const ULONG PORT_TAG = 'tPcP';
/* The driver's objects ("PcCr"). */
const ULONG MINIPORT_TAG = 'rCcP';
/* The rig's port class driver's registration records. */
const ULONG SUBDEVICE_TAG = 'sPcP';
const LONG STATUS_OK = 0;
const LONG STATUS_ACCESS_DENIED_CODE = (LONG)0xC0000022;
const LONG STATUS_BUFFER_TOO_SMALL_CODE = (LONG)0xC0000023;
const LONG STATUS_INVALID_DEVICE_REQUEST_CODE = (LONG)0xC0000010;

Names Select(const Names &All, bool Waves)
{
  Names picked;
  for (const std::wstring &n : All)
    if ((n.find(L"Wave") != std::wstring::npos) == Waves)
      picked.push_back(n);
  return picked;
}

Names NamesOf(const GUID &Category)
{
  std::vector<std::wstring> paths;
  Names names;
  EXPECT_EQ(KsFindFilters(Category, &paths), (DWORD)ERROR_SUCCESS);
  for (const std::wstring &p : paths)
    names.push_back(KsFilterName(p));
  return names;
}

std::wstring PathOf(const std::wstring &Name)
{
  std::vector<std::wstring> paths;
  KsFindFilters(KSCATEGORY_AUDIO, &paths);
  for (const std::wstring &p : paths)
    if (KsFilterName(p) == Name)
      return p;
  return L"";
}

std::wstring DisplayName(const GUID &Id)
{
  for (const VkInstallName &n : VkInstallNames)
    if (IsEqualGUID(*n.Id, Id))
      return n.DisplayName;
  return L"";
}

bool HasLine(const std::vector<std::string> &Lines, const char *Text)
{
  for (const std::string &l : Lines)
    if (l == Text)
      return true;
  return false;
}

class VkwdmTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(VkMachineBootInstalled(1, RigClockVirtual, &M, &error)) << error;
    Card = MachineCardDevice(M, 0);
    Child = RigPnpFind(VK_CHILD_HARDWARE_ID, 0);
    ASSERT_NE(Child, nullptr) << "the child answers the installation data's identifier";
    memset(&List, 0, sizeof(List));
  }
  void TearDown() override
  {
    if (Control != NULL)
      RigFileClose(Control);
    CloseAllDevices(&List);
    RigBridgeProcessExit();
    if (M != NULL)
      MachineShutdown(M);
  }

  /* The control file, opened from kernel mode as the controller opens it. */
  struct _FILE_OBJECT *ControlFile()
  {
    if (Control == NULL)
      EXPECT_EQ(RigFileOpen(RigPnpPdo(Child), L"\\" VK_WDM_CONTROL_REFERENCE, FILE_ALL_ACCESS, &Control), STATUS_OK);
    return Control;
  }
  /* IOCTL_WDM_COMMAND as a device control from a kernel-mode requestor. */
  LONG Command(uint32_t Group, uint32_t Code, uint32_t Rate, ULONG Bytes = sizeof(CommandBlock))
  {
    CommandBlock block;
    memset(&block, 0, sizeof(block));
    block.Group = Group;
    block.Command = Code;
    block.EndpointRate = Rate;
    ULONG_PTR info = 1;
    LONG status = RigIoControl(RigPnpPdo(Child), ControlFile(), IOCTL_WDM_COMMAND, FALSE, &block, Bytes, &block,
                               sizeof(block), &info, WAIT_MS);
    EXPECT_EQ(info, 0u);
    return status;
  }
  /* The controller's announcement of a rate, as it sends it. */
  LONG Announce(uint32_t Rate, ULONG Bytes = sizeof(WdmRateCommand))
  {
    WdmRateCommand command = {Rate};
    return RigIoControl(RigPnpPdo(Child), ControlFile(), IOCTL_WDM_COMMAND, TRUE, &command, Bytes, NULL, 0, NULL,
                        WAIT_MS);
  }
  /* A rate change as the panel and the ASIO driver make it. */
  void ChangeRate(uint32_t Rate)
  {
    ASSERT_EQ(EnsureOpen(&List), 1);
    SelectDevice(&List, 0);
    ASSERT_TRUE(SetAsioRate(&List, Rate));
  }
  /* The card's removal with its query, which unloads both drivers (with
   * the rig's checks that they left nothing: a bug check otherwise). */
  void RemoveCard()
  {
    RigDebugClear();
    ASSERT_EQ(RigPnpRemove(Card, 0), STATUS_OK) << "a removal with its query";
    EXPECT_EQ(RigPnpGetState(Child), RigPnpDeleted);
    EXPECT_EQ(RigDriverFind(L"vkwdm"), nullptr) << "the driver is unloaded with its device";
    EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), 0u) << "no port outlives the driver";
    std::vector<std::string> lines = DebugLines();
    EXPECT_TRUE(HasLine(lines, "\nWDM: Freee >>>>>>"));
    EXPECT_TRUE(HasLine(lines, "\nWDM: DriverUnload >>>>>>"));
  }
  /* A new start of the removed card, which brings its child back. */
  void StartCardAgain()
  {
    ASSERT_EQ(RigPnpStart(Card), STATUS_OK);
    RigPnpSettle();
    Child = RigPnpFind(VK_CHILD_HARDWARE_ID, 0);
    ASSERT_NE(Child, nullptr);
    ASSERT_EQ(RigPnpGetState(Child), RigPnpStarted);
  }
  std::vector<std::string> DebugLines()
  {
    std::vector<std::string> lines;
    std::vector<RigDebugLine> got(RIG_DEBUG_LINES_KEPT);
    ULONG n = RigDebugLines(got.data(), (ULONG)got.size());
    for (ULONG i = 0; i < n; i++)
      if (got[i].Component == 79 && got[i].Level == 0)
        lines.push_back(got[i].Text);
    return lines;
  }

  Machine *M = NULL;
  RigPnpDevice *Card = NULL;
  RigPnpDevice *Child = NULL;
  struct _FILE_OBJECT *Control = NULL;
  DeviceList List;
};

} // namespace

TEST_F(VkwdmTest, RegistersSixFiltersNamedForTheStartRateInOrder)
{
  const Names set = EndpointSetNames(44);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), set) << "the factory rate is 44100";
  EXPECT_EQ(NamesOf(KSCATEGORY_TOPOLOGY), Select(set, false));
  EXPECT_EQ(NamesOf(KSCATEGORY_RENDER), Select(set, true));
  EXPECT_EQ(NamesOf(KSCATEGORY_CAPTURE), (Names{L"KWO_Wave1_44", L"KWO_Wave2_44"}))
      << "the 4-channel output records nothing";
  std::vector<std::string> lines = DebugLines();
  EXPECT_TRUE(HasLine(lines, "[ VELK44ZR WDM]\n"));
  for (const std::string &l : lines)
    EXPECT_NE(l, "Could not create or query TopologyICH");
}

/* Each topology filter describes itself: its pins, display names and
 * nodes, and its physical connections to its wave filter. */
TEST_F(VkwdmTest, TopologyFiltersShowTheirPinsNamesAndConnections)
{
  const struct {
    const wchar_t *Topology;
    const wchar_t *Wave;
    ULONG Pins;
    GUID OutCategory;
    GUID Name;
    ULONG Nodes;
    ULONG Connections;
  } cases[] = {
      {L"KWO_Mixer1_44", L"KWO_Wave1_44", 4, KSNODETYPE_LINE_CONNECTOR, PinNamePair1, 2, 4},
      {L"KWO_Mixer2_44", L"KWO_Wave2_44", 4, KSNODETYPE_LINE_CONNECTOR, PinNamePair2, 2, 4},
      {L"KWO_Mixer3_44", L"KWO_Wave3_44", 2, KSNODETYPE_SPEAKER, PinNameMultichannel, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "filter " << std::string(c.Topology, c.Topology + wcslen(c.Topology)));
    const std::wstring wavePath = PathOf(c.Wave), topologyPath = PathOf(c.Topology);
    HANDLE topology = NULL, wave = NULL;
    ASSERT_EQ(KsOpenFilter(topologyPath, &topology), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(KsOpenFilter(wavePath, &wave), (DWORD)ERROR_SUCCESS);
    ULONG pins = 0;
    EXPECT_EQ(KsPinCount(topology, &pins), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(pins, c.Pins);
    std::vector<KsPinInfo> info(pins);
    for (ULONG p = 0; p < pins; p++)
      ASSERT_EQ(KsReadPin(topology, p, &info[p]), (DWORD)ERROR_SUCCESS) << "pin " << p;
    EXPECT_TRUE(IsEqualGUID(info[0].Category, KSNODETYPE_SPEAKER));
    EXPECT_TRUE(IsEqualGUID(info[1].Category, c.OutCategory));
    EXPECT_EQ(info[1].Name, DisplayName(c.Name));
    /* Render: topology pin 0 from wave pin 1. */
    EXPECT_TRUE(info[0].Connected);
    EXPECT_EQ(info[0].ConnectedPath, wavePath);
    EXPECT_EQ(info[0].ConnectedPin, 1u);
    EXPECT_FALSE(info[1].Connected);
    if (pins == 4) {
      EXPECT_TRUE(IsEqualGUID(info[2].Category, KSNODETYPE_LINE_CONNECTOR));
      EXPECT_EQ(info[2].Name, DisplayName(c.Name));
      EXPECT_TRUE(IsEqualGUID(info[3].Category, KSNODETYPE_MICROPHONE));
      EXPECT_FALSE(info[2].Connected);
      /* Capture: wave pin 3 to topology pin 3. */
      EXPECT_TRUE(info[3].Connected);
      EXPECT_EQ(info[3].ConnectedPath, wavePath);
      EXPECT_EQ(info[3].ConnectedPin, 3u);
    }
    KsPinInfo waveRender;
    ASSERT_EQ(KsReadPin(wave, 1, &waveRender), (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(waveRender.Connected);
    EXPECT_EQ(waveRender.ConnectedPath, topologyPath);
    EXPECT_EQ(waveRender.ConnectedPin, 0u);
    KsTopology t;
    ASSERT_EQ(KsReadTopology(topology, &t), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(t.Nodes.size(), c.Nodes);
    for (const GUID &n : t.Nodes)
      EXPECT_TRUE(IsEqualGUID(n, KSNODETYPE_SRC));
    EXPECT_EQ(t.Connections.size(), c.Connections);
    KsClose(wave);
    KsClose(topology);
  }
}

/* A rate change through the device-control protocol: the controller
 * announces it, and the set goes and comes back under the new names, with
 * new ports; the old ones are not kept. */
TEST_F(VkwdmTest, RateChangeRegistersTheSetAgainUnderTheNewNames)
{
  const std::wstring old = PathOf(L"KWO_Wave1_44");
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  ChangeRate(48000);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(48));
  HANDLE filter = NULL;
  EXPECT_NE(KsOpenFilter(old, &filter), (DWORD)ERROR_SUCCESS) << "the old filter is gone";
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports) << "the removed set's ports are freed";
  HANDLE topology = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(L"KWO_Mixer3_48"), &topology), (DWORD)ERROR_SUCCESS);
  KsPinInfo render;
  ASSERT_EQ(KsReadPin(topology, 0, &render), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(render.ConnectedPath, PathOf(L"KWO_Wave3_48"));
  KsClose(topology);

  /* The same rate again: nothing is removed or installed. */
  const std::wstring current = PathOf(L"KWO_Wave2_48");
  EXPECT_EQ(Announce(48000), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(48));
  EXPECT_EQ(PathOf(L"KWO_Wave2_48"), current);
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
}

/* The controller's announcement is the driver's own request: completed
 * by it, whatever the rate; a short one is refused; other internal
 * requests go to the port class driver. */
TEST_F(VkwdmTest, TheAnnouncementIsCompletedByTheDriverItself)
{
  EXPECT_EQ(Announce(22050), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(22)) << "the announcement does not test the rate";
  EXPECT_EQ(Announce(96000, 2), STATUS_BUFFER_TOO_SMALL_CODE);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(22));
  WdmRateCommand other = {48000};
  EXPECT_EQ(RigIoControl(RigPnpPdo(Child), ControlFile(), IOCTL_PANEL_COMMAND, TRUE, &other, sizeof(other), NULL, 0,
                         NULL, WAIT_MS),
            STATUS_INVALID_DEVICE_REQUEST_CODE);
}

/* The commands of a kernel-mode requestor, in sequence: each step's
 * command and the set that is registered after it. */
TEST_F(VkwdmTest, KernelModeCommandsFollowTheEndpointState)
{
  const struct {
    const char *What;
    int Kind; /* 0 a device control, 1 an announcement */
    uint32_t Group, Code, Rate;
    LONG Status;
    Names After;
  } steps[] = {
      {"install while installed", 0, CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 48000, STATUS_OK,
       EndpointSetNames(44)},
      {"remove with a rate that is not offered", 0, CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 22050, STATUS_OK,
       EndpointSetNames(44)},
      {"another group", 0, CMD_GROUP_ASIO, DEVICE_REMOVE_ENDPOINTS, 48000, STATUS_OK, EndpointSetNames(44)},
      {"another command", 0, CMD_GROUP_DEVICE, DEVICE_RESERVED_SET, 48000, STATUS_OK, EndpointSetNames(44)},
      {"remove names the current rate's set", 0, CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 96000, STATUS_OK, {}},
      {"remove again", 0, CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 44100, STATUS_OK, {}},
      {"install with no offered rate takes the current one", 0, CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 0,
       STATUS_OK, EndpointSetNames(44)},
      {"remove", 0, CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 44100, STATUS_OK, {}},
      {"a rate change installs while removed", 1, 0, 0, 88200, STATUS_OK, EndpointSetNames(88)},
      {"install finds the cached set", 0, CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 0, STATUS_OK,
       EndpointSetNames(88)},
      {"remove after that install", 0, CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 32000, STATUS_OK, {}},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.What);
    LONG status = s.Kind == 1 ? Announce(s.Rate) : Command(s.Group, s.Code, s.Rate);
    EXPECT_EQ(status, s.Status);
    EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), s.After);
  }
  /* A block that is too short is not acted on. */
  EXPECT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 48000, sizeof(CommandBlock) - 1),
            STATUS_BUFFER_TOO_SMALL_CODE);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), Names{});
}

/* "install finds the cached set": after a removal and a rate change, the
 * install registers the connections of the cached ports again. */
TEST_F(VkwdmTest, InstallAfterARemovalAndARateChangeReusesTheCachedPorts)
{
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 48000), STATUS_OK);
  ASSERT_EQ(Announce(48000), STATUS_OK);
  const std::wstring path = PathOf(L"KWO_Wave1_48");
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 0), STATUS_OK);
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
  EXPECT_EQ(PathOf(L"KWO_Wave1_48"), path);
  HANDLE topology = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(L"KWO_Mixer1_48"), &topology), (DWORD)ERROR_SUCCESS);
  KsPinInfo capture;
  ASSERT_EQ(KsReadPin(topology, 3, &capture), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(capture.ConnectedPath, path);
  KsClose(topology);
}

/* A user-mode program opens the control interface: the open, the close and
 * its requests are the driver's, and the two commands that take the set
 * away or back are refused. */
TEST_F(VkwdmTest, UserModeMayNotRemoveOrInstallTheEndpoints)
{
  std::vector<std::wstring> paths;
  ASSERT_EQ(KsFindFilters(GUID_DEVINTERFACE_WDM_CONTROL, &paths), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(paths.size(), 1u);
  HANDLE control = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  const struct {
    uint32_t Group, Code;
    DWORD Error; /* ERROR_SUCCESS: the request succeeds */
  } cases[] = {{CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, ERROR_ACCESS_DENIED},
               {CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, ERROR_ACCESS_DENIED},
               {CMD_GROUP_DEVICE, DEVICE_RESERVED_SET, ERROR_SUCCESS},
               {CMD_GROUP_MIXER, DEVICE_REMOVE_ENDPOINTS, ERROR_SUCCESS}};
  for (const auto &c : cases) {
    CommandBlock block;
    memset(&block, 0, sizeof(block));
    block.Group = c.Group;
    block.Command = c.Code;
    block.EndpointRate = 48000;
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(control, IOCTL_WDM_COMMAND, &block, sizeof(block), &block, sizeof(block), &returned, NULL);
    EXPECT_EQ(ok ? (DWORD)ERROR_SUCCESS : GetLastError(), c.Error) << "group " << c.Group << " command " << c.Code;
  }
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(control, IOCTL_PANEL_COMMAND, NULL, 0, NULL, 0, &returned, NULL))
      << "no other request on the control file";
  EXPECT_TRUE(CloseHandle(control));
  EXPECT_EQ(RigBridgeOpenHandles(), 0u);
}

/* The control file's name in any letter case is the driver's; another name
 * is the port class driver's, which knows the subdevices. */
TEST_F(VkwdmTest, CreatesOfTheControlFileAreTheDriversOwn)
{
  const struct {
    const wchar_t *Name;
    bool Opens;
  } cases[] = {{L"\\KWOVELK44ZR", true},  {L"\\kwovelk44zr", true},   {L"\\KwoVelk44Zr", true},
               {L"\\KWO_Wave1_44", true}, {L"\\KWOVELK44ZR2", false}, {L"\\Nothing", false}};
  for (const auto &c : cases) {
    struct _FILE_OBJECT *file = NULL;
    LONG status = RigFileOpen(RigPnpPdo(Child), c.Name, FILE_ALL_ACCESS, &file);
    EXPECT_EQ(status >= 0, c.Opens) << std::string(c.Name, c.Name + wcslen(c.Name)) << " status " << status;
    if (file != NULL)
      EXPECT_EQ(RigFileClose(file), STATUS_OK);
  }
}

/* A stop and restart of the child: the start finds the cache of the first
 * and registers the same ports again. */
TEST_F(VkwdmTest, ARestartOfTheChildReusesTheCachedSubdevices)
{
  const std::wstring path = PathOf(L"KWO_Mixer2_44");
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  ASSERT_EQ(RigPnpQueryStop(Child), STATUS_OK);
  ASSERT_EQ(RigPnpStop(Child), STATUS_OK);
  ASSERT_EQ(RigPnpStart(Child), STATUS_OK);
  ASSERT_EQ(RigPnpGetState(Child), RigPnpStarted);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
  EXPECT_EQ(PathOf(L"KWO_Mixer2_44"), path);
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
}

/* The card starts at a rate that is not offered: after the card's removal
 * (which unloads both drivers, with the rig's checks that they left
 * nothing: a bug check otherwise) and a new start, the set is installed at
 * 48000. */
TEST_F(VkwdmTest, AStartRateThatIsNotOfferedInstallsAt48000)
{
  ASSERT_EQ(EnsureOpen(&List), 1);
  SelectDevice(&List, 0);
  MixerRecord record;
  ASSERT_TRUE(ReadMixerState(&List, &record));
  record.SampleRate = 22050;
  ASSERT_TRUE(WriteMixerState(&List, &record));
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(22));
  CloseAllDevices(&List);
  RigBridgeProcessExit();

  RemoveCard();
  StartCardAgain();
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(48));
}

/* Announcements and the two commands from two requestors at once: each
 * installation or removal runs whole, so that the set ends as the last of
 * them left it, with no port left over. */
TEST_F(VkwdmTest, InstallationsAndRemovalsFromTwoRequestorsDoNotOverlap)
{
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  const int rounds = 40;
  /* Opened once, before the two requestors share it. */
  ASSERT_NE(ControlFile(), nullptr);
  std::thread announcer([&] {
    for (int i = 0; i < rounds; i++)
      EXPECT_EQ(Announce(i % 2 == 0 ? 48000 : 96000), STATUS_OK);
  });
  /* The install takes the current rate (0 is not offered). */
  for (int i = 0; i < rounds; i++)
    EXPECT_EQ(i % 2 == 0 ? Command(CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 44100)
                         : Command(CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 0),
              STATUS_OK);
  vktest::JoinBounded(announcer, "the announcing requestor");
  /* Installed, at the last announced rate. */
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(96));
  ASSERT_EQ(Announce(44100), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
}

/* A subdevice that cannot be created ends the installation with the three
 * debug lines; what was registered before stays, and the next rate change
 * removes it and installs a whole set. */
TEST_F(VkwdmTest, AFailedSubdeviceEndsTheInstallationWithItsDebugLines)
{
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  RigDebugClear();
  /* Pair 1's two miniports are made, pair 2's wave miniport is not. */
  RigPoolFailAllocations(MINIPORT_TAG, 2, 1);
  EXPECT_EQ(Announce(48000), STATUS_OK);
  EXPECT_EQ(RigPoolFailuresInjected(), 1u);
  RigPoolFailAllocations(MINIPORT_TAG, 0, 0);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), (Names{L"KWO_Wave1_48", L"KWO_Mixer1_48"}));
  std::vector<std::string> lines = DebugLines();
  const std::vector<std::string> failure = {"ADA: ", "Could not create or query TopologyICH", "\n"};
  EXPECT_EQ(lines, failure) << "once, for pair 2 only";
  EXPECT_EQ(Announce(96000), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(96));
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
}

/* ---- The card's life under the driver ---- */

/* The card goes with a removal query while the driver runs on its child:
 * the child's stack agrees first, and both drivers unload leaving nothing
 * (the rig checks their pool at unload). A cancelled query leaves the
 * driver as it was, holding the card's interface again. */
TEST_F(VkwdmTest, TheCardIsRemovedGracefullyWhileTheDriverIsLoaded)
{
  ASSERT_EQ(RigPnpQueryRemove(Card), STATUS_OK);
  EXPECT_EQ(RigPnpGetState(Child), RigPnpRemovePending);
  ASSERT_EQ(RigPnpCancelRemove(Card), STATUS_OK);
  EXPECT_EQ(RigPnpGetState(Child), RigPnpStarted);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
  EXPECT_NE(RigPnpQueryStop(Card), STATUS_OK) << "the cancel gave the driver its reference back";

  RemoveCard();
  StartCardAgain();
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
}

/* The card stops and starts again, five times, while the driver stays
 * loaded on its stopped child; each start of the child takes the
 * interface anew and registers its endpoints again. No reference is left
 * over: with the child started the card refuses to stop, with it stopped
 * the card may. The new adapter still announces rate changes, and the
 * card goes with its removal query at the end. */
TEST_F(VkwdmTest, TheCardRestartsUnderTheLoadedDriverWithoutLeavingReferences)
{
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  const int RESTARTS = 5;
  for (int i = 0; i < RESTARTS; i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(RigPnpQueryStop(Card), STATUS_OK) << "the started driver holds the interface";
    ASSERT_EQ(RigPnpQueryStop(Child), STATUS_OK);
    ASSERT_EQ(RigPnpStop(Child), STATUS_OK);
    ASSERT_EQ(RigPnpRebalance(Card), STATUS_OK);
    ASSERT_EQ(RigPnpStart(Child), STATUS_OK);
    EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
    EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
  }
  ChangeRate(96000);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(96));
  CloseAllDevices(&List);
  RigBridgeProcessExit();
  RemoveCard();
}

/* A rate change after a removal registered the set again under the
 * card's rate, while the set counts as removed. An install that names
 * another rate then completes that set: a second set would not fit beside
 * it (six subdevices at most). */
TEST_F(VkwdmTest, AnInstallNamingAnotherRateKeepsTheOneSetThatARateChangeRegistered)
{
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  const ULONG miniports = RigPoolBlocksInUse(MINIPORT_TAG, NULL);
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 44100), STATUS_OK);
  ASSERT_EQ(Announce(48000), STATUS_OK);
  RigDebugClear();
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_INSTALL_ENDPOINTS, 96000), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(48));
  EXPECT_EQ(DebugLines(), std::vector<std::string>{}) << "no subdevice failed";
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports);
  EXPECT_EQ(RigPoolBlocksInUse(MINIPORT_TAG, NULL), miniports);
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 48000), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), Names{}) << "installed again: the removal takes it away";
}

/* A subdevice whose registration fails leaves neither its port nor its
 * miniport behind once the driver has let go of them, so the driver
 * unloads cleanly later. */
TEST_F(VkwdmTest, AFailedRegistrationLeavesNoPortOrMiniport)
{
  ASSERT_EQ(Command(CMD_GROUP_DEVICE, DEVICE_REMOVE_ENDPOINTS, 44100), STATUS_OK);
  const ULONG ports = RigPoolBlocksInUse(PORT_TAG, NULL);
  const ULONG miniports = RigPoolBlocksInUse(MINIPORT_TAG, NULL);
  RigDebugClear();
  /* The registration of pair 1's wave subdevice, the first of the set. */
  RigPoolFailAllocations(SUBDEVICE_TAG, 0, 1);
  EXPECT_EQ(Announce(48000), STATUS_OK);
  EXPECT_EQ(RigPoolFailuresInjected(), 1u);
  RigPoolFailAllocations(SUBDEVICE_TAG, 0, 0);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), Names{});
  const std::vector<std::string> failure = {"ADA: ", "Could not create or query TopologyICH", "\n"};
  EXPECT_EQ(DebugLines(), failure);
  EXPECT_EQ(RigPoolBlocksInUse(PORT_TAG, NULL), ports) << "the port is gone";
  EXPECT_EQ(RigPoolBlocksInUse(MINIPORT_TAG, NULL), miniports) << "and its miniport";
  EXPECT_EQ(Announce(96000), STATUS_OK);
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(96));
  RemoveCard();
  EXPECT_EQ(RigFileClose(Control), STATUS_OK) << "the control file closes after the removal";
  Control = NULL;
}

/* The card goes while a kernel-mode requestor still has the control file
 * open on the child: the WDM driver unloads with its device; the child's
 * device, which the file is open on, is deleted but stays until the file
 * closes, and so does the controller's driver. The close reaches the
 * controller, which unloads after it; the card then starts afresh. */
TEST_F(VkwdmTest, TheCardIsRemovedWhileAKernelFileOnTheControlInterfaceIsOpen)
{
  ASSERT_NE(ControlFile(), nullptr);
  struct _DEVICE_OBJECT *pdo = RigPnpPdo(Child);
  RemoveCard();
  EXPECT_NE(RigDriverFind(L"vkdrv"), nullptr) << "the child's deleted device holds the controller's driver";
  struct _FILE_OBJECT *again = NULL;
  EXPECT_NE(RigFileOpen(pdo, L"\\" VK_WDM_CONTROL_REFERENCE, FILE_ALL_ACCESS, &again), STATUS_OK)
      << "no new file on the deleted device";
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(RigFileClose(Control), STATUS_OK);
  Control = NULL;
  EXPECT_EQ(RigDriverFind(L"vkdrv"), nullptr) << "the controller unloads after the close";
  StartCardAgain();
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), EndpointSetNames(44));
}
