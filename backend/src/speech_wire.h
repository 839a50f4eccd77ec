#pragma once
// The byte forms spoken between the program and its speech process (mirelo-speech), shared by
// both ends. The process gets one stream socket as descriptor 3, its control channel:
//   process → program, only from a process that found no load request waiting when it started
//     and then warmed its library up: one LoadReply::Warmed byte, which may come before or
//     after the load request is sent and always before the answer to it;
//   program → process: the load request: the recognizer's sample rate, feature dimension and
//     thread count (i32 each), then the encoder, decoder, joiner and token paths, each a u32
//     length and its bytes;
//   process → program: as soon as it has read the whole request, one LoadReply::Received byte
//     (the program's sign that the process is alive and listening); then the answer, one
//     LoadReply byte; after LibraryMismatch, the library's version (u32
//     length and bytes); after Created the process serves decodes until the channel closes.
//   program → process: one byte carrying a descriptor (SCM_RIGHTS) per decode: a socket of its
//     own for that decode, on which the program writes the samples' rate (i32) and a u64 sample
//     count, then sends one byte carrying the descriptor of the memory file that holds the
//     samples (native floats, mono, sealed against shrinking, at least count × 4 bytes), and
//     reads one DecodeReply byte, then for Result the JSON text and for Failed the exception's
//     text (or why the file could not be read), each a u64 length and its bytes.
// Both ends are the same build on the same machine, so integers travel in native byte order.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mirelo::speech_wire {

inline constexpr int CONTROL_FD = 3;

enum class LoadReply : std::uint8_t { Created = 1, Refused = 2, LibraryMismatch = 3, Warmed = 4, Received = 5 };
enum class DecodeReply : std::uint8_t { Result = 1, NoResult = 2, Failed = 3 };

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

/// False on an error or when the peer closed before `size` bytes came.
inline bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
bool write_value(int fd, T value) {
  return write_all(fd, &value, sizeof value);
}

template <class T>
bool read_value(int fd, T& value) {
  return read_all(fd, &value, sizeof value);
}

template <class Length>
bool write_text(int fd, std::string_view text) {
  return write_value(fd, static_cast<Length>(text.size())) && write_all(fd, text.data(), text.size());
}

template <class Length>
bool read_text(int fd, std::string& text, Length limit) {
  Length length{};
  if (!read_value(fd, length) || length > limit) return false;
  text.resize(length);
  return read_all(fd, text.data(), length);
}

/// One byte of payload with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 'd';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

/// Sends `descriptor` over the socket with one byte of payload.
inline bool send_descriptor(int socket, int descriptor) {
  DescriptorMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &out.message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

/// The next descriptor sent over the socket (close-on-exec), or -1 once the peer has closed it.
inline int receive_descriptor(int socket) {
  for (;;) {
    DescriptorMessage in;
    const ssize_t n = ::recvmsg(socket, &in.message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&in.message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    return descriptor;
  }
}

}  // namespace mirelo::speech_wire
