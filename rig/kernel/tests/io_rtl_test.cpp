/*
 * The kernel's text formatting (through DbgPrint and the exported
 * formatting routines, with their truncation rules) and its counted string
 * and memory routines.
 */
#include "rig/kernel/tests/io_test.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// Formats through the kernel's debug print and hands back what was recorded. The log is cleared
// first, so that earlier output does not count. If the call leaves no line or more than one, the
// placeholder comes back and the comparison in the caller fails.
static std::string Printed(const char *Format, ...)
{
  RigDebugClear();
  va_list args;
  va_start(args, Format);
  vDbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, Format, args);
  va_end(args);
  std::vector<RigDebugLine> lines = TakeDebugLines();
  return lines.size() == 1 ? lines[0].Text : "(no single line)";
}

class FormatTest : public IoTest {};

// Builds a string that borrows Text without copying it. Bytes is a length in bytes, not
// characters, and no room beyond it is claimed. The const is cast away only to fit the field's
// type, so the result must be used for reading only.
static UNICODE_STRING CountedWide(const wchar_t *Text, USHORT Bytes)
{
  UNICODE_STRING s;
  s.Buffer = const_cast<wchar_t *>(Text);
  s.Length = Bytes;
  s.MaximumLength = Bytes;
  return s;
}

TEST_F(FormatTest, ConversionsOfTheKernelsPrintf)
{
  // Seven of the eight characters are counted. A formatter that ran on to the terminator would
  // print the exclamation mark too.
  UNICODE_STRING wide = CountedWide(L"counted!", 7 * sizeof(WCHAR)); /* not terminated at its length */
  ANSI_STRING narrow;
  RtlInitAnsiString(&narrow, "ansi");
  // The short forms cut their argument to its low bits: 70000 - 65536 = 4464 for %hd and %hu, and
  // 300 - 256 = 44 for %hhd. A precision of zero prints nothing for the value 0. 2.25, which is
  // exact in binary, rounds up to 2.3. A wide character with no narrow form becomes a question
  // mark, and a lone percent sign at the end is printed as it is.
  struct {
    // Holds its own copy of the text, since every further call of Printed clears the debug log.
    std::string Got;
    const char *Expected;
  } cases[] = {
      {Printed("%s|%ws|%S", "narrow", L"wide", L"wide too"), "narrow|wide|wide too"},
      {Printed("%hs|%ls|%c%wc%C", "h", L"l", 'x', L'y', L'z'), "h|l|xyz"},
      {Printed("%wZ|%Z", &wide, &narrow), "counted|ansi"},
      {Printed("%s|%ws|%wZ", (char *)NULL, (wchar_t *)NULL, (UNICODE_STRING *)NULL), "(null)|(null)|(null)"},
      {Printed("%d|%i|%u|%ld|%lu", -5, 7, 4000000000u, -123456789L, 4294967295UL),
       "-5|7|4000000000|-123456789|4294967295"},
      {Printed("%x|%X|%#x|%#X|%o|%#o", 0xbeefu, 0xbeefu, 255u, 255u, 8u, 8u), "beef|BEEF|0xff|0XFF|10|010"},
      {Printed("%I64d|%lld|%I64x|%Iu", -(1LL << 40), 1LL << 41, 0x123456789abcULL, (SIZE_T)99),
       "-1099511627776|2199023255552|123456789abc|99"},
      {Printed("%hd|%hu|%hhd", 70000, 70000, 300), "4464|4464|44"},
      {Printed("%p", (void *)0x1234), "0000000000001234"},
      {Printed("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42), "[   42|42   |00042|+42| 42]"},
      {Printed("[%.3d|%8.3d|%-8.3x]", 5, -5, 0xa), "[005|    -005|00a     ]"},
      {Printed("[%.0d|%.0x]", 0, 0), "[|]"},
      {Printed("[%*d|%-*d|%.*s]", 5, 1, 4, 2, 2, "abcdef"), "[    1|2   |ab]"},
      {Printed("[%6s|%-6s|%.2ws|%3.1s]", "ab", "ab", L"wide", "xyz"), "[    ab|ab    |wi|  x]"},
      {Printed("%02d:%04d %%", 1, 7), "01:0007 %"},
      {Printed("%ws\\%ws_%02d", L"ABC", L"DEF", 3), "ABC\\DEF_03"},
      {Printed("%.2f|%f|%5.1f", 3.14159, -0.5, 2.25), "3.14|-0.500000|  2.3"},
      {Printed("%ws", L"\x263a"), "?"},
      {Printed("trailing %"), "trailing %"},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.Got, c.Expected);
}

TEST_F(FormatTest, DebugPrintIsCutAtTheKernelsLimit)
{
  // The text has to be longer than the limit for a cut to happen. One place of the limit goes to
  // the terminator, hence the minus one below.
  std::string text(2000, 'x');
  std::string got = Printed("%s", text.c_str());
  EXPECT_EQ(got.size(), (size_t)RIG_DEBUG_TEXT_CHARS - 1);
}

/* _snwprintf, _vsnwprintf and their narrow forms: the result and its
 * terminator when they fit, the result alone when only it fits, else the
 * buffer filled and -1. */
struct CountedCase {
  size_t Count;
  // The number of characters without the terminator, or -1 when the result was cut.
  int Result;
  const wchar_t *Buffer; /* what the buffer holds, up to the sentinel */
};

TEST_F(FormatTest, CountedFormattingTruncatesAsTheKernelDoes)
{
  // The full result, abc42, has five characters. A count of 6 or 8 takes it with its terminator, 5
  // takes it without one and still returns 5, 3 keeps abc and returns -1, and 0 writes nothing at
  // all. The # marks are places that must stay untouched.
  const CountedCase cases[] = {
      {8, 5, L"abc42\0##"}, {6, 5, L"abc42\0##"}, {5, 5, L"abc42###"}, {3, -1, L"abc#####"}, {0, -1, L"########"},
  };
  for (const CountedCase &c : cases) {
    wchar_t buffer[8];
    wmemset(buffer, L'#', 8);
    EXPECT_EQ(_snwprintf(buffer, c.Count, L"abc%d", 42), c.Result) << "count " << c.Count;
    // The whole buffer is compared, not a string: at counts 5, 3 and 0 there is no terminator to
    // stop at, and writes beyond the count would go unseen.
    EXPECT_EQ(memcmp(buffer, c.Buffer, sizeof(buffer)), 0) << "count " << c.Count;

    char narrow[8];
    memset(narrow, '#', 8);
    EXPECT_EQ(_snprintf(narrow, c.Count, "abc%d", 42), c.Result) << "count " << c.Count;
    // Each narrow character is widened, so that one table serves both forms.
    for (int i = 0; i < 8; i++)
      EXPECT_EQ((wchar_t)narrow[i], c.Buffer[i]) << "count " << c.Count << " char " << i;
  }
}

TEST_F(FormatTest, SecureFormattingLeavesAnEmptyStringWhenTheResultDoesNotFit)
{
  wchar_t buffer[6];
  EXPECT_EQ(swprintf_s(buffer, 6, L"%ws%02d", L"abc", 1), 5);
  EXPECT_STREQ(buffer, L"abc01");
  // Five characters need a sixth place for the terminator. _snwprintf with a count of 5 would
  // return 5 and leave the buffer unterminated; this form fails and empties the string instead.
  EXPECT_EQ(swprintf_s(buffer, 5, L"%ws%02d", L"abc", 1), -1);
  EXPECT_STREQ(buffer, L"");
  EXPECT_EQ(swprintf_s(buffer, 6, L"%04d", 1), 4);
  EXPECT_STREQ(buffer, L"0001");
  EXPECT_EQ(swprintf_s(buffer, 6, L"%s|%S", L"w", "n"), 3) << "in the wide forms %s is wide and %S narrow";
  EXPECT_STREQ(buffer, L"w|n");
}

class StringTest : public IoTest {};

TEST_F(StringTest, InitCountsBytesWithoutTheTerminator)
{
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, L"abc");
  // Lengths are in bytes: three characters of two bytes make 6, and MaximumLength adds the
  // terminator's two. An empty string thus has 0 and 2, while a NULL source has 0 and 0.
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  RtlInitUnicodeString(&s, L"");
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 2);
  RtlInitUnicodeString(&s, NULL);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  ANSI_STRING a;
  RtlInitAnsiString(&a, "abcd");
  EXPECT_EQ(a.Length, 4);
  EXPECT_EQ(a.MaximumLength, 5);
}

