#include "src/utils/auth.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/base/read_file.hpp"
#include "lib/base/sys_error.hpp"

namespace realtime::utils {
namespace {

// The key with a number that tells one loading from the next (pointers may be reused).
struct LoadedKey {
  EVP_PKEY* key;
  uint64_t generation;
  ~LoadedKey() { EVP_PKEY_free(key); }
};

// Written by LoadJWTCryptoData during start-up, before any verification runs, and read-only
// afterwards. Only tests load a second key, with no verification running at that moment.
std::atomic<LoadedKey*> jwtPublicCert{nullptr};
std::atomic<uint64_t> keyGenerations{0};

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

void freeOpenssl(void* p) { OPENSSL_free(p); }
using OsslBytes = std::unique_ptr<unsigned char, Deleter<freeOpenssl>>;
using OsslChars = std::unique_ptr<char, Deleter<freeOpenssl>>;

struct PemBlock {
  OsslBytes der;
  long size = 0;
};

// The first well-formed PEM block, whatever its label: a malformed block is passed over and the
// search goes on after its BEGIN line.
std::optional<PemBlock> firstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  while ((from = text.find(kBegin, from)) != std::string_view::npos) {
    std::string_view rest = text.substr(from);
    BioPtr bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
    OsslChars nameOwner(name), headerOwner(header);
    OsslBytes dataOwner(data);
    if (ok == 1) return PemBlock{std::move(dataOwner), len};
    ERR_clear_error();
    from += kBegin.size();
  }
  return std::nullopt;
}

// DER as SubjectPublicKeyInfo, else as an X.509 certificate; each parse must take every byte.
Result<PkeyPtr> parsePublicKey(const PemBlock& block) {
  const unsigned char* p = block.der.get();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, block.size));
  if (key && p == block.der.get() + block.size) return key;
  key.reset();
  ERR_clear_error();

  p = block.der.get();
  X509Ptr cert(d2i_X509(nullptr, &p, block.size));
  if (!cert || p != block.der.get() + block.size) {
    unsigned long code = ERR_peek_last_error();
    std::string detail = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "" : "";
    ERR_clear_error();
    if (cert) detail = "trailing data";
    return Error{detail.empty() ? "x509: malformed certificate" : "x509: malformed certificate: " + detail};
  }
  // The certificate's validity, issuer, extensions and signature are deliberately not examined.
  key.reset(X509_get_pubkey(cert.get()));
  ERR_clear_error();
  return key;
}

// ---- base64url without padding ----
constexpr std::array<int8_t, 256> makeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr auto kB64 = makeB64Table();

