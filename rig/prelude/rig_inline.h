/*
 * rig_inline.h - the rig kernel's replacements for the platform's inline-only
 * services, and the macros that send driver code to them. Included after the
 * platform headers, so that the headers' own inlines stay as they are and
 * only the calls made by driver code are redirected.
 */
#ifndef VK_RIG_INLINE_H
#define VK_RIG_INLINE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef RIGAPI
#define RIGAPI __declspec(dllimport)
#endif

RIGAPI UCHAR NTAPI RigReadRegisterUchar(volatile UCHAR *Register);
RIGAPI USHORT NTAPI RigReadRegisterUshort(volatile USHORT *Register);
RIGAPI ULONG NTAPI RigReadRegisterUlong(volatile ULONG *Register);
RIGAPI VOID NTAPI RigWriteRegisterUchar(volatile UCHAR *Register, UCHAR Value);
RIGAPI VOID NTAPI RigWriteRegisterUshort(volatile USHORT *Register, USHORT Value);
RIGAPI VOID NTAPI RigWriteRegisterUlong(volatile ULONG *Register, ULONG Value);
RIGAPI UCHAR NTAPI RigReadPortUchar(PUCHAR Port);
RIGAPI USHORT NTAPI RigReadPortUshort(PUSHORT Port);
RIGAPI ULONG NTAPI RigReadPortUlong(PULONG Port);
RIGAPI VOID NTAPI RigWritePortUchar(PUCHAR Port, UCHAR Value);
RIGAPI VOID NTAPI RigWritePortUshort(PUSHORT Port, USHORT Value);
RIGAPI VOID NTAPI RigWritePortUlong(PULONG Port, ULONG Value);
RIGAPI KIRQL NTAPI RigGetCurrentIrql(VOID);
RIGAPI KIRQL NTAPI RigRaiseIrql(KIRQL NewIrql);
RIGAPI VOID NTAPI RigLowerIrql(KIRQL NewIrql);
RIGAPI VOID NTAPI RigQuerySystemTime(PLARGE_INTEGER CurrentTime);
RIGAPI VOID NTAPI RigQueryTickCount(PLARGE_INTEGER TickCount);
RIGAPI ULONGLONG NTAPI RigQueryInterruptTime(VOID);
RIGAPI VOID NTAPI RigPagedCodeCheck(VOID);

#ifdef __cplusplus
}
#endif

#undef READ_REGISTER_UCHAR
#undef READ_REGISTER_USHORT
#undef READ_REGISTER_ULONG
#undef WRITE_REGISTER_UCHAR
#undef WRITE_REGISTER_USHORT
#undef WRITE_REGISTER_ULONG
/* These macros are function-like, so only a name followed by parentheses is redirected. The casts
   accept differing pointer types, while the access width stays fixed by the name. */
#define READ_REGISTER_UCHAR(r)      RigReadRegisterUchar((volatile UCHAR *)(r))
#define READ_REGISTER_USHORT(r)     RigReadRegisterUshort((volatile USHORT *)(r))
#define READ_REGISTER_ULONG(r)      RigReadRegisterUlong((volatile ULONG *)(r))
#define WRITE_REGISTER_UCHAR(r, v)  RigWriteRegisterUchar((volatile UCHAR *)(r), (v))
#define WRITE_REGISTER_USHORT(r, v) RigWriteRegisterUshort((volatile USHORT *)(r), (v))
#define WRITE_REGISTER_ULONG(r, v)  RigWriteRegisterUlong((volatile ULONG *)(r), (v))

#undef READ_PORT_UCHAR
#undef READ_PORT_USHORT
#undef READ_PORT_ULONG
#undef WRITE_PORT_UCHAR
#undef WRITE_PORT_USHORT
#undef WRITE_PORT_ULONG
/* The port is passed on as a pointer value for the rig to interpret; the macro itself never
   dereferences it. */
#define READ_PORT_UCHAR(p)      RigReadPortUchar((PUCHAR)(p))
#define READ_PORT_USHORT(p)     RigReadPortUshort((PUSHORT)(p))
#define READ_PORT_ULONG(p)      RigReadPortUlong((PULONG)(p))
#define WRITE_PORT_UCHAR(p, v)  RigWritePortUchar((PUCHAR)(p), (v))
#define WRITE_PORT_USHORT(p, v) RigWritePortUshort((PUSHORT)(p), (v))
#define WRITE_PORT_ULONG(p, v)  RigWritePortUlong((PULONG)(p), (v))

#undef KeGetCurrentIrql
#undef KeRaiseIrql
#undef KeLowerIrql
#undef KfRaiseIrql
#undef KeRaiseIrqlToDpcLevel
#define KeGetCurrentIrql()      RigGetCurrentIrql()
/* The replacement returns the previous IRQL, and the macro stores it through o. Raising from
   PASSIVE_LEVEL to DISPATCH_LEVEL thus leaves 0 in the caller's variable, ready for KeLowerIrql. */
#define KeRaiseIrql(n, o)       (*(o) = RigRaiseIrql(n))
#define KeLowerIrql(n)          RigLowerIrql(n)
#define KfRaiseIrql(n)          RigRaiseIrql(n)
/* Hands back the previous IRQL as its value, with no output pointer; the caller must keep it for
   the later lowering. */
#define KeRaiseIrqlToDpcLevel() RigRaiseIrql(DISPATCH_LEVEL)

#undef KeQuerySystemTime
#undef KeQueryTickCount
#undef KeQueryInterruptTime
/* This and the tick count write through the caller's pointer, whereas the interrupt time is
   returned as a value. */
#define KeQuerySystemTime(t)   RigQuerySystemTime(t)
#define KeQueryTickCount(t)    RigQueryTickCount(t)
#define KeQueryInterruptTime() RigQueryInterruptTime()

/* The headers check pageable code only in checked builds; the rig always
 * does. */
#undef PAGED_CODE
/* Expands to a plain call without a semicolon, so the caller supplies it. */
#define PAGED_CODE() RigPagedCodeCheck()

#endif
