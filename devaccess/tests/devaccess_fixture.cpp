/*
 * devaccess_fixture.cpp - the fixture of the device access tests.
 */
#include "devaccess_fixture.h"

#include <string.h>

void FakeCardsTest::SetUp()
{
  FakeReset();
  memset(&List, 0, sizeof(List));
}

void FakeCardsTest::TearDown()
{
  CloseAllDevices(&List);
  FakeReset();
}

int FakeCardsTest::AddCard()
{
  FakeCardSetup setup;
  FakeDefaultCard(&setup);
  return FakeAddCard(&setup);
}

int FakeCardsTest::AddCard(const FakeCardSetup &Setup) { return FakeAddCard(&Setup); }

int FakeCardsTest::AddCardWithTags(const char *Product, const char *Edition)
{
  FakeCardSetup setup;
  FakeDefaultCard(&setup);
  memcpy(setup.ProductTag, Product, VK_TAG_BYTES);
  memcpy(setup.EditionTag, Edition, VK_TAG_BYTES);
  return FakeAddCard(&setup);
}

int FakeCardsTest::CardReceivingCommands()
{
  int before[FAKE_MAX_CARDS];
  for (int i = 0; i < FAKE_MAX_CARDS; i++)
    before[i] = FakeCountRequests(i, CMD_GROUP_MIXER, MIXER_UPDATE_METERS);
  UpdateMeters(&List);
  int receiver = -1;
  for (int i = 0; i < FAKE_MAX_CARDS; i++) {
    if (FakeCountRequests(i, CMD_GROUP_MIXER, MIXER_UPDATE_METERS) != before[i]) {
      EXPECT_EQ(receiver, -1) << "one command reached two cards";
      receiver = i;
    }
  }
  return receiver;
}
