// Decoding and encoding a typical call record, against nlohmann::json on the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "src/services/event_data.hpp"

namespace {

using realtime::services::EventData;

// A published "Trying" event of the usual size (about 300 bytes).
const std::string kRecord =
    R"({"Event":"Trying","Time":1700000123,"ID":"7b1c9e2a-44f0-4c1e-9a55-0e3f6a1d2b7c",)"
    R"("Call-ID":"a84b4c76e66710@pbx-03.example.net","Brand":"12","Company":"3487",)"
    R"("Direction":"inbound","Party":"+34911234567","Owner":"sip:alice@example.net",)"
    R"("Caller":"+34600111222","Callee":"+34911234567","Carrier":"Carrier One SL","DdiProvider":"DDI Prov"})";

// A fresh record is constructed and destroyed in every pass, so that cost is part of the figure,
// unlike BM_ReencodeReused, which keeps one record.
void BM_DecodeEventData(benchmark::State& state) {
  for (auto _ : state) {
    auto d = realtime::services::DecodeEventData(kRecord);
    // Marks the result as used; without it the compiler could drop work whose outcome nothing
    // reads.
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
}
BENCHMARK(BM_DecodeEventData);

// Decoding into one reused record and encoding again: a snapshot's work per stored value.
void BM_ReencodeReused(benchmark::State& state) {
  EventData d;
  std::string out;
  for (auto _ : state) {
    auto st = realtime::services::DecodeEventDataInto(kRecord, d);
    benchmark::DoNotOptimize(st);
    // AppendEventData adds to the end, so without this the text would grow by one record per pass.
    out.clear();
    realtime::services::AppendEventData(out, d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
}
BENCHMARK(BM_ReencodeReused);

void BM_EncodeEventData(benchmark::State& state) {
  // Decoded before the loop, so only encoding is timed; the unchecked dereference relies on
  // kRecord decoding.
  const EventData d = *realtime::services::DecodeEventData(kRecord);
  for (auto _ : state) {
    std::string s = realtime::services::EncodeEventData(d);
    benchmark::DoNotOptimize(s);
  }
  // The rate is taken over the input text, not over s, so that the encoding and decoding figures
  // share one base.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
}
BENCHMARK(BM_EncodeEventData);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kRecord);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(kRecord);
  for (auto _ : state) {
    // The default json object keeps its keys sorted, so this text holds the fields of kRecord in
    // another order.
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord.size()));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
