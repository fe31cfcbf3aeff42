/*
 * routing_machine_test - the routing editor of the panel in this program,
 * on the card of a vkmachine, wired with real pointer input: after every
 * gesture the table that the panel edits is the one the controller holds
 * (read back through the protocol), and the period engine follows it: the
 * test host vkplay plays a tone through the ASIO driver and records it
 * back, routed from an ASIO output to an ASIO input, sample for sample;
 * and a count that vkplay plays, routed from an ASIO output to the WDM
 * driver's stereo capture, is what the kernel-streaming client vkks
 * records there.
 * The machine runs in virtual time, moved by the test one period at a
 * time, so that the result does not depend on the machine's load.
 */
#include "panel/tests/panel_fixture.h"

#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "panel/controls/kit.h"
#include "panel/mixer_model.h"
#include "panel/panel_layout.h"
#include "panel/res/resource.h"
#include "panel/routing_window.h"
#include "panel/tests/kit_fixture.h"
#include "panel/tests/routing_input.h"
#include "panel/tests/routing_tables.h"
#include "rig/hosts/vkmachine/wav_file.h"
#include "rig/hosts/vkmachine/loopback_card.h"
#include "tests/support/test_bound.h"
#include "vk_ids.h"

using namespace paneltest;
using namespace routingtest;

