/*
 * device_commands_test.cpp - every command wrapper: the block it sends, what
 * it reads back from the answer, and what it hands back when the request
 * fails.
 *
 * One row per wrapper. The card accepts the command without acting on it
 * and patches its answer with recognisable values, so that the row checks
 * the bytes sent (every byte not named is 0), the result and the in/out
 * variables; then the card refuses the command and the row checks that the
 * wrapper hands back the values as they were sent. Addresses and handles
 * are values at or above 2 GB, so that a 32-bit build that sign-extended
 * them into the 8-byte fields would show.
 */
#include "devaccess_fixture.h"

#include "vk_ids.h"

#include <functional>
#include <string>
#include <vector>

namespace {

struct Field {
    uint32_t Offset;
    uint32_t Bytes;
    uint64_t Value;
};

/* The two in/out variables a wrapper may use, and its result. */
struct Variables {
    uint64_t First;
    uint64_t Second;
};

struct Outcome {
    uint64_t Result;
    Variables Vars;
};

typedef std::function<uint64_t(DeviceList *, Variables *)> WrapperCall;

struct WrapperCase {
    const char *Name;
    uint32_t Group;
    uint32_t Command;
    std::vector<Field> Sent;        /* besides Group and Command */
    std::vector<Field> Answer;      /* patched into the card's answer */
    bool ResultIsFlag;              /* else the result is the answer field at: */
    uint32_t ResultOffset;
    uint32_t ResultBytes;
    Variables AnsweredVars;         /* the variables after the answer */
    WrapperCall Call;
};

/* Addresses the card never touches in these rows (it only accepts). */
const uintptr_t ADDRESS = sizeof(void *) == 8 ? (uintptr_t)0x00007FF012340000ull : 0x80001000u;
const uintptr_t ANSWERED_ADDRESS =
    sizeof(void *) == 8 ? (uintptr_t)0x00007FF0ABCD0000ull : 0x9000A000u;
void *const POINTER = reinterpret_cast<void *>(ADDRESS);
const HANDLE EVENT = reinterpret_cast<HANDLE>((uintptr_t)0x80000F04u);

const uint64_t INITIAL_MAPPING = 0x4D41500000000007ull;
const uint64_t ANSWERED_MAPPING = 0x4D415000000000ABull;
const Variables INITIAL_VARS = {0x1111222233334444ull, 0x5555666677778888ull};
const Variables MAPPING_VARS = {INITIAL_MAPPING, ADDRESS};

/* The variable AllocAsioBuffer gets the address of. */
uint64_t g_bufferVariable;

uint64_t Flag(BOOL Value)
{
    return Value ? 1 : 0;
}

std::vector<WrapperCase> Cases()
{
    const uint64_t variable = VkPointerToField(&g_bufferVariable);
    return {
        {"DeviceReservedQuery", 1, 4,
         {{0x28, 4, 0x28282828}, {0x18, 4, 0x18181818}, {0x20, 4, 0x20202020}, {0x24, 4, 0x24242424}},
         {{0x1C, 4, 0x1C1C1C1C}}, false, 0x1C, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t {
             return DeviceReservedQuery(L, 0x28282828, 0x18181818, 0x20202020, 0x24242424);
         }},
        {"DeviceReservedSet", 1, 5,
         {{0x28, 4, 0x28}, {0x18, 4, 0x18}, {0x1C, 4, 0x1C}, {0x20, 4, 0x20}, {0x24, 4, 0x24}},
         {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(DeviceReservedSet(L, 0x28, 0x18, 0x1C, 0x20, 0x24)); }},
        {"SetAsioNotifyEvent", 2, 1, {{0x10, 8, 0x80000F04u}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(SetAsioNotifyEvent(L, EVENT)); }},
        {"SetAsioRate", 2, 2, {{0x20, 4, 96000}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(SetAsioRate(L, 96000)); }},
        {"SetAsioBuffer", 2, 3,
         {{0x24, 4, 1}, {0x28, 4, 3}, {0x2C, 4, 1}, {0x30, 8, ADDRESS}, {0x38, 4, 1}},
         {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(SetAsioBuffer(L, 1, 3, 1, POINTER)); }},
        {"StartStopAsioWide", 2, 4, {{0x3C, 4, 0x00F0000F}, {0x40, 4, 1}}, {{0x40, 4, 0xA1}},
         false, 0x40, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return StartStopAsioWide(L, 0x00F0000F, 1); }},
        {"AllocAsioBuffer", 2, 5, {{0x48, 8, variable}, {0x44, 4, 0x4400}}, {}, true, 0, 0,
         INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(AllocAsioBuffer(L, &g_bufferVariable, 0x4400)); }},
        {"AsioReserved6", 2, 6,
         {{0x0C, 4, 0x0C0C0C0C}, {0x68, 8, INITIAL_VARS.First}, {0x60, 8, INITIAL_VARS.Second}},
         {{0x68, 8, 0x6868686868686868ull}, {0x60, 8, 0x6060606060606060ull}}, false,
         0x60, 8, {0x6868686868686868ull, 0x6060606060606060ull},
         [](DeviceList *L, Variables *V) { return AsioReserved6(L, 0x0C0C0C0C, &V->First, &V->Second); }},
        {"StartStopAsio", 2, 7, {{0x58, 4, 0x3}, {0x5C, 4, 0xC}, {0x40, 4, 1}}, {{0x40, 4, 0xB2}},
         false, 0x40, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return StartStopAsio(L, 0x3, 0xC, 1); }},
        {"RunAsioEngines", 2, 8, {{0x40, 4, 0xE1}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(RunAsioEngines(L, 0xE1)); }},
        {"QueryAsioBusy", 2, 9, {}, {{0x40, 4, 0xB5}}, false, 0x40, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return QueryAsioBusy(L); }},
        {"AsioOutputReady", 2, 10, {{0x70, 4, 1}, {0x74, 4, 0x74}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(AsioOutputReady(L, 1, 0x74)); }},
        {"ReadClearAsioCounter", 2, 11, {}, {{0x40, 4, 0xC7}}, false, 0x40, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return ReadClearAsioCounter(L); }},
        {"ReadMixerState", 3, 1, {{0x10, 8, ADDRESS}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) {
             return Flag(ReadMixerState(L, static_cast<MixerRecord *>(POINTER)));
         }},
        {"WriteMixerState", 3, 2, {{0x10, 8, ADDRESS}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) {
             return Flag(WriteMixerState(L, static_cast<const MixerRecord *>(POINTER)));
         }},
        {"MapStatusBlock", 3, 3,
         {{0x0C, 4, MAP_REQUEST_MAP}, {0x20, 8, INITIAL_MAPPING}, {0x18, 8, ADDRESS}},
         {{0x20, 8, ANSWERED_MAPPING}, {0x18, 8, ANSWERED_ADDRESS}}, false, 0x20, 8,
         {ANSWERED_MAPPING, ANSWERED_ADDRESS},
         [](DeviceList *L, Variables *V) {
             StatusBlock *address = static_cast<StatusBlock *>(VkFieldToPointer(V->Second));
             uint64_t result = MapStatusBlock(L, MAP_REQUEST_MAP, &V->First, &address);
             V->Second = VkPointerToField(address);
             return result;
         }},
        {"SetLatency", 3, 4, {{0x28, 4, 128}, {0x2C, 4, 1}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(SetLatency(L, 128, 1)); }},
        {"GetLatency", 3, 5, {}, {{0x28, 4, 0x200}}, false, 0x28, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return GetLatency(L); }},
        {"UpdateMeters", 3, 6, {}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(UpdateMeters(L)); }},
        {"MixerReserved7", 3, 7,
         {{0x30, 4, 0x30}, {0x34, 4, 0x34}, {0x38, 4, 0x38}, {0x3C, 4, 0x3C}, {0x40, 4, 0x40},
          {0x44, 4, 0x44}},
         {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) {
             return Flag(MixerReserved7(L, 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44));
         }},
        {"SetMixerNotifyEvent", 3, 8, {{0x48, 8, 0x80000F04u}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(SetMixerNotifyEvent(L, EVENT)); }},
        {"MixerReserved9", 3, 9, {}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) { return Flag(MixerReserved9(L)); }},
        {"WriteSaveMixerState", 3, 10, {{0x10, 8, ADDRESS}}, {}, true, 0, 0, INITIAL_VARS,
         [](DeviceList *L, Variables *) {
             return Flag(WriteSaveMixerState(L, static_cast<const MixerRecord *>(POINTER)));
         }},
        {"GetBusyClient", 3, 11, {}, {{0x50, 4, 0xD1}}, false, 0x50, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return GetBusyClient(L); }},
        {"MixerReserved12", 3, 12, {{0x54, 4, 0x54}, {0x58, 4, 0x58}, {0x5C, 4, 0x5C}},
         {{0x50, 4, 0xE5}}, false, 0x50, 4, INITIAL_VARS,
         [](DeviceList *L, Variables *) -> uint64_t { return MixerReserved12(L, 0x54, 0x58, 0x5C); }},
    };
}

