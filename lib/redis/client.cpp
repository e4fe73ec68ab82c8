// The client as its users see it: commands through the pool, subscriptions of its own, and the
// registry of machinery shared by the clients of one executor.
#include "lib/redis/client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <tuple>

#include "lib/base/processors.hpp"
#include "lib/redis/conn.hpp"
#include "lib/redis/pool.hpp"
#include "lib/redis/resolver.hpp"
#include "lib/redis/subscription.hpp"

namespace realtime::redis {

namespace {

// The pool and the returned machinery share one resolver, so commands and the machinery's other
// users go by the same lookup.
std::shared_ptr<Machinery> makeMachinery(const asio::any_io_executor& ex, const Options& opt, int poolSize,
                                         int spread) {
  auto resolver = std::make_shared<Resolver>(ex, opt, poolSize, spread);
  auto pool = std::make_unique<Pool>(resolver, poolSize);
  return std::make_shared<Machinery>(std::move(resolver), std::move(pool));
}

// Settings under which two clients may share their machinery.
auto settingsKey(const Options& o) {
  // The tuple holds references, not copies: both Options must stay alive while two keys are
  // compared. Clients that differ in any field tied here get separate machinery.
  return std::tie(o.masterName, o.sentinelAddrs, o.db, o.username, o.password, o.sentinelPassword,
                  o.writeTimeout, o.readTimeout, o.sentinelConnectTimeout, o.masterConnectTimeout,
                  o.keepAlive, o.maxRetries, o.minRetryBackoff, o.maxRetryBackoff, o.poolSize, o.poolTimeout,
                  o.idleTimeout, o.subscribeReplicas);
}

// One entry per executor and settings; the machinery lives as long as a client holds it.
class Registry {
 public:
  // The machinery, and one copy of the settings for all its clients.
  std::pair<std::shared_ptr<Machinery>, std::shared_ptr<const Options>> get(const asio::any_io_executor& ex,
                                                                            Options opt) {
    // Held over the search and the making, so two callers cannot both add an entry for the same
    // executor and settings.
    std::lock_guard lock(mu_);
    // Dropping dead entries on each call also lets go of the executor and settings they hold.
    std::erase_if(entries_, [](const Entry& e) { return e.machinery.expired(); });
    for (const auto& e : entries_) {
      if (e.executor == ex && settingsKey(*e.options) == settingsKey(opt)) {
        // The last owner may let go on another thread after the sweep above; lock then gives null
        // and new machinery is made below.
        if (auto m = e.machinery.lock()) return {m, e.options};
      }
    }
    // Each thread's clients share one small pool: the process as a whole keeps the bound that
    // one client had (connections for each processor).
    auto m = makeMachinery(ex, opt, opt.poolSize > 0 ? opt.poolSize : kSharedPoolSize,
                           opt.subscribeReplicas ? spreadOf(ex) : 0);
    // `opt` is moved from only now, after makeMachinery has read it.
    auto settings = std::make_shared<const Options>(std::move(opt));
    // The entry keeps a weak pointer, so the returned `m` is what keeps the machinery alive.
    entries_.push_back(Entry{ex, settings, m});
    return {m, settings};
  }

  static constexpr int kSharedPoolSize = 10;

 private:
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<const Options> options;
    std::weak_ptr<Machinery> machinery;
  };

  // The executor's place in the order executors first came, under the mutex: the replica that
  // its subscriptions start from stays the same whenever its machinery is made again.
  int spreadOf(const asio::any_io_executor& ex) {
    // Executors are added at the end and not removed, so an index stays valid: the first executor
    // gets 0, the second 1, and each the same number on later calls.
    auto it = std::find(executors_.begin(), executors_.end(), ex);
    if (it == executors_.end()) it = executors_.insert(executors_.end(), ex);
    return static_cast<int>(it - executors_.begin());
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<asio::any_io_executor> executors_;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: clients may outlive static destruction
  return *r;
}

// Folds both kinds of failure into one Status: no reply at all, and an error reply from the
// server, which is marked ServerReply so that callers can tell them apart.
Status statusOf(Result<Reply> reply) {
  if (!reply) return reply.error();
  if (reply->type == Reply::Type::Error) return Error{reply->str, ErrorKind::ServerReply};
  return Status::Ok();
}

// Commands go through exec or execInto to the pool of the current machinery, while subscriptions
// and queues get the shared state and work from that. Dropping the machinery pointer is what makes
// later commands fail as closed.
class FailoverClient final : public Client {
 public:
  FailoverClient(asio::any_io_executor ex, std::shared_ptr<const Options> opt,
                 std::shared_ptr<Machinery> machinery)
      : state_(
            std::make_shared<ClientState>(ClientState{std::move(ex), std::move(opt), std::move(machinery)})) {
  }
  ~FailoverClient() override { closeAll(); }

