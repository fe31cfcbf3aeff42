/*
 * ksclient_test - the kernel-streaming client, linked with the bridge as
 * programs are, against the port class test drivers in the rig in this
 * process: it finds the filters by category, reads their pins and
 * topology, intersects, plays a ramp that the test miniport receives byte
 * for byte and records the ramp that it produces, all as user-mode
 * requests (METHOD_NEITHER, the caller's buffers reached through its
 * process) on handles the bridge gave out.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include "rig/bridge/rig_bridge.h"
#include "rig/hosts/ksclient/ks_client.h"
#include "rig/hosts/ksclient/tests/ksclient_rig.h"
#include "rig/portcls/tests/testdrv_pc.h"
#include "tests/support/test_bound.h"

#include <gtest/gtest.h>

namespace {

/* Longest a test lets a stream request take, in ticks of the miniport. */
const int MAX_TICKS = 200;

// A failed search is recorded as a test failure but does not stop the test, and the names come
// back in the order of the search. Callers compare whole vectors, so that order is checked too.
std::vector<std::wstring> NamesOf(const GUID &Category)
{
  std::vector<std::wstring> paths, names;
  EXPECT_EQ(KsFindFilters(Category, &paths), (DWORD)ERROR_SUCCESS);
  for (const std::wstring &p : paths)
    names.push_back(KsFilterName(p));
  return names;
}

// Returns the first path whose name matches exactly. When nothing matches, or the search itself
// fails, it returns an empty path without recording a failure, so the caller's own check has to
// notice it.
std::wstring PathOf(const GUID &Category, const wchar_t *Name)
{
  std::vector<std::wstring> paths;
  KsFindFilters(Category, &paths);
  for (const std::wstring &p : paths)
    if (KsFilterName(p) == Name)
      return p;
  return L"";
}

// Sample n is the number n, low byte first, so a lost, repeated or swapped byte shows in a
// comparison. Bytes 512 and 513 belong to sample 256 and are 00 and 01. The pattern repeats only
// after 65536 samples, or 131072 bytes.
std::vector<BYTE> Ramp(ULONG Bytes)
{
  std::vector<BYTE> data(Bytes);
  for (ULONG i = 0; i < Bytes; i++)
    data[i] = (BYTE)(i % 2 == 0 ? (i / 2) & 0xFF : (i / 2) >> 8);
  return data;
}

/* A stream request on a thread of its own, since it completes only as the
 * miniport's service takes its mappings. */
struct StreamJob {
  // The job and its Data belong to the test that starts the thread and must outlive it. The thread
  // writes Used and Error, so they may be read only once the thread has ended.
  HANDLE Pin;
  bool Read;
  std::vector<BYTE> *Data;
  // Set by reads only; a write leaves the value the test put there.
  ULONG Used;
  DWORD Error;
};

DWORD WINAPI RunStream(void *Context)
{
  StreamJob *job = static_cast<StreamJob *>(Context);
  if (job->Read)
    job->Error = KsReadStream(job->Pin, job->Data->data(), (ULONG)job->Data->size(), &job->Used);
  else
    job->Error = KsWriteStream(job->Pin, job->Data->data(), (ULONG)job->Data->size());
  return 0;
}

/* Runs the job, ticking the miniport until it has completed. */
void StreamAndTick(StreamJob *Job)
{
  vktest::WaitingFor waiting("a stream request of the client, with the miniport's services ticking");
  HANDLE thread = CreateThread(NULL, 0, RunStream, Job, 0, NULL);
  ASSERT_NE(thread, nullptr);
  int ticks = 0;
  // Each round polls, ticks once, then gives the request up to 5 ms to complete, so the loop ends
  // soon after completion. With 200 ticks the waits add up to about a second at most.
  while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT && ticks < MAX_TICKS) {
    ASSERT_TRUE(KsRigTick());
    ticks++;
    WaitForSingleObject(thread, 5);
  }
  // A request that completes on the very last tick still gets time to return. The result is kept
  // so that the handle can be closed before the assertion may leave the function.
  DWORD waited = WaitForSingleObject(thread, 2000);
  CloseHandle(thread);
  ASSERT_EQ(waited, (DWORD)WAIT_OBJECT_0) << "the stream request did not complete after " << ticks << " ticks";
}

class KsClientTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(KsRigBoot()); }
  void TearDown() override
  {
    // The bridge lets go of handles that a failed assertion left open before the rig under them
    // shuts down. For the test that already made this call itself, it runs a second time here.
    RigBridgeProcessExit();
    KsRigShutdown();
  }
};

