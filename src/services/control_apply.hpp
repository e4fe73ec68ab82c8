#pragma once
// The apply step of the control task: one received event applied to the call-state store.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "lib/redis/client.hpp"
#include "src/services/event_data.hpp"

namespace realtime::services {

// The change of an event other than "Trying" and "Terminated" to the stored record.
void changeStoredRecord(EventData& data, const EventData& eventData);

// updateCurrentCallsStatus, asking `mayWrite` (when set) before the read and before the write:
// false when it refused, or when the client's lease fence refused the write (fence.hpp), and
// then nothing was written. With `failure` set, it receives the error of a command that Redis did
// not carry out (the connection failed, or Redis refused it: READONLY, LOADING, ...); it is left
// empty when every command sent was accepted.
boost::asio::awaitable<bool> applyEvent(const redis::Message& msg, redis::Client& redisClient,
                                        const std::function<bool()>& mayWrite,
                                        std::optional<Error>* failure = nullptr);

}  // namespace realtime::services