TEST_F(StringTest, CopyFitsTheDestinationAndTerminatesWhenThereIsRoom)
{
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, L"abcdef");
  // The source has six characters. Room for 7 still holds the terminator, room for 6 holds the
  // text alone, and room for 3 cuts it to abc without an error.
  struct {
    USHORT MaximumChars;
    const wchar_t *Expected;
    bool Terminated;
  } cases[] = {{10, L"abcdef", true}, {7, L"abcdef", true}, {6, L"abcdef", false}, {3, L"abc", false}};
  for (auto &c : cases) {
    // The buffer is larger than the room any case declares and is filled with a mark. A terminator
    // written past the declared room therefore lands in valid memory and is noticed.
    wchar_t buffer[12];
    wmemset(buffer, L'#', 12);
    UNICODE_STRING d = {0, (USHORT)(c.MaximumChars * sizeof(WCHAR)), buffer};
    RtlCopyUnicodeString(&d, &source);
    size_t chars = wcslen(c.Expected);
    EXPECT_EQ(d.Length, chars * sizeof(WCHAR)) << "room " << c.MaximumChars;
    EXPECT_EQ(wmemcmp(buffer, c.Expected, chars), 0) << "room " << c.MaximumChars;
    EXPECT_EQ(buffer[chars] == 0, c.Terminated) << "room " << c.MaximumChars;
  }
  wchar_t buffer[4] = L"xy";
  // The string starts with two characters in use, so the zero below shows that a NULL source
  // really empties it.
  UNICODE_STRING d = {4, 8, buffer};
  RtlCopyUnicodeString(&d, NULL);
  EXPECT_EQ(d.Length, 0);
}

