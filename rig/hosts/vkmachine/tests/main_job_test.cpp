/*
 * main_job_test - the package's main job as a user's PC runs it, in
 * virtual time: vkmachine (a process of its own, its clock moved by this
 * test period by period) binds vkdrv on the card and vkwdm on its child
 * from the installation data, with a cable from outputs 3/4 back into
 * inputs 3/4; vkinstall writes the package's registration into the
 * prefix; the 32-bit panel (vkpanel_rig.exe of the x86 tree) runs on a
 * desktop of this program's own, whose tray this program stands in for,
 * driven by vkpanelctl as the main command drives it; and this program is
 * the user's other programs:
 *
 * 1. the panel, started as at log-on, runs with its window hidden and its
 *    icon in the tray; a second start shows it, and the digital loopback
 *    is set up from it (the digital output from outputs 1/2, its input
 *    looped back, inputs 1/2 from it once the panel has seen it lock);
 * 2. the endpoints, by name and category, at the card's rate;
 * 3. an ASIO host that finds the driver in the registry's ASIO driver list
 *    and creates it through COM plays out of outputs 1/2 (looped back
 *    digitally into inputs 1/2) and records inputs 1-4, while a
 *    kernel-streaming client plays through the pair-2 endpoint (outputs
 *    3/4, heard back on inputs 3/4 through the cable) and records the
 *    pair-1 endpoint: each recording carries what was played, sample for
 *    sample, and the meters show all four outputs and inputs;
 * 4. a rate change from the panel's rate menu (inputs 1/2 to line first,
 *    as the card keeps to the digital input's rate while they record it,
 *    and back to digital afterwards): the card runs at the new rate, the
 *    six endpoints come back under its names and the old ones are gone,
 *    and the ASIO driver reports it;
 * 5. a new kernel-streaming stream at the new rate plays through pair 1
 *    and records it back through the loopback, sample for sample;
 * and then, in order, the panel quits (its icon leaves the tray), the
 * clients close, and the machine shuts down with both drivers' unload
 * checks clean. The panel needs no clock of the machine's: the loopback
 * locks the digital input as soon as the output is on, and its meter poll
 * reads the card's registers whenever it asks.
 * Then the main command's own Windows audio program, vkksplay, in the same
 * virtual time: what it plays through pair 2 comes back through the cable
 * whole, sample for sample, in the recording it writes.
 */
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "panel/panel_shell.h"
#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/asiohost/asio_host.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/hosts/vkmachine/tests/machine_process.h"
#include "rig/hosts/vkmachine/wav_file.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "tests/support/test_bound.h"
#include "tests/support/tray_standin.h"
#include "vk_ids.h"
#include "wdm/tests/endpoint_names.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t FIRST_RATE = 44100; /* the card's factory rate */
const uint32_t SECOND_RATE = 48000;
const long FRAMES = 256;
const LONG PERIOD_STEPS = 10;
const LONG SWITCHES = 24;
const size_t KS_PLAY_PERIODS = 8;
const size_t KS_RECORD_PERIODS = 16;
const int MAX_PERIODS = 200;
const DWORD WAIT_MS = 20000;
const int INPUT_LINE = 0;
const char PANEL_CLASS[] = "V44ZrPan";
const char MESSAGE_BOX_CLASS[] = "#32770";

/* The machine's period at Rate, in its clock's 100-ns units. */
LONGLONG PeriodTicks(uint32_t Rate) { return FRAMES * 10000000LL / Rate; }

/* What the ASIO host plays, and the kernel-streaming client: loud enough
 * for the meters (their top bits), alternating in sign, and numbered by
 * channel and frame in the low bits, apart from each other, so that a lost,
 * repeated or misplaced sample shows and each recording tells whose it is. */
const int32_t ASIO_LEVEL = 0x20000000; /* -12 dBFS */
const int32_t KS_LEVEL = 0x10000000;   /* -18 dBFS */

int32_t Numbered(int32_t Level, size_t Channel, uint64_t Frame)
{
  int32_t magnitude = Level + (int32_t)(Frame * 16 + Channel + 1);
  return Frame % 2 ? -magnitude : magnitude;
}
int32_t AsioTone(size_t Output, uint64_t Frame) { return Numbered(ASIO_LEVEL, Output, Frame); }
int32_t KsTone(size_t Channel, uint64_t Frame) { return Numbered(KS_LEVEL, Channel, Frame); }

