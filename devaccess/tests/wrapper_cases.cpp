/*
 * wrapper_cases.cpp - the table of every command wrapper and its checks
 * (wrapper_cases.h).
 */
#include "wrapper_cases.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

/* Addresses the card never touches in these rows (it only accepts). */
const uintptr_t ADDRESS = sizeof(void *) == 8 ? (uintptr_t)0x00007FF012340000ull : 0x80001000u;
// Differs from ADDRESS, so a wrapper that keeps the address it sent is told apart from one that
// reads the answer. The 32-bit value has its top bit set, and sign extension would turn it into
// 0xFFFFFFFF9000A000.
const uintptr_t ANSWERED_ADDRESS = sizeof(void *) == 8 ? (uintptr_t)0x00007FF0ABCD0000ull : 0x9000A000u;
void *const POINTER = reinterpret_cast<void *>(ADDRESS);
// In a 32-bit build a sign-extended handle would arrive as 0xFFFFFFFF80000F04, while the rows
// expect 0x0000000080000F04.
const HANDLE EVENT = reinterpret_cast<HANDLE>((uintptr_t)0x80000F04u);

// Both mapping values use the upper 32 bits, so a wrapper that cuts them to 4 bytes fails its row.
const uint64_t INITIAL_MAPPING = 0x4D41500000000007ull;
const uint64_t ANSWERED_MAPPING = 0x4D415000000000ABull;
// The four 32-bit halves all differ, so swapped variables or swapped halves show. Rows whose
// wrapper takes no variables expect exactly these values afterwards.
const Variables INITIAL_VARS = {0x1111222233334444ull, 0x5555666677778888ull};
const Variables MAPPING_VARS = {INITIAL_MAPPING, ADDRESS};

/* The variable AllocAsioBuffer gets the address of. */
uint64_t g_bufferVariable;

// Turns any nonzero BOOL into 1, the value the success check compares flag results with.
uint64_t Flag(BOOL Value) { return Value ? 1 : 0; }

} // namespace

