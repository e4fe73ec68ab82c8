// The frame reader on buffers: the network may cut frames anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/wsproto/frame.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto {
namespace {

using testing::ClientFrame;
using testing::CloseBody;
using Kind = FrameEvent::Kind;

std::vector<FrameEvent> parseInPieces(std::string_view in, std::size_t piece) {
  FrameParser parser;
  std::vector<FrameEvent> events;
  while (!in.empty()) {
    std::string_view chunk = in.substr(0, piece);
    in.remove_prefix(chunk.size());
    for (;;) {
      FrameEvent e = parser.Parse(chunk);
      if (e.kind == Kind::NeedMore) break;
      events.push_back(std::move(e));
    }
  }
  return events;
}

TEST(FrameParserTest, SameEventsWhereverTheInputIsCut) {
  const std::string stream = ClientFrame(1, "Hel", false) + ClientFrame(9, "ping") + ClientFrame(0, "", false) +
                             ClientFrame(0, "lo") + ClientFrame(2, std::string(70000, 'b')) + ClientFrame(10, "") +
                             ClientFrame(1, std::string(300, 't')) + ClientFrame(8, CloseBody(1001, "bye"));
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    const auto events = parseInPieces(stream, piece);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Kind::Ping);
    EXPECT_EQ(events[0].data, "ping");
    EXPECT_EQ(events[1].kind, Kind::Message);
    EXPECT_EQ(events[1].messageType, MessageType::Text);
    EXPECT_EQ(events[1].data, "Hello");
    EXPECT_EQ(events[2].messageType, MessageType::Binary);
    EXPECT_EQ(events[2].data, std::string(70000, 'b'));
    EXPECT_EQ(events[3].kind, Kind::Pong);
    EXPECT_EQ(events[4].data, std::string(300, 't'));
    EXPECT_EQ(events[5].kind, Kind::Close);
    EXPECT_EQ(events[5].closeCode, 1001);
    EXPECT_EQ(events[5].data, "bye");
  }
}

TEST(FrameParserTest, ProtocolErrorFoundFromTheFirstTwoBytes) {
  // The rest of the header never arrives: the fault is still reported at once.
  FrameParser parser;
  std::string_view in = "\x03\x85";
  const FrameEvent e = parser.Parse(in);
  EXPECT_EQ(e.kind, Kind::ProtocolError);
  EXPECT_EQ(e.data, "bad opcode 3");
}

TEST(ClosePayloadTest, ReasonCutSoThatTheFrameFitsAControlFrame) {
  const std::string p = ClosePayload(kCloseProtocolError, std::string(200, 'r'));
  EXPECT_EQ(p.size(), kMaxControlPayload);
  EXPECT_EQ(p.substr(0, 2), "\x03\xEA");
  EXPECT_EQ(ClosePayload(kCloseNoStatus, ""), "");
}

}  // namespace
}  // namespace realtime::wsproto
