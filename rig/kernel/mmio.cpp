/*
 * mmio.cpp - device registers and I/O ports.
 *
 * A device registers a range of physical addresses (or ports) with its read
 * and write routines. MmMapIoSpace gives a driver a reserved range of
 * kernel address space with no access behind it, so that anything but the
 * register accessors faults; the accessors find the mapping by address and
 * call the device. Device routines run one at a time under the device lock,
 * which clock steps take too, so a device is never entered twice at once.
 * After every access the thread samples the interrupt lines, because the
 * access may have changed them.
 */
#include <vector>

#include "rig/kernel/ke_private.h"

static const ULONG PAGE_MASK = PAGE_SIZE - 1;

struct MmioRegion {
  ULONG64 Base;
  ULONG Size;
  RigMmioOps Ops;
  void *Context;
};

struct MmioMapping {
  char *Window;  /* the reserved range (page aligned) */
  char *Address; /* what the driver was given */
  SIZE_T Bytes;
  ULONG64 Physical;
};

struct PortRange {
  USHORT First;
  USHORT Count;
  RigPortOps Ops;
  void *Context;
};

static HostRecursiveLock DeviceLock;
static HostLock MapLock; /* regions, mappings and ports */
static std::vector<MmioRegion> Regions;
static std::vector<MmioMapping> Mappings;
static std::vector<PortRange> Ports;

void DeviceEnter(void)
{
  HostRecursiveEnter(&DeviceLock);
  KeThisThread()->DeviceDepth++;
}

void DeviceLeave(void)
{
  KeThisThread()->DeviceDepth--;
  HostRecursiveLeave(&DeviceLock);
}

static bool Overlaps(ULONG64 A, ULONG64 ASize, ULONG64 B, ULONG64 BSize) { return A < B + BSize && B < A + ASize; }

static const MmioRegion *RegionCovering(ULONG64 Physical, ULONG64 Bytes)
{
  for (const MmioRegion &r : Regions)
    if (Physical >= r.Base && Physical + Bytes <= r.Base + r.Size)
      return &r;
  return NULL;
}

RIG_EXPORT LONG RigMmioRegister(PHYSICAL_ADDRESS Base, ULONG Size, const RigMmioOps *Ops, void *Context)
{
  if (Size == 0 || Ops == NULL || Ops->Read == NULL || Ops->Write == NULL)
    return STATUS_INVALID_PARAMETER;
  HostLockEnter(&MapLock);
  for (const MmioRegion &r : Regions) {
    if (Overlaps(r.Base, r.Size, (ULONG64)Base.QuadPart, Size)) {
      HostLockLeave(&MapLock);
      return STATUS_CONFLICTING_ADDRESSES;
    }
  }
  Regions.push_back(MmioRegion{(ULONG64)Base.QuadPart, Size, *Ops, Context});
  HostLockLeave(&MapLock);
  return STATUS_SUCCESS;
}

RIG_EXPORT void RigMmioUnregister(PHYSICAL_ADDRESS Base)
{
  /* Not while the device is inside a call. */
  HostRecursiveEnter(&DeviceLock);
  HostLockEnter(&MapLock);
  for (size_t i = 0; i < Regions.size(); i++) {
    if (Regions[i].Base == (ULONG64)Base.QuadPart) {
      Regions.erase(Regions.begin() + i);
      break;
    }
  }
  HostLockLeave(&MapLock);
  HostRecursiveLeave(&DeviceLock);
}

RIG_EXPORT PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                                    MEMORY_CACHING_TYPE CacheType)
{
  (void)CacheType;
  if (NumberOfBytes == 0)
    return NULL;
  ULONG64 physical = (ULONG64)PhysicalAddress.QuadPart;
  HostLockEnter(&MapLock);
  bool decoded = RegionCovering(physical, NumberOfBytes) != NULL;
  HostLockLeave(&MapLock);
  if (!decoded)
    return NULL;
  SIZE_T offset = (SIZE_T)(physical & PAGE_MASK);
  char *window = static_cast<char *>(KernelSpaceReserve(offset + NumberOfBytes));
  if (window == NULL)
    return NULL;
  HostLockEnter(&MapLock);
  Mappings.push_back(MmioMapping{window, window + offset, NumberOfBytes, physical});
  HostLockLeave(&MapLock);
  return window + offset;
}

