#include "src/websocket/live_view.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/websocket/shared_hub.hpp"
#include "src/websocket/task_failure.hpp"

namespace realtime::websocket {

// One live view: a subscription of the connection and the queue its events wait in.
struct LiveView {
  LiveView(std::shared_ptr<Session> s, std::shared_ptr<redis::Client> c,
           std::shared_ptr<redis::Subscription> sub, std::string m)
      : session(std::move(s)),
        client(std::move(c)),
        subscription(std::move(sub)),
        mask(std::move(m)),
        queue(std::make_shared<SendQueue>(session, mask)) {}
  std::shared_ptr<Session> session;
  std::shared_ptr<redis::Client> client;  // the subscription's connection is one of its own
  std::shared_ptr<redis::Subscription> subscription;
  std::string mask;
  std::shared_ptr<SendQueue> queue;
  std::optional<std::string> failed;  // the subscription failed before its confirmation
};

namespace {

// The subscription ended: what already came still goes out, then the client is told to come
// back for a fresh snapshot.
void lose(LiveView& view) {
  view.queue->Flush();
  view.session->close->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait);
}

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong allocation function
// when inlining this frame's destruction; both go through Asio's recycling allocator, so the
// warning is a false positive and only this function is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> forwardStateUpdates(std::shared_ptr<LiveView> view, redis::Message first) {
  auto& close = *view->session->close;
  auto& queue = *view->queue;
  // Never waits for the client: only the queue's bound limits what a slow one holds.
  std::optional<redis::Message> next(std::move(first));
  for (;;) {
    if (!next) {
      auto received = co_await view->subscription->Receive();
      if (queue.Ended()) break;  // dropped, over its bound or its write failed: all told already
      if (!received) {
        log::Errorf("Error receiving message from Redis: {}", received.error().message);
        lose(*view);
        break;
      }
      next.emplace(std::move(*received));
    }
    // What the last read from Redis already brought goes out together, in one gathered write.
    FramedRead read = FrameRead(std::move(*next), *view->subscription, /*punsubscribeEndsView=*/false);
    next.reset();
    if (read.batch.count > 0 && !queue.Push(read.batch)) break;
    if (read.ended) {
      lose(*view);
      break;
    }
    if (close.Requested()) {  // the connection ends: nothing more can reach the client
      queue.End();
      break;
    }
  }
  view->subscription->Close();
  if (queue.Started()) metrics::LiveViewEnded();
}
#pragma GCC diagnostic pop

}  // namespace

std::shared_ptr<LiveView> BeginLiveView(std::shared_ptr<redis::Client> client, std::string mask,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<redis::Subscription> subscription,
                                        Result<redis::Message> first) {
  auto view = std::make_shared<LiveView>(std::move(session), std::move(client), std::move(subscription),
                                         std::move(mask));
  if (!first) {
    view->failed = first.error().message;
    return view;
  }
  asio::co_spawn(view->session->conn->get_executor(), forwardStateUpdates(view, std::move(*first)),
                 [](std::exception_ptr e) { logTaskFailure("Forwarding task", e); });
  return view;
}

void StartLiveView(const std::shared_ptr<LiveView>& view) {
  if (view->failed) {
    log::Errorf("Error receiving message from Redis: {}", *view->failed);
    view->queue->End();
    view->subscription->Close();
    view->session->close->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait);
    return;
  }
  if (view->queue->Ended() || view->queue->Started()) return;
  metrics::LiveViewStarted();
  view->queue->Start();
}

void DropLiveView(const std::shared_ptr<LiveView>& view) {
  view->queue->End();
  view->subscription->Close();
}

}  // namespace realtime::websocket
