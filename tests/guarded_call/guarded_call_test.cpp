/*
 * guarded_call_test.cpp - GuardedCall under Wine: real faults and raised
 * statuses deep in the routine's frames come back as their codes, with the
 * caller's registers and stack as they were; normal statuses pass through;
 * recovery holds over many faults in a row, on several threads at once, and
 * when guarded calls nest.
 *
 * The routine reaches its fault through frames of every shape the compiler
 * makes: plain ones, one that saves every nonvolatile register and fills
 * them with junk, one larger than a page (stack probe in its prologue) and
 * one with a variable-size allocation (frame pointer). None of them has a
 * destructor: the unwind runs no cleanup, as in the drivers, which are built
 * without exceptions.
 */
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "guarded_call.h"

/* The caller's nonvolatile registers, as register_probe_x64.S lays them out. */
struct ProbeRegisters {
  uint64_t Gpr[8];     /* RBX, RBP, RSI, RDI, R12-R15 */
  uint8_t Xmm[10][16]; /* XMM6-XMM15 */
};
static_assert(sizeof(ProbeRegisters) == 224, "layout shared with the assembly probe");

extern "C" NTSTATUS ProbeNonvolatiles(GUARDED_ROUTINE Routine, PVOID Context, const ProbeRegisters *Load,
                                      ProbeRegisters *Seen);

namespace {

/* Two pages that fault: one with no access, one read-only. */
struct FaultPages {
  volatile BYTE *NoAccess;
  volatile BYTE *ReadOnly;
};

/* What the routine does at the bottom of its frames. */
typedef void (*Action)(const FaultPages &Pages);

/* One descent: the routine's context. */
struct Descent {
  Action Act;
  const FaultPages *Pages;
  NTSTATUS Status;       /* returned when the action does not raise */
  int Depth;             /* plain frames before the odd ones */
  volatile int Reached;  /* the action was started */
  volatile int Finished; /* the action returned */
  uintptr_t StackMark;   /* the routine's frame address */
};

/* The frames, outermost first; each uses its callee's result so that no
 * call becomes a jump. */
struct Frames {
  static __attribute__((noinline)) int Bottom(Descent *D)
  {
    D->Reached = 1;
    D->Act(*D->Pages);
    D->Finished = 1;
    return 1;
  }

  static __attribute__((noinline)) int VariableFrame(Descent *D)
  {
    volatile char *area = static_cast<volatile char *>(__builtin_alloca(64 + D->Depth * 32));
    area[0] = 1;
    return Bottom(D) + area[0];
  }

  static __attribute__((noinline)) int PageSizedFrame(Descent *D)
  {
    volatile char big[3 * 4096];
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    return VariableFrame(D) + big[0] + big[sizeof(big) - 1];
  }

