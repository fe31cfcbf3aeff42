/*
 * ksmachine_host - the machine of the client's pipe test: the rig with the
 * port class test drivers, served over a named pipe as vkmachine serves
 * its machine, with the test miniport's streams serviced all the while (as
 * a card's periods would). At shutdown (a client's request over the pipe)
 * it checks what the render stream received and shuts the rig down, so
 * that the drivers' unload checks run.
 *
 *   ksmachine_host PIPE RAMP_BYTES
 *
 * Exit code 0 when the render stream received exactly RAMP_BYTES bytes of
 * the 16-bit ramp and the machine shut down cleanly; 1 otherwise.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "rig/hosts/ksclient/tests/ksclient_rig.h"
#include "rig/hosts/vkmachine/pipe_server.h"

int wmain(int argc, wchar_t **argv)
{
  if (argc != 3)
    return 2;
  unsigned long expected = wcstoul(argv[2], NULL, 10);
  if (!KsRigBoot()) {
    fprintf(stderr, "ksmachine_host: the rig did not come up\n");
    return 1;
  }
  HANDLE shutdown = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (shutdown == NULL || !PipeServerStart(argv[1], shutdown, NULL)) {
    fprintf(stderr, "ksmachine_host: cannot serve the pipe\n");
    return 1;
  }
  /* The streams' services, paced as a card's periods pace them. */
  while (WaitForSingleObject(shutdown, 2) == WAIT_TIMEOUT)
    KsRigTick();
  PipeServerStop();
  std::vector<unsigned char> received;
  bool ramp = KsRigReceived(&received) && received.size() == expected;
  for (size_t i = 0; ramp && i < received.size(); i++)
    ramp = received[i] == (unsigned char)(i % 2 == 0 ? (i / 2) & 0xFF : (i / 2) >> 8);
  if (!ramp)
    fprintf(stderr, "ksmachine_host: the render stream received %u bytes, not the %lu of the ramp\n",
            (unsigned)received.size(), expected);
  KsRigShutdown();
  return ramp ? 0 : 1;
}
