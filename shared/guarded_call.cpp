/*
 * guarded_call.cpp - the language handler of GuardedCall's frame.
 *
 * The exception dispatcher calls it when an exception raised below
 * GuardedCall reaches that frame. It takes every exception: it asks the
 * platform to unwind the frames in between (restoring the registers they
 * saved, from their unwind data) and to resume GuardedCall at its resume
 * point with the exception code as the return value. The resume point comes
 * from the handler data that the assembly frame stores after the handler's
 * address, as an offset from the image base.
 *
 * Only RtlUnwindEx is used, which the kernel exports and user mode has too,
 * so the same object serves the production drivers and their rig builds.
 */
#include "ddk.h"
#include "guarded_call.h"

namespace {

/* What the dispatcher hands a language handler on x64 (the platform's
 * layout; the kernel headers used here do not define it). */
struct GuardDispatch {
  ULONG64 ControlPc;
  ULONG64 ImageBase;
  PVOID FunctionEntry;
  ULONG64 EstablisherFrame;
  ULONG64 TargetIp;
  PCONTEXT ContextRecord;
  PVOID LanguageHandler;
  PVOID HandlerData;
  PVOID HistoryTable;
  ULONG ScopeIndex;
  ULONG Fill0;
};

/* Exception flags that say the handler is being called during an unwind
 * (unwinding, exit unwind, target unwind, collided unwind), not to decide
 * about an exception. */
const ULONG GuardUnwindFlags = 0x02 | 0x04 | 0x20 | 0x40;

} // namespace

extern "C" {

NTSYSAPI VOID NTAPI RtlUnwindEx(PVOID TargetFrame, PVOID TargetIp, PEXCEPTION_RECORD ExceptionRecord, PVOID ReturnValue,
                                PCONTEXT ContextRecord, PVOID HistoryTable);

EXCEPTION_DISPOSITION GuardedCallHandler(PEXCEPTION_RECORD Record, PVOID EstablisherFrame, PCONTEXT Context,
                                         PVOID DispatcherContext);

EXCEPTION_DISPOSITION GuardedCallHandler(PEXCEPTION_RECORD Record, PVOID EstablisherFrame, PCONTEXT Context,
                                         PVOID DispatcherContext)
{
  UNREFERENCED_PARAMETER(Context);
  if (Record->ExceptionFlags & GuardUnwindFlags)
    return ExceptionContinueSearch;

  GuardDispatch *dispatch = static_cast<GuardDispatch *>(DispatcherContext);
  ULONG resumeOffset = *static_cast<const ULONG *>(dispatch->HandlerData);
  PVOID resume = reinterpret_cast<PVOID>(dispatch->ImageBase + resumeOffset);
  ULONG_PTR code = static_cast<ULONG>(Record->ExceptionCode);

  /* Does not return: execution goes on at the resume point. */
  RtlUnwindEx(EstablisherFrame, resume, Record, reinterpret_cast<PVOID>(code), dispatch->ContextRecord,
              dispatch->HistoryTable);
  return ExceptionContinueSearch;
}

} // extern "C"
