/*
 * stream_rig_test.cpp - the ASIO driver streaming through the controller
 * driver on the rig's card, in virtual time: four inputs and four outputs,
 * outputs 1/2 looped back into inputs 1/2 through the card's digital
 * output and input, inputs 3/4 fed by the card's sources, outputs 3/4
 * captured at the card's analog outputs.
 *
 * Delay: what the host writes into its output half at switch k is copied
 * by its output ready into the half the engine has just played, which it
 * plays in the period after next; the record engine takes it in that same
 * period, and the period end after it hands it to the host at switch
 * k + 2. So inputs 1/2 carry outputs 1/2 exactly 2 x N frames later, for
 * every buffer size N. The first output ready only arms the mechanism, so
 * the half of switch 0 is never played when the host sends it itself.
 *
 * Each period the test moves the clock to the card's period end and waits
 * until the host's switch is done and the driver has cleared the stall
 * counter after it, which it does after the output ready in both
 * settings; so the next period always finds the outputs in place.
 */
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "rig/card/card.h"
#include "rig/hosts/asiohost/asio_stream.h"
#include "rig/hosts/asiohost/rig_session.h"
#include "rig/kernel/rig_pnp.h"
#include "rig/machine/machine.h"

#include <string>

namespace {

const char SETTINGS_KEY[] = "Software\\KWO\\VELK44Qvo";
const uint32_t RATE = 48000;
const LONG SWITCHES = 12;
const DWORD WAIT_MS = 20000;

/* Output entry k plays a ramp of its own at frame f. */
int32_t Signal(size_t Output, uint64_t Frame)
{
  return (int32_t)((Frame + 1) * 8 + Output + 1) * (Output % 2 ? -1 : 1);
}

/* The card's inputs 3/4. */
int32_t InputRamp(unsigned Input) { return (int32_t)(0x100000 * (Input + 1)); }

void SetUseOutReady(bool Use)
{
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS);
  DWORD value = Use ? 1 : 0;
  RegSetValueExA(key, "UseOutReady", 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
  RegCloseKey(key);
}

/* How the host uses output ready. */
enum HostOutputReady {
  CALLS_IN_SWITCH, /* in every switch, the first call arming it */
  PROBES_FIRST,    /* once before start, then in every switch */
  NEVER_CALLS
};

/* What the host does around the stream, beyond playing and recording. */
enum HostSequence {
  PLAIN,
  STOP_START_INSIDE, /* stops and starts again inside a switch */
  RELEASE_INSIDE,    /* stops and releases inside a switch, then a new driver starts */
  DISPOSE_THEN_RATE  /* disposes, then changes the rate */
};

struct StreamCase {
  uint32_t Frames;
  bool UseOutReady;
  HostOutputReady Host;
  ULONG Cards = 1;
  HostSequence Sequence = PLAIN;
};

/* Frames of input entry In from frame From up to To that do not carry
 * output entry In of 2N frames before; the frame of the first in *First. */
size_t Misaligned(const std::vector<int32_t> &Recorded, size_t In, size_t From, size_t To, size_t N, size_t *First)
{
  size_t bad = 0;
  *First = 0;
  for (size_t p = From; p < To && p < Recorded.size(); p++) {
    int32_t expected = p >= 2 * N ? Signal(In, p - 2 * N) : 0;
    if (Recorded[p] != expected && bad++ == 0)
      *First = p;
  }
  return bad;
}

/* Frames of output entry Out that the card's output Output did not play
 * as the host's signal from host frame FirstFrame on, for Count frames;
 * Count + 1 when the signal never starts. */
size_t Unheard(Card *C, unsigned Output, size_t Out, uint64_t FirstFrame, size_t Count)
{
  size_t captured = CardCaptureFrames(C);
  std::vector<int32_t> c(captured);
  CardCaptureRead(C, Output, 0, c.data(), captured);
  size_t at = 0;
  while (at < captured && c[at] != Signal(Out, FirstFrame))
    at++;
  if (at + Count > captured)
    return Count + 1;
  size_t bad = 0;
  for (size_t i = 0; i < Count; i++)
    bad += c[at + i] != Signal(Out, FirstFrame + i);
  return bad;
}

/* The stall counter back at 0: the driver's last switch is complete. */
void WaitCleared(RigSession *Session)
{
  volatile uint32_t *stall = &Session->Status->AsioStallCount;
  DWORD start = GetTickCount();
  while (*stall != 0 && GetTickCount() - start < WAIT_MS)
    Sleep(0);
  ASSERT_EQ(*stall, 0u) << "cleared after the switch";
}

class RigStreamTest : public ::testing::TestWithParam<StreamCase> {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    ASSERT_TRUE(RigSessionBootCards(&Session, RigClockVirtual, "vkasio_rig.dll", GetParam().Cards));
    ASSERT_TRUE(RigSessionSetMixer(&Session, RATE, true));
    ASSERT_TRUE(RigSessionSetFrames(&Session, GetParam().Frames));
    SetUseOutReady(GetParam().UseOutReady);
    CardSignal ramp = {};
    ramp.Kind = CARD_SIGNAL_RAMP;
    ramp.Step = 1;
    for (unsigned input = CARD_IN_3; input <= CARD_IN_4; input++) {
      ramp.Value = InputRamp(input);
      CardSetSource(RigSessionCard(&Session), input, &ramp);
    }
  }

