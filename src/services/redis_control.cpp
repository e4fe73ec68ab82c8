#include "src/services/redis_control.hpp"
#include "lib/base/exception_text.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"
#include "src/services/lease.hpp"
#include "src/services/replay_buffer.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {

constexpr auto kControlRestartPause = std::chrono::seconds(1);

// Set once at start-up, read-only afterwards.
redis::Options gOptions;

class LeasedControl;
// The control task under the lease, for a hand-over; on the control task's executor only.
std::shared_ptr<LeasedControl> gLeasedControl;

}  // namespace

void ConfigureRedis(const config::RedisSettings& settings) {
  gOptions = redis::Options{.masterName = settings.master,
                            .sentinelAddrs = settings.sentinelAddrs,
                            .db = settings.db,
                            .username = settings.username,
                            .password = settings.password,
                            .sentinelPassword = settings.sentinelPassword,
                            .subscribeReplicas = settings.subscribeReplicas};
  gOptions.notice = [](const std::string& line) { log::Info(line); };
}

// The clients of one executor share their Sentinel connections, switch watch and command pool;
// each keeps its own subscriptions.
std::shared_ptr<redis::Client> CreateFailOverClient(asio::any_io_executor executor) {
  return redis::NewSharedFailoverClient(std::move(executor), gOptions);
}

namespace {

// Runs `body` for the life of the process: a fault is logged and the body starts again.
template <class Body>
asio::awaitable<void> restarting(Body body) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::exception_ptr fault;
    try {
      co_await body();
    } catch (...) {
      fault = std::current_exception();
    }
    log::Errorf("Control task failed: {}; starting again in {} s", text::ExceptionText(fault),
                kControlRestartPause.count());
    co_await timing::SleepFor(kControlRestartPause);
  }
}

// The change of an event other than "Trying" and "Terminated" to the stored record.
void changeStoredRecord(EventData& data, const EventData& eventData) {
  if (eventData.Event == "UpdateCLID") {
    data.Party = eventData.Party;
  } else {
    data.Event = eventData.Event;
  }
}

// updateCurrentCallsStatus, asking `mayWrite` (when set) before the read and before the write:
// false when it refused, and then nothing was written.
asio::awaitable<bool> applyEvent(const redis::Message& msg, redis::Client& redisClient,
                                 const std::function<bool()>& mayWrite) {
  auto allowed = [&] { return !mayWrite || mayWrite(); };
  const std::string& channel = msg.channel;
  const std::string& payload = msg.payload;

  auto eventData = DecodeEventData(payload);
  if (!eventData) {
    log::Errorf("Error: {}", eventData.error().message);
    co_return true;
  }
  const std::string& event = eventData->Event;
  if (!allowed()) co_return false;

  // The results of DEL and SETEX are not looked at: a lost change ends with the key's expiry.
  if (event == "Terminated") {
    log::Debugf("[DEL] {}", channel);
    (void)co_await redisClient.Del(channel);
    co_return true;
  }
  if (event == "Trying") {
    log::Debugf("[SETEX] {}\n{}", channel, payload);
    (void)co_await redisClient.SetEx(channel, kCallStateExpirySeconds, payload);
    co_return true;
  }

  auto stored = co_await redisClient.Get(channel);
  if (!stored) {
    log::Errorf("Error converting result to string: {}", stored.error().message);
    co_return true;
  }
  if (!stored->has_value()) co_return true;
  const std::string& dataStr = **stored;

  auto data = DecodeEventData(dataStr);
  if (!data) {
    log::Errorf("Error: {}", data.error().message);
    co_return true;
  }
  // The read may have waited out the lease (a stalled master, a frozen process).
  if (!allowed()) co_return false;
  changeStoredRecord(*data, *eventData);
  if (event == "UpdateCLID") {
    log::Debugf("[SETEX] {} {} => party {}", channel, event, eventData->Party);
  } else {
    log::Debugf("[SETEX] {} {}", channel, event);
  }
  (void)co_await redisClient.SetEx(channel, kCallStateExpirySeconds, EncodeEventData(*data));
  co_return true;
}

// How far back the control task re-applies what it applied when its client moves to a new master,
// and within how many bytes.
constexpr auto kSwitchWindow = std::chrono::seconds(30);
constexpr size_t kSwitchWindowBytes = size_t(16) << 20;
// How often an idle control task looks whether its client moved to a new master.
constexpr auto kSwitchPoll = std::chrono::milliseconds(100);
// How often a writer waits for its turn to come.
constexpr auto kTurnPoll = std::chrono::milliseconds(5);
// Re-applications of the window after the first one that follows a move, and their spacing.
constexpr int kFollowUps = 2;
constexpr auto kFollowUpEvery = std::chrono::seconds(2);

