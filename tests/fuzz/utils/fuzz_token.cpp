// Token checks on any input. The first byte picks the form: the rest as a whole token text, or
// as header and claims JSON (split at the first line feed) signed with the loaded key, so that
// inputs also reach the claim checks and Decode. A token that passes must carry our signature.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/config/config.hpp"
#include "src/utils/auth.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/unit/utils/test_keys.hpp"

namespace tk = realtime::testkeys;

namespace {

EVP_PKEY* signingKey = nullptr;
EVP_PKEY* otherKey = nullptr;

using realtime::fuzz::check;

struct Signer {
  const EVP_MD* md;
  bool pss;
};

std::string sign(EVP_PKEY* key, std::string_view header, std::string_view claims, Signer s) {
  return tk::makeToken(header, claims,
                       [&](const std::string& in) { return tk::signRsa(key, in, s.md, s.pss, 32); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small key keeps signing cheap; the checks do not depend on the key size.
  signingKey = tk::rsaKey(1024).release();
  otherKey = tk::rsaKey(1024).release();
  const std::string dir = tk::makeTempDir();
  const std::string pem = tk::writeFile(dir, "key.pem", tk::publicKeyPem(signingKey));
  tk::writeFile(dir, "config.yaml", "ws:\n  jwt_public: '" + pem + "'\n");
  check(realtime::config::InitConfig(dir).ok(), "config read");
  check(realtime::utils::LoadJWTCryptoData(realtime::config::GetJWTCertificate()).ok(), "key loaded");
  tk::removeTree(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace realtime;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if ((mode & 1) == 0) {
    auto token = utils::GetToken(rest);
    // Nobody but the key's holder makes a valid signature; random bytes never pass.
    check(!token.ok(), "an unsigned text passes as a token");
    check(token.error().message == "error parsing token", "one error text");
    (void)utils::Decode(utils::VerifiedToken{});
    return 0;
  }

  const size_t nl = rest.find('\n');
  const std::string_view header = rest.substr(0, nl);
  const std::string_view claims = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  static const Signer kSigners[] = {
      {EVP_sha256(), false}, {EVP_sha384(), false}, {EVP_sha256(), true}, {EVP_sha512(), true}};
  const Signer signer = kSigners[(mode >> 1) % std::size(kSigners)];

  auto token = utils::GetToken(sign(signingKey, header, claims, signer));
  if (!token.ok()) {
    check(token.error().message == "error parsing token", "one error text");
    return 0;
  }
  check(token->valid && token->header.asObject() && token->claims.asObject(), "verified token holds objects");
  auto payload = utils::Decode(*token);
  if (payload.ok()) {
    const json::Value* roles = token->claims.find("roles");
    if (roles && roles->asArray())
      check(payload->Roles.size() == roles->asArray()->size(), "every role kept");
  }
  // The same texts signed by another key never pass.
  check(!utils::GetToken(sign(otherKey, header, claims, signer)).ok(), "a foreign signature passes");
  return 0;
}
