#pragma once
// The lookup of a client's key pattern at the platform's API.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "lib/base/result.hpp"
#include "src/utils/auth.hpp"

namespace realtime::services {

struct CriteriaResponse {
  std::string Criteria;
};

// The key pattern, or a failure that has already been logged. Resumes on the caller's executor.
boost::asio::awaitable<Result<std::string>> GetActiveCallsFilter(std::string token, std::string role,
                                                                 std::optional<utils::Register> filters);

std::string getFiltersFromRegister(const std::optional<utils::Register>& filters);

}  // namespace realtime::services
