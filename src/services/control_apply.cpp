#include "src/services/control_apply.hpp"

#include <string>

#include "src/log/log.hpp"
#include "src/services/fence.hpp"
#include "src/services/redis_control.hpp"

namespace realtime::services {

namespace asio = boost::asio;

void changeStoredRecord(EventData& data, const EventData& eventData) {
  if (eventData.Event == "UpdateCLID") {
    data.Party = eventData.Party;
  } else {
    data.Event = eventData.Event;
  }
}

asio::awaitable<bool> applyEvent(const redis::Message& msg, redis::Client& redisClient,
                                 const std::function<bool()>& mayWrite, std::optional<Error>* failure) {
  auto allowed = [&] { return !mayWrite || mayWrite(); };
  auto note = [&](const Status& st) {
    if (!st && failure && !*failure) *failure = st.error();
  };
  const std::string& channel = msg.channel;
  const std::string& payload = msg.payload;

  auto eventData = DecodeEventData(payload);
  if (!eventData) {
    log::Errorf("Error: {}", eventData.error().message);
    co_return true;
  }
  const std::string& event = eventData->Event;
  if (!allowed()) co_return false;

  // A lost change ends with the key's expiry, so the results of DEL and SETEX are not logged. A
  // write that the lease's fence refused means the lease is gone and the event is not done; only
  // a caller that asks for `failure` (the re-application after a master move) acts on the others.
  auto written = [&](const Status& st) {
    if (IsFenceRefusal(st)) return false;
    note(st);
    return true;
  };
  if (event == "Terminated") {
    log::Debugf("[DEL] {}", channel);
    co_return written(co_await redisClient.Del(channel));
  }
  if (event == "Trying") {
    log::Debugf("[SETEX] {}\n{}", channel, payload);
    co_return written(co_await redisClient.SetEx(channel, kCallStateExpirySeconds, payload));
  }

  auto stored = co_await redisClient.Get(channel);
  if (!stored) {
    log::Errorf("Error converting result to string: {}", stored.error().message);
    note(stored.error());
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
  co_return written(co_await redisClient.SetEx(channel, kCallStateExpirySeconds, EncodeEventData(*data)));
}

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

asio::awaitable<void> updateCurrentCallsStatus(const redis::Message& msg, redis::Client& redisClient) {
  co_await applyEvent(msg, redisClient, {});
}

}  // namespace realtime::services
