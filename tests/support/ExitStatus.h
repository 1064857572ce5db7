#pragma once

namespace raziviz::testing {

// MinusOneExitStatus is the exit status another process sees, in a death
// test's ExitedWithCode, when a process ends with exit status -1: all 32 bits
// on Windows; only the low 8 (255) survive on Linux.
int MinusOneExitStatus();

}  // namespace raziviz::testing