TEST_F(KsClientTest, FindsTheFiltersByCategoryAndFollowsRenames)
{
  using Names = std::vector<std::wstring>;
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), (Names{L"TestWave1", L"TestTopo1"}));
  EXPECT_EQ(NamesOf(KSCATEGORY_RENDER), (Names{L"TestWave1"}));
  EXPECT_EQ(NamesOf(KSCATEGORY_CAPTURE), (Names{L"TestWave1"}));
  EXPECT_EQ(NamesOf(KSCATEGORY_TOPOLOGY), (Names{L"TestTopo1"}));
  // Taken before the rename, because afterwards the search no longer lists this name.
  std::wstring old = PathOf(KSCATEGORY_RENDER, L"TestWave1");
  ASSERT_TRUE(KsRigRename(5));
  EXPECT_EQ(NamesOf(KSCATEGORY_AUDIO), (Names{L"TestWave5", L"TestTopo5"}));
  HANDLE filter = NULL;
  EXPECT_NE(KsOpenFilter(old, &filter), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsOpenFilter(PathOf(KSCATEGORY_RENDER, L"TestWave5"), &filter), (DWORD)ERROR_SUCCESS);
  ULONG pins = 0;
  EXPECT_EQ(KsPinCount(filter, &pins), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(pins, 4u);
  KsClose(filter);
}

TEST_F(KsClientTest, ReadsPinsTopologyAndIntersection)
{
  HANDLE filter = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(KSCATEGORY_RENDER, L"TestWave1"), &filter), (DWORD)ERROR_SUCCESS);
  ULONG pins = 0;
  ASSERT_EQ(KsPinCount(filter, &pins), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(pins, 4u);
  // Pins 0 and 2 are the ones a client can stream on: data into the filter for render, out of it
  // for capture. Pins 1 and 3 take no client, which is why the checks below turn on whether p is
  // even.
  const KSPIN_DATAFLOW flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN};
  for (ULONG p = 0; p < pins; p++) {
    KsPinInfo info;
    ASSERT_EQ(KsReadPin(filter, p, &info), (DWORD)ERROR_SUCCESS) << "pin " << p;
    EXPECT_EQ(info.DataFlow, flows[p]) << "pin " << p;
    EXPECT_EQ(info.Communication, p % 2 == 0 ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(info.Instances.PossibleCount, p % 2 == 0 ? 1u : 0u);
    ASSERT_EQ(info.Ranges.size(), 1u);
    // Pin 3 has no client communication either, yet it is expected to report no connection; only
    // pin 1 leads to the topology filter.
    EXPECT_EQ(info.Connected, p == 1) << "pin " << p;
    if (p == 1) {
      EXPECT_EQ(info.ConnectedPath, PathOf(KSCATEGORY_AUDIO, L"TestTopo1"));
      EXPECT_EQ(info.ConnectedPin, 0u);
    }
  }
  KsTopology topology;
  ASSERT_EQ(KsReadTopology(filter, &topology), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(topology.Categories.size(), 3u);
  ASSERT_EQ(topology.Nodes.size(), 2u);
  EXPECT_TRUE(IsEqualGUID(topology.Nodes[0], KSNODETYPE_DAC));
  EXPECT_EQ(topology.Connections.size(), 4u);

  KsPinInfo render;
  ASSERT_EQ(KsReadPin(filter, 0, &render), (DWORD)ERROR_SUCCESS);
  std::vector<BYTE> format;
  // The pin's own first range is handed back as the request, so an answer must exist and must
  // carry the miniport's rate and channels.
  ASSERT_EQ(KsIntersect(filter, 0, reinterpret_cast<const KSDATARANGE *>(render.Ranges[0].data()), &format),
            (DWORD)ERROR_SUCCESS);
  // Checked with a fatal assertion because the cast below reads the whole structure out of these
  // bytes.
  ASSERT_EQ(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEX));
  const KSDATAFORMAT_WAVEFORMATEX *f = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX *>(format.data());
  EXPECT_EQ(f->WaveFormatEx.nSamplesPerSec, (DWORD)TDPC_RATE);
  EXPECT_EQ(f->WaveFormatEx.nChannels, TDPC_CHANNELS);
  KsClose(filter);
}

TEST_F(KsClientTest, PlaysARampThatTheMiniportReceivesByteForByte)
{
  HANDLE filter = NULL, pin = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(KSCATEGORY_RENDER, L"TestWave1"), &filter), (DWORD)ERROR_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(TDPC_RATE, TDPC_CHANNELS, TDPC_BITS);
  ASSERT_EQ(KsCreatePinWithFormat(filter, 0, &format.DataFormat, GENERIC_WRITE, &pin), (DWORD)ERROR_SUCCESS);
  HANDLE second = NULL;
  // Pin 0 allows one instance, as its PossibleCount of 1 says, and the first pin is still open.
  EXPECT_NE(KsCreatePinWithFormat(filter, 0, &format.DataFormat, GENERIC_WRITE, &second), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  // Starts as a different state from the expected one, so that the check passes only if the query
  // stored its answer.
  KSSTATE state = KSSTATE_STOP;
  EXPECT_EQ(KsGetState(pin, &state), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN);

  std::vector<BYTE> ramp = Ramp(10000);
  // Error starts as a failure, so a job whose thread never stored a result cannot pass for a
  // success.
  StreamJob job = {pin, false, &ramp, 0, ERROR_GEN_FAILURE};
  StreamAndTick(&job);
  EXPECT_EQ(job.Error, (DWORD)ERROR_SUCCESS);
  std::vector<unsigned char> received;
  ASSERT_TRUE(KsRigReceived(&received));
  EXPECT_EQ(received, ramp);
  KSAUDIO_POSITION position = {};
  ASSERT_EQ(KsGetPosition(pin, &position), (DWORD)ERROR_SUCCESS);
  // Positions count bytes: with the whole request played, both offsets stand at 10000.
  EXPECT_EQ(position.PlayOffset, ramp.size());
  EXPECT_EQ(position.WriteOffset, ramp.size());
  ASSERT_EQ(KsSetState(pin, KSSTATE_STOP), (DWORD)ERROR_SUCCESS);
  KsClose(pin);
  KsClose(filter);
  TdpcStats stats = {};
  // Asked only after the pin is closed, since the point is that closing it frees the miniport's
  // stream.
  ASSERT_TRUE(KsRigStats(&stats));
  EXPECT_EQ(stats.Streams, 0u);
}

