// The start-up notice over a real AF_UNIX datagram socket, as systemd receives it.
#include "lib/base/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace realtime::notify {
namespace {

// A bound datagram socket standing in for systemd's notify socket.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied: the zeroed address supplies it. The name must therefore be shorter
    // than sun_path.
    std::memcpy(addr.sun_path, name.data(), name.size());
    // A leading '@' is the written form of a Linux abstract address, whose first byte is really
    // NUL.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ::unlink(name.c_str());
    // The length covers just the name. In the abstract namespace each counted byte belongs to the
    // name, so passing the whole structure would bind a different, NUL-padded one.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                     socklen_t(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
  }
  ~Receiver() { ::close(fd_); }

  // The next datagram, or "" when none came within 2 s.
  std::string Next() {
    // Waiting with a limit turns a message that never comes into a failed comparison instead of a
    // hanging test.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return "";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

 private:
  int fd_;
};

struct EnvCase {
  const char* name;
  std::string socket;  // bound by the receiver when not empty
  std::string env;     // NOTIFY_SOCKET; "-" for unset
  std::string error;   // part of the error, empty when Ready succeeds
};

class NotifyTest : public testing::TestWithParam<EnvCase> {};

TEST_P(NotifyTest, SendsReadyOrSaysWhy) {
  const auto& c = GetParam();
  const std::string dir = testing::TempDir();
  // Rows write DIR directly before the file name, so the path is right only if the temporary
  // directory ends with a slash.
  auto expand = [&](std::string s) {
    if (auto at = s.find("DIR"); at != std::string::npos) s.replace(at, 3, dir);
    return s;
  };
  // The socket must be bound before Ready sends. The datagram then waits in the kernel until Next
  // reads it, so no second thread is needed.
  std::unique_ptr<Receiver> receiver;
  if (!c.socket.empty()) receiver = std::make_unique<Receiver>(expand(c.socket));
  if (c.env == "-") {
    ::unsetenv("NOTIFY_SOCKET");
  } else {
    ::setenv("NOTIFY_SOCKET", expand(c.env).c_str(), 1);
  }
  Status st = Ready();
  ::unsetenv("NOTIFY_SOCKET");
  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message;
    // The "unset" and "empty" rows succeed with no receiver: having nobody to notify is not an
    // error.
    if (receiver) {
      EXPECT_EQ(receiver->Next(), "READY=1");
    }
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
  }
}

// The "tooLong" path has 201 characters, more than the 108 bytes of sun_path on Linux. Row names
// become test names, so they must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyTest,
    testing::Values(EnvCase{"path", "DIRnotify-test.sock", "DIRnotify-test.sock", ""},
                    EnvCase{"abstract", "@realtime-notify-test", "@realtime-notify-test", ""},
                    EnvCase{"unset", "", "-", ""}, EnvCase{"empty", "", "", ""},
                    EnvCase{"relative", "", "notify.sock", "not a socket path"},
                    EnvCase{"nobodyListens", "", "DIRnobody-listens.sock", "no such file or directory"},
                    EnvCase{"tooLong", "", "/" + std::string(200, 'x'), "not a socket path"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace realtime::notify
