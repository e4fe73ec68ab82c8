#include "lib/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "lib/base/quote.hpp"
#include "lib/base/time_format.hpp"

namespace realtime::http {
namespace {

using boost::beast::iequals;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parsed URL through curl's own parser, so that our view of it matches what curl sends.
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  CURLUcode set(std::string_view url) {
    std::string s(url);
    return curl_url_set(h_, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
  void clear(CURLUPart part) { curl_url_set(h_, part, nullptr, 0); }
  void setPart(CURLUPart part, const char* value) { curl_url_set(h_, part, value, 0); }

 private:
  CURLU* h_;
};

// True when the text begins with an RFC 3986 scheme and its colon.
bool hasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// What may stand in a header value: no control characters but horizontal tab.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool validHeaderName(std::string_view n) {
  constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

std::string describeUrl(std::string_view url) { return text::Quote(RedactUrl(url)); }

// Headers that go only to the first host (and its subdomains on the same port).
bool isSensitiveHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") || iequals(name, "Cookie") ||
         iequals(name, "Cookie2");
}

bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// "host:port" with the scheme's default port filled in, lower-cased.
std::string hostPort(std::string_view url) {
  Url u;
  if (u.set(url) != CURLUE_OK) return {};
  return lower(u.get(CURLUPART_HOST)) + ":" + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos && sub.find(']') != std::string_view::npos) {
    return false;  // IPv6 literals have no subdomains
  }
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// The URL as it was requested, without user name, password or fragment. Taken from the text
// itself: curl's parser would normalize it (and drop an empty query's "?").
std::string withoutUserInfo(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t authority = slashes + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?", authority), url.size());
  const size_t at = url.substr(authority, authorityEnd - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(authority + at + 1));
}

std::string refererFor(std::string_view from, std::string_view to) {
  Url f, t;
  if (f.set(from) != CURLUE_OK) return {};
  if (t.set(to) == CURLUE_OK && lower(f.get(CURLUPART_SCHEME)) == "https" &&
      lower(t.get(CURLUPART_SCHEME)) == "http") {
    return {};
  }
  return withoutUserInfo(from);
}

// The URL checks that Go-style clients make before dialling: a known scheme and a host.
std::optional<std::string> checkSendable(std::string_view url) {
  if (!hasScheme(url)) return std::string("unsupported protocol scheme \"\"");
  Url u;
  CURLUcode rc = u.set(url);
  std::string scheme = lower(url.substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https")
    return fmt::format("unsupported protocol scheme {}", text::Quote(scheme));
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && u.get(CURLUPART_HOST).empty()))
    return std::string("no Host in request URL");
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

constexpr long kNoLimitMs = INT_MAX;     // curl has no "never" for connecting; ~24 days
constexpr long kConnMaxAgeS = 1L << 40;  // idle connections are kept without time limit
constexpr long kKeepAliveS = 15;

std::once_flag curlInitOnce;

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

Result<Request> NewRequest(std::string_view url) {
  if (hasControlChar(url))
    return Error{fmt::format("parse {}: invalid control character in URL", describeUrl(url))};
  if (hasScheme(url)) {
    Url u;
    CURLUcode rc = u.set(url);
    if (rc != CURLUE_OK && rc != CURLUE_NO_HOST) {
      return Error{fmt::format("parse {}: {}", describeUrl(url), curl_url_strerror(rc))};
    }
  }
  return Request{std::string(url), {}};
}

std::string RedactUrl(std::string_view url) {
  Url u;
  if (!hasScheme(url) || u.set(url) != CURLUE_OK || u.get(CURLUPART_PASSWORD).empty())
    return std::string(url);
  u.setPart(CURLUPART_PASSWORD, "xxxxx");
  return u.get(CURLUPART_URL);
}
namespace {

// ---- one transfer on its engine ----
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  std::string extraCaFile;
  size_t maxBody = 0;  // 0: no bound
  bool overLimit = false;
  Response response;
  bool headDone = false;  // the final head (not a 1xx one) has been read whole
  bool hadLocation = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Client::Completion> done;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  // No exception may pass through curl: a failure to keep what came aborts the transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) noexcept {
    try {
      return static_cast<Transfer*>(self)->header(data, size * count);
    } catch (...) {
      return 0;
    }
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) noexcept {
    try {
      return static_cast<Transfer*>(self)->body(data, size * count);
    } catch (...) {
      return 0;
    }
  }

