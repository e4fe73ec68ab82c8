#include "lib/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") ||
         iequals(name, "Cookie") || iequals(name, "Cookie2");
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
  if (scheme != "http" && scheme != "https") return fmt::format("unsupported protocol scheme {}", text::Quote(scheme));
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && u.get(CURLUPART_HOST).empty())) return std::string("no Host in request URL");
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

constexpr long kNoLimitMs = INT_MAX;       // curl has no "never" for connecting; ~24 days
constexpr long kConnMaxAgeS = 1L << 40;    // idle connections are kept without time limit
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
  if (hasControlChar(url)) return Error{fmt::format("parse {}: invalid control character in URL", describeUrl(url))};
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
  if (!hasScheme(url) || u.set(url) != CURLUE_OK || u.get(CURLUPART_PASSWORD).empty()) return std::string(url);
  u.setPart(CURLUPART_PASSWORD, "xxxxx");
  return u.get(CURLUPART_URL);
}

// ---- one transfer on the curl thread ----
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  std::string extraCaFile;
  Response response;
  bool headDone = false;  // the final head (not a 1xx one) has been read whole
  bool hadLocation = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Client::Completion> done;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new head: an interim one may have gone before
      t->response.headers.clear();
      t->hadLocation = false;
      t->headDone = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->headDone = code >= 200;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (iequals(name, "Location") && !value.empty()) t->hadLocation = true;
      t->response.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->response.body.append(data, size * count);
    return size * count;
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
    if (code != CURLE_OK) response.bodyError = Error{errorText(code), kind};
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

struct Client::Inbox {
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancels;
  bool stopping = false;
  CURLM* multi = nullptr;  // woken only under mu and before stopping, so never after its cleanup
};

struct Client::Impl {
  std::shared_ptr<Inbox> inbox;
  std::mutex optionsMu;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::atomic<uint64_t> nextId{1};
  std::unordered_map<uint64_t, Transfer*> running;  // curl thread only
  std::thread thread;
  std::string userAgent;

  Impl(ClientOptions o, std::shared_ptr<Inbox> in) : inbox(std::move(in)), options(std::move(o)) {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.idleConnections);
    inbox->multi = multi;
    userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(inbox->mu);
      inbox->stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [id, t] : running) {
      curl_multi_remove_handle(multi, t->easy);
      fail(std::unique_ptr<Transfer>(t), "client closed");
    }
    for (auto& t : inbox->incoming) fail(std::move(t), "client closed");
    inbox->incoming.clear();
    curl_multi_cleanup(multi);
  }

  static void fail(std::unique_ptr<Transfer> t, std::string_view why) {
    auto done = std::move(t->done);
    std::string text = fmt::format("Get {}: {}", describeUrl(t->url), why);
    t.reset();
    done->complete(Error{std::move(text)});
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
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> batch;
      std::vector<uint64_t> cancels;
      {
        std::lock_guard lock(inbox->mu);
        if (inbox->stopping) return;
        batch.swap(inbox->incoming);
        cancels.swap(inbox->cancels);
      }
      for (auto& t : batch) {
        Transfer* raw = t.release();
        if (curl_multi_add_handle(multi, raw->easy) != CURLM_OK) {
          fail(std::unique_ptr<Transfer>(raw), "cannot start the transfer");
          continue;
        }
        running.emplace(raw->id, raw);
      }
      // After the batch: a cancel may name a transfer that came in with it.
      for (uint64_t id : cancels) cancel(id);
      int stillRunning = 0;
      curl_multi_perform(multi, &stillRunning);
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
      curl_multi_poll(multi, nullptr, 0, 10000, nullptr);
    }
  }

  Result<std::unique_ptr<Transfer>> prepare(Request& req) {
    auto t = std::make_unique<Transfer>();
    t->url = req.url;
    {
      std::lock_guard lock(optionsMu);
      t->extraCaFile = options.extraCaFile;
    }
    // curl's own "Accept: */*" is removed: only the caller's headers are sent.
    t->headerList = curl_slist_append(nullptr, "Accept:");
    for (const auto& [name, value] : req.headers) {
      if (!validHeaderName(name)) {
        return Error{fmt::format("Get {}: invalid header field name {}", describeUrl(req.url), text::Quote(name))};
      }
      if (!validHeaderValue(value)) {
        return Error{fmt::format("Get {}: invalid header field value for {}", describeUrl(req.url), text::Quote(name))};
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
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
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
      return Error{fmt::format("Get {}: cannot set up the transfer: {}", describeUrl(req.url), curl_easy_strerror(failed))};
    }
    return t;
  }
};

Client::Client(ClientOptions options)
    : inbox_(std::make_shared<Inbox>()), impl_(std::make_unique<Impl>(std::move(options), inbox_)) {}
Client::~Client() = default;

void Client::SetExtraCaFileForTesting(std::string path) {
  std::lock_guard lock(impl_->optionsMu);
  impl_->options.extraCaFile = std::move(path);
}

uint64_t Client::submit(Request request, std::unique_ptr<Completion> done) {
  const uint64_t id = impl_->nextId.fetch_add(1, std::memory_order_relaxed);
  auto prepared = impl_->prepare(request);
  if (!prepared) {
    done->complete(prepared.error());  // nothing was sent
    return id;
  }
  std::unique_ptr<Transfer> t = std::move(*prepared);
  t->id = id;
  t->done = std::move(done);
  {
    std::lock_guard lock(inbox_->mu);
    if (!inbox_->stopping) {
      inbox_->incoming.push_back(std::move(t));
      curl_multi_wakeup(inbox_->multi);
    }
  }
  if (t) Impl::fail(std::move(t), "client closed");
  return id;
}

void Client::requestCancel(const std::shared_ptr<Inbox>& inbox, uint64_t id) {
  std::lock_guard lock(inbox->mu);
  if (inbox->stopping) return;
  inbox->cancels.push_back(id);
  curl_multi_wakeup(inbox->multi);
}

boost::asio::awaitable<Result<Response>> Client::Get(Request request) {
  using Clock = std::chrono::steady_clock;
  const std::string firstHost = hostPort(request.url);
  const auto deadline = request.timeout ? Clock::now() + *request.timeout : Clock::time_point::max();
  auto timedOut = [&] { return request.timeout && Clock::now() >= deadline; };
  auto timeoutError = [&](std::string_view url) {
    return Error{fmt::format("Get {}: timeout after {}", describeUrl(url), text::DurationText(*request.timeout))};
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
    Request hop{url, {}, std::nullopt};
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
    if (sent >= 10) co_return Error{fmt::format("Get {}: stopped after 10 redirects", describeUrl(ex->location))};

    referer = refererFor(url, ex->location);
    if (keepSensitive && !isDomainOrSubdomain(hostPort(ex->location), firstHost)) keepSensitive = false;
    url = std::move(ex->location);
  }
}

}  // namespace realtime::http
