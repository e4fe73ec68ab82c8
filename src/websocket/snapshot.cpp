#include "src/websocket/snapshot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/wsproto/frame.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"

namespace realtime::websocket {

namespace {
constexpr size_t kSnapshotBatchBytes = 256 * 1024;
constexpr size_t kHeaderRoom = 10;  // the longest frame header
constexpr size_t kBlockBytes = 256 * 1024;

// The key names of KEYS's reply, in blocks that never move, so that the names stay views.
class KeyNames final : public redis::ItemSink {
 public:
  void Item(std::optional<std::string_view> value) override {
    if (!value) return;  // KEYS gives names only
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < value->size()) {
      blocks_.emplace_back().reserve(std::max(value->size(), kBlockBytes / 4));
    }
    std::string& block = blocks_.back();
    const size_t start = block.size();
    block.append(*value);
    names_.emplace_back(block.data() + start, value->size());
  }
  void Restart() override {
    blocks_.clear();
    names_.clear();
  }
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::vector<std::string> blocks_;
  std::vector<std::string_view> names_;
};

// The snapshot's messages, built as MGET's reply is parsed: each stored value is decoded while
// its bytes are still in cache (in place when its values need no escape, else into one reused
// record) and encoded at once as a whole text frame, behind room for its header, into blocks of
// a fixed size that are never moved or grown by copying. Only (Time, frame) entries are sorted.
// A call that ended (or a value that is not a record) since KEYS only loses its own message.
class Frames final : public redis::ItemSink {
 public:
  struct Entry {
    int64_t time;
    uint32_t block;
    uint32_t size;
    size_t offset;
  };
  void Item(std::optional<std::string_view> value) override {
    if (!value) {
      log::Warning("Unexpected type for item in itemStr");
      return;
    }
    // What re-encoding a value may need: the members it lacks, or escapes written another way.
    const size_t room = kHeaderRoom + 2 * value->size() + 512;
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < room) {
      blocks_.emplace_back().reserve(std::max(room, kBlockBytes));
    }
    std::string& out = blocks_.back();
    const size_t start = out.size();
    out.append(kHeaderRoom, '\0');
    int64_t time = 0;
    if (auto st = services::ReencodeEventData(*value, out, time, record_); !st) {
      out.resize(start);
      log::Errorf("Error unmarshalling JSON data: {}", st.error().message);
      return;
    }
    const size_t payload = out.size() - start - kHeaderRoom;
    const std::string header = wsproto::FrameHeader(wsproto::Opcode::Text, payload);
    const size_t offset = start + kHeaderRoom - header.size();
    std::memcpy(out.data() + offset, header.data(), header.size());
    order_.push_back(Entry{time, uint32_t(blocks_.size() - 1), uint32_t(header.size() + payload), offset});
  }

  void Restart() override {
    blocks_.clear();
    order_.clear();
  }

  std::vector<Entry>& order() { return order_; }
  std::string_view frame(const Entry& e) const {
    return std::string_view(blocks_[e.block]).substr(e.offset, e.size);
  }

 private:
  std::vector<std::string> blocks_;
  std::vector<Entry> order_;
  services::EventData record_;
};

// Frames written from their own buffers; resumes once they are written, or once the peer has
// hung up or the connection was closed (false). A client that does not read then holds nothing
// but its frames: the connection's task goes on to its clean-up.
boost::asio::awaitable<bool> writeWatched(wsproto::Connection& conn,
                                          std::vector<wsproto::Connection::SharedFrames> frames) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  struct Written {
    explicit Written(const asio::any_io_executor& ex)
        : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;  // expires once the write has ended
    bool done = false;
  };
  auto written = std::make_shared<Written>(conn.get_executor());
  conn.WriteShared(std::move(frames), [written](Status) {
    written->done = true;
    written->timer.expires_after(std::chrono::seconds(0));  // a wait that starts later ends at once
  });
  while (!written->done) {
    auto raced =
        co_await (written->timer.async_wait(asio::as_tuple(asio::use_awaitable)) || conn.WaitPeerGone());
    if (raced.index() == 1) co_return written->done;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, Session& session) {
  log::Infof("Sending current state ({})", mask);

  // Every snapshot that got its keys counts, an empty one too, timed to its last write.
  struct Recorder {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool keysRead = false;
    ~Recorder() {
      if (keysRead) metrics::SnapshotSent(std::chrono::steady_clock::now() - started);
    }
  } recorder;
  KeyNames keys;
  if (Status st = co_await client.KeysInto(mask, keys); !st) {
    log::Error(st.error().message);
    co_return;
  }
  recorder.keysRead = true;
  // Ended meanwhile (its live view passed its bound while Redis was busy, or it hung up): the
  // rest would only build what nobody reads.
  if (session.close->Requested()) co_return;
  if (keys.names().empty()) {  // an MGET without keys would only be refused by Redis
    log::Info("No call info found on redis");
    co_return;
  }
  Frames frames;
  frames.order().reserve(keys.names().size());
  if (Status st = co_await client.MGetInto(keys.names(), frames); !st) {
    log::Error(st.error().message);
    log::Info("No call info found on redis");
    co_return;
  }

  if (session.close->Requested()) co_return;
  auto& order = frames.order();
  auto sortByTimeCallable = [](const Frames::Entry& a, const Frames::Entry& b) { return a.time < b.time; };
  std::stable_sort(order.begin(), order.end(), sortByTimeCallable);

  // The frames in order, copied into write buffers of a bounded size: a send of a few large
  // buffers costs the kernel far less than one of as many small pieces as there are frames. All
  // are queued at once, so that the socket never waits for the next one to be filled.
  std::vector<wsproto::Connection::SharedFrames> buffers;
  for (size_t i = 0; i < order.size();) {
    auto buffer = std::make_shared<std::string>();
    buffer->reserve(kSnapshotBatchBytes + 4096);
    while (i < order.size() && buffer->size() < kSnapshotBatchBytes) buffer->append(frames.frame(order[i++]));
    buffers.push_back(std::move(buffer));
  }
  frames = Frames();
  // A failed write is ignored like any other: the read loop meets the failure.
  if (!co_await writeWatched(*session.conn, std::move(buffers)) && !session.close->Requested()) {
    log::Infof("Connection from {} gone during the snapshot", session.address);
    session.close->Request(kCloseNormal, CloseCause::ClientClose);
  }
}

}  // namespace realtime::websocket
