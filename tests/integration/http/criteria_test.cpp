// The criteria lookup against a local stand-in for the platform API (api_server.py): plain HTTP
// on two loopback addresses and HTTPS with a CA made here.
#include "src/services/criteria.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "lib/base/quote.hpp"
#include "lib/json/json.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "tests/unit/utils/test_keys.hpp"

// Runs GetActiveCallsFilter against a spawned Python server and compares three things: the
// returned pattern or error, the requests the server logged and the lines the service logged.
// Suite set-up makes certificates, starts the server and reads its ports; a test then points the
// base URLs at it with setBases and runs lookups on an io_context. Both logs are files read from
// offsets kept in static members, so a test has to consume what it caused or the next one sees it.
// CancelTest inherits the fixture and adds waiting on the request log, for lookups that are
// stopped half-way.
extern char** environ;

namespace realtime::services {
namespace {

namespace asio = boost::asio;
namespace tk = testkeys;

// Default token of lookup(), which also searches the service log for this exact text after each
// run.
constexpr std::string_view kToken = "tok-3f9a1c.secret-part";
// The path the service appends to a configured base: base path "/b" is requested as
// "/b/my/active_calls/realtime_filter?...".
constexpr std::string_view kFixed = "/my/active_calls/realtime_filter";

// One line of the server's request log, decoded by parseRequests.
struct Seen {
  std::string server;
  std::string target;
  http::Headers headers;
  std::string peer;
  bool closed = false;  // not a request: the client closed a stalled exchange's connection

  // Names compare without regard to case and the first match wins. The pointer leads into headers,
  // so it is valid only as long as this Seen is; a header that was not sent gives nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return &v;
    }
    return nullptr;
  }
};

// What one call of lookup() caused: its result plus the parts of both logs written since they were
// last read.
struct Outcome {
  // Starts as an error, so a lookup that never finishes cannot pass for a successful one.
  Result<std::string> result = Error{"not run"};
  std::vector<Seen> requests;
  std::string log;
};

class CriteriaTest : public ::testing::Test {
 protected:
  // Runs once per test suite, so a second time for CancelTest, which inherits it together with the
  // static members.
  static void SetUpTestSuite() {
    dir_ = tk::makeTempDir();
    tk::Pkey caKey = tk::rsaKey(2048), serverKey = tk::rsaKey(2048);
    tk::Cert ca = tk::makeCert(caKey.get(), {.commonName = "test CA", .isCa = true});
    tk::Cert cert =
        tk::makeCert(serverKey.get(),
                     {.commonName = "localhost", .subjectAltNames = {"DNS:localhost", "DNS:api.localhost"}},
                     caKey.get(), ca.get());
    caFile_ = tk::writeFile(dir_, "ca.pem", tk::certPem(ca.get()));
    std::string certFile = tk::writeFile(dir_, "server.pem", tk::certPem(cert.get()));
    std::string keyFile = tk::writeFile(dir_, "server.key", tk::privateKeyPem(serverKey.get()));
    requestLog_ = tk::writeFile(dir_, "requests.jsonl", "");
    // A new directory means new, empty logs, so offsets left by an earlier suite would point past
    // their ends.
    requestOffset_ = logOffset_ = 0;
    startServer(certFile, keyFile);

    // The service writes through this descriptor, while the tests read the same file back by its
    // path with readFrom.
    logFd_ = ::open((dir_ + "/service.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log::SetOutputForTesting(logFd_);
    // With debug lines let through, an empty log after a lookup means that nothing was written at
    // any level from debug up.
    log::SetLevel(log::Level::Debug);
    // Makes the shared client accept the server's certificate, which is signed by the CA created
    // above.
    client().SetExtraCaFileForTesting(caFile_);
  }

  static void TearDownTestSuite() {
    // Logging goes back to standard error before the descriptor is closed; otherwise later lines
    // would go to a closed or reused descriptor number.
    log::SetOutputForTesting(2);
    if (logFd_ >= 0) ::close(logFd_);
    if (serverStdin_ >= 0) ::close(serverStdin_);
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGTERM);
      ::waitpid(serverPid_, nullptr, 0);
    }
    // Setting KEEP_TEST_DIR in the environment keeps the logs, the certificates and the last
    // config.yaml for inspection.
    if (!getenv("KEEP_TEST_DIR")) tk::removeTree(dir_);
  }

