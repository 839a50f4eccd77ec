#include "sample_list.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "memory_file.h"

namespace mirelo::engine {
namespace {

std::string failed(const char* what, const char* call) { return std::string(what) + ": " + call + ": " + std::strerror(errno); }

constexpr const char* HOLD = "cannot hold the samples";
constexpr const char* READ = "cannot read the samples";

}  // namespace

std::expected<SampleList, std::string> SampleList::copy_of(std::span<const std::byte> bytes) {
  const char* call = nullptr;
  const int fd = memory_files::write_memory_file(bytes.data(), bytes.size(), &call);
  if (fd < 0) return std::unexpected(failed(HOLD, call));
  SampleList list(fd, nullptr, 0);
  const std::size_t count = bytes.size() / sizeof(float);
  if (count > 0) {
    void* mapped = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(failed(HOLD, "mmap"));
    list.data_ = static_cast<const float*>(mapped);
    list.size_ = count;
  }
  return list;
}

std::expected<SampleList, std::string> SampleList::map(int fd, std::uint64_t count) {
  SampleList list(fd, nullptr, 0);
  // Only a file that cannot shrink keeps the size checked here until the mapping is gone.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return std::unexpected(std::string(READ) + ": the file may shrink");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failed(READ, "fstat"));
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(float) ||
      static_cast<std::uint64_t>(st.st_size) < count * sizeof(float))
    return std::unexpected(std::string(READ) + ": the file holds " + std::to_string(st.st_size) + " bytes, too few for " +
                           std::to_string(count) + " samples");
  if (count > 0) {
    // Read whole at once by the recognizer: its pages are mapped in one pass, not fault by fault.
    void* mapped = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(failed(READ, "mmap"));
    list.data_ = static_cast<const float*>(mapped);
    list.size_ = count;
  }
  return list;
}

SampleList::SampleList(SampleList&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SampleList& SampleList::operator=(SampleList&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SampleList::~SampleList() { release(); }

void SampleList::release() {
  if (data_) ::munmap(const_cast<float*>(data_), size_ * sizeof(float));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace mirelo::engine
