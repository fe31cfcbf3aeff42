/*
 * layout_check.cpp - compile-time checks of every shared layout and code.
 *
 * Built in all three trees: kernel code (VK_KERNEL_CODE, after ddk.h) and
 * 64-bit and 32-bit user mode (after windows.h), each including the headers
 * the way its own sources do. The blocks that cross to user mode must come
 * out the same in every tree; the records between the two drivers follow
 * the pointer size, and both widths are checked. Each offset is written out
 * here as a number, so that a field moved in a header breaks the build.
 */
#ifdef VK_KERNEL_CODE
#include "ddk.h"
#else
#include <windows.h>
#endif

#include "command_block.h"
#include "controller_interface.h"
#include "mixer_record.h"
#include "status_block.h"
#include "vk_clients.h"
#include "vk_ids.h"
#include "vk_install.h"
#include "vk_ioctl.h"
#include "vk_rates.h"

#include <stddef.h>

#define CHECK_OFFSET(type, field, offset)                                                                              \
  static_assert(offsetof(type, field) == (offset), #type "." #field " lies at " #offset)
#define CHECK_SIZE(type, size)   static_assert(sizeof(type) == (size), "sizeof(" #type ") is " #size)
#define CHECK_VALUE(name, value) static_assert((name) == (value), #name " is " #value)

/* Control codes. */
CHECK_VALUE(IOCTL_PANEL_COMMAND, 0x2A3BB8);
CHECK_VALUE(IOCTL_WDM_COMMAND, 0x2A3BA8);
CHECK_SIZE(WdmRateCommand, 4);
CHECK_OFFSET(WdmRateCommand, SampleRate, 0x00);

/* Protocol numbers. */
CHECK_VALUE(CMD_GROUP_DEVICE, 1);
CHECK_VALUE(CMD_GROUP_ASIO, 2);
CHECK_VALUE(CMD_GROUP_MIXER, 3);
CHECK_VALUE(DEVICE_IDENTIFY, 1);
CHECK_VALUE(DEVICE_RESERVED_QUERY, 4);
CHECK_VALUE(DEVICE_RESERVED_SET, 5);
CHECK_VALUE(DEVICE_REMOVE_ENDPOINTS, 6);
CHECK_VALUE(DEVICE_INSTALL_ENDPOINTS, 7);
CHECK_VALUE(ASIO_SET_NOTIFY_EVENT, 1);
CHECK_VALUE(ASIO_SET_RATE, 2);
CHECK_VALUE(ASIO_SET_BUFFER, 3);
CHECK_VALUE(ASIO_START_STOP_WIDE, 4);
CHECK_VALUE(ASIO_ALLOC_BUFFER, 5);
CHECK_VALUE(ASIO_RESERVED_6, 6);
CHECK_VALUE(ASIO_START_STOP, 7);
CHECK_VALUE(ASIO_ENGINES_RUN, 8);
CHECK_VALUE(ASIO_QUERY_BUSY, 9);
CHECK_VALUE(ASIO_OUTPUT_READY, 10);
CHECK_VALUE(ASIO_READ_CLEAR_COUNTER, 11);
CHECK_VALUE(MIXER_READ_STATE, 1);
CHECK_VALUE(MIXER_WRITE_STATE, 2);
CHECK_VALUE(MIXER_MAP_STATUS, 3);
CHECK_VALUE(MIXER_SET_LATENCY, 4);
CHECK_VALUE(MIXER_GET_LATENCY, 5);
CHECK_VALUE(MIXER_UPDATE_METERS, 6);
CHECK_VALUE(MIXER_RESERVED_7, 7);
CHECK_VALUE(MIXER_SET_NOTIFY_EVENT, 8);
CHECK_VALUE(MIXER_RESERVED_9, 9);
CHECK_VALUE(MIXER_WRITE_SAVE_STATE, 10);
CHECK_VALUE(MIXER_GET_BUSY_CLIENT, 11);
CHECK_VALUE(MIXER_RESERVED_12, 12);
CHECK_VALUE(MIXER_READ_EEPROM, 13);
CHECK_VALUE(MAP_REQUEST_MAP, 1);
static_assert(sizeof(VK_PRODUCT_TAG) == VK_TAG_BYTES + 1, "product tag is 4 bytes");
static_assert(sizeof(VK_EDITION_TAG) == VK_TAG_BYTES + 1, "edition tag is 4 bytes");

/* CommandBlock: 128 bytes, the same in every tree. */
CHECK_SIZE(CommandBlock, 128);
CHECK_VALUE(COMMAND_BLOCK_BYTES, 128);
CHECK_OFFSET(CommandBlock, Group, 0x00);
CHECK_OFFSET(CommandBlock, Reserved, 0x04);
CHECK_OFFSET(CommandBlock, Command, 0x08);
CHECK_OFFSET(CommandBlock, ProductTag, 0x0C);
CHECK_OFFSET(CommandBlock, MapRequest, 0x0C);
CHECK_OFFSET(CommandBlock, Param0C, 0x0C);
CHECK_OFFSET(CommandBlock, EditionTag, 0x10);
CHECK_OFFSET(CommandBlock, AsioEvent, 0x10);
CHECK_OFFSET(CommandBlock, RecordAddress, 0x10);
CHECK_OFFSET(CommandBlock, StatusAddress, 0x18);
CHECK_OFFSET(CommandBlock, Param18, 0x18);
CHECK_OFFSET(CommandBlock, Param1C, 0x1C);
CHECK_OFFSET(CommandBlock, StatusMapping, 0x20);
CHECK_OFFSET(CommandBlock, SampleRate, 0x20);
CHECK_OFFSET(CommandBlock, Param20, 0x20);
CHECK_OFFSET(CommandBlock, Capture, 0x24);
CHECK_OFFSET(CommandBlock, Param24, 0x24);
CHECK_OFFSET(CommandBlock, Channel, 0x28);
CHECK_OFFSET(CommandBlock, BufferFrames, 0x28);
CHECK_OFFSET(CommandBlock, Param28, 0x28);
CHECK_OFFSET(CommandBlock, Half, 0x2C);
CHECK_OFFSET(CommandBlock, RefuseIfBusy, 0x2C);
CHECK_OFFSET(CommandBlock, EndpointRate, 0x2C);
CHECK_OFFSET(CommandBlock, BufferAddress, 0x30);
CHECK_OFFSET(CommandBlock, Param30, 0x30);
CHECK_OFFSET(CommandBlock, Param34, 0x34);
CHECK_OFFSET(CommandBlock, Stride, 0x38);
CHECK_OFFSET(CommandBlock, Param38, 0x38);
CHECK_OFFSET(CommandBlock, WideMask, 0x3C);
CHECK_OFFSET(CommandBlock, Param3C, 0x3C);
CHECK_OFFSET(CommandBlock, Run, 0x40);
CHECK_OFFSET(CommandBlock, Result, 0x40);
CHECK_OFFSET(CommandBlock, Busy, 0x40);
CHECK_OFFSET(CommandBlock, CounterValue, 0x40);
CHECK_OFFSET(CommandBlock, Param40, 0x40);
CHECK_OFFSET(CommandBlock, BufferSize, 0x44);
CHECK_OFFSET(CommandBlock, Param44, 0x44);
CHECK_OFFSET(CommandBlock, BufferPointer, 0x48);
CHECK_OFFSET(CommandBlock, MixerEvent, 0x48);
CHECK_OFFSET(CommandBlock, BusyClient, 0x50);
CHECK_OFFSET(CommandBlock, EepromData, 0x50);
CHECK_OFFSET(CommandBlock, Param50, 0x50);
CHECK_OFFSET(CommandBlock, Param54, 0x54);
CHECK_OFFSET(CommandBlock, OutputMask, 0x58);
CHECK_OFFSET(CommandBlock, EepromAddress, 0x58);
CHECK_OFFSET(CommandBlock, Param58, 0x58);
CHECK_OFFSET(CommandBlock, InputMask, 0x5C);
CHECK_OFFSET(CommandBlock, Param5C, 0x5C);
CHECK_OFFSET(CommandBlock, Param60, 0x60);
CHECK_OFFSET(CommandBlock, Param68, 0x68);
CHECK_OFFSET(CommandBlock, ReadyHalf, 0x70);
CHECK_OFFSET(CommandBlock, ReadyFlag, 0x74);
CHECK_OFFSET(CommandBlock, Reserved78, 0x78);
/* The 8-byte fields are whole 8-byte fields in a 32-bit build too. */
static_assert(sizeof(((CommandBlock *)0)->AsioEvent) == 8, "handles travel in 8 bytes");
static_assert(sizeof(((CommandBlock *)0)->StatusAddress) == 8, "addresses travel in 8 bytes");
static_assert(sizeof(((CommandBlock *)0)->StatusMapping) == 8, "mappings travel in 8 bytes");
static_assert(sizeof(((CommandBlock *)0)->BufferAddress) == 8, "addresses travel in 8 bytes");
static_assert(sizeof(((CommandBlock *)0)->BufferPointer) == 8, "addresses travel in 8 bytes");
static_assert(sizeof(((CommandBlock *)0)->ProductTag) == 4, "tags are 4 bytes");
static_assert(sizeof(((CommandBlock *)0)->EditionTag) == 4, "tags are 4 bytes");

/* StatusBlock: 0x180 bytes, the same in every tree. */
CHECK_SIZE(StatusBlock, 0x180);
CHECK_VALUE(STATUS_BLOCK_BYTES, 0x180);
CHECK_OFFSET(StatusBlock, BufferFrames, 0x00);
CHECK_OFFSET(StatusBlock, ChannelsPerRegion, 0x04);
CHECK_OFFSET(StatusBlock, RegionBytes, 0x08);
CHECK_OFFSET(StatusBlock, RegionBytesCopy, 0x0C);
CHECK_OFFSET(StatusBlock, PlaybackHalf, 0x10);
CHECK_OFFSET(StatusBlock, Reserved14, 0x14);
CHECK_OFFSET(StatusBlock, Reserved18, 0x18);
CHECK_OFFSET(StatusBlock, SampleRate, 0x1C);
CHECK_OFFSET(StatusBlock, Reserved20, 0x20);
CHECK_OFFSET(StatusBlock, DeviceRemoved, 0x24);
CHECK_OFFSET(StatusBlock, SpuriousInterrupts, 0x28);
CHECK_OFFSET(StatusBlock, AsioStallCount, 0x2C);
CHECK_OFFSET(StatusBlock, MidiLastSent, 0x30);
CHECK_OFFSET(StatusBlock, MidiLastReceived, 0x34);
CHECK_OFFSET(StatusBlock, Reserved38, 0x38);
CHECK_OFFSET(StatusBlock, Reserved3C, 0x3C);
CHECK_OFFSET(StatusBlock, LastWdmDevice, 0x40);
CHECK_OFFSET(StatusBlock, Reserved44, 0x44);
CHECK_OFFSET(StatusBlock, SoftwareMonitor, 0x48);
CHECK_OFFSET(StatusBlock, DigitalInRate, 0x4C);
CHECK_OFFSET(StatusBlock, DigitalInProfessional, 0x50);
CHECK_OFFSET(StatusBlock, MultichannelDigitalAttached, 0x54);
CHECK_OFFSET(StatusBlock, SelfAddress, 0x58);
CHECK_OFFSET(StatusBlock, Meters, 0x60);
CHECK_OFFSET(StatusBlock, Meters[7], 0x7C);
CHECK_OFFSET(StatusBlock, Reserved80, 0x80);
static_assert(sizeof(((StatusBlock *)0)->SelfAddress) == 8, "SelfAddress is 8 bytes");
static_assert(sizeof(((StatusBlock *)0)->Meters) == 32, "eight 32-bit meters");
static_assert(sizeof(((StatusBlock *)0)->Reserved80) == 256, "256 reserved bytes");

/* MixerRecord: 540 bytes of 135 32-bit integers, the same in every tree. */
CHECK_VALUE(CLIENT_MME, 0);
CHECK_VALUE(CLIENT_WDM, 1);
CHECK_VALUE(CLIENT_ASIO, 2);
CHECK_VALUE(CLIENT_INPUT, 3);
CHECK_SIZE(MixerRecord, 540);
CHECK_VALUE(MIXER_RECORD_BYTES, 540);
CHECK_VALUE(MIXER_RECORD_INTEGERS * 4, 540);
CHECK_SIZE(LinkEntry, 24);
CHECK_SIZE(LinkTable, 384);
CHECK_OFFSET(LinkEntry, Active, 0);
CHECK_OFFSET(LinkEntry, FanIn, 4);
CHECK_OFFSET(LinkEntry, TargetColumn, 8);
CHECK_OFFSET(LinkEntry, TargetSide, 12);
CHECK_OFFSET(LinkEntry, TargetPin, 16);
CHECK_OFFSET(LinkEntry, OutMute, 20);
CHECK_OFFSET(MixerRecord, Input12Mute, 0x00);
CHECK_OFFSET(MixerRecord, Input12LevelL, 0x04);
CHECK_OFFSET(MixerRecord, Input12LevelR, 0x08);
CHECK_OFFSET(MixerRecord, Input34Mute, 0x0C);
CHECK_OFFSET(MixerRecord, Input34LevelL, 0x10);
CHECK_OFFSET(MixerRecord, Input34LevelR, 0x14);
CHECK_OFFSET(MixerRecord, Output12Mute, 0x18);
CHECK_OFFSET(MixerRecord, Output12LevelL, 0x1C);
CHECK_OFFSET(MixerRecord, Output12LevelR, 0x20);
CHECK_OFFSET(MixerRecord, Output34Mute, 0x24);
CHECK_OFFSET(MixerRecord, Output34LevelL, 0x28);
CHECK_OFFSET(MixerRecord, Output34LevelR, 0x2C);
CHECK_OFFSET(MixerRecord, MasterMute, 0x30);
CHECK_OFFSET(MixerRecord, MasterLevelL, 0x34);
CHECK_OFFSET(MixerRecord, MasterLevelR, 0x38);
CHECK_OFFSET(MixerRecord, Mix12Mute, 0x3C);
CHECK_OFFSET(MixerRecord, Mix12LevelL, 0x40);
CHECK_OFFSET(MixerRecord, Mix12LevelR, 0x44);
CHECK_OFFSET(MixerRecord, Mix34Mute, 0x48);
CHECK_OFFSET(MixerRecord, Mix34LevelL, 0x4C);
CHECK_OFFSET(MixerRecord, Mix34LevelR, 0x50);
CHECK_OFFSET(MixerRecord, Monitor12, 0x54);
CHECK_OFFSET(MixerRecord, Monitor34, 0x58);
CHECK_OFFSET(MixerRecord, Input12Gain, 0x5C);
CHECK_OFFSET(MixerRecord, Input34Gain, 0x60);
CHECK_OFFSET(MixerRecord, Input12Source, 0x64);
CHECK_OFFSET(MixerRecord, Input34Source, 0x68);
CHECK_OFFSET(MixerRecord, DigitalOutSource, 0x6C);
CHECK_OFFSET(MixerRecord, DigitalOutProfessional, 0x70);
CHECK_OFFSET(MixerRecord, DigitalInLoopback, 0x74);
CHECK_OFFSET(MixerRecord, DigitalInProfessional, 0x78);
CHECK_OFFSET(MixerRecord, DigitalInRate, 0x7C);
CHECK_OFFSET(MixerRecord, SampleRate, 0x80);
CHECK_OFFSET(MixerRecord, BufferFrames, 0x84);
CHECK_OFFSET(MixerRecord, Reserved88, 0x88);
CHECK_OFFSET(MixerRecord, WheelStep, 0x8C);
CHECK_OFFSET(MixerRecord, PanelTouched, 0x90);
CHECK_OFFSET(MixerRecord, LinkFaders, 0x94);
CHECK_OFFSET(MixerRecord, Reserved98, 0x98);
CHECK_OFFSET(MixerRecord, Links, 0x9C);
/* Entry [column][pin] lies at 0x9C + 96 x column + 24 x pin. */
CHECK_OFFSET(MixerRecord, Links.Entry[0][1], 0x9C + 24);
CHECK_OFFSET(MixerRecord, Links.Entry[1][0], 0x9C + 96);
CHECK_OFFSET(MixerRecord, Links.Entry[2][3], 0x9C + 96 * 2 + 24 * 3);
CHECK_OFFSET(MixerRecord, Links.Entry[3][3].OutMute, 540 - 4);

/* Rates. */
CHECK_VALUE(VK_SAMPLE_RATE_COUNT, 5);
CHECK_VALUE(VK_CLOCK_MIN_RATE, 8000);
CHECK_VALUE(VK_CLOCK_MAX_RATE, 96000);
CHECK_VALUE(VK_FACTORY_SAMPLE_RATE, 44100);
CHECK_VALUE(VK_WDM_FALLBACK_RATE, 48000);
CHECK_VALUE(VK_MIN_BUFFER_FRAMES, 48);
CHECK_VALUE(VK_MAX_BUFFER_FRAMES, 1024);

/* Direct-call codes. */
CHECK_VALUE(CONTROLLER_INTERFACE_VERSION, 1);
CHECK_VALUE(CTLIF_REGISTER_NOTIFY, 0);
CHECK_VALUE(CTLIF_REGISTER_CALLBACK, 1);
CHECK_VALUE(CTLIF_ATTACH_BUFFER, 2);
CHECK_VALUE(CTLIF_START, 3);
CHECK_VALUE(CTLIF_STOP, 4);
CHECK_VALUE(CTLIF_SET_FORMAT, 5);
CHECK_VALUE(CTLIF_GET_SAMPLE_RATE, 6);
CHECK_VALUE(CTLIF_MIDI_RESET, 7);
CHECK_VALUE(CTLIF_MIDI_CLEAR, 8);
CHECK_VALUE(CTLIF_MIDI_WRITE, 9);
CHECK_VALUE(CTLIF_MIDI_READ, 10);
CHECK_VALUE(CTLIF_MIDI_OPEN_CLOSE, 11);
CHECK_VALUE(CTLIF_GET_BUFFER_FRAMES, 12);
CHECK_VALUE(CTLIF_RESERVED_13, 13);
CHECK_VALUE(CTLIF_RESERVED_16, 16);
CHECK_VALUE(CTLIF_SET_VOLUME, 17);
CHECK_VALUE(CTLIF_GET_POSITION, 18);
CHECK_VALUE(CTLIF_OTHERS_OPEN, 19);
CHECK_VALUE(CTLIF_COMMAND_COUNT, 20);
CHECK_VALUE(WDM_DEVICE_PAIR12, 0);
CHECK_VALUE(WDM_DEVICE_PAIR34, 1);
CHECK_VALUE(WDM_DEVICE_MULTICHANNEL, 2);
CHECK_VALUE(WAVE_PIN_RENDER, 0);
CHECK_VALUE(WAVE_PIN_CAPTURE, 2);
CHECK_VALUE(WAVE_PIN_DIGITAL_OUT, 4);
CHECK_VALUE(NOTIFY_TABLE_ENTRIES, 2 * NOTIFY_DEVICE_LIMIT * NOTIFY_PIN_LIMIT);

/* The records between the two drivers: the same fields in both widths,
 * at the offsets of each. */
CHECK_OFFSET(ControllerInterface, Size, 0x00);
CHECK_OFFSET(ControllerInterface, Version, 0x02);
CHECK_OFFSET(CtlNotifyParams, Capture, 0);
CHECK_OFFSET(CtlNotifyParams, Device, 4);
CHECK_OFFSET(CtlNotifyParams, Pin, 8);
CHECK_OFFSET(CtlCallbackParams, Slot, 0);
CHECK_OFFSET(CtlBufferParams, Capture, 0);
CHECK_OFFSET(CtlBufferParams, Device, 4);
CHECK_OFFSET(CtlBufferParams, Pin, 8);
CHECK_OFFSET(CtlBufferParams, Channels, 0x0C);
CHECK_OFFSET(CtlBufferParams, Buffer, 0x10);
CHECK_OFFSET(CtlNotifyEntry, Enabled, 0);

#if defined(_WIN64)
CHECK_SIZE(ControllerInterface, 56);
CHECK_OFFSET(ControllerInterface, Context, 0x08);
CHECK_OFFSET(ControllerInterface, InterfaceReference, 0x10);
CHECK_OFFSET(ControllerInterface, InterfaceDereference, 0x18);
CHECK_OFFSET(ControllerInterface, CommandRoutine, 0x20);
CHECK_OFFSET(ControllerInterface, CommandContext, 0x28);
CHECK_OFFSET(ControllerInterface, ChildIndex, 0x30);
CHECK_OFFSET(ControllerInterface, SampleRate, 0x34);
CHECK_OFFSET(CtlNotifyParams, Callback, 0x10);
CHECK_OFFSET(CtlNotifyParams, Context, 0x18);
CHECK_SIZE(CtlNotifyParams, 0x20);
CHECK_OFFSET(CtlCallbackParams, Callback, 0x08);
CHECK_OFFSET(CtlCallbackParams, Context, 0x10);
CHECK_SIZE(CtlCallbackParams, 0x18);
CHECK_OFFSET(CtlBufferParams, HalfBytes, 0x18);
CHECK_OFFSET(CtlBufferParams, Stride, 0x1C);
CHECK_SIZE(CtlBufferParams, 0x20);
CHECK_OFFSET(CtlNotifyEntry, Callback, 0x08);
CHECK_OFFSET(CtlNotifyEntry, Context, 0x10);
CHECK_SIZE(CtlNotifyEntry, 0x18);
#else
CHECK_SIZE(ControllerInterface, 32);
CHECK_OFFSET(ControllerInterface, Context, 0x04);
CHECK_OFFSET(ControllerInterface, InterfaceReference, 0x08);
CHECK_OFFSET(ControllerInterface, InterfaceDereference, 0x0C);
CHECK_OFFSET(ControllerInterface, CommandRoutine, 0x10);
CHECK_OFFSET(ControllerInterface, CommandContext, 0x14);
CHECK_OFFSET(ControllerInterface, ChildIndex, 0x18);
CHECK_OFFSET(ControllerInterface, SampleRate, 0x1C);
CHECK_OFFSET(CtlNotifyParams, Callback, 0x0C);
CHECK_OFFSET(CtlNotifyParams, Context, 0x10);
CHECK_SIZE(CtlNotifyParams, 0x14);
CHECK_OFFSET(CtlCallbackParams, Callback, 0x04);
CHECK_OFFSET(CtlCallbackParams, Context, 0x08);
CHECK_SIZE(CtlCallbackParams, 0x0C);
CHECK_OFFSET(CtlBufferParams, HalfBytes, 0x14);
CHECK_OFFSET(CtlBufferParams, Stride, 0x18);
CHECK_SIZE(CtlBufferParams, 0x1C);
CHECK_OFFSET(CtlNotifyEntry, Callback, 0x04);
CHECK_OFFSET(CtlNotifyEntry, Context, 0x08);
CHECK_SIZE(CtlNotifyEntry, 0x0C);
#endif

/* Blocks of 32-bit fields only: the same in both widths. */
CHECK_SIZE(CtlChannelParams, 0x10);
CHECK_OFFSET(CtlChannelParams, Capture, 0x00);
CHECK_OFFSET(CtlChannelParams, Device, 0x04);
CHECK_OFFSET(CtlChannelParams, Pin, 0x08);
CHECK_OFFSET(CtlChannelParams, Channels, 0x0C);
CHECK_SIZE(CtlFormatParams, 0x18);
CHECK_OFFSET(CtlFormatParams, Device, 0x00);
CHECK_OFFSET(CtlFormatParams, SampleRate, 0x04);
CHECK_OFFSET(CtlFormatParams, Channels, 0x08);
CHECK_OFFSET(CtlFormatParams, BitsPerSample, 0x0C);
CHECK_OFFSET(CtlFormatParams, NonPcm, 0x10);
CHECK_OFFSET(CtlFormatParams, Status, 0x14);
CHECK_SIZE(CtlRateParams, 8);
CHECK_OFFSET(CtlRateParams, Requested, 0);
CHECK_OFFSET(CtlRateParams, Rate, 4);
CHECK_SIZE(CtlValueParams, 4);
CHECK_OFFSET(CtlValueParams, Value, 0);
CHECK_SIZE(CtlMidiParams, 8);
CHECK_OFFSET(CtlMidiParams, Port, 0);
CHECK_OFFSET(CtlMidiParams, Data, 1);
CHECK_OFFSET(CtlMidiParams, Value, 4);
CHECK_SIZE(CtlVolumeParams, 0x10);
CHECK_OFFSET(CtlVolumeParams, Ignore, 0x00);
CHECK_OFFSET(CtlVolumeParams, Mode, 0x04);
CHECK_OFFSET(CtlVolumeParams, Left, 0x08);
CHECK_OFFSET(CtlVolumeParams, Right, 0x0C);
CHECK_SIZE(CtlPositionParams, 0x0C);
CHECK_OFFSET(CtlPositionParams, Capture, 0);
CHECK_OFFSET(CtlPositionParams, Channel, 4);
CHECK_OFFSET(CtlPositionParams, Position, 8);
CHECK_SIZE(CtlChannelQueryParams, 8);
CHECK_OFFSET(CtlChannelQueryParams, Channel, 0);
CHECK_OFFSET(CtlChannelQueryParams, Result, 4);

/* The installation data writes the code's values as text: the card's
 * subsystem in its hardware identifier, the ASIO driver's name in its
 * driver-list entry. */
static constexpr uint32_t LayoutCheckHex(const wchar_t *Text, uint32_t Value = 0)
{
  return *Text == 0
             ? Value
             : LayoutCheckHex(Text + 1, Value * 16 + (uint32_t)(*Text <= L'9' ? *Text - L'0' : *Text - L'A' + 10));
}
static constexpr bool LayoutCheckSameText(const wchar_t *Wide, const char *Narrow)
{
  return *Wide == (wchar_t)*Narrow && (*Narrow == 0 || LayoutCheckSameText(Wide + 1, Narrow + 1));
}
static_assert(LayoutCheckHex(VK_CARD_SUBSYSTEM_ID_TEXT) == CardSubsystemId,
              "the card's identifier carries CardSubsystemId");
static_assert(LayoutCheckSameText(VK_ASIO_DRIVER_NAME_W, ASIO_DRIVER_NAME), "one ASIO driver name");

#ifdef VK_KERNEL_CODE
/* In kernel code the interface record is handed out where the platform
 * expects its INTERFACE header: the header fields must coincide, and the
 * routines must have the platform's types. */
CHECK_OFFSET(ControllerInterface, Version, offsetof(INTERFACE, Version));
CHECK_OFFSET(ControllerInterface, Context, offsetof(INTERFACE, Context));
CHECK_OFFSET(ControllerInterface, InterfaceReference, offsetof(INTERFACE, InterfaceReference));
CHECK_OFFSET(ControllerInterface, InterfaceDereference, offsetof(INTERFACE, InterfaceDereference));
static_assert(sizeof(ControllerInterface) > sizeof(INTERFACE), "the record extends the header");

/* These compile only while the record's routine type is the platform's. */
static inline PINTERFACE_REFERENCE LayoutCheckReference(CtlInterfaceRoutine Routine) { return Routine; }
static inline PINTERFACE_DEREFERENCE LayoutCheckDereference(CtlInterfaceRoutine Routine) { return Routine; }
#endif