  size_t header(char* data, size_t n) {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new head: an interim one may have gone before
      response.headers.clear();
      hadLocation = false;
      headDone = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      headDone = code >= 200;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (iequals(name, "Location") && !value.empty()) hadLocation = true;
      response.headers.emplace_back(std::string(name), std::string(value));
    }
    return n;
  }

  size_t body(char* data, size_t n) {
    if (maxBody && n > maxBody - response.body.size()) {
      // Anything but n aborts the transfer; what came is dropped at once.
      overLimit = true;
      std::string().swap(response.body);
      return 0;
    }
    response.body.append(data, n);
    return n;
  }

  static CURLcode onSslContext(CURL*, void* sslCtx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    bool ok = X509_STORE_load_file(store, t->extraCaFile.c_str()) == 1;
    ERR_clear_error();
    return ok ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  std::string errorText(CURLcode code) const {
    return errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  }

  Result<Client::Exchange> finish(CURLcode code) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unspecified;
    if (code != CURLE_OK && !(headDone && response.status >= 200)) {
      return Error{fmt::format("Get {}: {}", describeUrl(url), errorText(code)), kind};
    }
    if (overLimit) {
      response.bodyOverLimit = true;
      response.bodyError = Error{fmt::format("Get {}: body larger than {} bytes", describeUrl(url), maxBody)};
    } else if (code != CURLE_OK) {
      response.bodyError = Error{errorText(code), kind};
    }
    Client::Exchange ex;
    ex.hadLocation = hadLocation;
    if (hadLocation && isRedirectStatus(response.status)) {
      char* target = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) ex.location = target;
    }
    ex.response = std::move(response);
    return ex;
  }
};

void fail(std::unique_ptr<Transfer> t, std::string_view why) {
  auto done = std::move(t->done);
  std::string text = fmt::format("Get {}: {}", describeUrl(t->url), why);
  t.reset();
  done->complete(Error{std::move(text)});
}

// Multi handles (each with its idle connections) that no engine holds: an engine takes one when
// its first transfer starts and gives it back when its last one ends. One per client is kept, so
// that what stays after a burst on many threads is what one handle caches (about its
// idleConnections); the others are closed with their connections.
struct IdleMultis {
  std::mutex mu;
  std::vector<std::pair<uint64_t, CURLM*>> handles;
};
IdleMultis& idleMultis() {
  static IdleMultis* const pool = new IdleMultis();  // never destroyed: engines may outlive main
  return *pool;
}

CURLM* takeIdleMulti(uint64_t clientId) {
  IdleMultis& pool = idleMultis();
  std::lock_guard lock(pool.mu);
  auto it = std::find_if(pool.handles.begin(), pool.handles.end(),
                         [&](const auto& p) { return p.first == clientId; });
  if (it == pool.handles.end()) return nullptr;
  CURLM* multi = it->second;
  pool.handles.erase(it);
  return multi;
}

void giveBackMulti(uint64_t clientId, bool clientGone, CURLM* multi) {
  IdleMultis& pool = idleMultis();
  if (!clientGone) {
    std::lock_guard lock(pool.mu);
    const bool kept = std::any_of(pool.handles.begin(), pool.handles.end(),
                                  [&](const auto& p) { return p.first == clientId; });
    if (!kept) {
      pool.handles.emplace_back(clientId, multi);
      return;
    }
  }
  curl_multi_cleanup(multi);
}

