#include "timing_marks.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "speech_fixture.h"

namespace mirelo {
namespace {

// The marks belong to the benchmark's build. Any other build writes nothing, even when the
// variable names a file; the benchmark's build writes the stamped line there.
TEST(TimingMarks, OnlyTheBenchmarkBuildWritesAMark) {
  // The death test's child runs this body again; it finds the parent's file through the
  // environment instead of making a directory of its own.
  std::optional<testing_support::TempDir> dir;
  if (!std::getenv("MIRELO_TEST_MARKS_FILE")) {
    dir.emplace("marks");
    ::setenv("MIRELO_TEST_MARKS_FILE", (dir->path() / "marks.txt").c_str(), 1);
  }
  const std::filesystem::path marks = std::getenv("MIRELO_TEST_MARKS_FILE");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own, so that its first mark is the one that looks at the variable.
  EXPECT_EXIT(
      {
        ::setenv("MIRELO_TIMING_MARKS", marks.c_str(), 1);
        timing::mark("test: one step", 7);
        std::_Exit(timing::enabled() ? 3 : 0);
      },
      ::testing::ExitedWithCode(timing::BUILT_IN ? 3 : 0), "");
  ::unsetenv("MIRELO_TEST_MARKS_FILE");

  if constexpr (timing::BUILT_IN) {
    std::ifstream in(marks);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(std::regex_match(text.str(), std::regex("[0-9]+\\.[0-9]{6} test: one step 7\n"))) << text.str();
  } else {
    EXPECT_FALSE(std::filesystem::exists(marks));
  }
}

}  // namespace
}  // namespace mirelo
