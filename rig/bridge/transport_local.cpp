/*
 * transport_local.cpp - the transport to a rig that runs in this process:
 * the rig kernel's caller interface (rig_user.h), found in its module, is
 * called directly on the caller's thread.
 */
#include "rig/bridge/bridge.h"

namespace {

// Looks up the kernel's exported routines once, keeps them as a table of pointers and wraps them
// in the functions of LOCAL. The wrappers call through the table without checking it, so LOCAL
// must be obtained from BridgeLocalTransport, which hands it out only when the lookup found every
// routine. BridgeTransportNow then picks this transport or the pipe one, reading a generation of 0
// as no machine running.
const wchar_t RIG_KERNEL_MODULE[] = L"rigkrnl.dll";

// GetProcAddress returns an untyped address, so the compiler cannot check these signatures: each
// must match its export in parameters and calling convention.
struct LocalCalls {
  BOOLEAN (*Booted)(void);
  ULONG (*Generation)(void);
  void *(*ProcessOpen)(HANDLE, ULONG, BOOLEAN);
  void (*ProcessExit)(void *);
  LONG (*Interfaces)(const GUID *, wchar_t *, ULONG, ULONG *);
  LONG (*Open)(void *, const wchar_t *, ULONG, ULONG64 *);
  LONG (*Control)(void *, ULONG64, ULONG, const void *, ULONG, void *, ULONG, ULONG *);
  LONG (*Close)(void *, ULONG64);
  LONG (*ControlNeither)(void *, ULONG64, ULONG, ULONG64, ULONG, ULONG64, ULONG, ULONG *);
  LONG (*OpenRelated)(void *, ULONG64, const void *, ULONG, ULONG, ULONG64 *);
};

template <typename T> bool Find(HMODULE Module, const char *Name, T *Routine)
{
  *Routine = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(Module, Name)));
  return *Routine != NULL;
}

/* NULL members when the rig's kernel is not in this process. */
const LocalCalls &Calls(void)
{
  // Runs once, at the first call from any thread, and an empty result is kept too: the rig's
  // module must be loaded before then to be found.
  static const LocalCalls calls = [] {
    LocalCalls c = {};
    // Finds only a module that is already loaded and takes no reference, so the pointers hold only
    // while it stays loaded.
    HMODULE rig = GetModuleHandleW(RIG_KERNEL_MODULE);
    if (rig == NULL)
      return c;
    bool all = Find(rig, "RigBooted", &c.Booted) && Find(rig, "RigUserGeneration", &c.Generation) &&
               Find(rig, "RigUserProcessOpen", &c.ProcessOpen) && Find(rig, "RigUserProcessExit", &c.ProcessExit) &&
               Find(rig, "RigUserInterfaces", &c.Interfaces) && Find(rig, "RigUserOpen", &c.Open) &&
               Find(rig, "RigUserDeviceControl", &c.Control) && Find(rig, "RigUserClose", &c.Close) &&
               Find(rig, "RigUserDeviceControlNeither", &c.ControlNeither) &&
               Find(rig, "RigUserOpenRelated", &c.OpenRelated);
    // The chain stops at the first missing export with the earlier members already set. Clearing
    // them all lets a test of Booted alone stand for the whole table.
    if (!all)
      c = LocalCalls{};
    return c;
  }();
  return calls;
}

/* A caller of no boot, while the kernel is down. */
ULONG LocalGeneration(void) { return Calls().Booted() ? Calls().Generation() : 0; }

void *LocalProcessOpen(void)
{
  BOOLEAN is32Bit = sizeof(void *) == 4 ? TRUE : FALSE;
  return Calls().ProcessOpen(GetCurrentProcess(), GetCurrentProcessId(), is32Bit);
}

void LocalProcessExit(void *Process) { Calls().ProcessExit(Process); }

LONG LocalInterfaces(const GUID *Class, wchar_t *Paths, ULONG Chars, ULONG *Needed)
{
  return Calls().Interfaces(Class, Paths, Chars, Needed);
}

LONG LocalOpen(void *Process, const wchar_t *Path, ULONG Access, ULONG64 *Handle)
{
  return Calls().Open(Process, Path, Access, Handle);
}

LONG LocalControl(void *Process, ULONG64 Handle, ULONG Code, const void *Input, ULONG InputBytes, void *Output,
                  ULONG OutputBytes, ULONG *Returned)
{
  return Calls().Control(Process, Handle, Code, Input, InputBytes, Output, OutputBytes, Returned);
}

LONG LocalClose(void *Process, ULONG64 Handle) { return Calls().Close(Process, Handle); }

LONG LocalControlNeither(void *Process, ULONG64 Handle, ULONG Code, ULONG64 Input, ULONG InputBytes, ULONG64 Output,
                         ULONG OutputBytes, ULONG *Returned)
{
  return Calls().ControlNeither(Process, Handle, Code, Input, InputBytes, Output, OutputBytes, Returned);
}

LONG LocalOpenRelated(void *Process, ULONG64 Parent, const void *Name, ULONG NameBytes, ULONG Access, ULONG64 *Handle)
{
  return Calls().OpenRelated(Process, Parent, Name, NameBytes, Access, Handle);
}

// Filled by position, so the order must follow the members of BridgeTransport.
const BridgeTransport LOCAL = {LocalGeneration, LocalProcessOpen, LocalProcessExit,    LocalInterfaces, LocalOpen,
                               LocalControl,    LocalClose,       LocalControlNeither, LocalOpenRelated};

} // namespace

const BridgeTransport *BridgeLocalTransport(void) { return Calls().Booted != NULL ? &LOCAL : NULL; }

const BridgeTransport *BridgeTransportNow(void)
{
  const BridgeTransport *local = BridgeLocalTransport();
  // A rig in this process that is down yields NULL; the pipe is not tried in its place.
  if (local != NULL)
    return local->Generation() != 0 ? local : NULL;
  /* No rig here: the machine program, if one answers on its pipe. */
  const BridgeTransport *pipe = BridgePipeTransport();
  // With no session yet, asking the pipe for its generation itself connects and greets the
  // machine.
  return pipe->Generation() != 0 ? pipe : NULL;
}