namespace {

const uint32_t FRAMES = 1024;
const uint32_t RATE = 48000;
const LONGLONG CLOCK_UNITS_PER_SECOND = 10000000;
const unsigned HOST_ANSWER_MS = 10000;
const unsigned FIRST_ANSWER_MS = 2000;
const unsigned SETUP_ANSWER_MS = 100;
const DWORD HOST_WAIT_MS = 90000;

bool Ended(HANDLE Program) { return WaitForSingleObject(Program, 0) == WAIT_OBJECT_0; }

/* The registration of the ASIO driver that vkplay makes, in the 64-bit
 * view of the registry where vkplay makes it. */
const char ASIO_KEY[] = "SOFTWARE\\ASIO";
const char CLASSES_KEY[] = "SOFTWARE\\Classes\\CLSID";

std::string ClassString(void)
{
  wchar_t wide[64];
  StringFromGUID2(CLSID_AsioDriver, wide, 64);
  std::string text;
  for (const wchar_t *p = wide; *p != 0; p++)
    text += (char)*p;
  return text;
}

bool KeyIn(const char *Parent, const std::string &Name)
{
  HKEY key;
  std::string path = std::string(Parent) + "\\" + Name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

void DeleteKeyIn(const char *Parent, const std::string &Name)
{
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Parent, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return;
  RegDeleteTreeA(key, Name.c_str());
  RegDeleteKeyExA(key, Name.c_str(), KEY_WOW64_64KEY, 0);
  RegCloseKey(key);
}

/* The channels of a stereo file that vkplay wrote. */
bool ReadStereo(const std::string &Path, std::vector<int32_t> *Left, std::vector<int32_t> *Right)
{
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int32_t> samples;
  if (!WavRead(Path.c_str(), &channels, &rate, &samples) || channels != 2 || rate != RATE)
    return false;
  for (size_t at = 0; at + 1 < samples.size(); at += 2) {
    Left->push_back(samples[at]);
    Right->push_back(samples[at + 1]);
  }
  return true;
}

size_t FirstSound(const std::vector<int32_t> &Samples)
{
  for (size_t i = 0; i < Samples.size(); i++)
    if (Samples[i] != 0)
      return i;
  return SIZE_MAX;
}

/* ID_ROUTING_CHANGED commands that the main window has taken off its
 * queue: a gesture is over when its command has been handled. */
LONG RoutingCommands;

LRESULT CALLBACK CountRoutingCommands(int Code, WPARAM WParam, LPARAM LParam)
{
  const MSG *m = (const MSG *)LParam;
  if (Code == HC_ACTION && WParam == PM_REMOVE && m->message == WM_COMMAND && m->wParam == ID_ROUTING_CHANGED)
    RoutingCommands++;
  return CallNextHookEx(NULL, Code, WParam, LParam);
}

/* What vkplay played on outputs 1 and 2 and recorded on inputs 1 and 2. */
struct Take {
  std::vector<int32_t> Played, Played2, Input1, Input2;
};

class RoutingMachineTest : public PanelTest {
protected:
  bool VirtualClock() override { return true; }
  void SetUp() override
  {
    RegisteredBefore = KeyIn(ASIO_KEY, ASIO_DRIVER_NAME) || KeyIn(CLASSES_KEY, ClassString());
    RoutingCommands = 0;
    /* After the fixture has put the thread on its desktop: a thread with
     * a hook cannot move. */
    PanelTest::SetUp();
    Hook = SetWindowsHookExA(WH_GETMESSAGE, CountRoutingCommands, NULL, GetCurrentThreadId());
  }
  void TearDown() override
  {
    if (Routing() != NULL && IsWindow(Routing())) {
      RoutingWindowData *d = (RoutingWindowData *)KitRecord(Routing());
      if (d != NULL && d->Board.DragActive)
        RunXdotool("mouseup 1");
    }
    PanelTest::TearDown();
    if (Hook != NULL)
      UnhookWindowsHookEx(Hook);
    if (!RegisteredBefore) {
      DeleteKeyIn(ASIO_KEY, ASIO_DRIVER_NAME);
      DeleteKeyIn(CLASSES_KEY, ClassString());
    }
  }

  HWND Routing() { return Controls != NULL ? Controls->RoutingWindow : NULL; }
  RouteBoard &Board() { return ((RoutingWindowData *)KitRecord(Routing()))->Board; }

  void ShowRouting()
  {
    ASSERT_NE(Routing(), (HWND)NULL);
    Command(IDM_CROSSTAP);
    ASSERT_TRUE(IsWindowVisible(Routing()));
    /* Where nothing of the panel lies over it, inside the desktop. */
    SetWindowPos(Routing(), HWND_TOP, 20, 380, 0, 0, SWP_NOSIZE);
    SetForegroundWindow(Routing());
    UpdateWindow(Routing());
    Pump();
  }

  POINT Pin(int Column, int Side, int Index)
  {
    RoutePin p = {Column, Side, Index};
    const RECT *r = RoutePinRect(&Board(), p);
    if (r == NULL) {
      ADD_FAILURE() << "no pin " << Column << "." << Side << "." << Index;
      return POINT{0, 0};
    }
    return PinCentre(r);
  }

  /* Press at From, move, release at To; then wait until the driver holds
   * the panel's table, which must be Want. */
  void Drag(POINT From, POINT To, const LinkTable &Want)
  {
    POINT half = {(From.x + To.x) / 2, (From.y + To.y) / 2 + 25};
    ASSERT_TRUE(RunXdotool("mousemove " + ScreenAt(Routing(), From) + " mousedown 1 mousemove " +
                           ScreenAt(Routing(), half) + " mousemove " + ScreenAt(Routing(), To) + " mouseup 1"));
    ExpectTables(Want);
  }

  void Click(HWND Window, const LinkTable &Want)
  {
    ASSERT_TRUE(RunXdotool("mousemove " + ScreenAt(Window, POINT{12, 7}) + " click 1"));
    ExpectTables(Want);
  }

  /* Once the main window has handled the gesture's command, the panel's
   * table and the controller's are both Want. */
  void ExpectTables(const LinkTable &Want)
  {
    std::string want = DescribeTable(Want);
    LONG n = ++Commands;
    vktest::WaitingFor waiting("the routing edit to reach the controller");
    bool handled = PumpFor([&] { return RoutingCommands >= n; }, 10000);
    EXPECT_TRUE(handled) << "the main window got no ID_ROUTING_CHANGED";
    Pump();
    bool reached = DescribeTable(CurrentRecord.Links) == want && DescribeTable(DriverRecord().Links) == want;
    EXPECT_TRUE(reached) << "panel:\n"
                         << DescribeTable(CurrentRecord.Links) << "controller:\n"
                         << DescribeTable(DriverRecord().Links) << "wanted:\n"
                         << want;
  }

  /* vkplay to its end (its exit code, ~0u if it hung), the machine's
   * clock moved by one half buffer at a time: each move ends a period,
   * whose routine runs before the move returns and counts the stall
   * counter up while the host has channels open; once the host streams,
   * the next move waits until it has answered the period and cleared the
   * count. So the host misses no period of its tone, however loaded the
   * machine. The clock moves on until Beside (if given) has ended too. */
  DWORD PlayInStep(const std::wstring &Arguments, HANDLE Beside)
  {
    uint64_t mapping = 0;
    StatusBlock *status = NULL;
    MapStatusBlock(&Reader, MAP_REQUEST_MAP, &mapping, &status);
    if (status == NULL) {
      ADD_FAILURE() << "the status block could not be mapped";
      return ~0u;
    }
    /* A host that stopped leaves the count of its last period. */
    volatile uint32_t *stalls = &status->AsioStallCount;
    *stalls = 0;
    HANDLE host = MachineProgramStart(L"vkplay.exe", Arguments.c_str());
    if (host == NULL) {
      ADD_FAILURE() << "vkplay did not start";
      MapStatusBlock(&Reader, MAP_REQUEST_UNMAP, &mapping, &status);
      return ~0u;
    }
    LONGLONG origin = MachineClockNow(&Machine);
    bool opened = false, streaming = false;
    DWORD start = GetTickCount();
    for (uint64_t halves = 1;
         (!Ended(host) || (Beside != NULL && !Ended(Beside))) && GetTickCount() - start < HOST_WAIT_MS; halves++) {
      LONGLONG target = origin + (LONGLONG)(halves * FRAMES * CLOCK_UNITS_PER_SECOND / RATE) + 1;
      LONGLONG now = MachineClockNow(&Machine);
      if (target > now && !MachineClockAdvance(&Machine, target - now)) {
        ADD_FAILURE() << "the machine's clock did not move";
        break;
      }
      /* A count seen after a move says the host's channels are open; the
       * host may have cleared it before this thread looks, so a fast host
       * is seen open only on its first slow period. From then on every
       * period waits for its answer. The first one waits less long: a
       * period that ended inside start, before its event was reset, gets
       * no switch, and the clock must move on to the next. */
      bool counted = *stalls != 0;
      opened = opened || counted;
      vktest::WaitingFor waiting("vkplay to answer a period");
      bool answered = vktest::Eventually([&] { return *stalls == 0 || Ended(host); }, streaming ? HOST_ANSWER_MS
                                                                                      : opened  ? FIRST_ANSWER_MS
                                                                                                : SETUP_ANSWER_MS);
      EXPECT_TRUE(answered || !streaming) << "vkplay did not answer a period";
      streaming = streaming || (opened && answered && !Ended(host));
    }
    DWORD code = ProgramEnd(host);
    MapStatusBlock(&Reader, MAP_REQUEST_UNMAP, &mapping, &status);
    return code;
  }

  /* vkplay's tone (or Signal) through the ASIO driver on outputs 1/2,
   * recorded on inputs 1/2, the clock moved until Beside has ended too;
   * false when the host did not stream. */
  bool Play(Take *T, const std::wstring &Signal = L"--seconds 1", HANDLE Beside = NULL)
  {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    char prefix[MAX_PATH + 64];
    snprintf(prefix, sizeof prefix, "%srouting_machine_%lu", dir, (unsigned long)GetCurrentProcessId());
    std::wstring arguments = Signal + L" --rate 48000 --frames " + std::to_wstring(FRAMES) + L" --out ";
    for (const char *p = prefix; *p != 0; p++)
      arguments += (wchar_t)*p;
    DWORD code = PlayInStep(arguments, Beside);
    bool read = ReadStereo(std::string(prefix) + "-played.wav", &T->Played, &T->Played2) &&
                ReadStereo(std::string(prefix) + "-recorded.wav", &T->Input1, &T->Input2);
    DeleteFileA((std::string(prefix) + "-played.wav").c_str());
    DeleteFileA((std::string(prefix) + "-recorded.wav").c_str());
    EXPECT_TRUE(read) << "vkplay wrote no audio (exit code " << code << ")";
    return read && T->Played.size() == T->Input1.size();
  }

  bool RegisteredBefore = false;
  HHOOK Hook = NULL;
  LONG Commands = 0;
};

/* Delay, in frames, after which Recorded is Played sample for sample;
 * SIZE_MAX when it never is. */
size_t ExactDelay(const std::vector<int32_t> &Played, const std::vector<int32_t> &Recorded)
{
  size_t sent = FirstSound(Played), came = FirstSound(Recorded);
  if (sent == SIZE_MAX || came == SIZE_MAX || came < sent)
    return SIZE_MAX;
  size_t delay = came - sent;
  for (size_t i = delay; i < Recorded.size(); i++)
    if (Recorded[i] != Played[i - delay])
      return SIZE_MAX;
  return delay;
}

bool Silent(const std::vector<int32_t> &Samples) { return FirstSound(Samples) == SIZE_MAX; }

TEST_F(RoutingMachineTest, EveryGestureReachesTheControllerAndThePeriodEngineRoutesIt)
{
  ShowRouting();
  RoutingWindowData *d = (RoutingWindowData *)KitRecord(Routing());
  ASSERT_NE(d, (RoutingWindowData *)NULL);

  /* A source dragged to a destination: ASIO output 1 into ASIO input 2. */
  Drag(Pin(CLIENT_ASIO, 0, 0), Pin(CLIENT_ASIO, 1, 1), TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}}));
  /* The other way: from WDM destination 3 to MME source 1. */
  Drag(Pin(CLIENT_WDM, 1, 2), Pin(CLIENT_MME, 0, 0),
       TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}, {Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2)}}));
  /* The panel's routing window with its two wires, and with a third being
   * dragged from MME source 3 to ASIO destination 4, as pictures; the
   * wires' bright centre lines end at the pin centres. */
  kittest::Image wires = kittest::Capture(Routing());
  EXPECT_TRUE(kittest::SaveBitmapFile(wires, "routing_panel_wires.bmp"));
  EXPECT_EQ(wires.At(276, 62), 0x00F0F0u) << "ASIO source pin 1 is not where the wire starts";
  EXPECT_EQ(wires.At(315, 85), 0x00F0F0u) << "ASIO destination pin 2 is not where the wire ends";
  EXPECT_EQ(wires.At(228, 108), 0xF00000u) << "WDM destination pin 3 is not where the wire ends";
  ASSERT_TRUE(RunXdotool("mousemove " + ScreenAt(Routing(), Pin(CLIENT_MME, 0, 2)) + " mousedown 1 mousemove " +
                         ScreenAt(Routing(), Pin(CLIENT_ASIO, 1, 3))));
  {
    vktest::WaitingFor waiting("the drag to reach ASIO destination 4");
    EXPECT_TRUE(PumpFor([&] { return Board().DragActive && Board().Hover.Column == CLIENT_ASIO; }));
  }
  InvalidateRect(Routing(), NULL, FALSE);
  kittest::Image drag = kittest::Capture(Routing());
  EXPECT_TRUE(kittest::SaveBitmapFile(drag, "routing_panel_drag.bmp"));
  POINT from = Pin(CLIENT_MME, 0, 2), to = Pin(CLIENT_ASIO, 1, 3);
  EXPECT_EQ(drag.At(from.x, from.y), 0xF0F000u) << "the band does not start at the pressed pin";
  EXPECT_EQ(drag.At(to.x, to.y), 0xF0F000u) << "the band does not end at the pointer";
  /* Released on a source pin, the anchor's own side: nothing is wired. */
  ASSERT_TRUE(RunXdotool("mousemove " + ScreenAt(Routing(), Pin(CLIENT_WDM, 0, 3)) + " mouseup 1"));
  ExpectTables(TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}, {Src(CLIENT_MME, 0), Dst(CLIENT_WDM, 2)}}));
  /* A free destination dropped on a wired source takes that source's wire. */
  Drag(Pin(CLIENT_MME, 1, 3), Pin(CLIENT_MME, 0, 0),
       TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}, {Src(CLIENT_MME, 0), Dst(CLIENT_MME, 3)}}));
  /* A wired source dropped beside the pins loses its wire. */
  Drag(Pin(CLIENT_MME, 0, 0), POINT{200, 165}, TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}}));
  /* The ASIO OUT switch keeps ASIO's wired outputs off the card. */
  Click(d->OutToggles[CLIENT_ASIO], TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}}, {CLIENT_ASIO}));

  /* Output 1 is wired and kept off the card: the loopback brings input 1
   * nothing, and input 2 records output 1's tone through the routing. */
  Take routed;
  ASSERT_TRUE(Play(&routed));
  EXPECT_TRUE(Silent(routed.Input1)) << "output 1 reached the card although it is routed and its column muted";
  size_t delay = ExactDelay(routed.Played, routed.Input2);
  EXPECT_NE(delay, SIZE_MAX) << "input 2 is not output 1's tone, sample for sample";
  /* The target records a routed page two periods after it was written. */
  EXPECT_EQ(delay, 2 * FRAMES);
  printf("routed: input 2 follows output 1 after %zu frames\n", delay);

  /* Unmuted, the wired output plays on the card as well: input 1 has it
   * back through the loopback, input 2 still through the routing. */
  Click(d->OutToggles[CLIENT_ASIO], TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_ASIO, 1)}}));
  Take both;
  ASSERT_TRUE(Play(&both));
  EXPECT_NE(ExactDelay(both.Played, both.Input1), SIZE_MAX) << "input 1 lost the looped-back tone";
  EXPECT_EQ(ExactDelay(both.Played, both.Input2), delay) << "input 2 lost the routed tone";

  /* The wire lifted by its destination and dropped beside the pins. */
  Drag(Pin(CLIENT_ASIO, 1, 1), POINT{200, 165}, TableOf({}));
}

