/*
 * Sends one readiness datagram to the Unix socket named in the environment, and reports a bad
 * path, a failed socket call or a failed send as an error.
 */
#include "lib/base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/sys_error.hpp"

namespace realtime::notify {

Status Ready() {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return Status::Ok();
  const std::string_view path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) {
    return Error{"NOTIFY_SOCKET is not a socket path: " + std::string(path)};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name starts with a zero byte where the text has '@'.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers exactly the path's bytes, because in an abstract name trailing zeros would
  // count as part of the name.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{"notify socket: " + text::ErrnoText(errno)};
  constexpr std::string_view kReady = "READY=1";
  const ssize_t sent =
      ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Error{"notify " + std::string(path) + ": " + text::ErrnoText(err)};
  return Status::Ok();
}

}  // namespace realtime::notify
