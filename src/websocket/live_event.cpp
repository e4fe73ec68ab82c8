#include "src/websocket/live_event.hpp"

#include "lib/base/utf8.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"

namespace realtime::websocket {

LiveEvent CheckLiveEvent(redis::Message& msg, bool punsubscribeEndsView) {
  if (msg.kind == redis::Message::Kind::Notice) {
    const bool ends = msg.notice == "unsubscribe" || (punsubscribeEndsView && msg.notice == "punsubscribe");
    return ends ? LiveEvent::EndsView : LiveEvent::Skip;
  }
  if (msg.kind != redis::Message::Kind::Message) return LiveEvent::Skip;
  // Only a check: one record per thread keeps its storage from payload to payload.
  thread_local services::EventData checked;
  if (auto check = services::CheckEventData(msg.payload, checked); !check) {
    log::Errorf("Error: {}", check.error().message);
    return LiveEvent::Skip;
  }
  // A text frame must be UTF-8, or the client drops the connection: invalid sequences become
  // U+FFFD; a valid payload goes out byte for byte.
  if (text::RepairUtf8(msg.payload)) metrics::PayloadRepaired();
  return LiveEvent::Forward;
}

}  // namespace realtime::websocket
