/*
 * format.h - the kernel's text formatting, shared by the debug print, the
 * bug check and the string routines that the kernel exports.
 *
 * The conversions are those of the kernel's printf family: flags - + space
 * # 0, width and precision (also *), sizes h hh l ll w I I32 I64 z t j,
 * conversions d i u o x X c C s S Z p and %%; a 'w' or 'l' makes a
 * character or string wide and 'h' narrow, and %wZ takes a UNICODE_STRING
 * (%Z an ANSI_STRING). In narrow output a wide character above 0xFF shows
 * as '?'. Floating-point conversions print in fixed notation.
 */
#ifndef RIG_KERNEL_FORMAT_H
#define RIG_KERNEL_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

/* Writes at most Chars characters of the result into Out, with no
 * terminator, and returns the length of the whole result. */
size_t FormatNarrow(char *Out, size_t Chars, const char *Format, va_list Args);
size_t FormatWide(wchar_t *Out, size_t Chars, const wchar_t *Format, va_list Args);

/* As above, and always terminated (the result cut to Chars - 1
 * characters); Chars must not be 0. */
size_t FormatNarrowTerminated(char *Out, size_t Chars, const char *Format, va_list Args);
size_t FormatText(char *Out, size_t Chars, const char *Format, ...);

#endif
