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

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "command_block.h"
#include "vk_ioctl.h"
#include "controller/tests/protocol_machine.h"

/* What a request answered: the error code it failed with (0 when it
 * succeeded) and the bytes it returned. */
struct Reply {
    ULONG Error;
    ULONG Returned;
};

/* The error code of a request that ends with Status: 0 for success, else
 * the code the platform reports for the status. */
ULONG ErrorOf(LONG Status);

/* A zeroed block for Group and Command, as the device access library
 * builds one. */
CommandBlock Block(uint32_t Group, uint32_t Command);

bool SameBytes(const CommandBlock &A, const CommandBlock &B);

/* A caller address as the 8-byte fields carry it. */
inline uint64_t Field(const void *Pointer) { return (uint64_t)(uintptr_t)Pointer; }

/* Memory of this process below 4 GB, as a 32-bit caller's would be; NULL
 * when no such range is free. Freed with VirtualFree. */
void *AllocateBelow4G(SIZE_T Bytes);

/* Whether the bytes at Address may be read in this process now. */
bool Readable(const void *Address);

/* A second caller process of the rig: its own handles on the card. */
class OtherCaller {
public:
    OtherCaller();
    ~OtherCaller();
    bool Open();
    Reply Send(CommandBlock &Block);
    void Close();

private:
    struct RigUserProcess *Process = nullptr;
    ULONG64 Handle = 0;
};

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* A new handle on the first card that SetupAPI finds. */
    HANDLE OpenCard();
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