RIG_EXPORT VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
  char *window = NULL;
  HostLockEnter(&MapLock);
  for (size_t i = 0; i < Mappings.size(); i++) {
    if (Mappings[i].Address == BaseAddress && Mappings[i].Bytes == NumberOfBytes) {
      window = Mappings[i].Window;
      Mappings.erase(Mappings.begin() + i);
      break;
    }
  }
  HostLockLeave(&MapLock);
  if (window == NULL) {
    RigBugCheck("MmUnmapIoSpace of %p (%lu bytes), which is no mapping of device registers", BaseAddress,
                (unsigned long)NumberOfBytes);
    return;
  }
  KernelSpaceRelease(window, false);
}

/* Finds the device behind a register address; false (after the bug check)
 * when no mapping covers it. A mapping whose device is gone has no ops. */
static bool ResolveRegister(const char *Operation, volatile void *Register, ULONG Width, MmioRegion *Region,
                            ULONG *Offset)
{
  const char *address = (const char *)Register;
  bool mapped = false;
  Region->Ops.Read = NULL;
  HostLockEnter(&MapLock);
  for (const MmioMapping &m : Mappings) {
    if (address >= m.Address && address + Width <= m.Address + m.Bytes) {
      ULONG64 physical = m.Physical + (ULONG64)(address - m.Address);
      const MmioRegion *r = RegionCovering(physical, Width);
      if (r != NULL) {
        *Region = *r;
        *Offset = (ULONG)(physical - r->Base);
      }
      mapped = true;
      break;
    }
  }
  HostLockLeave(&MapLock);
  if (!mapped)
    RigBugCheck("%s of %lu byte(s) at %p, which no register mapping covers", Operation, (unsigned long)Width, Register);
  return mapped;
}