  void TearDown() override
  {
    if (Driver != NULL) {
      HostStreamClose(&Stream);
      Driver->Release();
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SETTINGS_KEY);
    unsigned checks = 0;
    RigSessionShutdown(&Session, &checks);
    EXPECT_EQ(checks, 0u) << "bug checks";
    CoUninitialize();
  }

  IASIO *Open()
  {
    EXPECT_EQ(RigSessionCreateDriver(&Session, &Driver), S_OK);
    if (Driver != NULL)
      EXPECT_EQ(Driver->init(NULL), ASIOTrue);
    return Driver;
  }

  HostStreamConfig Config()
  {
    HostStreamConfig c = {};
    const long channels = 4 * (long)GetParam().Cards;
    HostStreamAddChannels(&c, channels, channels);
    c.Signal = Signal;
    c.CallOutputReady = true;
    c.SupportsTimeInfo = true;
    c.SwitchRoom = SWITCHES + 4;
    c.RecordFrames = (SWITCHES + 4) * GetParam().Frames;
    c.StallCounter = &Session.Status->AsioStallCount;
    return c;
  }

  /* One period of card 0, answered by the host and the driver. */
  void Period()
  {
    LONG before = HostStreamSwitchCount(&Stream);
    RigSessionNextPeriod(&Session);
    ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS));
    WaitCleared(&Session);
  }

  RigSession Session{};
  IASIO *Driver = nullptr;
  HostStream Stream{};
};

