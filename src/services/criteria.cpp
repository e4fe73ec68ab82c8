/*
 * Turns a token, a role and optional trunk filters into one HTTP GET, and the JSON answer into a
 * key pattern. The role picks the API base and whether the filters join the query; the answer then
 * passes checks for cancellation, transport, status, body and JSON before its text is returned.
 * Whichever way a lookup returns, it is counted with the time since its start. Settings and HTTP
 * client are shared by the whole process.
 */
#include "src/services/criteria.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "lib/json/json.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"

namespace realtime::services {
namespace {

constexpr json::Field kCriteriaFields[] = {json::TextField<&CriteriaResponse::Criteria>("criteria")};
constexpr json::RecordType kCriteriaType{kCriteriaFields};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The loop variable
// is unsigned to keep c >> 4 within 0 to 15 for bytes above 127.
void appendPercentEncoded(std::string& out, std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '+' is 0x2B, so 2 and 11 give "%2B".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

bool isJsonNull(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = body.find_first_not_of(kSpace);
  // A blank body is not null; the decoder, which runs before this check, has the say on it.
  if (b == std::string_view::npos) return false;
  size_t e = body.find_last_not_of(kSpace);
  return body.substr(b, e - b + 1) == "null";
}

// Set once at start-up, read-only afterwards.
config::HttpSettings gSettings;

bool isCancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

void ConfigureCriteria(config::HttpSettings settings) { gSettings = std::move(settings); }

http::Client& client() {
  // Made on first use and never destroyed: lookups may still run while the process exits.
  static http::Client* const instance = new http::Client();
  return *instance;
}

// Every pair ends with '&', the last one too: B "1" and Cr "x y" give "b=1&cr=x%20y&". Without
// filters, without trunks or with all four texts empty the result is empty.
std::string getFiltersFromRegister(const std::optional<utils::Register>& filters) {
  std::string query;
  if (!filters || !filters->Trunks) return query;
  const utils::Trunks& t = *filters->Trunks;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"b", &t.B}, {"c", &t.C}, {"dp", &t.Dp}, {"cr", &t.Cr}};
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    query.append(name);
    query.push_back('=');
    appendPercentEncoded(query, *value);
    query.push_back('&');
  }
  return query;
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
boost::asio::awaitable<Result<std::string>> GetActiveCallsFilter(std::string token, std::string role,
                                                                 std::optional<utils::Register> filters) {
  const auto started = std::chrono::steady_clock::now();
  // One count per lookup: the answer's status, or "error" when none came.
  auto fail = [&](std::string_view status, std::string message) {
    metrics::ApiLookup(status, std::chrono::steady_clock::now() - started);
    log::Error(message);
    return Error{std::move(message)};
  };
  // The caller gave up (its client left): nobody is waiting for an error line.
  auto cancelled = [&](std::string_view why) {
    metrics::ApiLookup("error", std::chrono::steady_clock::now() - started);
    log::Debugf("Lookup cancelled: {}", why);
    return Error{"lookup cancelled"};
  };

  // Awaiting anything once cancelled would throw: look first.
  if (isCancelled(co_await boost::asio::this_coro::cancellation_state))
    co_return cancelled("before the request");

  std::string base;
  std::string query;
  if (role == "ROLE_BRAND_ADMIN") {
    base = gSettings.apiBrand;
    query = getFiltersFromRegister(filters);
  } else if (role == "ROLE_SUPER_ADMIN") {
    base = gSettings.apiPlatform;
    query = getFiltersFromRegister(filters);
  } else if (role == "ROLE_COMPANY_ADMIN") {
    // This role sends no filters, so its URL ends with a bare '?'.
    base = gSettings.apiClient;
  }

  auto request = http::NewRequest(fmt::format("{}/my/active_calls/realtime_filter?{}", base, query));
  if (!request) co_return fail("error", fmt::format("Error creating request: {}", request.error().message));
  request->headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  request->timeout = gSettings.timeout;
  request->maxBodyBytes = static_cast<size_t>(gSettings.maxBodyBytes);

  Result<http::Response> response = co_await client().Get(std::move(*request));
  // Looked at before the response, because a cancelled request can also come back as a failed one
  // and would then be logged as an error. An answer that did arrive is dropped as well.
  if (isCancelled(co_await boost::asio::this_coro::cancellation_state)) {
    co_return cancelled(response ? "the answer came too late" : response.error().message);
  }
  if (!response) co_return fail("error", fmt::format("Error making request: {}", response.error().message));
  // From here on failures are counted under the HTTP status, so a 200 with an unreadable body
  // counts as "200", not "error".
  const std::string status = std::to_string(response->status);
  if (response->status != 200) {
    co_return fail(status, fmt::format("Request failed with status code: {}", response->status));
  }
  // Tested ahead of the general body error so that the log names the setting to raise. The message
  // reads bodyError, which must therefore be set along with bodyOverLimit.
  if (response->bodyOverLimit) {
    co_return fail(status, fmt::format("Error reading response body: {}, the bound of http.max_body_bytes",
                                       response->bodyError->message));
  }
  if (response->bodyError) {
    co_return fail(status, fmt::format("Error reading response body: {}", response->bodyError->message));
  }

  CriteriaResponse criteria;
  if (Status decoded = json::Decode(response->body, kCriteriaType, criteria); !decoded) {
    co_return fail(status, fmt::format("Error unmarshaling JSON: {}", decoded.error().message));
  }
  // A bare null decodes without error but is no answer at all.
  if (isJsonNull(response->body)) co_return fail(status, "Error unmarshaling JSON: the answer is null");
  metrics::ApiLookup(status, std::chrono::steady_clock::now() - started);
  // A member is not moved implicitly by co_return, hence the explicit move.
  co_return std::move(criteria.Criteria);
}

}  // namespace realtime::services
