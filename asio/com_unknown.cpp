/*
 * com_unknown.cpp - the object-counting base and the aggregation-capable
 * unknown of the server's objects.
 */
#include "asio/com_server.h"

LONG g_objectCount;

CBaseObject::CBaseObject() { InterlockedIncrement(&g_objectCount); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&g_objectCount); }

/* Not aggregated, the object's own non-delegating unknown owns it: its
 * slots are IUnknown's, so it serves as one. */
CUnknown::CUnknown(const char *Name, IUnknown *Outer, HRESULT *Result)
    : m_Owner(Outer != NULL ? Outer : reinterpret_cast<IUnknown *>(static_cast<INonDelegatingUnknown *>(this))),
      m_RefCount(0)
{
  (void)Name;
  (void)Result;
}

CUnknown::~CUnknown() {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID Iid, void **Object)
{
  if (Object == NULL)
    return E_POINTER;
  if (IsEqualIID(Iid, IID_IUnknown))
    return GetInterface(reinterpret_cast<IUnknown *>(static_cast<INonDelegatingUnknown *>(this)), Object);
  *Object = NULL;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
  LONG count = InterlockedIncrement(&m_RefCount);
  return count > 1 ? (ULONG)count : 1;
}

/* The count is set back to 1 while the object is destroyed, so that a
 * reference taken and dropped by the destructor cannot destroy it again. */
ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
  LONG count = InterlockedDecrement(&m_RefCount);
  if (count == 0) {
    m_RefCount = 1;
    delete this;
    return 0;
  }
  return count > 1 ? (ULONG)count : 1;
}

HRESULT GetInterface(IUnknown *Interface, void **Object)
{
  if (Object == NULL)
    return E_POINTER;
  *Object = Interface;
  Interface->AddRef();
  return S_OK;
}

BOOL IsSameObject(IUnknown *First, IUnknown *Second)
{
  if (First == Second)
    return TRUE;
  if (First == NULL || Second == NULL)
    return FALSE;
  IUnknown *firstUnknown = NULL;
  IUnknown *secondUnknown = NULL;
  First->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&firstUnknown));
  Second->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&secondUnknown));
  BOOL same = firstUnknown != NULL && firstUnknown == secondUnknown;
  if (firstUnknown != NULL)
    firstUnknown->Release();
  if (secondUnknown != NULL)
    secondUnknown->Release();
  return same;
}
