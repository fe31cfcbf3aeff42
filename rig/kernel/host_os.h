/*
 * host_os.h - the Win32 services that the rig's loader, registry store and
 * verifier need beyond host.h: driver modules, whole files, the error
 * stream and the end of the process. No kernel type appears here.
 */
#ifndef RIG_KERNEL_HOST_OS_H
#define RIG_KERNEL_HOST_OS_H

#include <stddef.h>
#include <stdint.h>

/* Loads a module (a path, or a name searched for beside the program);
 * NULL on failure, with the host's error code in *Error. */
void *HostModuleLoad(const wchar_t *Path, uint32_t *Error);
void *HostModuleSymbol(void *Module, const char *Name);
void HostModuleUnload(void *Module);
/* The address range of the loaded image. */
void HostModuleRange(void *Module, uintptr_t *Base, size_t *Bytes);

/* Whole-file reads and writes. A read gives a block from malloc that the
 * caller frees; a write replaces the file only once all of it is written. */
bool HostFileRead(const wchar_t *Path, void **Data, size_t *Bytes);
bool HostFileWrite(const wchar_t *Path, const void *Data, size_t Bytes);

/* Writes the text to the error stream at once. */
void HostErrorWrite(const char *Text);

/* Ends the process at once with the code; runs nothing of the process's
 * own shutdown, since its threads may hold any lock. */
[[noreturn]] void HostProcessTerminate(uint32_t Code);

#endif
