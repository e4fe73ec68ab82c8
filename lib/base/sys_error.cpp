#include "lib/base/sys_error.hpp"

#include <cstring>

namespace realtime::text {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: the result may or may not be `buf`.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace realtime::text
