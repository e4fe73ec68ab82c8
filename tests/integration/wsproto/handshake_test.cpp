// The opening handshake over a real socket: refusals, the exact 101 answer, early data.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/wsproto/echo_server.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto::testing {
namespace {

// The prefix is joined to each case's own ending and compared with the recorded error as a whole,
// so one changed character on either side fails the case. The version and key refusals spell out a
// different beginning and do not use it.
constexpr const char* kBadHandshake = "websocket: the client is not using the websocket protocol: ";

std::string refusalHead(const std::string& statusLine, std::size_t bodyLength) {
  // Compared byte for byte with the received head, so the order and the exact spelling of the
  // headers count. For the body "Bad Request\n" the length is 12, as the newline is included.
  return "HTTP/1.1 " + statusLine +
         "\r\nSec-Websocket-Version: 13\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(bodyLength) + "\r\n\r\n";
}

struct RefusalCase {
  const char* name;
  std::string request;
  const char* statusLine;
  const char* body;
  std::string error;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The peer sees the HTTP refusal while the server keeps a record of the same failure, and both are
// checked from one connection. The server's record is taken last, after the client has seen the
// connection end.
TEST_P(RefusalTest, AnswersStatusHeadersAndBodyThenCloses) {
  EchoServer server;
  RawClient client(server.port());
  client.Send(GetParam().request);
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.head, refusalHead(GetParam().statusLine, std::string(GetParam().body).size()));
  EXPECT_EQ(answer.body, GetParam().body);
  // Also fails if bytes follow the announced body, because they would still be in the client's
  // buffer.
  EXPECT_TRUE(client.AtEof());
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->acceptError, GetParam().error);
  EXPECT_EQ(rec->acceptFailure.kind, ErrorKind::Refused);
  // The numeric code must equal the status sent: "405 Method Not Allowed" is cut to "405" and
  // compared with the code as text.
  EXPECT_EQ(std::to_string(rec->acceptFailure.code), std::string(GetParam().statusLine).substr(0, 3));
}

