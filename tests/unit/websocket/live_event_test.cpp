// The one check of a live event, in both subscription modes: which items end a view, which are
// skipped, and what a forwarded payload looks like.
#include <gtest/gtest.h>

#include <string>

#include "src/websocket/live_event.hpp"

namespace realtime::websocket {
namespace {

redis::Message notice(std::string name) {
  redis::Message m;
  m.kind = redis::Message::Kind::Notice;
  m.notice = std::move(name);
  return m;
}

redis::Message event(std::string payload) {
  redis::Message m;
  m.kind = redis::Message::Kind::Message;
  m.payload = std::move(payload);
  return m;
}

TEST(CheckLiveEventTest, BothModes) {
  const std::string trying = R"({"Event":"Trying","Time":5,"Call-ID":"c1"})";
  struct Case {
    const char* name;
    redis::Message msg;
    LiveEvent perView, shared;
    std::string payload;  // as forwarded
  };
  redis::Message pong;
  pong.kind = redis::Message::Kind::Pong;
  const Case cases[] = {
      {"event", event(trying), LiveEvent::Forward, LiveEvent::Forward, trying},
      {"event with bytes that are not UTF-8",
       event(R"({"Event":"Trying","Time":5,"Call-ID":"c)"
             "\xff"
             R"("})"),
       LiveEvent::Forward, LiveEvent::Forward,
       R"({"Event":"Trying","Time":5,"Call-ID":"c)"
       "\xef\xbf\xbd"
       R"("})"},
      {"not a record", event("not json"), LiveEvent::Skip, LiveEvent::Skip, "not json"},
      {"wrong type", event(R"({"Time":"5"})"), LiveEvent::Skip, LiveEvent::Skip, R"({"Time":"5"})"},
      {"unsubscribe", notice("unsubscribe"), LiveEvent::EndsView, LiveEvent::EndsView, ""},
      // The one difference: only the shared subscription is gone after it.
      {"punsubscribe", notice("punsubscribe"), LiveEvent::Skip, LiveEvent::EndsView, ""},
      {"psubscribe confirmation", notice("psubscribe"), LiveEvent::Skip, LiveEvent::Skip, ""},
      {"pong", pong, LiveEvent::Skip, LiveEvent::Skip, ""},
  };
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      redis::Message msg = c.msg;
      EXPECT_EQ(CheckLiveEvent(msg, /*punsubscribeEndsView=*/shared), shared ? c.shared : c.perView)
          << c.name << (shared ? " (shared)" : " (per view)");
      EXPECT_EQ(msg.payload, c.payload) << c.name;
    }
  }
}

}  // namespace
}  // namespace realtime::websocket
