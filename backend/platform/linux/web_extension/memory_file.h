#pragma once
// Bodies of the page's native bridge cross between the program and the web process in memory
// files passed with the messages; both sides use these.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace mirelo::bridge_files {

/// A memory file holding the bytes, or -1.
inline int write_memory_file(const void* data, std::size_t size) {
  const int fd = memfd_create("mirelo-bridge", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    p += n;
    size -= std::size_t(n);
  }
  return fd;
}

/// Reads the file's first `size` bytes into `into`; false when it holds fewer.
inline bool read_exactly(int fd, void* into, std::size_t size) {
  auto* p = static_cast<char*>(into);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = pread(fd, p + at, size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

}  // namespace mirelo::bridge_files
