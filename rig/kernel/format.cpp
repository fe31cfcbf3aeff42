/*
 * format.cpp - the kernel's printf engine (see format.h) and the formatting
 * functions that the kernel exports to drivers: _vsnprintf, _snprintf,
 * _vsnwprintf, _snwprintf, vswprintf_s and swprintf_s, with the kernel's
 * truncation rules.
 *
 * This file must not see the C runtime's stdio declarations: it defines
 * functions of the same names.
 */
#include "rig/kernel/rigk.h"

#include "rig/kernel/format.h"

namespace {

/* Output of one formatting call: counts every character, stores the first
 * Capacity of them. */
template <typename C> struct Sink {
  C *Buffer;
  size_t Capacity;
  size_t Length;
};

template <typename C> void Put(Sink<C> *Out, C Char)
{
  if (Out->Length < Out->Capacity)
    Out->Buffer[Out->Length] = Char;
  Out->Length++;
}

template <typename C> void PutRepeated(Sink<C> *Out, C Char, int Count)
{
  for (int i = 0; i < Count; i++)
    Put(Out, Char);
}

/* A conversion as parsed from the format. */
struct Spec {
  bool Left;
  bool Plus;
  bool Space;
  bool Alternate;
  bool Zero;
  int Width;     /* -1: none */
  int Precision; /* -1: none */
  int Size;      /* one of the SIZE_ values */
};

enum { SIZE_DEFAULT, SIZE_CHAR, SIZE_SHORT, SIZE_LONG, SIZE_64, SIZE_WIDE };

const char NULL_TEXT[] = "(null)";

/* A character of the other width, as it shows in this output. */
inline char Narrowed(wchar_t Char) { return Char > 0xFF ? '?' : (char)Char; }
inline wchar_t Widened(char Char) { return (wchar_t)(unsigned char)Char; }

template <typename C> C Converted(char Char);
template <typename C> C Converted(wchar_t Char);
template <> char Converted<char>(char Char) { return Char; }
template <> char Converted<char>(wchar_t Char) { return Narrowed(Char); }
template <> wchar_t Converted<wchar_t>(char Char) { return Widened(Char); }
template <> wchar_t Converted<wchar_t>(wchar_t Char) { return Char; }

/* Pads and writes Count characters of Text (of either width). */
template <typename C, typename T> void PutText(Sink<C> *Out, const Spec &S, const T *Text, size_t Count)
{
  int pad = S.Width > (int)Count ? S.Width - (int)Count : 0;
  if (!S.Left)
    PutRepeated(Out, (C)' ', pad);
  for (size_t i = 0; i < Count; i++)
    Put(Out, Converted<C>(Text[i]));
  if (S.Left)
    PutRepeated(Out, (C)' ', pad);
}

template <typename T> size_t BoundedLength(const T *Text, int Precision)
{
  size_t n = 0;
  while ((Precision < 0 || n < (size_t)Precision) && Text[n] != 0)
    n++;
  return n;
}

template <typename C, typename T> void PutString(Sink<C> *Out, const Spec &S, const T *Text)
{
  if (Text == NULL) {
    PutText(Out, S, NULL_TEXT, BoundedLength(NULL_TEXT, S.Precision));
    return;
  }
  PutText(Out, S, Text, BoundedLength(Text, S.Precision));
}

/* A counted string: Length is in bytes. */
template <typename C, typename T> void PutCounted(Sink<C> *Out, const Spec &S, const T *Text, USHORT Bytes)
{
  if (Text == NULL) {
    PutString(Out, S, (const char *)NULL);
    return;
  }
  size_t count = Bytes / sizeof(T);
  if (S.Precision >= 0 && count > (size_t)S.Precision)
    count = (size_t)S.Precision;
  PutText(Out, S, Text, count);
}

/* Digits of Value in Base, least significant first; returns their count. */
int Digits(ULONGLONG Value, unsigned Base, bool Upper, char *Out)
{
  const char *digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  do {
    Out[n++] = digits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  return n;
}

template <typename C>
void PutInteger(Sink<C> *Out, const Spec &S, ULONGLONG Magnitude, bool Negative, unsigned Base, bool Upper,
                const char *Prefix)
{
  char digits[24];
  int count = (S.Precision == 0 && Magnitude == 0) ? 0 : Digits(Magnitude, Base, Upper, digits);
  int zeros = S.Precision > count ? S.Precision - count : 0;
  char sign = Negative ? '-' : S.Plus ? '+' : S.Space ? ' ' : 0;
  int prefixLength = 0;
  while (Prefix[prefixLength] != 0)
    prefixLength++;
  int body = (sign ? 1 : 0) + prefixLength + zeros + count;
  int pad = S.Width > body ? S.Width - body : 0;
  bool zeroPad = S.Zero && !S.Left && S.Precision < 0;
  if (!S.Left && !zeroPad)
    PutRepeated(Out, (C)' ', pad);
  if (sign)
    Put(Out, (C)sign);
  for (int i = 0; i < prefixLength; i++)
    Put(Out, (C)Prefix[i]);
  if (zeroPad)
    PutRepeated(Out, (C)'0', pad);
  PutRepeated(Out, (C)'0', zeros);
  for (int i = count - 1; i >= 0; i--)
    Put(Out, (C)digits[i]);
  if (S.Left)
    PutRepeated(Out, (C)' ', pad);
}

LONGLONG SignedArgument(int Size, va_list *Args)
{
  switch (Size) {
  case SIZE_64:
    return va_arg(*Args, LONGLONG);
  case SIZE_SHORT:
    return (SHORT)va_arg(*Args, int);
  case SIZE_CHAR:
    return (signed char)va_arg(*Args, int);
  default:
    return va_arg(*Args, int);
  }
}

ULONGLONG UnsignedArgument(int Size, va_list *Args)
{
  switch (Size) {
  case SIZE_64:
    return va_arg(*Args, ULONGLONG);
  case SIZE_SHORT:
    return (USHORT)va_arg(*Args, unsigned);
  case SIZE_CHAR:
    return (UCHAR)va_arg(*Args, unsigned);
  default:
    return va_arg(*Args, unsigned);
  }
}

/* Fixed notation, enough for the values a driver prints. */
template <typename C> void PutFloat(Sink<C> *Out, const Spec &S, double Value)
{
  int precision = S.Precision < 0 ? 6 : (S.Precision > 17 ? 17 : S.Precision);
  bool negative = Value < 0;
  if (negative)
    Value = -Value;
  double scale = 1;
  for (int i = 0; i < precision; i++)
    scale *= 10;
  double scaled = Value * scale + 0.5;
  if (!(scaled < 1.8e19)) {
    Spec text = S;
    text.Precision = -1;
    PutString(Out, text, "(too large)");
    return;
  }
  ULONGLONG all = (ULONGLONG)scaled;
  ULONGLONG whole = all / (ULONGLONG)scale;
  ULONGLONG fraction = all % (ULONGLONG)scale;
  char digits[48];
  int n = 0;
  for (int i = 0; i < precision; i++) {
    digits[n++] = (char)('0' + fraction % 10);
    fraction /= 10;
  }
  if (precision > 0 || S.Alternate)
    digits[n++] = '.';
  n += Digits(whole, 10, false, digits + n);
  char sign = negative ? '-' : S.Plus ? '+' : S.Space ? ' ' : 0;
  int body = n + (sign ? 1 : 0);
  int pad = S.Width > body ? S.Width - body : 0;
  if (!S.Left && !S.Zero)
    PutRepeated(Out, (C)' ', pad);
  if (sign)
    Put(Out, (C)sign);
  if (!S.Left && S.Zero)
    PutRepeated(Out, (C)'0', pad);
  for (int i = n - 1; i >= 0; i--)
    Put(Out, (C)digits[i]);
  if (S.Left)
    PutRepeated(Out, (C)' ', pad);
}

template <typename C> const C *ParseSpec(const C *F, Spec *S, va_list *Args)
{
  *S = Spec{false, false, false, false, false, -1, -1, SIZE_DEFAULT};
  for (;; F++) {
    if (*F == '-')
      S->Left = true;
    else if (*F == '+')
      S->Plus = true;
    else if (*F == ' ')
      S->Space = true;
    else if (*F == '#')
      S->Alternate = true;
    else if (*F == '0')
      S->Zero = true;
    else
      break;
  }
  if (*F == '*') {
    S->Width = va_arg(*Args, int);
    if (S->Width < 0) {
      S->Left = true;
      S->Width = -S->Width;
    }
    F++;
  } else {
    for (; *F >= '0' && *F <= '9'; F++)
      S->Width = (S->Width < 0 ? 0 : S->Width * 10) + (*F - '0');
  }
  if (*F == '.') {
    F++;
    S->Precision = 0;
    if (*F == '*') {
      S->Precision = va_arg(*Args, int);
      if (S->Precision < 0)
        S->Precision = -1;
      F++;
    } else {
      for (; *F >= '0' && *F <= '9'; F++)
        S->Precision = S->Precision * 10 + (*F - '0');
    }
  }
  if (F[0] == 'h' && F[1] == 'h') {
    S->Size = SIZE_CHAR;
    F += 2;
  } else if (F[0] == 'h') {
    S->Size = SIZE_SHORT;
    F++;
  } else if (F[0] == 'l' && F[1] == 'l') {
    S->Size = SIZE_64;
    F += 2;
  } else if (F[0] == 'l') {
    S->Size = SIZE_LONG;
    F++;
  } else if (F[0] == 'w') {
    S->Size = SIZE_WIDE;
    F++;
  } else if (F[0] == 'I' && F[1] == '6' && F[2] == '4') {
    S->Size = SIZE_64;
    F += 3;
  } else if (F[0] == 'I' && F[1] == '3' && F[2] == '2') {
    S->Size = SIZE_DEFAULT;
    F += 3;
  } else if (F[0] == 'I' || F[0] == 'z' || F[0] == 't' || F[0] == 'j') {
    S->Size = SIZE_64;
    F++;
  } else if (F[0] == 'L') {
    F++;
  }
  return F;
}

/* Whether a %s (Upper false) or %S (Upper true) of this size is wide, for
 * an output of C characters. */
template <typename C> bool WideString(const Spec &S, bool Upper)
{
  if (S.Size == SIZE_WIDE || S.Size == SIZE_LONG)
    return true;
  if (S.Size == SIZE_SHORT)
    return false;
  bool nativeWide = sizeof(C) == sizeof(wchar_t);
  return Upper ? !nativeWide : nativeWide;
}

template <typename C> void Convert(Sink<C> *Out, const Spec &S, C Conversion, va_list *Args)
{
  switch (Conversion) {
  case 'd':
  case 'i': {
    LONGLONG v = SignedArgument(S.Size, Args);
    ULONGLONG magnitude = v < 0 ? (ULONGLONG)0 - (ULONGLONG)v : (ULONGLONG)v;
    PutInteger(Out, S, magnitude, v < 0, 10, false, "");
    break;
  }
  case 'u':
    PutInteger(Out, S, UnsignedArgument(S.Size, Args), false, 10, false, "");
    break;
  case 'o': {
    ULONGLONG v = UnsignedArgument(S.Size, Args);
    PutInteger(Out, S, v, false, 8, false, S.Alternate && v != 0 ? "0" : "");
    break;
  }
  case 'x':
  case 'X': {
    ULONGLONG v = UnsignedArgument(S.Size, Args);
    bool upper = Conversion == 'X';
    PutInteger(Out, S, v, false, 16, upper, S.Alternate && v != 0 ? (upper ? "0X" : "0x") : "");
    break;
  }
  case 'p': {
    Spec p = S;
    if (p.Precision < 0)
      p.Precision = (int)(2 * sizeof(void *));
    PutInteger(Out, p, (ULONGLONG)(ULONG_PTR)va_arg(*Args, void *), false, 16, true, "");
    break;
  }
  case 'c':
  case 'C': {
    int v = va_arg(*Args, int);
    Spec c = S;
    c.Precision = -1;
    if (WideString<C>(S, Conversion == 'C')) {
      wchar_t w = (wchar_t)v;
      PutText(Out, c, &w, 1);
    } else {
      char n = (char)v;
      PutText(Out, c, &n, 1);
    }
    break;
  }
  case 's':
  case 'S':
    if (WideString<C>(S, Conversion == 'S'))
      PutString(Out, S, va_arg(*Args, const wchar_t *));
    else
      PutString(Out, S, va_arg(*Args, const char *));
    break;
  case 'Z':
    if (S.Size == SIZE_WIDE || S.Size == SIZE_LONG) {
      const UNICODE_STRING *u = va_arg(*Args, const UNICODE_STRING *);
      PutCounted(Out, S, u != NULL ? u->Buffer : (const wchar_t *)NULL, u != NULL ? u->Length : 0);
    } else {
      const ANSI_STRING *a = va_arg(*Args, const ANSI_STRING *);
      PutCounted(Out, S, a != NULL ? a->Buffer : (const char *)NULL, a != NULL ? a->Length : 0);
    }
    break;
  case 'e':
  case 'E':
  case 'f':
  case 'F':
  case 'g':
  case 'G':
  case 'a':
  case 'A':
    PutFloat(Out, S, va_arg(*Args, double));
    break;
  case 'n':
    (void)va_arg(*Args, void *); /* never written, as in the kernel */
    break;
  default:
    Put(Out, (C)'%');
    if (Conversion != 0)
      Put(Out, Conversion);
    break;
  }
}

template <typename C> size_t Format(C *Buffer, size_t Chars, const C *F, va_list Args)
{
  Sink<C> out = {Buffer, Chars, 0};
  va_list args;
  va_copy(args, Args);
  while (*F != 0) {
    if (*F != '%') {
      Put(&out, *F++);
      continue;
    }
    if (F[1] == '%') {
      Put(&out, (C)'%');
      F += 2;
      continue;
    }
    Spec s;
    F = ParseSpec(F + 1, &s, &args);
    C conversion = *F;
    Convert(&out, s, conversion, &args);
    if (conversion != 0)
      F++;
  }
  va_end(args);
  return out.Length;
}

/* The kernel's _vsn*printf rule: the whole result and its terminator when
 * they fit, the result without terminator when only it fits, else Count
 * characters and -1. */
template <typename C> int CountedFormat(C *Buffer, size_t Count, const C *F, va_list Args)
{
  size_t length = Format(Buffer, Count, F, Args);
  if (length < Count)
    Buffer[length] = 0;
  return length <= Count ? (int)length : -1;
}

/* The _s rule: the result and its terminator must fit, else the buffer
 * holds an empty string and the result is -1. */
template <typename C> int SecureFormat(C *Buffer, size_t Chars, const C *F, va_list Args)
{
  if (Buffer == NULL || Chars == 0 || F == NULL)
    return -1;
  size_t length = Format(Buffer, Chars, F, Args);
  if (length >= Chars) {
    Buffer[0] = 0;
    return -1;
  }
  Buffer[length] = 0;
  return (int)length;
}

} // namespace

size_t FormatNarrow(char *Out, size_t Chars, const char *F, va_list Args) { return Format(Out, Chars, F, Args); }

size_t FormatWide(wchar_t *Out, size_t Chars, const wchar_t *F, va_list Args) { return Format(Out, Chars, F, Args); }

size_t FormatNarrowTerminated(char *Out, size_t Chars, const char *F, va_list Args)
{
  size_t length = Format(Out, Chars - 1, F, Args);
  size_t kept = length < Chars - 1 ? length : Chars - 1;
  Out[kept] = 0;
  return kept;
}

size_t FormatText(char *Out, size_t Chars, const char *F, ...)
{
  va_list args;
  va_start(args, F);
  size_t length = FormatNarrowTerminated(Out, Chars, F, args);
  va_end(args);
  return length;
}

RIG_EXPORT int __cdecl _vsnprintf(char *Buffer, size_t Count, const char *F, va_list Args)
{
  return CountedFormat(Buffer, Count, F, Args);
}

RIG_EXPORT int __cdecl _snprintf(char *Buffer, size_t Count, const char *F, ...)
{
  va_list args;
  va_start(args, F);
  int result = CountedFormat(Buffer, Count, F, args);
  va_end(args);
  return result;
}

RIG_EXPORT int __cdecl _vsnwprintf(wchar_t *Buffer, size_t Count, const wchar_t *F, va_list Args)
{
  return CountedFormat(Buffer, Count, F, Args);
}

RIG_EXPORT int __cdecl _snwprintf(wchar_t *Buffer, size_t Count, const wchar_t *F, ...)
{
  va_list args;
  va_start(args, F);
  int result = CountedFormat(Buffer, Count, F, args);
  va_end(args);
  return result;
}

RIG_EXPORT int __cdecl vswprintf_s(wchar_t *Buffer, size_t Chars, const wchar_t *F, va_list Args)
{
  return SecureFormat(Buffer, Chars, F, Args);
}

RIG_EXPORT int __cdecl swprintf_s(wchar_t *Buffer, size_t Chars, const wchar_t *F, ...)
{
  va_list args;
  va_start(args, F);
  int result = SecureFormat(Buffer, Chars, F, args);
  va_end(args);
  return result;
}
