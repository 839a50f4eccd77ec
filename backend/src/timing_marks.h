#pragma once
// Monotonic stamps of the steps of a dictation, for the latency benchmark
// (backend/bench/dictation_bench.sh). They belong to the benchmark, not to the program users run:
// only a build configured with the CMake option MIRELO_TIMING_MARKS has them. There the program and
// its web process both mark, so the stamps go to one file named by the environment variable
// MIRELO_TIMING_MARKS, each line in a single O_APPEND write, which keeps the lines of the two
// processes whole and in time order; without the variable a mark costs a branch. In every other
// build a mark is an empty inline function and `enabled()` a constant false: nothing reads the
// variable and nothing is written.
// Header-only because the web-process extension is built apart from the program's libraries; the
// option defines MIRELO_TIMING_MARKS=1 for both.
#include <chrono>
#include <string_view>

#if defined(MIRELO_TIMING_MARKS) && MIRELO_TIMING_MARKS
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace mirelo::timing {

// steady_clock is CLOCK_MONOTONIC here, the clock of Python's time.monotonic() in the benchmark.
using Clock = std::chrono::steady_clock;

#if defined(MIRELO_TIMING_MARKS) && MIRELO_TIMING_MARKS

inline constexpr bool BUILT_IN = true;

inline int marks_file() {
  static const int fd = [] {
    const char* path = std::getenv("MIRELO_TIMING_MARKS");
    return path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

inline bool enabled() { return marks_file() >= 0; }

/// The time a mark stamped later should carry.
inline Clock::time_point now() { return Clock::now(); }

/// Appends "<monotonic seconds> <what>[ <detail>]" when marks are asked for.
inline void mark(std::string_view what, long long detail = -1, Clock::time_point at = Clock::now()) {
  const int fd = marks_file();
  if (fd < 0) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  char line[160];
  int n = std::snprintf(line, sizeof line, "%lld.%06lld ", static_cast<long long>(us / 1000000),
                        static_cast<long long>(us % 1000000));
  for (char c : what.substr(0, 100)) line[n++] = c == '\n' || c == '\r' ? ' ' : c;
  if (detail >= 0) n += std::snprintf(line + n, sizeof line - std::size_t(n), " %lld", detail);
  line[n++] = '\n';
  (void)!write(fd, line, std::size_t(n));
}

#else

inline constexpr bool BUILT_IN = false;

constexpr bool enabled() { return false; }

constexpr Clock::time_point now() { return {}; }

inline void mark(std::string_view, long long = -1, Clock::time_point = {}) {}

#endif

}  // namespace mirelo::timing
