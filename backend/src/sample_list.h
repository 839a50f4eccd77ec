#pragma once
// A recording's samples in a sealed memory file. The speech process decodes from the same file,
// handed over as a descriptor, so the samples are copied once in the program and never again:
// not through a socket, not into a buffer on the other side.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace mirelo::engine {

class SampleList {
 public:
  /// A new memory file holding `bytes` (native 32-bit floats), sealed so that its size and
  /// contents stay as they are. The error names the call that failed and why.
  static std::expected<SampleList, std::string> copy_of(std::span<const std::byte> bytes);
  /// The first `count` samples of the memory file `fd`, mapped read-only; takes `fd` whatever the
  /// outcome. Refused when the file holds fewer or may still shrink (a mapping past its end
  /// faults with SIGBUS).
  static std::expected<SampleList, std::string> map(int fd, std::uint64_t count);

  SampleList() = default;
  SampleList(SampleList&& other) noexcept;
  SampleList& operator=(SampleList&& other) noexcept;
  SampleList(const SampleList&) = delete;
  SampleList& operator=(const SampleList&) = delete;
  ~SampleList();

  std::span<const float> samples() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  /// The file's descriptor, to hand to another process (-1 only for a default-made list).
  int descriptor() const { return fd_; }

 private:
  SampleList(int fd, const float* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  void release();

  int fd_ = -1;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mirelo::engine