// Rejects "=" and anything outside the alphabet; skips CR and LF; tolerates non-zero leftover bits.
bool decodeSegment(std::string_view in, std::string& out) {
  out.resize(in.size() * 3 / 4 + 3);
  char* w = out.data();
  uint32_t acc = 0;
  int n = 0;
  for (unsigned char c : in) {
    int v = kB64[c];
    if (v < 0) {
      if (c == '\r' || c == '\n') continue;
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      *w++ = static_cast<char>(acc >> 16);
      *w++ = static_cast<char>(acc >> 8);
      *w++ = static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return false;
  if (n == 2) {
    *w++ = static_cast<char>(acc >> 4);
  } else if (n == 3) {
    *w++ = static_cast<char>(acc >> 10);
    *w++ = static_cast<char>(acc >> 2);
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

// ---- the accepted algorithms ----
struct Algorithm {
  std::string_view name;
  const char* digest;
  bool pss;
};
constexpr Algorithm kAlgorithms[] = {
    {"RS256", "SHA256", false}, {"RS384", "SHA384", false}, {"RS512", "SHA512", false},
    {"PS256", "SHA256", true},  {"PS384", "SHA384", true},  {"PS512", "SHA512", true},
};
constexpr size_t kAlgorithmCount = std::size(kAlgorithms);

const Algorithm* findAlgorithm(const json::Value& header) {
  const json::Value* alg = header.find("alg");
  const std::string* name = alg ? alg->asString() : nullptr;
  if (!name) return nullptr;
  for (const auto& a : kAlgorithms) {
    if (a.name == *name) return &a;
  }
  return nullptr;
}

// Digests fetched once: an implicit fetch on every verification costs as much as the hashing.
const EVP_MD* fetchedDigest(const Algorithm& alg) {
  static const std::array<EVP_MD*, kAlgorithmCount> digests = [] {
    std::array<EVP_MD*, kAlgorithmCount> d{};
    for (size_t i = 0; i < kAlgorithmCount; ++i) d[i] = EVP_MD_fetch(nullptr, kAlgorithms[i].digest, nullptr);
    return d;
  }();
  return digests[static_cast<size_t>(&alg - kAlgorithms)];
}

// Verification contexts set up once per thread, algorithm and key, then reused for every token.
class VerifierCache {
 public:
  ~VerifierCache() {
    for (auto* c : ctx_) EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_CTX* get(const Algorithm& alg, const LoadedKey& key) {
    if (key.generation != generation_) {
      for (auto*& c : ctx_) {
        EVP_PKEY_CTX_free(c);
        c = nullptr;
      }
      generation_ = key.generation;
    }
    EVP_PKEY_CTX*& c = ctx_[static_cast<size_t>(&alg - kAlgorithms)];
    if (!c) c = make(alg, key.key);
    return c;
  }

 private:
  static EVP_PKEY_CTX* make(const Algorithm& alg, EVP_PKEY* key) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const EVP_MD* md = fetchedDigest(alg);
    bool ok = c && md && EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, alg.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(c, md) == 1;
    if (ok && alg.pss) {
      // The salt length is read from the signature; MGF1 uses the same digest.
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(c, RSA_PSS_SALTLEN_AUTO) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1;
    }
    if (!ok) {
      EVP_PKEY_CTX_free(c);
      c = nullptr;
    }
    ERR_clear_error();
    return c;
  }

  uint64_t generation_ = 0;
  std::array<EVP_PKEY_CTX*, kAlgorithmCount> ctx_{};
};

bool verifySignature(const Algorithm& alg, const LoadedKey& key, std::string_view signingInput,
                     const std::string& sig) {
  // Also for PSS: the auto salt length would otherwise take a signature one byte short.
  if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key.key))) return false;
  thread_local VerifierCache cache;
  EVP_PKEY_CTX* ctx = cache.get(alg, key);
  const EVP_MD* md = fetchedDigest(alg);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  bool ok = ctx &&
            EVP_Digest(signingInput.data(), signingInput.size(), digest, &digestLen, md, nullptr) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest,
                            digestLen) == 1;
  ERR_clear_error();
  return ok;
}

enum class TimeRule { NotAfter, NotBefore };

// Absent passes; a non-number fails; truncated to whole seconds, 0 passes; no leeway.
bool checkTimeClaim(const json::Value& claims, std::string_view name, TimeRule rule, double now) {
  const json::Value* v = claims.find(name);
  if (!v) return true;
  const double* num = v->asNumber();
  if (!num) return false;
  double t = std::trunc(*num);
  if (t == 0) return true;
  return rule == TimeRule::NotAfter ? now <= t : now >= t;
}

// ---- the credentials message ----
constexpr json::Field kTrunksFields[] = {
    json::TextField<&Trunks::B>("b"),
    json::TextField<&Trunks::C>("c"),
    json::TextField<&Trunks::Dp>("dp"),
    json::TextField<&Trunks::Cr>("cr"),
};
constexpr json::RecordType kTrunksType{kTrunksFields};
constexpr json::Field kRegisterFields[] = {json::RecordField<&Register::Trunks>("trunks", kTrunksType)};
constexpr json::RecordType kRegisterType{kRegisterFields};
constexpr json::Field kAuthDataFields[] = {
    json::TextField<&AuthData::Auth>("auth"),
    json::RecordField<&AuthData::Register>("register", kRegisterType),
};
constexpr json::RecordType kAuthDataType{kAuthDataFields};

