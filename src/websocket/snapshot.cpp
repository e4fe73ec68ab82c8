#include "src/websocket/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"

namespace realtime::websocket {

namespace {
constexpr size_t kSnapshotBatchBytes = 256 * 1024;
}  // namespace

boost::asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, wsproto::Connection& conn) {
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

}  // namespace realtime::websocket
