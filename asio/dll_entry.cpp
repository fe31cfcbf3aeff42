/*
 * dll_entry.cpp - the DLL's entry points: DllMain, and the two calls of the
 * COM run time, DllGetClassObject and DllCanUnloadNow. vkasio.def exports
 * them by ordinal.
 */
#include "asio/com_server.h"

#include <new>

HMODULE g_module;

extern "C" BOOL WINAPI DllMain(HINSTANCE Module, DWORD Reason, LPVOID Reserved)
{
  (void)Reserved;
  if (Reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(Module);
    g_module = Module;
    RunFactoryInits(TRUE);
  } else if (Reason == DLL_PROCESS_DETACH) {
    RunFactoryInits(FALSE);
  }
  return TRUE;
}

/* The interface is checked before the class: a factory is all this server
 * hands out. */
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID ClassId, REFIID Iid, LPVOID *Object)
{
  if (!IsEqualIID(Iid, IID_IUnknown) && !IsEqualIID(Iid, IID_IClassFactory)) {
    if (Object != NULL)
      *Object = NULL;
    return E_NOINTERFACE;
  }
  if (Object == NULL)
    return E_POINTER;
  *Object = NULL;
  for (int i = 0; i < g_factoryCount; i++) {
    if (!IsEqualCLSID(ClassId, *g_factoryTable[i].ClassId))
      continue;
    CClassFactory *factory = new (std::nothrow) CClassFactory(&g_factoryTable[i]);
    if (factory == NULL)
      return E_OUTOFMEMORY;
    factory->AddRef();
    *Object = static_cast<IClassFactory *>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow(void)
{
  return g_serverLocks > 0 || g_objectCount != 0 ? S_FALSE : S_OK;
}