Error parsingError() { return Error{"error parsing token"}; }

}  // namespace

Status LoadJWTCryptoData(const std::string& path) {
  auto content = sys::ReadWholeFile(path);
  if (!content) return content.error();

  auto block = firstPemBlock(*content);
  if (!block) return Error{"Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key"};

  auto key = parsePublicKey(*block);
  if (!key) return key.error();
  if (!*key || EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    return Error{"Key is not a valid RSA public key"};
  }
  auto* loaded = new LoadedKey{key->release(), keyGenerations.fetch_add(1) + 1};
  delete jwtPublicCert.exchange(loaded, std::memory_order_acq_rel);
  return Status::Ok();
}

AuthData GetPayload(std::string_view authData) {
  AuthData data;
  (void)json::Decode(authData, kAuthDataType, data);  // errors discarded: what decoded is kept
  return data;
}

Result<VerifiedToken> GetToken(std::string_view tokenString) {
  size_t dot1 = tokenString.find('.');
  if (dot1 == std::string_view::npos) return parsingError();
  size_t dot2 = tokenString.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || tokenString.find('.', dot2 + 1) != std::string_view::npos) {
    return parsingError();
  }
  std::string headerText, claimsText, signature;
  if (!decodeSegment(tokenString.substr(0, dot1), headerText) ||
      !decodeSegment(tokenString.substr(dot1 + 1, dot2 - dot1 - 1), claimsText) ||
      !decodeSegment(tokenString.substr(dot2 + 1), signature)) {
    return parsingError();
  }

  auto header = json::Parse(headerText, json::Trailing::Reject);
  if (!header || !header->asObject()) return parsingError();
  auto claims = json::Parse(claimsText, json::Trailing::Ignore);
  if (!claims || !claims->asObject()) return parsingError();

  const Algorithm* alg = findAlgorithm(*header);
  const LoadedKey* key = jwtPublicCert.load(std::memory_order_acquire);
  if (!alg || !key) return parsingError();

  // The precise clock, as token issuers use: time() reads the kernel's coarse clock, which shows
  // the previous second for up to a tick after a new one began, so a token issued at that instant
  // would be refused as not yet valid.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  bool timesOk = checkTimeClaim(*claims, "exp", TimeRule::NotAfter, now) &&
                 checkTimeClaim(*claims, "iat", TimeRule::NotBefore, now) &&
                 checkTimeClaim(*claims, "nbf", TimeRule::NotBefore, now);
  bool signatureOk = verifySignature(*alg, *key, tokenString.substr(0, dot2), signature);
  if (!timesOk || !signatureOk) return parsingError();

  return VerifiedToken{std::move(*header), std::move(*claims), true};
}

Result<TokenPayload> Decode(const VerifiedToken& token) {
  if (!token.valid) return Error{"invalid token"};
  if (!token.claims.asObject()) return Error{"error accessing claims"};

  TokenPayload payload;
  if (const json::Value* username = token.claims.find("username")) payload.Username = toString(*username);
  if (const json::Value* roles = token.claims.find("roles")) {
    auto list = toStringSlice(*roles);
    if (!list) return Error{"error reading roles: " + list.error().message};
    payload.Roles = std::move(*list);
  }
  return payload;
}

std::optional<std::string> toString(const json::Value& value) {
  if (const std::string* s = value.asString()) return *s;
  return std::nullopt;
}

Result<std::vector<std::string>> toStringSlice(const json::Value& slice) {
  std::vector<std::string> out;
  const json::Array* array = slice.asArray();
  if (!array) return out;
  out.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    const std::string* s = (*array)[i].asString();
    if (!s) return Error{fmt::format("element {} is not a string", i)};
    out.push_back(*s);
  }
  return out;
}

}  // namespace realtime::utils
