/*
 * ddk_ks_check.cpp - compile check of ddk_ks.h as kernel code.
 *
 * Built in the kernel tree and, as the rig build, in the 64-bit user tree.
 * A miniport class deriving from the port class's WavePci miniport
 * interface is defined and instantiated here, so every method the interface
 * declares must be declared completely by the headers; the functions at the
 * end also let a test check that the GUIDs link to one definition.
 */
#include "ddk_ks.h"

namespace {

/* A WavePci miniport that does nothing. */
class CCheckMiniport : public IMiniportWavePci {
public:
  CCheckMiniport() : References(1) {}

  STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object)
  {
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWavePci)) {
      *Object = static_cast<IMiniportWavePci *>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() { return ++References; }
  STDMETHODIMP_(ULONG) Release() { return --References; }

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description)
  {
    *Description = NULL;
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                        PVOID ResultantFormat, PULONG ResultantFormatLength)
  {
    (void)PinId;
    (void)DataRange;
    (void)MatchingDataRange;
    (void)OutputBufferLength;
    (void)ResultantFormat;
    (void)ResultantFormatLength;
    return STATUS_NO_MATCH;
  }
  STDMETHODIMP_(NTSTATUS)
  Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port, PSERVICEGROUP *ServiceGroup)
  {
    (void)UnknownAdapter;
    (void)ResourceList;
    (void)Port;
    *ServiceGroup = NULL;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVEPCISTREAM *Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream,
            ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel, PSERVICEGROUP *ServiceGroup)
  {
    (void)OuterUnknown;
    (void)PoolType;
    (void)PortStream;
    (void)Pin;
    (void)Capture;
    (void)DataFormat;
    *Stream = NULL;
    *DmaChannel = NULL;
    *ServiceGroup = NULL;
    return STATUS_NOT_SUPPORTED;
  }
  STDMETHODIMP_(void) Service() {}

private:
  ULONG References;
};

} // namespace

/* Queries a fresh miniport for Iid through its IUnknown and reports the
 * status and the reference count afterwards. */
extern "C" NTSTATUS DdkKsCheckQueryMiniport(const GUID *Iid, ULONG *References)
{
  CCheckMiniport miniport;
  PUNKNOWN unknown = &miniport;
  PVOID object = NULL;
  NTSTATUS status = unknown->QueryInterface(*Iid, &object);
  *References = unknown->AddRef() - 1;
  return status;
}

/* Addresses of a port class GUID (defined by ddk_ks.h) and a
 * kernel-streaming GUID (from the ksguid library), as this source sees
 * them. */
extern "C" const GUID *DdkKsCheckMiniportIid(void) { return &IID_IMiniportWavePci; }

extern "C" const GUID *DdkKsCheckPcmSubtype(void) { return &KSDATAFORMAT_SUBTYPE_PCM; }