  // Spawns the server with pipes on its standard input and output, then waits for the one JSON
  // line in which it reports its ports. The ASSERT macros return from this function on failure,
  // which is why it returns void.
  static void startServer(const std::string& cert, const std::string& key) {
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. The dup2 actions below give
    // it copies as descriptors 0 and 1, and those copies do not carry the flag.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::string script = std::string(SOURCE_DIR) + "/api_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", requestLog_,
                                     "--cert",           cert,   "--key", key};
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawn has returned. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&serverPid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    serverStdin_ = in[1];  // kept open for the server's life

    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in several reads, so they are collected until a newline shows up. The 20
    // seconds apply to each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // Since the parent has closed its copy of the write end, a server that exits early gives end
      // of file here rather than a wait for the timeout. The JSON check below then fails and
      // prints what was received.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    auto ports = json::Parse(line);
    ASSERT_TRUE(ports.ok()) << "server did not start: " << line;
    for (const char* name : {"a", "b", "c", "s"}) {
      const json::Value* v = ports->find(name);
      ASSERT_TRUE(v && v->asNumber());
      ports_[name] = static_cast<int>(*v->asNumber());
    }
  }

  static std::string url(const char* server, std::string_view prefix) {
    std::string host = std::string(server) == "b" ? "127.0.0.2" : "localhost";
    std::string scheme = std::string(server) == "s" ? "https" : "http";
    return fmt::format("{}://{}:{}{}", scheme, host, ports_.at(server), prefix);
  }

  // Rewrites config.yaml, loads it and hands the HTTP settings to the lookup code, the same way
  // for each test. The settings stay in force after the test, so a test that sets a limit puts the
  // defaults back at its end.
  static void setBases(std::string_view brand, std::string_view platform = "", std::string_view client = "",
                       std::string_view timeout = "", std::string_view maxBody = "") {
    // An empty timeout or maxBody leaves its key out, so the default applies. The value is
    // inserted as written: 300ms becomes a plain YAML scalar and '1s' a quoted one.
    std::string lines = timeout.empty() ? "" : fmt::format("  timeout: {}\n", timeout);
    if (!maxBody.empty()) lines += fmt::format("  max_body_bytes: {}\n", maxBody);
    tk::writeFile(dir_, "config.yaml",
                  fmt::format("http:\n{}  api:\n    brand: '{}'\n    platform: '{}'\n    client: '{}'\n",
                              lines, brand, platform, client));
    ASSERT_TRUE(config::InitConfig(dir_).ok());
    ConfigureCriteria(config::ReadSettings().http);
  }

  // Returns what was appended to the file since offset and moves offset to the end of it, so the
  // same text is not handed out twice. With nothing new, the result is empty and offset stays.
  static std::string readFrom(const std::string& path, size_t& offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    offset += s.size();
    return s;
  }

  // Turns each JSON line into a Seen. Lines that do not parse, such as a partly written one, are
  // skipped; awaitLog therefore cuts its text at a newline first, so as not to lose them.
  static std::vector<Seen> parseRequests(const std::string& text) {
    std::vector<Seen> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      if (!v.ok()) continue;
      Seen s{
          *v->find("server")->asString(), *v->find("target")->asString(), {}, *v->find("peer")->asString()};
      // Just the presence of the key counts, not its value.
      s.closed = v->find("closed") != nullptr;
      // Headers come as an array of [name, value] pairs, which keeps their order and any repeated
      // name. An object would not, and the tests count them.
      for (const auto& h : *v->find("headers")->asArray()) {
        s.headers.emplace_back(*(*h.asArray())[0].asString(), *(*h.asArray())[1].asString());
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // One lookup on a strand of a fresh io_context run by this thread.
  static Outcome lookup(std::string role, std::optional<utils::Register> filters = std::nullopt,
                        std::string token = std::string(kToken)) {
    Outcome o;
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc);
    // Stays false when the coroutine never gets past its co_await, so the check below also catches
    // a lookup that hangs until the time limit.
    bool resumedOnStrand = false;
    const auto self = std::this_thread::get_id();
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          o.result = co_await GetActiveCallsFilter(token, role, std::move(filters));
          // Both halves matter: the strand shows that the executor was kept, the thread id that no
          // other thread ran the continuation.
          resumedOnStrand = strand.running_in_this_thread() && std::this_thread::get_id() == self;
        },
        asio::detached);
    // Returns as soon as no work is left, so 60 seconds is the limit for a hang and not the usual
    // duration. The coroutine refers to locals of this function, which is fine because it runs
    // inside this call.
    ioc.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(resumedOnStrand) << "the lookup did not resume on its caller's strand";
    // Reading moves the shared offsets on, so the next lookup sees only its own requests and log
    // lines.
    o.requests = parseRequests(readFrom(requestLog_, requestOffset_));
    o.log = readFrom(dir_ + "/service.log", logOffset_);
    // Checked here so that each test using lookup() also covers it, on failures and redirects as
    // well as on success.
    EXPECT_EQ(o.log.find(kToken), std::string::npos) << "the token reached the log";
    return o;
  }

  // The four values become the query "b=1&c=2&dp=3&cr=4&", in this order, for a role that sends
  // filters.
  static utils::Register fullFilters() { return utils::Register{utils::Trunks{"1", "2", "3", "4"}}; }

  static inline std::string dir_, caFile_, requestLog_;
  static inline pid_t serverPid_ = -1;
  // Filled by startServer and keyed by the server's one-letter name.
  static inline std::map<std::string, int> ports_;
  static inline int logFd_ = -1;
  static inline int serverStdin_ = -1;
  // How many bytes of requests.jsonl and service.log the tests have consumed so far.
  static inline size_t requestOffset_ = 0, logOffset_ = 0;
};

// The failure was logged once at error level with the returned text.
void expectLogged(const Outcome& o, std::string_view prefix) {
  ASSERT_FALSE(o.result.ok());
  const std::string& msg = o.result.error().message;
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  // The log line carries the message in quoted form, so the same quoting is applied before
  // searching for it.
  EXPECT_NE(o.log.find("level=error msg=" + text::Quote(msg)), std::string::npos) << o.log;
}

