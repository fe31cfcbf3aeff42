/*
 * com_server_test.cpp - the driver as a COM in-process server: activation
 * through the registry, the exported entry points and their error codes,
 * the class factory, aggregation through a counting outer object, the
 * unload answer, and the timer resolution held by the DLL and by each
 * driver object.
 */
#include "host_fixture.h"

#include <objbase.h>

#include <algorithm>

namespace {

typedef HRESULT(STDAPICALLTYPE *GetClassObjectProc)(REFCLSID, REFIID, LPVOID *);
typedef HRESULT(STDAPICALLTYPE *CanUnloadNowProc)(void);

/* {0B6E4F2A-77C1-4D3B-9A55-21C3E4F50617}: a class the driver does not serve. */
const CLSID OtherClass = {0x0B6E4F2A, 0x77C1, 0x4D3B, {0x9A, 0x55, 0x21, 0xC3, 0xE4, 0xF5, 0x06, 0x17}};

/* The driver DLL loaded by the test itself, for its entry points. */
class DriverModuleTest : public AsioHostTest {
protected:
  void SetUp() override
  {
    AsioHostTest::SetUp();
    Module = LoadLibraryA(DriverDllPath().c_str());
    ASSERT_NE(Module, nullptr);
    GetClassObject =
        reinterpret_cast<GetClassObjectProc>(reinterpret_cast<void *>(GetProcAddress(Module, "DllGetClassObject")));
    CanUnloadNow =
        reinterpret_cast<CanUnloadNowProc>(reinterpret_cast<void *>(GetProcAddress(Module, "DllCanUnloadNow")));
    ASSERT_NE(GetClassObject, nullptr);
    ASSERT_NE(CanUnloadNow, nullptr);
  }
  void TearDown() override
  {
    AsioHostTest::TearDown();
    if (Module != NULL)
      FreeLibrary(Module);
  }

  IClassFactory *Factory()
  {
    IClassFactory *factory = NULL;
    EXPECT_EQ(GetClassObject(CLSID_AsioDriver, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
    return factory;
  }

  HMODULE Module = NULL;
  GetClassObjectProc GetClassObject = NULL;
  CanUnloadNowProc CanUnloadNow = NULL;
};

/* An outer object that counts the references its aggregated inner object
 * passes on to it, and hands the inner object the queries it does not
 * answer itself. */
struct CountingOuter : public IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID Iid, void **Object) override
  {
    Queries++;
    if (IsEqualIID(Iid, IID_IUnknown)) {
      *Object = static_cast<IUnknown *>(this);
      AddRef();
      return S_OK;
    }
    if (Inner != NULL)
      return Inner->QueryInterface(Iid, Object);
    *Object = NULL;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++References; }
  ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--References; }

  LONG References = 1;
  int Queries = 0;
  IUnknown *Inner = NULL;
};

} // namespace

TEST_F(AsioHostTest, HostFindsTheDriverInTheRegistryAndCreatesIt)
{
  std::vector<std::string> names = HostListDrivers();
  EXPECT_NE(std::find(names.begin(), names.end(), std::string(DRIVER_NAME)), names.end());
  CLSID classId;
  ASSERT_TRUE(HostFindDriver(DRIVER_NAME, &classId));
  EXPECT_TRUE(IsEqualCLSID(classId, CLSID_AsioDriver));

  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  char name[ASIO_DRIVER_NAME_CHARS] = {0};
  driver->getDriverName(name);
  EXPECT_STREQ(name, DRIVER_NAME);
  EXPECT_EQ(driver->getDriverVersion(), 2);
}

TEST_F(AsioHostTest, WithoutTheRegistrationTheClassIsUnknown)
{
  ASSERT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));
  CLSID classId;
  EXPECT_FALSE(HostFindDriver(DRIVER_NAME, &classId));
  IASIO *driver = NULL;
  EXPECT_EQ(HostCreateDriver(CLSID_AsioDriver, &driver), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(driver, nullptr);
}

/* A driver registered by its installer: the host uses it only when it is
 * the same server, and leaves both keys in place either way. */
