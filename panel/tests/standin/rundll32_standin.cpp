/*
 * rundll32_standin.cpp - a stand-in for the system's rundll32.exe: it
 * writes the command line it was started with to rundll32_command_line.txt
 * in its working directory, for a test to read, and does nothing else.
 */
#include <windows.h>

#include <stdio.h>

int main(void)
{
  FILE *f = fopen("rundll32_command_line.txt", "wb");
  if (f == NULL)
    return 1;
  fputs(GetCommandLineA(), f);
  return fclose(f) == 0 ? 0 : 1;
}
