#pragma once
// Shared pattern subscriptions (redis.shared_subscriptions): one subscription per distinct
// pattern for the whole process, made by the pattern's first view and closed by its last one's
// leave, each message checked and framed once for all of the pattern's views. A lost
// subscription ends every view of its pattern with 1011.
//
// Also the live views' outgoing queue, used in both subscription modes (SendQueue).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/websocket/session.hpp"

namespace realtime::websocket {

class SharedView;

// `queueBytes` (ws.send_queue_bytes) bounds every live view's SendQueue, in both modes.
void ConfigureShared(bool enabled, int64_t queueBytes);  // once, before any connection
bool SharedEnabled();
// Joins the pattern's subscription (the first view makes it) and waits until it is confirmed or
// has failed; from the join on, the view queues every event of the pattern. The view is one of
// the session's shared views from here on.
boost::asio::awaitable<std::shared_ptr<SharedView>> JoinShared(std::shared_ptr<Session> session,
                                                               std::string pattern);
// After the snapshot: the view writes what queued and then every event as it comes; a view whose
// subscription failed meanwhile ends as a lost live view.
void StartShared(const std::shared_ptr<SharedView>& view);
// The clean-up's part: the view stops receiving; the pattern's last view closes its subscription.
void LeaveShared(const std::shared_ptr<SharedView>& view);

// One live view's outgoing queue. Its subscription is read as fast as Redis delivers, whatever
// the client does: what the client has not taken yet waits here, not in Redis's output buffer,
// which the whole platform shares. Batches of whole frames (built once, maybe shared with other
// views) wait until the connection takes them; all that waits goes out in one gathered write.
// The bound is on the bytes waiting behind the oldest batch not yet written, so that a queue
// with nothing waiting takes a batch of any size; past it the view ends (logged, 1011, cause
// queue_overflow). Until Start it only collects, while the snapshot goes out. On the
// connection's executor only.
class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  using Frames = wsproto::Connection::SharedFrames;
  struct Batch {
    Frames frames;
    size_t count = 0;  // messages in `frames`
  };

  SendQueue(std::shared_ptr<Session> session, std::string pattern)
      : session_(std::move(session)), pattern_(std::move(pattern)) {}

  // Takes `batch`, or ends the view when the batch would pass the bound. False once ended.
  bool Push(const Batch& batch);
  // What queued goes out, and everything pushed later as it comes.
  void Start();
  // Drops what waits; later pushes are ignored.
  void End();
  // Hands what waits to the connection at once, ahead of a close frame asked for next, and ends.
  void Flush();
  bool Started() const { return live_; }
  bool Ended() const { return ended_; }

 private:
  void write();
  void written(const Status& st);
  // The oldest batch not yet written: the first of the write under way, else the first queued.
  size_t headBytes() const {
    if (writing_) return writingHeadBytes_;
    return queue_.empty() ? 0 : queue_.front().frames->size();
  }

  const std::shared_ptr<Session> session_;
  const std::string pattern_;
  std::vector<Batch> queue_;  // not yet handed to the connection
  size_t queuedBytes_ = 0;    // queued plus being written
  size_t writingCount_ = 0;   // messages and bytes of the write under way
  size_t writingBytes_ = 0;
  size_t writingHeadBytes_ = 0;
  bool live_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

// What one read of a subscription brought: `first` and whatever the subscription already holds
// (TryReceive), up to a batch's bounds, checked, repaired and framed; `ended` (with the reason)
// when the subscription ended among them ("Unsubscribe" is logged).
struct FramedRead {
  SendQueue::Batch batch;
  std::optional<std::string> ended;
};
FramedRead FrameRead(redis::Message first, redis::Subscription& sub, bool punsubscribeEndsView);

}  // namespace realtime::websocket
