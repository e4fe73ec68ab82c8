// The service's entry point: the start-up sequence, then serving until the process ends.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/processors.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/criteria.hpp"
#include "src/services/redis_control.hpp"
#include "src/utils/auth.hpp"
#include "src/websocket/websocket.hpp"

#ifdef REALTIME_JEMALLOC
// Read by jemalloc at its start (MALLOC_CONF in the environment still overrides it). Its
// background thread gives freed pages back within a second; the thread caches are flushed when
// connection churn settles (see the WebSocket workers).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

// An aborted start-up: the message and the stages it passed through, innermost first.
class StartupAbort : public std::exception {
 public:
  StartupAbort(std::string message, std::string stage) : message_(std::move(message)) {
    stages_.push_back(std::move(stage));
  }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::vector<std::string>& stages() const { return stages_; }

 private:
  std::string message_;
  std::vector<std::string> stages_;
};

// Reads the configuration file once; afterwards only the settings it gives are looked at.
realtime::config::Settings loadConfig() {
  if (auto st = realtime::config::InitConfig(); !st) {
    throw StartupAbort("failed to read config file: " + st.error().message, "main.loadConfig()");
  }
  realtime::config::Settings settings = realtime::config::ReadSettings();
  if (auto st = realtime::utils::LoadJWTCryptoData(settings.ws.jwtPublic); !st) {
    throw StartupAbort("failed to load JWT certificate: " + st.error().message, "main.loadConfig()");
  }
  return settings;
}

// Every client holds several sockets; take all the descriptors the hard limit allows.
void raiseFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

[[noreturn]] void abortStartup(const StartupAbort& e) {
  std::string out = "panic: " + std::string(e.what()) + "\n\ngoroutine 1 [running]:\n";
  for (const std::string& stage : e.stages()) out += stage + "\n\t" __FILE__ "\n";
  out += "main.main()\n\t" __FILE__ "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  std::_Exit(2);
}

}  // namespace

int main() {
  raiseFileLimit();  // before the settings: the default of "ws.max_pending" follows the limit
  realtime::config::Settings settings;
  try {
    settings = loadConfig();
  } catch (const StartupAbort& e) {
    abortStartup(e);
  }
  realtime::log::InitLog(settings.log.level);
  for (const std::string& warning : settings.warnings) realtime::log::Warning(warning);
  realtime::services::ConfigureRedis(settings.redis);
  realtime::services::ConfigureCriteria(settings.http);

  // One thread for the control task and the listener; the WebSocket clients get threads of their own.
  boost::asio::io_context ioc(1);
  // The control task runs for the life of the process; nobody waits for it.
  boost::asio::co_spawn(ioc, realtime::services::InitRedisControlClients(settings.updater),
                        boost::asio::detached);
  realtime::metrics::Start(ioc, settings.metrics);
  // As many workers as CPUs the process may run on (taskset, a container's cpuset), not the host's.
  realtime::websocket::OnWorkerStart(ioc, unsigned(realtime::sys::UsableProcessors()), settings);
}