/* The in/out variables start from the mapping's own pair for 3/3. */
Variables InitialVarsOf(const WrapperCase &Case)
{
    return Case.Group == CMD_GROUP_MIXER && Case.Command == MIXER_MAP_STATUS ? MAPPING_VARS
                                                                              : INITIAL_VARS;
}

typedef unsigned char BlockBytes[COMMAND_BLOCK_BYTES];

/* The block as the row says it is sent: zero but for its fields. */
void ExpectedSentBlock(const WrapperCase &Case, BlockBytes Bytes)
{
    memset(Bytes, 0, COMMAND_BLOCK_BYTES);
    memcpy(Bytes + 0x00, &Case.Group, 4);
    memcpy(Bytes + 0x08, &Case.Command, 4);
    for (const Field &field : Case.Sent)
        memcpy(Bytes + field.Offset, &field.Value, field.Bytes);
}

/* The row's result field read from a block. */
uint64_t ResultIn(const WrapperCase &Case, const BlockBytes Bytes)
{
    uint64_t value = 0;
    memcpy(&value, Bytes + Case.ResultOffset, Case.ResultBytes);
    return value;
}

void ExpectBlock(const CommandBlock &Sent, const WrapperCase &Case)
{
    BlockBytes expected;
    ExpectedSentBlock(Case, expected);
    const unsigned char *actual = reinterpret_cast<const unsigned char *>(&Sent);
    for (unsigned i = 0; i < COMMAND_BLOCK_BYTES; i++)
        EXPECT_EQ(actual[i], expected[i]) << "byte 0x" << std::hex << i;
}

