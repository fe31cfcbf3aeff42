/*
 * testdrv_pnp.h - what the plug-and-play test drivers and their tests
 * share: the child's identifiers, the parameters that bend the bus
 * driver's answers, and the debug lines the drivers write.
 */
#ifndef RIG_KERNEL_TESTS_TESTDRV_PNP_H
#define RIG_KERNEL_TESTS_TESTDRV_PNP_H

/* The bus driver's one child. */
#define TDPNP_CHILD_ID       L"RIGTEST\\CHILD"
#define TDPNP_CHILD_INSTANCE L"1"
#define TDPNP_CHILD_TEXT     L"Rig test child"

/* REG_DWORD parameters under the bus driver's service key\Parameters,
 * read when it loads; 1 switches the behaviour on. */
#define TDPNP_REFUSE_QUERY_STOP   L"RefuseQueryStop"
#define TDPNP_REFUSE_QUERY_REMOVE L"RefuseQueryRemove"
#define TDPNP_FAIL_START          L"FailStart"
#define TDPNP_NO_CHILD            L"NoChild"
#define TDPNP_REFUSE_SLEEP        L"RefuseSleep" /* system power queries for a sleeping state */

/* Debug print component of the drivers' lines. */
#define TDPNP_COMPONENT 77

/* "bus: start memory=<hex> bytes=<n> vector=<n> level=<n>" or
 * "bus: start without resources". */
#define TDPNP_START_LINE "bus: start memory=%I64x bytes=%lu vector=%lu level=%lu\n"
#define TDPNP_START_BARE "bus: start without resources\n"
/* "<driver>: power <minor> <type> <state> irql <n>" at each power request
 * that reaches the driver's device (type 0 system, 1 device). */
#define TDPNP_POWER_LINE "%s: power %u %u %u irql %u\n"
/* The child's function driver: "leaf: create", "leaf: cleanup" and
 * "leaf: close" for the requests of a file on its device, "leaf: unload". */
#define TDPNP_FILE_LINE   "leaf: %s\n"
#define TDPNP_UNLOAD_LINE "leaf: unload\n"

#endif
