/*
 * devaccess_fixture.h - the fixture of the device access tests: a fresh
 * fake platform per test, a list that the test enumerates, and helpers to
 * add fake cards and to find which card a selection sends to.
 */
#ifndef VK_DEVACCESS_TESTS_FIXTURE_H
#define VK_DEVACCESS_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include "devaccess/device_commands.h"
#include "devaccess/device_list.h"
#include "fake_platform.h"

class FakeCardsTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  /* A card of the controller's class with the system's tags. */
  int AddCard();
  int AddCard(const FakeCardSetup &Setup);
  /* A controller card that answers other tags. */
  int AddCardWithTags(const char *Product, const char *Edition);

  /* Sends one harmless command to the current selection and returns the
   * index of the fake card that received it, or -1. */
  int CardReceivingCommands();

  DeviceList List;
};

#endif
