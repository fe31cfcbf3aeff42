/*
 * unknown.cpp - the object base (see unknown.h).
 */
#include "wdm/unknown.h"

CUnknown::CUnknown(PUNKNOWN Outer) : References(0)
{
  /* The non-delegating unknown has the layout of IUnknown, so an object
   * that is not aggregated serves as its own outer unknown. */
  this->Outer = Outer != NULL ? Outer : reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown *>(this));
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID Iid, PVOID *Object)
{
  if (IsEqualGUID(Iid, IID_IUnknown)) {
    *Object = static_cast<INonDelegatingUnknown *>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *Object = NULL;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&References); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
  LONG left = InterlockedDecrement(&References);
  if (left != 0)
    return (ULONG)left;
  /* Held at 1 while the destructor runs, so that a release of itself
   * during the teardown does not destroy it a second time. */
  References = 1;
  delete this;
  return 0;
}

void *CUnknown::operator new(size_t Bytes, POOL_TYPE PoolType) noexcept
{
  void *block = ExAllocatePoolWithTag(PoolType, Bytes, WDM_OBJECT_TAG);
  if (block != NULL)
    RtlZeroMemory(block, Bytes);
  return block;
}

void CUnknown::operator delete(void *Block)
{
  if (Block != NULL)
    ExFreePoolWithTag(Block, WDM_OBJECT_TAG);
}

void CUnknown::operator delete(void *Block, POOL_TYPE PoolType)
{
  (void)PoolType;
  operator delete(Block);
}
