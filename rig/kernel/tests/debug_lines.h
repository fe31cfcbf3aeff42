/*
 * debug_lines.h - the debug lines that a test's drivers wrote, taken from
 * the kernel as texts, for the tests of either side (kernel or user mode).
 */
#ifndef RIG_KERNEL_TESTS_DEBUG_LINES_H
#define RIG_KERNEL_TESTS_DEBUG_LINES_H

#include "rig/kernel/rig_dbg.h"

#include <string>
#include <vector>

/* The texts of the drivers' debug lines of one component, taken; the lines
 * of other components are dropped. */
inline std::vector<std::string> TakeDebugLines(ULONG Component)
{
  std::vector<std::string> lines;
  RigDebugLine line;
  while (RigDebugLines(&line, 1) == 1)
    if (line.Component == Component)
      lines.push_back(line.Text);
  return lines;
}

#endif
