#pragma once
// RFC 6455 frames without sockets: an incremental reader of client frames and the encoding of
// server frames. The connection feeds it whatever the network delivered.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/wsproto/connection.hpp"

namespace realtime::wsproto {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr uint64_t kNoReadLimit = UINT64_MAX;

struct FrameEvent {
  enum class Kind {
    NeedMore,       // input used up before the next event
    Message,        // a whole data message in `data`, of `messageType`
    Ping,           // payload in `data`
    Pong,           // payload in `data`
    Close,          // a valid close frame: `closeCode` (kCloseNoStatus when absent), reason in `data`
    ProtocolError,  // reason in `data`; answer with a 1002 close frame
    TooBig,         // the message would pass the read limit; answer with a 1009 close frame
  };
  Kind kind = Kind::NeedMore;
  MessageType messageType = MessageType::Text;
  int closeCode = kCloseNoStatus;
  std::string data;
};

// Reads client (masked) frames. After a ProtocolError or TooBig event it must not be
// fed again. A data message is held in one buffer of at most the read limit: its frames are
// refused by their announced lengths, before their payloads are read.
class FrameParser {
 public:
  explicit FrameParser(uint64_t readLimit = kNoReadLimit) : readLimit_(readLimit) {}

  // Applies from the next frame header on.
  void SetReadLimit(uint64_t readLimit) { readLimit_ = readLimit; }
  uint64_t ReadLimit() const { return readLimit_; }

  // Consumes bytes from the front of `in` up to the end of the next event, or all of them.
  FrameEvent Parse(std::string_view& in);

 private:
  FrameEvent checkFirstBytes();
  FrameEvent finishFrame();
  void appendPayload(std::string& out, std::string_view bytes);
  void reserveMessage();
  void growMessage(std::size_t need, uint64_t bound);

  uint64_t readLimit_;

  unsigned char header_[14] = {};
  std::size_t headerLen_ = 0;
  std::size_t headerNeed_ = 2;
  bool inPayload_ = false;

  uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  std::size_t maskPos_ = 0;
  uint64_t remaining_ = 0;

  bool readFinal_ = true;  // no fragmented message is open
  uint64_t messageLength_ = 0;
  MessageType messageType_ = MessageType::Text;
  std::string message_;
  std::string control_;
};

// "websocket: close <code> (<name>): <reason>", the name and reason only where there are any.
std::string CloseErrorText(int code, std::string_view reason);

// Close codes a peer may send.
bool IsValidReceivedCloseCode(int code);

// A whole unmasked server frame header with FIN set for `payloadSize` bytes (2 to 10 bytes).
std::string FrameHeader(Opcode opcode, std::size_t payloadSize);

// Close frame payload: the code then the reason, cut to fit a control frame; empty for
// kCloseNoStatus.
std::string ClosePayload(int code, std::string_view reason);

bool IsValidUtf8(std::string_view s);

}  // namespace realtime::wsproto
