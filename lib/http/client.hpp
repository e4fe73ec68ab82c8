#pragma once
// An HTTP/1.1 client over curl's multi interface, with no thread of its own. Each io_context that
// sends requests has an engine that drives a curl multi handle through curl's socket interface
// (curl's sockets and timer watched with Asio on that context), so a request runs on the thread
// that awaits it. An engine holds a multi handle only while it has transfers; an idle handle,
// with its idle connections, waits for the next engine that needs one, and one of them is kept
// per client. Requests are awaited from coroutines on an io_context (or a strand of one) and
// resume on the awaiting coroutine's own executor.
//
// Fixed settings: TLS 1.2/1.3 verified against the system's roots and the host name; HTTP/1.1
// only; never a proxy; no time limits unless a request sets one; persistent connections kept without an idle
// limit; TCP keep-alive probes every 15 s; gzip offered and decoded; no cookies. Redirects (301, 302, 303,
// 307, 308 with a Location) are followed here rather than by curl: at most 10 requests, each new
// one a GET; "Referer" without user info, left out from https to http; "Authorization" kept only
// while every location stays on the first host and port or a subdomain of it on the same port.
// The response head is limited by curl's build (300 KiB in all in 7.88), not by us.
//
// Cancellation: Get and asyncSend honour the awaiting operation's cancellation slot (terminal or
// partial). The transfer is then taken off its multi handle, its connection closed rather than
// kept for reuse, and the operation completes at once with a "cancelled" error. When the
// io_context is destroyed, its transfers end with it (their handlers are destroyed, as Asio's
// are).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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

namespace detail {
struct Engine;  // one client's curl multi handle on one io_context
}

struct Request {
  std::string url;
  Headers headers;
  // For the whole exchange, redirects included; none when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Most bytes of an answer's body, as decoded; past it the transfer is aborted and the body
  // fails to read. 0: no bound.
  size_t maxBodyBytes = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, names as received
  std::string body;
  // Set when the head arrived but the body could not be read whole.
  std::optional<Error> bodyError;
  // The body passed the request's maxBodyBytes (bodyError says so too); what came is dropped.
  bool bodyOverLimit = false;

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
  // Idle connections kept open for reuse by one multi handle beside those in use, all hosts
  // together; past it the oldest idle one is closed. A thread's engine holds one handle, so this
  // bounds each thread's cache, and what a burst leaves behind is about one handle's.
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
            std::decay_t<decltype(boost::asio::prefer(
                boost::asio::get_associated_executor(std::declval<H&>()),
                boost::asio::execution::outstanding_work.tracked))>
                work;
          };
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::shared_ptr<detail::Engine> engine =
              engineFor(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)));
          const uint64_t id = submit(engine, std::move(req), std::make_unique<Done>(std::move(handler)));
          // Emitted on the handler's executor; only the id goes to the engine. A signal that comes
          // after the transfer ended finds no such transfer there and does nothing.
          if (slot.is_connected() && engine) {
            slot.assign(
                [weak = std::weak_ptr<detail::Engine>(engine), id](boost::asio::cancellation_type type) {
                  using boost::asio::cancellation_type;
                  if ((type & (cancellation_type::terminal | cancellation_type::partial)) !=
                      cancellation_type::none) {
                    requestCancel(weak, id);
                  }
                });
          }
        },
        token, std::move(request));
  }

  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Result<Exchange> result) = 0;  // called on the engine's strand
  };

  struct Shared;  // the settings, shared with the engines that outlive the client

 private:
  // This client's engine of the executor's io_context, made on first use; null when the executor
  // is not an io_context's (or a strand of one).
  std::shared_ptr<detail::Engine> engineFor(const boost::asio::any_io_executor& executor);
  // Returns the transfer's id for requestCancel.
  uint64_t submit(const std::shared_ptr<detail::Engine>& engine, Request request,
                  std::unique_ptr<Completion> done);
  static void requestCancel(const std::weak_ptr<detail::Engine>& engine, uint64_t id);

  std::shared_ptr<Shared> shared_;
};

}  // namespace realtime::http