  /* Saves every nonvolatile register it may touch (except RBP, which
   * VariableFrame saves as its frame pointer), then leaves junk in them
   * for the unwind to repair. */
  static __attribute__((noinline)) int JunkRegisters(Descent *D)
  {
    __asm__ volatile("movq $0x0BAD0001, %%rbx\n\t"
                     "movq $0x0BAD0002, %%rsi\n\t"
                     "movq $0x0BAD0003, %%rdi\n\t"
                     "movq $0x0BAD0004, %%r12\n\t"
                     "movq $0x0BAD0005, %%r13\n\t"
                     "movq $0x0BAD0006, %%r14\n\t"
                     "movq $0x0BAD0007, %%r15\n\t"
                     "pcmpeqd %%xmm6, %%xmm6\n\t"
                     "pcmpeqd %%xmm7, %%xmm7\n\t"
                     "pcmpeqd %%xmm8, %%xmm8\n\t"
                     "pcmpeqd %%xmm9, %%xmm9\n\t"
                     "pcmpeqd %%xmm10, %%xmm10\n\t"
                     "pcmpeqd %%xmm11, %%xmm11\n\t"
                     "pcmpeqd %%xmm12, %%xmm12\n\t"
                     "pcmpeqd %%xmm13, %%xmm13\n\t"
                     "pcmpeqd %%xmm14, %%xmm14\n\t"
                     "pcmpeqd %%xmm15, %%xmm15\n\t" ::
                         : "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    return PageSizedFrame(D) + 1;
  }

  static __attribute__((noinline)) int Plain(Descent *D, int Level)
  {
    volatile int local = Level;
    int below = Level > 0 ? Plain(D, Level - 1) : JunkRegisters(D);
    return below + local;
  }
};

NTSTATUS DescentRoutine(PVOID Context)
{
  Descent *d = static_cast<Descent *>(Context);
  d->StackMark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  volatile int sum = Frames::Plain(d, d->Depth);
  (void)sum;
  return d->Status;
}

Descent MakeDescent(Action Act, const FaultPages &Pages, NTSTATUS Status = STATUS_SUCCESS)
{
  Descent d = {};
  d.Act = Act;
  d.Pages = &Pages;
  d.Status = Status;
  d.Depth = 4;
  return d;
}

/* The actions. */
void DoNothing(const FaultPages &) {}
void ReadNoAccess(const FaultPages &P) { (void)P.NoAccess[8]; }
void WriteNoAccess(const FaultPages &P) { P.NoAccess[8] = 1; }
void WriteReadOnly(const FaultPages &P) { P.ReadOnly[8] = 1; }
void ReadLowAddress(const FaultPages &) { (void)*reinterpret_cast<volatile int *>(uintptr_t(0x10)); }

void CopyFromNoAccess(const FaultPages &P)
{
  /* Through the C library's copy, so that the fault is in a frame of
   * another module. */
  static void *(*volatile copy)(void *, const void *, size_t) = memcpy;
  char buffer[64];
  copy(buffer, const_cast<BYTE *>(P.NoAccess), sizeof(buffer));
}

void DivideByZero(const FaultPages &)
{
  volatile int zero = 0;
  volatile int quotient = 100 / zero;
  (void)quotient;
}

void RaiseResources(const FaultPages &) { RaiseException(DWORD(STATUS_INSUFFICIENT_RESOURCES), 0, 0, nullptr); }

void RaiseNoncontinuable(const FaultPages &)
{
  /* As a kernel raise of a status does. */
  RaiseException(DWORD(STATUS_INVALID_USER_BUFFER), EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void RaiseWithArguments(const FaultPages &)
{
  ULONG_PTR info[2] = {1, 0x1234};
  RaiseException(DWORD(STATUS_ACCESS_VIOLATION), 0, 2, info);
}

class GuardedCallTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    noAccess_ = static_cast<BYTE *>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    readOnly_ = static_cast<BYTE *>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
    ASSERT_NE(noAccess_, nullptr);
    ASSERT_NE(readOnly_, nullptr);
    pages_.NoAccess = noAccess_;
    pages_.ReadOnly = readOnly_;
  }

  void TearDown() override
  {
    if (noAccess_)
      VirtualFree(noAccess_, 0, MEM_RELEASE);
    if (readOnly_)
      VirtualFree(readOnly_, 0, MEM_RELEASE);
  }

  FaultPages pages_ = {};

private:
  BYTE *noAccess_ = nullptr;
  BYTE *readOnly_ = nullptr;
};

/* Distinct values for every nonvolatile register. */
ProbeRegisters LoadPattern()
{
  ProbeRegisters r;
  for (int i = 0; i < 8; ++i)
    r.Gpr[i] = 0x1111111111111111ull * uint64_t(i + 1) ^ 0x0123456789ABCDEFull;
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 16; ++b)
      r.Xmm[i][b] = uint8_t(0x40 + i * 16 + b);
  return r;
}

void ExpectSameRegisters(const ProbeRegisters &Load, const ProbeRegisters &Seen)
{
  static const char *const gprNames[8] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Load.Gpr[i], Seen.Gpr[i]) << gprNames[i];
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(0, memcmp(Load.Xmm[i], Seen.Xmm[i], 16)) << "xmm" << (i + 6);
}

/* ---- Exceptions in the routine's frames ---- */

struct RaiseCase {
  const char *Name;
  Action Act;
  NTSTATUS Expected;
};

const RaiseCase kRaiseCases[] = {
    {"ReadOfNoAccessPage", ReadNoAccess, STATUS_ACCESS_VIOLATION},
    {"WriteToNoAccessPage", WriteNoAccess, STATUS_ACCESS_VIOLATION},
    {"WriteToReadOnlyPage", WriteReadOnly, STATUS_ACCESS_VIOLATION},
    {"ReadOfLowAddress", ReadLowAddress, STATUS_ACCESS_VIOLATION},
    {"FaultInsideLibraryCopy", CopyFromNoAccess, STATUS_ACCESS_VIOLATION},
    {"IntegerDivideByZero", DivideByZero, STATUS_INTEGER_DIVIDE_BY_ZERO},
    {"RaisedStatus", RaiseResources, STATUS_INSUFFICIENT_RESOURCES},
    {"RaisedNoncontinuableStatus", RaiseNoncontinuable, STATUS_INVALID_USER_BUFFER},
    {"RaisedStatusWithArguments", RaiseWithArguments, STATUS_ACCESS_VIOLATION},
};