static ULONG AllOnes(ULONG Width) { return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

static ULONG RegisterRead(volatile void *Register, ULONG Width)
{
  MmioRegion region;
  ULONG offset = 0;
  if (!ResolveRegister("register read", Register, Width, &region, &offset))
    return AllOnes(Width);
  ULONG value = AllOnes(Width);
  if (region.Ops.Read != NULL) {
    DeviceEnter();
    value = region.Ops.Read(region.Context, offset, Width) & AllOnes(Width);
    DeviceLeave();
  }
  KeServicePending();
  return value;
}

static void RegisterWrite(volatile void *Register, ULONG Width, ULONG Value)
{
  MmioRegion region;
  ULONG offset = 0;
  if (!ResolveRegister("register write", Register, Width, &region, &offset))
    return;
  if (region.Ops.Read != NULL) {
    DeviceEnter();
    region.Ops.Write(region.Context, offset, Width, Value & AllOnes(Width));
    DeviceLeave();
  }
  KeServicePending();
}

RIG_EXPORT UCHAR NTAPI RigReadRegisterUchar(volatile UCHAR *Register) { return (UCHAR)RegisterRead(Register, 1); }
RIG_EXPORT USHORT NTAPI RigReadRegisterUshort(volatile USHORT *Register) { return (USHORT)RegisterRead(Register, 2); }
RIG_EXPORT ULONG NTAPI RigReadRegisterUlong(volatile ULONG *Register) { return RegisterRead(Register, 4); }
RIG_EXPORT VOID NTAPI RigWriteRegisterUchar(volatile UCHAR *Register, UCHAR Value)
{
  RegisterWrite(Register, 1, Value);
}
RIG_EXPORT VOID NTAPI RigWriteRegisterUshort(volatile USHORT *Register, USHORT Value)
{
  RegisterWrite(Register, 2, Value);
}
RIG_EXPORT VOID NTAPI RigWriteRegisterUlong(volatile ULONG *Register, ULONG Value)
{
  RegisterWrite(Register, 4, Value);
}

/* Ports. */

RIG_EXPORT LONG RigPortRegister(USHORT Port, USHORT Count, const RigPortOps *Ops, void *Context)
{
  if (Count == 0 || (ULONG)Port + Count > 0x10000 || Ops == NULL || Ops->Read == NULL || Ops->Write == NULL)
    return STATUS_INVALID_PARAMETER;
  HostLockEnter(&MapLock);
  for (const PortRange &p : Ports) {
    if (Overlaps(p.First, p.Count, Port, Count)) {
      HostLockLeave(&MapLock);
      return STATUS_CONFLICTING_ADDRESSES;
    }
  }
  Ports.push_back(PortRange{Port, Count, *Ops, Context});
  HostLockLeave(&MapLock);
  return STATUS_SUCCESS;
}

RIG_EXPORT void RigPortUnregister(USHORT Port)
{
  HostRecursiveEnter(&DeviceLock);
  HostLockEnter(&MapLock);
  for (size_t i = 0; i < Ports.size(); i++) {
    if (Ports[i].First == Port) {
      Ports.erase(Ports.begin() + i);
      break;
    }
  }
  HostLockLeave(&MapLock);
  HostRecursiveLeave(&DeviceLock);
}

static bool ResolvePort(const char *Operation, const void *PortAddress, ULONG Width, PortRange *Range, USHORT *Offset)
{
  ULONG_PTR port = (ULONG_PTR)PortAddress;
  bool found = false;
  HostLockEnter(&MapLock);
  for (const PortRange &p : Ports) {
    if (port >= p.First && port + Width <= (ULONG_PTR)p.First + p.Count) {
      *Range = p;
      *Offset = (USHORT)(port - p.First);
      found = true;
      break;
    }
  }
  HostLockLeave(&MapLock);
  if (!found)
    RigBugCheck("%s of %lu byte(s) at port 0x%lx, which no device decodes", Operation, (unsigned long)Width,
                (unsigned long)port);
  return found;
}

static ULONG PortRead(const void *Port, ULONG Width)
{
  PortRange range;
  USHORT offset = 0;
  if (!ResolvePort("port read", Port, Width, &range, &offset))
    return AllOnes(Width);
  DeviceEnter();
  ULONG value = range.Ops.Read(range.Context, offset, Width) & AllOnes(Width);
  DeviceLeave();
  KeServicePending();
  return value;
}

static void PortWrite(const void *Port, ULONG Width, ULONG Value)
{
  PortRange range;
  USHORT offset = 0;
  if (!ResolvePort("port write", Port, Width, &range, &offset))
    return;
  DeviceEnter();
  range.Ops.Write(range.Context, offset, Width, Value & AllOnes(Width));
  DeviceLeave();
  KeServicePending();
}

RIG_EXPORT UCHAR NTAPI RigReadPortUchar(PUCHAR Port) { return (UCHAR)PortRead(Port, 1); }
RIG_EXPORT USHORT NTAPI RigReadPortUshort(PUSHORT Port) { return (USHORT)PortRead(Port, 2); }
RIG_EXPORT ULONG NTAPI RigReadPortUlong(PULONG Port) { return PortRead(Port, 4); }
RIG_EXPORT VOID NTAPI RigWritePortUchar(PUCHAR Port, UCHAR Value) { PortWrite(Port, 1, Value); }
RIG_EXPORT VOID NTAPI RigWritePortUshort(PUSHORT Port, USHORT Value) { PortWrite(Port, 2, Value); }
RIG_EXPORT VOID NTAPI RigWritePortUlong(PULONG Port, ULONG Value) { PortWrite(Port, 4, Value); }
