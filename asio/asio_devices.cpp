/*
 * asio_devices.cpp - the cards as the open driver object holds them: the
 * process-wide list, card 0's mapped status block, and the commands that
 * go to every card or to the selected one.
 */
#include "asio/asio_driver.h"

#include "devaccess/device_commands.h"

DeviceList *g_deviceList;
StatusBlock *g_statusBlock;
uint64_t g_statusMapping;
int32_t g_blockFrames;

static void DropDeviceList(void)
{
  CloseAllDevices(g_deviceList);
  DeleteDeviceList(g_deviceList);
  g_deviceList = NULL;
}

/* The cards are opened only while no other client holds the ASIO path of
 * card 0, and kept only together with card 0's status block. */
int OpenDevices(void)
{
  g_deviceList = CreateDeviceList();
  if (g_deviceList == NULL)
    return 0;
  if (EnsureOpen(g_deviceList) == 0) {
    DropDeviceList();
    return 0;
  }
  SelectDevice(g_deviceList, 0);
  if (QueryAsioBusy(g_deviceList) != 0) {
    DropDeviceList();
    return 0;
  }
  uint64_t mapping = 0;
  StatusBlock *status = NULL;
  MapStatusBlock(g_deviceList, MAP_REQUEST_MAP, &mapping, &status);
  if (status == NULL) {
    DropDeviceList();
    return 0;
  }
  g_statusMapping = mapping;
  g_statusBlock = status;
  return 1;
}

/* The unmap goes to card 0, through which the block was mapped. */
void CloseDevices(void)
{
  if (g_deviceList == NULL)
    return;
  if (g_statusBlock != NULL) {
    SelectDevice(g_deviceList, 0);
    MapStatusBlock(g_deviceList, MAP_REQUEST_UNMAP, &g_statusMapping, &g_statusBlock);
  }
  g_statusMapping = 0;
  g_statusBlock = NULL;
  DropDeviceList();
}

int32_t GetCardCount(void) { return g_deviceList != NULL ? g_deviceList->Count : 0; }

uint32_t GetStatusRate(void) { return g_statusBlock != NULL ? g_statusBlock->SampleRate : 0; }

int32_t GetBlockFrames(void)
{
  SelectDevice(g_deviceList, 0);
  return (int32_t)GetLatency(g_deviceList);
}

/* Every card gets the request, also after one has failed. */
int SetRateAllDevices(uint32_t Rate)
{
  int allDone = 1;
  for (int32_t card = 0; card < GetCardCount(); card++) {
    SelectDevice(g_deviceList, card);
    if (!SetAsioRate(g_deviceList, Rate))
      allDone = 0;
  }
  return allDone;
}

/* With several cards the switch follows card 0's period, which alone
 * sets the event; the other cards are taken to run in step with it (one
 * clock for all), so each gets the half of card 0's switch. */
BOOL SendOutputReady(uint32_t Cards, uint32_t Half, uint32_t Flag)
{
  BOOL allDone = TRUE;
  for (int32_t card = 0; card < GetCardCount() && card < 32; card++) {
    if ((Cards >> card & 1) == 0)
      continue;
    SelectDevice(g_deviceList, card);
    if (!AsioOutputReady(g_deviceList, Half, Flag))
      allDone = FALSE;
  }
  return allDone;
}