class GuardedCallRaise : public GuardedCallTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(GuardedCallRaise, ReturnsTheCodeAndRestoresTheCaller)
{
  Descent d = MakeDescent(GetParam().Act, pages_, STATUS_SUCCESS);
  ProbeRegisters load = LoadPattern();
  ProbeRegisters seen = {};

  NTSTATUS status = ProbeNonvolatiles(DescentRoutine, &d, &load, &seen);

  EXPECT_EQ(GetParam().Expected, status);
  EXPECT_EQ(1, d.Reached);
  EXPECT_EQ(0, d.Finished) << "the routine went on after the exception";
  ExpectSameRegisters(load, seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardedCallRaise, ::testing::ValuesIn(kRaiseCases),
                         [](const ::testing::TestParamInfo<RaiseCase> &I) { return std::string(I.param.Name); });

/* ---- Normal returns ---- */

const NTSTATUS kReturnedStatuses[] = {
    STATUS_SUCCESS,      STATUS_PENDING,          NTSTATUS(0x40000000), /* informational */
    STATUS_UNSUCCESSFUL, STATUS_ACCESS_VIOLATION,                       /* returned, not raised */
};

class GuardedCallReturn : public GuardedCallTest, public ::testing::WithParamInterface<NTSTATUS> {};

TEST_P(GuardedCallReturn, PassesTheRoutinesStatusThrough)
{
  Descent d = MakeDescent(DoNothing, pages_, GetParam());
  ProbeRegisters load = LoadPattern();
  ProbeRegisters seen = {};

  NTSTATUS status = ProbeNonvolatiles(DescentRoutine, &d, &load, &seen);

  EXPECT_EQ(GetParam(), status);
  EXPECT_EQ(1, d.Finished);
  ExpectSameRegisters(load, seen);
}

INSTANTIATE_TEST_SUITE_P(Statuses, GuardedCallReturn, ::testing::ValuesIn(kReturnedStatuses));

/* ---- Stack walks ---- */

/* A stack walk from inside the routine must pass GuardedCall's frame and
 * reach its caller, as a debugger's or the platform's own walk does. */
struct Walk {
  void *Frames[32];
  USHORT Count;
};

NTSTATUS WalkRoutine(PVOID Context)
{
  Walk *w = static_cast<Walk *>(Context);
  w->Count = RtlCaptureStackBackTrace(0, 32, w->Frames, nullptr);
  return STATUS_SUCCESS;
}

__attribute__((noinline)) NTSTATUS WalkFromHere(Walk *W)
{
  volatile NTSTATUS status = GuardedCall(WalkRoutine, W);
  return status;
}

PRUNTIME_FUNCTION FunctionOf(const void *Address)
{
  DWORD64 imageBase = 0;
  return RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(Address), &imageBase, nullptr);
}

TEST(GuardedCallWalk, StackWalkGoesFromTheGuardedFrameToItsCaller)
{
  Walk w = {};
  ASSERT_EQ(STATUS_SUCCESS, WalkFromHere(&w));

  PRUNTIME_FUNCTION guarded = FunctionOf(reinterpret_cast<const void *>(&GuardedCall));
  PRUNTIME_FUNCTION caller = FunctionOf(reinterpret_cast<const void *>(&WalkFromHere));
  ASSERT_NE(guarded, nullptr);
  ASSERT_NE(caller, nullptr);
  int at = -1;
  for (USHORT i = 0; i < w.Count && at < 0; ++i)
    if (FunctionOf(static_cast<const char *>(w.Frames[i]) - 1) == guarded)
      at = i;
  ASSERT_GE(at, 0) << "the walk does not pass the guarded frame";
  ASSERT_LT(at + 1, int(w.Count));
  EXPECT_EQ(caller, FunctionOf(static_cast<const char *>(w.Frames[at + 1]) - 1))
      << "the frame above the guarded one is not its caller";
}

/* ---- Many faults ---- */

TEST_F(GuardedCallTest, RecoversFromManyFaultsInARow)
{
  const int count = 100000;
  Descent d = MakeDescent(ReadNoAccess, pages_);
  d.Depth = 1;
  int recovered = 0;
  uintptr_t firstMark = 0;
  for (int i = 0; i < count; ++i) {
    d.Reached = 0;
    if (GuardedCall(DescentRoutine, &d) == STATUS_ACCESS_VIOLATION && d.Reached)
      ++recovered;
    if (i == 0)
      firstMark = d.StackMark;
  }
  EXPECT_EQ(count, recovered);
  EXPECT_EQ(firstMark, d.StackMark) << "the stack moved between the first and the last call";

  Descent normal = MakeDescent(DoNothing, pages_, STATUS_PENDING);
  EXPECT_EQ(STATUS_PENDING, GuardedCall(DescentRoutine, &normal));
}