// The role picks the base URL and decides whether filters are sent. Roles match by exact case, and
// an unknown one ends in an error without a request.
TEST_F(CriteriaTest, ChoosesBaseAndQueryByRole) {
  setBases(url("a", "/b"), url("a", "/p"), url("a", "/c"));
  struct Case {
    const char* role;
    std::optional<utils::Register> filters;
    std::string target;  // empty: nothing may be sent
  };
  // Empty filter fields are left out of the query: {"x", "", "", "y"} becomes "?b=x&cr=y&". The
  // "?" stays even when nothing follows it. ROLE_COMPANY_ADMIN gets full filters here and still
  // sends none.
  const Case cases[] = {
      {"ROLE_BRAND_ADMIN", fullFilters(), "/b" + std::string(kFixed) + "?b=1&c=2&dp=3&cr=4&"},
      {"ROLE_BRAND_ADMIN", std::nullopt, "/b" + std::string(kFixed) + "?"},
      {"ROLE_BRAND_ADMIN", utils::Register{}, "/b" + std::string(kFixed) + "?"},
      {"ROLE_SUPER_ADMIN", utils::Register{utils::Trunks{"x", "", "", "y"}},
       "/p" + std::string(kFixed) + "?b=x&cr=y&"},
      {"ROLE_COMPANY_ADMIN", fullFilters(), "/c" + std::string(kFixed) + "?"},
      {"role_brand_admin", fullFilters(), ""},
      {"ROLE_USER", fullFilters(), ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    Outcome o = lookup(c.role, c.filters);
    if (c.target.empty()) {
      EXPECT_TRUE(o.requests.empty());
      // Without a base the URL is just the fixed path, which has no scheme, and the message shows
      // that URL.
      expectLogged(
          o, "Error making request: Get \"/my/active_calls/realtime_filter?\": unsupported protocol scheme");
      continue;
    }
    ASSERT_TRUE(o.result.ok()) << o.result.error().message;
    // The answer names the server and the first part of the path, so target "/b/my/..." on server
    // a must give "a:/b". That ties the pattern to the base that was chosen.
    EXPECT_EQ(*o.result, "a:" + c.target.substr(0, 2));
    ASSERT_EQ(o.requests.size(), 1u);
    const Seen& r = o.requests[0];
    EXPECT_EQ(r.target, c.target);
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(*r.header("Host"), fmt::format("localhost:{}", ports_["a"]));
    EXPECT_EQ(*r.header("Accept-Encoding"), "gzip");
    ASSERT_NE(r.header("User-Agent"), nullptr);
    EXPECT_EQ(r.headers.size(), 4u) << "only Host, User-Agent, Accept-Encoding and Authorization are sent";
  }
}

// Bytes outside the unreserved set are escaped one by one: a space becomes %20 and not "+", and
// the two UTF-8 bytes c3 a9 become %C3%A9. The last value, "~-._Az09", passes through unchanged.
TEST_F(CriteriaTest, PercentEncodesFilterValues) {
  setBases(url("a", "/b"));
  Outcome o =
      lookup("ROLE_BRAND_ADMIN", utils::Register{utils::Trunks{"a&b=c", "#1 2", "\xc3\xa9+/", "~-._Az09"}});
  ASSERT_TRUE(o.result.ok());
  ASSERT_EQ(o.requests.size(), 1u);
  EXPECT_EQ(o.requests[0].target,
            std::string("/b") + std::string(kFixed) + "?b=a%26b%3Dc&c=%231%202&dp=%C3%A9%2B%2F&cr=~-._Az09&");
}

TEST_F(CriteriaTest, HandlesEveryKindOfAnswer) {
  struct Case {
    std::string base;
    bool ok;
    std::string want;  // the pattern, or the start of the failure text
  };
  // The failure prefix tells how far a lookup got. A URL that cannot be used at all, such as one
  // with an unclosed bracket or port 99999 (the highest is 65535), fails at "creating"; a refused
  // connection or a TLS failure fails at "making"; a cut-off body fails at "reading".
  const Case cases[] = {
      {url("a", "/body/empty"), true, ""},
      {url("a", "/body/nullcrit"), true, ""},
      {url("a", "/body/caps"), true, "users:*"},
      {url("a", "/gzip"), true, "zipped"},
      {url("s", "/tls"), true, "s:/tls"},
      {url("a", "/body/num"), false, "Error unmarshaling JSON: "},
      {url("a", "/body/null"), false, "Error unmarshaling JSON: "},
      {url("a", "/body/notjson"), false, "Error unmarshaling JSON: "},
      {url("a", "/body/trailing"), false, "Error unmarshaling JSON: "},
      {url("a", "/status/500"), false, "Request failed with status code: 500"},
      {url("a", "/status/204"), false, "Request failed with status code: 204"},
      {url("a", "/truncated"), false, "Error reading response body: "},
      {fmt::format("https://127.0.0.1:{}/tls", ports_["s"]), false,
       "Error making request: "},                                                  // name mismatch
      {url("a", "/tls").replace(0, 4, "https"), false, "Error making request: "},  // not TLS
      {"http://127.0.0.1:1", false, "Error making request: "},
      {"ftp://localhost/x", false, "Error making request: "},
      {"http://[::1", false, "Error creating request: "},
      {"http://localhost:99999", false, "Error creating request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    setBases(c.base);
    Outcome o = lookup("ROLE_BRAND_ADMIN");
    if (c.ok) {
      ASSERT_TRUE(o.result.ok()) << o.result.error().message;
      EXPECT_EQ(*o.result, c.want);
      // A successful lookup writes no log line, not even at debug level.
      EXPECT_EQ(o.log, "");
    } else {
      expectLogged(o, c.want);
      // For the status failures the table holds the complete text, so it is compared whole; for
      // the others it holds only the beginning.
      if (c.want.rfind("Request failed", 0) == 0) {
        EXPECT_EQ(o.result.error().message, c.want);
      }
    }
  }
}

TEST_F(CriteriaTest, RefusesTokenThatCannotStandInAHeader) {
  setBases(url("a", "/b"));
  // A line break would end the header and let the rest of the token stand as a header of its own.
  // The NUL is built with std::string(1, '\0') because a string literal converted to std::string
  // would end at it.
  for (std::string bad : {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + "\n",
                          std::string(kToken) + std::string(1, '\0') + "x"}) {
    Outcome o = lookup("ROLE_BRAND_ADMIN", std::nullopt, bad);
    expectLogged(o, "Error making request: ");
    EXPECT_TRUE(o.requests.empty()) << "something was sent";
  }
}

// Each case names a chain of redirects in its base path and lists the requests the server must
// have seen, the first one included.
TEST_F(CriteriaTest, FollowsRedirectsOnItsOwnTerms) {
  // One expected request. An empty referer means that the header is not compared in this hop, as
  // opposed to "-", which demands its absence.
  struct Hop {
    const char* server;
    bool auth;
    std::string referer;  // "-" for none
  };
  const std::string a = url("a", "/hops/");
  // The path and query each request ends with. With base a + "302B", the redirected request was
  // for a + "302B" + q, and that is the Referer expected at server b.
  const std::string q = std::string(kFixed) + "?b=1&c=2&dp=3&cr=4&";
  struct Case {
    const char* name;
    std::string base;  // from its hop list
    bool ok;
    std::vector<Hop> hops;
  };
  // Each step in a hop list is a status and a letter for the Location that comes with it.
  // "301B,308A" goes from a to b and back to a: the last request has no Authorization although it
  // is on the first host again, so leaving once is enough to lose it.
  std::vector<Case> cases = {
      {"other host drops Authorization", a + "302B", true, {{"a", true, "-"}, {"b", false, a + "302B" + q}}},
      {"other port drops Authorization", a + "302C", true, {{"a", true, "-"}, {"c", false, a + "302C" + q}}},
      {"subdomain on the same port keeps it",
       a + "307U",
       true,
       {{"a", true, "-"}, {"a", true, a + "307U" + q}}},
      {"dropped for good after leaving",
       a + "301B,308A",
       true,
       {{"a", true, "-"}, {"b", false, ""}, {"a", false, ""}}},
      {"relative locations", a + "303R,308R", true, {{"a", true, "-"}, {"a", true, ""}, {"a", true, ""}}},
      {"no Referer from https to http", url("s", "/hops/302A"), true, {{"s", true, "-"}, {"a", false, "-"}}},
      {"Referer from http to https", a + "302S", true, {{"a", true, "-"}, {"s", false, a + "302S" + q}}},
      {"Referer without user info",
       "http://user:pw@" + a.substr(7) + "302R",
       true,
       {{"a", true, "-"}, {"a", true, a + "302R" + q}}},
      {"3xx without Location is the answer", a + "302N", false, {{"a", true, "-"}}},
      {"300 is not followed", a + "300A", false, {{"a", true, "-"}}},
  };
  std::string nine, ten;
  // Builds nine steps joined by commas, with no comma before the first; ten then gets one more.
  for (int i = 0; i < 9; ++i) nine += i ? ",302R" : "302R";
  ten = nine + ",302R";
  // Nine redirects make ten requests, the first one plus nine. The failing case below expects ten
  // as well: the tenth redirect is received but not followed, so no eleventh request may appear.
  cases.push_back({"nine redirects followed", a + nine, true, std::vector<Hop>(10, {"a", true, ""})});
  cases.push_back({"a tenth fails", a + ten, false, std::vector<Hop>(10, {"a", true, ""})});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBases(c.base);
    Outcome o = lookup("ROLE_BRAND_ADMIN", fullFilters());
    EXPECT_EQ(o.result.ok(), c.ok) << (o.result.ok() ? *o.result : o.result.error().message);
    if (o.result.ok()) {
      EXPECT_EQ(*o.result, "done");
    }
    // The count is asserted before the loop because the loop indexes both lists with the same i.
    ASSERT_EQ(o.requests.size(), c.hops.size());
    for (size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE(i);
      const Seen& r = o.requests[i];
      EXPECT_EQ(r.server, c.hops[i].server);
      EXPECT_EQ(r.header("Authorization") != nullptr, c.hops[i].auth);
      EXPECT_TRUE(r.target.ends_with(q)) << r.target;  // the query survives each hop
      const std::string* referer = r.header("Referer");
      if (c.hops[i].referer == "-") {
        // The streamed *referer is evaluated only if the expectation fails, and in that case the
        // pointer is not null.
        EXPECT_EQ(referer, nullptr) << *referer;
      } else if (!c.hops[i].referer.empty()) {
        ASSERT_NE(referer, nullptr);
        EXPECT_EQ(*referer, c.hops[i].referer);
      }
    }
  }
  // The bases of the last case, the one with ten redirects, are still configured, so this lookup
  // fails the same way and its message can be examined.
  Outcome last = lookup("ROLE_BRAND_ADMIN", fullFilters());
  expectLogged(last, "Error making request: ");
  EXPECT_NE(last.result.error().message.find("stopped after 10 redirects"), std::string::npos);
}

// Each lookup() has its own io_context, so an equal peer shows that the connection outlived the
// context it was opened under.
TEST_F(CriteriaTest, ReusesTheConnection) {
  setBases(fmt::format("http://127.0.0.1:{}/reuse", ports_["a"]));
  Outcome first = lookup("ROLE_BRAND_ADMIN");
  Outcome second = lookup("ROLE_BRAND_ADMIN");
  ASSERT_TRUE(first.result.ok() && second.result.ok());
  ASSERT_EQ(first.requests.size(), 1u);
  ASSERT_EQ(second.requests.size(), 1u);
  EXPECT_EQ(first.requests[0].peer, second.requests[0].peer);
}

}  // namespace
}  // namespace realtime::services