TEST_F(AsioHostTest, TheHostLeavesARegistrationItDidNotMake)
{
  ASSERT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));
  wchar_t wide[40];
  char classText[40];
  StringFromGUID2(CLSID_AsioDriver, wide, 40);
  WideCharToMultiByte(CP_ACP, 0, wide, -1, classText, sizeof(classText), NULL, NULL);
  const std::string classPath = std::string("CLSID\\") + classText;
  const std::string serverPath = classPath + "\\InprocServer32";
  const std::string driverPath = std::string(HOST_DRIVERS_KEY "\\") + DRIVER_NAME;
  const struct {
    std::string Server;
    bool Serves;
  } installed[] = {{"C:\\Program Files\\Installed\\vkasio.dll", false}, {DriverDllPath(), true}};
  for (const auto &c : installed) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, serverPath.c_str(), NULL, REG_SZ, c.Server.c_str(),
                              (DWORD)c.Server.size() + 1),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, driverPath.c_str(), "CLSID", REG_SZ, classText,
                              (DWORD)strlen(classText) + 1),
              ERROR_SUCCESS);

    EXPECT_EQ(HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, DriverDllPath().c_str()), c.Serves) << c.Server;
    EXPECT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));

    char server[MAX_PATH] = {0};
    DWORD bytes = sizeof(server);
    EXPECT_EQ(RegGetValueA(HKEY_CLASSES_ROOT, serverPath.c_str(), NULL, RRF_RT_REG_SZ, NULL, server, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(server), c.Server) << "the installed server stays";
    CLSID found;
    EXPECT_TRUE(HostFindDriver(DRIVER_NAME, &found)) << "the installed driver stays listed";
    RegDeleteTreeA(HKEY_CLASSES_ROOT, classPath.c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, driverPath.c_str());
  }
  /* Made by the host, the registration goes again. */
  ASSERT_TRUE(HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, DriverDllPath().c_str()));
  ASSERT_TRUE(HostUnregisterDriver(DRIVER_NAME, CLSID_AsioDriver));
  CLSID found;
  EXPECT_FALSE(HostFindDriver(DRIVER_NAME, &found));
  ASSERT_TRUE(HostRegisterDriver(DRIVER_NAME, CLSID_AsioDriver, DriverDllPath().c_str()));
}

TEST_F(AsioHostTest, DriverAnswersItsInterfaceUnderTheClassIdentifierOnly)
{
  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  IUnknown *unknown = NULL;
  ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
  IASIO *again = NULL;
  ASSERT_EQ(unknown->QueryInterface(CLSID_AsioDriver, reinterpret_cast<void **>(&again)), S_OK);
  EXPECT_EQ(again, driver);
  void *other = reinterpret_cast<void *>(1);
  EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(driver->QueryInterface(IID_IUnknown, NULL), E_POINTER);
  again->Release();
  unknown->Release();
}

TEST_F(DriverModuleTest, EntryPointsAreExportedByOrdinal)
{
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(Module, MAKEINTRESOURCEA(1))),
            reinterpret_cast<void *>(CanUnloadNow));
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(Module, MAKEINTRESOURCEA(2))),
            reinterpret_cast<void *>(GetClassObject));
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(Module, MAKEINTRESOURCEA(3))),
            reinterpret_cast<void *>(GetProcAddress(Module, "DllMain")));
  EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(Module, "DllMain")), nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(Module, "DllRegisterServer")), nullptr)
      << "the server registers nothing itself";
}

struct ClassObjectCase {
  const char *Name;
  const CLSID *ClassId;
  const IID *Iid;
  bool NullOut;
  HRESULT Expected;
};

class ClassObjectTest : public DriverModuleTest, public ::testing::WithParamInterface<ClassObjectCase> {};