class WrapperTest : public FakeCardsTest, public ::testing::WithParamInterface<WrapperCase> {
protected:
    void SetUp() override
    {
        FakeCardsTest::SetUp();
        Card = AddCard();
        ASSERT_EQ(EnsureOpen(&List), 1);
        SelectDevice(&List, 0);
    }

    /* Calls the wrapper once and returns the block the card received. */
    Outcome CallOnce(const WrapperCase &Case, CommandBlock *Sent)
    {
        int before = FakeRequestCount(Card);
        Outcome outcome;
        outcome.Vars = InitialVarsOf(Case);
        outcome.Result = Case.Call(&List, &outcome.Vars);
        EXPECT_EQ(FakeRequestCount(Card), before + 1) << "one request per call";
        EXPECT_TRUE(FakeGetRequest(Card, before, Sent));
        return outcome;
    }

    int Card = -1;
};

} // namespace

TEST_P(WrapperTest, SendsItsFieldsAndReadsTheAnswer)
{
    const WrapperCase &c = GetParam();
    FakeSetMode(Card, c.Group, c.Command, FAKE_MODE_ACCEPT);
    for (const Field &field : c.Answer)
        FakeSetReply(Card, c.Group, c.Command, field.Offset, field.Bytes, field.Value);

    CommandBlock sent;
    Outcome outcome = CallOnce(c, &sent);

    ExpectBlock(sent, c);
    BlockBytes answered;
    ExpectedSentBlock(c, answered);
    for (const Field &field : c.Answer)
        memcpy(answered + field.Offset, &field.Value, field.Bytes);
    EXPECT_EQ(outcome.Result, c.ResultIsFlag ? 1u : ResultIn(c, answered));
    EXPECT_EQ(outcome.Vars.First, c.AnsweredVars.First);
    EXPECT_EQ(outcome.Vars.Second, c.AnsweredVars.Second);
}

