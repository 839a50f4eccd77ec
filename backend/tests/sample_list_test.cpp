#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sample_list.h"

namespace mirelo::engine {
namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return out;
}

// An empty span may have no address at all, and memcmp wants one even for no bytes.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// A memory file of `samples` with `seals` added.
int memory_file(const std::vector<float>& samples, int seals) {
  const int fd = ::memfd_create("test-samples", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, samples.data(), samples.size() * sizeof(float)), static_cast<ssize_t>(samples.size() * sizeof(float)));
  if (seals) EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  return fd;
}

TEST(SampleList, CopyHoldsEveryByteInAFileThatCannotChange) {
  // Within a page, exactly one page, just past it, and a few seconds of a recording.
  for (std::size_t n : {1u, 1024u, 1025u, 48000u}) {
    SCOPED_TRACE(n);
    const auto samples = ramp(n);
    auto list = SampleList::copy_of(std::as_bytes(std::span(samples)));
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(same_bits(list->samples(), samples));
    struct stat st {};
    ASSERT_EQ(::fstat(list->descriptor(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), n * sizeof(float));
    EXPECT_EQ(::fcntl(list->descriptor(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The other side reads the same samples from the descriptor alone.
    auto mapped = SampleList::map(::dup(list->descriptor()), n);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_TRUE(same_bits(mapped->samples(), samples));
  }
}

TEST(SampleList, MapRefusesAFileThatIsShortOrMayShrinkAndClosesIt) {
  constexpr int FIXED = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  const auto samples = ramp(2000);
  struct Case {
    const char* name;
    std::size_t held;
    int seals;
    std::uint64_t count;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exact", 2000, FIXED, 2000, true},
      {"longer than the count", 2000, FIXED, 1500, true},
      {"nothing asked of an empty file", 0, FIXED, 0, true},
      {"one sample short", 1999, FIXED, 2000, false},
      {"a count whose size overflows", 2000, FIXED, ~std::uint64_t{0} / 2, false},
      {"may shrink", 2000, F_SEAL_GROW, 2000, false},
      {"not sealed at all", 2000, 0, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_file({samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(c.held)}, c.seals);
    auto list = SampleList::map(fd, c.count);
    ASSERT_EQ(list.has_value(), c.accepted) << (list ? "" : list.error());
    if (c.accepted) {
      EXPECT_TRUE(same_bits(list->samples(), std::span(samples).first(c.count)));
    } else {
      EXPECT_TRUE(list.error().starts_with("cannot read the samples: ")) << list.error();
      // A refused file is not left open in a process that serves many decodes.
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    }
  }
}

}  // namespace
}  // namespace mirelo::engine
