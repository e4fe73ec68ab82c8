// The registry of per-connection Redis clients, the snapshot of the current calls and the live
// forwarding.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/utf8.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"
#include "src/services/redis_control.hpp"
#include "src/websocket/internal.hpp"

namespace realtime::websocket {

RedisPool redisPool;

namespace {
constexpr size_t kSnapshotBatchBytes = 256 * 1024;
constexpr size_t kLiveBatchMessages = 64;
constexpr size_t kLiveBatchBytes = 256 * 1024;
constexpr std::chrono::seconds kHangUpCheckPeriod{1};

// One live view: a subscription of the connection, and what its hang-up watch needs to know.
struct LiveView {
  LiveView(std::shared_ptr<Session> s, std::shared_ptr<redis::Client> c, std::shared_ptr<redis::Subscription> sub)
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

void logTaskFailure(std::string_view task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Errorf("{} failed: {}", task, ex.what());
  } catch (...) {
    log::Errorf("{} failed", task);
  }
}
std::shared_ptr<redis::Client> RedisPool::find(const std::shared_ptr<wsproto::Connection>& conn) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(conn);
  return it == clients_.end() ? nullptr : it->second;
}

void RedisPool::store(const std::shared_ptr<wsproto::Connection>& conn, std::shared_ptr<redis::Client> client) {
  std::lock_guard lock(mu_);
  clients_[conn] = std::move(client);
}

std::shared_ptr<redis::Client> RedisPool::remove(const std::shared_ptr<wsproto::Connection>& conn) {
  std::lock_guard lock(mu_);
  auto node = clients_.extract(conn);
  return node ? std::move(node.mapped()) : nullptr;
}

size_t RedisPool::size() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::shared_ptr<redis::Client> getRedisClientByConnection(const std::shared_ptr<wsproto::Connection>& conn) {
  if (auto client = redisPool.find(conn)) return client;
  // The client's sockets live on the connection's executor, like everything else of it.
  auto client = services::CreateFailOverClient(conn->get_executor());
  redisPool.store(conn, client);
  return client;
}

asio::awaitable<void> sendCurrentStateAndUpdate(std::shared_ptr<Session> session, std::string registerChannel) {
  auto& conn = *session->conn;
  (void)co_await conn.WriteText("Subscribing");  // a failed send is ignored
  auto client = getRedisClientByConnection(session->conn);

  if (SharedEnabled()) {
    // The same order with the pattern's one subscription: joined (and confirmed) first.
    auto view = co_await JoinShared(session, registerChannel);
    co_await sendCurrentState(*client, registerChannel, conn);
    if (session->close->Requested()) co_return;  // the clean-up lets go of the view
    StartShared(view);
    co_return;
  }

  // Subscribe before reading the store, so that no event falls between the snapshot and the
  // live view. Redis holds what is published meanwhile on the subscription's connection until the
  // forwarding task reads it, after the last snapshot message.
  std::vector<std::string> patterns{registerChannel};
  auto subscription = co_await client->PSubscribe(std::move(patterns));
  Result<redis::Message> first = co_await subscription->Receive();

  co_await sendCurrentState(*client, registerChannel, conn);
  if (session->close->Requested()) {  // the connection ends: no live view to start
    subscription->Close();
    co_return;
  }

  asio::co_spawn(
      conn.get_executor(),
      forwardStateUpdates(client, std::move(registerChannel), session, std::move(subscription), std::move(first)),
      [](std::exception_ptr e) { logTaskFailure("Forwarding task", e); });
}

asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, wsproto::Connection& conn) {
  log::Infof("Sending current state ({})", mask);

  // Every snapshot that got its keys counts, an empty one too, timed to its last write.
  struct Recorder {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool keysRead = false;
    ~Recorder() {
      if (keysRead) metrics::SnapshotSent(std::chrono::steady_clock::now() - started);
    }
  } recorder;
  auto keys = co_await client.Keys(mask);
  if (!keys) {
    log::Error(keys.error().message);
    co_return;
  }
  recorder.keysRead = true;
  if (keys->empty()) {  // an MGET without keys would only be refused by Redis
    log::Info("No call info found on redis");
    co_return;
  }
  auto items = co_await client.MGet(std::move(*keys));
  if (!items) {
    log::Error(items.error().message);
    log::Info("No call info found on redis");
    co_return;
  }

  // One pass over the stored values: each is decoded (in place when its values need no escape,
  // else into one reused record) and encoded again at once, and the encoding takes the place of
  // the stored text in its item, so a record costs no allocation here. Only (Time, item) pairs
  // are sorted.
  // A call that ended (or a value that is not a record) since KEYS only loses its own message.
  struct Entry {
    int64_t time;
    uint32_t item;
  };
  std::vector<Entry> order;
  order.reserve(items->size());
  services::EventData record;
  std::string encoded;
  for (size_t i = 0; i < items->size(); ++i) {
    redis::Reply& item = (*items)[i];
    if (!item.isString()) {
      log::Warning("Unexpected type for item in itemStr");
      continue;
    }
    encoded.clear();
    int64_t time = 0;
    if (auto st = services::ReencodeEventData(item.str, encoded, time, record); !st) {
      log::Errorf("Error unmarshalling JSON data: {}", st.error().message);
      continue;
    }
    item.str.swap(encoded);  // the stored text's buffer serves the next encoding
    order.push_back(Entry{time, static_cast<uint32_t>(i)});
  }

  auto sortByTimeCallable = [](const Entry& a, const Entry& b) { return a.time < b.time; };
  std::stable_sort(order.begin(), order.end(), sortByTimeCallable);

  // Many frames per gathered write, in bounded batches so that the framed copy stays small.
  std::vector<std::string> batch;
  size_t batchBytes = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    std::string& text = (*items)[order[i].item].str;
    batchBytes += text.size();
    batch.push_back(std::move(text));
    if (batchBytes >= kSnapshotBatchBytes || i + 1 == order.size()) {
      (void)co_await conn.WriteTexts(std::move(batch));
      batch.clear();
      batchBytes = 0;
    }
  }
}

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
      if (msg->kind == redis::Message::Kind::Notice && msg->notice == "unsubscribe") {
        unsubscribed = true;
        break;
      }
      if (msg->kind == redis::Message::Kind::Message) {
        // Only a check: one record per thread keeps its storage from payload to payload.
        thread_local services::EventData checked;
        if (auto check = services::DecodeEventDataInto(msg->payload, checked); !check) {
          log::Errorf("Error: {}", check.error().message);
        } else {
          // A text frame must be UTF-8, or the client drops the connection: invalid sequences
          // become U+FFFD; a valid payload goes out byte for byte.
          if (text::RepairUtf8(msg->payload)) metrics::PayloadRepaired();
          batchBytes += msg->payload.size();
          batch.push_back(std::move(msg->payload));
        }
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
