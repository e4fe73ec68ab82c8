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

  // A lost change ends with the key's expiry, so the results of DEL and SETEX are not looked at,
  // but for a write that the lease's fence refused: the lease is gone and the event is not done.
  if (event == "Terminated") {
    log::Debugf("[DEL] {}", channel);
    co_return !IsFenceRefusal(co_await redisClient.Del(channel));
  }
  if (event == "Trying") {
    log::Debugf("[SETEX] {}\n{}", channel, payload);
    co_return !IsFenceRefusal(co_await redisClient.SetEx(channel, kCallStateExpirySeconds, payload));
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
  co_return !IsFenceRefusal(
      co_await redisClient.SetEx(channel, kCallStateExpirySeconds, EncodeEventData(*data)));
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
