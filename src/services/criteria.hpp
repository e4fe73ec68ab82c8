#pragma once
// The lookup of a client's key pattern at the platform's API.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "lib/base/result.hpp"
#include "lib/http/client.hpp"
#include "src/config/settings.hpp"
#include "src/utils/auth.hpp"

namespace realtime::services {

struct CriteriaResponse {
  std::string Criteria;
};

// Gives the lookups their settings (the API bases by role, "http.timeout"): once at start-up,
// before the first lookup.
void ConfigureCriteria(config::HttpSettings settings);

// The key pattern, or a failure that has already been logged. Resumes on the caller's executor.
// "http.timeout" limits the whole exchange; "http.max_body_bytes" bounds the answer's body.
// Cancellation (terminal or partial, through the awaiting operation's slot) ends the request at
// once and closes its connection; a lookup cancelled before it returns yields the error "lookup
// cancelled", logged at debug level only, and never throws.
boost::asio::awaitable<Result<std::string>> GetActiveCallsFilter(std::string token, std::string role,
                                                                 std::optional<utils::Register> filters);

std::string getFiltersFromRegister(const std::optional<utils::Register>& filters);

// The one HTTP client of the process, made on first use. Tests may give it an extra CA file.
http::Client& client();

}  // namespace realtime::services
