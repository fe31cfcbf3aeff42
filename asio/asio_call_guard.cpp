/*
 * asio_call_guard.cpp - the rules of the IASIO calls and the guard that
 * applies them (see asio_call_guard.h).
 */
#include "asio/asio_call_guard.h"

#include "asio/asio_driver.h"
#include "guarded_call.h"

#include <stdarg.h>
#include <stdio.h>

/* In a rule: the state lets the call's body run. No published code has
 * this value. */
static const ASIOError RUNS = 1;

/* How a call answers in each state, and its name for the text of a
 * fault. */
struct AsioCallRule {
  AsioCall Call;
  const char *Name;
  ASIOError Answer[ASIO_STATE_COUNT]; /* created, open, prepared, running */
};

/* An init of an open object changes nothing and succeeds; the methods
 * that describe a closed driver answer ASE_NotPresent; buffers are
 * created only while stopped, and streaming needs them. */
static constexpr AsioCallRule CALL_RULES[ASIO_CALL_COUNT] = {
    {ASIO_CALL_INIT, "init", {RUNS, ASE_OK, ASE_OK, ASE_OK}},
    {ASIO_CALL_GET_DRIVER_NAME, "getDriverName", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_DRIVER_VERSION, "getDriverVersion", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_ERROR_MESSAGE, "getErrorMessage", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_START, "start", {ASE_NotPresent, ASE_NotPresent, RUNS, ASE_InvalidMode}},
    {ASIO_CALL_STOP, "stop", {ASE_NotPresent, ASE_NotPresent, ASE_InvalidMode, RUNS}},
    {ASIO_CALL_GET_CHANNELS, "getChannels", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_LATENCIES, "getLatencies", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_BUFFER_SIZE, "getBufferSize", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_CAN_SAMPLE_RATE, "canSampleRate", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_SAMPLE_RATE, "getSampleRate", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_SET_SAMPLE_RATE, "setSampleRate", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_CLOCK_SOURCES, "getClockSources", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_SET_CLOCK_SOURCE, "setClockSource", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_SAMPLE_POSITION, "getSamplePosition", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_GET_CHANNEL_INFO, "getChannelInfo", {ASE_NotPresent, RUNS, RUNS, RUNS}},
    {ASIO_CALL_CREATE_BUFFERS, "createBuffers", {ASE_NotPresent, RUNS, RUNS, ASE_InvalidMode}},
    {ASIO_CALL_DISPOSE_BUFFERS, "disposeBuffers", {ASE_NotPresent, ASE_InvalidMode, RUNS, RUNS}},
    {ASIO_CALL_CONTROL_PANEL, "controlPanel", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_FUTURE, "future", {RUNS, RUNS, RUNS, RUNS}},
    {ASIO_CALL_OUTPUT_READY, "outputReady", {RUNS, RUNS, RUNS, RUNS}},
};

static constexpr bool RulesInCallOrder()
{
  for (int i = 0; i < ASIO_CALL_COUNT; i++)
    if (CALL_RULES[i].Call != i)
      return false;
  return true;
}
static_assert(RulesInCallOrder(), "one rule per call, in the order of AsioCall");

ASIOError AsioFail(AsioReport *Report, ASIOError Code, const char *Format, ...)
{
  va_list arguments;
  va_start(arguments, Format);
  vsnprintf(Report->Message, sizeof(Report->Message), Format, arguments);
  va_end(arguments);
  Report->HasMessage = true;
  return Code;
}

/* The body as GuardedCall runs it: its answer goes into the frame, so
 * that the routine's own status says only whether it returned. */
struct GuardFrame {
  AsioBody Body;
  void *Context;
  AsioReport Report;
  ASIOError Answer;
};

static NTSTATUS RunBody(PVOID Parameter)
{
  GuardFrame *frame = static_cast<GuardFrame *>(Parameter);
  frame->Answer = frame->Body(frame->Context, &frame->Report);
  return 0;
}

ASIOError AsioEnterCall(AsioDirectSound *Driver, AsioCall Call, AsioBody Body, void *Context)
{
  const AsioCallRule &rule = CALL_RULES[Call];
  ASIOError answer = rule.Answer[Driver->State()];
  if (answer != RUNS)
    return answer;
  GuardFrame frame;
  frame.Body = Body;
  frame.Context = Context;
  frame.Report.HasMessage = false;
  frame.Answer = ASE_HWMalfunction;
  NTSTATUS fault = GuardedCall(RunBody, &frame);
  if (fault != 0) {
    Driver->SetErrorText(" %s: fault 0x%08lx", rule.Name, (unsigned long)fault);
    return ASE_HWMalfunction;
  }
  if (frame.Report.HasMessage)
    Driver->SetErrorText("%s", frame.Report.Message);
  return frame.Answer;
}
