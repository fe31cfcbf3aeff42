/*
 * testdrv_pc.h - what the port class test drivers and their tests share:
 * the adapter device's identifier, the subdevice names, the formats of the
 * test miniports, and the private requests with which a test drives them.
 */
#ifndef RIG_PORTCLS_TESTS_TESTDRV_PC_H
#define RIG_PORTCLS_TESTS_TESTDRV_PC_H

/* The child device of the bus driver, on which the audio driver loads. */
#define TDPC_CHILD_ID L"RIGTEST\\PCADAPTER"

/* Subdevices: the names followed by the registration's generation. */
#define TDPC_WAVE_NAME L"TestWave%u"
#define TDPC_TOPO_NAME L"TestTopo%u"

/* The wave filter: 0 render (sink, in), 1 render bridge (out), 2 capture
 * (sink, out), 3 capture bridge (in); nodes 0 DAC, 1 ADC; the topology
 * filter: 0 in and 1 out (a speaker line), no nodes. Physical connection:
 * wave pin 1 to topology pin 0. */
#define TDPC_RATE     48000
#define TDPC_CHANNELS 2
#define TDPC_BITS     16
/* The ADC node's level, a KSPROPSETID_Audio KSPROPERTY_AUDIO_VOLUMELEVEL
 * that takes GET and SET. */

/* Debug lines of the bus driver's DMA adapter (component). */
#define TDPC_COMPONENT 78
#define TDPC_DMA_GET   "pcbus: dma adapter given\n"
#define TDPC_DMA_PUT   "pcbus: dma adapter put\n"

/* Private device controls of the audio driver (METHOD_BUFFERED, on its
 * device; everything else goes to the port class driver). */
#define TDPC_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Input: ULONG generation. Unregisters both subdevices and their
 * connection, then registers new ones under the generation's names. */
#define TDPC_IOCTL_RENAME TDPC_IOCTL(1)
/* Notifies the port for every running stream: each one's Service runs. */
#define TDPC_IOCTL_TICK TDPC_IOCTL(2)
/* Output: TdpcStats. */
#define TDPC_IOCTL_STATS TDPC_IOCTL(3)
/* Output: the bytes the render stream has received so far, from the start. */
#define TDPC_IOCTL_RECEIVED TDPC_IOCTL(4)

struct TdpcStats {
  ULONG PowerState; /* the last device state that the wave miniport heard of */
  ULONG PowerChanges;
  ULONG Revoked;       /* mappings that the port revoked */
  ULONG Received;      /* bytes the render stream got through mappings */
  ULONG Produced;      /* bytes the capture stream put into mappings */
  ULONG Streams;       /* streams that exist */
  ULONG LastState[2];  /* the last KSSTATE of the render and the capture stream */
  ULONG StateCalls[2]; /* SetState calls of each */
};

#endif
