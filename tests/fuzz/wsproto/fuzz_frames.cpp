// Arbitrary bytes as client frames: the reader must give the same events whatever the pieces
// the network cuts them into, and never hold a message past its read limit. The first byte
// picks the piece size and the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wsproto/frame.hpp"

using namespace realtime::wsproto;

namespace {

bool ends(const FrameEvent& e) {
  return e.kind == FrameEvent::Kind::ProtocolError || e.kind == FrameEvent::Kind::TooBig ||
         e.kind == FrameEvent::Kind::Close;
}

std::vector<FrameEvent> parseAll(std::string_view in, std::size_t piece, uint64_t limit) {
  FrameParser parser(limit);
  std::vector<FrameEvent> events;
  while (!in.empty()) {
    std::string_view chunk = in.substr(0, piece);
    in.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      FrameEvent e = parser.Parse(chunk);
      if (e.kind == FrameEvent::Kind::NeedMore) break;
      const bool last = ends(e);
      events.push_back(std::move(e));
      if (last) return events;
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 16) + 1;
  const uint64_t limit = data[0] < 16 ? kNoReadLimit : uint64_t(data[0] >> 4) * 37;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = parseAll(in, in.size() + 1, limit);
  const auto cut = parseAll(in, piece, limit);
  if (whole.size() != cut.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].kind != cut[i].kind || whole[i].data != cut[i].data ||
        whole[i].closeCode != cut[i].closeCode || whole[i].messageType != cut[i].messageType) {
      std::abort();
    }
    if (whole[i].kind == FrameEvent::Kind::ProtocolError) {
      if (ClosePayload(kCloseProtocolError, whole[i].data).size() > kMaxControlPayload) std::abort();
    }
    if (whole[i].kind == FrameEvent::Kind::Close && !IsValidUtf8(whole[i].data)) std::abort();
    if (whole[i].kind == FrameEvent::Kind::Message && whole[i].data.size() > limit) std::abort();
  }
  return 0;
}
