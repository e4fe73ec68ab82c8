#include "src/websocket/live_view.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/websocket/live_event.hpp"
#include "src/websocket/task_failure.hpp"

namespace realtime::websocket {

namespace {
constexpr size_t kLiveBatchMessages = 64;
constexpr size_t kLiveBatchBytes = 256 * 1024;
constexpr std::chrono::seconds kHangUpCheckPeriod{1};

// One live view: a subscription of the connection, and what its hang-up watch needs to know.
struct LiveView {
  LiveView(std::shared_ptr<Session> s, std::shared_ptr<redis::Client> c,
           std::shared_ptr<redis::Subscription> sub)
      : session(std::move(s)),
        client(std::move(c)),
        subscription(std::move(sub)),
        timer(session->conn->get_executor()) {}
  std::shared_ptr<Session> session;
  std::shared_ptr<redis::Client> client;  // the subscription's connection is one of its own
  std::shared_ptr<redis::Subscription> subscription;
  asio::steady_timer timer;
  uint64_t writes = 0;  // writes started so far
  bool writing = false;
  bool ended = false;
};

// While a write to a client that stopped reading is outstanding, the forwarding task does not
// read the subscription, so it would learn that Redis dropped it only once the client reads
// again. Once a write has been pending for a whole period, this looks at the subscription's
// socket instead, and a lost subscription ends the connection as for any other dead live view.
// An idle view only keeps its timer armed: a coroutine is started only to ask Redis.
void watchHangUp(std::shared_ptr<LiveView> view, uint64_t seen = 0);

asio::awaitable<void> checkHangUp(std::shared_ptr<LiveView> view, uint64_t seen) {
  const Result<bool> gone = co_await view->subscription->PeerClosed();
  if (view->ended) co_return;
  if (gone && !*gone) {
    watchHangUp(std::move(view), seen);
    co_return;
  }
  // Refused by Redis, the watch could never see a drop: the view ends as a lost one.
  log::Errorf("Error receiving message from Redis: {}",
              gone ? "redis: connection closed by the server" : gone.error().message);
  view->session->close->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait);
}

void watchHangUp(std::shared_ptr<LiveView> view, uint64_t seen) {
  if (view->ended) return;
  auto& timer = view->timer;
  timer.expires_after(kHangUpCheckPeriod);
  timer.async_wait([view = std::move(view), seen](const boost::system::error_code&) mutable {
    if (view->ended || view->session->close->Requested()) return;
    const uint64_t writes = view->writes;
    if (!view->writing || writes != seen) return watchHangUp(std::move(view), writes);
    auto ex = view->session->conn->get_executor();
    asio::co_spawn(ex, checkHangUp(std::move(view), seen),
                   [](std::exception_ptr e) { logTaskFailure("Subscription watch", e); });
  });
}

}  // namespace

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong allocation function
// when inlining this frame's destruction; both go through Asio's recycling allocator, so the
// warning is a false positive and only this function is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> forwardStateUpdates(std::shared_ptr<redis::Client> client, std::string mask,
                                          std::shared_ptr<Session> session,
                                          std::shared_ptr<redis::Subscription> subscription,
                                          Result<redis::Message> first) {
  auto view = std::make_shared<LiveView>(session, std::move(client), std::move(subscription));
  auto& close = *session->close;
  auto& conn = *session->conn;
  metrics::LiveViewStarted();
  watchHangUp(view);

  std::optional<Result<redis::Message>> next(std::move(first));
  std::vector<std::string> batch;
  size_t batchBytes = 0;
  std::optional<std::string> writeFailure;
  bool unsubscribed = false;
  while (!unsubscribed && !close.Requested()) {
    if (!next) {
      // g++ 12 mishandles a co_await inside a conditional expression: keep it a statement.
      auto received = co_await view->subscription->Receive();
      next.emplace(std::move(received));
    }
    Result<redis::Message> item = std::move(*next);
    next.reset();
    if (!item) {
      log::Errorf("Error receiving message from Redis: {}", item.error().message);
      break;
    }
    // What the last read from Redis already brought goes out together, in one gathered write.
    for (std::optional<redis::Message> msg(std::move(*item)); msg;) {
      const LiveEvent event = CheckLiveEvent(*msg, /*punsubscribeEndsView=*/false);
      if (event == LiveEvent::EndsView) {
        unsubscribed = true;
        break;
      }
      if (event == LiveEvent::Forward) {
        batchBytes += msg->payload.size();
        batch.push_back(std::move(msg->payload));
      }
      if (batch.size() >= kLiveBatchMessages || batchBytes >= kLiveBatchBytes) break;
      msg = view->subscription->TryReceive();
    }
    if (!batch.empty()) {
      // Awaited before the next receive: a client that stops reading holds up only this
      // subscription, and Redis bounds what piles up for it.
      const size_t count = batch.size();
      ++view->writes;
      view->writing = true;
      Status written = co_await conn.WriteTexts(std::move(batch));
      view->writing = false;
      batch.clear();
      batchBytes = 0;
      if (!written) {
        writeFailure = written.error().message;
        break;
      }
      metrics::MessagesDelivered(count);
    }
    if (unsubscribed) log::Info("Unsubscribe");
  }
  view->ended = true;
  view->timer.cancel();
  view->subscription->Close();
  metrics::LiveViewEnded();

  // A live view that ends while the connection goes on ends the connection too: after a failed
  // write nothing more can reach the client; after a lost subscription the client is told to
  // come back for a fresh snapshot.
  if (writeFailure) {
    if (close.Request(kCloseInternalError, CloseCause::WriteFailed, std::chrono::seconds(0))) {
      log::Infof("Live view ({}) of {} ended: writing to the client failed: {}", mask, session->address,
                 *writeFailure);
    }
  } else {
    close.Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait);
  }
}
#pragma GCC diagnostic pop

}  // namespace realtime::websocket
