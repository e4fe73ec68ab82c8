// Shared pattern subscriptions: one Redis subscription per distinct pattern for the whole
// process, whose messages are checked and framed once and then handed, by reference, to every
// live view of the pattern on the views' own executors.
//
// Who touches what:
// - the hub's map and each channel's list of groups and state: under the hub's mutex;
// - a channel's subscription and reader: on the channel's executor (its first view's);
// - a group (the views of one pattern on one executor) and its views: on that executor only.
// Batches, the up notice and the loss reach a group by posts to its executor, so each group sees
// them in the order the reader sent them.
#include "src/websocket/shared_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/base/exception_text.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/redis_control.hpp"
#include "src/websocket/live_event.hpp"
#include "src/websocket/task_failure.hpp"

namespace realtime::websocket {

namespace {

// What one read from Redis brought, up to these bounds, goes out as one batch.
constexpr size_t kBatchMessages = 256;
constexpr size_t kBatchBytes = 256 * 1024;

struct Options {
  bool enabled = false;
  size_t queueBytes = size_t(4) << 20;
};
Options options;

using Batch = SendQueue::Batch;

enum class State { Subscribing, Up, Lost };

struct Channel;

}  // namespace

// The views of one pattern on one executor.
struct SharedGroup {
  SharedGroup(asio::any_io_executor ex, std::shared_ptr<Channel> ch, State s)
      : executor(std::move(ex)), channel(std::move(ch)), state(s), changed(executor) {
    changed.expires_at(std::chrono::steady_clock::time_point::max());
  }
  const asio::any_io_executor executor;
  const std::shared_ptr<Channel> channel;
  // On the executor.
  std::vector<std::shared_ptr<SharedView>> views;
  State state;
  std::string lostError;
  asio::steady_timer changed;  // cancelled when the state leaves Subscribing

  void deliver(const Batch& batch);
  void setUp();
  void setLost(const std::string& error);
};

// One live view: its place in its group and its bounded queue.
class SharedView {
 public:
  SharedView(std::shared_ptr<Session> s, std::string p, std::shared_ptr<SharedGroup> g)
      : session(std::move(s)),
        pattern(std::move(p)),
        group(std::move(g)),
        queue(std::make_shared<SendQueue>(session, pattern)) {}

  void push(const Batch& batch) { queue->Push(batch); }
  // After the snapshot: what queued meanwhile goes out, and so does everything after it.
  void goLive();
  void lose(const std::string& error);