/* The WDM driver's first stereo capture (inputs 1/2, column CLIENT_MME)
 * at 48000 Hz, and its pin. */
const wchar_t WDM_CAPTURE_FILTER[] = L"KWO_Wave1_48";
const wchar_t WDM_CAPTURE_PIN[] = L"2";
/* 6 s of 16-bit stereo: more than vkplay's start and its count take;
 * the count (0.67 s after a lead of 0.1 s) has ended when vkplay stops. */
const size_t WDM_RECORD_FRAMES = 6 * RATE;
const DWORD WDM_START_WAIT_MS = 30000;

/* The 16-bit stereo frames that vkks wrote. */
bool ReadRaw(const std::string &Path, std::vector<int16_t> *Left, std::vector<int16_t> *Right)
{
  FILE *file = fopen(Path.c_str(), "rb");
  if (file == NULL)
    return false;
  int16_t frame[2];
  while (fread(frame, sizeof frame, 1, file) == 1) {
    Left->push_back(frame[0]);
    Right->push_back(frame[1]);
  }
  fclose(file);
  return true;
}

TEST_F(RoutingMachineTest, AnAsioOutputWiredToAWdmInputIsWhatTheWdmClientRecords)
{
  ShowRouting();
  RoutingWindowData *d = (RoutingWindowData *)KitRecord(Routing());
  ASSERT_NE(d, (RoutingWindowData *)NULL);
  /* ASIO output 1 into MME input 1, and kept off the card. */
  LinkTable wired = TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_MME, 0)}});
  Drag(Pin(CLIENT_ASIO, 0, 0), Pin(CLIENT_MME, 1, 0), wired);
  Click(d->OutToggles[CLIENT_ASIO], TableOf({{Src(CLIENT_ASIO, 0), Dst(CLIENT_MME, 0)}}, {CLIENT_ASIO}));
  if (HasFatalFailure())
    return;
  /* The card as vkplay sets it, before the capture stream opens: the
   * stream takes the buffer size when it is created, and a size changed
   * under it leaves its buffer too small for the card's halves. */
  MixerRecord record = DriverRecord();
  LoopbackRecord(&record, RATE);
  record.BufferFrames = FRAMES;
  WriteDriverRecord(record);
  ASSERT_TRUE(SetLatency(&Reader, FRAMES, 0));
  ASSERT_EQ(MachineCardRate(&Machine, 0), RATE);

  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(&Reader, MAP_REQUEST_MAP, &mapping, &status);
  ASSERT_NE(status, (StatusBlock *)NULL);
  /* The controller notes each WDM stream's start here (the device's
   * index + 1); cleared, it tells when vkks's stream has started. */
  volatile uint32_t *started = &status->LastWdmDevice;
  *started = 0;
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string raw = std::string(dir) + "routing_wdm_" + std::to_string(GetCurrentProcessId()) + ".raw";
  std::wstring arguments = std::wstring(L"record ") + WDM_CAPTURE_FILTER + L" " + WDM_CAPTURE_PIN + L" " +
                           std::to_wstring(WDM_RECORD_FRAMES * 4) + L" \"" + std::wstring(raw.begin(), raw.end()) +
                           L"\"";
  HANDLE recorder = MachineProgramStart(L"vkks.exe", arguments.c_str());
  ASSERT_NE(recorder, (HANDLE)NULL) << "vkks did not start";
  /* The clock stands still until vkplay starts: vkks runs its stream
   * and queues its read before any period has passed. */
  bool running;
  {
    vktest::WaitingFor waiting("vkks to run its capture stream");
    running = vktest::Eventually([&] { return *started != 0 || Ended(recorder); }, WDM_START_WAIT_MS);
  }
  MapStatusBlock(&Reader, MAP_REQUEST_UNMAP, &mapping, &status);
  EXPECT_TRUE(running && !Ended(recorder)) << "vkks did not start its stream";
  Take t;
  bool played = running && Play(&t, L"--count --seconds 0.8", recorder);
  DWORD code = ProgramEnd(recorder);
  ASSERT_TRUE(played);
  ASSERT_EQ(code, 0u) << "vkks did not record";
  std::vector<int16_t> left, right;
  bool read = ReadRaw(raw, &left, &right);
  DeleteFileA(raw.c_str());
  ASSERT_TRUE(read) << "vkks wrote no recording";
  ASSERT_EQ(left.size(), WDM_RECORD_FRAMES);

  /* Nothing else carries output 1: the card does not play it, output 2
   * is silent, and input 2 of both clients is not wired. */
  EXPECT_TRUE(Silent(t.Played2));
  EXPECT_TRUE(Silent(t.Input1)) << "output 1 reached the card although it is routed and its column muted";
  EXPECT_TRUE(Silent(t.Input2)) << "the ASIO client's unwired input 2 recorded sound";
  size_t loud = 0;
  for (int16_t v : right)
    loud += v != 0;
  EXPECT_EQ(loud, 0u) << "frames of sound on the WDM client's unwired input 2";

  /* The WDM client records output 1 in 16 bits, the upper half of each
   * sample. Each frame of the count has a value of its own: the first
   * sound names the played frame it is, and from there every frame
   * follows what was played, sample for sample. The read was queued before
   * the count began, so the recording holds it from its first frame. */
  size_t sent = FirstSound(t.Played), came = 0;
  ASSERT_NE(sent, SIZE_MAX) << "vkplay played no count";
  while (came < left.size() && left[came] == 0)
    came++;
  ASSERT_LT(came, left.size()) << "the WDM client recorded silence on input 1";
  size_t at = sent;
  while (at < t.Played.size() && (int16_t)(t.Played[at] >> 16) != left[came])
    at++;
  ASSERT_LT(at, t.Played.size()) << "input 1 begins with " << left[came] << ", which output 1 never played";
  EXPECT_EQ(at, sent) << "the recording misses the count's first frames";
  /* What was played from there on (the count, then silence before vkplay
   * stops), and nothing after it. */
  size_t mismatches = 0, first = SIZE_MAX;
  for (size_t i = came; i < left.size(); i++) {
    size_t played = at + (i - came);
    int16_t want = played < t.Played.size() ? (int16_t)(t.Played[played] >> 16) : 0;
    if (left[i] != want && mismatches++ == 0)
      first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at frame " << first << ": " << (first != SIZE_MAX ? left[first] : 0)
                            << ", not what output 1 played";
  size_t counted = t.Played.size() - sent;
  while (counted > 0 && t.Played[sent + counted - 1] == 0)
    counted--;
  printf("routed to the WDM client: %zu frames of the count, sample for sample, from frame %zu\n", counted, came);

  /* The column back on the card and the wire lifted by its destination. */
  Click(d->OutToggles[CLIENT_ASIO], wired);
  Drag(Pin(CLIENT_MME, 1, 0), POINT{200, 165}, TableOf({}));
}