TEST_F(StringTest, AppendFailsWhenItDoesNotFitAndChangesNothing)
{
  wchar_t buffer[8];
  UNICODE_STRING d = {0, sizeof(buffer), buffer};
  EXPECT_EQ(RtlAppendUnicodeToString(&d, L"abc"), STATUS_SUCCESS);
  UNICODE_STRING more;
  RtlInitUnicodeString(&more, L"defg");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &more), STATUS_SUCCESS);
  // Three and four characters make 14 bytes of the 16. The last two hold the terminator, which is
  // why the buffer can be compared as a string here.
  EXPECT_EQ(d.Length, 14);
  EXPECT_STREQ(buffer, L"abcdefg");
  // Two characters need 4 bytes and only 2 are left. Not even the first one is appended.
  EXPECT_EQ(RtlAppendUnicodeToString(&d, L"hi"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(d.Length, 14);
  // One character fills the string exactly and overwrites the terminator, so the buffer is
  // compared by count from here on.
  EXPECT_EQ(RtlAppendUnicodeToString(&d, L"h"), STATUS_SUCCESS);
  EXPECT_EQ(d.Length, 16);
  EXPECT_EQ(wmemcmp(buffer, L"abcdefgh", 8), 0) << "a full buffer has no room for the terminator";
}

TEST_F(StringTest, CompareOrdersByCharactersThenLength)
{
  struct {
    const wchar_t *A;
    const wchar_t *B;
    bool CaseInsensitive;
    // Only the sign of the result is checked, not its size. A prefix sorts before the longer
    // string, and ABC before abc because capitals have the lower codes.
    int Sign;
  } cases[] = {
      {L"abc", L"abc", false, 0}, {L"abc", L"abd", false, -1},
      {L"abd", L"abc", false, 1}, {L"ab", L"abc", false, -1},
      {L"abc", L"ab", false, 1},  {L"ABC", L"abc", false, -1},
      {L"ABC", L"abc", true, 0},  {L"\xe9t\xe9", L"\xc9T\xc9", true, 0},
      {L"", L"", false, 0},
  };
  for (auto &c : cases) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.A);
    RtlInitUnicodeString(&b, c.B);
    LONG result = RtlCompareUnicodeString(&a, &b, c.CaseInsensitive);
    int sign = result < 0 ? -1 : result > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.Sign) << "compare " << (int)c.CaseInsensitive;
    // Equality must agree with the comparison: TRUE exactly where that gives 0.
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.CaseInsensitive), c.Sign == 0 ? TRUE : FALSE);
  }
}

TEST_F(StringTest, UpcaseCoversLatinLetters)
{
  EXPECT_EQ(RtlUpcaseUnicodeChar(L'a'), L'A');
  EXPECT_EQ(RtlUpcaseUnicodeChar(L'z'), L'Z');
  EXPECT_EQ(RtlUpcaseUnicodeChar(L'A'), L'A');
  EXPECT_EQ(RtlUpcaseUnicodeChar(L'1'), L'1');
  // Most Latin-1 small letters lie 0x20 above their capitals. 0xf7 lies among them but is no
  // letter and stays, and the capital of 0xff is outside Latin-1, at 0x178, where subtracting 0x20
  // would give 0xdf.
  EXPECT_EQ(RtlUpcaseUnicodeChar(0xe0), 0xc0);
  EXPECT_EQ(RtlUpcaseUnicodeChar(0xf7), 0xf7); /* division sign */
  EXPECT_EQ(RtlUpcaseUnicodeChar(0xff), 0x178);
}

TEST_F(StringTest, FreeReleasesThePoolBlockAndEmptiesTheString)
{
  UNICODE_STRING s;
  // The buffer must come from the pool, because RtlFreeUnicodeString gives it back there. A tag of
  // its own lets the test count just this block.
  s.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 16, Tag("Strg")));
  s.Length = 0;
  s.MaximumLength = 16;
  EXPECT_EQ(BlocksOf("Strg"), 1u);
  RtlFreeUnicodeString(&s);
  EXPECT_EQ(BlocksOf("Strg"), 0u);
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(s.MaximumLength, 0);
}

TEST_F(StringTest, CompareMemoryCountsTheEqualLeadingBytes)
{
  const char a[] = "abcdef";
  const char b[] = "abcxef";
  // The strings differ at index 3, so three bytes match. The answer is a count and not an order,
  // and it equals the length when everything matches, as in the calls below.
  EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
  EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
  EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}