// Readiness right now, without waiting: Asio's reactor reports edges, while curl may leave data
// in a socket (it reads one buffer per call) and expects to be called again.
bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) == 1 && p.revents != 0;
}

}  // namespace

struct Client::Shared {
  uint64_t id = 0;
  std::atomic<bool> gone{false};  // the client was destroyed: its handles are not kept
  std::string userAgent;
  std::mutex mu;
  ClientOptions options;

  ClientOptions snapshot() {
    std::lock_guard lock(mu);
    return options;
  }
};

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One client's curl multi handle on one io_context. Every curl call is made on its strand, from
// an Asio handler, never from inside a curl callback; the callbacks only arm Asio waits.
struct Engine {
  // A socket that curl asked us to watch. The descriptor only watches: curl owns and closes it.
  struct Watch {
    explicit Watch(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t s)
        : fd(s), descriptor(strand) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false, writing = false;
    bool gone = false;  // curl no longer wants it; waits still pending end with nothing done
  };

  Engine(asio::io_context& ioc, std::shared_ptr<Client::Shared> shared)
      : client(std::move(shared)), strand(asio::make_strand(ioc)), timer(strand) {}

  std::shared_ptr<Client::Shared> client;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;  // held only while transfers run
  long idleConnections = 1;
  long cacheBound = -1;  // CURLMOPT_MAXCONNECTS as last set
  std::atomic<uint64_t> nextId{1};
  std::unordered_map<uint64_t, Transfer*> running;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  bool stopped = false;

  void start(std::unique_ptr<Transfer> t) {
    if (stopped) return fail(std::move(t), "client closed");
    const bool taken = !multi;
    if (taken && !takeMulti()) return fail(std::move(t), "cannot make a transfer");
    Transfer* raw = t.release();
    if (curl_multi_add_handle(multi, raw->easy) != CURLM_OK) {
      fail(std::unique_ptr<Transfer>(raw), "cannot start the transfer");
      return giveBackIfIdle();
    }
    running.emplace(raw->id, raw);
    boundIdle();
    // curl's timer callback asks for a first action at once; a handle that just came from
    // another engine may take the same deadline for one it already announced there.
    if (taken) asio::post(strand, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  }

  // curl's cache bound counts the connections in use too: past it, each connection that comes
  // back closes the oldest idle one, so that with more transfers in flight than the bound none
  // would be reused. The bound follows the transfers in flight, with room for the idle
  // connections allowed (one less: a connection comes back before its transfer is seen to end).
  void boundIdle() {
    const long bound = static_cast<long>(running.size()) + idleConnections - 1;
    if (bound != cacheBound) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, cacheBound = bound);
  }

