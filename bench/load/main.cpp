// bench_load MODE [--option value]...
//   ws | redis   N subscribers of the service, or the Redis-only floor; prints "key value" lines
//   snapshot     one large snapshot from the service against a bare KEYS + MGET
//   api          platform API stub answering every lookup with --criteria
//   apiload      the API stub's own request rate over keep-alive connections
//   blast        trivial WebSocket server streaming events (the load generator's ceiling)
//   large        a few viewers of very large events: the service's peak and settled memory
//   restorm      N live clients, a master failover, and each client's time until live again
//   token        prints a token signed with --key (PEM private key)
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "bench/load/load.hpp"
#include "lib/base/exception_text.hpp"

int main(int argc, char** argv) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (argc < 2) {
    std::cerr
        << "usage: bench_load ws|redis|snapshot|api|apiload|blast|large|restorm|token [--option value]...\n";
    return 2;
  }
  try {
    const std::string mode = argv[1];
    bench::Args args(argc, argv, 2);
    if (mode == "ws" || mode == "redis") return bench::runFleet(args, mode == "ws");
    if (mode == "snapshot") return bench::runSnapshot(args);
    if (mode == "api") return bench::runApiStub(args);
    if (mode == "apiload") return bench::runApiLoad(args);
    if (mode == "blast") return bench::runBlaster(args);
    if (mode == "large") return bench::runLarge(args);
    if (mode == "restorm") return bench::runRestorm(args);
    if (mode == "token") {
      std::cout << bench::mintToken(args.str("key"), args.num("lifetime", 86400)) << "\n";
      return 0;
    }
    std::cerr << "unknown mode " << mode << "\n";
  } catch (...) {
    std::cerr << "bench_load: " << realtime::text::ExceptionText(std::current_exception()) << "\n";
  }
  return 2;
}
