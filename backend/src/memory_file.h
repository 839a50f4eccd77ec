#pragma once
// Large bodies cross between processes in memory files passed as descriptors: the page's calls
// and answers between the program and its web process, the samples between the program and its
// speech process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>

namespace mirelo::memory_files {

// Sealed before it is passed on, so that the reader may map it: a file the other side could still
// shrink would fault the reader's mapping.
inline constexpr int SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

/// A sealed memory file holding the bytes, or -1 with errno set and, in `failed`, the call that
/// failed. Written, not stored through a mapping: on some machines every first touch of a page from
/// user space is a fault that costs microseconds, which the kernel's own copy into the file does
/// not pay.
inline int write_memory_file(const void* data, std::size_t size, const char** failed = nullptr) {
  auto fail = [failed](int fd, const char* call) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    if (failed) *failed = call;
    errno = saved;
    return -1;
  };
  const int fd = memfd_create("mirelo-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(fd, "memfd_create");
  if (size > 0 && ftruncate(fd, off_t(size)) != 0) return fail(fd, "ftruncate");
  const auto* p = static_cast<const char*>(data);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = pwrite(fd, p + at, size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return fail(fd, "write");
    }
    at += std::size_t(n);
  }
  // The write seal is refused while any shared mapping exists, even a read-only one, so it comes
  // before anyone maps the file.
  if (fcntl(fd, F_ADD_SEALS, SEALS) != 0) return fail(fd, "sealing");
  return fd;
}

/// Why a file's first bytes may not be mapped: a file that could still shrink would fault a
/// mapping past its end, and one that holds fewer bytes already does.
struct Unmappable {
  enum class Why { MayShrink, TooShort, Failed } why;
  std::size_t held = 0;          // TooShort: the bytes the file holds
  const char* call = nullptr;    // Failed: the call that failed, with errno set
};

/// Whether the file's first `size` bytes may be mapped: only a file sealed against shrinking
/// keeps the size checked here for as long as a mapping lives.
inline std::expected<void, Unmappable> check_mappable(int fd, std::size_t size) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return std::unexpected(Unmappable{Unmappable::Why::MayShrink});
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(Unmappable{Unmappable::Why::Failed, 0, "fstat"});
  if (std::size_t(st.st_size) < size) return std::unexpected(Unmappable{Unmappable::Why::TooShort, std::size_t(st.st_size)});
  return {};
}

/// A read-only mapping of the file's first `size` bytes (to munmap), its pages mapped in one
/// pass; refused as `check_mappable` refuses, and by mmap for no bytes at all.
inline std::expected<const void*, Unmappable> map_sealed(int fd, std::size_t size) {
  if (auto mappable = check_mappable(fd, size); !mappable) return std::unexpected(mappable.error());
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(Unmappable{Unmappable::Why::Failed, 0, "mmap"});
  return mapped;
}

/// Reads the file's first `size` bytes into `into`; false when it holds fewer. Read, not copied
/// out of a mapping: in the page's process the mapping's pages cost more when the next body is
/// written than the read saves.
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

}  // namespace mirelo::memory_files
