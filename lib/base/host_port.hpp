#pragma once
// "host:port" texts as servers and clients write them: an IPv6 host in brackets.
#include <string>
#include <string_view>

#include "lib/base/result.hpp"

namespace realtime::text {

struct HostPort {
  std::string host;  // brackets of an IPv6 host removed
  std::string port;
};

// "host:port", "[v6]:port" or ":port". The error text is the reason alone ("missing port in
// address", "missing ']' in address", "unexpected '[' or ']' in address", "too many colons in
// address"), for the caller to put after its own context.
Result<HostPort> SplitHostPort(std::string_view address);

// host and port -> "host:port", a host with a colon (IPv6) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace realtime::text