TEST_P(ClassObjectTest, AnswersWithItsCode)
{
  const ClassObjectCase &c = GetParam();
  void *object = reinterpret_cast<void *>(1);
  HRESULT result = GetClassObject(*c.ClassId, *c.Iid, c.NullOut ? NULL : &object);
  EXPECT_EQ(result, c.Expected);
  if (c.NullOut)
    return;
  if (SUCCEEDED(result)) {
    ASSERT_NE(object, nullptr);
    static_cast<IUnknown *>(object)->Release();
  } else {
    EXPECT_EQ(object, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassObjectTest,
    ::testing::Values(
        ClassObjectCase{"FactoryOfTheDriver", &CLSID_AsioDriver, &IID_IClassFactory, false, S_OK},
        ClassObjectCase{"UnknownOfTheFactory", &CLSID_AsioDriver, &IID_IUnknown, false, S_OK},
        ClassObjectCase{"OtherClass", &OtherClass, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        ClassObjectCase{"OtherInterface", &CLSID_AsioDriver, &IID_IDispatch, false, E_NOINTERFACE},
        ClassObjectCase{"DriverInterfaceFromTheFactory", &CLSID_AsioDriver, &CLSID_AsioDriver, false, E_NOINTERFACE},
        ClassObjectCase{"InterfaceCheckedBeforeTheClass", &OtherClass, &IID_IDispatch, false, E_NOINTERFACE},
        ClassObjectCase{"NoOutPointer", &CLSID_AsioDriver, &IID_IClassFactory, true, E_POINTER}),
    [](const ::testing::TestParamInfo<ClassObjectCase> &Info) { return std::string(Info.param.Name); });

TEST_F(DriverModuleTest, FactoryAnswersItsTwoInterfaces)
{
  IClassFactory *factory = Factory();
  ASSERT_NE(factory, nullptr);
  void *object = NULL;
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, factory);
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &object), S_OK);
  EXPECT_EQ(factory->Release(), 1u);
  object = reinterpret_cast<void *>(1);
  EXPECT_EQ(factory->QueryInterface(CLSID_AsioDriver, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, NULL), E_POINTER);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(DriverModuleTest, CreateInstanceRefusesWhatItCannotAnswer)
{
  IClassFactory *factory = Factory();
  ASSERT_NE(factory, nullptr);
  CountingOuter outer;
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(factory->CreateInstance(NULL, CLSID_AsioDriver, NULL), E_POINTER);
  EXPECT_EQ(factory->CreateInstance(&outer, CLSID_AsioDriver, &object), E_NOINTERFACE)
      << "an aggregated object hands out its inner unknown only";
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void *>(1);
  EXPECT_EQ(factory->CreateInstance(NULL, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_OK) << "the object of a failed query is destroyed";
  EXPECT_EQ(outer.References, 1);
  factory->Release();
}

TEST_F(DriverModuleTest, ReferencesOfANewObjectStartAtOne)
{
  IClassFactory *factory = Factory();
  ASSERT_NE(factory, nullptr);
  IUnknown *object = NULL;
  ASSERT_EQ(factory->CreateInstance(NULL, IID_IUnknown, reinterpret_cast<void **>(&object)), S_OK);
  factory->Release();
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(DriverModuleTest, CanUnloadNowFollowsObjectsAndLocks)
{
  EXPECT_EQ(CanUnloadNow(), S_OK);
  IClassFactory *factory = Factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(CanUnloadNow(), S_OK) << "a factory alone keeps nothing loaded";

  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one lock is still held";
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_OK);

  IUnknown *first = NULL;
  IUnknown *second = NULL;
  ASSERT_EQ(factory->CreateInstance(NULL, IID_IUnknown, reinterpret_cast<void **>(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(NULL, IID_IUnknown, reinterpret_cast<void **>(&second)), S_OK);
  factory->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  first->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  second->Release();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(DriverModuleTest, AggregatedObjectForwardsToItsOuterObject)
{
  IClassFactory *factory = Factory();
  ASSERT_NE(factory, nullptr);
  CountingOuter outer;
  IUnknown *inner = NULL;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&inner)), S_OK);
  factory->Release();
  outer.Inner = inner;
  EXPECT_EQ(outer.References, 1) << "creation does not touch the outer object";

  IASIO *driver = NULL;
  ASSERT_EQ(inner->QueryInterface(CLSID_AsioDriver, reinterpret_cast<void **>(&driver)), S_OK);
  EXPECT_EQ(outer.References, 2) << "the interface's reference is the outer object's";
  EXPECT_EQ(driver->AddRef(), 3u);
  EXPECT_EQ(driver->Release(), 2u);

  IUnknown *identity = NULL;
  ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown *>(&outer));
  EXPECT_EQ(outer.Queries, 1);
  identity->Release();

  char name[ASIO_DRIVER_NAME_CHARS] = {0};
  driver->getDriverName(name);
  EXPECT_STREQ(name, DRIVER_NAME);
  driver->Release();
  EXPECT_EQ(outer.References, 1);

  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(inner->Release(), 0u) << "the outer object's release of the inner one destroys it";
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(AsioHostTest, AggregationThroughTheRegistry)
{
  CountingOuter outer;
  IUnknown *inner = NULL;
  ASSERT_EQ(
      CoCreateInstance(CLSID_AsioDriver, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&inner)),
      S_OK);
  IASIO *driver = NULL;
  ASSERT_EQ(inner->QueryInterface(CLSID_AsioDriver, reinterpret_cast<void **>(&driver)), S_OK);
  EXPECT_EQ(outer.References, 2);
  driver->Release();
  EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(AsioHostTest, LoadingTheDriverHoldsTheTimerResolutionUntilUnload)
{
  CoFreeUnusedLibraries();
  ASSERT_EQ(GetModuleHandleA(VK_ASIO_TEST_DLL), nullptr) << "the driver must not be loaded yet";
  int before = FakeTimerPeriodBalance(1);
  HMODULE module = LoadLibraryA(DriverDllPath().c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FakeTimerPeriodBalance(1), before + 1) << "held at load, with no object";
  FreeLibrary(module);
  EXPECT_EQ(GetModuleHandleA(VK_ASIO_TEST_DLL), nullptr);
  EXPECT_EQ(FakeTimerPeriodBalance(1), before) << "given back at unload";
}

struct TimerCase {
  const char *Name;
  UINT Min, Max;
  BOOL Fails;
  UINT Period; /* 0: none */
};

/* Periods looked at for a change. */
const UINT MAX_PERIOD_CHECKED = 16;

class DriverTimerTest : public DriverModuleTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(DriverTimerTest, EachObjectHoldsTheTimersSmallestPeriod)
{
  const TimerCase &c = GetParam();
  FakeSetTimerCaps(c.Min, c.Max, c.Fails);
  int before[MAX_PERIOD_CHECKED + 1];
  for (UINT p = 0; p <= MAX_PERIOD_CHECKED; p++)
    before[p] = FakeTimerPeriodBalance(p);

  IASIO *driver = CreateDriver();
  ASSERT_NE(driver, nullptr);
  for (UINT p = 0; p <= MAX_PERIOD_CHECKED; p++)
    EXPECT_EQ(FakeTimerPeriodBalance(p), before[p] + (p == c.Period && c.Period != 0 ? 1 : 0))
        << "period " << p << " while the object lives";
  ForgetDriver(driver);
  EXPECT_EQ(driver->Release(), 0u);
  for (UINT p = 0; p <= MAX_PERIOD_CHECKED; p++)
    EXPECT_EQ(FakeTimerPeriodBalance(p), before[p]) << "period " << p << " after release";
}

INSTANTIATE_TEST_SUITE_P(Caps, DriverTimerTest,
                         ::testing::Values(TimerCase{"OneMillisecond", 1, 1000000, FALSE, 1},
                                           TimerCase{"CoarseTimer", 3, 100, FALSE, 3},
                                           TimerCase{"ZeroMinimumMeansOne", 0, 100, FALSE, 1},
                                           TimerCase{"MaximumBelowMinimum", 5, 2, FALSE, 2},
                                           TimerCase{"CapsFail", 1, 100, TRUE, 0}),
                         [](const ::testing::TestParamInfo<TimerCase> &Info) { return std::string(Info.param.Name); });