namespace realtime::services {
namespace {

TEST_F(CriteriaTest, IgnoresProxySettingsOfTheEnvironment) {
  // The variables are set in both spellings and point to a port where connecting fails, so a
  // client that honoured any one that applies would fail. The no_proxy variables are cleared
  // because they could exempt the local addresses and let the test pass for the wrong reason.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  setBases(url("a", "/direct"));
  Outcome plain = lookup("ROLE_BRAND_ADMIN");
  setBases(url("s", "/direct"));
  Outcome tls = lookup("ROLE_BRAND_ADMIN");
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the
  // variables would otherwise remain for the tests after it.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().message;
  ASSERT_TRUE(tls.result.ok()) << tls.result.error().message;
  EXPECT_EQ(*plain.result, "a:/direct");
  EXPECT_EQ(*tls.result, "s:/direct");
}

// Without the test CA the server's certificate is not trusted: only the system's roots are.
TEST_F(CriteriaTest, TrustsOnlyTheSystemRootsByDefault) {
  // A client of its own, because the shared one was given the test CA in the suite's set-up.
  http::Client plainClient;
  asio::io_context ioc;
  std::optional<Result<http::Response>> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        http::Request request;
        request.url = url("s", "/x") + std::string(kFixed) + "?";
        out.emplace(co_await plainClient.Get(std::move(request)));
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_NE(out->error().message.find("certificate"), std::string::npos) << out->error().message;
  // The handshake fails before an HTTP request can be sent, so the server has none to log.
  EXPECT_TRUE(parseRequests(readFrom(requestLog_, requestOffset_)).empty());
}

}  // namespace
}  // namespace realtime::services