  // `args` is taken by value and so lives in this coroutine's frame, which keeps the span given to
  // exec valid until the reply is there. Get, SetEx, Del and Keys rely on the same with their
  // local arrays.
  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    co_return co_await exec(args);
  }

  asio::awaitable<Result<std::optional<std::string>>> Get(std::string key) override {
    std::array<std::string, 2> args{"GET", std::move(key)};
    auto reply = co_await exec(args);
    if (!reply) co_return reply.error();
    // A missing key is a success with an empty optional, distinct from a key that holds an empty
    // string.
    switch (reply->type) {
      case Reply::Type::Nil:
        co_return std::optional<std::string>();
      case Reply::Type::String:
      case Reply::Type::Status:
        co_return std::optional<std::string>(std::move(reply->str));
      case Reply::Type::Error:
        co_return Error{reply->str, ErrorKind::ServerReply};
      default:
        co_return Error{"redis: unexpected reply type for GET", ErrorKind::ServerReply};
    }
  }

  asio::awaitable<Status> SetEx(std::string key, int64_t seconds, std::string value) override {
    std::array<std::string, 4> args{"SETEX", std::move(key), std::to_string(seconds), std::move(value)};
    co_return statusOf(co_await exec(args));
  }

  asio::awaitable<Status> Del(std::string key) override {
    std::array<std::string, 2> args{"DEL", std::move(key)};
    co_return statusOf(co_await exec(args));
  }

  asio::awaitable<Result<std::vector<std::string>>> Keys(std::string pattern) override {
    std::array<std::string, 2> args{"KEYS", std::move(pattern)};
    auto reply = co_await exec(args);
    if (!reply) co_return reply.error();
    if (reply->type == Reply::Type::Error) co_return Error{reply->str, ErrorKind::ServerReply};
    if (reply->type != Reply::Type::Array) {
      co_return Error{"redis: unexpected reply type for KEYS", ErrorKind::ServerReply};
    }
    std::vector<std::string> keys;
    keys.reserve(reply->elements.size());
    for (auto& e : reply->elements) keys.push_back(std::move(e.str));
    co_return keys;
  }

  asio::awaitable<Result<std::vector<Reply>>> MGet(std::vector<std::string> keys) override {
    // The vector of keys becomes the command itself: {"a", "b"} turns into {"MGET", "a", "b"}.
    keys.insert(keys.begin(), "MGET");
    auto reply = co_await exec(keys);
    if (Status st = arrayStatus(reply, "MGET"); !st) co_return st.error();
    co_return std::move(reply->elements);
  }

  // The reply returned here serves for its status and type; the items go to `sink`. Both `pattern`
  // and `sink` belong to the caller and must stay valid while this is awaited.
  asio::awaitable<Status> KeysInto(std::string_view pattern, ItemSink& sink) override {
    const std::array<std::string_view, 2> args{"KEYS", pattern};
    // Qualified because the member function Command hides the type of that name inside this class.
    const redis::Command cmd{std::span<const std::string_view>(args)};
    co_return arrayStatus(co_await execInto(cmd, sink), "KEYS");
  }

  asio::awaitable<Status> MGetInto(std::span<const std::string_view> keys, ItemSink& sink) override {
    std::vector<std::string_view> args;
    // One more than the keys, for the command name: three keys make four arguments.
    args.reserve(keys.size() + 1);
    args.push_back("MGET");
    args.insert(args.end(), keys.begin(), keys.end());
    const redis::Command cmd{std::span<const std::string_view>(args)};
    args = {};
    co_return arrayStatus(co_await execInto(cmd, sink), "MGET");
  }

  asio::awaitable<std::shared_ptr<Subscription>> PSubscribe(std::vector<std::string> patterns) override {
    auto sub = std::make_shared<SubscriptionImpl>(state_, std::move(patterns));
    // Tracked before the await, so that a Close while the subscribe is under way reaches this
    // subscription too.
    if (!state_->closed()) track(subs_, sub);
    auto st = co_await sub->subscribe();  // kept for the first Receive, which tries again
    (void)st;
    co_return sub;
  }

