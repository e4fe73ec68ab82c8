// Frame reading and writing over a real socket, with frames written byte by byte by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/wsproto/echo_server.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto::testing {
namespace {

// Sends hand-built frames to an EchoServer through a RawClient and checks two things: the frames
// that come back, and the server's own record of why reading ended. A fixture test gets a fresh
// server and an upgraded client, sends bytes, reads the expected replies in wire order, then calls
// endedWith(), which checks for end of stream before it takes the record. lastFailure_ therefore
// means something only after endedWith(). Two parameterized suites build on the fixture for
// protocol errors and close codes; the last test runs its own server with several clients.
class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override { client_.Upgrade(); }

  // The server has ended the connection after its last frame; returns how reading ended.
  std::string endedWith() {
    EXPECT_TRUE(client_.AtEof());
    // Waits up to ten seconds, because the server closes the connection before it pushes the
    // record and the client may see the end first. The record is also removed, so a second call
    // for the same connection would find nothing and return "no record".
    auto rec = server_.NextRecord();
    if (rec) lastFailure_ = rec->readFailure;
    return rec ? rec->readError : "no record";
  }
  Error lastFailure_;  // of the record endedWith() read

  // Room for the large messages below; the limit itself is tested in read_limit_test.cpp.
  EchoServer server_{AcceptOptions{.readLimit = 16 << 20}};
  // Declared after server_ because its initializer needs the bound port; destruction runs the
  // other way, so the client goes before the server.
  RawClient client_{server_.port()};
};

// `bytes` goes out unchanged. `reason` is expected twice: after the code in the close frame, and
// behind "websocket: " in the server's read error.
struct ProtocolErrorCase {
  const char* name;
  std::string bytes;
  std::string reason;
};

class ProtocolErrorTest : public FramesTest, public ::testing::WithParamInterface<ProtocolErrorCase> {};

TEST_P(ProtocolErrorTest, Answers1002WithReasonAndEndsReading) {
  client_.Send(GetParam().bytes);
  auto f = client_.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, CloseBody(1002, GetParam().reason));
  EXPECT_EQ(endedWith(), "websocket: " + GetParam().reason);
  EXPECT_EQ(lastFailure_.kind, ErrorKind::ProtocolError);
  EXPECT_EQ(lastFailure_.code, 1002);
}

// The first-byte overrides combine FIN, the RSV bits and the opcode: 0xC1 is FIN, RSV1 and opcode
// 1; 0xB1 swaps RSV1 for RSV2 and RSV3; 0xFB sets everything with opcode 11, so all faults of one
// header must be listed in a single reason. 126 bytes is one past the limit for a control frame.
// In "\xC3\x28" the first byte opens a two-byte UTF-8 sequence that the second does not continue.
// The names become part of the test names, where gtest wants only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Frames, ProtocolErrorTest,
    ::testing::Values(
        ProtocolErrorCase{"Rsv1", ClientFrame(1, "x", true, true, 0xC1), "RSV1 set"},
        ProtocolErrorCase{"Rsv2And3", ClientFrame(1, "x", true, true, 0xB1), "RSV2 set, RSV3 set"},
        ProtocolErrorCase{"ContinuationFirst", ClientFrame(0, "x"), "continuation after FIN"},
        ProtocolErrorCase{"DataBeforeFin", ClientFrame(1, "a", false) + ClientFrame(1, "b"),
                          "data before FIN"},
        ProtocolErrorCase{"BadOpcode", ClientFrame(3, "x"), "bad opcode 3"},
        ProtocolErrorCase{"LongControl", ClientFrame(9, std::string(126, 'p')), "len > 125 for control"},
        ProtocolErrorCase{"FragmentedControl", ClientFrame(9, "p", false), "FIN not set on control"},
        ProtocolErrorCase{"Unmasked", ClientFrame(1, "hello", true, false), "bad MASK"},
        ProtocolErrorCase{"Several", ClientFrame(11, "x", true, false, 0xFB),
                          "RSV1 set, RSV2 set, RSV3 set, bad opcode 11, bad MASK"},
        ProtocolErrorCase{"CloseCode1005", ClientFrame(8, CloseBody(1005)), "bad close code 1005"},
        ProtocolErrorCase{"CloseCode1006", ClientFrame(8, CloseBody(1006)), "bad close code 1006"},
        ProtocolErrorCase{"CloseCode1015", ClientFrame(8, CloseBody(1015)), "bad close code 1015"},
        ProtocolErrorCase{"CloseCode1004", ClientFrame(8, CloseBody(1004)), "bad close code 1004"},
        ProtocolErrorCase{"CloseCode999", ClientFrame(8, CloseBody(999)), "bad close code 999"},
        ProtocolErrorCase{"CloseCode2999", ClientFrame(8, CloseBody(2999)), "bad close code 2999"},
        ProtocolErrorCase{"CloseCode5000", ClientFrame(8, CloseBody(5000)), "bad close code 5000"},
        ProtocolErrorCase{"CloseReasonNotUtf8", ClientFrame(8, CloseBody(1000, "\xC3\x28")),
                          "invalid utf8 payload in close frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// `echoed` is the whole payload of the answering close frame, while `error` also carries the
// client's reason, which the echo drops.
struct CloseCase {
  const char* name;
  std::string payload;
  std::string echoed;
  std::string error;
};

class CloseEchoTest : public FramesTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseEchoTest, EchoesCodeWithoutReason) {
  client_.Send(ClientFrame(8, GetParam().payload));
  auto f = client_.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, GetParam().echoed);
  EXPECT_EQ(endedWith(), GetParam().error);
}