namespace realtime::services {
namespace {

// A silent API holds up only the lookup that waits for it.
TEST_F(CriteriaTest, SilentApiStallsOnlyItsOwnLookup) {
  // The role selects the path: brand admin gets "/hold", super admin "/other" and company admin
  // "/release", so three lookups can run against different endpoints under one configuration.
  setBases(url("a", "/hold"), url("a", "/other"), url("a", "/release"));
  // Everything runs on one thread. A lookup that blocked it would keep the second coroutine from
  // running at all.
  asio::io_context ioc;
  std::optional<Result<std::string>> held, other, released;
  bool heldWhileOtherDone = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        held.emplace(co_await GetActiveCallsFilter("t", "ROLE_BRAND_ADMIN", {}));
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Only once the held request has reached the server.
        asio::steady_timer timer(ioc);
        std::string seen;
        // A copy of the offset: this coroutine only peeks at the log, and the shared offset moves
        // at the end of the test.
        size_t offset = requestOffset_;
        // At most 1000 waits of 10 ms, about 10 seconds. The text is accumulated, so a path that
        // is split between two reads is still found.
        for (int i = 0; i < 1000 && seen.find("/hold/") == std::string::npos; ++i) {
          timer.expires_after(std::chrono::milliseconds(10));
          // Suspends the coroutine instead of sleeping, which lets the held lookup make progress
          // on the same thread.
          co_await timer.async_wait(asio::use_awaitable);
          seen += readFrom(requestLog_, offset);
        }
        other.emplace(co_await GetActiveCallsFilter("t", "ROLE_SUPER_ADMIN", {}));
        // Has to be recorded before the release request goes out, as the held lookup may finish
        // any time after that.
        heldWhileOtherDone = !held.has_value();
        released.emplace(co_await GetActiveCallsFilter("t", "ROLE_COMPANY_ADMIN", {}));
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(other && other->ok());
  EXPECT_EQ(**other, "a:/other");
  ASSERT_TRUE(released && released->ok());
  EXPECT_TRUE(heldWhileOtherDone) << (held ? (held->ok() ? **held : held->error().message) : "pending");
  ASSERT_TRUE(held && held->ok());
  EXPECT_EQ(**held, "held");
  // What this test made the API and the service write is not for the tests after it.
  readFrom(requestLog_, requestOffset_);
  readFrom(dir_ + "/service.log", logOffset_);
}

}  // namespace
}  // namespace realtime::services

namespace realtime::services {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Whatever the status of the redirect and whether the query is empty, the next request names the
// redirected one as it was requested (its "?" included), without user name and password.
TEST_F(CriteriaTest, RefererIsTheRedirectedRequestAsRequested) {
  struct Case {
    std::string name;
    std::string userInfo;  // put into the first URL
    const char* role;      // ROLE_COMPANY_ADMIN sends an empty query
  };
  std::vector<Case> cases;
  // Five codes with and without a query give ten cases; the two with user info below make twelve.
  for (const char* code : {"301", "302", "303", "307", "308"}) {
    cases.push_back({std::string(code) + " empty query", "", "ROLE_COMPANY_ADMIN"});
    cases.push_back({std::string(code) + " with query", "", "ROLE_BRAND_ADMIN"});
  }
  cases.push_back({"302 empty query, user and password", "user:pw@", "ROLE_COMPANY_ADMIN"});
  cases.push_back({"302 with query, user only", "user@", "ROLE_BRAND_ADMIN"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name doubles as data: its first three characters are the status code of the first
    // redirect.
    const std::string code = c.name.substr(0, 3);
    // base is what the Referer must show and sent is what gets configured; they differ only in the
    // user info.
    const std::string base = fmt::format("http://localhost:{}/hops/{}R,302A", ports_["a"], code);
    const std::string sent =
        fmt::format("http://{}localhost:{}/hops/{}R,302A", c.userInfo, ports_["a"], code);
    // The same URL serves as brand and as client base, since the role of the case decides which of
    // the two is used.
    setBases(sent, "", sent);
    Outcome o = lookup(c.role, fullFilters());
    ASSERT_TRUE(o.result.ok()) << o.result.error().message;
    // Two redirects, so three requests: the original, the target of the first redirect and the
    // target of the second.
    ASSERT_EQ(o.requests.size(), 3u);
    const std::string query = std::string(c.role) == "ROLE_BRAND_ADMIN" ? "b=1&c=2&dp=3&cr=4&" : "";
    ASSERT_NE(o.requests[1].header("Referer"), nullptr);
    EXPECT_EQ(*o.requests[1].header("Referer"), base + std::string(kFixed) + "?" + query);
    // Later hops too: the Referer is what the previous request asked for, byte for byte.
    for (size_t i = 1; i + 1 < o.requests.size(); ++i) {
      // With three requests this runs once, for i = 1, and compares the Referer of the last
      // request with the URL rebuilt from the Host and target of the one before it.
      const Seen& prev = o.requests[i];
      ASSERT_NE(o.requests[i + 1].header("Referer"), nullptr);
      EXPECT_EQ(*o.requests[i + 1].header("Referer"), "http://" + *prev.header("Host") + prev.target);
    }
  }
}

// Counts the entries of /proc/self/fd whose names do not start with a dot, which leaves out "."
// and "..". The open directory is itself listed: descriptors 0, 1 and 2 plus the directory give 4
// entries and a result of 3. If the directory cannot be opened, the result is -1.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own
}

// Tests in which a lookup is cut short. The server notices the closed connection in its own time,
// so these tests wait for log lines instead of reading the log once.
class CancelTest : public CriteriaTest {
 protected:
  // What the request log holds since last read, whole lines only, polled (bounded) until `enough`.
  static std::vector<Seen> awaitLog(const std::function<bool(const std::vector<Seen>&)>& enough) {
    std::vector<Seen> seen;
    for (int i = 0; i < 2000; ++i) {  // 20 s
      std::ifstream in(requestLog_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(requestOffset_));
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // Keeps the text up to the last newline, or nothing if there is none. Because the offset
      // advances only by what was kept, an unfinished line is read again in the next round, by
      // then perhaps complete.
      text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      requestOffset_ += text.size();
      for (Seen& s : parseRequests(text)) seen.push_back(std::move(s));
      // The condition sees what this call has collected, not what earlier calls returned. When
      // time runs out the partial list is returned all the same, so callers check the counts
      // themselves.
      if (enough(seen)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  // With closed false it counts requests, with true the connections the client closed.
  static size_t count(const std::vector<Seen>& seen, bool closed) {
    return static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.closed == closed; }));
  }