std::vector<BYTE> KsPlayData(size_t Frames)
{
  std::vector<BYTE> data(Frames * 2 * sizeof(int32_t));
  for (size_t f = 0; f < Frames; f++)
    for (size_t ch = 0; ch < 2; ch++) {
      int32_t s = KsTone(ch, f);
      memcpy(&data[(f * 2 + ch) * sizeof(s)], &s, sizeof(s));
    }
  return data;
}

/* Channel Channel of interleaved stereo 32-bit data. */
std::vector<int32_t> Channel(const std::vector<BYTE> &Data, size_t Channel)
{
  std::vector<int32_t> samples(Data.size() / 8);
  for (size_t f = 0; f < samples.size(); f++)
    memcpy(&samples[f], &Data[(f * 2 + Channel) * 4], 4);
  return samples;
}

/* Where Recorded first carries Played[0] (SIZE_MAX: never), and in *Bad
 * how many frames after it differ from Played (those cut off by the
 * recording's end count too when Whole is set). */
size_t Find(const std::vector<int32_t> &Recorded, const std::vector<int32_t> &Played, bool Whole, size_t *Bad)
{
  size_t at = std::find(Recorded.begin(), Recorded.end(), Played[0]) - Recorded.begin();
  *Bad = Played.size();
  if (at == Recorded.size())
    return SIZE_MAX;
  size_t compared = std::min(Played.size(), Recorded.size() - at);
  *Bad = Whole ? Played.size() - compared : 0;
  for (size_t i = 0; i < compared; i++)
    *Bad += Recorded[at + i] != Played[i];
  return at;
}

std::vector<int32_t> Signal(int32_t (*Tone)(size_t, uint64_t), size_t Channel, uint64_t First, size_t Frames)
{
  std::vector<int32_t> s(Frames);
  for (size_t i = 0; i < Frames; i++)
    s[i] = Tone(Channel, First + i);
  return s;
}

/* The ASIO frame whose sample on output Output is Sample; false when it
 * is none of the tone's. */
bool AsioFrameOf(int32_t Sample, size_t Output, uint64_t *Frame)
{
  int64_t m = (Sample < 0 ? -(int64_t)Sample : Sample) - ASIO_LEVEL - 1 - (int64_t)Output;
  if (m < 0 || m % 16 != 0)
    return false;
  *Frame = (uint64_t)(m / 16);
  return AsioTone(Output, *Frame) == Sample;
}

using Names = std::vector<std::wstring>;

Names FilterNames(const GUID &Category)
{
  std::vector<std::wstring> paths;
  EXPECT_EQ(KsFindFilters(Category, &paths), (DWORD)ERROR_SUCCESS);
  Names names;
  for (const std::wstring &p : paths)
    names.push_back(KsFilterName(p));
  return names;
}

/* The names of Endpoints (an endpoint set) whose kind is Kind ("Wave",
 * "Mixer"), of the pairs listed. */
Names Only(const Names &Endpoints, const wchar_t *Kind, std::vector<int> Pairs)
{
  Names names;
  for (const std::wstring &n : Endpoints)
    for (int pair : Pairs)
      if (n.compare(0, 4 + wcslen(Kind) + 1, std::wstring(L"KWO_") + Kind + std::to_wstring(pair)) == 0)
        names.push_back(n);
  return names;
}

std::string Narrow(const std::wstring &W) { return std::string(W.begin(), W.end()); }
std::wstring Wide(const std::string &S) { return std::wstring(S.begin(), S.end()); }

/* The desktop of this program's own, its name in *Name: made on first
 * use, and the calling thread (the test's, before it makes any window:
 * COM's among them) put onto it, so that every window of this program
 * and of the panel lives on a desktop whose process has this program's
 * display. */
HDESK OwnDesktop(std::wstring *Name)
{
  static const std::string name = "main_job_test_" + std::to_string(GetCurrentProcessId());
  static HDESK desktop = CreateDesktopA(name.c_str(), NULL, NULL, 0, GENERIC_ALL, NULL);
  *Name = Wide(name);
  return desktop != NULL && SetThreadDesktop(desktop) ? desktop : NULL;
}

/* Whether Window (of another desktop, whose own desktop window this
 * program's visibility test does not see) is shown. */