  bool takeMulti() {
    idleConnections = std::max(1L, client->snapshot().idleConnections);
    cacheBound = -1;
    multi = takeIdleMulti(client->id);
    if (!multi) multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // With no transfer left, curl watches no socket: the handle can serve another engine.
  void giveBackIfIdle() {
    if (!multi || !running.empty()) return;
    for (auto& [fd, w] : watches) {
      w->gone = true;
      (void)w->descriptor.release();
    }
    watches.clear();
    timer.cancel();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
    giveBackMulti(client->id, client->gone.load(), std::exchange(multi, nullptr));
  }

  // Ends a running transfer on behalf of its cancelled caller; one that already ended is gone.
  void cancel(uint64_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    Transfer* raw = it->second;
    running.erase(it);
    // A connection left in the middle of an exchange must not go back to the pool: curl closes
    // it when a transfer is taken off before its end, and this makes sure of it.
    curl_easy_setopt(raw->easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi, raw->easy);
    fail(std::unique_ptr<Transfer>(raw), "cancelled");
    giveBackIfIdle();
  }

  void act(curl_socket_t fd, int events) {
    if (!multi) return;
    int stillRunning = 0;
    curl_multi_socket_action(multi, fd, events, &stillRunning);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, raw->easy);
      running.erase(raw->id);
      std::unique_ptr<Transfer> t(raw);
      auto result = t->finish(code);
      auto done = std::move(t->done);
      t.reset();
      done->complete(std::move(result));
    }
    if (!running.empty()) boundIdle();
    giveBackIfIdle();
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      wait(w, asio::posix::descriptor_base::wait_read, POLLIN, CURL_CSELECT_IN);
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      wait(w, asio::posix::descriptor_base::wait_write, POLLOUT, CURL_CSELECT_OUT);
    }
  }

  void wait(const std::shared_ptr<Watch>& w, asio::posix::descriptor_base::wait_type type, short events,
            int flag) {
    auto onReady = [this, w, flag](error_code ec) {
      (flag == CURL_CSELECT_IN ? w->reading : w->writing) = false;
      if (w->gone || stopped || ec == asio::error::operation_aborted) return;
      act(w->fd, ec ? CURL_CSELECT_ERR : flag);
      if (!w->gone) arm(w);  // as long as curl wants this side, watch it again
    };
    if (readyNow(w->fd, events)) {
      asio::post(strand, [onReady] { onReady(error_code()); });
    } else {
      w->descriptor.async_wait(type, onReady);
    }
  }

  // curl's callbacks: no exception may pass through curl.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
    auto* e = static_cast<Engine*>(self);
    try {
      if (what == CURL_POLL_REMOVE) {
        auto it = e->watches.find(fd);
        if (it == e->watches.end()) return 0;
        std::shared_ptr<Watch> w = std::move(it->second);
        e->watches.erase(it);
        w->gone = true;
        (void)w->descriptor.release();  // stops watching (pending waits end) without closing
        return 0;
      }
      std::shared_ptr<Watch>& w = e->watches[fd];
      if (!w) {
        auto fresh = std::make_shared<Watch>(e->strand, fd);
        fresh->descriptor.assign(fd);
        w = std::move(fresh);
      }
      w->what = what;
      e->arm(w);
      return 0;
    } catch (...) {
      if (auto it = e->watches.find(fd); it != e->watches.end()) {
        it->second->gone = true;
        (void)it->second->descriptor.release();  // never closed here: the socket is curl's
        e->watches.erase(it);
      }
      return -1;  // curl fails the transfers on that socket
    }
  }

  static int onTimer(CURLM*, long ms, void* self) noexcept {
    auto* e = static_cast<Engine*>(self);
    try {
      if (ms < 0) {
        e->timer.cancel();
        return 0;
      }
      e->timer.expires_after(std::chrono::milliseconds(ms));
      e->timer.async_wait([e](error_code ec) {
        if (!ec && !e->stopped) e->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    } catch (...) {
      return -1;
    }
  }

  // The io_context goes away: its transfers end without completing (their handlers are
  // destroyed, as the context's own are), and the multi handle goes back with its idle
  // connections for the next engine.
  void stop() {
    std::vector<std::unique_ptr<Client::Completion>> dropped;
    for (auto& [id, t] : running) {
      curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
      curl_multi_remove_handle(multi, t->easy);
      dropped.push_back(std::move(t->done));
      delete t;
    }
    running.clear();
    stopped = true;
    giveBackIfIdle();
  }
};

namespace {

// The engines of one execution context, one per client; they live as long as the context.
class EngineService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Made only through use_service on an io_context.
  explicit EngineService(asio::execution_context& context)
      : asio::execution_context::service(context), ioc_(static_cast<asio::io_context&>(context)) {
    // Asio's own services that the engines use are made first, so that they are shut down and
    // destroyed after this one, which still cancels and releases through them.
    asio::steady_timer timer(ioc_);
    asio::posix::stream_descriptor descriptor(ioc_);
    (void)asio::make_strand(ioc_);
  }

  std::shared_ptr<Engine> engine(const std::shared_ptr<Client::Shared>& client) {
    std::lock_guard lock(mu_);
    if (shutDown_) return nullptr;
    auto& e = engines_[client->id];
    if (!e) e = std::make_shared<Engine>(ioc_, client);
    return e;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    for (auto& [id, e] : engines_) e->stop();
  }

  asio::io_context& ioc_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Engine>> engines_;
  bool shutDown_ = false;
};

}  // namespace
}  // namespace detail

