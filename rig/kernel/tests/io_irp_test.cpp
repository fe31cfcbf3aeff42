/*
 * IRPs through device stacks: completion routines bottom-up and their
 * invoke flags, STATUS_MORE_PROCESSING_REQUIRED, pending returns and their
 * propagation, the IRPs that the I/O manager builds for a waiting thread,
 * driver-owned IRPs, reuse, cancellation, and the verifier's checks.
 *
 * The stacks are made of layers of one test driver; each layer does what
 * its case says with every IRP it gets and logs what happened.
 */
#include "rig/kernel/tests/io_test.h"

#include <algorithm>
#include <string.h>
#include <thread>

// Sends IRPs through stacks of devices that all belong to one driver, and checks the order of
// calls, the final status, the memory left over and the bug checks. An Action tells LayerDispatch
// what one device does with its IRPs; Build copies a Layer with that action into each device's
// extension and attaches the devices bottom first. Dispatch, completion and cancel routines write
// to the shared Log, which the tests compare. Requests are sent through Send, through IRPs built
// for a waiting thread, or through IRPs that the test allocates and owns. Each test must take the
// bug checks it provokes, since TearDown fails on what is left.
enum class Action {
  Complete,         /* complete with Status, Information = the layer's index */
  PassWithRoutine,  /* copy the location down, set the routine, call the lower device */
  PassHandingOver,  /* as PassWithRoutine, with a routine that hands the IRP to another thread */
  PassPlain,        /* copy the location down without a routine */
  Skip,             /* skip the location, call the lower device */
  Pend,             /* mark pending and hold the IRP */
  PendCancelable,   /* as Pend, with a cancel routine */
  PendUnmarked,     /* hold it and return STATUS_PENDING without marking */
  CompleteThenPend, /* complete it, then return STATUS_PENDING without marking */
  // Completes it, then calls IoCompleteRequest on the same IRP again.
  CompleteTwice,
  CompletePending, /* complete with the status STATUS_PENDING */
  // Completes it while a cancel routine is still set.
  CompleteWithCancelRoutine,
  FreeThenComplete, /* IoFreeIrp while holding it */
  Echo,             /* buffered device control: output := input reversed */
  Neither,          /* METHOD_NEITHER device control: records the caller's pointers */
  FillRead,         /* buffered read: fills the buffer with 0x5A */
};

// The script and the state of one device. Does, Routine and HandOver fill in the script; Build and
// the running routines fill in the rest. It is plain data, copied into the device extension.
struct Layer {
  Action Do;
  // Read by Complete and Echo only; the other completing actions have fixed results.
  NTSTATUS Status;
  UCHAR InvokeOn; /* SL_INVOKE_ON_* of the routine */
  // STATUS_MORE_PROCESSING_REQUIRED stops the completion at this layer and leaves the IRP with it;
  // STATUS_SUCCESS lets it go on upwards.
  NTSTATUS RoutineResult;
  bool RoutineMarks; /* the routine marks pending when PendingReturned */
  /* set by the stack */
  int Index;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  // The IRP that the layer pended or that its routine kept, for the test to complete. Only
  // LayerCancel clears it, so after a test's own completion it still holds the old address.
  PIRP Held;
  PVOID SeenInput;
  PVOID SeenOutput;
};

// A layer without a completion routine. The initializers here and in the two helpers below are
// positional, so a new field in Layer must be added to all three.
static Layer Does(Action Do, NTSTATUS Status = STATUS_SUCCESS)
{
  return Layer{Do, Status, 0, STATUS_SUCCESS, true, 0, NULL, NULL, NULL, NULL, NULL};
}

// A layer that passes the IRP down and gets it back in LayerRoutine for the outcomes in InvokeOn.
// Marks = false makes it omit the pending mark.
static Layer Routine(UCHAR InvokeOn, NTSTATUS Result = STATUS_SUCCESS, bool Marks = true)
{
  return Layer{Action::PassWithRoutine, STATUS_SUCCESS, InvokeOn, Result, Marks, 0, NULL, NULL, NULL, NULL, NULL};
}

// InvokeOn is 0 here because PassHandingOver asks for its routine on all outcomes by itself.
static Layer HandOver(NTSTATUS Result)
{
  return Layer{Action::PassHandingOver, STATUS_SUCCESS, 0, Result, true, 0, NULL, NULL, NULL, NULL, NULL};
}

static const UCHAR INVOKE_ALWAYS = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

// One entry for each dispatch, completion or cancel call, with the layer's index; SetUp empties
// it. HandOverRoutine joins its thread before it returns, so entries from the two threads do not
// overlap.
static std::vector<std::string> Log;

static Layer *LayerOf(PDEVICE_OBJECT Device) { return static_cast<Layer *>(Device->DeviceExtension); }