bool Shown(HWND Window) { return (GetWindowLongA(Window, GWL_STYLE) & WS_VISIBLE) != 0; }

/* The titles of the message boxes on Desktop. */
std::string MessageBoxes(HDESK Desktop)
{
  std::string titles;
  EnumDesktopWindows(
      Desktop,
      [](HWND Window, LPARAM Titles) {
        char name[64] = "", title[256] = "";
        GetClassNameA(Window, name, sizeof name);
        if (strcmp(name, MESSAGE_BOX_CLASS) == 0) {
          GetWindowTextA(Window, title, sizeof title);
          *(std::string *)Titles += std::string(title) + "; ";
        }
        return TRUE;
      },
      (LPARAM)&titles);
  return titles;
}

/* A kernel-streaming request in flight on a thread of its own. */
struct KsRequest {
  HANDLE Filter = NULL;
  HANDLE Pin = NULL;
  bool Read = false;
  std::vector<BYTE> Data;
  ULONG Used = 0;
  std::atomic<bool> Done{false};
  DWORD Error = ERROR_GEN_FAILURE;
  std::thread Thread;
};

class MainJobTest : public ::testing::Test {
protected:
  MachineProcess M = {};
  DeviceList *List = nullptr;
  StatusBlock *Status = nullptr;
  uint64_t Mapping = 0;
  IASIO *Driver = nullptr;
  HostStream Stream{};
  bool Streaming = false;
  bool Installed = false;
  std::vector<std::unique_ptr<KsRequest>> Requests;
  HDESK Desk = NULL;
  std::wstring Desktop;
  TrayThread Tray;
  HANDLE Panel = NULL;

  void SetUp() override
  {
    ASSERT_NE(Desk = OwnDesktop(&Desktop), (HDESK)NULL) << "a desktop of the test's own";
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    ASSERT_FALSE(HostDriverRegistered(ASIO_DRIVER_NAME, CLSID_AsioDriver)) << "installed before the test";
    ASSERT_TRUE(MachineStart(&M, 1, true, L"--cable")) << "vkmachine did not come up";
    ASSERT_EQ(InstallRun(L"--asio-dll vkasio_rig.dll"), 0u) << "vkinstall";
    Installed = true;
    List = CreateDeviceList();
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(EnsureOpen(List), 1);
    SelectDevice(List, 0);
    MapStatusBlock(List, MAP_REQUEST_MAP, &Mapping, &Status);
    ASSERT_NE(Status, nullptr);
  }

  void TearDown() override
  {
    if (Panel != NULL) {
      vktest::WaitingFor waiting("the panel's end after a failure");
      PanelCtl(L"quit 20");
      ProgramEnd(Panel);
      Panel = NULL;
    }
    for (std::unique_ptr<KsRequest> &r : Requests)
      End(r.get());
    if (Driver != nullptr) {
      if (Streaming)
        HostStreamClose(&Stream);
      Driver->Release();
    }
    if (Status != nullptr)
      MapStatusBlock(List, MAP_REQUEST_UNMAP, &Mapping, &Status);
    if (List != nullptr) {
      CloseAllDevices(List);
      DeleteDeviceList(List);
    }
    RigBridgeProcessExit();
    EXPECT_EQ(MachineStop(&M), 0u) << "vkmachine shuts down and both drivers unload cleanly";
    if (Installed)
      EXPECT_EQ(InstallRun(L"--remove"), 0u) << "vkinstall --remove";
    TrayThreadStop(&Tray);
    CoUninitialize();
  }

  /* vkpanelctl with Arguments on the panel's desktop, to its end: its
   * exit code. */
  DWORD PanelCtl(const wchar_t *Arguments)
  {
    vktest::WaitingFor waiting("vkpanelctl's end");
    HANDLE ctl = ProgramStartOn(L"", L"vkpanelctl.exe", Arguments, Desktop.c_str());
    return ctl != NULL ? ProgramEnd(ctl) : ~0u;
  }