class RuleBreakingMachineTest : public RoutingMachineTest {
protected:
  bool StartLater() override { return true; }
};

TEST_F(RuleBreakingMachineTest, ATableFromTheDriverThatBreaksTheRulesIsShownAndEdited)
{
  MixerRecord r = DriverRecord();
  r.Links.Entry[CLIENT_MME][0] = LinkEntry{1, 0, 9, 1, 0, 0};
  r.Links.Entry[CLIENT_MME][1] = LinkEntry{1, 0, CLIENT_WDM, 1, 0x40000000, 0};
  r.Links.Entry[CLIENT_WDM][1] = LinkEntry{1, 0, CLIENT_INPUT, 1, 2, 0};
  r.Links.Entry[CLIENT_ASIO][3] = LinkEntry{-1, 7, -3, 1, -1, 0};
  WriteDriverRecord(r);
  StartPanel();
  ASSERT_EQ(DescribeTable(CurrentRecord.Links), DescribeTable(r.Links)) << "the panel did not take the driver's table";
  ShowRouting();
  LinkTable want = r.Links;
  /* A source whose target is no pin starts a new wire when pressed. */
  want.Entry[CLIENT_MME][1] = LinkEntry{1, 0, CLIENT_ASIO, 1, 2, 0};
  want.Entry[CLIENT_ASIO][2].FanIn = 1;
  Drag(Pin(CLIENT_MME, 0, 1), Pin(CLIENT_ASIO, 1, 2), want);
  /* A press beside the pins and a release on such a source removes it,
   * and no count changes. */
  want.Entry[CLIENT_WDM][1] = LinkEntry{0, 0, 0, 0, 0, 0};
  Drag(POINT{200, 165}, Pin(CLIENT_WDM, 0, 1), want);
  /* The destination that only a broken entry names has no wire to lift. */
  Drag(Pin(CLIENT_ASIO, 1, 3), POINT{200, 165}, want);
  EXPECT_EQ(CurrentRecord.Links.Entry[CLIENT_ASIO][3].FanIn, 7);
}

} // namespace
