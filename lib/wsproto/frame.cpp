/*
 * Turns received bytes into frame events and builds the headers and close payloads of outgoing
 * frames. Parse alternates between a header phase and a payload phase and keeps its progress in
 * the parser's members, so input may be cut at any byte and the next call goes on from there.
 * checkFirstBytes judges a header, appendPayload unmasks and stores what follows, and finishFrame
 * turns a completed frame into an event. NeedMore also serves inside the parser as "no event yet".
 * An error found in a header leaves the header state as it is, so parsing cannot go on past it.
 */
#include "lib/wsproto/frame.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "lib/base/utf8.hpp"

namespace realtime::wsproto {
namespace {

constexpr unsigned char kFinBit = 0x80;
constexpr unsigned char kRsv1Bit = 0x40;
constexpr unsigned char kRsv2Bit = 0x20;
constexpr unsigned char kRsv3Bit = 0x10;
// Same value as the FIN bit, but tested in the second header byte.
constexpr unsigned char kMaskBit = 0x80;

// Also true for the reserved opcodes 11 to 15, so checkFirstBytes adds an upper bound before it
// accepts one.
bool isControl(uint8_t op) { return op >= 8; }
bool isData(uint8_t op) { return op <= 2; }

// `n` may be at most 8, or the leading bytes are shifted out. The bytes 0x01 0x2C give 300.
uint64_t bigEndian(const unsigned char* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

constexpr std::string_view kLengthTopBitReason = "MSB of 64-bit length set";

FrameEvent event(FrameEvent::Kind kind, std::string data = {}) {
  FrameEvent e;
  e.kind = kind;
  e.data = std::move(data);
  return e;
}

// Null for a code without a name; CloseErrorText then leaves out the parentheses.
const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

}  // namespace

// Returns at the first event and leaves the bytes after it in `in`, so the caller has to call
// again until NeedMore, at which point `in` has been used up.
FrameEvent FrameParser::Parse(std::string_view& in) {
  for (;;) {
    if (!inPayload_) {
      const std::size_t take = std::min(headerNeed_ - headerLen_, in.size());
      std::copy_n(in.data(), take, header_ + headerLen_);
      headerLen_ += take;
      in.remove_prefix(take);
      if (headerLen_ < headerNeed_) return {};
      // True just for the first two bytes: checkFirstBytes raises headerNeed_ to at least 6, so a
      // header that arrives in pieces is not checked twice and readFinal_ changes once per frame.
      if (headerNeed_ == 2) {
        // The first two bytes decide the header's length; all their faults are reported together.
        FrameEvent e = checkFirstBytes();
        if (e.kind != FrameEvent::Kind::NeedMore) return e;
        if (headerLen_ < headerNeed_) continue;
      }
      // Values up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte length
      // after it.
      const std::size_t lenField = header_[1] & 0x7f;
      std::size_t pos = 2;
      remaining_ = lenField;
      if (lenField == 126) {
        remaining_ = bigEndian(header_ + 2, 2);
        pos = 4;
      } else if (lenField == 127) {
        remaining_ = bigEndian(header_ + 2, 8);
        pos = 10;
        // The most significant bit of a 64-bit length must be 0.
        if (remaining_ > uint64_t(std::numeric_limits<int64_t>::max())) {
          return event(FrameEvent::Kind::ProtocolError, std::string(kLengthTopBitReason));
        }
      }
      if (masked_) std::copy_n(header_ + pos, 4, mask_);
      // Each frame has its own key, applied from its first payload byte.
      maskPos_ = 0;
      if (isData(opcode_)) {
        // A continuation keeps the type, bytes and length gathered so far.
        if (opcode_ != uint8_t(Opcode::Continuation)) {
          messageType_ = opcode_ == uint8_t(Opcode::Text) ? MessageType::Text : MessageType::Binary;
          message_.clear();
          messageLength_ = 0;
        }
        // Counted before any payload is taken: with a limit of 65536, fragments of 40000 and 30000
        // bytes are refused at the second header. Both operands are at most the int64 maximum, so
        // the unsigned sum cannot wrap.
        messageLength_ += remaining_;
        // Fragments adding up past what a length can say are too big whatever the limit.
        if (messageLength_ > readLimit_ || messageLength_ > uint64_t(std::numeric_limits<int64_t>::max())) {
          return event(FrameEvent::Kind::TooBig);
        }
        if (readLimit_ != kNoReadLimit) reserveMessage();
      } else {
        // Control payloads have their own buffer because such a frame may arrive between the
        // fragments of a message.
        control_.clear();
      }
      inPayload_ = true;
    }
    // The minimum is taken in 64 bits, before narrowing to size_t. An empty payload takes nothing
    // and the frame finishes at once, without waiting for more input.
    const std::size_t take = std::size_t(std::min<uint64_t>(remaining_, in.size()));
    appendPayload(isData(opcode_) ? message_ : control_, in.substr(0, take));
    in.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ > 0) return {};
    // Reset before finishFrame, so that returning its event leaves the parser ready for the next
    // header.
    inPayload_ = false;
    headerLen_ = 0;
    headerNeed_ = 2;
    FrameEvent e = finishFrame();
    if (e.kind != FrameEvent::Kind::NeedMore) return e;
  }
}

FrameEvent FrameParser::checkFirstBytes() {
  const unsigned char b0 = header_[0], b1 = header_[1];
  opcode_ = b0 & 0x0f;
  fin_ = (b0 & kFinBit) != 0;
  masked_ = (b1 & kMaskBit) != 0;
  const std::size_t lenField = b1 & 0x7f;

  std::string reasons;
  auto add = [&reasons](std::string_view r) {
    if (!reasons.empty()) reasons += ", ";
    reasons += r;
  };
  if (b0 & kRsv1Bit) add("RSV1 set");
  if (b0 & kRsv2Bit) add("RSV2 set");
  if (b0 & kRsv3Bit) add("RSV3 set");
  // This also rules out the extended lengths, as 126 and 127 are over the control limit.
  if (isControl(opcode_) && opcode_ <= uint8_t(Opcode::Pong)) {
    if (lenField > kMaxControlPayload) add("len > 125 for control");
    if (!fin_) add("FIN not set on control");
  } else if (opcode_ == uint8_t(Opcode::Text) || opcode_ == uint8_t(Opcode::Binary)) {
    // readFinal_ is true while no fragmented message is open. Control frames leave it alone, which
    // lets them interleave with fragments.
    if (!readFinal_) add("data before FIN");
    readFinal_ = fin_;
  } else if (opcode_ == uint8_t(Opcode::Continuation)) {
    if (readFinal_) add("continuation after FIN");
    readFinal_ = fin_;
  } else {
    add("bad opcode " + std::to_string(opcode_));
  }
  if (!masked_) add("bad MASK");
  if (!reasons.empty()) return event(FrameEvent::Kind::ProtocolError, std::move(reasons));

  // A masked frame's second byte of 0x85 gives 6, 0xFE gives 8 and 0xFF gives 14, the longest
  // header.
  headerNeed_ = 2 + (lenField == 126 ? 2 : lenField == 127 ? 8 : 0) + (masked_ ? 4 : 0);
  return {};
}

FrameEvent FrameParser::finishFrame() {
  switch (Opcode(opcode_)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary: {
      // A fragment that is not the last yields NeedMore, and Parse goes on to the next frame.
      if (!fin_) return {};
      FrameEvent e = event(FrameEvent::Kind::Message, std::move(message_));
      e.messageType = messageType_;
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      message_ = {};
      return e;
    }
    case Opcode::Ping:
      return event(FrameEvent::Kind::Ping, std::move(control_));
    case Opcode::Pong:
      return event(FrameEvent::Kind::Pong, std::move(control_));
    case Opcode::Close: {
      FrameEvent e = event(FrameEvent::Kind::Close);
      if (control_.size() >= 2) {
        // The code comes first in network byte order, so 0x03 0xE8 is 1000; the rest is the
        // reason.
        e.closeCode = int(bigEndian(reinterpret_cast<const unsigned char*>(control_.data()), 2));
        if (!IsValidReceivedCloseCode(e.closeCode)) {
          return event(FrameEvent::Kind::ProtocolError, "bad close code " + std::to_string(e.closeCode));
        }
        e.data = control_.substr(2);
        if (!IsValidUtf8(e.data)) {
          return event(FrameEvent::Kind::ProtocolError, "invalid utf8 payload in close frame");
        }
      }
      return e;
    }
  }
  return {};  // unreachable: other opcodes were refused with the header
}

// Grows the message buffer to hold `need` bytes: by doubling, but never past `bound`. The
// allocation is exact (std::string::reserve may round a small increase up to twice the old
// capacity), so a limited reader never holds more than its limit.
void FrameParser::growMessage(std::size_t need, uint64_t bound) {
  if (need <= message_.capacity()) return;
  // With capacity 1000, need 1001 and bound 1500, the target is 1500 rather than 2000.
  const std::size_t target =
      std::size_t(std::max<uint64_t>(need, std::min<uint64_t>(uint64_t(message_.capacity()) * 2, bound)));
  std::string grown;
  grown.reserve(target);
  grown.append(message_);
  message_.swap(grown);
}

// Under a limit the payload lands in place in storage allocated once: the announced length for
// a message in one frame, the limit itself for fragments (pages not written to cost no memory).
// Without a limit storage grows only as bytes arrive.
void FrameParser::reserveMessage() {
  // messageLength_ includes the earlier fragments, so a final continuation normally fits the
  // storage reserved at the first one.
  if (fin_) {
    growMessage(std::size_t(messageLength_), messageLength_);
    return;
  }
  try {
    growMessage(std::size_t(readLimit_), readLimit_);
  } catch (const std::bad_alloc&) {
    // A limit too large to reserve: grow by doubling instead.
    growMessage(std::size_t(messageLength_), readLimit_);
  }
}

void FrameParser::appendPayload(std::string& out, std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t start = out.size();
  // Growing first keeps the resize below from reallocating by the string's own policy. Control
  // payloads are short and skip this.
  if (&out == &message_) growMessage(start + bytes.size(), messageLength_);
  out.resize(start + bytes.size());
  char* dst = out.data() + start;
  if (!masked_) {
    std::copy(bytes.begin(), bytes.end(), dst);
    return;
  }
  // Rotate the key to the current position so that the inner loop is a plain 4-byte cycle.
  unsigned char key[4];
  // With maskPos_ 3 the key order becomes mask bytes 3, 0, 1, 2.
  for (std::size_t k = 0; k < 4; ++k) key[k] = mask_[(maskPos_ + k) & 3];
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; ++i) dst[i] = char(bytes[i] ^ key[i & 3]);
  // Carries the key position over to the frame's next piece: 6 bytes from position 3 leave it at
  // 1.
  maskPos_ = (maskPos_ + n) & 3;
}