  const std::shared_ptr<Session> session;
  const std::string pattern;
  std::shared_ptr<SharedGroup> group;  // null once it left
  size_t index = 0;                    // in group->views
  const std::shared_ptr<SendQueue> queue;
};

namespace {

struct Channel {
  Channel(std::string p, asio::any_io_executor ex)
      : pattern(std::move(p)), executor(ex), client(services::CreateFailOverClient(ex)) {}
  const std::string pattern;
  const asio::any_io_executor executor;
  const std::shared_ptr<redis::Client> client;  // its subscription is the channel's
  // Under the hub's mutex.
  std::vector<std::shared_ptr<SharedGroup>> groups;
  State state = State::Subscribing;
  bool closing = false;  // the last view left: the reader ends without a word
};

class Hub {
 public:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
};

Hub& hub() {
  static Hub* h = new Hub;  // never destroyed: worker threads use it until the process ends
  return *h;
}

// Under the hub's mutex: the next view of the pattern makes a new channel.
void unmapLocked(const std::shared_ptr<Channel>& ch) {
  auto it = hub().channels.find(ch->pattern);
  if (it != hub().channels.end() && it->second == ch) hub().channels.erase(it);
}

// Runs `update` on the channel under the hub's mutex and, unless it says no, posts `event` to
// every group the channel has at that moment; each group sees the events in the order sent.
template <class Update, class Event>
void tellGroups(const std::shared_ptr<Channel>& ch, Update update, Event event) {
  std::vector<std::shared_ptr<SharedGroup>> groups;
  {
    std::lock_guard lock(hub().mu);
    if (!update(*ch)) return;
    groups = ch->groups;
  }
  for (auto& g : groups) asio::post(g->executor, [g, event] { event(*g); });
}

// The end of the channel's subscription: every group learns it.
void lose(const std::shared_ptr<Channel>& ch, const std::string& error) {
  tellGroups(
      ch,
      [&](Channel& c) {
        if (c.closing) return false;
        unmapLocked(ch);
        c.state = State::Lost;
        return true;
      },
      [error](SharedGroup& g) { g.setLost(error); });
}

asio::awaitable<void> readChannel(std::shared_ptr<Channel> ch) {
  std::vector<std::string> patterns{ch->pattern};
  auto sub = co_await ch->client->PSubscribe(std::move(patterns));
  auto closing = [&] {
    std::lock_guard lock(hub().mu);
    return ch->closing;
  };
  bool confirmed = false;
  for (;;) {
    auto item = co_await sub->Receive();
    if (!item) {
      if (!closing()) lose(ch, item.error().message);
      break;
    }
    if (!confirmed) {
      // The confirmation comes first; from here on every view of the pattern gets every event.
      confirmed = true;
      tellGroups(
          ch,
          [](Channel& c) {
            c.state = State::Up;
            return true;
          },
          [](SharedGroup& g) { g.setUp(); });
    }
    FramedRead framed = FrameRead(std::move(*item), *sub, /*punsubscribeEndsView=*/true);
    if (framed.batch.count > 0) {
      tellGroups(
          ch, [](Channel&) { return true; },
          [batch = std::move(framed.batch)](SharedGroup& g) { g.deliver(batch); });
    }
    if (framed.ended) {
      lose(ch, *framed.ended);
      break;
    }
  }
  sub->Close();
  (void)ch->client->Close();
}

}  // namespace

// Ending a view only asks for its connection's close: it leaves its group in the connection's
// clean-up, which runs later on this executor, so the group's views stay as they are while these
// loops run.
void SharedGroup::deliver(const Batch& batch) {
  for (size_t i = 0; i < views.size(); ++i) views[i]->push(batch);
}

void SharedGroup::setUp() {
  if (state != State::Subscribing) return;
  state = State::Up;
  changed.cancel();
}

void SharedGroup::setLost(const std::string& error) {
  if (state == State::Lost) return;
  state = State::Lost;
  lostError = error;
  changed.cancel();
  for (auto& v : views) v->lose(error);
}

void SharedView::goLive() {
  if (queue->Ended() || queue->Started()) return;
  metrics::LiveViewStarted();
  queue->Start();
}

void SharedView::lose(const std::string& error) {
  if (queue->Ended()) return;
  queue->End();
  log::Errorf("Error receiving message from Redis: {}", error);
  session->close->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait);
}

bool SendQueue::Push(const Batch& batch) {
  if (ended_) return false;
  const size_t bytes = batch.frames->size();
  // A queue with nothing to send takes any batch, however large (a large event reaches the views
  // that keep up); the bound is on what waits behind the oldest batch not yet written.
  if (queuedBytes_ > 0 && queuedBytes_ - headBytes() + bytes > options.queueBytes) {
    End();
    auto& close = *session_->close;
    if (close.Request(kCloseInternalError, CloseCause::QueueOverflow, kCloseAnswerWait)) {
      log::Infof("Live view ({}) of {} ended: more than {} bytes waiting to be sent (ws.send_queue_bytes)",
                 pattern_, session_->address, options.queueBytes);
    }
    return false;
  }
  queuedBytes_ += bytes;
  queue_.push_back(batch);
  if (live_ && !writing_) write();
  return true;
}

void SendQueue::Start() {
  if (ended_ || live_) return;
  live_ = true;
  if (!queue_.empty() && !writing_) write();
}

void SendQueue::End() {
  ended_ = true;
  std::vector<Batch>().swap(queue_);
}

void SendQueue::Flush() {
  if (live_ && !ended_ && !queue_.empty()) {
    std::vector<Frames> frames;
    frames.reserve(queue_.size());
    size_t count = 0;
    for (auto& b : queue_) {
      count += b.count;
      frames.push_back(std::move(b.frames));
    }
    // Nobody waits for these: the view ends here, and the connection with it.
    session_->conn->WriteShared(std::move(frames), [count](Status st) {
      if (st) metrics::MessagesDelivered(count);
    });
  }
  End();
}

void SendQueue::write() {
  std::vector<Frames> frames;
  frames.reserve(queue_.size());
  size_t count = 0, bytes = 0;
  for (auto& b : queue_) {
    count += b.count;
    bytes += b.frames->size();
    frames.push_back(std::move(b.frames));
  }
  queue_.clear();
  writing_ = true;
  writingCount_ = count;
  writingBytes_ = bytes;
  writingHeadBytes_ = frames.empty() ? 0 : frames.front()->size();
  // Only the queue is captured: the completion fits in the function object, with no allocation.
  session_->conn->WriteShared(std::move(frames),
                              [self = shared_from_this()](Status st) { self->written(st); });
}

