/*
 * pending_write.h - a client's render request left in flight on a thread
 * of its own, for the streaming tests whose request completes only when
 * its pin stops. End stops the pin and waits (boundedly) for the request;
 * the destructor does so if the test left early, so that no thread
 * outlives the test.
 *
 * Include it after <windows.h>, <ks.h> and ks_client.h.
 */
#ifndef VK_WDM_TESTS_PENDING_WRITE_H
#define VK_WDM_TESTS_PENDING_WRITE_H

#include "tests/support/test_bound.h"

#include <thread>
#include <vector>

class PendingWrite {
public:
  PendingWrite(HANDLE Pin, const std::vector<BYTE> &Data)
      : Pin(Pin), Thread([this, &Data] { Error = KsWriteStream(this->Pin, Data.data(), (ULONG)Data.size()); })
  {
  }
  ~PendingWrite() { End(); }
  /* The pin stopped (its state call's error) and the request back. */
  DWORD End()
  {
    if (!Thread.joinable())
      return ERROR_SUCCESS;
    DWORD stopped = KsSetState(Pin, KSSTATE_STOP);
    vktest::JoinBounded(Thread, "a render request, ended by its pin's stop");
    return stopped;
  }

  HANDLE Pin;
  DWORD Error = ERROR_GEN_FAILURE;

private:
  std::thread Thread;
};

#endif
