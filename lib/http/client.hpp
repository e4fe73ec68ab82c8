#pragma once
// An HTTP/1.1 client over one curl multi handle run on a thread of its own. Requests are awaited
// from coroutines and resume on the awaiting coroutine's own executor.
//
// Fixed settings: TLS 1.2/1.3 verified against the system's roots and the host name; HTTP/1.1
// only; never a proxy; no time limits unless a request sets one; persistent connections kept without an idle limit; TCP
// keep-alive probes every 15 s; gzip offered and decoded; no cookies. Redirects (301, 302, 303,
// 307, 308 with a Location) are followed here rather than by curl: at most 10 requests, each new
// one a GET; "Referer" without user info, left out from https to http; "Authorization" kept only
// while every location stays on the first host and port or a subdomain of it on the same port.
// The response head is limited by curl's build (300 KiB in all in 7.88), not by us.
//
// Cancellation: Get and asyncSend honour the awaiting operation's cancellation slot (terminal or
// partial). The transfer is then taken off the curl thread, its connection closed rather than
// kept for reuse, and the operation completes at once with a "cancelled" error.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.hpp"

namespace realtime::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;
  // For the whole exchange, redirects included; none when absent.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, names as received
  std::string body;
  // Set when the head arrived but the body could not be read whole.
  std::optional<Error> bodyError;

  // First header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Checks that `url` can be sent as a request: no control characters, and a parsable URL when it
// names a scheme. A URL without scheme or host passes here and fails when sent.
Result<Request> NewRequest(std::string_view url);

// The URL with any password replaced by "xxxxx", for error texts.
std::string RedactUrl(std::string_view url);

struct ClientOptions {
  // An extra PEM file of trusted roots, beside the system's. For tests only.
  std::string extraCaFile;
  // Finished connections kept open for reuse, all hosts together (curl's cache size); past it the
  // oldest idle one is closed. Bounds what a burst of simultaneous requests leaves behind.
  long idleConnections = 8;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tests only, before the first request.
  void SetExtraCaFileForTesting(std::string path);

  // Sends a GET and follows redirects. Header values that could not stand in a header are
  // refused before anything is sent. The error texts name the URL (without password) and never
  // a header value. Past the request's time limit it fails with "Get <url>: timeout after <limit>"
  // (also when only the body was late). Never throws on cancellation: a cancelled Get returns
  // the error "Get <url>: cancelled".
  boost::asio::awaitable<Result<Response>> Get(Request request);

  // One exchange without following redirects; the completion runs on the handler's executor.
  // request.timeout limits this one exchange.
  struct Exchange {
    Response response;
    std::string location;  // resolved "Location" of a 3xx answer, empty when none
    bool hadLocation = false;
  };
  template <class Token>
  auto asyncSend(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<Exchange>)>(
        [this](auto handler, Request req) {
          using H = decltype(handler);
          struct Done final : Completion {
            explicit Done(H h)
                : handler(std::move(h)),
                  work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::outstanding_work.tracked)) {}
            void complete(Result<Exchange> result) override {
              // The tracked executor goes last: it drops its hold on the executor before it lets the
              // caller's io_context run out of work (and perhaps be destroyed).
              auto ex = std::move(work);
              boost::asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(std::move(r));
              });
            }
            H handler;
            std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<H&>()),
                                                      boost::asio::execution::outstanding_work.tracked))>
                work;
          };
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          const uint64_t id = submit(std::move(req), std::make_unique<Done>(std::move(handler)));
          // Emitted on the handler's executor; only the id crosses to the curl thread. A signal
          // that comes after the transfer ended finds no such transfer there and does nothing.
          if (slot.is_connected()) {
            slot.assign([inbox = inbox_, id](boost::asio::cancellation_type type) {
              using boost::asio::cancellation_type;
              if ((type & (cancellation_type::terminal | cancellation_type::partial)) != cancellation_type::none) {
                requestCancel(inbox, id);
              }
            });
          }
        },
        token, std::move(request));
  }

  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Result<Exchange> result) = 0;  // called on the curl thread
  };

 private:
  struct Inbox;  // what other threads hand to the curl thread; outlives the client
  // Returns the transfer's id for requestCancel.
  uint64_t submit(Request request, std::unique_ptr<Completion> done);
  static void requestCancel(const std::shared_ptr<Inbox>& inbox, uint64_t id);

  struct Impl;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace realtime::http