// A close code takes two bytes, so the one-byte payload counts as no status, just like the empty
// one. 1005 is reported locally but may not be sent, hence the empty echo in both cases.
INSTANTIATE_TEST_SUITE_P(
    Codes, CloseEchoTest,
    ::testing::Values(CloseCase{"Normal", CloseBody(1000), CloseBody(1000), "websocket: close 1000 (normal)"},
                      CloseCase{"WithReason", CloseBody(1001, "bye"), CloseBody(1001),
                                "websocket: close 1001 (going away): bye"},
                      CloseCase{"Unnamed", CloseBody(1012), CloseBody(1012), "websocket: close 1012"},
                      CloseCase{"Private", CloseBody(4999, "é"), CloseBody(4999), "websocket: close 4999: é"},
                      CloseCase{"Empty", "", "", "websocket: close 1005 (no status)"},
                      CloseCase{"OneByte", "\x03", "", "websocket: close 1005 (no status)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramesTest, LengthWithTheTopBitSetIsAProtocolError) {
  // FIN and text, then the mask bit with length 127, which announces an eight-byte length.
  std::string frame = "\x81\xFF";
  // The explicit size 8 keeps the zero bytes; without it the string would end after \x80.
  frame += std::string("\x80\0\0\0\0\0\0\0", 8);
  // Fills the place of the masking key. No payload follows, so the answer has to come from the
  // header alone.
  frame += "abcd";
  client_.Send(frame);
  auto f = client_.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->payload, CloseBody(1002, "MSB of 64-bit length set"));
  EXPECT_EQ(endedWith(), "websocket: MSB of 64-bit length set");
  EXPECT_EQ(lastFailure_.kind, ErrorKind::ProtocolError);
}

TEST_F(FramesTest, EndOfStreamIsAbnormalClosure) {
  client_.Send(ClientFrame(1, "partial message", false));
  // A short masked frame has a header of 2 + 4 bytes, so five bytes end inside the masking key.
  client_.Send(ClientFrame(0, "and a cut frame").substr(0, 5));
  client_.ShutdownSend();
  EXPECT_EQ(endedWith(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(FramesTest, FragmentsJoinedAroundPingAndBinaryIgnored) {
  client_.Send(ClientFrame(2, "binary"));
  // The ping sits between fragments, so its pong is due before the message is complete and thus
  // before the echo. The empty middle fragment must add nothing and not end the message.
  client_.Send(ClientFrame(1, "Hel", false) + ClientFrame(9, "inbetween") + ClientFrame(0, "", false) +
               ClientFrame(0, "lo", true));
  auto pong = client_.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "inbetween");
  auto echo = client_.ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, 1);  // the binary message got no answer
  EXPECT_EQ(echo->payload, "Hello");

  // The unsolicited pong must draw no answer: the frame after the empty pong is already the close.
  client_.Send(ClientFrame(9, "") + ClientFrame(10, "unsolicited") + ClientFrame(8, CloseBody(1000)));
  pong = client_.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "");
  auto close = client_.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(client_.AtEof());
  auto rec = server_.NextRecord();
  ASSERT_TRUE(rec);
  // Pings and pongs are not recorded as messages, and the three text fragments count as one.
  ASSERT_EQ(rec->messages.size(), 2u);
  EXPECT_EQ(rec->messages[0].type, MessageType::Binary);
  EXPECT_EQ(rec->messages[1].data, "Hello");
}

TEST_F(FramesTest, TenMegabyteMessageEchoedWhole) {
  std::string big(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  // Text that is not valid UTF-8 is expected back unchanged, unlike a close reason, which is
  // checked. The first word matches no server command, so the whole message is echoed.
  big += "\xFF\xFE not utf-8";
  client_.Send(ClientFrame(1, big.substr(0, 3000000), false) + ClientFrame(0, big.substr(3000000)));
  auto echo = client_.ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, 1);
  EXPECT_TRUE(echo->fin);
  EXPECT_EQ(echo->payload.size(), big.size());
  EXPECT_TRUE(echo->payload == big);
}

TEST_F(FramesTest, ServerFramesAreWholeUnmaskedTextInOrderUnderConcurrentWriters) {
  constexpr int kWriters = 4, kEach = 300;
  client_.Send(ClientFrame(1, "burst " + std::to_string(kWriters) + " " + std::to_string(kEach)));
  // The next index expected from each writer. Writers may interleave freely, but one writer's
  // messages must arrive without gaps or swaps.
  std::map<int, int> next;
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto f = client_.ReadFrame();
    ASSERT_TRUE(f) << "after " << n << " frames";
    ASSERT_TRUE(f->fin && f->rsv == 0 && f->opcode == 1 && !f->masked);
    const auto colon = f->payload.find(':');
    const auto second = f->payload.find(':', colon + 1);
    const int k = std::stoi(f->payload.substr(0, colon));
    const int i = std::stoi(f->payload.substr(colon + 1, second - colon - 1));
    ASSERT_EQ(i, next[k]++) << "writer " << k;
    // Mirrors the size formula in sendMany: writer 2, message 10 gives (370 + 202) % 5000 = 572
    // bytes of 'x'.
    ASSERT_EQ(f->payload.size() - second - 1, std::size_t((i * 37 + k * 101) % 5000));
    ASSERT_EQ(f->payload.find_first_not_of('x', second + 1), std::string::npos);
  }
}