void SendQueue::written(const Status& st) {
  const size_t count = writingCount_;
  writing_ = false;
  queuedBytes_ -= writingBytes_;
  if (ended_) return;
  if (!st) {
    End();
    auto& close = *session_->close;
    if (close.Request(kCloseInternalError, CloseCause::WriteFailed, std::chrono::seconds(0))) {
      log::Infof("Live view ({}) of {} ended: writing to the client failed: {}", pattern_, session_->address,
                 st.error().message);
    }
    return;
  }
  metrics::MessagesDelivered(count);
  if (queue_.empty()) {
    if (queue_.capacity() > 4) std::vector<Batch>().swap(queue_);
    return;
  }
  write();
}

FramedRead FrameRead(redis::Message first, redis::Subscription& sub, bool punsubscribeEndsView) {
  FramedRead out;
  auto frames = std::make_shared<std::string>();
  for (std::optional<redis::Message> msg(std::move(first)); msg; msg = sub.TryReceive()) {
    const LiveEvent event = CheckLiveEvent(*msg, punsubscribeEndsView);
    if (event == LiveEvent::EndsView) {
      log::Info("Unsubscribe");
      out.ended = "redis: the pattern was unsubscribed";
      break;
    }
    if (event == LiveEvent::Skip) continue;
    wsproto::AppendTextFrame(*frames, msg->payload);
    if (++out.batch.count >= kBatchMessages || frames->size() >= kBatchBytes) break;
  }
  if (out.batch.count > 0) out.batch.frames = std::move(frames);
  return out;
}

void ConfigureShared(bool enabled, int64_t queueBytes) {
  options.enabled = enabled;
  if (queueBytes > 0) options.queueBytes = size_t(queueBytes);
}

bool SharedEnabled() { return options.enabled; }

asio::awaitable<std::shared_ptr<SharedView>> JoinShared(std::shared_ptr<Session> session,
                                                        std::string pattern) {
  auto ex = session->conn->get_executor();
  std::shared_ptr<Channel> started;
  std::shared_ptr<SharedGroup> group;
  {
    std::lock_guard lock(hub().mu);
    auto& ch = hub().channels[pattern];
    if (!ch) started = ch = std::make_shared<Channel>(pattern, ex);
    for (auto& g : ch->groups) {
      if (g->executor == ex) group = g;
    }
    if (!group) {
      group = std::make_shared<SharedGroup>(ex, ch, ch->state);
      ch->groups.push_back(group);
    }
  }
  // Nothing runs on this executor between the group's registration above and here, so the
  // view misses no batch that reaches the group.
  auto view = std::make_shared<SharedView>(session, pattern, group);
  view->index = group->views.size();
  group->views.push_back(view);
  session->sharedViews.push_back(view);
  if (started) {
    // A reader that fails ends its views like a lost subscription: none may wait for ever.
    asio::co_spawn(started->executor, readChannel(started), [started](std::exception_ptr e) {
      if (!e) return;
      logTaskFailure("Shared subscription reader", e);
      lose(started, "redis: subscription reader failed: " + text::ExceptionText(e));
      (void)started->client->Close();
    });
  }
  // The subscription's own time limits (dial, confirmation) bound this wait.
  while (group->state == State::Subscribing && view->group) {
    (void)co_await group->changed.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return view;
}

void StartShared(const std::shared_ptr<SharedView>& view) {
  if (!view->group) return;
  if (view->group->state == State::Lost) return view->lose(view->group->lostError);
  view->goLive();
}

void LeaveShared(const std::shared_ptr<SharedView>& view) {
  auto group = std::move(view->group);
  if (!group) return;
  if (view->queue->Started()) metrics::LiveViewEnded();
  view->queue->End();
  // Swap-and-pop: order among the views of a group does not matter.
  auto& views = group->views;
  const size_t i = view->index;
  if (i < views.size() && views[i] == view) {
    views[i] = std::move(views.back());
    views[i]->index = i;
    views.pop_back();
  }
  if (!views.empty()) return;
  std::shared_ptr<Channel> closed;
  {
    std::lock_guard lock(hub().mu);
    auto& ch = group->channel;
    std::erase(ch->groups, group);
    if (ch->groups.empty() && !ch->closing) {
      ch->closing = true;
      unmapLocked(ch);
      closed = ch;
    }
  }
  // The last view of the pattern: closing the client ends the reader and its subscription.
  if (closed) asio::post(closed->executor, [closed] { (void)closed->client->Close(); });
  group->changed.cancel();
}

}  // namespace realtime::websocket
