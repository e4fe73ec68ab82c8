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

// Feeds the input to one parser in chunks of piece bytes and collects the events. piece must be at
// least 1: with 0 the input would never shrink and the loop would not end. Empty input gives no
// events.
std::vector<FrameEvent> parseInPieces(std::string_view in, std::size_t piece, uint64_t limit = kNoReadLimit) {
  FrameParser parser(limit);
  std::vector<FrameEvent> events;
  while (!in.empty()) {
    std::string_view chunk = in.substr(0, piece);
    // Removes chunk.size() and not piece, since the last chunk may be shorter and remove_prefix
    // past the end is undefined.
    in.remove_prefix(chunk.size());
    // One chunk can complete several frames, so Parse is called again on the same chunk until it
    // asks for more. This relies on Parse advancing chunk past the bytes it has used.
    for (;;) {
      FrameEvent e = parser.Parse(chunk);
      if (e.kind == Kind::NeedMore) break;
      // Read before e is moved from. Both kinds end the parse, so such an event is always the last
      // one returned.
      const bool last = e.kind == Kind::TooBig || e.kind == Kind::ProtocolError;
      events.push_back(std::move(e));
      if (last) return events;
    }
  }
  return events;
}

// Eight frames give six events, because the three text fragments join into one message. Payloads
// of 4, 300 and 70000 bytes need the 7-bit, 16-bit and 64-bit length forms, so the cuts fall
// inside each kind of header.
TEST(FrameParserTest, SameEventsWhereverTheInputIsCut) {
  const std::string stream = ClientFrame(1, "Hel", false) + ClientFrame(9, "ping") +
                             ClientFrame(0, "", false) + ClientFrame(0, "lo") +
                             ClientFrame(2, std::string(70000, 'b')) + ClientFrame(10, "") +
                             ClientFrame(1, std::string(300, 't')) + ClientFrame(8, CloseBody(1001, "bye"));
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    const auto events = parseInPieces(stream, piece);
    ASSERT_EQ(events.size(), 6u);
    // The ping arrives between fragments and is reported at once, ahead of the message that began
    // before it.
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

// The events are the exact kinds expected, in order; name only labels a failure.
struct LimitCase {
  const char* name;
  std::string stream;
  std::vector<Kind> events;
};

TEST(FrameParserTest, ReadLimitWhereverTheInputIsCut) {
  constexpr uint64_t kLimit = 10;
  // The explicit sizes keep the zero bytes: built from a plain literal, the second string would
  // stop after "\x80".
  const std::string huge = std::string("\x81\xFF", 2) + std::string("\x80\0\0\0\0\0\0\0", 8) + "mask";
  // The limit applies to the joined message: 5 + 5 = 10 passes, though a ping byte comes between,
  // while 5 + 0 + 6 = 11 is too big.
  const LimitCase cases[] = {
      {"Exactly", ClientFrame(1, std::string(10, 'a')), {Kind::Message}},
      {"OneOver", ClientFrame(1, std::string(11, 'a')), {Kind::TooBig}},
      {"FragmentsExactly",
       ClientFrame(1, "abcde", false) + ClientFrame(9, "p") + ClientFrame(0, "fghij"),
       {Kind::Ping, Kind::Message}},
      {"FragmentsOneOver",
       ClientFrame(1, "abcde", false) + ClientFrame(0, "", false) + ClientFrame(0, "fghijk"),
       {Kind::TooBig}},
      {"NextMessageCountsAfresh",
       ClientFrame(1, std::string(10, 'a')) + ClientFrame(2, std::string(10, 'b')),
       {Kind::Message, Kind::Message}},
      // A 64-bit length with its most significant bit set breaks the protocol, whatever the limit.
      {"TopBitIsAProtocolError", huge, {Kind::ProtocolError}},
      {"TopBitBeforeAnyLimit",
       std::string("\x82\xFF", 2) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + "mask",
       {Kind::ProtocolError}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(5), c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      std::vector<Kind> kinds;
      for (const auto& e : parseInPieces(c.stream, piece, kLimit)) kinds.push_back(e.kind);
      EXPECT_EQ(kinds, c.events);
    }
  }
}

TEST(FrameParserTest, LimitedMessageHeldInOneBufferOfAtMostTheLimit) {
  // No joined copy and no doubling past the limit: what the reader holds for a message is the
  // message's own buffer, of at most the limit.
  constexpr uint64_t kLimit = 1000000;  // not a power of two: doubling would pass it
  const std::string single = ClientFrame(2, std::string(kLimit, 's'));
  std::string fragmented;
  // Sixteen fragments of 62500 bytes add up to exactly kLimit. Only the first carries opcode 2,
  // and only the last is final.
  for (int i = 0; i < 16; ++i)
    fragmented += ClientFrame(i == 0 ? 2 : 0, std::string(kLimit / 16, 'f'), i == 15);
  // The cast gives both list elements the same pointer type, without which the loop's list would
  // not compile.
  for (const std::string* stream : {&single, static_cast<const std::string*>(&fragmented)}) {
    for (std::size_t piece : {std::size_t(4096), stream->size()}) {
      const auto events = parseInPieces(*stream, piece, kLimit);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].data.size(), kLimit);
      // Capacity is measured on the event's own string, which is why parseInPieces moves events: a
      // copy would have a buffer of its own and hide how the reader's had grown.
      EXPECT_LE(events[0].data.capacity(), kLimit);
    }
  }
}

TEST(FrameParserTest, ProtocolErrorFoundFromTheFirstTwoBytes) {
  // The rest of the header never arrives: the fault is still reported at once.
  FrameParser parser;
  // The low four bits of the first byte are opcode 3, which the protocol reserves. The second byte
  // announces a mask and 5 payload bytes, none of which are supplied.
  std::string_view in = "\x03\x85";
  const FrameEvent e = parser.Parse(in);
  EXPECT_EQ(e.kind, Kind::ProtocolError);
  EXPECT_EQ(e.data, "bad opcode 3");
}

// The two-byte code counts towards the control frame limit of 125, so 123 of the 200 reason bytes
// remain.
TEST(ClosePayloadTest, ReasonCutSoThatTheFrameFitsAControlFrame) {
  const std::string p = ClosePayload(kCloseProtocolError, std::string(200, 'r'));
  EXPECT_EQ(p.size(), kMaxControlPayload);
  // The code goes out high byte first: 0x03EA is 3 * 256 + 234 = 1002.
  EXPECT_EQ(p.substr(0, 2), "\x03\xEA");
  // With no status to send, the payload is empty and not a two-byte code.
  EXPECT_EQ(ClosePayload(kCloseNoStatus, ""), "");
}

}  // namespace
}  // namespace realtime::wsproto
