/*
 * ddk_ks.h - the one place where kernel code includes the port class and
 * kernel-streaming headers. It includes ddk.h first, then supplies the few
 * definitions that the toolchain's headers expect from elsewhere, so that
 * portcls.h, ks.h and ksmedia.h compile as C++ in kernel code (where
 * windows.h and so winnt.h are never included).
 *
 * GUIDs: the port class interface and class identifiers (and IID_IUnknown)
 * are defined by every source that includes this header, as select-any
 * constants (one copy per binary), since no library of the toolchain has
 * them. The kernel-streaming GUIDs (KSDATAFORMAT_*, KSCATEGORY_*, KSNODETYPE_*)
 * stay declarations: they come from the toolchain's ksguid library, which a
 * target that uses them links.
 */
#ifndef VK_SHARED_DDK_KS_H
#define VK_SHARED_DDK_KS_H

#include "ddk.h"

/* basetyps.h builds DECLARE_INTERFACE on DECLSPEC_NOVTABLE, which only
 * winnt.h defines: without it punknown.h cannot declare IUnknown. */
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif

/* basetyps.h's STDMETHOD marks every method COM_DECLSPEC_NOTHROW, defined
 * as DECLSPEC_NOTHROW, again a winnt.h macro. */
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __declspec(nothrow)
#endif

/* ksmedia.h has one structure (a tape-transport property) with a TCHAR
 * array; the kernel headers have no TCHAR. Kernel code is Unicode. */
#ifndef _TCHAR_DEFINED
#define _TCHAR_DEFINED
typedef WCHAR TCHAR, *PTCHAR;
#endif

/* portcls.h's WaveRT interfaces take these by pointer, and no header of
 * the toolchain declares them. Nothing here uses WaveRT, so incomplete
 * types are all that is needed. */
typedef struct _KSRTAUDIO_HWLATENCY KSRTAUDIO_HWLATENCY;
typedef struct _KSRTAUDIO_HWREGISTER KSRTAUDIO_HWREGISTER;

/* Turns the DEFINE_GUID declarations of the headers below into select-any
 * definitions (see the top of this file). */
#include <initguid.h>

#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>

#endif