  static std::string serviceLog() { return readFrom(dir_ + "/service.log", logOffset_); }
};

// The client is gone while the API says nothing: the lookup ends at once, without an error line,
// and the API's connection is closed rather than left to the pool half used.
TEST_F(CancelTest, CancelledLookupEndsAndClosesItsConnection) {
  // Ways to stop the lookup: a terminal or a partial cancellation signal, or losing to another
  // operation in an awaitable "||".
  enum class How { Terminal, Partial, OrWithPeerGone };
  struct Case {
    const char* name;
    const char* kind;  // "stall": no answer at all; "stallbody": the head and part of the body
    How how;
  };
  const Case cases[] = {
      {"terminal", "stall", How::Terminal},
      {"partial", "stall", How::Partial},
      {"terminal during the body", "stallbody", How::Terminal},
      {"as the connection task awaits it", "stall", How::OrWithPeerGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBases(url("a", fmt::format("/{}/cancel", c.kind)));
    asio::io_context ioc;
    asio::cancellation_signal signal;
    // Never expires by itself; cancelling it is what completes the wait, standing for the peer's
    // departure.
    asio::steady_timer peerGone(ioc, asio::steady_timer::time_point::max());
    std::optional<Result<std::string>> out;
    std::optional<size_t> winner;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          if (c.how == How::Partial) {
            // A coroutine started with co_spawn reacts only to terminal cancellation by default,
            // so without this the partial signal would have no effect.
            co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
          }
          if (c.how == How::OrWithPeerGone) {
            // as_tuple returns the timer's error as a value. Without it the cancelled wait would
            // throw, "||" would not count that as success and would go on waiting for the lookup.
            // Index 0 is the lookup, index 1 the timer.
            auto r = co_await (GetActiveCallsFilter("t", "ROLE_BRAND_ADMIN", {}) ||
                               peerGone.async_wait(asio::as_tuple(asio::use_awaitable)));
            winner = r.index();
          } else {
            out.emplace(co_await GetActiveCallsFilter("t", "ROLE_BRAND_ADMIN", {}));
          }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // The io_context gets its own thread because this one is about to block while polling the
    // request log.
    std::thread runner([&] { ioc.run_for(std::chrono::seconds(60)); });

    // Cancelling before the request has arrived would test a different case, and the server would
    // have no connection to report as closed.
    auto seen = awaitLog([](const std::vector<Seen>& s) { return count(s, false) >= 1; });
    ASSERT_EQ(count(seen, false), 1u);
    // Signals and timers are not thread-safe, so they are touched on the thread that runs the
    // io_context.
    asio::post(ioc, [&] {
      if (c.how == How::OrWithPeerGone) {
        peerGone.cancel();
      } else {
        signal.emit(c.how == How::Partial ? asio::cancellation_type::partial
                                          : asio::cancellation_type::terminal);
      }
    });
    // Only after the join may this thread read out and winner, which the coroutine writes.
    runner.join();
    if (c.how == How::OrWithPeerGone) {
      EXPECT_EQ(winner, 1u);
    } else {
      ASSERT_TRUE(out.has_value()) << "the lookup did not end";
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error().message, "lookup cancelled");
    }
    // A cancelled lookup does leave a line in the log, but not at error level.
    const std::string log = serviceLog();
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find("Lookup cancelled"), std::string::npos) << log;
    seen = awaitLog([](const std::vector<Seen>& s) { return count(s, true) >= 1; });
    EXPECT_EQ(count(seen, true), 1u) << "the API did not see its connection closed";
  }
}