// Logs the call, and whether the device passed in is the layer's own, then carries the pending
// mark up and keeps the IRP if its script says so.
static NTSTATUS NTAPI LayerRoutine(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  Layer *layer = static_cast<Layer *>(Context);
  Log.push_back("routine " + std::to_string(layer->Index) + (Device == layer->Self ? "" : " (wrong device)"));
  // PendingReturned tells that the layer below marked its location. A routine that lets the
  // completion go on has to repeat the mark in its own location, because its dispatch routine
  // returned the STATUS_PENDING it got from below.
  if (Irp->PendingReturned && layer->RoutineMarks)
    IoMarkIrpPending(Irp);
  if (layer->RoutineResult == STATUS_MORE_PROCESSING_REQUIRED)
    layer->Held = Irp;
  return layer->RoutineResult;
}

/* Another thread completes the IRP with STATUS_DEVICE_BUSY before the routine
 * returns: the worst order that a routine handing its IRP on can meet. */
static NTSTATUS NTAPI HandOverRoutine(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  (void)Device;
  Layer *layer = static_cast<Layer *>(Context);
  Log.push_back("hand over " + std::to_string(layer->Index));
  std::thread other([Irp] {
    Irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  });
  // Waiting here makes the second completion finish before this routine returns. The IRP may be
  // gone by then, so only the layer is read afterwards.
  other.join();
  return layer->RoutineResult;
}

// Runs with the cancel spin lock held, as IoCancelIrp calls it, and owns the IRP from then on.
static VOID NTAPI LayerCancel(PDEVICE_OBJECT Device, PIRP Irp)
{
  Log.push_back("cancel " + std::to_string(LayerOf(Device)->Index));
  // The lock is released at the level saved in the IRP, and before the completion, which runs
  // other routines and may end the IRP's life.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  LayerOf(Device)->Held = NULL;
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Returns the status it was given and not the IRP's field, because the IRP may no longer exist
// after IoCompleteRequest.
static NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// Handles each major function alike; the device's layer alone decides what happens, so one driver
// can play a whole stack of different ones.
static NTSTATUS NTAPI LayerDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
  Layer *layer = LayerOf(Device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  Log.push_back("dispatch " + std::to_string(layer->Index));
  switch (layer->Do) {
  case Action::Complete:
    // The index in Information lets a test tell which layer completed the IRP.
    return Complete(Irp, layer->Status, layer->Index);
  case Action::PassWithRoutine:
    // The copy has to come before IoSetCompletionRoutine, since both write the next location and
    // the copy clears its control flags.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, LayerRoutine, layer, (layer->InvokeOn & SL_INVOKE_ON_SUCCESS) != 0,
                           (layer->InvokeOn & SL_INVOKE_ON_ERROR) != 0, (layer->InvokeOn & SL_INVOKE_ON_CANCEL) != 0);
    return IoCallDriver(layer->Lower, Irp);
  case Action::PassHandingOver:
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HandOverRoutine, layer, TRUE, TRUE, TRUE);
    return IoCallDriver(layer->Lower, Irp);
  case Action::PassPlain:
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(layer->Lower, Irp);
  case Action::Skip:
    // The lower device will use this layer's own stack location, so a pending mark made below also
    // counts for this layer.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(layer->Lower, Irp);
  case Action::PendCancelable:
    IoSetCancelRoutine(Irp, LayerCancel);
    /* fall through */
  case Action::Pend:
    // The mark and the STATUS_PENDING return belong together. The mark is set while the layer
    // still owns the IRP, before anyone can find it in Held and complete it.
    IoMarkIrpPending(Irp);
    layer->Held = Irp;
    return STATUS_PENDING;
  case Action::PendUnmarked:
    layer->Held = Irp;
    return STATUS_PENDING;
  case Action::CompleteThenPend:
    // The IRP is finished before STATUS_PENDING is returned, so the missing mark can be reported
    // at the return and not at a later completion.
    Complete(Irp, STATUS_SUCCESS, 0);
    return STATUS_PENDING;
  case Action::CompleteTwice:
    Complete(Irp, STATUS_SUCCESS, 0);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  case Action::CompletePending:
    Irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  case Action::CompleteWithCancelRoutine:
    IoSetCancelRoutine(Irp, LayerCancel);
    Complete(Irp, STATUS_SUCCESS, 0);
    IoSetCancelRoutine(Irp, NULL);
    return STATUS_SUCCESS;
  case Action::FreeThenComplete:
    // The IRP is still on its way, so the free is expected to be reported and refused, and the
    // completion that follows has to work.
    IoFreeIrp(Irp);
    return Complete(Irp, STATUS_SUCCESS, 0);
  case Action::Echo: {
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The shorter length limits the reversal and is returned as Information. With 4 bytes in and 8
    // out, n is 4; two swaps turn 1 2 3 4 into 4 3 2 1. With n = 3 the middle byte stays.
    ULONG n = in < out ? in : out;
    UCHAR *buffer = static_cast<UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < n / 2; i++) {
      UCHAR t = buffer[i];
      buffer[i] = buffer[n - 1 - i];
      buffer[n - 1 - i] = t;
    }
    return Complete(Irp, layer->Status, n);
  }
  case Action::Neither:
    // With METHOD_NEITHER nothing is copied; the caller's input pointer is in the stack location
    // and its output pointer in the IRP.
    layer->SeenInput = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    layer->SeenOutput = Irp->UserBuffer;
    return Complete(Irp, STATUS_SUCCESS, 0);
  case Action::FillRead:
    memset(Irp->AssociatedIrp.SystemBuffer, 0x5A, stack->Parameters.Read.Length);
    return Complete(Irp, STATUS_SUCCESS, stack->Parameters.Read.Length);
  }
  // Reached only if an action is added without a case; the IRP is still completed, so that its
  // sender does not wait for ever.
  return Complete(Irp, STATUS_INTERNAL_ERROR, 0);
}