  /* The panel started as at log-on, on this program's desktop: its main
   * window exists (vkpanelctl finds it), hidden, and its icon is in the
   * tray. */
  void StartPanel()
  {
    ASSERT_TRUE(TrayThreadStart(&Tray, Desk)) << "the tray's stand-in";
    const std::wstring folder = HostFolder(VK_PANEL_DIR);
    ASSERT_NE(GetFileAttributesW((folder + L"vkpanel_rig.exe").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the 32-bit panel is not built: no " << VK_PANEL_DIR << "/vkpanel_rig.exe (tools/build.sh builds it)";
    Panel = ProgramStartOn(folder, L"vkpanel_rig.exe", L"", Desktop.c_str());
    ASSERT_NE(Panel, (HANDLE)NULL) << "vkpanel_rig.exe did not start";
    ASSERT_EQ(PanelCtl(L"wait 30"), 0u) << "vkpanelctl wait: the panel's main window";
    std::vector<TrayNotice> notices;
    {
      vktest::WaitingFor waiting("the panel's tray icon");
      EXPECT_TRUE(vktest::Eventually([&] { return !(notices = TrayThreadNotices(&Tray)).empty(); }, WAIT_MS))
          << "the panel put no icon in the tray";
    }
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].Request, (DWORD)NIM_ADD);
    EXPECT_EQ(notices[0].Id, (UINT)TRAY_ICON_ID);
    HWND window = (HWND)(LONG_PTR)notices[0].Window;
    char windowClass[64] = "";
    GetClassNameA(window, windowClass, sizeof windowClass);
    EXPECT_STREQ(windowClass, PANEL_CLASS) << "the tray icon's window is the panel's main window";
    EXPECT_FALSE(Shown(window)) << "the panel showed its window at log-on";
  }

  /* The panel's main window, from its tray icon. */
  HWND PanelWindow()
  {
    std::vector<TrayNotice> notices = TrayThreadNotices(&Tray);
    return notices.empty() ? NULL : (HWND)(LONG_PTR)notices[0].Window;
  }

  /* A second start shows the running panel's window and ends at once. */
  void ShowPanel()
  {
    HANDLE second = ProgramStartOn(HostFolder(VK_PANEL_DIR), L"vkpanel_rig.exe", L"Install", Desktop.c_str());
    ASSERT_NE(second, (HANDLE)NULL);
    {
      vktest::WaitingFor waiting("the panel's second start");
      EXPECT_EQ(ProgramEnd(second), 0u) << "the second start's exit code";
    }
    HWND window = PanelWindow();
    vktest::WaitingFor waiting("the panel's window to show");
    EXPECT_TRUE(vktest::Eventually([window] { return Shown(window); }, WAIT_MS))
        << "the second start did not show the panel";
  }

  /* Waits until the driver's record satisfies Holds, as the panel's
   * commands (posted to it by vkpanelctl) write it. */
  template <typename F> void AwaitRecord(const char *What, F Holds)
  {
    MixerRecord record = {};
    bool held;
    {
      vktest::WaitingFor waiting(What);
      held = vktest::Eventually([&] { return ReadMixerState(List, &record) && Holds(record); }, WAIT_MS);
    }
    ASSERT_TRUE(held) << What << " (message boxes of the panel: " << MessageBoxes(Desk) << ")";
  }