TEST_F(FramesTest, SharedBlocksGoOutWholeAndInOrderWithTheConnectionsOwnFrames) {
  constexpr int kBlocks = 50;
  client_.Send(ClientFrame(1, "shared " + std::to_string(kBlocks)));
  for (int i = 0; i < kBlocks; ++i) {
    const std::vector<std::string> want = {"sh:" + std::to_string(i), std::string(std::size_t(3000 + i), 'z'),
                                           "own:" + std::to_string(i)};
    for (const auto& w : want) {
      auto f = client_.ReadFrame();
      ASSERT_TRUE(f) << "block " << i;
      ASSERT_TRUE(f->fin && f->opcode == 1 && !f->masked);
      ASSERT_EQ(f->payload, w) << "block " << i;
    }
  }
  auto done = client_.ReadFrame();
  ASSERT_TRUE(done);
  // Sent when the last block's callback has run; had any block failed, the first error text would
  // stand here instead.
  EXPECT_EQ(done->payload, "shared written " + std::to_string(kBlocks));
}

TEST_F(FramesTest, OwnCloseIsSentOnceAndLaterWritesFail) {
  // The second message reaches the server after its close frame went out, so its echo must fail;
  // endedWith() below would otherwise not find the end of the stream.
  client_.Send(ClientFrame(1, "close 1011") + ClientFrame(1, "no echo after close"));
  auto close = client_.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, CloseBody(1011));
  // The client's close is not answered a second time.
  client_.Send(ClientFrame(8, CloseBody(1000)));
  // The server keeps reading after its own close, so the recorded code is the client's 1000 and
  // not 1011.
  EXPECT_EQ(endedWith(), "websocket: close 1000 (normal)");
}

