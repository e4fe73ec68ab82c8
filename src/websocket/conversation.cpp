// The conversation of one connection and its clean-up.
#include "src/websocket/conversation.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/exception_text.hpp"
#include "lib/base/time_format.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/criteria.hpp"
#include "src/services/redis_control.hpp"
#include "src/services/store_join.hpp"
#include "src/utils/auth.hpp"
#include "src/websocket/live_view.hpp"
#include "src/websocket/mask.hpp"
#include "src/websocket/session.hpp"
#include "src/websocket/shared_hub.hpp"
#include "src/websocket/snapshot.hpp"

namespace realtime::websocket {

namespace {

using asio::ip::tcp;

CloseCause readErrorCause(const Error& error) {
  switch (error.kind) {
    case ErrorKind::PeerClosed:
      return CloseCause::ClientClose;
    case ErrorKind::TooBig:
      return CloseCause::ReadLimit;
    default:
      return CloseCause::ReadError;
  }
}

// The session's Redis client, made by its first accepted credentials message.
std::shared_ptr<redis::Client> getRedisClientByConnection(Session& session) {
  // The client's sockets live on the connection's executor, like everything else of it.
  if (!session.redisPool) session.redisPool = services::CreateFailOverClient(session.conn->get_executor());
  return session.redisPool;
}

// After the snapshot: the events published before the view's subscription that the store may not
// hold yet (see services::WaitForStore). A client may get one of them twice, as it may get an
// event both in a snapshot and live; the order of each channel's events is kept. Handed to the
// connection ahead of the live view's first write, and not waited for: a client that does not
// read them is left to the live view's bound.
void sendCatchUp(Session& session, const std::string& registerChannel, std::vector<std::string> catchUp) {
  if (catchUp.empty()) return;
  const size_t count = catchUp.size();
  log::Debugf("Sending {} event(s) of ({}) published before the subscription that the store may not hold yet",
              count, registerChannel);
  auto frames = std::make_shared<std::string>();
  for (const auto& e : catchUp) wsproto::AppendTextFrame(*frames, e);
  std::vector<wsproto::Connection::SharedFrames> written{std::move(frames)};
  session.conn->WriteShared(std::move(written), [count](Status st) {
    if (st) metrics::MessagesDelivered(count);
  });
}

// "Subscribing", the live subscription (confirmed), the wait for the store to hold what was
// published before it, the snapshot, then the live view, which starts with whatever the
// subscription received meanwhile.
asio::awaitable<void> sendCurrentStateAndUpdate(std::shared_ptr<Session> session,
                                                std::string registerChannel) {
  auto& conn = *session->conn;
  (void)co_await conn.WriteText("Subscribing");  // a failed send is ignored
  auto client = getRedisClientByConnection(*session);

  if (SharedEnabled()) {
    // The same order with the pattern's one subscription, or the local index: joined (and
    // confirmed) first.
    auto view = co_await JoinShared(session, registerChannel);
    // A view matched in the process knows its point in the control stream: no marking PING.
    const auto at = LocalViewSeq(view);
    // g++ 12 frees the result of a co_await inside a conditional expression too early (a
    // use-after-free under ASan): statements only.
    std::vector<std::string> catchUp;
    if (at) {
      catchUp = co_await services::WaitForStoreAt(registerChannel, *at);
    } else {
      catchUp = co_await services::WaitForStore(registerChannel);
    }
    co_await sendCurrentState(*client, registerChannel, *session);
    if (session->close->Requested()) co_return;  // the clean-up lets go of the view
    sendCatchUp(*session, registerChannel, std::move(catchUp));
    StartShared(view);
    co_return;
  }

  // Subscribe before reading the store, so that no event falls between the snapshot and the
  // live view. From the confirmation on, the forwarding task reads the subscription and holds
  // what comes in the view's bounded queue until the snapshot is out: nothing waits in Redis.
  std::vector<std::string> patterns{registerChannel};
  auto subscription = co_await client->PSubscribe(std::move(patterns));
  Result<redis::Message> first = co_await subscription->Receive();
  auto view = BeginLiveView(client, registerChannel, session, std::move(subscription), std::move(first));
  auto catchUp = co_await services::WaitForStore(registerChannel);

  co_await sendCurrentState(*client, registerChannel, *session);
  if (session->close->Requested()) {  // the connection ends: no live view to start
    DropLiveView(view);
    co_return;
  }
  sendCatchUp(*session, registerChannel, std::move(catchUp));
  StartLiveView(view);
}

// A refused credentials message: "Challenge", then the connection ends with 1008.
asio::awaitable<void> refuse(Session& session, CloseCause cause) {
  (void)co_await session.conn->WriteText("Challenge");  // a failed send is ignored
  session.close->Request(kClosePolicyViolation, cause);
}

// Until the first text message the client has the auth timeout; a deadline that passes ends the
// wait for the message, whatever part of it has arrived.
asio::awaitable<std::optional<Result<wsproto::Message>>> readBefore(wsproto::Connection& conn,
                                                                    asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (conn.ReadMessage() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// One text message after the challenge: refused (false: the connection ends), or looked up and
// served with a live view. A coroutine of its own, so that an idle connection's read loop keeps
// none of its state.
asio::awaitable<bool> onCredentials(std::shared_ptr<Session> session, std::string data,
                                    const ConversationSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  auto& conn = *session->conn;
  auto& close = *session->close;
  if (log::Enabled(log::Level::Debug)) log::Debug("<< Received message: " + maskCredentials(data));

  utils::AuthData authData = utils::GetPayload(data);
  data.clear();
  auto token = utils::GetToken(authData.Auth);
  if (!token) {
    log::Errorf("Error reading token: {}", token.error().message);
    metrics::CredentialsRefused("token");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  auto claims = utils::Decode(*token);
  if (!claims) {
    log::Errorf("Error decoding token: {}", claims.error().message);
    metrics::CredentialsRefused("claims");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  if (claims->Roles.empty()) {
    log::Error("Error decoding token: token has no role");
    metrics::CredentialsRefused("no_role");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  // Checked before the lookup: a message past the cap would only cost the API a request.
  if (settings.maxSubscriptions && session->subscriptions >= *settings.maxSubscriptions) {
    log::Errorf(
        "Refused credentials from {}: the connection has {} subscriptions, the cap of ws.max_subscriptions",
        session->address, session->subscriptions);
    co_await refuse(*session, CloseCause::SubscriptionCap);
    co_return false;
  }
  // A client that leaves while the API is asked cancels the lookup; nobody reads meanwhile.
  auto lookup = co_await (
      services::GetActiveCallsFilter(authData.Auth, claims->Roles.front(), std::move(authData.Register)) ||
      conn.WaitPeerGone());
  if (lookup.index() == 1) {
    log::Infof("Connection from {} gone during the criteria lookup", session->address);
    close.Request(kCloseNormal, CloseCause::ClientClose);
    co_return false;
  }
  auto& registerChannel = std::get<0>(lookup);
  if (!registerChannel) {
    metrics::CredentialsRefused("lookup");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  if (close.Requested()) co_return false;  // evicted from the pending bound during the lookup
  ++session->subscriptions;
  session->pending.Release();
  co_await sendCurrentStateAndUpdate(session, std::move(*registerChannel));
  co_return !close.Requested();  // false e.g. when writing the snapshot failed
}

asio::awaitable<void> onMessage(std::shared_ptr<Session> session, const ConversationSettings& settings) {
  auto& conn = *session->conn;
  auto& close = *session->close;
  asio::steady_timer deadline(conn.get_executor());
  bool awaitingCredentials = settings.authTimeout.count() > 0;
  if (awaitingCredentials) deadline.expires_after(settings.authTimeout);
  for (;;) {
    Result<wsproto::Message> message;
    if (awaitingCredentials) {
      auto read = co_await readBefore(conn, deadline);
      if (!read) {
        log::Infof("Connection from {} closed: no credentials within {}", session->address,
                   text::DurationText(settings.authTimeout));
        close.Request(kClosePolicyViolation, CloseCause::AuthTimeout);
        co_return;
      }
      message = std::move(*read);
    } else {
      message = co_await conn.ReadMessage();
    }
    if (!message) {
      log::Errorf("Error reading message: {}", message.error().message);
      const CloseCause cause = readErrorCause(message.error());
      // A protocol error (1002) or a message too large (1009) was answered by the reader itself:
      // that frame is the one the client gets, and the one counted. An echo of the client's own
      // close counts as the normal close it is.
      const uint16_t sent = conn.CloseCodeSent();
      close.Request(sent != 0 && cause != CloseCause::ClientClose ? sent : kCloseNormal, cause);
      co_return;
    }
    if (message->type == wsproto::MessageType::Binary) continue;
    awaitingCredentials = false;  // the message arrived in time; refused, it ends the connection
    if (!co_await onCredentials(session, std::move(message->data), settings)) co_return;
  }
}

asio::awaitable<void> onClose(std::shared_ptr<Session> session) {
  // Still pending, it counts until its socket is closed, below.
  session->pending.Closing();
  log::Infof("Connection closed from {}", session->address);
  auto& close = *session->close;
  // Every way out of the read loop has decided already; this only guards against one that did not.
  close.Request(kCloseInternalError, CloseCause::Internal);

  // The forwarding tasks' receives fail from here on; the close is decided, so none of them
  // asks for one of its own.
  for (auto& view : session->sharedViews) LeaveShared(view);
  session->sharedViews.clear();
  auto client = std::move(session->redisPool);
  if (!client) {
    log::Error("Could not find Redis client for the WebSocket connection.");
  } else if (auto status = client->Close(); !status) {
    log::Errorf("Error closing Redis client: {}", status.error().message);
  }

  co_await close.Finish();
  session->pending.Release();
  metrics::ClientDisconnected();
}

// The opening handshake; null when it failed (and was logged) or the slot was evicted. A
// coroutine of its own, so that the connection's task keeps none of its state.
asio::awaitable<std::shared_ptr<wsproto::Connection>> handshake(tcp::socket socket,
                                                                PendingLimiter::Slot& pending,
                                                                const wsproto::AcceptOptions& options) {
  if (pending.Evicted()) co_return nullptr;  // before it even started; the socket closes here
  // Evicted during the handshake: the socket is shut down, which ends the read of the request
  // head at once. Not closed: Accept owns the descriptor and closes it itself before it returns.
  pending.OnEvict([fd = socket.native_handle()](PendingLimiter::Eviction) { ::shutdown(fd, SHUT_RDWR); });
  std::shared_ptr<wsproto::Connection> conn;
  std::exception_ptr refused;
  try {
    auto accepted = co_await wsproto::Accept(std::move(socket), options);
    if (!accepted) {
      if (pending.Evicted())
        co_return nullptr;  // counted in the eviction warning; its own error would mislead
      // A head that never came is no refused upgrade: the client may not even speak HTTP.
      if (accepted.error().kind == ErrorKind::Timeout) {
        metrics::HandshakeTimedOut();
        log::Info(accepted.error().message);
      } else {
        log::Plain(accepted.error().message);
      }
      co_return nullptr;
    }
    conn = std::move(*accepted);
  } catch (...) {
    // Whatever a request holds, it must not take the process down.
    refused = std::current_exception();
  }
  if (refused) {
    log::Plain(text::ExceptionText(refused));
    co_return nullptr;
  }
  pending.OnEvict(nullptr);  // the descriptor is the connection's now
  co_return conn;
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, PendingLimiter::Slot pending,
                                      ConnectionRegistry& registry, const ConversationSettings& settings) {
  ConnectionRegistry::Task task(registry);
  auto conn = co_await handshake(std::move(socket), pending, settings.accept);
  if (!conn) co_return;
  auto session = std::make_shared<Session>(std::move(conn), std::move(pending));
  ConnectionRegistry::Entry entry(registry, session);
  session->pending.OnEvict([weak = std::weak_ptr<Session>(session)](PendingLimiter::Eviction why) {
    auto session = weak.lock();
    if (!session) return;
    log::Infof("Connection from {} closed: still pending when a newer connection needed its place ({})",
               session->address,
               why == PendingLimiter::Eviction::PerAddress ? "ws.max_pending_per_ip" : "ws.max_pending");
    session->close->Request(kClosePolicyViolation, CloseCause::Evicted, kCloseAnswerWait);
  });
  // Closing while the bound is full: it has had its chance to read the close.
  session->pending.OnCut([weak = std::weak_ptr<wsproto::Connection>(session->conn)] {
    if (auto conn = weak.lock()) conn->Abort();
  });
  metrics::ClientConnected();

  std::exception_ptr failure;
  try {
    log::Infof("Connection received from {}", session->address);
    if (entry.admitted()) {
      (void)co_await session->conn->WriteText("Challenge");
      co_await onMessage(session, settings);
    } else {  // its handshake ended after the drain began
      session->close->Request(kCloseGoingAway, CloseCause::Drain);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::Errorf("Connection from {} failed: {}", session->address, text::ExceptionText(failure));
    session->close->Request(kCloseInternalError, CloseCause::Internal);
  }
  co_await onClose(session);
}

}  // namespace realtime::websocket
