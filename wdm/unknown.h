/*
 * unknown.h - the object base of the WDM driver: every miniport and stream
 * object derives from CUnknown, its non-delegating unknown. The published
 * interfaces of an object (QueryInterface, AddRef, Release) forward to the
 * outer unknown, which is the object's own non-delegating unknown when it
 * is not aggregated.
 *
 * Objects live in pool of the pool type their creator is given, with the
 * tag WDM_OBJECT_TAG, zero-filled; the last release runs the deleting
 * destructor, which gives the block back to the pool.
 */
#ifndef VK_WDM_UNKNOWN_H
#define VK_WDM_UNKNOWN_H

#include "ddk_ks.h"

/* Pool tag of the driver's objects ("PcCr"). */
const ULONG WDM_OBJECT_TAG = 'rCcP';

/* The unknown that does not forward: what an outer object holds of an
 * aggregated one. */
DECLARE_INTERFACE(INonDelegatingUnknown)
{
  STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID Iid, PVOID * Object) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown *PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
  /* Outer NULL: the object is its own outer unknown. */
  explicit CUnknown(PUNKNOWN Outer);
  virtual ~CUnknown();

  /* Answers IUnknown only (itself, with a reference); anything else gets
   * NULL and STATUS_INVALID_PARAMETER. */
  STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Iid, PVOID *Object);
  STDMETHODIMP_(ULONG) NonDelegatingAddRef();
  /* The release that reaches 0 destroys the object and returns 0. */
  STDMETHODIMP_(ULONG) NonDelegatingRelease();

  /* Where the published interfaces' unknown methods go. */
  PUNKNOWN OuterUnknown() const { return Outer; }

  /* Pool for the objects: zero-filled, tagged WDM_OBJECT_TAG; NULL when the
   * pool has none. */
  static void *operator new(size_t Bytes, POOL_TYPE PoolType) noexcept;
  static void operator delete(void *Block);
  /* Matches the placement form above, for a constructor that fails (none
   * does: the driver has no exceptions). */
  static void operator delete(void *Block, POOL_TYPE PoolType);

private:
  volatile LONG References;
  PUNKNOWN Outer;
};

/* The unknown methods of a published interface, forwarded to the outer
 * unknown; used inside each class that derives from CUnknown. */
#define WDM_FORWARD_UNKNOWN                                                                                            \
  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)                                                    \
  {                                                                                                                    \
    return OuterUnknown()->QueryInterface(Iid, Object);                                                                \
  }                                                                                                                    \
  STDMETHODIMP_(ULONG) AddRef() { return OuterUnknown()->AddRef(); }                                                   \
  STDMETHODIMP_(ULONG) Release() { return OuterUnknown()->Release(); }

#endif
