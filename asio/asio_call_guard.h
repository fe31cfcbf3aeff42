/*
 * asio_call_guard.h - the one way into the driver object from a host:
 * every IASIO method passes through AsioEnter, which
 *   - answers from the call's rule when the object's state does not allow
 *     the call (a table, one row per call, one answer per state), so that
 *     a call in the wrong state never reaches its body;
 *   - runs the body under an exception handler, so that a fault or an
 *     exception inside it becomes ASE_HWMalfunction instead of crossing
 *     into the host;
 *   - records the text that the body reports with a failure (AsioFail),
 *     or the text of a fault, as the text getErrorMessage answers.
 */
#ifndef VK_ASIO_ASIO_CALL_GUARD_H
#define VK_ASIO_ASIO_CALL_GUARD_H

#include "asio/asio_interface.h"

class AsioDirectSound;

/* The calls of IASIO (QueryInterface, AddRef and Release go to the owner
 * and have no rule). */
enum AsioCall {
  ASIO_CALL_INIT,
  ASIO_CALL_GET_DRIVER_NAME,
  ASIO_CALL_GET_DRIVER_VERSION,
  ASIO_CALL_GET_ERROR_MESSAGE,
  ASIO_CALL_START,
  ASIO_CALL_STOP,
  ASIO_CALL_GET_CHANNELS,
  ASIO_CALL_GET_LATENCIES,
  ASIO_CALL_GET_BUFFER_SIZE,
  ASIO_CALL_CAN_SAMPLE_RATE,
  ASIO_CALL_GET_SAMPLE_RATE,
  ASIO_CALL_SET_SAMPLE_RATE,
  ASIO_CALL_GET_CLOCK_SOURCES,
  ASIO_CALL_SET_CLOCK_SOURCE,
  ASIO_CALL_GET_SAMPLE_POSITION,
  ASIO_CALL_GET_CHANNEL_INFO,
  ASIO_CALL_CREATE_BUFFERS,
  ASIO_CALL_DISPOSE_BUFFERS,
  ASIO_CALL_CONTROL_PANEL,
  ASIO_CALL_FUTURE,
  ASIO_CALL_OUTPUT_READY,
  ASIO_CALL_COUNT
};

/* What a body hands back besides its answer: the message of its failure,
 * when it has one for the host. */
struct AsioReport {
  char Message[256];
  bool HasMessage;
};

/* Formats the message of a failure into Report and returns Code. */
ASIOError AsioFail(AsioReport *Report, ASIOError Code, const char *Format, ...);

typedef ASIOError (*AsioBody)(void *Context, AsioReport *Report);

/* Runs Body for Call on Driver as described above; its answer. */
ASIOError AsioEnterCall(AsioDirectSound *Driver, AsioCall Call, AsioBody Body, void *Context);

/* The same with any callable of the report as the body. */
template <typename Body> ASIOError AsioEnter(AsioDirectSound *Driver, AsioCall Call, Body body)
{
  return AsioEnterCall(
      Driver, Call,
      [](void *Context, AsioReport *Report) -> ASIOError { return (*static_cast<Body *>(Context))(Report); }, &body);
}

#endif