  std::shared_ptr<Queue> PSubscribeQueue(std::vector<std::string> patterns) override {
    auto q = std::make_shared<QueueState>(state_, std::move(patterns));
    // After Close the caller still gets a queue, not null, but one that is stopped and was not
    // started.
    if (state_->closed()) {
      q->stop();
      return q;
    }
    // Tracked before it starts, so closeAll can stop it from its first step on.
    track(queues_, q);
    q->start();
    return q;
  }

  // A second call reports the closed error. The destructor may still run closeAll after this: it
  // then finds empty lists and a null pointer.
  Status Close() override {
    if (state_->closed()) return ClosedError();
    closeAll();
    return Status::Ok();
  }

  asio::any_io_executor get_executor() const override { return state_->executor; }

  MasterView Master() const override {
    // A closed client has no resolver to ask and answers with zero moves and an empty address.
    if (!state_->machinery) return {};
    const Resolver& resolver = *state_->machinery->resolver;
    return {resolver.masterMoves(), resolver.currentMaster()};
  }

 private:
  template <class T>
  static void track(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
    // Sweeps when the size is a multiple of eight, so that most additions cost no scan. With 8
    // entries of which 5 are dead, 3 stay and the new one makes 4; with all 8 alive the list grows
    // and is swept next at 16.
    if (list.size() >= 8 && list.size() % 8 == 0) {
      std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
    }
    list.push_back(item);
  }

  // The command runs on the machinery it started on, even if the client is closed meanwhile.
  asio::awaitable<Result<Reply>> exec(std::span<const std::string> args) {
    // The local copy keeps the pool alive across the await, when Close may reset the pointer in
    // the state.
    auto machinery = state_->machinery;
    if (!machinery) co_return ClosedError();
    co_return co_await machinery->pool->exec(args);
  }

  asio::awaitable<Result<Reply>> execInto(const redis::Command& cmd, ItemSink& sink) {
    auto machinery = state_->machinery;
    if (!machinery) co_return ClosedError();
    co_return co_await machinery->pool->exec(cmd, &sink);
  }

  // Tests the Result first, because `reply->type` may be read only when there is a reply.
  // `command` is used just for the error text.
  static Status arrayStatus(const Result<Reply>& reply, std::string_view command) {
    if (!reply) return reply.error();
    if (reply->type == Reply::Type::Error) return Error{reply->str, ErrorKind::ServerReply};
    if (reply->type != Reply::Type::Array) {
      return Error{"redis: unexpected reply type for " + std::string(command), ErrorKind::ServerReply};
    }
    return Status::Ok();
  }

  // Queues and subscriptions are stopped while the state still has its machinery, which is let go
  // last. Those that users have already dropped fail to lock and are skipped.
  void closeAll() {
    for (auto& weak : queues_) {
      if (auto q = weak.lock()) q->stop();
    }
    for (auto& weak : subs_) {
      if (auto s = weak.lock()) s->Close();
    }
    queues_.clear();
    subs_.clear();
    state_->machinery.reset();  // the last client of shared machinery closes it
  }

  // Shared with the subscriptions and queues, which may outlive this client in their users' hands.
  std::shared_ptr<ClientState> state_;
  // Weak, as are the queues below: the user's pointer decides how long a subscription lives, and
  // the client needs it just for closing.
  std::vector<std::weak_ptr<SubscriptionImpl>> subs_;
  std::vector<std::weak_ptr<QueueState>> queues_;
};

}  // namespace

// With poolSize 0 the pool gets ten connections per usable processor, 40 on four. The counter
// gives each client the next spread number, whatever its executor; relaxed order is enough, since
// no other data depends on it.
std::shared_ptr<Client> NewFailoverClient(asio::any_io_executor executor, Options options) {
  static std::atomic<int> made{0};
  auto machinery =
      makeMachinery(executor, options, options.poolSize > 0 ? options.poolSize : 10 * sys::UsableProcessors(),
                    made.fetch_add(1, std::memory_order_relaxed));
  // `executor` and `options` may be moved here because makeMachinery finished with them in the
  // statement before.
  return std::make_shared<FailoverClient>(
      std::move(executor), std::make_shared<const Options>(std::move(options)), std::move(machinery));
}

// When a match exists, the client takes the settings object stored with it and the passed
// `options` are dropped. `executor` is lent to the registry first and moved into the client
// afterwards.
std::shared_ptr<Client> NewSharedFailoverClient(asio::any_io_executor executor, Options options) {
  auto [machinery, settings] = registry().get(executor, std::move(options));
  return std::make_shared<FailoverClient>(std::move(executor), std::move(settings), std::move(machinery));
}

}  // namespace realtime::redis