  /* The panel's quit, as a log-off's: vkpanelctl sees its window go, the
   * program ends cleanly and its icon leaves the tray. */
  void QuitPanel()
  {
    EXPECT_EQ(PanelCtl(L"quit 20"), 0u) << "vkpanelctl quit";
    {
      vktest::WaitingFor waiting("the panel's end");
      EXPECT_EQ(ProgramEnd(Panel), 0u) << "the panel's exit code";
    }
    Panel = NULL;
    std::vector<TrayNotice> notices = TrayThreadNotices(&Tray);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().Request, (DWORD)NIM_DELETE) << "the panel's icon left the tray";
    EXPECT_EQ(notices.back().Id, (UINT)TRAY_ICON_ID);
  }

  /* The mixer record as the panel writes it: Rate, the digital output
   * (outputs 1/2) looped back into inputs 1/2, FRAMES per buffer. */
  void SetCard(uint32_t Rate)
  {
    MixerRecord record;
    ASSERT_TRUE(ReadMixerState(List, &record));
    LoopbackRecord(&record, Rate);
    record.BufferFrames = FRAMES;
    ASSERT_TRUE(WriteMixerState(List, &record));
    ASSERT_TRUE(SetLatency(List, FRAMES, 0));
    ASSERT_EQ(Status->SampleRate, Rate);
    ASSERT_EQ(MachineCardRate(&M, 0), Rate);
  }

  /* A stream request on pin Pin of the wave filter Name, with the
   * client's data (or room for it) queued before the card moves on: a
   * stream that finds no request when its half comes round plays or
   * records silence. */
  KsRequest *Start(const std::wstring &Name, ULONG Pin, uint32_t Rate, std::vector<BYTE> Data)
  {
    Requests.emplace_back(new KsRequest());
    KsRequest *r = Requests.back().get();
    r->Read = Pin == 2;
    r->Data = std::move(Data);
    std::vector<std::wstring> paths;
    EXPECT_EQ(KsFindFilters(KSCATEGORY_AUDIO, &paths), (DWORD)ERROR_SUCCESS);
    for (const std::wstring &p : paths)
      if (KsFilterName(p) == Name)
        EXPECT_EQ(KsOpenFilter(p, &r->Filter), (DWORD)ERROR_SUCCESS);
    if (r->Filter == NULL) {
      ADD_FAILURE() << "no filter " << Narrow(Name);
      return r;
    }
    KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(Rate, 2, 32);
    DWORD e =
        KsCreatePinWithFormat(r->Filter, Pin, &format.DataFormat, r->Read ? GENERIC_READ : GENERIC_WRITE, &r->Pin);
    EXPECT_EQ(e, (DWORD)ERROR_SUCCESS) << Narrow(Name) << " pin " << Pin << " at " << Rate << " Hz";
    if (e != ERROR_SUCCESS)
      return r;
    EXPECT_EQ(KsSetState(r->Pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
    r->Thread = std::thread([r] {
      r->Error = r->Read ? KsReadStream(r->Pin, r->Data.data(), (ULONG)r->Data.size(), &r->Used)
                         : KsWriteStream(r->Pin, r->Data.data(), (ULONG)r->Data.size());
      r->Done = true;
    });
    EXPECT_TRUE(vktest::Eventually([r] {
      KSAUDIO_POSITION p = {};
      return KsGetPosition(r->Pin, &p) == ERROR_SUCCESS && p.WriteOffset >= r->Data.size();
    })) << "the request on "
        << Narrow(Name) << " pin " << Pin << " was queued";
    return r;
  }

  /* The request back (its pin stopped when it had not completed), its
   * pin and filter closed. */
  void End(KsRequest *R)
  {
    if (R->Pin != NULL)
      KsSetState(R->Pin, KSSTATE_STOP);
    if (R->Thread.joinable())
      vktest::JoinBounded(R->Thread, "a stream request, ended by its pin's stop");
    KsClose(R->Pin);
    KsClose(R->Filter);
    R->Pin = R->Filter = NULL;
  }

  bool AllDone()
  {
    for (std::unique_ptr<KsRequest> &r : Requests)
      if (r->Pin != NULL && !r->Done)
        return false;
    return true;
  }

  /* One period of the card with the ASIO host answering it: the clock
   * moves in small steps until the period's end has counted the stall
   * counter up (or the host's switch came), then the host's switch is
   * awaited and the driver's clearing of the counter. */
  void AsioPeriod(uint32_t Rate)
  {
    LONG before = HostStreamSwitchCount(&Stream);
    volatile uint32_t *stall = &Status->AsioStallCount;
    for (LONG step = 0; *stall == 0 && HostStreamSwitchCount(&Stream) == before; step++) {
      ASSERT_LT(step, 2 * PERIOD_STEPS) << "no period end came for switch " << before;
      ASSERT_TRUE(MachineClockAdvance(&M, PeriodTicks(Rate) / PERIOD_STEPS));
    }
    ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS)) << "the host's switch " << before;
    ASSERT_TRUE(vktest::Eventually([stall] { return *stall == 0; }, WAIT_MS))
        << "the driver cleared the stall counter after switch " << before;
  }

  /* Periods without the ASIO host until every request is back. */
  void PeriodsUntilDone(uint32_t Rate)
  {
    vktest::WaitingFor waiting("the stream requests, with the card's periods running");
    int periods = 0;
    for (; !AllDone() && periods < MAX_PERIODS; periods++) {
      ASSERT_TRUE(MachineClockAdvance(&M, PeriodTicks(Rate)));
      Sleep(1);
    }
    EXPECT_LT(periods, MAX_PERIODS) << "the stream requests did not complete";
  }

  /* The peak of each meter over a few polls. */
  void PollMeters(uint32_t *Peaks)
  {
    ASSERT_TRUE(UpdateMeters(List));
    for (int i = 0; i < STATUS_METER_COUNT; i++)
      Peaks[i] = std::max(Peaks[i], Status->Meters[i]);
  }
};

