// The trace switch and the writer of trace lines, shared by the registry's table and the
// operations around it.
#pragma once

namespace vezor::gopyh {

// Set once by initTrace during start-up, before any registration; read-only afterwards.
extern bool handleTrace;

// Formats one line and writes it whole to descriptor 1, unbuffered. Callers hold the
// registry's trace lock around the event and its line, so lines keep the order of the
// events.
void traceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vezor::gopyh
