/*
 * unwind.cpp - the unwinding service that the kernel exports for the
 * drivers' exception handling (their guarded calls unwind through it to a
 * resume point). The host's own service does the work: the frames of
 * drivers and of the rig carry the platform's unwind data.
 */
#include <windows.h>

namespace {

typedef VOID(NTAPI *UnwindRoutine)(PVOID, PVOID, PEXCEPTION_RECORD, PVOID, PCONTEXT, PUNWIND_HISTORY_TABLE);

UnwindRoutine HostUnwind(void)
{
  static UnwindRoutine routine = reinterpret_cast<UnwindRoutine>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUnwindEx")));
  return routine;
}

} // namespace

/* Exported under the platform's name; the rig's own imports of that name
 * still lead to the host. */
__asm__(".section .drectve\n\t.ascii \" -export:RtlUnwindEx=RigKernelUnwindEx\"\n\t.text");

extern "C" VOID NTAPI RigKernelUnwindEx(PVOID TargetFrame, PVOID TargetIp, PEXCEPTION_RECORD ExceptionRecord,
                                        PVOID ReturnValue, PCONTEXT ContextRecord, PUNWIND_HISTORY_TABLE HistoryTable);

extern "C" VOID NTAPI RigKernelUnwindEx(PVOID TargetFrame, PVOID TargetIp, PEXCEPTION_RECORD ExceptionRecord,
                                        PVOID ReturnValue, PCONTEXT ContextRecord, PUNWIND_HISTORY_TABLE HistoryTable)
{
  HostUnwind()(TargetFrame, TargetIp, ExceptionRecord, ReturnValue, ContextRecord, HistoryTable);
}