TEST_F(KsClientTest, RecordsTheRampTheMiniportProduces)
{
  HANDLE filter = NULL, pin = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(KSCATEGORY_CAPTURE, L"TestWave1"), &filter), (DWORD)ERROR_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(TDPC_RATE, TDPC_CHANNELS, TDPC_BITS);
  ASSERT_EQ(KsCreatePinWithFormat(filter, 2, &format.DataFormat, GENERIC_READ, &pin), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  // The filler differs from nearly every byte of the ramp, so stretches that the recording leaves
  // unwritten fail the comparison.
  std::vector<BYTE> recorded(7000, 0xEE);
  StreamJob job = {pin, true, &recorded, 0, ERROR_GEN_FAILURE};
  StreamAndTick(&job);
  EXPECT_EQ(job.Error, (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(job.Used, recorded.size());
  EXPECT_EQ(recorded, Ramp((ULONG)recorded.size()));
  KSAUDIO_POSITION position = {};
  ASSERT_EQ(KsGetPosition(pin, &position), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(position.PlayOffset, recorded.size());
  // Closed while still running, without the change to KSSTATE_STOP that the playing test makes
  // first.
  KsClose(pin);
  KsClose(filter);
}

TEST_F(KsClientTest, AnExitingProgramsPendingRequestIsCancelled)
{
  HANDLE filter = NULL, pin = NULL;
  ASSERT_EQ(KsOpenFilter(PathOf(KSCATEGORY_RENDER, L"TestWave1"), &filter), (DWORD)ERROR_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(TDPC_RATE, TDPC_CHANNELS, TDPC_BITS);
  ASSERT_EQ(KsCreatePinWithFormat(filter, 0, &format.DataFormat, GENERIC_WRITE, &pin), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(KsSetState(pin, KSSTATE_RUN), (DWORD)ERROR_SUCCESS);
  /* A request whose last mapping the miniport keeps: it stays with the
   * driver. */
  std::vector<BYTE> ramp = Ramp(4000);
  // Error starts as success here, so the abort code checked at the end can only come from the
  // thread.
  StreamJob job = {pin, false, &ramp, 0, ERROR_SUCCESS};
  // StreamAndTick does not fit this case: it ticks until the request completes, while here exactly
  // one tick must leave it pending.
  HANDLE thread = CreateThread(NULL, 0, RunStream, &job, 0, NULL);
  ASSERT_NE(thread, nullptr);
  KSAUDIO_POSITION position = {};
  {
    vktest::WaitingFor waiting("the request to be queued at the pin");
    // WriteOffset reaching 4000 shows that the whole request is queued. Ticking earlier could find
    // nothing to take.
    ASSERT_TRUE(vktest::Eventually(
        [&] { return KsGetPosition(pin, &position) == ERROR_SUCCESS && position.WriteOffset == ramp.size(); }, 5000));
  }
  /* The miniport takes its mappings and keeps the last one in hand. */
  ASSERT_TRUE(KsRigTick());
  TdpcStats stats = {};
  ASSERT_TRUE(KsRigStats(&stats));
  // All 4000 bytes have been received although the request has not completed, so what follows
  // cancels a request that is held, not one still waiting for service.
  ASSERT_EQ(stats.Received, ramp.size());
  /* The program's end cancels it (what the miniport holds is revoked) and
   * closes what it left open. */
  RigBridgeProcessExit();
  vktest::WaitingFor waiting("the cancelled request to come back");
  // The thread uses job and ramp, which live on this stack, so it has to end before the test
  // returns.
  EXPECT_EQ(WaitForSingleObject(thread, 5000), (DWORD)WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(job.Error, (DWORD)ERROR_OPERATION_ABORTED);
  ASSERT_TRUE(KsRigStats(&stats));
  // One mapping was still in hand, so one is revoked. No stream is left although the test never
  // closes the pin or the filter itself.
  EXPECT_EQ(stats.Revoked, 1u);
  EXPECT_EQ(stats.Streams, 0u);
}

} // namespace