std::string CloseErrorText(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) {
    s += " (";
    s += name;
    s += ")";
  }
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

// Leaves out 1004 to 1006, which must not be sent in a close frame, and the unassigned range up to
// 2999.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// FIN is always set and the mask bit never is. The shortest length form is chosen: 300 becomes
// 126, 1, 44.
std::string FrameHeader(Opcode opcode, std::size_t payloadSize) {
  std::string h;
  h.reserve(10);
  h += char(kFinBit | uint8_t(opcode));
  if (payloadSize <= 125) {
    h += char(payloadSize);
  } else if (payloadSize <= 0xffff) {
    h += char(126);
    h += char(payloadSize >> 8);
    h += char(payloadSize);
  } else {
    h += char(127);
    // Widened to 64 bits first, since shifting a 32-bit size_t by 56 would be undefined.
    for (int shift = 56; shift >= 0; shift -= 8) h += char(uint64_t(payloadSize) >> shift);
  }
  return h;
}

std::string ClosePayload(int code, std::string_view reason) {
  // This code stands for the absence of a status, so the payload stays empty.
  if (code == kCloseNoStatus) return {};
  std::string p;
  p += char(code >> 8);
  p += char(code);
  p += reason;
  // The code takes two bytes, which leaves at most 123 for the reason.
  if (p.size() > kMaxControlPayload) p.resize(kMaxControlPayload);
  return p;
}

bool IsValidUtf8(std::string_view s) { return text::IsValidUtf8(s); }

}  // namespace realtime::wsproto