TEST_F(FramesTest, PongStuckBehindAClientThatDoesNotReadIsDropped) {
  // The client does not read while far more than the socket buffers hold is being sent, so the
  // pong waits past its one second and is given up; the stream stays whole and usable.
  constexpr std::size_t kBig = 64 * 1024 * 1024;
  client_.Send(ClientFrame(1, "big " + std::to_string(kBig)));
  // The server can read this ping while the big message is still going out, because "big" writes
  // from a separate task.
  client_.Send(ClientFrame(9, "p1"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  client_.Send(ClientFrame(1, "after"));
  auto big = client_.ReadFrame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), kBig);
  auto next = client_.ReadFrame();
  ASSERT_TRUE(next);
  // A pong that was merely late would show up here with opcode 10, ahead of the echo.
  EXPECT_EQ(next->opcode, 1);
  EXPECT_EQ(next->payload, "after");
  client_.Send(ClientFrame(8, CloseBody(1000)));
  auto close = client_.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(endedWith(), "websocket: close 1000 (normal)");
}

TEST(SharedReadsTest, BurstsFromManyClientsEchoedIntactAndInOrder) {
  // Reads of all connections go through one buffer per thread: what a read brings past the
  // current frame must survive other connections' reads while this one waits on its writes.
  constexpr int kClients = 8, kFrames = 60;
  EchoServer server;
  std::vector<std::unique_ptr<RawClient>> clients;
  // Rebuilds any message from client and index, so nothing sent has to be stored: client 3, frame
  // 20 gets (1060 + 3) % 700 = 363 bytes of 'y'. The client number in front exposes data that
  // strayed between connections.
  auto text = [](int c, int i) {
    return std::to_string(c) + ":" + std::to_string(i) + ":" + std::string((i * 53 + c) % 700, 'y');
  };
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->Upgrade();
  }
  // All clients send before any reply is read, so that the server has many connections busy at
  // once.
  for (int c = 0; c < kClients; ++c) {
    std::string burst;
    for (int i = 0; i < kFrames; ++i) {
      burst += ClientFrame(1, text(c, i));
      if (i % 10 == 0) burst += ClientFrame(9, std::string("p").append(std::to_string(i)));
    }
    // The last frame arrives cut in two.
    std::string last = ClientFrame(1, text(c, kFrames));
    burst += last.substr(0, last.size() / 2);
    clients[c]->Send(burst);
    clients[c]->Send(last.substr(last.size() / 2));
  }
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i <= kFrames; ++i) {
      auto echo = clients[c]->ReadFrame();
      ASSERT_TRUE(echo) << "client " << c << " frame " << i;
      ASSERT_EQ(echo->opcode, 1);
      ASSERT_EQ(echo->payload, text(c, i));
      // The last frame, index 60, is also a multiple of ten but was sent without a ping, so no
      // pong may be awaited after it.
      if (i % 10 == 0 && i < kFrames) {
        auto pong = clients[c]->ReadFrame();
        ASSERT_TRUE(pong);
        ASSERT_EQ(pong->opcode, 10);
        ASSERT_EQ(pong->payload, "p" + std::to_string(i));
      }
    }
  }
}

}  // namespace
}  // namespace realtime::wsproto::testing