// Each row gives the name, group, command, fields sent, fields answered, whether the result is a
// flag, the result's offset and size, the variables afterwards and the call. Many values repeat
// their field's offset, such as 0x28 at offset 0x28, so an argument that lands in the wrong field
// is easy to spot. Rows with a flag result leave the result offset and size at 0, and the checks
// do not read them.
std::vector<WrapperCase> WrapperCases()
{
  // The AllocAsioBuffer row needs the same address twice, as the field value here and as the
  // pointer its call passes.
  const uint64_t variable = VkPointerToField(&g_bufferVariable);
  return {
      {"DeviceReservedQuery",
       1,
       4,
       {{0x28, 4, 0x28282828}, {0x18, 4, 0x18181818}, {0x20, 4, 0x20202020}, {0x24, 4, 0x24242424}},
       {{0x1C, 4, 0x1C1C1C1C}},
       false,
       0x1C,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t {
         // The result field 0x1C is not among the arguments. After a refusal the expected result
         // is therefore 0, the value the sent block holds there.
         return DeviceReservedQuery(L, 0x28282828, 0x18181818, 0x20202020, 0x24242424);
       }},
      {"DeviceReservedSet",
       1,
       5,
       {{0x28, 4, 0x28}, {0x18, 4, 0x18}, {0x1C, 4, 0x1C}, {0x20, 4, 0x20}, {0x24, 4, 0x24}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(DeviceReservedSet(L, 0x28, 0x18, 0x1C, 0x20, 0x24)); }},
      {"SetAsioNotifyEvent",
       2,
       1,
       {{0x10, 8, 0x80000F04u}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(SetAsioNotifyEvent(L, EVENT)); }},
      {"SetAsioRate",
       2,
       2,
       {{0x20, 4, 96000}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(SetAsioRate(L, 96000)); }},
      {"SetAsioBuffer",
       2,
       3,
       {{0x24, 4, 1}, {0x28, 4, 3}, {0x2C, 4, 1}, {0x30, 8, ADDRESS}, {0x38, 4, 1}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(SetAsioBuffer(L, 1, 3, 1, POINTER)); }},
      {"StartStopAsioWide",
       2,
       4,
       {{0x3C, 4, 0x00F0000F}, {0x40, 4, 1}},
       {{0x40, 4, 0xA1}},
       false,
       0x40,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return StartStopAsioWide(L, 0x00F0000F, 1); }},
      {"AllocAsioBuffer",
       2,
       5,
       {{0x48, 8, variable}, {0x44, 4, 0x4400}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(AllocAsioBuffer(L, &g_bufferVariable, 0x4400)); }},
      {"AsioReserved6",
       2,
       6,
       {{0x0C, 4, 0x0C0C0C0C}, {0x68, 8, INITIAL_VARS.First}, {0x60, 8, INITIAL_VARS.Second}},
       {{0x68, 8, 0x6868686868686868ull}, {0x60, 8, 0x6060606060606060ull}},
       false,
       0x60,
       8,
       {0x6868686868686868ull, 0x6060606060606060ull},
       [](DeviceList *L, Variables *V) { return AsioReserved6(L, 0x0C0C0C0C, &V->First, &V->Second); }},
      {"StartStopAsio",
       2,
       7,
       {{0x58, 4, 0x3}, {0x5C, 4, 0xC}, {0x40, 4, 1}},
       {{0x40, 4, 0xB2}},
       false,
       0x40,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return StartStopAsio(L, 0x3, 0xC, 1); }},
      {"RunAsioEngines",
       2,
       8,
       {{0x40, 4, 0xE1}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(RunAsioEngines(L, 0xE1)); }},
      {"QueryAsioBusy",
       2,
       9,
       {},
       {{0x40, 4, 0xB5}},
       false,
       0x40,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return QueryAsioBusy(L); }},
      {"AsioOutputReady",
       2,
       10,
       {{0x70, 4, 1}, {0x74, 4, 0x74}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(AsioOutputReady(L, 1, 0x74)); }},
      {"ReadClearAsioCounter",
       2,
       11,
       {},
       {{0x40, 4, 0xC7}},
       false,
       0x40,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return ReadClearAsioCounter(L); }},
      {"ReadMixerState",
       3,
       1,
       {{0x10, 8, ADDRESS}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(ReadMixerState(L, static_cast<MixerRecord *>(POINTER))); }},
      {"WriteMixerState",
       3,
       2,
       {{0x10, 8, ADDRESS}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(WriteMixerState(L, static_cast<const MixerRecord *>(POINTER))); }},
      {"MapStatusBlock",
       3,
       3,
       {{0x0C, 4, MAP_REQUEST_MAP}, {0x20, 8, INITIAL_MAPPING}, {0x18, 8, ADDRESS}},
       {{0x20, 8, ANSWERED_MAPPING}, {0x18, 8, ANSWERED_ADDRESS}},
       false,
       0x20,
       8,
       {ANSWERED_MAPPING, ANSWERED_ADDRESS},
       [](DeviceList *L, Variables *V) {
         // The wrapper wants the address of a typed pointer, but the variables are 64-bit
         // integers, so the address passes through a local. On success Second goes from ADDRESS to
         // ANSWERED_ADDRESS and the result is ANSWERED_MAPPING.
         StatusBlock *address = static_cast<StatusBlock *>(VkFieldToPointer(V->Second));
         uint64_t result = MapStatusBlock(L, MAP_REQUEST_MAP, &V->First, &address);
         // Has to follow the call, since the wrapper changes the local and not V->Second. After a
         // refusal the same line puts ADDRESS back unchanged.
         V->Second = VkPointerToField(address);
         return result;
       }},
      {"SetLatency",
       3,
       4,
       {{0x28, 4, 128}, {0x2C, 4, 1}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(SetLatency(L, 128, 1)); }},
      {"GetLatency",
       3,
       5,
       {},
       {{0x28, 4, 0x200}},
       false,
       0x28,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return GetLatency(L); }},
      {"UpdateMeters",
       3,
       6,
       {},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(UpdateMeters(L)); }},
      {"MixerReserved7",
       3,
       7,
       {{0x30, 4, 0x30}, {0x34, 4, 0x34}, {0x38, 4, 0x38}, {0x3C, 4, 0x3C}, {0x40, 4, 0x40}, {0x44, 4, 0x44}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(MixerReserved7(L, 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44)); }},
      {"SetMixerNotifyEvent",
       3,
       8,
       {{0x48, 8, 0x80000F04u}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(SetMixerNotifyEvent(L, EVENT)); }},
      {"MixerReserved9",
       3,
       9,
       {},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) { return Flag(MixerReserved9(L)); }},
      {"WriteSaveMixerState",
       3,
       10,
       {{0x10, 8, ADDRESS}},
       {},
       true,
       0,
       0,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) {
         return Flag(WriteSaveMixerState(L, static_cast<const MixerRecord *>(POINTER)));
       }},
      {"GetBusyClient",
       3,
       11,
       {},
       {{0x50, 4, 0xD1}},
       false,
       0x50,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return GetBusyClient(L); }},
      {"MixerReserved12",
       3,
       12,
       {{0x54, 4, 0x54}, {0x58, 4, 0x58}, {0x5C, 4, 0x5C}},
       {{0x50, 4, 0xE5}},
       false,
       0x50,
       4,
       INITIAL_VARS,
       [](DeviceList *L, Variables *) -> uint64_t { return MixerReserved12(L, 0x54, 0x58, 0x5C); }},
  };
}

