/*
 * protocol_direct_test.cpp - the direct calls that reach what the panel
 * sees: the master volume (the first level request after the start is
 * dropped; the record is applied and stored, and the panel's event set)
 * and the rate-only format request, which changes the rate and announces
 * it to the WDM driver's control device.
 */
#include "controller/tests/protocol_test.h"

#include "controller_interface.h"
#include "rig/card/card.h"

#include <string.h>

namespace {

class DirectTest : public ProtocolTest {
protected:
  void SetUp() override
  {
    ProtocolTest::SetUp();
    Panel = CreateEventW(NULL, FALSE, FALSE, NULL);
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT);
    b.MixerEvent = Field(Panel);
    ASSERT_EQ(Send(b).Error, 0u);
  }
  void TearDown() override
  {
    CommandBlock b = Block(CMD_GROUP_MIXER, MIXER_SET_NOTIFY_EVENT);
    Send(b);
    CloseHandle(Panel);
    ProtocolTest::TearDown();
  }

  void Volume(uint32_t Ignore, uint32_t Mode, uint32_t Left, uint32_t Right)
  {
    CtlVolumeParams p = {Ignore, Mode, Left, Right};
    ASSERT_TRUE(ProtocolDirectCall(CTLIF_SET_VOLUME, &p));
  }
  bool PanelSet() { return WaitForSingleObject(Panel, 0) == WAIT_OBJECT_0; }
  MixerRecord Stored() { return View().Stored; }

  HANDLE Panel = NULL;
};

TEST_F(DirectTest, TheFirstLevelRequestIsDroppedAndTheNextAppliedStoredAndAnnouncedToThePanel)
{
  MixerRecord before = Stored();
  Volume(0, 0, 8, 16);
  EXPECT_EQ(Stored().MasterLevelL, before.MasterLevelL) << "dropped";
  EXPECT_EQ(Stored().MasterLevelR, before.MasterLevelR);
  EXPECT_FALSE(PanelSet());

  Volume(0, 0, 8, 16);
  EXPECT_EQ(Stored().MasterLevelL, 48);
  EXPECT_EQ(Stored().MasterLevelR, 96);
  EXPECT_TRUE(PanelSet());
  MixerRecord saved;
  ASSERT_TRUE(ProtocolSavedRecord(&saved));
  EXPECT_EQ(saved.MasterLevelL, 48);
  EXPECT_EQ(saved.MasterLevelR, 96);

  /* Levels 0 to 16 give 0 to 96 in steps of 6. */
  for (uint32_t level = 0; level <= 16; level++) {
    Volume(0, 0, level, 16 - level);
    EXPECT_EQ(Stored().MasterLevelL, (int32_t)(6 * level)) << level;
    EXPECT_EQ(Stored().MasterLevelR, (int32_t)(6 * (16 - level))) << level;
    EXPECT_TRUE(PanelSet()) << level;
  }
}

TEST_F(DirectTest, TheMuteReprogramsBothOutputGroups)
{
  size_t writes12 = CardCodecLogCount(ProtocolCard(), CARD_CODEC_12);
  size_t writes34 = CardCodecLogCount(ProtocolCard(), CARD_CODEC_34);
  Volume(0, 1, 1, 0);
  EXPECT_EQ(Stored().MasterMute, 1);
  EXPECT_GT(CardCodecLogCount(ProtocolCard(), CARD_CODEC_12), writes12);
  EXPECT_GT(CardCodecLogCount(ProtocolCard(), CARD_CODEC_34), writes34);
  EXPECT_TRUE(PanelSet());
  Volume(0, 1, 0, 0);
  EXPECT_EQ(Stored().MasterMute, 0);
  EXPECT_TRUE(PanelSet());
}

TEST_F(DirectTest, IgnoredAndUnknownModesChangeNothing)
{
  Volume(0, 0, 0, 0); /* the dropped first request */
  MixerRecord before = Stored();
  Volume(1, 0, 4, 4);
  Volume(1, 1, 1, 1);
  MixerRecord now = Stored();
  EXPECT_EQ(memcmp(&before, &now, sizeof(before)), 0);
  EXPECT_FALSE(PanelSet());
  Volume(0, 2, 4, 4);
  now = Stored();
  EXPECT_EQ(memcmp(&before, &now, sizeof(before)), 0);
  /* The first-request drop is spent only by a level request. */
  Volume(0, 0, 4, 4);
  EXPECT_EQ(Stored().MasterLevelL, 24);
}

TEST_F(DirectTest, OnlyARateOnlyFormatChangesTheRateAndItIsAnnounced)
{
  ASSERT_NE(View().ClockRate, 48000u);
  size_t announced = ProtocolWdmRates().size();
  CtlFormatParams stream = {0, 48000, 2, 32, 0, -1};
  ASSERT_TRUE(ProtocolDirectCall(CTLIF_SET_FORMAT, &stream));
  EXPECT_EQ(stream.Status, 0);
  EXPECT_NE(View().ClockRate, 48000u);
  EXPECT_EQ(ProtocolWdmRates().size(), announced);

  CtlFormatParams rate = {0, 48000, 0, 0, 0, -1};
  ASSERT_TRUE(ProtocolDirectCall(CTLIF_SET_FORMAT, &rate));
  EXPECT_EQ(rate.Status, 0);
  EXPECT_EQ(View().ClockRate, 48000u);
  ASSERT_EQ(ProtocolWdmRates().size(), announced + 1);
  EXPECT_EQ(ProtocolWdmRates().back(), 48000u);

  CtlFormatParams refused = {0, 192000, 0, 0, 0, -1};
  ASSERT_TRUE(ProtocolDirectCall(CTLIF_SET_FORMAT, &refused));
  EXPECT_EQ(refused.Status, 0) << "success also when the clock refuses";
  EXPECT_EQ(View().ClockRate, 48000u);
}

} // namespace
