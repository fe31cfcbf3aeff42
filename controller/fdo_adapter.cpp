/*
 * fdo_adapter.cpp - the card FDO's hold on its adapter (see fdo_adapter.h).
 */
#include "ddk.h"

#include "controller/card_adapter.h"
#include "controller/fdo_adapter.h"

VOID InitFdoAdapterHold(FdoExtension *Extension)
{
  KeInitializeSpinLock(&Extension->AdapterLock);
  Extension->AdapterUsers = 0;
  KeInitializeEvent(&Extension->AdapterIdle, NotificationEvent, TRUE);
}

CardAdapter *ReferenceFdoAdapter(FdoExtension *Extension)
{
  KIRQL irql;
  KeAcquireSpinLock(&Extension->AdapterLock, &irql);
  CardAdapter *adapter = Extension->Adapter;
  if (adapter != NULL && Extension->AdapterUsers++ == 0)
    KeClearEvent(&Extension->AdapterIdle);
  KeReleaseSpinLock(&Extension->AdapterLock, irql);
  return adapter;
}

VOID DereferenceFdoAdapter(FdoExtension *Extension)
{
  KIRQL irql;
  KeAcquireSpinLock(&Extension->AdapterLock, &irql);
  if (--Extension->AdapterUsers == 0)
    KeSetEvent(&Extension->AdapterIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&Extension->AdapterLock, irql);
}

VOID InstallFdoAdapter(FdoExtension *Extension, CardAdapter *Adapter)
{
  PAGED_CODE();
  KIRQL irql;
  KeAcquireSpinLock(&Extension->AdapterLock, &irql);
  Extension->Adapter = Adapter;
  KeReleaseSpinLock(&Extension->AdapterLock, irql);
}

VOID DestroyFdoAdapter(FdoExtension *Extension)
{
  PAGED_CODE();
  KIRQL irql;
  KeAcquireSpinLock(&Extension->AdapterLock, &irql);
  CardAdapter *adapter = Extension->Adapter;
  Extension->Adapter = NULL;
  KeReleaseSpinLock(&Extension->AdapterLock, irql);
  if (adapter == NULL)
    return;
  /* Idle is clear exactly while some request still has the adapter. */
  KeWaitForSingleObject(&Extension->AdapterIdle, Executive, KernelMode, FALSE, NULL);
  DestroyAdapter(adapter);
}