namespace {

/* The in/out variables start from the mapping's own pair for 3/3. */
Variables InitialVarsOf(const WrapperCase &Case)
{
  // This row's Second travels through a real pointer, and in a 32-bit build the plain 64-bit
  // pattern could not come back whole. The pair must also equal the row's Sent values at 0x20 and
  // 0x18.
  return Case.Group == CMD_GROUP_MIXER && Case.Command == MIXER_MAP_STATUS ? MAPPING_VARS : INITIAL_VARS;
}

// As a parameter this type becomes a pointer, so the functions below use COMMAND_BLOCK_BYTES where
// sizeof would give the pointer's size.
typedef unsigned char BlockBytes[COMMAND_BLOCK_BYTES];

/* The block as the row says it is sent: zero but for its fields. */
void ExpectedSentBlock(const WrapperCase &Case, BlockBytes Bytes)
{
  memset(Bytes, 0, COMMAND_BLOCK_BYTES);
  // The group sits at offset 0 and the command at 8. No row names the bytes between them, so they
  // are expected to be 0.
  memcpy(Bytes + 0x00, &Case.Group, 4);
  memcpy(Bytes + 0x08, &Case.Command, 4);
  // Copies the low bytes of the 64-bit Value, which relies on a little-endian machine for the
  // 4-byte fields.
  for (const Field &field : Case.Sent)
    memcpy(Bytes + field.Offset, &field.Value, field.Bytes);
}

/* The row's result field read from a block. */
uint64_t ResultIn(const WrapperCase &Case, const BlockBytes Bytes)
{
  // Starts at zero because a 4-byte result fills just the low half, so 0x1C1C1C1C reads back as
  // 0x000000001C1C1C1C.
  uint64_t value = 0;
  memcpy(&value, Bytes + Case.ResultOffset, Case.ResultBytes);
  return value;
}

// Compares every byte, so a stray write into a field the row does not name fails as well. EXPECT
// rather than ASSERT lets one run list all the wrong bytes.
void ExpectBlock(const CommandBlock &Sent, const WrapperCase &Case)
{
  BlockBytes expected;
  ExpectedSentBlock(Case, expected);
  const unsigned char *actual = reinterpret_cast<const unsigned char *>(&Sent);
  for (unsigned i = 0; i < COMMAND_BLOCK_BYTES; i++)
    EXPECT_EQ(actual[i], expected[i]) << "byte 0x" << std::hex << i;
}

/* The row's call, once: the result and the variables after it. */
struct Outcome {
  uint64_t Result;
  Variables Vars;
};

// Forgets earlier traffic first, so the count covers this call alone. Whatever the wrapper does to
// the variables comes back in the outcome.
Outcome CallOnce(DeviceList *List, WrapperCard *Card, const WrapperCase &Case, CommandBlock *Sent)
{
  Card->Forget();
  Outcome outcome;
  outcome.Vars = InitialVarsOf(Case);
  outcome.Result = Case.Call(List, &outcome.Vars);
  std::vector<CommandBlock> received = Card->Received();
  EXPECT_EQ(received.size(), 1u) << "one request per call";
  // With nothing received the block stays zero, and the later comparison fails on defined bytes,
  // as no row has group 0.
  memset(Sent, 0, sizeof(*Sent));
  if (!received.empty())
    *Sent = received.back();
  return outcome;
}

} // namespace

std::string WrapperCaseName(const WrapperCase &Case) { return Case.Name; }

void CheckSendsAndReadsTheAnswer(DeviceList *List, WrapperCard *Card, const WrapperCase &Case)
{
  Card->Accept(Case);
  CommandBlock sent;
  Outcome outcome = CallOnce(List, Card, Case, &sent);

  ExpectBlock(sent, Case);
  BlockBytes answered;
  // The expected answer starts from the sent block because the card patches that block in place.
  // For StartStopAsioWide offset 0x40 is sent as 1 and answered as 0xA1, so the result must be
  // 0xA1.
  ExpectedSentBlock(Case, answered);
  for (const Field &field : Case.Answer)
    memcpy(answered + field.Offset, &field.Value, field.Bytes);
  EXPECT_EQ(outcome.Result, Case.ResultIsFlag ? 1u : ResultIn(Case, answered));
  EXPECT_EQ(outcome.Vars.First, Case.AnsweredVars.First);
  EXPECT_EQ(outcome.Vars.Second, Case.AnsweredVars.Second);
}

// Shows whether a wrapper reads the buffer after a failed request. The rig's driver fills a
// refused block with 0xEE, so a wrapper that used it would return those bytes instead of its own
// values.
void CheckFailureHandsBackAsSent(DeviceList *List, WrapperCard *Card, const WrapperCase &Case)
{
  Card->Refuse(Case);
  CommandBlock sent;
  Outcome outcome = CallOnce(List, Card, Case, &sent);

  ExpectBlock(sent, Case);
  Variables initial = InitialVarsOf(Case);
  BlockBytes asSent;
  ExpectedSentBlock(Case, asSent);
  // A flag wrapper reports 0. The others return their result field as sent, which is 1 for
  // StartStopAsioWide, INITIAL_MAPPING for MapStatusBlock and 0 for GetLatency, which sends no
  // such field.
  EXPECT_EQ(outcome.Result, Case.ResultIsFlag ? 0u : ResultIn(Case, asSent));
  EXPECT_EQ(outcome.Vars.First, initial.First);
  EXPECT_EQ(outcome.Vars.Second, initial.Second);
}