namespace {

Result<std::unique_ptr<Transfer>> prepare(Request& req, const ClientOptions& options,
                                          const std::string& userAgent) {
  auto t = std::make_unique<Transfer>();
  t->url = req.url;
  t->extraCaFile = options.extraCaFile;
  t->maxBody = req.maxBodyBytes;
  // curl's own "Accept: */*" is removed: only the caller's headers are sent.
  t->headerList = curl_slist_append(nullptr, "Accept:");
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) {
      return Error{
          fmt::format("Get {}: invalid header field name {}", describeUrl(req.url), text::Quote(name))};
    }
    if (!validHeaderValue(value)) {
      return Error{
          fmt::format("Get {}: invalid header field value for {}", describeUrl(req.url), text::Quote(name))};
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headerList = curl_slist_append(t->headerList, line.c_str());
  }
  CURL* e = t->easy = curl_easy_init();
  if (!e) return Error{fmt::format("Get {}: cannot make a transfer", describeUrl(req.url))};
  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    CURLcode rc = curl_easy_setopt(e, option, value);
    if (rc != CURLE_OK && failed == CURLE_OK) failed = rc;
  };
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_CONNECTTIMEOUT_MS, kNoLimitMs);
  set(CURLOPT_TIMEOUT_MS, req.timeout ? std::max<long>(1, static_cast<long>(req.timeout->count())) : 0L);
  set(CURLOPT_MAXAGE_CONN, kConnMaxAgeS);
  set(CURLOPT_MAXLIFETIME_CONN, 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveS);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveS);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_HTTPHEADER, t->headerList);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_ERRORBUFFER, t->errorBuffer);
  if (!t->extraCaFile.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    set(CURLOPT_SSL_CTX_DATA, t.get());
  }
  if (failed != CURLE_OK) {
    return Error{fmt::format("Get {}: cannot set up the transfer: {}", describeUrl(req.url),
                             curl_easy_strerror(failed))};
  }
  return t;
}

}  // namespace

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  static std::atomic<uint64_t> nextClientId{1};
  shared_->id = nextClientId.fetch_add(1, std::memory_order_relaxed);
  shared_->userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  shared_->options = std::move(options);
}

// Engines hold the settings: a transfer still running on one ends normally.
Client::~Client() {
  shared_->gone = true;
  if (CURLM* multi = takeIdleMulti(shared_->id)) curl_multi_cleanup(multi);
}

void Client::SetExtraCaFileForTesting(std::string path) {
  std::lock_guard lock(shared_->mu);
  shared_->options.extraCaFile = std::move(path);
}

std::shared_ptr<detail::Engine> Client::engineFor(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  using TrackedIoExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<IoExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
  boost::asio::io_context* ioc = nullptr;
  if (auto* e = executor.target<IoExecutor>()) {
    ioc = &e->context();
  } else if (auto* t = executor.target<TrackedIoExecutor>()) {
    ioc = &t->context();
  } else if (auto* s = executor.target<boost::asio::strand<IoExecutor>>()) {
    ioc = &s->get_inner_executor().context();
  } else if (auto* ts = executor.target<boost::asio::strand<TrackedIoExecutor>>()) {
    ioc = &ts->get_inner_executor().context();
  }
  if (!ioc) return nullptr;
  try {
    return boost::asio::use_service<detail::EngineService>(*ioc).engine(shared_);
  } catch (const std::exception&) {
    return nullptr;  // the request fails below, as one that cannot start
  }
}

