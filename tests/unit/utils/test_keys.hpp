/*
 * Makes the keys, certificates, tokens and files the tests feed to the code under test. Keys and
 * certificates come back in owning pointers, while functions that take a raw pointer only borrow
 * it. A token goes through makeToken, which encodes both JSON texts, hands the joined text to a
 * signer such as signRsa or hmacSha256, and encodes what it returns. Failures reported through
 * check() become exceptions, which gtest records as a failed test. A directory from makeTempDir
 * stays until removeTree is called.
 */
#pragma once
// Keys, certificates and signed tokens made at test time with OpenSSL.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace realtime::testkeys {

// Lets unique_ptr release an OpenSSL object with its own free function, as delete would be wrong
// for it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

inline Pkey rsaKey(unsigned bits = 2048) {
  Pkey k(EVP_RSA_gen(bits));
  check(k != nullptr, "EVP_RSA_gen");
  return k;
}

inline Pkey ecKey() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// `write` gets a memory BIO and must return 1 on success, as the PEM_write_bio functions do.
template <class F>
std::string toPem(F&& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio) == 1, "PEM write");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // and before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// "PUBLIC KEY": SubjectPublicKeyInfo.
inline std::string publicKeyPem(EVP_PKEY* k) {
  return toPem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k); });
}

// "RSA PUBLIC KEY": PKCS #1.
inline std::string rsaPublicKeyPem(EVP_PKEY* k) {
  return toPem([&](BIO* b) {
    // "type-specific" selects the key type's own structure, which for RSA is PKCS #1.
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(k, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    // With a null context `ok` becomes 0 and toPem throws; freeing a null context does nothing.
    int ok = ctx && OSSL_ENCODER_to_bio(ctx, b);
    OSSL_ENCODER_CTX_free(ctx);
    return ok;
  });
}

// No cipher and no password callback are given, so the key is written unencrypted.
inline std::string privateKeyPem(EVP_PKEY* k) {
  return toPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline std::string certPem(X509* c) {
  return toPem([&](BIO* b) { return PEM_write_bio_X509(b, c); });
}

// Meant for designated initialisers such as {.notBefore = -7200, .notAfter = -3600}, which must
// follow the order of declaration. The defaults make a certificate valid from an hour ago to an
// hour from now.
struct CertParams {
  std::string commonName = "test";
  std::vector<std::string> subjectAltNames;  // e.g. "DNS:localhost", "IP:127.0.0.1"
  long notBefore = -3600;                    // seconds from now
  long notAfter = 3600;
  bool isCa = false;
};

// Signed by issuerKey/issuerCert, or self-signed when no issuer is given.
inline Cert makeCert(EVP_PKEY* subjectKey, const CertParams& params, EVP_PKEY* issuerKey = nullptr,
                     X509* issuerCert = nullptr) {
  static long serial = 1;
  Cert c(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), params.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), params.notAfter);
  X509_set_pubkey(c.get(), subjectKey);
  // Points into the certificate, so adding the entry changes the subject in place.
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(params.commonName.c_str()), -1, -1, 0);
  // Copies the name, so the subject must be complete by now. issuerKey and issuerCert belong
  // together: one signs, the other supplies this name.
  X509_set_issuer_name(c.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : c.get(), c.get(), nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it at the
    // end.
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  addExt(NID_basic_constraints, params.isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (params.isCa) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!params.subjectAltNames.empty()) {
    std::string sans;
    // Joins with commas: "DNS:a" and "DNS:b" become "DNS:a,DNS:b".
    for (const auto& s : params.subjectAltNames) sans += (sans.empty() ? "" : ",") + s;
    addExt(NID_subject_alt_name, sans);
  }
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, hence the test for more than 0.
  check(X509_sign(c.get(), issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "X509_sign");
  return c;
}

// Writes no "=" padding, as JWT segments require; empty input gives an empty string.
inline std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits and so four characters: "Man" becomes "TWFu". The uint8_t casts
    // keep bytes above 127 from being sign-extended over their neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two characters, the last with four zero bits: "M" becomes "TQ".
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    // Two bytes left give three characters, the last with two zero bits: "Ma" becomes "TWE".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// RSASSA-PKCS1-v1_5, or RSASSA-PSS with the given salt length and MGF1 on the same digest.
inline std::string signRsa(EVP_PKEY* key, std::string_view input, const EVP_MD* md, bool pss = false,
                           int saltLen = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set by EVP_DigestSignInit and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  check(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1, "DigestSignInit");
  if (pss) {
    // Must precede the salt length, which OpenSSL accepts only once the padding is PSS.
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss padding");
    check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) == 1, "pss salt");
    check(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1, "mgf1");
  }
  size_t len = 0;
  // Without an output buffer this call only reports the size needed, 256 for a 2048-bit key; the
  // next one signs.
  check(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1,
        "DigestSign size");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1,
        "DigestSign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

inline std::string hmacSha256(std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  // The digest may contain zero bytes, so the string is built with its length, 32 for SHA-256.
  return std::string(reinterpret_cast<char*>(out), len);
}

// header.claims.signature from JSON texts; the signer gets the signing input.
template <class Signer>
std::string makeToken(std::string_view headerJson, std::string_view claimsJson, Signer&& sign) {
  // The signer sees the encoded text and not the JSON. Neither JSON text is checked, and a signer
  // that returns nothing leaves a token ending in a dot.
  std::string input = base64url(headerJson) + "." + base64url(claimsJson);
  return input + "." + base64url(sign(input));
}

inline std::string makeTempDir() {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/realtime-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  check(dir != nullptr, "mkdtemp");
  return dir;
}

inline std::string writeFile(const std::string& dir, const std::string& name, std::string_view content) {
  std::string path = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

inline void removeTree(const std::string& dir) {
  // Deletes only what has the prefix used by makeTempDir; any other path, an empty one included,
  // is left alone. The two texts must change together.
  if (dir.rfind("/tmp/realtime-test-", 0) != 0) return;
  [[maybe_unused]] const int status = std::system(("rm -rf '" + dir + "'").c_str());  // best effort
}

}  // namespace realtime::testkeys
