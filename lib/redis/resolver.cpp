/*
 * Looks up the master's address through the Sentinels, dials the master or its replicas, and
 * closes connections that a switch has made stale. A dial runs masterAddr, switchMaster, the TCP
 * connect and then prepareNode; a lookup that finds a new Sentinel also leaves a coroutine behind
 * that listens there for switches. The coroutines share the resolver's members and can interleave
 * at every co_await, so closed_, sentinelGen_ or masterAddr_ is tested again after a wait, and a
 * Conn is held by a local shared_ptr while it is read. Failed master dials in a row are counted,
 * and at the budget a single background coroutine takes over the dialing.
 */
#include "lib/redis/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/base/quote.hpp"
#include "lib/base/sleep.hpp"
#include "lib/redis/conn.hpp"
#include "lib/redis/stats.hpp"

namespace realtime::redis {

namespace {

// A replica that could not be reached is left out of the picks for this long: Sentinel may keep
// listing it as healthy for its down-after time.
constexpr auto kShunReplica = std::chrono::seconds(10);

// Where the process's subscriptions went last, so that a change is said once, not per executor.
enum class SubscriberNode { Unknown, Replicas, Master };
// Starts as Unknown, which equals neither outcome, so the first subscription dial counts as a
// change and is reported.
std::atomic<SubscriberNode> lastSubscriberNode{SubscriberNode::Unknown};

// A field of one entry of a Sentinel reply (a flat name, value, ... array); empty when absent.
std::string_view field(const Reply& entry, std::string_view name) {
  // The bound k + 1 < size drops a trailing name without a value: with 5 elements the pairs at 0
  // and 2 are read and element 4 is ignored.
  for (size_t k = 0; k + 1 < entry.elements.size(); k += 2) {
    if (entry.elements[k].str == name) return entry.elements[k + 1].str;
  }
  return {};
}

// Compares whole comma-separated flags, not substrings. For "slave,s_down" the first comma is at
// 5, so "slave" is tested; pos becomes 6 and "s_down" matches. An empty string gives one pass with
// an empty flag and returns false.
bool flaggedDown(std::string_view flags) {
  size_t pos = 0;
  while (pos <= flags.size()) {
    size_t comma = flags.find(',', pos);
    if (comma == std::string_view::npos) comma = flags.size();
    const std::string_view flag = flags.substr(pos, comma - pos);
    if (flag == "s_down" || flag == "o_down" || flag == "disconnected") return true;
    pos = comma + 1;
  }
  return false;
}

// AUTH [user] password as one round trip; the reply's error text never holds the password.
asio::awaitable<Status> authenticate(Conn& conn, const std::string& user, const std::string& password,
                                     const Options& opt) {
  std::vector<std::string> args{"AUTH"};
  // An empty user gives the one-argument form of AUTH, which is also how the Sentinel password is
  // sent.
  if (!user.empty()) args.push_back(user);
  args.push_back(password);
  Command cmd(args);
  auto reply = co_await conn.roundTrip(cmd.bytes(), opt.writeTimeout, opt.readTimeout);
  if (!reply) co_return reply.error();
  if (reply->type == Reply::Type::Error) {
    // A refused connection is closed here, so that it can't be used unauthenticated. The
    // ServerReply kind tells Pool::acquire and dialSubscriber that the server answered and that
    // another try is pointless.
    conn.close();
    co_return Error{"redis: AUTH on " + conn.addr() + ": " + reply->str, ErrorKind::ServerReply};
  }
  co_return Status::Ok();
}

}  // namespace

Error ClosedError() { return Error{"redis: client is closed", ErrorKind::Closed}; }

// `why` is written only when the returned list is empty; otherwise the caller's old text stays in
// it.
std::vector<std::string> HealthyReplicas(const Reply& reply, std::string& why) {
  std::vector<std::string> healthy;
  if (reply.type != Reply::Type::Array) {
    why = "unexpected reply to SENTINEL replicas";
    return healthy;
  }
  size_t listed = 0;
  for (const auto& entry : reply.elements) {
    const std::string_view ip = field(entry, "ip"), port = field(entry, "port");
    if (ip.empty() || port.empty()) continue;
    ++listed;
    // Absent fields read as empty, so an entry without flags or link status counts as healthy.
    if (flaggedDown(field(entry, "flags")) || field(entry, "master-link-status") == "err") continue;
    healthy.push_back(JoinAddr(ip, port));
  }
  // std::unique drops only adjacent duplicates, so the sort must come first. The sorted order also
  // keeps dialSubscriber's starting replica the same from lookup to lookup while the set is
  // unchanged.
  std::sort(healthy.begin(), healthy.end());
  healthy.erase(std::unique(healthy.begin(), healthy.end()), healthy.end());
  if (healthy.empty()) {
    why = listed == 0 ? "the Sentinel lists none" : fmt::format("none of the {} listed is healthy", listed);
  }
  return healthy;
}

// Holds the lookup for one caller; whatever way that caller leaves (an answer, cancellation, its
// frame destroyed), the callers waiting for it are woken.
struct Resolver::LookupGuard {
  // Clearing the last result lets a woken waiter tell this lookup's answer from an earlier one: if
  // it is still unset, the lookup ended without an answer.
  explicit LookupGuard(std::shared_ptr<Resolver> r) : self(std::move(r)) {
    self->lookupBusy_ = true;
    self->lookupResult_.reset();
  }
  ~LookupGuard() {
    // Cleared before the wake-up, since a woken waiter loops on lookupBusy_ and may have to start
    // a lookup itself.
    self->lookupBusy_ = false;
    self->lookupWaiters_.notifyAll();
  }
  std::shared_ptr<Resolver> self;
};

// The budget is at least 1, or dialMaster would refuse before the first dial; spread is kept from
// going negative because it is cast to size_t for an index. sentinels_ copies from opt_, not from
// the moved-from `opt`, so it must stay declared after opt_.
Resolver::Resolver(asio::any_io_executor ex, Options opt, int dialBudget, int spread)
    : ex_(std::move(ex)),
      opt_(std::move(opt)),
      dialBudget_(std::max(1, dialBudget)),
      spread_(std::max(0, spread)),
      sentinels_(opt_.sentinelAddrs),
      lastDialError_{std::string(kAllSentinelsDown), ErrorKind::ConnectionLost} {}

// A running switch watch or background dial holds a shared_ptr to the resolver, so the destructor
// can't be what ends them: the owner has to call close().
Resolver::~Resolver() { close(); }

// Holds weak pointers, so tracking keeps no connection alive. Expired ones are swept when the size
// is a multiple of 16: if 3 of 16 are live, the list shrinks to 3 and this one makes 4; if all 16
// are live it grows to 17 and the next sweep comes at 32.
void Resolver::track(const std::shared_ptr<Conn>& conn) {
  if (tracked_.size() >= 16 && tracked_.size() % 16 == 0) {
    std::erase_if(tracked_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  }
  tracked_.push_back(conn);
}

void Resolver::close() {
  if (closed_) return;
  // Set before anything is closed or woken, so that coroutines resumed by it see a closed resolver
  // and return ClosedError or stop.
  closed_ = true;
  dropSentinel();
  for (auto& weak : tracked_) {
    if (auto conn = weak.lock()) conn->close();
  }
  tracked_.clear();
  lookupWaiters_.notifyAll();
}

// AUTH goes before SELECT, because a server that requires a password refuses other commands until
// then. Database 0 is what a new connection starts with, so it needs no SELECT.
asio::awaitable<Status> Resolver::prepareNode(Conn& conn) {
  if (!opt_.password.empty()) {
    auto st = co_await authenticate(conn, opt_.username, opt_.password, opt_);
    if (!st) co_return st;
  }
  if (opt_.db > 0) {
    std::vector<std::string> args{"SELECT", std::to_string(opt_.db)};
    Command select(args);
    auto reply = co_await conn.roundTrip(select.bytes(), opt_.writeTimeout, opt_.readTimeout);
    if (!reply) co_return reply.error();
    if (reply->type == Reply::Type::Error) {
      conn.close();
      co_return Error{reply->str, ErrorKind::ServerReply};
    }
  }
  co_return Status::Ok();
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Resolver::dialMaster() {
  if (closed_) co_return ClosedError();
  // With a budget of 3, the third failure in a row starts the background dial, and the fourth call
  // returns the last error here without touching the network.
  if (dialErrors_ >= dialBudget_) co_return lastDialError_;
  auto conn = co_await dialOnce();
  if (!conn) {
    // A closed resolver or a cancelled lookup says nothing about the master, so it doesn't count
    // towards the back-off.
    if (conn.error().kind != ErrorKind::Closed) noteDialFailure(conn.error());
    co_return conn.error();
  }
  // Reset as soon as TCP connects, before AUTH and SELECT: a refusal there comes from a master
  // that can be reached and must not start the back-off.
  dialErrors_ = 0;
  auto st = co_await prepareNode(**conn);
  if (!st) co_return st.error();
  if (closed_) {
    (*conn)->close();
    co_return ClosedError();
  }
  co_return conn;
}

void Resolver::noteDialFailure(const Error& err) {
  GlobalStats().masterDialFailures.fetch_add(1, std::memory_order_relaxed);
  lastDialError_ = err;
  // Several dials may be under way when the budget is reached, and each of their failures passes
  // this test again; the flag keeps them from starting a second background dial.
  if (++dialErrors_ >= dialBudget_ && !backgroundDialing_) {
    backgroundDialing_ = true;
    asio::co_spawn(ex_, backgroundDial(shared_from_this()), asio::detached);
  }
}

// Tries the healthy replicas in turn and falls back to the master when none can be reached.
// Replica failures are not counted in dialErrors_; only the master dials are.
asio::awaitable<Result<std::shared_ptr<Conn>>> Resolver::dialSubscriber() {
  if (!opt_.subscribeReplicas) co_return co_await dialMaster();
  if (closed_) co_return ClosedError();
  // Backed off like dialMaster: no Sentinel lookup on demand then.
  if (dialErrors_ >= dialBudget_) co_return lastDialError_;
  // The lookup that finds the master also lists its replicas, and notices a switch.
  auto master = co_await masterAddr();
  if (closed_) co_return ClosedError();
  // No answer at all: the master's dial counts the failure towards the back-off.
  if (!master) co_return co_await dialMaster();
  // Recorded before the replica dials, so that a masterAddr_ differing from *master afterwards
  // means a switch happened during them.
  switchMaster(*master);
  // The reason and the candidates are copies, as another caller's lookup may replace replicasWhy_
  // and replicas_ while a dial below is awaited.
  std::string why = replicasWhy_;
  const std::vector<std::string> candidates = replicaCandidates();
  for (size_t k = 0; k < candidates.size(); ++k) {
    // Starts at spread_ and wraps round: with spread 4 and three candidates the order is 1, 2, 0.
    const std::string& addr = candidates[(static_cast<size_t>(spread_) + k) % candidates.size()];
    auto conn = co_await dialReplica(addr);
    if (conn) {
      noteSubscriberNode(true, "");
      co_return conn;
    }
    // A refusal (the user unknown on the replica, ...) is Redis's answer, not a missing replica;
    // a master switch meanwhile makes the list stale.
    const ErrorKind kind = conn.error().kind;
    if (kind == ErrorKind::Closed || kind == ErrorKind::ServerReply || masterAddr_ != *master) {
      co_return conn.error();
    }
    WriteStderrLine(fmt::format("redis: replica {} of master={} cannot be reached: {}", addr,
                                text::Quote(opt_.masterName), conn.error().message));
    shunned_[addr] = std::chrono::steady_clock::now() + kShunReplica;
  }
  // Healthy replicas exist but were each shunned or failed just now; with an empty list the reason
  // from the lookup stands.
  if (!replicas_.empty()) why = fmt::format("none of the {} healthy could be reached", replicas_.size());
  noteSubscriberNode(false, why);
  co_return co_await dialMaster();
}

// The healthy replicas of the last lookup less the ones that could not be reached of late.
std::vector<std::string> Resolver::replicaCandidates() {
  const auto now = std::chrono::steady_clock::now();
  // Expired entries go first, so that being in the map at all means the replica is still shunned.
  std::erase_if(shunned_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<std::string> out;
  for (const auto& addr : replicas_) {
    if (!shunned_.contains(addr)) out.push_back(addr);
  }
  return out;
}

void Resolver::noteSubscriberNode(bool onReplica, const std::string& why) const {
  const SubscriberNode node = onReplica ? SubscriberNode::Replicas : SubscriberNode::Master;
  // The exchange reads and writes in one step, so when several executors see the same change only
  // one reports it. It also comes first in the condition, so the state is recorded even without a
  // notice callback.
  if (lastSubscriberNode.exchange(node) == node || !opt_.notice) return;
  if (onReplica) {
    opt_.notice(fmt::format("Subscriptions go to replicas of master {}", text::Quote(opt_.masterName)));
  } else {
    opt_.notice(fmt::format("Subscriptions go to the master {}: no healthy replica ({})",
                            text::Quote(opt_.masterName), why));
  }
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Resolver::dialReplica(const std::string& addr) {
  if (closed_) co_return ClosedError();
  auto conn = std::make_shared<Conn>(ex_, addr);
  // Set before the first co_await, so that a switch during the connect already finds this
  // connection and closes it.
  conn->toReplica = true;
  track(conn);
  auto st = co_await conn->connect(opt_.masterConnectTimeout, opt_.keepAlive);
  if (st) st = co_await prepareNode(*conn);
  if (!st) co_return st.error();
  // A close or a master switch may have come during the awaits above, leaving a connection that
  // must not be handed out.
  if (closed_ || !conn->isOpen()) {
    conn->close();
    if (closed_) co_return ClosedError();
    co_return Error{"dial tcp " + addr + ": closed at a master switch", ErrorKind::ConnectionLost};
  }
  co_return conn;
}

// Once a second until one dial succeeds; meanwhile every dial fails at once.
asio::awaitable<void> Resolver::backgroundDial(std::shared_ptr<Resolver> self) {
  while (!self->closed_) {
    auto conn = co_await self->dialOnce();
    if (conn) {
      (*conn)->close();
      // The probe only shows that the master can be reached: it was never authenticated, so it is
      // closed, and the zeroed counter lets dialMaster dial for itself again.
      self->dialErrors_ = 0;
      break;
    }
    // Callers turned away meanwhile get this error, so it follows the latest attempt.
    self->lastDialError_ = conn.error();
    co_await timing::SleepFor(std::chrono::seconds(1));
  }
  // Cleared on the way out, so that a later run of failures can start a new background dial.
  self->backgroundDialing_ = false;
}

// Master lookup plus TCP connect.
asio::awaitable<Result<std::shared_ptr<Conn>>> Resolver::dialOnce() {
  auto addr = co_await masterAddr();
  if (!addr) co_return addr.error();
  if (closed_) co_return ClosedError();
  // Closes connections to a former master before the new one is made, even if no switch notice
  // arrived.
  switchMaster(*addr);
  auto conn = std::make_shared<Conn>(ex_, *addr);
  conn->toMaster = true;
  track(conn);
  auto st = co_await conn->connect(opt_.masterConnectTimeout, opt_.keepAlive);
  if (!st) co_return st.error();
  if (closed_ || !conn->isOpen()) {
    conn->close();
    if (closed_) co_return ClosedError();
    co_return Error{"dial tcp " + *addr + ": closed at a master switch", ErrorKind::ConnectionLost};
  }
  GlobalStats().masterDials.fetch_add(1, std::memory_order_relaxed);
  co_return conn;
}

asio::awaitable<Result<std::string>> Resolver::masterAddr() {
  // A loop, not a single wait: after a lookup that left no answer several waiters may wake, the
  // first to run takes the lookup, and the others must wait again.
  while (lookupBusy_) {
    Waiter waiter(ex_);
    lookupWaiters_.push(waiter);
    const bool woken = co_await waiter.waitForever();
    if (closed_) co_return ClosedError();
    if (!woken) co_return Error{"redis: master lookup cancelled", ErrorKind::Closed};
    if (lookupResult_) co_return *lookupResult_;
    // The caller that looked up went away without an answer: look up here.
  }
  if (closed_) co_return ClosedError();
  // The guard clears the old result and marks the lookup busy. The new result is stored before the
  // guard is destroyed at co_return, so the callers it wakes find it.
  LookupGuard guard(shared_from_this());
  auto result = co_await lookupMaster();
  lookupResult_ = result;
  co_return result;
}

asio::awaitable<Status> Resolver::authSentinel(Conn& conn) {
  if (opt_.sentinelPassword.empty()) co_return Status::Ok();
  co_return co_await authenticate(conn, "", opt_.sentinelPassword, opt_);
}

// Asks the Sentinel already in use first, and walks the whole list only when that one fails.
asio::awaitable<Result<std::string>> Resolver::lookupMaster() {
  if (sentinelConn_) {
    // Held here: a close of the resolver meanwhile (the last client of its machinery gone, while
    // a background dial asks) drops the member, and the read under way would outlive the Conn.
    auto conn = sentinelConn_;
    auto addr = co_await askMaster(*conn);
    // sentinelConn_ is tested again because a close during askMaster may have reset it.
    if (addr && opt_.subscribeReplicas && sentinelConn_) co_await askReplicas(sentinelConn_);
    if (addr) co_return addr;
    WriteStderrLine(fmt::format("redis: sentinel: get-master-addr-by-name master={} on {} failed: {}",
                                text::Quote(opt_.masterName), sentinelAddr_, addr.error().message));
    dropSentinel();
  }
  for (size_t i = 0; i < sentinels_.size(); ++i) {
    if (closed_) co_return ClosedError();
    // A copy, because the swap below changes what sentinels_[i] holds and discoverSentinels may
    // reallocate the vector.
    std::string sentinelAddr = sentinels_[i];
    auto conn = std::make_shared<Conn>(ex_, sentinelAddr);
    track(conn);
    Result<std::string> addr = Error{};
    auto st = co_await conn->connect(opt_.sentinelConnectTimeout, opt_.keepAlive);
    if (st) {
      GlobalStats().sentinelDials.fetch_add(1, std::memory_order_relaxed);
      st = co_await authSentinel(*conn);
    }
    if (st) {
      addr = co_await askMaster(*conn);
    } else {
      addr = st.error();
    }
    if (!addr) {
      conn->close();
      WriteStderrLine(fmt::format("redis: sentinel: {} does not answer for master={}: {}", sentinelAddr,
                                  text::Quote(opt_.masterName), addr.error().message));
      continue;
    }
    if (closed_) {
      conn->close();
      co_return ClosedError();
    }
    // Asked before the address is returned, so that dialSubscriber finds a replica list from the
    // same lookup.
    if (opt_.subscribeReplicas) co_await askReplicas(conn);
    // The Sentinel that answered moves to the front for the next walk: if B answers in A, B, C,
    // the list becomes B, A, C.
    std::swap(sentinels_[0], sentinels_[i]);
    co_await useSentinel(std::move(conn), sentinelAddr);
    co_return addr;
  }
  co_return Error{std::string(kAllSentinelsDown), ErrorKind::ConnectionLost};
}

asio::awaitable<Result<std::string>> Resolver::askMaster(Conn& conn) {
  std::vector<std::string> args{"SENTINEL", "get-master-addr-by-name", opt_.masterName};
  Command cmd(args);
  auto reply = co_await conn.roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
  if (!reply) co_return reply.error();
  if (reply->type == Reply::Type::Error) co_return Error{reply->str, ErrorKind::ServerReply};
  // Nil is Sentinel's answer for a master name it doesn't know; as an error it makes lookupMaster
  // go on to the next Sentinel.
  if (reply->type == Reply::Type::Nil) co_return Error{"redis: nil", ErrorKind::ServerReply};
  if (reply->type != Reply::Type::Array || reply->elements.size() != 2) {
    co_return Error{"redis: unexpected reply to get-master-addr-by-name", ErrorKind::ServerReply};
  }
  co_return JoinAddr(reply->elements[0].str, reply->elements[1].str);
}

// Takes the connection by value, so that it outlives a dropSentinel during the round trip. A
// failure isn't returned: it empties the list and leaves the reason, and subscriptions then go to
// the master.
asio::awaitable<void> Resolver::askReplicas(std::shared_ptr<Conn> conn) {
  std::vector<std::string> args{"SENTINEL", "replicas", opt_.masterName};
  Command cmd(args);
  auto reply = co_await conn->roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
  // Cleared only after the reply, so that other coroutines keep the former list while this one
  // waits.
  replicas_.clear();
  if (!reply || reply->type == Reply::Type::Error) {
    replicasWhy_ = "SENTINEL replicas: " + (reply ? reply->str : reply.error().message);
    co_return;
  }
  replicas_ = HealthyReplicas(*reply, replicasWhy_);
}

asio::awaitable<void> Resolver::useSentinel(std::shared_ptr<Conn> conn, std::string addr) {
  dropSentinel();
  sentinelConn_ = std::move(conn);
  sentinelAddr_ = addr;
  // The number identifies this choice of Sentinel; a later useSentinel or dropSentinel moves the
  // counter on and makes it stale.
  uint64_t gen = ++sentinelGen_;
  co_await discoverSentinels();
  // The Sentinel may have been replaced or the resolver closed while discoverSentinels waited; a
  // watch started then would have nothing to follow.
  if (gen == sentinelGen_ && !closed_) {
    asio::co_spawn(ex_, watchSwitches(shared_from_this(), gen, addr), asio::detached);
  }
}

void Resolver::dropSentinel() {
  // Moved on before the closes, so that a watch whose read ends because of them finds its number
  // stale and quits instead of reconnecting.
  ++sentinelGen_;
  if (sentinelConn_) sentinelConn_->close();
  if (watchConn_) watchConn_->close();
  sentinelConn_.reset();
  watchConn_.reset();
}

asio::awaitable<void> Resolver::discoverSentinels() {
  std::vector<std::string> args{"SENTINEL", "sentinels", opt_.masterName};
  Command cmd(args);
  auto conn = sentinelConn_;
  auto reply = co_await conn->roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
  // Discovery is optional: without a usable list the known Sentinels go on being used.
  if (!reply || reply->type != Reply::Type::Array) co_return;
  for (const auto& entry : reply->elements) {
    std::string ip, port;
    for (size_t k = 0; k + 1 < entry.elements.size(); k += 2) {
      if (entry.elements[k].str == "ip") ip = entry.elements[k + 1].str;
      if (entry.elements[k].str == "port") port = entry.elements[k + 1].str;
    }
    if (ip.empty() || port.empty()) continue;
    std::string addr = JoinAddr(ip, port);
    // New addresses are appended, so those known before keep their place in the walk.
    if (std::find(sentinels_.begin(), sentinels_.end(), addr) != sentinels_.end()) continue;
    sentinels_.push_back(addr);
    WriteStderrLine(fmt::format("redis: sentinel: discovered new sentinel={} for master={}",
                                text::Quote(addr), text::Quote(opt_.masterName)));
  }
}

// "+switch-master" on the Sentinel that answered, for as long as it stays the one in use.
asio::awaitable<void> Resolver::watchSwitches(std::shared_ptr<Resolver> self, uint64_t gen,
                                              std::string addr) {
  const Options& opt = self->opt_;
  while (!self->closed_ && gen == self->sentinelGen_) {
    auto conn = std::make_shared<Conn>(self->ex_, addr);
    // Kept in the member so that dropSentinel can close a connection this coroutine is still
    // waiting on.
    self->watchConn_ = conn;
    self->track(conn);
    auto st = co_await conn->connect(opt.sentinelConnectTimeout, opt.keepAlive);
    if (st) {
      GlobalStats().sentinelDials.fetch_add(1, std::memory_order_relaxed);
      st = co_await self->authSentinel(*conn);
    }
    if (st) {
      std::vector<std::string> args{"SUBSCRIBE", "+switch-master"};
      Command cmd(args);
      st = co_await conn->write(cmd.bytes(), opt.writeTimeout);
    }
    while (st) {
      auto reply = co_await conn->read(std::chrono::milliseconds(0));
      if (!reply) {
        st = reply.error();
        break;
      }
      auto msg = ToMessage(std::move(*reply));
      if (msg && msg->kind == Message::Kind::Message) self->onSwitchNotice(msg->payload);
    }
    conn->close();
    // Tells a deliberate end from a failure: after a close or a change of Sentinel nothing is
    // logged and no reconnect is tried. Past this point st holds an error, since the read loop
    // ends only on one.
    if (self->closed_ || gen != self->sentinelGen_) break;
    WriteStderrLine(fmt::format("redis: sentinel: +switch-master subscription on {} failed: {}", addr,
                                st.error().message));
    co_await timing::SleepFor(std::chrono::seconds(1));
  }
}

void Resolver::onSwitchNotice(std::string_view payload) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos <= payload.size()) {
    size_t sp = payload.find(' ', pos);
    if (sp == std::string_view::npos) sp = payload.size();
    words.push_back(payload.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // A Sentinel can watch several masters, so notices about others are dropped without a log line.
  if (words.empty() || words[0] != opt_.masterName) return;
  if (words.size() < 5) {
    WriteStderrLine(fmt::format("redis: sentinel: invalid +switch-master message: {}", text::Quote(payload)));
    return;
  }
  // The payload is the name, the old host and port, then the new host and port: "main a 1 b 2"
  // gives words[3] = "b" and words[4] = "2".
  switchMaster(JoinAddr(words[3], words[4]));
}

// Lookups and switch notices both end up here, often with the same address, so an unchanged one
// does nothing. The first address learnt is not counted as a switch.
void Resolver::switchMaster(const std::string& addr) {
  if (addr == masterAddr_) return;
  if (!masterAddr_.empty()) {
    GlobalStats().masterSwitches.fetch_add(1, std::memory_order_relaxed);
    ++masterMoves_;
  }
  masterAddr_ = addr;
  WriteStderrLine(fmt::format("redis: sentinel: new master {} addr={}", text::Quote(opt_.masterName), addr));
  for (auto& weak : tracked_) {
    auto conn = weak.lock();
    // Master connections go only if their address differs, replica connections at any change,
    // since their place under the new master is unknown. The Sentinel connections made here are
    // given neither flag and stay open.
    if (!conn || !((conn->toMaster && conn->addr() != addr) || conn->toReplica)) continue;
    // A master connection marked to drain is told that it is superseded instead of being closed
    // under its user.
    if (conn->toMaster && conn->drainAtSwitch) {
      conn->supersede();
    } else {
      conn->close();
    }
  }
}

}  // namespace realtime::redis
