// A client we did not write (python3-websockets) against our handshake and framing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/integration/wsproto/echo_server.hpp"

namespace realtime::wsproto::testing {
namespace {

// Returns everything the script prints, errors included, or "popen failed" if no process could be
// started.
std::string runClient(unsigned short port, const std::string& path, const std::string& origin) {
  // WS_CLIENT_SCRIPT must be a string literal, since it is joined to its neighbours at compile
  // time. The single quotes keep the shell from interpreting ? in the path, so a path must not
  // contain one itself.
  std::string cmd =
      "timeout 60 /usr/bin/python3 " WS_CLIENT_SCRIPT " " + std::to_string(port) + " '" + path + "'";
  // Without an origin the argument is left out altogether, not passed as an empty one.
  if (!origin.empty()) cmd += " '" + origin + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is dropped: the caller judges by the output alone.
  pclose(p);
  return out;
}

struct ClientCase {
  const char* path;
  const char* origin;
};

class PythonClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(PythonClientTest, HandshakeEchoPingAndCloseOnAnyPathAndOrigin) {
  EchoServer server(AcceptOptions{.readLimit = 1 << 20});
  // Returns only after the script has ended, so the conversation is over before the record is
  // fetched.
  EXPECT_EQ(runClient(server.port(), GetParam().path, GetParam().origin), "OK\n");
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->acceptError, "");
  EXPECT_EQ(rec->readError, "websocket: close 1000 (normal)");
  EXPECT_EQ(rec->readFailure.kind, ErrorKind::PeerClosed);
  EXPECT_EQ(rec->readFailure.code, 1000);
  ASSERT_EQ(rec->messages.size(), 2u);
  EXPECT_EQ(rec->messages[0].data, "hello");
  EXPECT_EQ(rec->remoteAddress.rfind("127.0.0.1:", 0), 0u) << rec->remoteAddress;
}

INSTANTIATE_TEST_SUITE_P(Paths, PythonClientTest,
                         ::testing::Values(ClientCase{"/any/path?q=1", "http://elsewhere.example"},
                                           ClientCase{"/", ""}));

}  // namespace
}  // namespace realtime::wsproto::testing
