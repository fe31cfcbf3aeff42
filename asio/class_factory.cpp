/*
 * class_factory.cpp - the class factory and the table of the classes the
 * server creates: one entry, the ASIO driver.
 */
#include "asio/com_server.h"

#include "asio/asio_driver.h"
#include "vk_ids.h"

#include <new>

LONG g_serverLocks;

const FactoryEntry g_factoryTable[] = {
    {L"Asio 2.0", &CLSID_AsioDriver, CreateAsioDriver, NULL},
};
const int g_factoryCount = sizeof(g_factoryTable) / sizeof(g_factoryTable[0]);

void RunFactoryInits(BOOL Loading)
{
  for (int i = 0; i < g_factoryCount; i++) {
    if (g_factoryTable[i].Init != NULL)
      g_factoryTable[i].Init(Loading, g_factoryTable[i].ClassId);
  }
}

CClassFactory::CClassFactory(const FactoryEntry *Entry) : m_Entry(Entry), m_RefCount(0) {}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID Iid, void **Object)
{
  if (Object == NULL)
    return E_POINTER;
  *Object = NULL;
  if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IClassFactory))
    return E_NOINTERFACE;
  *Object = static_cast<IClassFactory *>(this);
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return (ULONG)++m_RefCount; }

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
  if (--m_RefCount == 0) {
    delete this;
    return 0;
  }
  return (ULONG)m_RefCount;
}

/* The first reference is taken before the query and dropped after it, so
 * that a failed query destroys the new object. */
HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown *Outer, REFIID Iid, void **Object)
{
  if (Object == NULL)
    return E_POINTER;
  *Object = NULL;
  if (Outer != NULL && !IsEqualIID(Iid, IID_IUnknown))
    return E_NOINTERFACE;
  HRESULT result = S_OK;
  CUnknown *created = m_Entry->Create(Outer, &result);
  if (created == NULL)
    return E_OUTOFMEMORY;
  if (FAILED(result)) {
    delete created;
    return result;
  }
  created->NonDelegatingAddRef();
  result = created->NonDelegatingQueryInterface(Iid, Object);
  created->NonDelegatingRelease();
  return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL Lock)
{
  if (Lock)
    g_serverLocks++;
  else
    g_serverLocks--;
  return S_OK;
}