uint64_t Client::submit(const std::shared_ptr<detail::Engine>& engine, Request request,
                        std::unique_ptr<Completion> done) {
  if (!engine) {
    done->complete(Error{
        fmt::format("Get {}: cannot start the transfer outside an io_context", describeUrl(request.url))});
    return 0;
  }
  const uint64_t id = engine->nextId.fetch_add(1, std::memory_order_relaxed);
  auto prepared = prepare(request, shared_->snapshot(), shared_->userAgent);
  if (!prepared) {
    done->complete(prepared.error());  // nothing was sent
    return id;
  }
  std::unique_ptr<Transfer> t = std::move(*prepared);
  t->id = id;
  t->done = std::move(done);
  boost::asio::post(engine->strand, [engine, t = std::move(t)]() mutable { engine->start(std::move(t)); });
  return id;
}

void Client::requestCancel(const std::weak_ptr<detail::Engine>& weak, uint64_t id) {
  if (auto engine = weak.lock()) boost::asio::post(engine->strand, [engine, id] { engine->cancel(id); });
}

boost::asio::awaitable<Result<Response>> Client::Get(Request request) {
  using Clock = std::chrono::steady_clock;
  const std::string firstHost = hostPort(request.url);
  const auto deadline = request.timeout ? Clock::now() + *request.timeout : Clock::time_point::max();
  auto timedOut = [&] { return request.timeout && Clock::now() >= deadline; };
  auto timeoutError = [&](std::string_view url) {
    return Error{
        fmt::format("Get {}: timeout after {}", describeUrl(url), text::DurationText(*request.timeout))};
  };
  bool keepSensitive = true;
  std::string url = request.url;
  std::string referer;
  for (int sent = 0;;) {
    // Checked before each exchange: awaiting anything once cancelled would throw instead.
    auto cancelled = [](const boost::asio::cancellation_state& cs) {
      return cs.cancelled() != boost::asio::cancellation_type::none;
    };
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      co_return Error{fmt::format("Get {}: cancelled", describeUrl(url))};
    }
    if (auto why = checkSendable(url)) co_return Error{fmt::format("Get {}: {}", describeUrl(url), *why)};
    Request hop{url, {}, std::nullopt, request.maxBodyBytes};
    if (request.timeout) {
      // Rounded up, so that curl's limit never ends before ours.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) co_return timeoutError(url);
      hop.timeout = left;
    }
    for (const auto& h : request.headers) {
      if (keepSensitive || !isSensitiveHeader(h.first)) hop.headers.push_back(h);
    }
    if (!referer.empty()) hop.headers.emplace_back("Referer", referer);

    Result<Exchange> ex = co_await asyncSend(std::move(hop), boost::asio::use_awaitable);
    if (!ex) {
      // curl's own time-out is the limit of this hop, which is what is left of ours (its clock
      // may read a hair earlier than ours when it fires).
      if (!cancelled(co_await boost::asio::this_coro::cancellation_state) &&
          (timedOut() || (request.timeout && ex.error().kind == ErrorKind::Timeout))) {
        co_return timeoutError(url);
      }
      co_return ex.error();
    }
    ++sent;
    Response& resp = ex->response;
    if (resp.bodyError && (timedOut() || (request.timeout && resp.bodyError->kind == ErrorKind::Timeout))) {
      resp.bodyError = timeoutError(url);
    }
    if (!isRedirectStatus(resp.status) || !ex->hadLocation) co_return std::move(resp);
    if (ex->location.empty()) {
      co_return Error{fmt::format("Get {}: failed to parse Location header", describeUrl(url))};
    }
    if (sent >= 10)
      co_return Error{fmt::format("Get {}: stopped after 10 redirects", describeUrl(ex->location))};

    referer = refererFor(url, ex->location);
    if (keepSensitive && !isDomainOrSubdomain(hostPort(ex->location), firstHost)) keepSensitive = false;
    url = std::move(ex->location);
  }
}

}  // namespace realtime::http
