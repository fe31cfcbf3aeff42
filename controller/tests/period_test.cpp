/*
 * period_test.cpp - the shared expectations of the period engine's tests.
 */
#include "controller/tests/period_test.h"

::testing::AssertionResult PeriodTest::OutputIs(ULONG Output, const std::function<int32_t(uint64_t)> &Expected,
                                                uint64_t From)
{
  // Expected receives absolute engine frames. OutputAt gives 0 for frames before the capture
  // began, so a From below that point compares Expected with 0 there.
  uint64_t end = Rig.CaptureEnd();
  uint64_t checked = 0;
  for (uint64_t f = From; f < end; f++) {
    int32_t got = Rig.OutputAt(Output, f), want = Expected(f);
    if (got != want)
      return ::testing::AssertionFailure() << "output " << Output << " at engine frame " << f << " (period " << f / N()
                                           << "): " << std::hex << got << ", expected " << want;
    checked++;
  }
  // With From at or past the end the loop never runs, and without this check the comparison would
  // pass having compared nothing.
  if (checked == 0)
    return ::testing::AssertionFailure() << "nothing captured on output " << Output;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PeriodTest::RecordedIs(const WdmStream &Stream, ULONG Index,
                                                  const std::function<int32_t(uint64_t)> &Expected)
{
  if (Stream.Deliveries.empty())
    return ::testing::AssertionFailure() << "nothing delivered";
  for (const WdmStream::Delivery &d : Stream.Deliveries) {
    const std::vector<int32_t> &samples = d.Channels[Index];
    for (size_t f = 0; f < samples.size(); f++) {
      // The period number is turned back into the first frame of the recorded half: period 3 at N
      // = 48 covers frames 96 to 143. N must not have changed since the delivery.
      uint64_t frame = (d.Period - 1) * N() + f;
      if (samples[f] != Expected(frame))
        return ::testing::AssertionFailure() << "channel " << Index << " of period " << d.Period << ", sample " << f
                                             << ": " << std::hex << samples[f] << ", expected " << Expected(frame);
    }
  }
  return ::testing::AssertionSuccess();
}