TEST_P(WrapperTest, FailedRequestHandsBackTheValuesAsSent)
{
    const WrapperCase &c = GetParam();
    FakeSetMode(Card, c.Group, c.Command, FAKE_MODE_REFUSE);
    for (const Field &field : c.Answer)
        FakeSetReply(Card, c.Group, c.Command, field.Offset, field.Bytes, field.Value);

    CommandBlock sent;
    Outcome outcome = CallOnce(c, &sent);

    ExpectBlock(sent, c);
    Variables initial = InitialVarsOf(c);
    BlockBytes asSent;
    ExpectedSentBlock(c, asSent);
    EXPECT_EQ(outcome.Result, c.ResultIsFlag ? 0u : ResultIn(c, asSent));
    EXPECT_EQ(outcome.Vars.First, initial.First);
    EXPECT_EQ(outcome.Vars.Second, initial.Second);
}

INSTANTIATE_TEST_SUITE_P(Commands, WrapperTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WrapperCase> &Info) {
                             return std::string(Info.param.Name);
                         });

TEST_F(FakeCardsTest, WrappersSendToTheSelectedCardOnly)
{
    int first = AddCard();
    int second = AddCard();
    ASSERT_EQ(EnsureOpen(&List), 2);
    FakeStatusBlock(first)->BufferFrames = 64;
    FakeStatusBlock(second)->BufferFrames = 512;

    SelectDevice(&List, 0);
    EXPECT_EQ(GetLatency(&List), 512u) << "card 0 is the card met second";
    SelectDevice(&List, 1);
    EXPECT_EQ(GetLatency(&List), 64u);
    EXPECT_EQ(FakeCountRequests(first, CMD_GROUP_MIXER, MIXER_GET_LATENCY), 1);
    EXPECT_EQ(FakeCountRequests(second, CMD_GROUP_MIXER, MIXER_GET_LATENCY), 1);
}

TEST_F(FakeCardsTest, MappedStatusBlockIsTheCardsAndUnmapsWithThePair)
{
    int card = AddCard();
    ASSERT_EQ(EnsureOpen(&List), 1);
    SelectDevice(&List, 0);
    uint64_t mapping = 0;
    StatusBlock *status = NULL;

    EXPECT_NE(MapStatusBlock(&List, MAP_REQUEST_MAP, &mapping, &status), 0u);
    EXPECT_EQ(status, FakeStatusBlock(card));
    EXPECT_EQ(FakeStatusMappings(card), 1);

    uint64_t kept = mapping;
    StatusBlock *keptAddress = status;
    EXPECT_EQ(MapStatusBlock(&List, MAP_REQUEST_UNMAP, &mapping, &status), kept);
    EXPECT_EQ(mapping, kept) << "both fields come back as sent";
    EXPECT_EQ(status, keptAddress);
    EXPECT_EQ(FakeStatusMappings(card), 0);
}