// The events the control task applied in the last kSwitchWindow, re-applied in order on a new
// master. Redis replicates asynchronously: a master switch may lose the last writes acknowledged
// by the old master, and refuses those sent to it while it is being demoted.
//
// Why that is sound: per key, the state after a stream of events depends only on its last
// "Trying" and the events after it (each later event sets one field, "Terminated" deletes). So
// applying, in order, a suffix W[i:] of the stream on the state of any prefix W[:j] with j >= i
// gives the state of the whole stream W. The new master holds the state of some prefix (what had
// reached it when it was promoted); the window only has to reach back past the last write it got,
// which replication keeps to well under a second behind.
class SwitchReplay {
 public:
  explicit SwitchReplay(std::shared_ptr<redis::Client> client)
      : client_(std::move(client)),
        window_(kSwitchWindowBytes, kSwitchWindow),
        seen_(client_->Master().moves) {}

  // One writer at a time, so that a re-application is not interleaved with the event that
  // follows it; held until the returned turn is destroyed.
  class Turn {
   public:
    explicit Turn(bool* busy) : busy_(busy) { *busy_ = true; }
    Turn(Turn&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (busy_) *busy_ = false;
    }

   private:
    bool* busy_;
  };
  asio::awaitable<Turn> TakeTurn() {
    while (busy_) co_await timing::SleepFor(kTurnPoll);
    co_return Turn(&busy_);
  }

  // A move not yet handled, or a follow-up of the last one that is due.
  bool Moved() const {
    return client_->Master().moves != seen_ || (followUps_ > 0 && std::chrono::steady_clock::now() >= due_);
  }

  // After an event was applied: the window counts from now.
  void Applied(const redis::Message& msg) {
    redis::Message kept;
    kept.kind = msg.kind;
    kept.channel = msg.channel;
    kept.payload = msg.payload;
    const auto now = std::chrono::steady_clock::now();
    kept.received = now;
    window_.Push(std::move(kept));
    window_.Trim(now);
    (void)window_.TakeOverflow();
  }

  // Forgets the window and any move not yet handled: what came before is another writer's (a
  // take-over of the lease replays its own buffer).
  void Forget() {
    window_ = ReplayBuffer(kSwitchWindowBytes, kSwitchWindow);
    seen_ = client_->Master().moves;
  }

  // When the client moved to a new master since the last time: re-applies the window on it, in
  // order, asking `mayWrite` as every event does. False when that refused; the move is then
  // still to be handled.
  // A write sent just before the client learnt of the move may still reach the old master after
  // the first re-application, so the window is re-applied again twice, kFollowUpEvery apart: it
  // is in order and idempotent like the first.
  asio::awaitable<bool> ReapplyIfMoved(const std::function<bool()>& mayWrite) {
    const auto master = client_->Master();
    const bool moved = master.moves != seen_;
    if (!moved && !Moved()) co_return true;
    window_.Trim(std::chrono::steady_clock::now());
    if (moved && !window_.empty()) {
      log::Infof("Control task re-applies {} event(s) of the last {}s on the new master {}", window_.size(),
                 kSwitchWindow.count(), master.addr);
    }
    for (const auto& entry : window_.entries()) {
      if (!co_await applyEvent(entry.msg, *client_, mayWrite)) co_return false;
    }
    seen_ = master.moves;
    followUps_ = moved ? kFollowUps : followUps_ - 1;
    due_ = std::chrono::steady_clock::now() + kFollowUpEvery;
    co_return true;
  }

 private:
  std::shared_ptr<redis::Client> client_;
  ReplayBuffer window_;
  uint64_t seen_;
  int followUps_ = 0;
  std::chrono::steady_clock::time_point due_{};
  bool busy_ = false;
};

// The holder keeps at most this many received events waiting, as the subscription's queue does.
constexpr size_t kHolderBacklog = 100;
// How often a waiting applier looks at the lease again, and a waiting pump at the backlog.
constexpr auto kLeasePoll = std::chrono::milliseconds(100);
constexpr auto kOverflowWarnEvery = std::chrono::seconds(10);
// How often a hand-over looks whether the event being applied is done.
constexpr auto kHandOverPoll = std::chrono::milliseconds(5);

// The control task under the lease. The pump moves every received event into the buffer at once,
// whoever holds the lease; the applier applies from the buffer's front while the lease is held.
// So a standby's buffer holds what it would replay, a holder's only what it has not applied yet,
// and one that loses the lease keeps its unapplied events for the next period it holds. Both
// run on the control task's executor.
class LeasedControl {
 public:
  LeasedControl(std::shared_ptr<redis::Queue> queue, std::shared_ptr<redis::Client> client,
                std::shared_ptr<UpdaterLease> lease, size_t bufferBytes, std::chrono::milliseconds keepFor)
      : queue_(std::move(queue)),
        client_(std::move(client)),
        lease_(std::move(lease)),
        buffer_(bufferBytes, keepFor),
        bufferBytes_(bufferBytes),
        switchReplay_(client_),
        wake_(client_->get_executor()),
        room_(client_->get_executor()) {}