TEST_F(GuardedCallTest, ThreadsRecoverIndependently)
{
  const int threads = 4;
  const int rounds = 5000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        /* Each thread cycles through a fault, a raise and a return,
         * starting at a different one. */
        int kind = (i + t) % 3;
        Descent d = kind == 0   ? MakeDescent(WriteReadOnly, pages_)
                    : kind == 1 ? MakeDescent(RaiseResources, pages_)
                                : MakeDescent(DoNothing, pages_, NTSTATUS(0x40000000 + t));
        NTSTATUS expected = kind == 0   ? STATUS_ACCESS_VIOLATION
                            : kind == 1 ? STATUS_INSUFFICIENT_RESOURCES
                                        : NTSTATUS(0x40000000 + t);
        if (GuardedCall(DescentRoutine, &d) != expected)
          ++wrong;
      }
    });
  }
  for (std::thread &th : pool)
    th.join();
  EXPECT_EQ(0, wrong.load());
}

/* ---- Nesting ---- */

/* An outer routine that runs an inner descent under its own guarded call,
 * records what it got, then runs its own action. */
struct Nest {
  Descent Inner;
  Descent Outer;
  NTSTATUS InnerResult;
};

NTSTATUS NestRoutine(PVOID Context)
{
  Nest *n = static_cast<Nest *>(Context);
  n->InnerResult = GuardedCall(DescentRoutine, &n->Inner);
  return DescentRoutine(&n->Outer);
}

struct NestCase {
  const char *Name;
  Action Inner;
  NTSTATUS InnerReturns;
  Action Outer;
  NTSTATUS OuterReturns;
  NTSTATUS ExpectedInner;
  NTSTATUS ExpectedOuter;
};

const NestCase kNestCases[] = {
    {"InnerFaultStaysInside", ReadNoAccess, STATUS_SUCCESS, DoNothing, STATUS_PENDING, STATUS_ACCESS_VIOLATION,
     STATUS_PENDING},
    {"OuterFaultAfterInnerReturned", DoNothing, STATUS_PENDING, RaiseResources, STATUS_SUCCESS, STATUS_PENDING,
     STATUS_INSUFFICIENT_RESOURCES},
    {"BothFault", WriteReadOnly, STATUS_SUCCESS, RaiseNoncontinuable, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION,
     STATUS_INVALID_USER_BUFFER},
};

class GuardedCallNest : public GuardedCallTest, public ::testing::WithParamInterface<NestCase> {};

TEST_P(GuardedCallNest, EachCallCatchesItsOwn)
{
  const NestCase &c = GetParam();
  Nest n = {};
  n.Inner = MakeDescent(c.Inner, pages_, c.InnerReturns);
  n.Outer = MakeDescent(c.Outer, pages_, c.OuterReturns);
  n.InnerResult = STATUS_SUCCESS - 1;

  NTSTATUS status = GuardedCall(NestRoutine, &n);

  EXPECT_EQ(c.ExpectedInner, n.InnerResult);
  EXPECT_EQ(c.ExpectedOuter, status);
  EXPECT_EQ(1, n.Outer.Reached) << "the outer routine did not go on after its inner call";
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardedCallNest, ::testing::ValuesIn(kNestCases),
                         [](const ::testing::TestParamInfo<NestCase> &I) { return std::string(I.param.Name); });

/* A chain of guarded calls, one per level; the innermost level faults. Each
 * level returns a status of its own, so a level that got another level's
 * result shows up. */
struct Chain {
  int Levels;
  int Level;
  const FaultPages *Pages;
  NTSTATUS Got[16];
};

NTSTATUS LevelStatus(int Level) { return NTSTATUS(0x20000000 + Level); }

NTSTATUS ChainRoutine(PVOID Context)
{
  Chain *c = static_cast<Chain *>(Context);
  int level = c->Level;
  if (level == c->Levels - 1) {
    ReadNoAccess(*c->Pages);
    return LevelStatus(level);
  }
  c->Level = level + 1;
  c->Got[level] = GuardedCall(ChainRoutine, c);
  return LevelStatus(level);
}

TEST_F(GuardedCallTest, DeepNestingUnwindsToTheInnermostCall)
{
  Chain c = {};
  c.Levels = 16;
  c.Pages = &pages_;

  EXPECT_EQ(LevelStatus(0), GuardedCall(ChainRoutine, &c));

  for (int level = 0; level < c.Levels - 2; ++level)
    EXPECT_EQ(LevelStatus(level + 1), c.Got[level]) << "level " << level;
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, c.Got[c.Levels - 2]);
}

} // namespace
