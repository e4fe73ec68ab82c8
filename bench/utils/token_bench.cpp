// RS256 verifications per second of GetToken, against OpenSSL's own RSA-2048 verify of a
// precomputed SHA-256 digest with a reused context (the limit any JWT check can reach).
#include <benchmark/benchmark.h>

#include "src/config/config.hpp"
#include "src/utils/auth.hpp"
#include "tests/unit/utils/test_keys.hpp"

namespace {

namespace tk = realtime::testkeys;

// Builds the state both benchmarks share: the constructor writes the public key as a PEM file and
// a config that points to it, loads both through the library, then signs one token with the
// matching private key. Members are initialised in declaration order, so key and dir exist before
// the constructor body uses them.
struct Setup {
  tk::Pkey key = tk::rsaKey(2048);
  std::string token;
  std::string dir = tk::makeTempDir();

  Setup() {
    std::string pem = tk::writeFile(dir, "key.pem", tk::publicKeyPem(key.get()));
    tk::writeFile(dir, "config.yaml", "ws:\n  jwt_public: '" + pem + "'\n");
    // GetJWTCertificate is called only after InitConfig has succeeded, because || stops at the
    // first failure.
    if (!realtime::config::InitConfig(dir) ||
        !realtime::utils::LoadJWTCryptoData(realtime::config::GetJWTCertificate()))
      std::abort();
    // exp is 1 January 2100, so the token does not expire between runs.
    token = tk::makeToken(R"({"alg":"RS256","typ":"JWT"})",
                          R"({"sub":"1234","username":"ann","roles":["ROLE_BRAND_ADMIN"],"iat":1700000000,)"
                          R"("exp":4102444800,"iss":"platform","aud":"realtime"})",
                          [&](const std::string& in) { return tk::signRsa(key.get(), in, EVP_sha256()); });
  }
  ~Setup() { tk::removeTree(dir); }
};

Setup& setup() {
  // Built on the first call and reused afterwards, so key generation and file writing stay outside
  // the timed loops.
  static Setup s;
  return s;
}

void BM_GetTokenRS256(benchmark::State& state) {
  const std::string& token = setup().token;
  for (auto _ : state) {
    auto r = realtime::utils::GetToken(token);
    if (!r) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(r);
  }
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpenSslRawRsa2048Verify(benchmark::State& state) {
  Setup& s = setup();
  // The signed part of a JWT is header.payload, everything before the last dot.
  std::string input = s.token.substr(0, s.token.rfind('.'));
  std::string sig = tk::signRsa(s.key.get(), input, EVP_sha256());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.key.get(), nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  for (auto _ : state) {
    int ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, 32);
    // EVP_PKEY_verify returns 1 only for a match; 0 and negative values both mean failure.
    if (ok != 1) state.SkipWithError("raw verify failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OpenSslRawRsa2048Verify);
BENCHMARK(BM_GetTokenRS256);

}  // namespace

BENCHMARK_MAIN();
