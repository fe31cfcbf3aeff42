/*
 * fake_controller.cpp - the fake cards' answers to the device-control
 * protocol, as the controller gives them.
 *
 * Commands change only the state a test reads back: the status block, its
 * mappings, the shared audio buffer, the stored mixer record and the
 * registered events. Caller addresses lie in this process and are used as
 * they are. A refused request (an unknown command, the rejected 2/6, an
 * invalid buffer or mapping) returns FALSE, and its block is discarded.
 */
#include "fake_state.h"

#include "vk_rates.h"

#include <string.h>

/* Mapping identifiers are no addresses: a tag in the high half. */
static const uint64_t MAPPING_ID_BASE = 0x4D41500000000000ull;

static BOOL AnswerDevice(FakeCard *Card, CommandBlock *Block)
{
  switch (Block->Command) {
  case DEVICE_IDENTIFY:
    memcpy(Block->ProductTag, Card->Setup.ProductTag, VK_TAG_BYTES);
    memcpy(Block->EditionTag, Card->Setup.EditionTag, VK_TAG_BYTES);
    return TRUE;
  case DEVICE_RESERVED_QUERY:
    Block->Param1C = 0;
    return TRUE;
  case DEVICE_RESERVED_SET:
    return TRUE;
  default:
    return FALSE;
  }
}

void FakeFreeSharedBuffer(void)
{
  if (g_fake.SharedBuffer != NULL)
    VirtualFree(g_fake.SharedBuffer, 0, MEM_RELEASE);
  g_fake.SharedBuffer = NULL;
  g_fake.SharedBufferBytes = 0;
}