static NTSTATUS NTAPI LayerDriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
  (void)RegistryPath;
  // IRP_MJ_MAXIMUM_FUNCTION is the last valid index and not a count, hence the inclusive bound.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
    Driver->MajorFunction[i] = LayerDispatch;
  return STATUS_SUCCESS;
}

// Loads the layer driver for each test and watches two things: the number of IRP blocks, against
// IrpsBefore, and bug checks that no test took.
class IrpTest : public IoVerifierTest {
protected:
  void SetUp() override
  {
    IoVerifierTest::SetUp();
    Log.clear();
    Driver = LoadEntry(LayerDriverEntry, L"RigIrpLayers");
    ASSERT_NE(Driver, nullptr);
    // Measured after the driver is loaded, so that a test can compare against it and see only the
    // IRPs it left itself.
    IrpsBefore = BlocksOf("Irp ");
  }
  void TearDown() override
  {
    // A bug check that a test expects has been taken by now. The message reads left[0] only when
    // the expectation fails, and then there is an entry.
    std::vector<std::string> left = TakeBugChecks();
    EXPECT_TRUE(left.empty()) << "unexpected bug check: " << left[0];
    IoVerifierTest::TearDown();
  }
  /* A stack of the layers, the first at the bottom; gives its top. */
  PDEVICE_OBJECT Build(std::vector<Layer> Layers, ULONG Flags = 0)
  {
    PDEVICE_OBJECT below = NULL;
    for (size_t i = 0; i < Layers.size(); i++) {
      PDEVICE_OBJECT device = NULL;
      EXPECT_EQ(IoCreateDevice(Driver, sizeof(Layer), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
      // Clears the initializing flag and adds the test's flags, such as DO_BUFFERED_IO, which
      // decides how a read is given its buffer.
      device->Flags = (device->Flags & ~DO_DEVICE_INITIALIZING) | Flags;
      Layer *layer = LayerOf(device);
      *layer = Layers[i];
      layer->Index = (int)i;
      layer->Self = device;
      // The bottom layer's Lower stays NULL, which is how a test recognises the end of the stack.
      // For the others the attach returns the previous device, to which they pass their IRPs.
      if (below != NULL)
        layer->Lower = IoAttachDeviceToDeviceStack(device, below);
      below = device;
    }
    return below;
  }
  // Returned receives what the top's dispatch routine returned, which may be STATUS_PENDING; the
  // final status comes from RigIoRequestStatus. The caller has to free the request.
  RigIoRequest *Send(PDEVICE_OBJECT Top, NTSTATUS *Returned, UCHAR Major = IRP_MJ_DEVICE_CONTROL)
  {
    RigIoRequest *request = RigIoRequestCreate(Top, Major, 0, NULL);
    EXPECT_NE(request, nullptr);
    *Returned = RigIoRequestSend(request);
    return request;
  }
  PDRIVER_OBJECT Driver = NULL;
  ULONG IrpsBefore = 0;
};

TEST_F(IrpTest, CompletionRoutinesRunBottomUpEachWithItsOwnDevice)
{
  PDEVICE_OBJECT top = Build({Does(Action::Complete), Routine(INVOKE_ALWAYS), Routine(INVOKE_ALWAYS)});
  NTSTATUS returned;
  RigIoRequest *request = Send(top, &returned);
  EXPECT_EQ(returned, STATUS_SUCCESS);
  // Layer 2 is the top. The IRP goes down through 2, 1 and 0, and the completion by layer 0 runs
  // the routines in the opposite order.
  EXPECT_EQ(Log, (std::vector<std::string>{"dispatch 2", "dispatch 1", "dispatch 0", "routine 1", "routine 2"}));
  ASSERT_TRUE(RigIoRequestCompleted(request));
  ULONG_PTR information = 99;
  EXPECT_EQ(RigIoRequestStatus(request, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0u) << "the bottom layer's index";
  RigIoRequestFree(request);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

// One outcome of the bottom layer and one set of invoke flags, with the answer whether the routine
// above must run.
struct InvokeCase {
  const char *Name;
  NTSTATUS Status;
  bool Cancelled; /* the IRP's Cancel flag is set when it completes */
  UCHAR InvokeOn;
  bool Invoked;
};

// Googletest finds PrintTo by the argument's type and then shows a failing case by its name
// instead of its raw bytes.
static void PrintTo(const InvokeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class IrpInvokeTest : public IrpTest, public ::testing::WithParamInterface<InvokeCase> {};

// Sets the flag directly and not with IoCancelIrp, so that the IRP looks cancelled at its
// completion without any cancel routine being involved.
static NTSTATUS NTAPI CancelledDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
  Irp->Cancel = TRUE;
  return LayerDispatch(Device, Irp);
}

TEST_P(IrpInvokeTest, RoutineRunsForTheOutcomesItAskedFor)
{
  const InvokeCase &c = GetParam();
  PDEVICE_OBJECT top = Build({Does(Action::Complete, c.Status), Routine(c.InvokeOn)});
  // Only the read entry is replaced, and the cancelled cases send a read to reach it. SetUp loads
  // the driver anew for each test, which fills the table again.
  if (c.Cancelled)
    Driver->MajorFunction[IRP_MJ_READ] = CancelledDispatch;
  NTSTATUS returned;
  RigIoRequest *request = Send(top, &returned, c.Cancelled ? IRP_MJ_READ : IRP_MJ_DEVICE_CONTROL);
  bool invoked = std::find(Log.begin(), Log.end(), "routine 1") != Log.end();
  EXPECT_EQ(invoked, c.Invoked);
  EXPECT_TRUE(RigIoRequestCompleted(request));
  EXPECT_EQ(RigIoRequestStatus(request, NULL), c.Status);
  RigIoRequestFree(request);
}

// STATUS_BUFFER_OVERFLOW is a warning and does not count as success, so SL_INVOKE_ON_SUCCESS does
// not run the routine. SL_INVOKE_ON_CANCEL goes by the IRP's Cancel flag and not by the status: a
// successful IRP with the flag runs it, and STATUS_CANCELLED without the flag does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrpInvokeTest,
    ::testing::Values(InvokeCase{"success_on_success", STATUS_SUCCESS, false, SL_INVOKE_ON_SUCCESS, true},
                      InvokeCase{"success_on_error", STATUS_SUCCESS, false, SL_INVOKE_ON_ERROR, false},
                      InvokeCase{"warning_on_success", STATUS_BUFFER_OVERFLOW, false, SL_INVOKE_ON_SUCCESS, false},
                      InvokeCase{"error_on_error", STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_ERROR, true},
                      InvokeCase{"error_on_success", STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_SUCCESS, false},
                      InvokeCase{"cancelled_on_cancel", STATUS_CANCELLED, true, SL_INVOKE_ON_CANCEL, true},
                      InvokeCase{"not_cancelled_on_cancel", STATUS_CANCELLED, false, SL_INVOKE_ON_CANCEL, false},
                      InvokeCase{"success_of_a_cancelled_irp_on_cancel", STATUS_SUCCESS, true, SL_INVOKE_ON_CANCEL,
                                 true},
                      InvokeCase{"never", STATUS_SUCCESS, false, 0, false}),
    [](const ::testing::TestParamInfo<InvokeCase> &info) { return std::string(info.param.Name); });

TEST_F(IrpTest, MoreProcessingRequiredHandsTheIrpBackUntilItsDriverCompletesIt)
{
  PDEVICE_OBJECT top =
      Build({Does(Action::Complete), Routine(INVOKE_ALWAYS, STATUS_MORE_PROCESSING_REQUIRED), Routine(INVOKE_ALWAYS)});
  NTSTATUS returned;
  RigIoRequest *request = Send(top, &returned);
  // No "routine 2" yet: the completion stopped at layer 1, although the dispatch calls have all
  // returned.
  EXPECT_EQ(Log, (std::vector<std::string>{"dispatch 2", "dispatch 1", "dispatch 0", "routine 1"}));
  EXPECT_FALSE(RigIoRequestCompleted(request));
  Layer *middle = LayerOf(LayerOf(top)->Lower);
  ASSERT_NE(middle->Held, nullptr);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(middle->Held)->DeviceObject, middle->Self)
      << "the IRP is back at the middle layer's location";
  // A status other than the first completion's shows which of the two reaches the sender.
  middle->Held->IoStatus.Status = STATUS_DEVICE_BUSY;
  IoCompleteRequest(middle->Held, IO_NO_INCREMENT);
  EXPECT_EQ(Log.back(), "routine 2");
  ASSERT_TRUE(RigIoRequestCompleted(request));
  EXPECT_EQ(RigIoRequestStatus(request, NULL), STATUS_DEVICE_BUSY);
  RigIoRequestFree(request);
}

/* A routine that hands its IRP to another thread, which completes it again
 * before the routine returns. */
struct HandOverCase {
  const char *Name;
  NTSTATUS RoutineResult;
  // With STATUS_MORE_PROCESSING_REQUIRED the first completion stops, and the second one is
  // legitimate. With STATUS_SUCCESS both would go on, which is a double completion.
  const char *Caught; /* the bug check, or NULL */
};

static void PrintTo(const HandOverCase &Case, std::ostream *Out) { *Out << Case.Name; }

class IrpHandOverTest : public IrpTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(IrpHandOverTest, CompletionAgainWhileTheRoutineRunsTakesOverOnlyIfTheRoutineKeepsTheIrp)
{
  const HandOverCase &c = GetParam();
  PDEVICE_OBJECT top = Build({Does(Action::Complete), HandOver(c.RoutineResult), Routine(INVOKE_ALWAYS)});
  NTSTATUS returned;
  RigIoRequest *request = Send(top, &returned);
  if (c.Caught != NULL) {
    EXPECT_TRUE(OneBugCheck(c.Caught));
  }
  // The log is the same for both results: the other thread's completion runs routine 2 before the
  // hand-over routine returns, and the first completion must not run it again.
  EXPECT_EQ(Log, (std::vector<std::string>{"dispatch 2", "dispatch 1", "dispatch 0", "hand over 1", "routine 2"}));
  ASSERT_TRUE(RigIoRequestCompleted(request));
  EXPECT_EQ(RigIoRequestStatus(request, NULL), STATUS_DEVICE_BUSY);
  RigIoRequestFree(request);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IrpHandOverTest,
    ::testing::Values(HandOverCase{"kept_by_the_routine", STATUS_MORE_PROCESSING_REQUIRED, NULL},
                      HandOverCase{"let_go_on_by_the_routine", STATUS_SUCCESS, "MULTIPLE_IRP_COMPLETE_REQUESTS"}),
    [](const ::testing::TestParamInfo<HandOverCase> &info) { return std::string(info.param.Name); });

struct PendingCase {
  const char *Name;
  std::vector<Layer> Layers; /* bottom first; the bottom one pends */
  bool Caught;               /* a pending return without its mark */
};

static void PrintTo(const PendingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class IrpPendingTest : public IrpTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(IrpPendingTest, PendingReturnsAndTheirMarks)
{
  const PendingCase &c = GetParam();
  PDEVICE_OBJECT top = Build(c.Layers);
  // Walks down from the top to the layer whose Lower is NULL, which is the one holding the IRP.
  Layer *bottom = LayerOf(top);
  while (bottom->Lower != NULL)
    bottom = LayerOf(bottom->Lower);
  NTSTATUS returned;
  RigIoRequest *request = Send(top, &returned);
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_FALSE(RigIoRequestCompleted(request));
  EXPECT_TRUE(TakeBugChecks().empty()) << "nothing can be told before the completion";
  ASSERT_NE(bottom->Held, nullptr);
  // The 5 is unlike any layer's index here, so Information is known to come from this completion.
  Complete(bottom->Held, STATUS_SUCCESS, 5);
  if (c.Caught) {
    EXPECT_TRUE(OneBugCheck("PENDING_NOT_MARKED"));
  }
  ASSERT_TRUE(RigIoRequestCompleted(request));
  ULONG_PTR information = 0;
  EXPECT_EQ(RigIoRequestStatus(request, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 5u);
  RigIoRequestFree(request);
}

// A skipping layer shares the location below it and so its mark. PassPlain has a location of its
// own and no routine, so the I/O manager carries the mark up. A layer with a routine must do that
// itself, and the case where it does not is caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrpPendingTest,
    ::testing::Values(
        PendingCase{"marked_alone", {Does(Action::Pend)}, false},
        PendingCase{"passed_up_by_skips", {Does(Action::Pend), Does(Action::Skip), Does(Action::Skip)}, false},
        PendingCase{
            "propagated_by_the_io_manager", {Does(Action::Pend), Does(Action::PassPlain), Does(Action::Skip)}, false},
        PendingCase{
            "marked_by_the_routine", {Does(Action::Pend), Routine(INVOKE_ALWAYS), Routine(INVOKE_ALWAYS)}, false},
        PendingCase{"routine_forgets_to_mark",
                    {Does(Action::Pend), Routine(INVOKE_ALWAYS, STATUS_SUCCESS, false), Does(Action::Skip)},
                    true},
        PendingCase{"not_marked_by_the_driver", {Does(Action::PendUnmarked)}, true},
        PendingCase{"not_marked_below_a_skip", {Does(Action::PendUnmarked), Does(Action::Skip)}, true}),
    [](const ::testing::TestParamInfo<PendingCase> &info) { return std::string(info.param.Name); });

TEST_F(IrpTest, PendingReturnedAfterCompletingWithoutTheMarkIsCaughtAtTheReturn)
{
  PDEVICE_OBJECT device = Build({Does(Action::CompleteThenPend)});
  NTSTATUS returned;
  RigIoRequest *request = Send(device, &returned);
  // The sender still sees STATUS_PENDING, although the request has already completed and the rule
  // has been reported.
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_TRUE(OneBugCheck("PENDING_NOT_MARKED"));
  EXPECT_TRUE(RigIoRequestCompleted(request));
  RigIoRequestFree(request);
}

/* A device-control code of the test's own. */
static ULONG TestCode(ULONG Method) { return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, Method, FILE_ANY_ACCESS); }

TEST_F(IrpTest, ThreadedDeviceControlCopiesTheOutputBackSetsTheStatusAndTheEventAndGoes)
{
  PDEVICE_OBJECT device = Build({Does(Action::Echo)});
  UCHAR input[4] = {1, 2, 3, 4};
  UCHAR output[8];
  // The filler shows which bytes the completion wrote: 4 of the 8 change, as Information is 4, and
  // the other four keep their '#'.
  memset(output, '#', sizeof(output));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildDeviceIoControlRequest(TestCode(METHOD_BUFFERED), device, input, sizeof(input), output,
                                           sizeof(output), FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
  // Input and output share one system buffer, counted under its own tag.
  EXPECT_EQ(BlocksOf("Irpb"), 1u) << "the system buffer";
  // The completion frees this IRP, so from here on the results are read from the event, the status
  // block and the output only.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_NE(KeReadStateEvent(&event), 0);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  const UCHAR expected[8] = {4, 3, 2, 1, '#', '#', '#', '#'};
  EXPECT_EQ(memcmp(output, expected, 8), 0) << "Information bytes come back, no more";
  EXPECT_EQ(BlocksOf("Irpb"), 0u);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, ThreadedDeviceControlPendedFinishesAtItsCompletion)
{
  PDEVICE_OBJECT device = Build({Does(Action::Pend)});
  UCHAR output[4] = {0, 0, 0, 0};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Recognisable starting values: the 77 must still be there while the IRP is pending, since the
  // block is written only at the completion.
  IO_STATUS_BLOCK iosb = {STATUS_INTERNAL_ERROR, 77};
  // TRUE asks for an internal device control, which changes the major function and not the
  // handling of the buffers.
  PIRP irp = IoBuildDeviceIoControlRequest(TestCode(METHOD_BUFFERED), device, NULL, 0, output, sizeof(output), TRUE,
                                           &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(iosb.Information, 77u);
  PIRP held = LayerOf(device)->Held;
  // Plays the driver's later work. The 4 bytes go into the system buffer and reach output only
  // through the completion.
  memset(held->AssociatedIrp.SystemBuffer, 0x33, 4);
  Complete(held, STATUS_SUCCESS, 4);
  EXPECT_NE(KeReadStateEvent(&event), 0);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(output[3], 0x33);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, ThreadedDeviceControlThatFailsCopiesNothingBack)
{
  // Echo reverses the system buffer and reports 2 bytes before it fails, so there is data that
  // could be copied; the error status is what keeps output at 9. The status block and the event
  // are still set.
  PDEVICE_OBJECT device = Build({Does(Action::Echo, STATUS_UNSUCCESSFUL)});
  UCHAR input[2] = {1, 2};
  UCHAR output[2] = {9, 9};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp =
      IoBuildDeviceIoControlRequest(TestCode(METHOD_BUFFERED), device, input, 2, output, 2, FALSE, &event, &iosb);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(iosb.Status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(output[0], 9);
  EXPECT_NE(KeReadStateEvent(&event), 0);
}

TEST_F(IrpTest, NeitherMethodHandsTheCallersBuffersOver)
{
  PDEVICE_OBJECT device = Build({Does(Action::Neither)});
  char input[4], output[4];
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(TestCode(METHOD_NEITHER), device, input, 4, output, 4, FALSE, &event, &iosb);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(LayerOf(device)->SeenInput, input);
  EXPECT_EQ(LayerOf(device)->SeenOutput, output);
  EXPECT_EQ(BlocksOf("Irpb"), 0u);
}

TEST_F(IrpTest, SynchronousPnpRequestKeepsTheStatusItWasGiven)
{
  PDEVICE_OBJECT device = Build({Does(Action::Complete, STATUS_NOT_SUPPORTED), Does(Action::Skip)});
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb = {};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, NULL, 0, NULL, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  // A plug-and-play IRP starts with STATUS_NOT_SUPPORTED, so that a request which no driver
  // handles ends with that answer.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  EXPECT_EQ(next->MajorFunction, IRP_MJ_PNP);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);
  EXPECT_NE(KeReadStateEvent(&event), 0);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, SynchronousReadFromABufferedDeviceComesBackThroughTheSystemBuffer)
{
  // DO_BUFFERED_IO makes the builder allocate a system buffer for the read; FillRead writes there
  // and not to the caller's memory.
  PDEVICE_OBJECT reader = Build({Does(Action::FillRead)}, DO_BUFFERED_IO);
  UCHAR data[16];
  memset(data, 0, sizeof(data));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER offset;
  offset.QuadPart = 512;
  // Asks for 8 of the 16 bytes, so data[7] is the last byte filled and data[8] must stay 0.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, reader, data, 8, &offset, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart, 512);
  EXPECT_EQ(IoCallDriver(reader, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 8u);
  EXPECT_EQ(data[7], 0x5A);
  EXPECT_EQ(data[8], 0);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
  EXPECT_EQ(BlocksOf("Irpb"), 0u);
}

/* The owner's completion routine of a driver-owned IRP. */
struct Owner {
  PDEVICE_OBJECT SeenDevice;
  NTSTATUS SeenStatus;
  // Whether the routine frees the IRP itself; false when the test wants to reuse or free it later.
  bool Free;
  int Calls;
};

// Returns STATUS_MORE_PROCESSING_REQUIRED in either case: the IRP belongs to the test, and the
// completion must not touch it again, least of all after it has been freed here.
static NTSTATUS NTAPI OwnerRoutine(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  Owner *owner = static_cast<Owner *>(Context);
  owner->SeenDevice = Device;
  owner->SeenStatus = Irp->IoStatus.Status;
  owner->Calls++;
  if (owner->Free)
    IoFreeIrp(Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, DriverOwnedIrpWithALocationOfItsOwnIsFreedInItsRoutine)
{
  PDEVICE_OBJECT top = Build({Does(Action::Complete, STATUS_DEVICE_NOT_READY), Does(Action::Skip)});
  PDEVICE_OBJECT recorded = Build({Does(Action::Complete)});
  // One location more than the stack needs: top has a StackSize of 2, so the IRP has 3 locations
  // and CurrentLocation starts at 4, one past the last.
  PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->StackCount, top->StackSize + 1);
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  // Makes the extra location current, so that the owner can record a device there. The routine is
  // set in the location below it and is given the device of the location above, which is recorded.
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = recorded; /* the owner's own location */
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  Owner owner = {NULL, 0, true, 0};
  IoSetCompletionRoutine(irp, OwnerRoutine, &owner, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(top, irp), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(owner.Calls, 1);
  EXPECT_EQ(owner.SeenDevice, recorded);
  EXPECT_EQ(owner.SeenStatus, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, ReusedIrpStartsOverWithTheGivenStatus)
{
  PDEVICE_OBJECT device = Build({Does(Action::Complete, STATUS_SUCCESS)});
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  Owner owner = {NULL, 0, false, 0};
  for (int round = 0; round < 3; round++) {
    // Resets the status, the current location and the completion routine, so the major function
    // and the routine have to be set again in each round.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OwnerRoutine, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  }
  EXPECT_EQ(owner.Calls, 3);
  EXPECT_EQ(owner.SeenDevice, nullptr) << "a routine above the last location gets no device";
  IoFreeIrp(irp);
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, CancelCallsTheCancelRoutineWhenThereIsOne)
{
  PDEVICE_OBJECT device = Build({Does(Action::PendCancelable)});
  NTSTATUS returned;
  RigIoRequest *request = Send(device, &returned);
  EXPECT_EQ(returned, STATUS_PENDING);
  PIRP irp = RigIoRequestIrp(request);
  // True tells that a cancel routine was found and called; it has completed the IRP by the time
  // this returns.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(Log.back(), "cancel 0");
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the cancel routine gave the cancel lock back";
  ASSERT_TRUE(RigIoRequestCompleted(request));
  EXPECT_EQ(RigIoRequestStatus(request, NULL), STATUS_CANCELLED);
  // The IRP can still be read after its completion, because the request keeps it until
  // RigIoRequestFree.
  EXPECT_TRUE(irp->Cancel);
  RigIoRequestFree(request);
}

TEST_F(IrpTest, CancelWithoutACancelRoutineOnlyMarksTheIrp)
{
  PDEVICE_OBJECT device = Build({Does(Action::Pend)});
  NTSTATUS returned;
  RigIoRequest *request = Send(device, &returned);
  PIRP irp = LayerOf(device)->Held;
  // False tells that there was no cancel routine. The driver keeps the IRP and still has to
  // complete it.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(RigIoRequestCompleted(request));
  Complete(irp, STATUS_SUCCESS, 0);
  EXPECT_TRUE(RigIoRequestCompleted(request));
  RigIoRequestFree(request);
}

/* A broken rule of IRPs, and what its bug check says. */
struct IrpRuleCase {
  const char *Name;
  Action Do;
  const char *Message;
};

static void PrintTo(const IrpRuleCase &Case, std::ostream *Out) { *Out << Case.Name; }

class IrpRuleTest : public IrpTest, public ::testing::WithParamInterface<IrpRuleCase> {};

// Besides the report, the request must have completed, so that a broken rule does not leave the
// sender without an answer.
TEST_P(IrpRuleTest, DriverBreakingItIsCaught)
{
  PDEVICE_OBJECT device = Build({Does(GetParam().Do)});
  NTSTATUS returned;
  RigIoRequest *request = Send(device, &returned);
  EXPECT_TRUE(OneBugCheck(GetParam().Message));
  EXPECT_TRUE(RigIoRequestCompleted(request));
  RigIoRequestFree(request);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IrpRuleTest,
    ::testing::Values(IrpRuleCase{"completed_twice", Action::CompleteTwice, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
                      IrpRuleCase{"completed_with_status_pending", Action::CompletePending, "IRP_COMPLETED_PENDING"},
                      IrpRuleCase{"completed_with_a_cancel_routine", Action::CompleteWithCancelRoutine,
                                  "CANCEL_STATE_IN_COMPLETED_IRP"},
                      IrpRuleCase{"freed_while_held", Action::FreeThenComplete, "IRP_FREED_WHILE_IN_USE"}),
    [](const ::testing::TestParamInfo<IrpRuleCase> &info) { return std::string(info.param.Name); });

// Without a routine that stops it, the completion runs past the last location of an IRP that the
// I/O manager does not own. The test still has to free the IRP afterwards.
TEST_F(IrpTest, DriverOwnedIrpCompletedPastItsOwnerIsCaught)
{
  PDEVICE_OBJECT device = Build({Does(Action::Complete)});
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoCallDriver(device, irp);
  EXPECT_TRUE(OneBugCheck("IRP_COMPLETED_TO_THE_TOP"));
  IoFreeIrp(irp);
}

TEST_F(IrpTest, IrpWithTooFewStackLocationsIsCaught)
{
  PDEVICE_OBJECT top = Build({Does(Action::Complete), Does(Action::PassPlain), Does(Action::PassPlain)});
  PIRP irp = IoAllocateIrp(2, FALSE); /* the stack needs 3 */
  Owner owner = {NULL, 0, false, 0};
  IoSetCompletionRoutine(irp, OwnerRoutine, &owner, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  EXPECT_TRUE(OneBugCheck("NO_MORE_IRP_STACK_LOCATIONS"));
  // The two locations are used up by layers 2 and 1, so the call from layer 1 to layer 0 is
  // refused and "dispatch 0" never appears.
  EXPECT_EQ(Log, (std::vector<std::string>{"dispatch 2", "dispatch 1"}));
}

// The IRP has been allocated but not passed to IoCallDriver, so no driver holds it and there is
// nothing to complete.
TEST_F(IrpTest, CompletingAnIrpNeverSentIsCaught)
{
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(OneBugCheck("IRP_COMPLETED_UNSENT"));
  IoFreeIrp(irp);
}

static NTSTATUS NTAPI FreeingRoutine(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
  (void)Device;
  (void)Context;
  IoFreeIrp(Irp);
  // Any result but STATUS_MORE_PROCESSING_REQUIRED tells the I/O manager to go on with the IRP,
  // which this routine has just freed.
  return STATUS_SUCCESS;
}

TEST_F(IrpTest, RoutineThatFreesTheIrpAndLetsTheCompletionGoOnIsCaught)
{
  PDEVICE_OBJECT device = Build({Does(Action::Complete)});
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, FreeingRoutine, NULL, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  EXPECT_TRUE(OneBugCheck("IRP_FREED_IN_COMPLETION"));
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
}

TEST_F(IrpTest, WhatIsNoIrpIsCaught)
{
  PDEVICE_OBJECT device = Build({Does(Action::Complete)});
  static char notAnIrp[512];
  // The address lies inside a zeroed array, with readable bytes on both sides for a check that
  // looks around it. The call must return an error without reaching the driver.
  EXPECT_EQ(IoCallDriver(device, reinterpret_cast<PIRP>(notAnIrp + 128)), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(OneBugCheck("INVALID_IRP"));
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoFreeIrp(irp);
  // The first free ended the IRP, so this one passes an address that is no longer an IRP and gets
  // the same report.
  IoFreeIrp(irp);
  EXPECT_TRUE(OneBugCheck("INVALID_IRP"));
}

TEST_F(IrpTest, UnsetMajorFunctionsAreInvalidDeviceRequests)
{
  // The entry routine fills in no major function, so each request meets the default that the
  // kernel put in the table.
  PDRIVER_OBJECT bare =
      LoadEntry([](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; }, L"RigBareDriver");
  PDEVICE_OBJECT device = NULL;
  ASSERT_EQ(IoCreateDevice(bare, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER}) {
    NTSTATUS returned;
    RigIoRequest *request = Send(device, &returned, major);
    EXPECT_EQ(returned, STATUS_INVALID_DEVICE_REQUEST) << "major " << (int)major;
    // Starts at 1 to show that the default handler's Information of 0 is really written.
    ULONG_PTR information = 1;
    EXPECT_EQ(RigIoRequestStatus(request, &information), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
    RigIoRequestFree(request);
  }
}

TEST_F(IrpTest, RigIoControlRunsABufferedRequestToTheEnd)
{
  PDEVICE_OBJECT device = Build({Does(Action::Echo)});
  const char input[] = "abc";
  char output[8] = "#######";
  ULONG_PTR information = 0;
  // Passes the 3 letters without their terminator. Echo turns "abc" into "cba" and reports 3, so
  // the fourth output character keeps its '#'.
  EXPECT_EQ(RigIoControl(device, NULL, TestCode(METHOD_BUFFERED), FALSE, input, 3, output, 8, &information, 1000),
            STATUS_SUCCESS);
  EXPECT_EQ(information, 3u);
  EXPECT_EQ(std::string(output, 4), "cba#");
  EXPECT_EQ(BlocksOf("Irp "), IrpsBefore);
  EXPECT_EQ(BlocksOf("Irpb"), 0u);
}
