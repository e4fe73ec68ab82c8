// Peak memory of reading one large client message. A client thread streams a 200 MB message
// (generated in 64 KiB pieces, so the client holds almost nothing) to a connection that reads one
// message; the process's peak RSS (VmHWM) is compared with its RSS before the message.
//   read_memory refused     the default 64 KiB read limit: the frame is refused by its header
//   read_memory accepted    a 256 MiB limit: one 200 MB frame is read whole
//   read_memory fragments   a 256 MiB limit: 200 MB in 100 fragments of 2 MB
//   read_memory unlimited   no limit: one 200 MB frame, storage grown as the bytes arrive
// One case per run, since VmHWM never goes down.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "lib/wsproto/connection.hpp"
#include "lib/wsproto/frame.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace realtime::wsproto;

constexpr uint64_t kMessage = 200'000'000;

long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string header(int opcode, bool fin, uint64_t len) {
  std::string h;
  h += char((fin ? 0x80 : 0) | opcode);
  h += char(0x80 | 127);
  for (int s = 56; s >= 0; s -= 8) h += char(len >> s);
  h += std::string("\x11\x22\x33\x44", 4);
  return h;
}

// Streams `fragments` frames making one text message of kMessage bytes; stops at the first
// failed write (the server closed).
void stream(tcp::socket& socket, int fragments) {
  const uint64_t each = kMessage / fragments;
  std::string chunk(64 * 1024, '\0');
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char('m' ^ key[i & 3]);
  boost::system::error_code ec;
  for (int f = 0; f < fragments; ++f) {
    asio::write(socket, asio::buffer(header(f == 0 ? 1 : 0, f == fragments - 1, each)), ec);
    if (ec) return;
    for (uint64_t sent = 0; sent < each;) {
      const std::size_t n = std::size_t(std::min<uint64_t>(chunk.size(), each - sent));
      asio::write(socket, asio::buffer(chunk.data(), n), ec);  // 64 KiB keeps the mask aligned
      if (ec) return;
      sent += n;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "refused";
  AcceptOptions options;
  int fragments = 1;
  if (mode == "accepted" || mode == "fragments") options.readLimit = 256u << 20;
  if (mode == "fragments") fragments = 100;
  if (mode == "unlimited") options.readLimit = kNoReadLimit;

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context clientIoc;
  tcp::socket client(clientIoc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(ioc);
  acceptor.accept(server);

  std::string outcome;
  std::size_t size = 0;
  asio::co_spawn(
      ioc,
      [&, s = std::move(server)]() mutable -> asio::awaitable<void> {
        auto accepted = co_await Accept(std::move(s), options);
        if (!accepted) {
          outcome = accepted.error().message;
          co_return;
        }
        auto conn = *accepted;
        auto msg = co_await conn->ReadMessage();
        outcome = msg ? "read whole" : msg.error().message;
        if (msg) size = msg->data.size();
        conn->Close();
      },
      asio::detached);
  std::thread serverThread([&] { ioc.run(); });

  const std::string request =
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  asio::write(client, asio::buffer(request));
  asio::streambuf answer;
  asio::read_until(client, answer, "\r\n\r\n");

  const long before = statusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  stream(client, fragments);
  serverThread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKb("VmHWM");
  std::printf(
      "%-9s message %llu bytes in %d frame(s): %s (%zu bytes) in %.2f s; RSS before %ld KiB, peak %ld KiB, "
      "growth %.1f MB = %.2fx the message\n",
      mode.c_str(), (unsigned long long)kMessage, fragments, outcome.c_str(), size, seconds, before, peak,
      (peak - before) / 1000.0 * 1.024, double(peak - before) * 1024 / double(kMessage));
  return 0;
}