// Each header passed in must bring its own CRLF. The last CRLF added here is the empty line that
// ends the head, so an empty `headers` still gives a complete request.
std::string request(const std::string& method, const std::string& headers) {
  return method + " / HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// Kept apart from the version and key, so that a case can replace one half and leave the other
// valid.
const std::string kUpgradeHeaders = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
// AcceptTest expects the accept value that is computed from this key, so the two must change
// together.
const std::string kVersionAndKey =
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Each case after PlainGet departs from a valid upgrade in one respect, so the expected error
// shows which check refused it. PlainGet lacks everything and is refused for 'Connection', which
// pins that check as coming before the others.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    ::testing::Values(
        RefusalCase{"PlainGet", request("GET", ""), "400 Bad Request", "Bad Request\n",
                    std::string(kBadHandshake) + "'upgrade' token not found in 'Connection' header"},
        // A malformed list element ends the list: "websocket" after it is not seen.
        RefusalCase{"UpgradeListMalformed",
                    request("GET", "Upgrade: foo bar, websocket\r\nConnection: Upgrade\r\n" + kVersionAndKey),
                    "400 Bad Request", "Bad Request\n",
                    std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header"},
        RefusalCase{"NoUpgradeHeader", request("GET", "Connection: keep-alive, Upgrade\r\n" + kVersionAndKey),
                    "400 Bad Request", "Bad Request\n",
                    std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header"},
        RefusalCase{"UpgradeToOther",
                    request("GET", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + kVersionAndKey),
                    "400 Bad Request", "Bad Request\n",
                    std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header"},
        RefusalCase{"Post", request("POST", kUpgradeHeaders + kVersionAndKey), "405 Method Not Allowed",
                    "Method Not Allowed\n", std::string(kBadHandshake) + "request method is not GET"},
        RefusalCase{
            "Version8",
            request("GET", kUpgradeHeaders + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a2V5\r\n"),
            "400 Bad Request", "Bad Request\n",
            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        RefusalCase{"NoKey", request("GET", kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\n"),
                    "400 Bad Request", "Bad Request\n",
                    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"},
        RefusalCase{"BlankKey",
                    request("GET", kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  \r\n"),
                    "400 Bad Request", "Bad Request\n",
                    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"}),
    [](const auto& info) { return std::string(info.param.name); });

// The index keeps the names distinct, so the fields are not repeats of one header. With a
// one-digit index a field takes 12 + size + 2 bytes: two of 30000 make 60028.
std::string manyFields(int count, std::size_t size) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'f') + "\r\n";
  return s;
}

struct AcceptCase {
  const char* name;
  std::string request;
};

class AcceptTest : public ::testing::TestWithParam<AcceptCase> {};

// The whole head is compared, so an additional response header would fail it too. The echo
// afterwards shows that the connection really carries frames, not just that the answer looked
// right.
TEST_P(AcceptTest, AnswersExactly101) {
  EchoServer server;
  RawClient client(server.port());
  client.Send(GetParam().request);
  EXPECT_EQ(client.ReadAnswer().head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Opcode 1 makes this an ordinary text message despite its wording, so the echo has to return it
  // unchanged.
  client.Send(ClientFrame(1, "ping?"));
  auto f = client.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ping?");
}

// The list case hides each needed token behind another one, in mixed case and once after a tab. In
// RepeatedHeaders the token stands only in the second Connection line. LargeHead comes to 60159
// bytes, still below the 65536 allowed.
INSTANTIATE_TEST_SUITE_P(
    Variants, AcceptTest,
    ::testing::Values(
        AcceptCase{"Plain", kUpgradeRequest},
        AcceptCase{"TokensInListsAnyCase",
                   "GET /x HTTP/1.1\r\nUpgrade: foo, WebSocket\r\nConnection: keep-alive,\tUPGRADE\r\n"
                   "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        AcceptCase{
            "RepeatedHeaders",
            "GET /x HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nconnection: upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: http://anywhere.example\r\n\r\n"},
        AcceptCase{"LargeHead",
                   "GET / HTTP/1.1\r\n" + manyFields(2, 30000) + kUpgradeHeaders + kVersionAndKey + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Request and frame go out in one write, so the frame does not wait for the 101. No answer is read
// first: a single byte of one would make AtEof false.
TEST(HandshakeTest, DataSentBeforeTheAnswerClosesWithoutAnswer) {
  EchoServer server;
  RawClient client(server.port());
  client.Send(std::string(kUpgradeRequest) + ClientFrame(1, "too early"));
  EXPECT_TRUE(client.AtEof());
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->acceptError, "websocket: client sent data before handshake is complete");
  EXPECT_EQ(rec->acceptFailure.kind, ErrorKind::ProtocolError);
}

TEST(HandshakeTest, HeadTooLargeGets431) {
  // Over the whole head's limit, and a single field over what Beast can store.
  for (const std::string& fields : {manyFields(40, 30000), manyFields(1, 70000)}) {
    EchoServer server;
    RawClient client(server.port());
    client.Send("GET / HTTP/1.1\r\n" + fields + kUpgradeHeaders + kVersionAndKey + "\r\n");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The other headers and the body are left open.
    EXPECT_EQ(client.ReadAnswer().head.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
    auto rec = server.NextRecord();
    ASSERT_TRUE(rec);
    // Only the presence of an error is required here, not its wording.
    EXPECT_NE(rec->acceptError, "");
  }
}

std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\n" + kUpgradeHeaders + kVersionAndKey + "X-Pad: ";
  // Room is left for the 4 bytes of the closing CRLF pair. The text before the padding is 136
  // bytes, so 65536 needs 65396 letters. `size` must be at least 140, or the unsigned subtraction
  // wraps around.
  head += std::string(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

TEST(HandshakeTest, HeadLimitIs64KiBInAll) {
  // Counted from the request line to the empty line that ends the head.
  for (const std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
    SCOPED_TRACE(size);
    EchoServer server;
    RawClient client(server.port());
    const std::string head = headOfSize(size);
    // Guards the helper: one byte off would move both cases away from the boundary they are meant
    // to probe.
    ASSERT_EQ(head.size(), size);
    client.Send(head);
    // Twelve characters cover the protocol version and the status code. A connection closed
    // without an answer gives an empty string, which matches neither.
    const std::string status = client.ReadAnswer().head.substr(0, 12);
    EXPECT_EQ(status, size <= 65536 ? "HTTP/1.1 101" : "HTTP/1.1 431");
  }
}

struct SlowHeadCase {
  const char* name;
  // May be empty, in which case the client connects and stays silent.
  std::string sentAtOnce;
  bool trickle;  // then one byte more every 50 ms, never ending the head
};

class HeadTimeoutTest : public ::testing::TestWithParam<SlowHeadCase> {};

TEST_P(HeadTimeoutTest, ClosesWithoutAnswerAfterTheLimit) {
  using namespace std::chrono_literals;
  EchoServer server(AcceptOptions{.handshakeTimeout = 500ms});
  RawClient client(server.port());
  // Read only after the connection is made, when the server's own clock may already be running.
  // That is why the lower bound below is 450ms and not the full 500ms.
  const auto start = std::chrono::steady_clock::now();
  if (!GetParam().sentAtOnce.empty()) client.Send(GetParam().sentAtOnce);
  if (GetParam().trickle) {
    // Sending fails once the server has closed; the bound only keeps a broken server from
    // hanging the test.
    try {
      // 100 bytes at 50 ms apart last about 5 s, ten times the limit. Each one lengthens the value
      // of the unfinished X-Slow field.
      for (int i = 0; i < 100; ++i) {
        client.Send("X");
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(client.AtEof());  // and no byte of an answer before
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  const std::string& error = rec->acceptError;
  // The client's port follows the colon and differs from run to run, so the text before it and the
  // text after it are matched separately.
  EXPECT_EQ(error.rfind("http: request head from 127.0.0.1:", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(" not received within 500ms")) << error;
  EXPECT_EQ(rec->acceptFailure.kind, ErrorKind::Timeout);
}

// The heads stop at three different points: before the first byte, between two complete lines, and
// inside a field's value.
INSTANTIATE_TEST_SUITE_P(Heads, HeadTimeoutTest,
                         ::testing::Values(SlowHeadCase{"NothingSent", "", false},
                                           SlowHeadCase{"HeadCutShort",
                                                        "GET / HTTP/1.1\r\nHost: localhost\r\n", false},
                                           SlowHeadCase{"FieldTrickled", "GET / HTTP/1.1\r\nX-Slow: ", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeTest, HeadInPiecesWithinTheLimitThenIdleConnectionStays) {
  using namespace std::chrono_literals;
  EchoServer server(AcceptOptions{.handshakeTimeout = 500ms});
  RawClient client(server.port());
  const std::string request = kUpgradeRequest;
  // The request is 161 bytes, so it goes out as four pieces of 40 and one of 1. The last leaves
  // after about 160 ms, well within 500ms; smaller pieces or longer pauses must keep that margin.
  for (std::size_t i = 0; i < request.size(); i += 40) {
    client.Send(request.substr(i, 40));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(client.ReadAnswer().head.substr(0, 12), "HTTP/1.1 101");
  // The limit covers the head only: an upgraded connection may stay quiet.
  std::this_thread::sleep_for(700ms);
  // The pause before this was longer than the whole handshake limit, so a timer still running from
  // the handshake would have ended the connection by now.
  client.Send(ClientFrame(1, "still here"));
  auto f = client.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
}

TEST(HandshakeTest, ClientGoneBeforeARequestIsALostConnectionNotATimeout) {
  using namespace std::chrono_literals;
  // Long enough that the client's close arrives well before the limit, which keeps the two kinds
  // of failure apart. The client is destroyed at the end of its block without having sent a byte.
  EchoServer server(AcceptOptions{.handshakeTimeout = 5s});
  { RawClient client(server.port()); }
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->acceptError.rfind("http: connection from 127.0.0.1:", 0), 0u) << rec->acceptError;
  EXPECT_EQ(rec->acceptFailure.kind, ErrorKind::ConnectionLost);
}

TEST(HandshakeTest, GarbageGetsBadRequest) {
  EchoServer server;
  RawClient client(server.port());
  // The space after \x01 ends the hex escape; a hex digit there would be taken into it. The
  // trailing empty line completes the head, so the server need not wait for more.
  client.Send("\x16\x03\x01 this is not http\r\n\r\n");
  const HttpAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer.head;
  auto rec = server.NextRecord();
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->acceptError, "");
}

}  // namespace
}  // namespace realtime::wsproto::testing
