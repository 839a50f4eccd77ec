#pragma once
// The address of a Unix socket at a path, for tests that play either end of the single-instance
// channel.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace mirelo::testing_support {

inline sockaddr_un unix_address(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return address;
}

}  // namespace mirelo::testing_support
