/*
 * com_unknown_test.cpp - the object base of the server on its own: object
 * counting, the reference count of the non-delegating unknown and its
 * guard during destruction, the owner of aggregated and plain objects, and
 * the interface helpers.
 */
#include <gtest/gtest.h>

#include "asio/com_server.h"

namespace {

/* An object that reports its destruction, and can take and drop a
 * reference of its own while it is destroyed. */
class Probe : public CUnknown {
public:
  Probe(IUnknown *Outer, int *Destroyed, bool TouchWhileDying = false)
      : CUnknown("probe", Outer, NULL), m_Destroyed(Destroyed), m_Touch(TouchWhileDying)
  {
  }
  ~Probe() override
  {
    if (m_Touch) {
      NonDelegatingAddRef();
      NonDelegatingRelease();
    }
    ++*m_Destroyed;
  }

private:
  int *m_Destroyed;
  bool m_Touch;
};

struct CountingOuter : public IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **Object) override
  {
    *Object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++References; }
  ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--References; }
  LONG References = 1;
};

/* One object with two interface pointers; both answer its identity. */
struct TwoFaced {
  struct Face : public IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **Object) override
    {
      *Object = &Owner->Primary;
      Owner->Primary.AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++Owner->References; }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--Owner->References; }
    TwoFaced *Owner;
  };
  TwoFaced() { Primary.Owner = Secondary.Owner = this; }
  Face Primary, Secondary;
  LONG References = 1;
};

IUnknown *AsUnknown(INonDelegatingUnknown *Unknown) { return reinterpret_cast<IUnknown *>(Unknown); }

} // namespace

TEST(CUnknownTest, CountsLiveObjects)
{
  LONG before = g_objectCount;
  int destroyed = 0;
  Probe *first = new Probe(NULL, &destroyed);
  Probe *second = new Probe(NULL, &destroyed);
  EXPECT_EQ(g_objectCount, before + 2);
  first->NonDelegatingAddRef();
  first->NonDelegatingRelease();
  EXPECT_EQ(g_objectCount, before + 1);
  delete second;
  EXPECT_EQ(g_objectCount, before);
  EXPECT_EQ(destroyed, 2);
}

TEST(CUnknownTest, FirstReferenceIsOneAndTheLastReleaseDestroys)
{
  int destroyed = 0;
  Probe *probe = new Probe(NULL, &destroyed);
  EXPECT_EQ(probe->NonDelegatingAddRef(), 1u);
  EXPECT_EQ(probe->NonDelegatingAddRef(), 2u);
  EXPECT_EQ(probe->NonDelegatingRelease(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(probe->NonDelegatingRelease(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(CUnknownTest, ReferenceTakenDuringDestructionDoesNotDestroyAgain)
{
  int destroyed = 0;
  Probe *probe = new Probe(NULL, &destroyed, true);
  probe->NonDelegatingAddRef();
  EXPECT_EQ(probe->NonDelegatingRelease(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(CUnknownTest, AnswersTheUnknownOnly)
{
  int destroyed = 0;
  Probe *probe = new Probe(NULL, &destroyed);
  probe->NonDelegatingAddRef();
  void *object = NULL;
  ASSERT_EQ(probe->NonDelegatingQueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, AsUnknown(probe));
  EXPECT_EQ(probe->NonDelegatingRelease(), 1u) << "the query added a reference";
  object = reinterpret_cast<void *>(1);
  EXPECT_EQ(probe->NonDelegatingQueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(probe->NonDelegatingQueryInterface(IID_IUnknown, NULL), E_POINTER);
  EXPECT_EQ(probe->NonDelegatingRelease(), 0u);
}

TEST(CUnknownTest, PlainObjectOwnsItselfAndAnAggregatedOneItsOuter)
{
  int destroyed = 0;
  Probe *plain = new Probe(NULL, &destroyed);
  EXPECT_EQ(plain->Owner(), AsUnknown(plain));
  plain->NonDelegatingAddRef();
  EXPECT_EQ(plain->Owner()->AddRef(), 2u) << "the owner's reference is the object's own";
  plain->Owner()->Release();
  plain->NonDelegatingRelease();
  EXPECT_EQ(destroyed, 1);

  CountingOuter outer;
  Probe *inner = new Probe(&outer, &destroyed);
  EXPECT_EQ(inner->Owner(), static_cast<IUnknown *>(&outer));
  inner->Owner()->AddRef();
  EXPECT_EQ(outer.References, 2);
  inner->Owner()->Release();
  inner->NonDelegatingAddRef();
  inner->NonDelegatingRelease();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(outer.References, 1);
}

TEST(CUnknownTest, GetInterfaceHandsOutAReference)
{
  CountingOuter outer;
  void *object = NULL;
  EXPECT_EQ(GetInterface(&outer, &object), S_OK);
  EXPECT_EQ(object, static_cast<IUnknown *>(&outer));
  EXPECT_EQ(outer.References, 2);
  EXPECT_EQ(GetInterface(&outer, NULL), E_POINTER);
  EXPECT_EQ(outer.References, 2);
}

TEST(CUnknownTest, SameObjectByPointerOrByItsUnknown)
{
  int destroyed = 0;
  Probe *first = new Probe(NULL, &destroyed);
  Probe *second = new Probe(NULL, &destroyed);
  first->NonDelegatingAddRef();
  second->NonDelegatingAddRef();
  EXPECT_TRUE(IsSameObject(AsUnknown(first), AsUnknown(first)));
  EXPECT_FALSE(IsSameObject(AsUnknown(first), AsUnknown(second)));
  EXPECT_FALSE(IsSameObject(AsUnknown(first), NULL));
  EXPECT_TRUE(IsSameObject(NULL, NULL));
  EXPECT_EQ(first->NonDelegatingAddRef(), 2u) << "the queries' references are given back";
  first->NonDelegatingRelease();

  TwoFaced object;
  EXPECT_TRUE(IsSameObject(&object.Primary, &object.Secondary));
  EXPECT_EQ(object.References, 1);
  EXPECT_EQ(first->NonDelegatingRelease(), 0u);
  EXPECT_EQ(second->NonDelegatingRelease(), 0u);
}
