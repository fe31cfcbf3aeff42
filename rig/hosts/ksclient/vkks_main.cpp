/*
 * vkks - a kernel-streaming client program: lists the audio filters with
 * their pins, ranges and topology, plays a ramp of 16-bit samples to a
 * render pin or records from a capture pin, as the platform's audio engine
 * would. Linked with the bridge, it reaches the rig in vkmachine.
 *
 *   vkks list
 *   vkks play NAME PIN BYTES     (NAME: the filter's subdevice name)
 *   vkks record NAME PIN BYTES FILE
 *
 * Exit code 0 on success, 1 on a failure (with a message), 2 on bad usage.
 */
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#include <stdio.h>
#include <stdlib.h>

#include "rig/hosts/ksclient/ks_client.h"

namespace {

// Returns the program's exit code for a failure, so callers can report and leave in one statement.
int Fail(const char *What, DWORD Error)
{
  fprintf(stderr, "vkks: %s failed (error %lu)\n", What, (unsigned long)Error);
  return 1;
}

// Data4 is split after its second byte, as GUIDs are usually written. For the PCM subtype its
// bytes 80 00 form the fourth group and 00 aa 00 38 9b 71 the last.
void PrintGuid(const GUID &G)
{
  printf("{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned long)G.Data1, G.Data2, G.Data3, G.Data4[0],
         G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
}

// Stops at the first error, so the lines already printed for earlier filters stand while the exit
// code is 1.
int List(void)
{
  std::vector<std::wstring> paths;
  DWORD error = KsFindFilters(KSCATEGORY_AUDIO, &paths);
  if (error != ERROR_SUCCESS)
    return Fail("finding the audio filters", error);
  for (const std::wstring &path : paths) {
    printf("filter %ls\n", KsFilterName(path).c_str());
    HANDLE filter = NULL;
    if ((error = KsOpenFilter(path, &filter)) != ERROR_SUCCESS)
      return Fail("opening a filter", error);
    KsTopology topology;
    if ((error = KsReadTopology(filter, &topology)) != ERROR_SUCCESS)
      return Fail("reading the topology", error);
    for (const GUID &c : topology.Categories) {
      printf("  category ");
      PrintGuid(c);
      printf("\n");
    }
    for (size_t n = 0; n < topology.Nodes.size(); n++) {
      printf("  node %u ", (unsigned)n);
      PrintGuid(topology.Nodes[n]);
      printf("\n");
    }
    // Nodes go by their index in the list above. KSFILTER_NODE, the filter itself, is all ones and
    // prints as -1 through the cast to long, so "-1.0 -> 0.1" runs from the filter's pin 0 to pin
    // 1 of node 0.
    for (const KSTOPOLOGY_CONNECTION &c : topology.Connections)
      printf("  connection %ld.%lu -> %ld.%lu\n", (long)c.FromNode, (unsigned long)c.FromNodePin, (long)c.ToNode,
             (unsigned long)c.ToNodePin);
    ULONG pins = 0;
    if ((error = KsPinCount(filter, &pins)) != ERROR_SUCCESS)
      return Fail("counting the pins", error);
    for (ULONG p = 0; p < pins; p++) {
      KsPinInfo info;
      if ((error = KsReadPin(filter, p, &info)) != ERROR_SUCCESS)
        return Fail("reading a pin", error);
      // Flow and communication are the raw values of the ks.h enumerations: a render pin that
      // clients write to shows flow 1 (in) and communication 1 (sink).
      printf("  pin %lu flow %d communication %d instances %lu/%lu ranges %u name \"%ls\"", (unsigned long)p,
             (int)info.DataFlow, (int)info.Communication, (unsigned long)info.Instances.CurrentCount,
             (unsigned long)info.Instances.PossibleCount, (unsigned)info.Ranges.size(), info.Name.c_str());
      if (info.Connected)
        printf(" -> %ls pin %lu", KsFilterName(info.ConnectedPath).c_str(), (unsigned long)info.ConnectedPin);
      printf("\n");
    }
    KsClose(filter);
  }
  return 0;
}

/* The filter whose subdevice name is Name, opened. */
DWORD OpenByName(const wchar_t *Name, HANDLE *Filter)
{
  // Compares without regard to case and opens the first match. Filter is not touched when the
  // search fails or no name matches.
  std::vector<std::wstring> paths;
  DWORD error = KsFindFilters(KSCATEGORY_AUDIO, &paths);
  if (error != ERROR_SUCCESS)
    return error;
  for (const std::wstring &path : paths)
    if (_wcsicmp(KsFilterName(path).c_str(), Name) == 0)
      return KsOpenFilter(path, Filter);
  return ERROR_FILE_NOT_FOUND;
}

/* The pin's format: the filter's answer to a wide PCM range. */
DWORD PinFormat(HANDLE Filter, ULONG Pin, std::vector<BYTE> *Format)
{
  KSDATARANGE_AUDIO range = {};
  // The size covers the whole audio range, not just the KSDATARANGE at its head. Only a pointer to
  // that head is passed on, so this is what tells the receiver that the channel, bit and frequency
  // fields follow.
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = 2;
  // Minimum and maximum are equal to hold the answer to 16 bits, the sample size that Stream
  // generates. Channels and rate are left for the filter to choose within the limits.
  range.MinimumBitsPerSample = 16;
  range.MaximumBitsPerSample = 16;
  range.MinimumSampleFrequency = 8000;
  range.MaximumSampleFrequency = 192000;
  return KsIntersect(Filter, Pin, &range.DataRange, Format);
}

// Goes through filter, format, pin and run state in that order, as each step needs the result of
// the one before. File is used only when recording and is NULL for playing.
int Stream(bool Record, const wchar_t *Name, ULONG Pin, ULONG Bytes, const wchar_t *File)
{
  HANDLE filter = NULL, pin = NULL;
  std::vector<BYTE> format;
  DWORD error = OpenByName(Name, &filter);
  if (error != ERROR_SUCCESS)
    return Fail("opening the filter", error);
  if ((error = PinFormat(filter, Pin, &format)) != ERROR_SUCCESS)
    return Fail("the intersection", error);
  error = KsCreatePinWithFormat(filter, Pin, reinterpret_cast<const KSDATAFORMAT *>(format.data()),
                                Record ? GENERIC_READ : GENERIC_WRITE, &pin);
  if (error != ERROR_SUCCESS)
    return Fail("creating the pin", error);
  if ((error = KsSetState(pin, KSSTATE_RUN)) != ERROR_SUCCESS)
    return Fail("running the pin", error);
  std::vector<BYTE> data(Bytes);
  // A recording may return fewer bytes than asked for; KsReadStream then lowers this count, and
  // only that many bytes reach the file.
  ULONG used = Bytes;
  if (Record) {
    error = KsReadStream(pin, data.data(), Bytes, &used);
  } else {
    // Writes the numbers 0, 1, 2 and so on as 16-bit samples, low byte first: bytes 600 and 601
    // hold sample 300 as 2c 01. Channels are ignored, so in stereo successive numbers alternate
    // between left and right.
    for (ULONG i = 0; i < Bytes; i++)
      data[i] = (BYTE)(i % 2 == 0 ? (i / 2) & 0xFF : (i / 2) >> 8);
    error = KsWriteStream(pin, data.data(), Bytes);
  }
  if (error != ERROR_SUCCESS)
    return Fail(Record ? "recording" : "playing", error);
  KSAUDIO_POSITION position = {};
  if ((error = KsGetPosition(pin, &position)) != ERROR_SUCCESS)
    return Fail("reading the position", error);
  printf("position play %llu write %llu\n", (unsigned long long)position.PlayOffset,
         (unsigned long long)position.WriteOffset);
  // The result is not checked, because the data has already been transferred and the pin is closed
  // next.
  KsSetState(pin, KSSTATE_STOP);
  KsClose(pin);
  KsClose(filter);
  if (Record) {
    // Opened only after a successful recording, so a failed one leaves an existing file as it was.
    FILE *out = _wfopen(File, L"wb");
    // A file that cannot be opened and a short write are both reported as ERROR_WRITE_FAULT.
    if (out == NULL || fwrite(data.data(), 1, used, out) != used)
      return Fail("writing the file", ERROR_WRITE_FAULT);
    fclose(out);
  }
  return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
  // The argument count, which includes the program's name, is part of each match, so a command
  // with a missing or extra argument falls through to the usage text and exit code 2.
  if (argc == 2 && wcscmp(argv[1], L"list") == 0)
    return List();
  if (argc == 5 && wcscmp(argv[1], L"play") == 0)
    return Stream(false, argv[2], wcstoul(argv[3], NULL, 10), wcstoul(argv[4], NULL, 10), NULL);
  if (argc == 6 && wcscmp(argv[1], L"record") == 0)
    return Stream(true, argv[2], wcstoul(argv[3], NULL, 10), wcstoul(argv[4], NULL, 10), argv[5]);
  fprintf(stderr, "usage: vkks list | play NAME PIN BYTES | record NAME PIN BYTES FILE\n");
  return 2;
}
