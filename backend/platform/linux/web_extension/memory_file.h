#pragma once
// Bodies of the page's native bridge cross between the program and the web process in memory
// files passed with the messages; both sides use these.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace mirelo::bridge_files {

// Sealed before it is passed on, so that the reader may map it: a file the other side could still
// shrink would fault the reader's mapping.
inline constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

/// A sealed memory file holding the bytes, or -1.
inline int write_memory_file(const void* data, std::size_t size) {
  const int fd = memfd_create("mirelo-bridge", MFD_CLOEXEC | MFD_ALLOW_SEALING);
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
  // Unsealed, the file is still read, only more slowly.
  (void)fcntl(fd, F_ADD_SEALS, SEALS);
  return fd;
}

/// A read-only mapping of the file's first `size` bytes (to munmap), or null when the file could
/// still shrink under it (a mapping past a file's end faults) or holds fewer bytes.
inline const void* map_sealed(int fd, std::size_t size) {
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  if (size == 0 || seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(fd, &st) != 0 || std::size_t(st.st_size) < size)
    return nullptr;
  // Filled in one go: copying out of it costs a third of what reading the file does.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

/// Reads the file's first `size` bytes into `into`; false when it holds fewer.
inline bool read_exactly(int fd, void* into, std::size_t size) {
  if (const void* mapped = map_sealed(fd, size)) {
    std::memcpy(into, mapped, size);
    munmap(const_cast<void*>(mapped), size);
    return true;
  }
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