TEST_P(RigStreamTest, OutputsComeBackOnTheInputsTwoBuffersLater)
{
  const long n = (long)GetParam().Frames;
  const HostOutputReady host = GetParam().Host;
  /* Only a host that arms output ready in switch 0 loses that half. */
  const bool hostSends = GetParam().UseOutReady && host == CALLS_IN_SWITCH;
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  long minSize, maxSize, preferred, granularity;
  ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
  ASSERT_EQ(preferred, n);
  HostStreamConfig config = Config();
  config.CallOutputReady = host != NEVER_CALLS;
  ASSERT_EQ(HostStreamCreate(&Stream, driver, config, n), ASE_OK);
  if (host == PROBES_FIRST)
    EXPECT_EQ(driver->outputReady(), GetParam().UseOutReady ? ASE_OK : ASE_NotPresent);
  CardCaptureStart(RigSessionCard(&Session));
  ASSERT_EQ(driver->start(), ASE_OK);
  for (LONG i = 0; i < SWITCHES; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(driver->stop(), ASE_OK);

  for (LONG k = 0; k < SWITCHES; k++) {
    const HostSwitch &w = Stream.Switches[k];
    EXPECT_EQ(w.Index, k % 2) << "switch " << k;
    EXPECT_EQ(w.StallCount, 1u) << "switch " << k << ": one period since the last clear";
    EXPECT_EQ(w.Time.timeInfo.samplePosition.lo, (unsigned long)(k * n));
    EXPECT_EQ(w.Position.lo, (unsigned long)(k == 0 ? 0 : (k - 1) * n)) << "switch " << k;
    EXPECT_EQ(w.OutputReadyResult, GetParam().UseOutReady || host == NEVER_CALLS ? ASE_OK : ASE_NotPresent);
  }

  /* Inputs 1/2: outputs 1/2 of 2N frames before; the half of switch 0
   * only when the driver itself sent it. */
  size_t frames = Stream.Recorded[0].size();
  ASSERT_EQ(frames, (size_t)(SWITCHES * n));
  for (size_t in = 0; in < 2; in++) {
    const std::vector<int32_t> &r = Stream.Recorded[in];
    size_t bad = 0, first = 0;
    for (size_t p = 0; p < frames; p++) {
      int32_t expected = 0;
      if (p >= (size_t)(2 * n) && (!hostSends || p >= (size_t)(3 * n)))
        expected = Signal(in, p - 2 * n);
      if (r[p] != expected && bad++ == 0)
        first = p;
    }
    EXPECT_EQ(bad, 0u) << "input " << in << ": first difference at frame " << first << ": " << r[first];
  }
  /* Inputs 3/4: the card's ramps, frame after frame, from the second
   * half on (the first holds the frames during which the controller was
   * still starting its engines, inside start). */
  for (size_t in = 2; in < 4; in++) {
    const std::vector<int32_t> &r = Stream.Recorded[in];
    size_t breaks = 0;
    for (size_t p = (size_t)n + 1; p < frames; p++)
      breaks += r[p] != r[p - 1] + 1;
    EXPECT_EQ(breaks, 0u) << "input " << in;
    EXPECT_GT(r[(size_t)n], InputRamp(CARD_IN_1 + (unsigned)in));
  }
  /* Outputs 3/4 at the card: the host's signal, frame after frame, from
   * the first half played on. */
  Card *card = RigSessionCard(&Session);
  size_t captured = CardCaptureFrames(card);
  for (size_t out = 2; out < 4; out++) {
    std::vector<int32_t> c(captured);
    CardCaptureRead(card, CARD_OUT_1 + (unsigned)out, 0, c.data(), captured);
    uint64_t firstFrame = hostSends ? (uint64_t)n : 0;
    size_t at = 0;
    while (at < captured && c[at] != Signal(out, firstFrame))
      at++;
    ASSERT_LT(at, captured) << "output " << out << " never played";
    size_t played = (size_t)((SWITCHES - 2) * n) - (size_t)firstFrame;
    ASSERT_LE(at + played, captured);
    size_t bad = 0;
    for (size_t i = 0; i < played; i++)
      bad += c[at + i] != Signal(out, firstFrame + i);
    EXPECT_EQ(bad, 0u) << "output " << out;
  }
}

TEST_P(RigStreamTest, ReleasingARunningDriverGivesTheCardBack)
{
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(HostStreamCreate(&Stream, driver, Config(), (long)GetParam().Frames), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  Period();
  Period();
  SelectDevice(Session.Cards, 0);
  EXPECT_EQ(GetBusyClient(Session.Cards), 1u);
  Stream.Driver = NULL;
  HostStreamClose(&Stream);
  driver->Release();
  Driver = nullptr;
  SelectDevice(Session.Cards, 0);
  EXPECT_EQ(GetBusyClient(Session.Cards), 0u) << "every channel closed";
  EXPECT_EQ(QueryAsioBusy(Session.Cards), 0u) << "no shared buffer left";
  /* The card goes on without a client. */
  RigSessionNextPeriod(&Session);
  EXPECT_EQ(Session.Status->AsioStallCount, 0u);
}

std::string CaseName(const ::testing::TestParamInfo<StreamCase> &Info)
{
  static const char *const hosts[] = {"", "_ProbesOutputReadyFirst", "_NeverCallsOutputReady"};
  std::string name = "N" + std::to_string(Info.param.Frames);
  if (Info.param.Host != CALLS_IN_SWITCH)
    return name + hosts[Info.param.Host];
  return name + (Info.param.UseOutReady ? "_HostSendsOutputReady" : "_DriverSendsOutputReady");
}

INSTANTIATE_TEST_SUITE_P(Sizes, RigStreamTest,
                         ::testing::Values(StreamCase{48, true, CALLS_IN_SWITCH},
                                           StreamCase{256, true, CALLS_IN_SWITCH},
                                           StreamCase{256, false, CALLS_IN_SWITCH},
                                           StreamCase{1024, true, CALLS_IN_SWITCH}, StreamCase{256, true, PROBES_FIRST},
                                           StreamCase{256, true, NEVER_CALLS}, StreamCase{48, true, NEVER_CALLS}),
                         CaseName);

/* ---- Streams that miss a period ---- */

const LONG DELAYED_SWITCH = 5;

/* The host's switch DELAYED_SWITCH takes as long as two periods. */
void TwoPeriodsInside(HostStream *S, long, void *Context)
{
  if (HostStreamSwitchCount(S) != DELAYED_SWITCH)
    return;
  RigSession *session = static_cast<RigSession *>(Context);
  RigSessionNextPeriod(session);
  RigSessionNextPeriod(session);
}

class RigMissedPeriodTest : public RigStreamTest {};

/* The period the host missed is a missed switch: the halves it gets
 * after it are the ones the controller has just filled, so the inputs
 * carry the outputs of 2N frames before again, for the rest of the
 * stream. */
TEST_P(RigMissedPeriodTest, ADelayedSwitchKeepsTheInputsAligned)
{
  const size_t n = GetParam().Frames;
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  HostStreamConfig config = Config();
  config.Hook = TwoPeriodsInside;
  config.HookContext = &Session;
  ASSERT_EQ(HostStreamCreate(&Stream, driver, config, (long)n), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (LONG i = 0; i < SWITCHES; i++) {
    Period();
    if (HasFatalFailure())
      return;
    if (i == DELAYED_SWITCH) {
      /* The event set during the delayed switch wakes the next one. */
      ASSERT_TRUE(HostStreamWaitSwitches(&Stream, i + 2, WAIT_MS));
      WaitCleared(&Session);
    }
  }
  EXPECT_EQ(driver->stop(), ASE_OK);
  ASSERT_EQ(HostStreamSwitchCount(&Stream), SWITCHES + 1);
  const size_t delayed = (size_t)DELAYED_SWITCH * n, frames = Stream.Recorded[0].size();
  ASSERT_EQ(frames, (size_t)(SWITCHES + 1) * n);
  for (size_t in = 0; in < 2; in++) {
    size_t first = 0;
    EXPECT_EQ(Misaligned(Stream.Recorded[in], in, 3 * n, delayed, n, &first), 0u)
        << "input " << in << " before the delay, first at frame " << first;
    /* The halves around the missed period carry what the card played
     * meanwhile; from the second switch after it on, the stream is
     * whole again. */
    EXPECT_EQ(Misaligned(Stream.Recorded[in], in, delayed + 4 * n, frames, n, &first), 0u)
        << "input " << in << " after the delay, first at frame " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RigMissedPeriodTest,
                         ::testing::Values(StreamCase{256, true, CALLS_IN_SWITCH}, StreamCase{48, true, NEVER_CALLS}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                           return "N" + std::to_string(info.param.Frames);
                         });

} // namespace

namespace {

class RigTwoCardsTest : public RigStreamTest {};

/* Every output of both cards plays the host's signal sample for sample;
 * card 1's channels open after card 0's engines have restarted, so card 0
 * ends periods inside start, and its inputs still carry its outputs of 2N
 * frames before. */
TEST_P(RigTwoCardsTest, EveryOutputIsHeardAndAPeriodInsideStartShiftsNothing)
{
  const size_t n = GetParam().Frames;
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  long inputs = 0, outputs = 0;
  ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
  ASSERT_EQ(outputs, 8);
  ASSERT_EQ(HostStreamCreate(&Stream, driver, Config(), (long)n), ASE_OK);
  for (ULONG card = 0; card < 2; card++)
    CardCaptureStart(RigSessionCardAt(&Session, card));
  uint64_t before = RigSessionPeriods(&Session);
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_GT(RigSessionPeriods(&Session), before) << "card 0 ended a period inside start";
  for (LONG i = 0; i < SWITCHES; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(driver->stop(), ASE_OK);

  for (size_t in = 0; in < 2; in++) {
    size_t first = 0;
    EXPECT_EQ(Misaligned(Stream.Recorded[in], in, 3 * n, Stream.Recorded[in].size(), n, &first), 0u)
        << "input " << in << ", first at frame " << first;
  }
  /* The host arms output ready in switch 0: its signal is heard from
   * the half of switch 1 on. */
  const size_t played = (SWITCHES - 3) * n;
  for (ULONG card = 0; card < 2; card++)
    for (unsigned k = 0; k < 4; k++)
      EXPECT_EQ(Unheard(RigSessionCardAt(&Session, card), CARD_OUT_1 + k, card * 4 + k, n, played), 0u)
          << "card " << card << " output " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RigTwoCardsTest,
                         ::testing::Values(StreamCase{256, true, CALLS_IN_SWITCH, 2},
                                           StreamCase{320, true, CALLS_IN_SWITCH, 2}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                           return "N" + std::to_string(info.param.Frames);
                         });

/* ---- Hosts that stop, release or dispose ---- */

const LONG INSIDE_SWITCH = 4;

struct InsideRecord {
  RigSession *Session;
  HostSequence Sequence;
  ASIOError Stopped, Started;
  HRESULT CanUnload;
};

typedef HRESULT(STDAPICALLTYPE *CanUnloadRoutine)(void);

HRESULT DriverCanUnloadNow(RigSession *Session)
{
  CanUnloadRoutine canUnload = reinterpret_cast<CanUnloadRoutine>(
      reinterpret_cast<void *>(GetProcAddress(Session->DriverModule, "DllCanUnloadNow")));
  return canUnload != NULL ? canUnload() : E_FAIL;
}

void ActInsideSwitch(HostStream *S, long, void *Context)
{
  InsideRecord *r = static_cast<InsideRecord *>(Context);
  if (HostStreamSwitchCount(S) != INSIDE_SWITCH || S->Driver == NULL)
    return;
  r->Stopped = S->Driver->stop();
  if (r->Sequence == STOP_START_INSIDE) {
    r->Started = S->Driver->start();
  } else {
    S->Driver->Release();
    S->Driver = NULL;
    S->Config.CallOutputReady = false;
  }
  r->CanUnload = DriverCanUnloadNow(r->Session);
}

class RigHostSequenceTest : public RigStreamTest {
protected:
  /* Periods until the stream has Count switches. */
  void PeriodsUntil(LONG Count)
  {
    while (HostStreamSwitchCount(&Stream) < Count && !HasFatalFailure())
      Period();
  }
};

/* Whatever the host did before, the run it starts then carries its
 * outputs back on its inputs 2N frames later from its third switch on,
 * and the switching thread that ran the host's stop finishes without
 * touching it. */
TEST_P(RigHostSequenceTest, TheNextRunStreamsAsTheFirst)
{
  const size_t n = GetParam().Frames;
  const HostSequence sequence = GetParam().Sequence;
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  InsideRecord inside = {&Session, sequence, 1, 1, E_FAIL};
  HostStreamConfig config = Config();
  if (sequence != DISPOSE_THEN_RATE) {
    config.Hook = ActInsideSwitch;
    config.HookContext = &inside;
  }
  ASSERT_EQ(HostStreamCreate(&Stream, driver, config, (long)n), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  PeriodsUntil(INSIDE_SWITCH);
  if (HasFatalFailure())
    return;
  /* The switch in which the host acts: the thread that runs it clears
   * no stall count after it, which may belong to the next run. */
  RigSessionNextPeriod(&Session);
  ASSERT_TRUE(HostStreamWaitSwitches(&Stream, INSIDE_SWITCH + 1, WAIT_MS));

  size_t from = 0;
  switch (sequence) {
  case STOP_START_INSIDE:
    EXPECT_EQ(inside.Stopped, ASE_OK);
    EXPECT_EQ(inside.Started, ASE_OK);
    /* The host stays armed: the new run is heard from its first half. */
    from = (INSIDE_SWITCH + 3) * n;
    break;
  case RELEASE_INSIDE:
    EXPECT_EQ(inside.Stopped, ASE_OK);
    EXPECT_EQ(inside.CanUnload, S_FALSE) << "the switching thread is still in the DLL";
    Driver = nullptr;
    Stream.Driver = NULL;
    HostStreamClose(&Stream);
    driver = Open();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(HostStreamCreate(&Stream, driver, Config(), (long)n), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    from = 3 * n;
    break;
  case PLAIN:
    FAIL() << "not a sequence of this test";
  case DISPOSE_THEN_RATE:
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(driver->setSampleRate(44100.0), ASE_OK);
    EXPECT_TRUE(Stream.RateChanges.empty()) << "no callback after dispose";
    EXPECT_EQ(Session.Status->SampleRate, 44100u);
    ASSERT_EQ(driver->setSampleRate((double)RATE), ASE_OK);
    Stream.Driver = NULL;
    HostStreamClose(&Stream);
    ASSERT_EQ(HostStreamCreate(&Stream, driver, Config(), (long)n), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    from = 3 * n;
    break;
  }
  const LONG switches = HostStreamSwitchCount(&Stream);
  for (LONG i = 0; i < SWITCHES - 4; i++)
    Period();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(HostStreamSwitchCount(&Stream), switches + SWITCHES - 4);
  for (size_t in = 0; in < 2; in++) {
    size_t first = 0;
    EXPECT_EQ(Misaligned(Stream.Recorded[in], in, from, Stream.Recorded[in].size(), n, &first), 0u)
        << "input " << in << ", first at frame " << first;
  }
}

std::string SequenceName(const ::testing::TestParamInfo<StreamCase> &Info)
{
  static const char *const names[] = {"Plain", "StopAndStartInsideTheSwitch", "ReleaseInsideTheSwitchThenANewDriver",
                                      "DisposeThenChangeTheRate"};
  return names[Info.param.Sequence];
}

INSTANTIATE_TEST_SUITE_P(Hosts, RigHostSequenceTest,
                         ::testing::Values(StreamCase{256, true, CALLS_IN_SWITCH, 1, STOP_START_INSIDE},
                                           StreamCase{256, true, CALLS_IN_SWITCH, 1, RELEASE_INSIDE},
                                           StreamCase{256, true, CALLS_IN_SWITCH, 1, DISPOSE_THEN_RATE}),
                         SequenceName);

} // namespace

namespace {

/* ---- A card that goes away under the stream ---- */

const LONG REMOVED_IN_SWITCH = 3;

/* Card 0 is surprise-removed from inside the host's switch, as when it is
 * pulled while the host fills its outputs. */
void RemoveCardInside(HostStream *S, long, void *Context)
{
  if (HostStreamSwitchCount(S) != REMOVED_IN_SWITCH)
    return;
  RigSession *session = static_cast<RigSession *>(Context);
  RigPnpSurpriseRemove(MachineCardDevice(session->Pc, session->MachineIndex[0]));
}

class RigRemovedCardTest : public RigStreamTest {};

/* The host finishes the switch in its buffer and the driver its work on
 * the status block, which stay mapped and say the card is gone; later
 * calls fail or do nothing, and the host stops, disposes and releases the
 * driver as usual. */
TEST_P(RigRemovedCardTest, TheHostSurvivesTheCardGoingAway)
{
  IASIO *driver = Open();
  ASSERT_NE(driver, nullptr);
  HostStreamConfig config = Config();
  config.Hook = RemoveCardInside;
  config.HookContext = &Session;
  ASSERT_EQ(HostStreamCreate(&Stream, driver, config, (long)GetParam().Frames), ASE_OK);
  ASSERT_EQ(driver->start(), ASE_OK);
  for (LONG i = 0; i < REMOVED_IN_SWITCH; i++) {
    Period();
    if (HasFatalFailure())
      return;
  }
  /* The switch in which the card goes. */
  LONG before = HostStreamSwitchCount(&Stream);
  RigSessionNextPeriod(&Session);
  ASSERT_TRUE(HostStreamWaitSwitches(&Stream, before + 1, WAIT_MS));
  WaitCleared(&Session);
  EXPECT_EQ(Session.Status->DeviceRemoved, 1u);
  uint64_t periods = RigSessionPeriods(&Session);
  /* No card, no more periods: four periods' time wakes no switch. */
  RigClockAdvance((LONGLONG)GetParam().Frames * 4 * 10000000 / RATE);
  EXPECT_EQ(RigSessionPeriods(&Session), periods);
  EXPECT_EQ(HostStreamSwitchCount(&Stream), before + 1);

  ASIOSamples position = {};
  ASIOTimeStamp stamp = {};
  driver->getSamplePosition(&position, &stamp);
  driver->outputReady();
  driver->stop();
  driver->disposeBuffers();
  Stream.Driver = NULL;
  HostStreamClose(&Stream);
  driver->Release();
  Driver = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RigRemovedCardTest, ::testing::Values(StreamCase{256, true, CALLS_IN_SWITCH}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                           return "N" + std::to_string(info.param.Frames);
                         });

} // namespace
