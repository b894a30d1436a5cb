#pragma once
// Start-up marks for the start-up benchmark: when BELVANTOR_START_MARKS
// names a file, each mark appends one line "<name> <CLOCK_MONOTONIC ns>" to
// it, so that a process that spawned the program can tell where its start
// went. Without the variable a mark costs one load of a flag.
// Safe from any thread.

namespace bv::program {

void start_mark(const char* name) noexcept;

}  // namespace bv::program