static BOOL AllocSharedBuffer(const CommandBlock *Block)
{
  uint64_t *variable = static_cast<uint64_t *>(VkFieldToPointer(Block->BufferPointer));
  if (Block->BufferSize == 0) {
    FakeFreeSharedBuffer();
    return TRUE;
  }
  if (variable == NULL)
    return FALSE;
  FakeFreeSharedBuffer();
  g_fake.SharedBuffer = VirtualAlloc(NULL, Block->BufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (g_fake.SharedBuffer == NULL) {
    *variable = 0;
    return FALSE;
  }
  g_fake.SharedBufferBytes = Block->BufferSize;
  *variable = VkPointerToField(g_fake.SharedBuffer);
  return TRUE;
}

/* A half must lie inside the shared buffer, when there is one. */
static BOOL SetBuffer(const CommandBlock *Block)
{
  if (g_fake.SharedBuffer == NULL)
    return TRUE;
  if (Block->Capture > 1 || Block->Channel > 3 || Block->Half > 1)
    return FALSE;
  if (Block->BufferAddress == 0)
    return TRUE;
  uint64_t offset = Block->BufferAddress - VkPointerToField(g_fake.SharedBuffer);
  return offset < g_fake.SharedBufferBytes && Block->Stride >= 1;
}

static BOOL AnswerAsio(FakeCard *Card, CommandBlock *Block)
{
  switch (Block->Command) {
  case ASIO_SET_NOTIFY_EVENT:
    Card->AsioEvent = (HANDLE)VkFieldToPointer(Block->AsioEvent);
    return TRUE;
  case ASIO_SET_RATE:
    /* The clock takes the offered rates; any other leaves the rate. */
    if (VkIsOfferedRate(Block->SampleRate))
      Card->Status.SampleRate = Block->SampleRate;
    return TRUE;
  case ASIO_SET_BUFFER:
    return SetBuffer(Block);
  case ASIO_START_STOP_WIDE:
  case ASIO_START_STOP:
    Block->Result = Card->Status.PlaybackHalf;
    return TRUE;
  case ASIO_ALLOC_BUFFER:
    return AllocSharedBuffer(Block);
  case ASIO_ENGINES_RUN:
  case ASIO_OUTPUT_READY:
    return TRUE;
  case ASIO_QUERY_BUSY:
    Block->Busy = g_fake.SharedBuffer != NULL;
    return TRUE;
  case ASIO_READ_CLEAR_COUNTER:
    Block->CounterValue = 0;
    return TRUE;
  default: /* ASIO_RESERVED_6 included */
    return FALSE;
  }
}

static BOOL MapStatus(FakeCard *Card, CommandBlock *Block)
{
  for (int i = 0; i < FAKE_MAX_MAPPINGS; i++) {
    if (Card->Mappings[i].Id == 0) {
      Card->Mappings[i].Id = MAPPING_ID_BASE + ++g_fake.NextMappingId;
      Block->StatusMapping = Card->Mappings[i].Id;
      Block->StatusAddress = VkPointerToField(&Card->Status);
      return TRUE;
    }
  }
  Block->StatusMapping = 0;
  Block->StatusAddress = 0;
  return FALSE;
}

/* An unmap names its mapping by the pair; it may come through any card. */
static BOOL UnmapStatus(const CommandBlock *Block)
{
  for (int c = 0; c < g_fake.CardCount; c++) {
    FakeCard *card = &g_fake.Cards[c];
    for (int i = 0; i < FAKE_MAX_MAPPINGS; i++) {
      if (Block->StatusMapping != 0 && card->Mappings[i].Id == Block->StatusMapping &&
          Block->StatusAddress == VkPointerToField(&card->Status)) {
        card->Mappings[i].Id = 0;
        return TRUE;
      }
    }
  }
  return FALSE;
}

static void SetBufferFrames(FakeCard *Card, uint32_t Frames)
{
  if (Frames < VK_MIN_BUFFER_FRAMES || Frames > VK_MAX_BUFFER_FRAMES)
    Frames = VK_MAX_BUFFER_FRAMES;
  Card->Status.BufferFrames = Frames;
  Card->Status.RegionBytes = 16 * Frames;
  Card->Status.RegionBytesCopy = 16 * Frames;
}

static BOOL StoreRecord(FakeCard *Card, const CommandBlock *Block)
{
  const MixerRecord *record = static_cast<const MixerRecord *>(VkFieldToPointer(Block->RecordAddress));
  if (record == NULL)
    return FALSE;
  Card->StoredRecord = *record;
  return TRUE;
}

static BOOL AnswerMixer(FakeCard *Card, CommandBlock *Block)
{
  switch (Block->Command) {
  case MIXER_READ_STATE: {
    MixerRecord *record = static_cast<MixerRecord *>(VkFieldToPointer(Block->RecordAddress));
    if (record == NULL)
      return FALSE;
    *record = Card->StoredRecord;
    return TRUE;
  }
  case MIXER_WRITE_STATE:
  case MIXER_WRITE_SAVE_STATE:
    return StoreRecord(Card, Block);
  case MIXER_MAP_STATUS:
    return Block->MapRequest == MAP_REQUEST_MAP ? MapStatus(Card, Block) : UnmapStatus(Block);
  case MIXER_SET_LATENCY:
    SetBufferFrames(Card, Block->BufferFrames);
    return TRUE;
  case MIXER_GET_LATENCY:
    Block->BufferFrames = Card->Status.BufferFrames;
    return TRUE;
  case MIXER_SET_NOTIFY_EVENT:
    Card->MixerEvent = (HANDLE)VkFieldToPointer(Block->MixerEvent);
    return TRUE;
  case MIXER_UPDATE_METERS:
  case MIXER_RESERVED_7:
  case MIXER_RESERVED_9:
    return TRUE;
  case MIXER_GET_BUSY_CLIENT:
    Block->BusyClient = 0;
    return TRUE;
  case MIXER_RESERVED_12:
    Block->Param50 = 0;
    return TRUE;
  case MIXER_READ_EEPROM:
    Block->EepromData = 0xFF;
    return TRUE;
  default:
    return FALSE;
  }
}

BOOL FakeAnswerBlock(FakeCard *Card, CommandBlock *Block)
{
  switch (Block->Group) {
  case CMD_GROUP_DEVICE:
    return AnswerDevice(Card, Block);
  case CMD_GROUP_ASIO:
    return AnswerAsio(Card, Block);
  case CMD_GROUP_MIXER:
    return AnswerMixer(Card, Block);
  default:
    return FALSE;
  }
}
