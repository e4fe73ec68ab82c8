// Cost of one log entry (format + one write to /dev/null), of an entry below the level,
// of %q quoting, and of a configuration lookup.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/base/quote.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"

namespace {

using namespace realtime;

const std::string kMessage = "Received message from redis channel trunks:abc-123 with 245 bytes";

void BM_TextLine(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  // The library holds every thread at the loop's start and end until all arrive, so no descriptor
  // is closed while another thread still logs.
  log::SetOutputForTesting(fd);
  log::SetLevel(log::Level::Debug);
  for (auto _ : state) log::Info(kMessage);
  log::SetOutputForTesting(STDERR_FILENO);
  ::close(fd);
}
// Runs with 1, 2, 4 and 8 threads, rated by wall-clock time rather than CPU time.
BENCHMARK(BM_TextLine)->ThreadRange(1, 8)->UseRealTime();

void BM_FilteredFormatted(benchmark::State& state) {
  // Set explicitly because BM_TextLine asks for Debug, at which the entry below would not be
  // filtered.
  log::SetLevel(log::Level::Info);
  int n = 0;
  for (auto _ : state) log::Debugf("message {} on {}", ++n, "trunks:abc");
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_FilteredFormatted);

void BM_Quote(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text::Quote(kMessage));
  // Adds a bytes-per-second figure: the message has 65 bytes, so 1000 iterations count as 65,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_Quote);

void BM_ConfigLookup(benchmark::State& state) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/bench-config-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string path = std::string(dir) + "/config.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // InitConfig reads it.
  std::ofstream(path) << "ws:\n  listen: 127.0.0.1:8080\nhttp:\n  api:\n    client: https://c\n";
  if (!config::InitConfig(dir).ok()) return state.SkipWithError("InitConfig");
  for (auto _ : state) benchmark::DoNotOptimize(config::GetHttpApiClient());
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_ConfigLookup);

}  // namespace

BENCHMARK_MAIN();
