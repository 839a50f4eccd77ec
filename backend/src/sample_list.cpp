/*
 * Keeps float samples in a memory file together with a read-only mapping of it, either by writing
 * given bytes to a new file or by mapping a descriptor received from elsewhere. Each list is the
 * sole owner of its descriptor and mapping: moves transfer both, and release gives them back.
 */
#include "sample_list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "memory_file.h"

namespace mirelo::engine {
namespace {

// Reads errno, so it must run before another system call can overwrite it.
std::string failed(const char* what, const char* call) { return std::string(what) + ": " + call + ": " + std::strerror(errno); }

constexpr const char* HOLD = "cannot hold the samples";
constexpr const char* READ = "cannot read the samples";

}  // namespace

std::expected<SampleList, std::string> SampleList::copy_of(std::span<const std::byte> bytes) {
  const char* call = nullptr;
  const int fd = memory_files::write_memory_file(bytes.data(), bytes.size(), &call);
  if (fd < 0) return std::unexpected(failed(HOLD, call));
  // The list owns fd from here, so an early return closes it.
  SampleList list(fd, nullptr, 0);
  // Rounds down to whole samples: 10 bytes give 2 samples, and the last 2 bytes stay unmapped.
  const std::size_t count = bytes.size() / sizeof(float);
  // mmap refuses a length of zero, so an empty list keeps only its descriptor.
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
  // A count too large to be a size is a file too short for it.
  const std::size_t size = count > std::numeric_limits<std::size_t>::max() / sizeof(float)
                               ? std::numeric_limits<std::size_t>::max()
                               : static_cast<std::size_t>(count) * sizeof(float);
  auto refuse = [count](const memory_files::Unmappable& refused) -> std::unexpected<std::string> {
    switch (refused.why) {
      case memory_files::Unmappable::Why::MayShrink: return std::unexpected(std::string(READ) + ": the file may shrink");
      case memory_files::Unmappable::Why::TooShort:
        return std::unexpected(std::string(READ) + ": the file holds " + std::to_string(refused.held) +
                               " bytes, too few for " + std::to_string(count) + " samples");
      case memory_files::Unmappable::Why::Failed: break;
    }
    return std::unexpected(failed(READ, refused.call));
  };
  // Nothing is mapped for zero samples, but the file must still pass the check.
  if (count == 0) {
    if (auto mappable = memory_files::check_mappable(fd, 0); !mappable) return refuse(mappable.error());
    return list;
  }
  // Read whole at once by the recognizer, so its pages are mapped in one pass.
  auto mapped = memory_files::map_sealed(fd, size);
  if (!mapped) return refuse(mapped.error());
  list.data_ = static_cast<const float*>(*mapped);
  list.size_ = count;
  return list;
}

SampleList::SampleList(SampleList&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SampleList& SampleList::operator=(SampleList&& other) noexcept {
  // Self-assignment would otherwise close the descriptor it is about to keep.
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
  // Unmapping needs the old size_, so the fields are reset last; after that a second release does
  // nothing.
  if (data_) ::munmap(const_cast<float*>(data_), size_ * sizeof(float));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace mirelo::engine
