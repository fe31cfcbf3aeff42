/*
 * protocol_test.h - the device-control protocol as a user-mode program
 * speaks it: the program finds the card through SetupAPI, opens it and
 * sends 128-byte command blocks with DeviceIoControl, with the platform's
 * own function names; the bridge carries them to the controller driver on
 * the rig in this process. A second caller process, for the rules that
 * tell processes apart, talks to the rig's caller interface directly.
 */
#ifndef VK_CONTROLLER_TESTS_PROTOCOL_TEST_H
#define VK_CONTROLLER_TESTS_PROTOCOL_TEST_H

#include "controller/tests/protocol_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/tests/protocol_machine.h"

/* A second caller process of the rig: its own handles on the card. */
class OtherCaller {
public:
  OtherCaller();
  ~OtherCaller();
  bool Open();
  Reply Send(CommandBlock &Block);
  void Close();
  /* The process ends with its handle still open, as a killed program's:
   * the handle is cleaned up and closed by the exit. */
  void Exit();

private:
  struct RigUserProcess *Process = nullptr;
  ULONG64 Handle = 0;
};

class ProtocolTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  /* A new handle on the card that SetupAPI finds at Index (the first by
   * default). */
  HANDLE OpenCard(DWORD Index = 0);
  /* Sends Block on Device (the fixture's handle by default) as both
   * input and output, 128 bytes each way unless told otherwise. */
  Reply Send(CommandBlock &Block, HANDLE Device = INVALID_HANDLE_VALUE, ULONG InputBytes = COMMAND_BLOCK_BYTES,
             ULONG OutputBytes = COMMAND_BLOCK_BYTES, ULONG Code = IOCTL_PANEL_COMMAND);

  ControllerView View();

  /* Commands the tests use for their set-up. */
  Reply Map(uint64_t *Mapping, uint64_t *Address, HANDLE Device = INVALID_HANDLE_VALUE);
  Reply Unmap(uint64_t Mapping, uint64_t Address, HANDLE Device = INVALID_HANDLE_VALUE);
  Reply Alloc(ULONG Size, uint64_t *Variable, HANDLE Device = INVALID_HANDLE_VALUE);
  Reply StartStop(ULONG OutputMask, ULONG InputMask, ULONG Run);
  ULONG QueryBusy();

  HANDLE Card = INVALID_HANDLE_VALUE;
};

#endif