  asio::awaitable<void> pump() {
    for (;;) {
      redis::Message msg = co_await queue_->Next();
      buffer_.Push(std::move(msg));
      if (!lease_->Claimed()) {
        if (lease_->progressReads() != progressReads_) {
          progressReads_ = lease_->progressReads();
          buffer_.Protect(lease_->reportedProgress());
        }
        buffer_.Trim(std::chrono::steady_clock::now());
      }
      warnOverflow();
      if (lease_->Held()) wake_.cancel();
      while (lease_->Held() && buffer_.size() > kHolderBacklog) {
        room_.expires_after(kLeasePoll);
        co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::awaitable<void> apply() {
    const std::function<bool()> mayWrite = [this] { return mayApply(); };
    for (;;) {
      const bool held = mayApply();
      if (held && lease_->acquisitions() != announced_) {
        announced_ = lease_->acquisitions();
        switchReplay_.Forget();
        if (!buffer_.empty()) {
          log::Infof("Control task replays {} event(s) received before it took the updater lease",
                     buffer_.size());
        }
      }
      if (held && switchReplay_.Moved()) {
        applying_ = true;
        const bool done = co_await reapply(mayWrite);
        applying_ = false;
        if (!done) continue;
      }
      if (!held || buffer_.empty()) {
        // A push wakes an idle holder at once; the lease's state is looked at again shortly.
        wake_.expires_after(kLeasePoll);
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // A copy: the byte bound may drop the front while the event is being applied.
      const redis::Message msg = buffer_.front().msg;
      const uint64_t seq = buffer_.front().seq;
      const uint64_t fingerprint = buffer_.front().fingerprint;
      applying_ = true;
      bool applied = false;
      try {
        applied = co_await applyEvent(msg, *client_, mayWrite);
      } catch (...) {
        applying_ = false;  // a hand-over must not wait for it
        throw;
      }
      applying_ = false;
      if (!applied) continue;
      switchReplay_.Applied(msg);
      lease_->NoteApplied(fingerprint);
      buffer_.PopFront(seq);
      room_.cancel();
      metrics::ControlEventApplied(std::chrono::steady_clock::now() - msg.received);
    }
  }

  // For good: applies nothing more, waits for the event being applied, then gives the lease back
  // in Redis (when it is still ours), so that a standby takes it at its next attempt and replays
  // what this one did not apply.
  asio::awaitable<void> handOver() {
    handingOver_ = true;
    wake_.cancel();
    while (applying_) co_await timing::SleepFor(kHandOverPoll);
    const bool held = lease_->Claimed();
    co_await lease_->Release();
    if (held) log::Info("Control task handed the updater lease over");
  }

 private:
  bool mayApply() const { return !handingOver_ && lease_->Held(); }

  asio::awaitable<bool> reapply(const std::function<bool()>& mayWrite) {
    try {
      co_return co_await switchReplay_.ReapplyIfMoved(mayWrite);
    } catch (...) {
      applying_ = false;  // a hand-over must not wait for it
      throw;
    }
  }

  void warnOverflow() {
    overflowed_ += buffer_.TakeOverflow();
    if (overflowed_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (warned_ && now - lastWarning_ < kOverflowWarnEvery) return;
    log::Warningf(
        "Control task dropped {} buffered event(s), the oldest, to stay within {} bytes "
        "(updater.lease_buffer_bytes): a take-over of the updater lease may miss them",
        overflowed_, bufferBytes_);
    overflowed_ = 0;
    warned_ = true;
    lastWarning_ = now;
  }

  std::shared_ptr<redis::Queue> queue_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<UpdaterLease> lease_;
  ReplayBuffer buffer_;
  size_t bufferBytes_;
  SwitchReplay switchReplay_;  // only apply() uses it: no turns needed
  asio::steady_timer wake_;    // the applier waits on it
  asio::steady_timer room_;    // the pump waits on it while the holder's backlog is full
  uint64_t progressReads_ = 0;
  uint64_t announced_ = 0;
  bool applying_ = false;
  bool handingOver_ = false;
  size_t overflowed_ = 0;
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarning_{};
};

// Whether the control connection answers, for readiness: a PING every second, at most one out
// at a time. Not answering once one has gone a second without its reply, or failed; answering
// again as soon as a reply comes. A frozen master keeps the subscription's connection open and
// silent, so only this tells it apart from a quiet one.
class ControlPing : public std::enable_shared_from_this<ControlPing> {
 public:
  explicit ControlPing(std::shared_ptr<redis::Client> client)
      : client_(std::move(client)), timer_(client_->get_executor()) {}

  void Start() {
    asio::co_spawn(
        client_->get_executor(), [self = shared_from_this()] { return self->run(); }, asio::detached);
  }
  // May be read from any thread.
  bool Answering() const { return answering_.load(std::memory_order_acquire); }

 private:
  static constexpr auto kEvery = std::chrono::seconds(1);
  static constexpr auto kWithin = std::chrono::seconds(1);

  asio::awaitable<void> run() {
    for (;;) {
      if (!pending_) {
        pending_ = true;
        sentAt_ = std::chrono::steady_clock::now();
        asio::co_spawn(
            client_->get_executor(), [self = shared_from_this()] { return self->ping(); }, asio::detached);
      }
      timer_.expires_after(kEvery);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pending_ && std::chrono::steady_clock::now() - sentAt_ >= kWithin) {
        answering_.store(false, std::memory_order_release);
      }
    }
  }

  asio::awaitable<void> ping() {
    std::vector<std::string> args{"PING"};
    auto reply = co_await client_->Command(std::move(args));
    pending_ = false;
    answering_.store(reply && reply->type != redis::Reply::Type::Error, std::memory_order_release);
  }

  std::shared_ptr<redis::Client> client_;
  asio::steady_timer timer_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point sentAt_{};
  std::atomic<bool> answering_{false};
};

}  // namespace

std::optional<std::string> CallStateAfter(std::optional<std::string> stored, std::string_view payload) {
  auto eventData = DecodeEventData(payload);
  if (!eventData) return stored;
  if (eventData->Event == "Terminated") return std::nullopt;
  if (eventData->Event == "Trying") return std::string(payload);
  if (!stored) return stored;
  auto data = DecodeEventData(*stored);
  if (!data) return stored;
  changeStoredRecord(*data, *eventData);
  return EncodeEventData(*data);
}

asio::awaitable<void> InitRedisControlClients(config::UpdaterSettings updater) {
  auto executor = co_await asio::this_coro::executor;
  // The control task's client shares nothing with the WebSocket side. Its subscription and its
  // writes are the master's: replicas serve only the live views.
  redis::Options options = gOptions;
  options.subscribeReplicas = false;
  auto redisClient = redis::NewFailoverClient(executor, std::move(options));
  log::Info("Initializing generic channel subscriber");
  // The client keeps the patterns and subscribes whenever it gets a connection.
  std::vector<std::string> channelPatterns{"trunks:*", "users:*"};
  auto queue = redisClient->PSubscribeQueue(std::move(channelPatterns));
  // Ready while the subscription is up and the control connection answers its PINGs.
  auto ping = std::make_shared<ControlPing>(redisClient);
  ping->Start();
  metrics::SetReadinessProbe([queue, ping] { return queue->Up() && ping->Answering(); });
  if (!updater.lease) {
    // Without the setting no lease command is ever sent: every event is applied as it comes.
    auto switchReplay = std::make_shared<SwitchReplay>(redisClient);
    // A move while no event comes is handled too.
    asio::co_spawn(executor, restarting([switchReplay]() -> asio::awaitable<void> {
                     for (;;) {
                       co_await timing::SleepFor(kSwitchPoll);
                       if (!switchReplay->Moved()) continue;
                       auto turn = co_await switchReplay->TakeTurn();
                       co_await switchReplay->ReapplyIfMoved({});
                     }
                   }),
                   asio::detached);
    co_await restarting([&]() -> asio::awaitable<void> {
      for (;;) {
        redis::Message msg = co_await queue->Next();
        auto turn = co_await switchReplay->TakeTurn();
        co_await switchReplay->ReapplyIfMoved({});
        co_await updateCurrentCallsStatus(msg, *redisClient);
        switchReplay->Applied(msg);
        metrics::ControlEventApplied(std::chrono::steady_clock::now() - msg.received);
      }
    });
  }
  // With several instances on one master, only the holder of the lease applies events; the
  // others receive the same events and keep the recent ones for when they take the lease.
  auto lease = std::make_shared<UpdaterLease>(redisClient);
  lease->Start();
  auto control = std::make_shared<LeasedControl>(
      queue, redisClient, lease, static_cast<size_t>(updater.leaseBufferBytes), LeaseTiming{}.keepFor());
  gLeasedControl = control;
  asio::co_spawn(executor, restarting([control] { return control->pump(); }), asio::detached);
  co_await restarting([control] { return control->apply(); });
}

asio::awaitable<void> HandOverUpdaterLease() {
  if (gLeasedControl) co_await gLeasedControl->handOver();
}

asio::awaitable<void> updateCurrentCallsStatus(const redis::Message& msg, redis::Client& redisClient) {
  co_await applyEvent(msg, redisClient, {});
}

}  // namespace realtime::services