TEST_F(CancelTest, TimeLimitFailsTheLookup) {
  struct Case {
    std::string prefix;
    const char* timeout;
    std::string want;  // the pattern, or the whole failure text ("{}": the URL)
  };
  // The phase appears in the message: a server that never answers fails while making the request,
  // one that stops inside the body fails while reading it. The timeouts are written three ways: a
  // plain duration, a quoted one and a bare number.
  const Case cases[] = {
      {"/stall/limit", "300ms", "Error making request: Get \"{}\": timeout after 300ms"},
      {"/stallbody/limit", "'1s'", "Error reading response body: Get \"{}\": timeout after 1s"},
      {"/hops/302R,307R", "10", ""},  // within the limit, redirects and all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string base = url("a", c.prefix);
    setBases(base, "", "", c.timeout);
    Outcome o = lookup("ROLE_BRAND_ADMIN");
    if (c.want.empty()) {
      ASSERT_TRUE(o.result.ok()) << o.result.error().message;
      EXPECT_EQ(*o.result, "done");
      continue;
    }
    // The pattern comes from the table at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check of format strings.
    expectLogged(o, fmt::format(fmt::runtime(c.want), base + std::string(kFixed) + "?"));
    EXPECT_EQ(o.result.error().message, fmt::format(fmt::runtime(c.want), base + std::string(kFixed) + "?"));
    // lookup() has already consumed the request log, so the line about the closed connection may
    // be among its requests. Waiting for a new one is right only if it is not.
    std::vector<Seen> seen = o.requests;
    if (count(seen, true) == 0)
      seen = awaitLog([](const std::vector<Seen>& s) { return count(s, true) >= 1; });
    EXPECT_EQ(count(seen, true), 1u) << "the API did not see its connection closed";
  }
  setBases(url("a", "/b"));  // no limit for the tests after this one
}

