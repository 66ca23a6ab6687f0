// Traces of library routines on standard output, for the modules' debug
// switches. Internal to the library.
#pragma once

#include <cstdio>

// Prints "<name> BEGIN" now and "<name> END" when the routine leaves, only
// when `on`; costs one flag test otherwise.
class RoutineTrace {
public:
  RoutineTrace(const char *name, bool on) : name_(on ? name : nullptr) {
    if (name_) std::printf("%s BEGIN\n", name_);
  }
  ~RoutineTrace() {
    if (name_) std::printf("%s END\n", name_);
  }
  RoutineTrace(const RoutineTrace &) = delete;
  RoutineTrace &operator=(const RoutineTrace &) = delete;

private:
  const char *name_;
};
