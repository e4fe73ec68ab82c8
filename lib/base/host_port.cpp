/*
 * Splits an address at its last colon and joins the two parts again, with brackets marking a host
 * that itself contains colons. The port is not checked: it may be empty or not a number.
 */
#include "lib/base/host_port.hpp"

namespace realtime::text {

Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon makes "[::1]:80" split into "[::1]" and "80"; an unbracketed "::1:80" leaves
  // "::1" as host and is refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error{"missing port in address"};
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error{"missing ']' in address"};
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return Error{"unexpected '[' or ']' in address"};
  } else if (host.find(':') != std::string_view::npos) {
    return Error{"too many colons in address"};
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace realtime::text
