/*
 * device_commands.h - one call per command of the controller's
 * device-control protocol.
 *
 * Each wrapper builds a zeroed CommandBlock on its stack with the group, the
 * command and its own input fields, sends it synchronously to the selected
 * card of the list and hands back what the controller wrote. Pointers and
 * handles travel in 8-byte fields, zero-extended in a 32-bit build.
 *
 * Results: a wrapper returns the success flag of the request, or the answer
 * field named in its comment. When the request fails, or the list has no
 * valid selection (Selected outside 0 to Count - 1, in which case nothing is
 * sent), every result is handed back as it was sent: FALSE, a result field
 * with the value the block held (0, but Run for the two start-stop commands,
 * whose Result shares its field), and in/out variables with the values they
 * had. No wrapper retries.
 */
#ifndef VK_DEVACCESS_DEVICE_COMMANDS_H
#define VK_DEVACCESS_DEVICE_COMMANDS_H

#include "devaccess/device_list.h"

#include "command_block.h"
#include "mixer_record.h"
#include "status_block.h"

/* The exchange under every wrapper: Block goes out as input and output of
 * one IOCTL_PANEL_COMMAND on Device. On success *Block holds the answer; on
 * failure it holds what was sent, whatever the request did to its buffer. */
BOOL ExchangeCommandBlock(HANDLE Device, CommandBlock *Block);

/* DEVICE_IDENTIFY on Device, with both tags sent as 0xFF bytes: TRUE when
 * the request succeeds and both tags come back equal to the given ones. */
BOOL IdentifyHandle(HANDLE Device, const char ProductTag[4], const char EditionTag[4]);

/* Group 1. Result: Param1C. */
uint32_t DeviceReservedQuery(DeviceList *List, uint32_t Param28, uint32_t Param18, uint32_t Param20, uint32_t Param24);
BOOL DeviceReservedSet(DeviceList *List, uint32_t Param28, uint32_t Param18, uint32_t Param1C, uint32_t Param20,
                       uint32_t Param24);

/* Group 2. An Event of NULL unregisters. */
BOOL SetAsioNotifyEvent(DeviceList *List, HANDLE Event);
BOOL SetAsioRate(DeviceList *List, uint32_t SampleRate);
/* Points one ASIO channel half at BufferAddress (NULL detaches); Stride 1. */
BOOL SetAsioBuffer(DeviceList *List, uint32_t Capture, uint32_t Channel, uint32_t Half, const void *BufferAddress);
/* Result: Result (the playback half). */
uint32_t StartStopAsioWide(DeviceList *List, uint32_t WideMask, uint32_t Run);
/* The controller writes the buffer's user address into *BufferVariable, an
 * 8-byte variable in both builds; BufferSize 0 frees the buffer. */
BOOL AllocAsioBuffer(DeviceList *List, uint64_t *BufferVariable, uint32_t BufferSize);
/* Param68 and Param60 are sent from the two variables and written back to
 * them. Result: the new value of *Param60. */
uint64_t AsioReserved6(DeviceList *List, uint32_t Param0C, uint64_t *Param68, uint64_t *Param60);
/* Result: Result (the playback half). */
uint32_t StartStopAsio(DeviceList *List, uint32_t OutputMask, uint32_t InputMask, uint32_t Run);
BOOL RunAsioEngines(DeviceList *List, uint32_t Run);
/* Result: Busy (sent as 0). */
uint32_t QueryAsioBusy(DeviceList *List);
BOOL AsioOutputReady(DeviceList *List, uint32_t ReadyHalf, uint32_t ReadyFlag);
/* Result: CounterValue. */
uint32_t ReadClearAsioCounter(DeviceList *List);

/* Group 3. */
BOOL ReadMixerState(DeviceList *List, MixerRecord *Record);
BOOL WriteMixerState(DeviceList *List, const MixerRecord *Record);
/* MapRequest 1 maps the status block, any other value undoes the mapping
 * named by the two variables. StatusMapping and StatusAddress are sent from
 * the variables and written back to them. Result: the new *StatusMapping. */
uint64_t MapStatusBlock(DeviceList *List, uint32_t MapRequest, uint64_t *StatusMapping, StatusBlock **StatusAddress);
BOOL SetLatency(DeviceList *List, uint32_t BufferFrames, uint32_t RefuseIfBusy);
/* Result: BufferFrames. */
uint32_t GetLatency(DeviceList *List);
BOOL UpdateMeters(DeviceList *List);
BOOL MixerReserved7(DeviceList *List, uint32_t Param30, uint32_t Param34, uint32_t Param38, uint32_t Param3C,
                    uint32_t Param40, uint32_t Param44);
/* An Event of NULL unregisters. */
BOOL SetMixerNotifyEvent(DeviceList *List, HANDLE Event);
BOOL MixerReserved9(DeviceList *List);
BOOL WriteSaveMixerState(DeviceList *List, const MixerRecord *Record);
/* Result: BusyClient. */
uint32_t GetBusyClient(DeviceList *List);
/* Result: Param50. */
uint32_t MixerReserved12(DeviceList *List, uint32_t Param54, uint32_t Param58, uint32_t Param5C);

#endif
