// The read limit over a real socket: messages up to it are read whole, a larger one is refused
// by its announced length with a 1009 close frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/integration/wsproto/echo_server.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto::testing {
namespace {

struct LimitCase {
  const char* name;
  std::optional<uint64_t> limit;  // absent: Accept's default
  std::string frames;
  std::size_t size;  // of the message the frames make
  bool accepted;
};

std::string text(std::size_t n) { return std::string(n, 't'); }

// The fragments of one text message of the given sizes.
std::string fragments(std::initializer_list<std::size_t> sizes) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n : sizes) {
    const int opcode = i == 0 ? 1 : 0;
    ++i;
    out += ClientFrame(opcode, text(n), i == sizes.size());
  }
  return out;
}

// The header of a masked final text frame of `n` bytes, without its payload.
std::string announced(uint64_t n) {
  std::string h = "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) h += char(n >> shift);
  return h + "mask";
}

class ReadLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReadLimitTest, AcceptsUpToTheLimitAndRefusesMoreWith1009) {
  const LimitCase& c = GetParam();
  AcceptOptions options;
  if (c.limit) options.readLimit = *c.limit;
  EchoServer server(options);
  RawClient client(server.port());
  client.Upgrade();
  client.Send(c.frames);
  auto f = client.ReadFrame();
  while (f && f->opcode == 10) f = client.ReadFrame();  // the ping's answer
  ASSERT_TRUE(f);
  const std::string reason = "message larger than " + std::to_string(options.readLimit) + " bytes";
  if (c.accepted) {
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, text(c.size));
    client.Send(ClientFrame(8, CloseBody(1000)));
    f = client.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
  } else {
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->payload, CloseBody(1009, reason));
  }
  EXPECT_TRUE(client.AtEof());
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->readError,
            c.accepted ? "websocket: close 1000 (normal)" : "websocket: read limit exceeded: " + reason);
  EXPECT_EQ(rec->readFailure.kind, c.accepted ? ErrorKind::PeerClosed : ErrorKind::TooBig);
  EXPECT_EQ(rec->readFailure.code, c.accepted ? 1000 : 1009);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadLimitTest,
    ::testing::Values(
        LimitCase{"DefaultExactly", std::nullopt, ClientFrame(1, text(65536)), 65536, true},
        LimitCase{"DefaultOneOver", std::nullopt, ClientFrame(1, text(65537)), 65537, false},
        LimitCase{"DefaultFragmentsOneOver", std::nullopt, fragments({30000, 0, 35537}), 65537, false},
        LimitCase{"SetExactly", 1000, ClientFrame(1, text(1000)), 1000, true},
        LimitCase{"SetOneOver", 1000, ClientFrame(1, text(1001)), 1001, false},
        LimitCase{"FragmentsExactly", 1000, fragments({400, 0, 599, 1}), 1000, true},
        LimitCase{"FragmentsOneOver", 1000, fragments({400, 0, 600, 1}), 1001, false},
        LimitCase{"FragmentsOverAroundAPing", 1000,
                  ClientFrame(1, text(600), false) + ClientFrame(9, "p") + ClientFrame(0, text(401)), 1001,
                  false},
        LimitCase{"Binary", 10, ClientFrame(2, text(11)), 11, false},
        // Only the header is sent: the refusal does not wait for a payload.
        LimitCase{"AnnouncedOnly", std::nullopt, announced(200 << 20), 200 << 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadLimitTest, SetOnAnOpenConnection) {
  EchoServer server;
  RawClient client(server.port());
  client.Upgrade();
  client.Send(ClientFrame(1, "limit 100000"));
  auto f = client.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "limit set");
  client.Send(ClientFrame(1, text(100000)));
  f = client.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 100000u);
  client.Send(ClientFrame(1, "limit 10"));
  f = client.ReadFrame();
  ASSERT_TRUE(f);
  client.Send(ClientFrame(1, text(11)));
  f = client.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, CloseBody(1009, "message larger than 10 bytes"));
}

}  // namespace
}  // namespace realtime::wsproto::testing