// Many clients leave while their lookups wait: nothing of theirs stays open.
TEST_F(CancelTest, CancelledLookupsLeaveNoDescriptors) {
  constexpr int kLookups = 200;
  asio::io_context ioc;
  // What the io_context holds for its life (its multi handle, Asio's reactor) is made first, by a
  // lookup that leaves no connection behind; the count is of what the cancelled lookups leave.
  setBases("http://127.0.0.1:1");
  asio::co_spawn(ioc, GetActiveCallsFilter("t", "ROLE_BRAND_ADMIN", {}), asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  // run_for has used up all work and left the context stopped; without restart the poll below
  // would return without running anything.
  ioc.restart();
  // Discards the error line of the failed warm-up lookup, which would otherwise trip the check for
  // level=error at the end.
  serviceLog();
  setBases(url("a", "/stall/many"));
  const int before = openDescriptors();
  // Sized once and never resized, because the slots bound below refer to the signals in place.
  std::vector<asio::cancellation_signal> signals(kLookups);
  std::vector<std::optional<Result<std::string>>> outs(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          outs[i].emplace(co_await GetActiveCallsFilter("t", "ROLE_BRAND_ADMIN", {}));
        },
        asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
  }
  ioc.poll();  // every lookup has handed its request over
  // Half of them at once (queued, connecting or sent), the others once the API holds them.
  for (int i = 0; i < kLookups; i += 2) signals[i].emit(asio::cancellation_type::terminal);
  std::thread runner([&] { ioc.run_for(std::chrono::seconds(60)); });
  // The 100 odd-numbered lookups are still waiting. Some of the cancelled even ones may have
  // reached the server too, hence "at least" and not "exactly".
  auto seen = awaitLog([](const std::vector<Seen>& s) { return count(s, false) >= kLookups / 2; });
  asio::post(ioc, [&] {
    for (int i = 1; i < kLookups; i += 2) signals[i].emit(asio::cancellation_type::terminal);
  });
  runner.join();
  for (int i = 0; i < kLookups; ++i) {
    ASSERT_TRUE(outs[i].has_value()) << i;
    ASSERT_FALSE(outs[i]->ok()) << i;
    EXPECT_EQ(outs[i]->error().message, "lookup cancelled") << i;
  }
  const int after = openDescriptors();
  RecordProperty("descriptors_before", before);
  RecordProperty("descriptors_after", after);
  std::printf("descriptors before %d, after %d cancelled lookups (%zu of them reached the API): %d\n", before,
              kLookups, count(seen, false), after);
  // Fewer than before is acceptable; one more would mean that a cancelled lookup left something
  // open.
  EXPECT_LE(after, before);
  // The API saw each connection that reached it closed.
  auto more = awaitLog([&](const std::vector<Seen>& s) {
    // Requests may still turn up in this second batch, so both sides add up the two batches. If
    // 103 requests were seen before and 2 more now, 105 closed connections are needed.
    return count(s, true) + count(seen, true) >= count(seen, false) + count(s, false);
  });
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(count(seen, true), count(seen, false));
  const std::string log = serviceLog();
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace realtime::services

namespace realtime::services {
namespace {

// An answer's body is bounded, whether it announces its length, comes in chunks or is small on
// the wire and large once decoded: past the bound the lookup fails and says which bound it was.
TEST_F(CriteriaTest, BoundsTheAnswerBody) {
  struct Case {
    std::string prefix;
    const char* bound;  // "" leaves the key out: 1 MiB
    bool ok;
  };
  // The bound itself is still allowed: 1048576 bytes pass and 1048577 fail, and likewise 100 and
  // 101 when the bound is 100. The last case shows that the setting can also raise the default.
  const Case cases[] = {
      {"/big/1048576", "", true},        {"/chunked/1048576", "", true},   {"/big/1048577", "", false},
      {"/big/67108864", "", false},      {"/chunked/67108864", "", false}, {"/gzipbig/67108864", "", false},
      {"/big/100", "100", true},         {"/big/101", "100", false},       {"/chunked/101", "100", false},
      {"/big/2000000", "4000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string base = url("a", c.prefix);
    setBases(base, "", "", "", c.bound);
    Outcome o = lookup("ROLE_BRAND_ADMIN");
    if (c.ok) {
      ASSERT_TRUE(o.result.ok()) << o.result.error().message;
      // The number in the path is the size of the whole body, and the pattern inside it is 15
      // bytes shorter: "/big/100" must give 85 bytes.
      EXPECT_EQ(o.result->size() + 15, std::stoul(c.prefix.substr(c.prefix.rfind('/') + 1)));
      continue;
    }
    // The text must name the bound in force, which is the default 1048576 when the case leaves the
    // key empty.
    const std::string want = fmt::format(
        "Error reading response body: Get \"{}{}?\": body larger than {} bytes, the bound of "
        "http.max_body_bytes",
        base, kFixed, *c.bound ? c.bound : "1048576");
    expectLogged(o, want);
    EXPECT_EQ(o.result.error().message, want);
  }
  // Restores the default bound for the tests after this one.
  setBases(url("a", "/b"));
}

// Lookups awaited on several threads, each with an io_context of its own, are in flight at the
// same time, and each thread drives its own: while one thread is held up, what it has started
// waits for it, and the other threads' lookups go on.
TEST_F(CriteriaTest, LookupsOfSeveralThreadsRunOnTheirOwnThreads) {
  constexpr int kThreads = 4, kEach = 4;
  // The path carries the total, 4 * 4 = 16, and the answer "gate:open" is expected once that many
  // lookups are in flight together.
  setBases(url("s", fmt::format("/gate/{}", kThreads * kEach)));
  // An io_context and the one thread that runs it. The guard keeps run_for from returning while
  // there is nothing to do yet; it is declared after ioc because it is initialised from it.
  struct Worker {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };
  // Held by pointer since an io_context cannot be moved, and the threads and coroutines keep the
  // raw address of their Worker.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->thread =
        std::thread([w = workers.back().get()] { w->ioc.run_for(std::chrono::seconds(60)); });
  }
  struct Done {
    Result<std::string> result;
    bool onItsThread = false;
  };
  std::vector<std::future<Done>> lookups;
  for (auto& w : workers) {
    for (int k = 0; k < kEach; ++k) {
      // Shared ownership keeps the promise alive until the coroutine has set it, long after this
      // loop iteration is over.
      auto done = std::make_shared<std::promise<Done>>();
      lookups.push_back(done->get_future());
      asio::co_spawn(
          w->ioc,
          [w = w.get(), done]() -> asio::awaitable<void> {
            auto r = co_await GetActiveCallsFilter(std::string(kToken), "ROLE_BRAND_ADMIN", {});
            // Compares the thread that resumed the coroutine with the one that belongs to its
            // io_context.
            done->set_value({std::move(r), std::this_thread::get_id() == w->thread.get_id()});
          },
          asio::detached);
    }
  }
  for (auto& f : lookups) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Done d = f.get();
    ASSERT_TRUE(d.result.ok()) << d.result.error().message;
    EXPECT_EQ(*d.result, "gate:open") << "not all lookups were in flight at once";
    EXPECT_TRUE(d.onItsThread);
  }

  // The first thread starts a request and is then held up before it runs anything else.
  using Exchange = http::Client::Exchange;
  // Goes to the client directly, below GetActiveCallsFilter, and binds the handler to the worker's
  // io_context. The promise is captured by reference and must outlive the exchange.
  auto send = [](Worker& w, std::string_view prefix, std::promise<Result<Exchange>>& done) {
    auto request = http::NewRequest(url("s", prefix) + std::string(kFixed) + "?");
    ASSERT_TRUE(request.ok());
    client().asyncSend(std::move(*request), asio::bind_executor(w.ioc, [&done](Result<Exchange> r) {
                         done.set_value(std::move(r));
                       }));
  };
  std::promise<void> holding, release;
  std::promise<Result<Exchange>> held, other;
  // The blocking handler is posted before the request is started, so on this single thread it runs
  // ahead of whatever the request queues afterwards. The request is thus started, but its thread
  // cannot carry it any further.
  asio::post(workers[0]->ioc, [&] {
    asio::post(workers[0]->ioc, [&holding, released = release.get_future().share()] {
      holding.set_value();
      // Bounded, so that the thread comes free again even if the test leaves early.
      released.wait_for(std::chrono::seconds(60));
    });
    send(*workers[0], "/held", held);
  });
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  asio::post(workers[1]->ioc, [&] { send(*workers[1], "/other", other); });
  auto otherDone = other.get_future();
  const bool otherReady = otherDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Has to be read before the release: the log must show that nobody sent the held request while
  // its own thread was blocked.
  std::vector<Seen> seenWhileHeld = parseRequests(readFrom(requestLog_, requestOffset_));
  release.set_value();
  auto heldDone = held.get_future();
  const bool heldReady = heldDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  for (auto& w : workers) {
    // Dropping the guard lets run_for return once the remaining work is done, so the join does not
    // wait for the full 60 seconds. It comes before the next assertions because destroying a
    // joinable std::thread terminates the program.
    w->work.reset();
    w->thread.join();
  }
  ASSERT_TRUE(otherReady) << "a held-up thread held up another thread's request";
  EXPECT_TRUE(otherDone.get().ok());
  for (const Seen& r : seenWhileHeld)
    EXPECT_EQ(r.target.find("/held/"), std::string::npos) << "sent by another thread";
  ASSERT_TRUE(heldReady);
  Result<Exchange> heldResult = heldDone.get();
  ASSERT_TRUE(heldResult.ok()) << heldResult.error().message;
  EXPECT_EQ(heldResult->response.status, 200);
  const std::string log = readFrom(dir_ + "/service.log", logOffset_);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace realtime::services
