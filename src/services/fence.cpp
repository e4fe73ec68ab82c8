/*
 * Wraps a redis client so that SetEx and Del take effect only while the lease key in Redis still
 * holds this instance's token. Both go through one Lua script, which Redis runs atomically, so the
 * lease cannot change hands between the comparison and the write. Reads, subscriptions and raw
 * commands pass straight to the wrapped client. A refusal is reported to the lease and returned as
 * an error that IsFenceRefusal can tell from other failures, which applyEvent relies on.
 */
#include "src/services/fence.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace realtime::services {

namespace asio = boost::asio;

namespace {

// KEYS[1] the lease key, KEYS[2] the call-state key; ARGV: our token, "setex" or "del", and for
// SETEX the expiry and the value.
constexpr std::string_view kFencedWriteScript =
    "if redis.call('get', KEYS[1]) ~= ARGV[1] then return 0 end "
    "if ARGV[2] == 'del' then redis.call('del', KEYS[2]) "
    "else redis.call('setex', KEYS[2], ARGV[3], ARGV[4]) end "
    "return 1";

// Also the marker by which IsFenceRefusal knows a refusal, so a change of wording has to be made
// here and nowhere else.
constexpr std::string_view kRefusedText =
    "redis: the updater lease key no longer holds this instance's token";

// EVALSHA names the script by the SHA-1 of its text, as Redis computes it.
std::string scriptSha(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 of the fenced write script failed");
  }
  std::string out;
  // Two lower-case digits per byte with the leading zero kept: 0x0a gives "0a", and the 20 bytes
  // of a SHA-1 give 40 characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class FencedClient final : public redis::Client {
 public:
  FencedClient(std::shared_ptr<redis::Client> inner, std::shared_ptr<UpdaterLease> lease)
      : inner_(std::move(inner)), lease_(std::move(lease)), sha_(scriptSha(kFencedWriteScript)) {}

  // Not fenced: a write that depends on the lease has to go through SetEx or Del.
  asio::awaitable<Result<redis::Reply>> Command(std::vector<std::string> args) override {
    co_return co_await inner_->Command(std::move(args));
  }
  asio::awaitable<Result<std::optional<std::string>>> Get(std::string key) override {
    co_return co_await inner_->Get(std::move(key));
  }
  asio::awaitable<Status> SetEx(std::string key, int64_t seconds, std::string value) override {
    co_return co_await write(std::move(key), "setex", std::to_string(seconds), std::move(value));
  }
  asio::awaitable<Status> Del(std::string key) override {
    // The script reads neither expiry nor value for "del", and write() leaves the two empty texts
    // out of the command.
    co_return co_await write(std::move(key), "del", {}, {});
  }
  asio::awaitable<Result<std::vector<std::string>>> Keys(std::string pattern) override {
    co_return co_await inner_->Keys(std::move(pattern));
  }
  asio::awaitable<Result<std::vector<redis::Reply>>> MGet(std::vector<std::string> keys) override {
    co_return co_await inner_->MGet(std::move(keys));
  }
  asio::awaitable<Status> KeysInto(std::string_view pattern, redis::ItemSink& sink) override {
    co_return co_await inner_->KeysInto(pattern, sink);
  }
  asio::awaitable<Status> MGetInto(std::span<const std::string_view> keys, redis::ItemSink& sink) override {
    co_return co_await inner_->MGetInto(keys, sink);
  }
  asio::awaitable<std::shared_ptr<redis::Subscription>> PSubscribe(
      std::vector<std::string> patterns) override {
    co_return co_await inner_->PSubscribe(std::move(patterns));
  }
  std::shared_ptr<redis::Queue> PSubscribeQueue(std::vector<std::string> patterns) override {
    return inner_->PSubscribeQueue(std::move(patterns));
  }
  Status Close() override { return inner_->Close(); }
  asio::any_io_executor get_executor() const override { return inner_->get_executor(); }
  MasterView Master() const override { return inner_->Master(); }

 private:
  asio::awaitable<Status> write(std::string key, std::string op, std::string seconds, std::string value) {
    const std::string& leaseKey = lease_->key();
    // The "2" is the number of keys: the next two arguments become KEYS, the rest ARGV from the
    // token on. The order must match the script, so expiry and value can only follow the
    // operation.
    std::vector<std::string> args{"EVALSHA", sha_, "2", leaseKey, key, lease_->token(), op};
    if (op == "setex") {
      args.push_back(std::move(seconds));
      args.push_back(std::move(value));
    }
    // Passed as a copy, since the retry below needs the arguments again.
    auto reply = co_await inner_->Command(args);
    // The script cache is empty after a restart or a failover, or SCRIPT FLUSH: EVAL loads it again.
    if (reply && reply->type == redis::Reply::Type::Error && reply->str.starts_with("NOSCRIPT")) {
      // NOSCRIPT means that nothing ran, so sending the command again cannot write twice. Keys and
      // ARGV stay as they are; only the command and the script argument change.
      args[0] = "EVAL";
      args[1] = std::string(kFencedWriteScript);
      reply = co_await inner_->Command(std::move(args));
    }
    // Neither a missing reply nor an error reply shows that the token differed, so both are
    // returned as they are and the lease is not told.
    if (!reply) co_return reply.error();
    if (reply->type == redis::Reply::Type::Error) co_return Error{reply->str, ErrorKind::ServerReply};
    if (reply->type == redis::Reply::Type::Integer && reply->integer == 1) co_return Status::Ok();
    // Reached on the script's 0, and equally on any other reply that is not the integer 1: only a
    // confirmed write counts as done.
    lease_->Refused(key);
    co_return Error{std::string(kRefusedText), ErrorKind::Refused};
  }

  std::shared_ptr<redis::Client> inner_;
  std::shared_ptr<UpdaterLease> lease_;
  const std::string sha_;
};

}  // namespace

std::shared_ptr<redis::Client> FenceWrites(std::shared_ptr<redis::Client> inner,
                                           std::shared_ptr<UpdaterLease> lease) {
  return std::make_shared<FencedClient>(std::move(inner), std::move(lease));
}

// Kind and text must both match, so that another error of kind Refused is not taken for a lost
// lease.
bool IsFenceRefusal(const Status& status) {
  return !status && status.error().kind == ErrorKind::Refused && status.error().message == kRefusedText;
}

}  // namespace realtime::services
