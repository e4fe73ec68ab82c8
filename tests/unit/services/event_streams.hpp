#pragma once
// Generated streams of call events over a few channels, with every kind of event the updater
// tells apart: "Trying" (with members the record lacks), "UpdateCLID" with and without a Party,
// ordinary names (lower-case "terminated" and the empty name included), "Terminated", and
// payloads that do not decode.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace realtime::testing {

struct StreamEvent {
  std::string channel;
  std::string payload;
};

inline std::vector<StreamEvent> GenerateStream(uint32_t seed, size_t length, int channels) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::vector<StreamEvent> out;
  for (size_t i = 0; i < length; ++i) {
    std::string channel = (pick(2) ? "trunks:" : "users:") + std::to_string(pick(channels));
    std::string payload;
    switch (pick(10)) {
      case 0:
      case 1:
        payload = R"({"Event":"Trying","Time":)" + std::to_string(i) + R"(,"Call-ID":"c)" +
                  std::to_string(i) + R"(","Party":")" + std::to_string(pick(100)) + R"(","Extra":[1]})";
        break;
      case 2:
        payload = R"({"event" : "Trying", "time": )" + std::to_string(i) + "}";
        break;
      case 3:
      case 4:
        payload = R"({"Event":"UpdateCLID","Party":")" + std::to_string(pick(1000)) + R"("})";
        break;
      case 5:
        payload = pick(2) ? R"({"Event":"UpdateCLID"})" : "null";
        break;
      case 6: {
        static const char* kNames[] = {"Ringing", "Answered", "terminated", ""};
        payload = std::string(R"({"Event":")") + kNames[pick(4)] + R"(","Time":99,"Party":"x"})";
        break;
      }
      case 7:
      case 8:
        payload = pick(2) ? R"({"Event":"Terminated"})" : R"({"event":"Terminated","Time":1})";
        break;
      default:
        payload = pick(2) ? R"({"Event":"Terminated","Time":"5"})" : "not json";
        break;
    }
    out.push_back({std::move(channel), std::move(payload)});
  }
  return out;
}

}  // namespace realtime::testing
