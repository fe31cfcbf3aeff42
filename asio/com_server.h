/*
 * com_server.h - the in-process COM server under the driver object: the
 * object-counting base, the aggregation-capable unknown, the class factory
 * and its table, and the counters that decide whether the DLL may unload.
 *
 * An object derived from CUnknown has two IUnknowns: its non-delegating one
 * (INonDelegatingUnknown, which owns the reference count) and the owner's,
 * to which every other interface of the object forwards: the outer unknown
 * when the object is aggregated, its own non-delegating unknown otherwise.
 * The server registers nothing itself; the installer does.
 */
#ifndef VK_ASIO_COM_SERVER_H
#define VK_ASIO_COM_SERVER_H

#include <windows.h>
#include <objbase.h>

/* Live objects derived from CBaseObject (interlocked). */
extern LONG g_objectCount;
/* Balance of LockServer calls. */
extern LONG g_serverLocks;
/* This DLL, kept at process attach. */
extern HMODULE g_module;

/* Counts itself in g_objectCount for its whole life. */
class CBaseObject {
public:
  CBaseObject();
  ~CBaseObject();
};

/* The unknown that owns the reference count; its slots have the order and
 * the calling convention of IUnknown's, so that it can stand in for the
 * owner of an object that is not aggregated. */
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID Iid, void **Object) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

/* The deleting destructor follows the three slots of the non-delegating
 * unknown; the last release destroys the object through it. */
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
  /* Name and Result are not used: a derived constructor reports its own
   * failures through Result. */
  CUnknown(const char *Name, IUnknown *Outer, HRESULT *Result);
  virtual ~CUnknown();

  /* Knows IID_IUnknown only; derived classes answer their interfaces
   * first and fall back to this. */
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID Iid, void **Object) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  IUnknown *Owner() const { return m_Owner; }

private:
  IUnknown *m_Owner; /* the outer unknown, or this object's non-delegating one */
  LONG m_RefCount;   /* interlocked */
};

/* Hands out Interface through Object with a reference of its own. */
HRESULT GetInterface(IUnknown *Interface, void **Object);

/* TRUE when both pointers are one object: equal, or with the same IUnknown. */
BOOL IsSameObject(IUnknown *First, IUnknown *Second);

/* One class the server creates. */
struct FactoryEntry {
  const wchar_t *Name;
  const CLSID *ClassId;
  /* The new object (its non-delegating unknown), or NULL; *Result may
   * report a failure of its construction. */
  CUnknown *(*Create)(IUnknown *Outer, HRESULT *Result);
  /* Optional: called at load (TRUE) and unload (FALSE). */
  void (*Init)(BOOL Loading, const CLSID *ClassId);
};

extern const FactoryEntry g_factoryTable[];
extern const int g_factoryCount;

/* Calls the Init routine of every entry that has one. */
void RunFactoryInits(BOOL Loading);

class CClassFactory : public IClassFactory {
public:
  explicit CClassFactory(const FactoryEntry *Entry);
  virtual ~CClassFactory() {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void **Object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *Outer, REFIID Iid, void **Object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL Lock) override;

private:
  const FactoryEntry *m_Entry;
  LONG m_RefCount; /* COM hands a factory to one thread at a time */
};

#endif