TEST_F(MainJobTest, TheWholePackagePlaysRecordsAndFollowsARateChange)
{
  /* 1. The panel as at log-on, then shown, and the digital loopback set up
   * from it. */
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  ASSERT_NO_FATAL_FAILURE(ShowPanel());
  ASSERT_EQ(PanelCtl(L"loopback"), 0u) << "vkpanelctl loopback";
  ASSERT_NO_FATAL_FAILURE(AwaitRecord("the digital loopback set up from the panel",
                                      [](const MixerRecord &R) { return IsLoopbackRecord(R); }));
  ASSERT_EQ(Status->SampleRate, FIRST_RATE);
  ASSERT_EQ(MachineCardRate(&M, 0), FIRST_RATE);
  ASSERT_EQ(Status->BufferFrames, (uint32_t)FRAMES);

  /* 2. The endpoints at the card's rate, by name and category. */
  const Names before = EndpointSetNames(FIRST_RATE / 1000);
  EXPECT_EQ(FilterNames(KSCATEGORY_AUDIO), before);
  EXPECT_EQ(FilterNames(KSCATEGORY_RENDER), Only(before, L"Wave", {1, 2, 3}));
  EXPECT_EQ(FilterNames(KSCATEGORY_CAPTURE), Only(before, L"Wave", {1, 2}));
  EXPECT_EQ(FilterNames(KSCATEGORY_TOPOLOGY), Only(before, L"Mixer", {1, 2, 3}));

  /* 3. The ASIO host finds the driver as hosts do. */
  std::vector<std::string> drivers = HostListDrivers();
  EXPECT_NE(std::find(drivers.begin(), drivers.end(), std::string(ASIO_DRIVER_NAME)), drivers.end())
      << "the driver in the registry's ASIO driver list";
  CLSID classId;
  ASSERT_TRUE(HostFindDriver(ASIO_DRIVER_NAME, &classId));
  EXPECT_TRUE(IsEqualCLSID(classId, CLSID_AsioDriver));
  ASSERT_EQ(HostCreateDriver(classId, &Driver), S_OK) << "CoCreateInstance of the listed class";
  ASSERT_EQ(Driver->init(NULL), ASIOTrue);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(Driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, (ASIOSampleRate)FIRST_RATE);

  /* The kernel-streaming client's requests, queued before the card moves
   * on: a second tone through pair 2, and a recording of pair 1. */
  const size_t n = (size_t)FRAMES;
  KsRequest *play = Start(L"KWO_Wave2_44", 0, FIRST_RATE, KsPlayData(KS_PLAY_PERIODS * n));
  KsRequest *record = Start(L"KWO_Wave1_44", 2, FIRST_RATE, std::vector<BYTE>(KS_RECORD_PERIODS * n * 8, 0xEE));
  ASSERT_TRUE(play->Thread.joinable() && record->Thread.joinable()) << "the kernel-streaming client's streams";

  HostStreamConfig config = {};
  HostStreamAddChannels(&config, 4, 2);
  config.Signal = AsioTone;
  config.CallOutputReady = true;
  config.SwitchRoom = SWITCHES + 4;
  config.RecordFrames = (SWITCHES + 4) * n;
  config.StallCounter = &Status->AsioStallCount;
  ASSERT_EQ(HostStreamCreate(&Stream, Driver, config, FRAMES), ASE_OK);
  Streaming = true;
  ASSERT_EQ(Driver->start(), ASE_OK);
  uint32_t peaks[STATUS_METER_COUNT] = {};
  for (LONG i = 0; i < SWITCHES; i++) {
    ASSERT_NO_FATAL_FAILURE(AsioPeriod(FIRST_RATE));
    if (i % 4 == 3)
      ASSERT_NO_FATAL_FAILURE(PollMeters(peaks));
  }
  EXPECT_TRUE(AllDone()) << "the kernel-streaming requests completed while the ASIO host streamed";
  EXPECT_EQ(Driver->stop(), ASE_OK);
  End(play);
  End(record);
  EXPECT_EQ(play->Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(record->Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(record->Used, record->Data.size());

  /* The ASIO host's own round trip: inputs 1/2 carry outputs 1/2, from
   * the third switch on (its first output ready only armed the driver). */
  for (size_t in = 0; in < 2; in++) {
    size_t first = 0;
    EXPECT_EQ(HostStreamLoopbackMisses(&Stream, in, 3 * n, SWITCHES * n, 2 * n, &first), 0u)
        << "ASIO input " << in + 1 << ": first difference at frame " << first;
  }
  /* Inputs 3/4 carry the kernel-streaming client's tone, all of it. */
  for (size_t ch = 0; ch < 2; ch++) {
    size_t bad = 0;
    size_t at = Find(Stream.Recorded[2 + ch], Signal(KsTone, ch, 0, KS_PLAY_PERIODS * n), true, &bad);
    EXPECT_NE(at, SIZE_MAX) << "ASIO input " << ch + 3 << " never carried the pair-2 tone";
    EXPECT_EQ(bad, 0u) << "ASIO input " << ch + 3 << ": frames unlike the pair-2 tone from frame " << at;
  }
  /* The pair-1 recording carries the ASIO host's tone, from where it
   * began to the recording's end. */
  for (size_t ch = 0; ch < 2; ch++) {
    std::vector<int32_t> got = Channel(record->Data, ch);
    size_t start = 0;
    while (start < got.size() && got[start] == 0)
      start++;
    uint64_t frame = 0;
    ASSERT_LT(start, got.size() / 2) << "pair 1 channel " << ch + 1 << " recorded silence";
    ASSERT_TRUE(AsioFrameOf(got[start], ch, &frame)) << "pair 1 channel " << ch + 1 << " at frame " << start;
    std::vector<int32_t> tail(got.begin() + start, got.end());
    size_t bad = 0;
    EXPECT_EQ(Find(tail, Signal(AsioTone, ch, frame, tail.size()), true, &bad), 0u);
    EXPECT_EQ(bad, 0u) << "pair 1 channel " << ch + 1 << ": frames unlike the ASIO tone";
  }
  /* The meters saw all four outputs and all four inputs. */
  for (int i = 0; i < 8; i++)
    EXPECT_GT(peaks[i], 0u) << (i < 4 ? "output " : "input ") << i % 4 + 1 << "'s meter";
  HostStreamClose(&Stream);
  Streaming = false;

  /* 4. The rate change from the panel's menu, inputs 1/2 on line while it
   * is made: the endpoints are registered again under the new rate's
   * names (within the panel's write of the rate, which comes before its
   * write of the digital source), and the ASIO driver reports the rate. */
  ASSERT_EQ(PanelCtl(L"input12 line"), 0u) << "vkpanelctl input12 line";
  ASSERT_EQ(PanelCtl((L"rate " + std::to_wstring(SECOND_RATE)).c_str()), 0u) << "vkpanelctl rate";
  ASSERT_NO_FATAL_FAILURE(AwaitRecord("the rate set from the panel's menu", [](const MixerRecord &R) {
    return R.Input12Source == INPUT_LINE && R.SampleRate == (int32_t)SECOND_RATE;
  }));
  ASSERT_EQ(PanelCtl(L"input12 digital"), 0u) << "vkpanelctl input12 digital";
  ASSERT_NO_FATAL_FAILURE(AwaitRecord("inputs 1/2 back on the digital input", [](const MixerRecord &R) {
    return R.Input12Source == INPUT12_DIGITAL && R.SampleRate == (int32_t)SECOND_RATE;
  }));
  ASSERT_EQ(MachineCardRate(&M, 0), SECOND_RATE);
  ASSERT_EQ(Status->SampleRate, SECOND_RATE);
  ASSERT_EQ(Status->BufferFrames, (uint32_t)FRAMES);
  const Names after = EndpointSetNames(SECOND_RATE / 1000);
  EXPECT_EQ(FilterNames(KSCATEGORY_AUDIO), after);
  EXPECT_EQ(FilterNames(KSCATEGORY_RENDER), Only(after, L"Wave", {1, 2, 3}));
  EXPECT_EQ(FilterNames(KSCATEGORY_CAPTURE), Only(after, L"Wave", {1, 2}));
  ASSERT_EQ(Driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, (ASIOSampleRate)SECOND_RATE);

  /* 5. A new stream at the new rate: pair 1 played and recorded back
   * through the loopback. */
  KsRequest *replay = Start(L"KWO_Wave1_48", 0, SECOND_RATE, KsPlayData(KS_PLAY_PERIODS * n));
  KsRequest *rerecord = Start(L"KWO_Wave1_48", 2, SECOND_RATE, std::vector<BYTE>(KS_RECORD_PERIODS * n * 8, 0xEE));
  ASSERT_TRUE(replay->Thread.joinable() && rerecord->Thread.joinable()) << "the streams at the new rate";
  ASSERT_NO_FATAL_FAILURE(PeriodsUntilDone(SECOND_RATE));
  End(replay);
  End(rerecord);
  EXPECT_EQ(replay->Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(rerecord->Error, (DWORD)ERROR_SUCCESS);
  for (size_t ch = 0; ch < 2; ch++) {
    size_t bad = 0;
    size_t at = Find(Channel(rerecord->Data, ch), Signal(KsTone, ch, 0, KS_PLAY_PERIODS * n), true, &bad);
    EXPECT_NE(at, SIZE_MAX) << "pair 1 channel " << ch + 1 << " never carried the tone at the new rate";
    EXPECT_EQ(bad, 0u) << "pair 1 channel " << ch + 1 << ": frames unlike the tone from frame " << at;
  }

  /* The panel ends first; the clients and the machine in TearDown. */
  QuitPanel();
}

TEST_F(MainJobTest, TheMainCommandsAudioProgramHearsItsToneBackThroughTheCable)
{
  ASSERT_NO_FATAL_FAILURE(SetCard(FIRST_RATE));
  wchar_t folder[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  const std::wstring prefix = std::wstring(folder) + L"main_job_test_" + std::to_wstring(GetCurrentProcessId());
  const std::wstring arguments = L"--play 2 --record 2 --seconds 0.05 --out \"" + prefix + L"\"";
  HANDLE program = ProgramStart(L"vkksplay.exe", arguments.c_str());
  ASSERT_NE(program, (HANDLE)NULL);
  {
    vktest::WaitingFor waiting("vkksplay's end, with the card's periods running");
    DWORD start = GetTickCount();
    while (WaitForSingleObject(program, 0) != WAIT_OBJECT_0 && GetTickCount() - start < WAIT_MS) {
      ASSERT_TRUE(MachineClockAdvance(&M, PeriodTicks(FIRST_RATE)));
      Sleep(2);
    }
  }
  EXPECT_EQ(ProgramEnd(program), 0u) << "vkksplay's exit code";

  const std::string files = Narrow(prefix);
  std::vector<std::vector<int32_t>> played, pair2;
  uint32_t rates[2] = {};
  ASSERT_TRUE(WavRead((files + "-played.wav").c_str(), &played, &rates[0]));
  ASSERT_TRUE(WavRead((files + "-pair2.wav").c_str(), &pair2, &rates[1]));
  for (const char *suffix : {"-played.wav", "-pair2.wav"})
    DeleteFileA((files + suffix).c_str());
  for (uint32_t rate : rates)
    EXPECT_EQ(rate, FIRST_RATE);
  ASSERT_EQ(played.size(), 2u);
  ASSERT_EQ(pair2.size(), 2u);
  for (size_t ch = 0; ch < 2; ch++) {
    /* From the tone's first sound to its last (the silence after it
     * may be cut off by the recording's end). */
    size_t first =
        std::find_if(played[ch].begin(), played[ch].end(), [](int32_t v) { return v != 0; }) - played[ch].begin();
    ASSERT_LT(first, played[ch].size()) << "the played tone is silent";
    size_t last = played[ch].size();
    while (played[ch][last - 1] == 0)
      last--;
    std::vector<int32_t> tone(played[ch].begin() + (long)first, played[ch].begin() + (long)last);
    size_t bad = 0;
    size_t at = Find(pair2[ch], tone, true, &bad);
    EXPECT_NE(at, SIZE_MAX) << "inputs 3/4, channel " << ch + 1 << ": the tone never came back";
    EXPECT_EQ(bad, 0u) << "inputs 3/4, channel " << ch + 1 << ": frames unlike the tone from frame " << at;
  }
}

} // namespace
