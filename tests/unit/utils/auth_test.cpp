/*
 * Runs the JWT code end to end against keys and tokens made on the spot: loading the public key
 * through a config directory, parsing the credentials message, verifying tokens and decoding their
 * claims. The AuthTest cases share one temporary directory and two RSA keys, and GetToken checks
 * against whatever key LoadJWTCryptoData loaded last. Tests that load other files therefore put
 * key_ back before they end. The GetPayload and Decode tests need no key, since they work on plain
 * text or on a VerifiedToken built by hand. Most tests are tables whose rows carry a name or their
 * input as the trace.
 */
#include "src/utils/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "src/config/config.hpp"
#include "tests/unit/utils/test_keys.hpp"

namespace realtime::utils {
namespace {

namespace tk = testkeys;

// The state is static because it is built once for the suite, which spares every test the slow RSA
// key generation.
class AuthTest : public ::testing::Test {
 protected:
  // Leaves key_ loaded, which is the starting point every token test relies on.
  static void SetUpTestSuite() {
    dir_ = tk::makeTempDir();
    // release() gives up the unique_ptr's ownership, so TearDownTestSuite has to free both keys
    // itself.
    key_ = tk::rsaKey(2048).release();
    otherKey_ = tk::rsaKey(2048).release();
    ASSERT_TRUE(loadKeyFile(tk::publicKeyPem(key_)).ok());
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(otherKey_);
    tk::removeTree(dir_);
  }

  // Points "ws.jwt_public" at a file holding `content` and loads it.
  static Status loadKeyFile(std::string_view content) {
    // Each call overwrites the same key.pem, so only the latest content is on disk.
    return loadKeyPath(tk::writeFile(dir_, "key.pem", content));
  }
  // Writes a fresh config.yaml and goes through the real config code, so the path reaches the
  // loader as it would from a deployed file. An empty path leaves "jwt_public" out altogether. The
  // path sits in single quotes in the YAML and so must not contain one. A config error is returned
  // before any key is loaded.
  static Status loadKeyPath(const std::string& path) {
    tk::writeFile(dir_, "config.yaml", path.empty() ? "ws: {}\n" : "ws:\n  jwt_public: '" + path + "'\n");
    Status st = config::InitConfig(dir_);
    if (!st) return st;
    return LoadJWTCryptoData(config::GetJWTCertificate());
  }

  // Signs with key_, so the token verifies only while the public half of key_ is the loaded key.
  // The claims text is not checked, which lets tests pass broken JSON.
  static std::string rs256(std::string_view claims) {
    return tk::makeToken(R"({"alg":"RS256","typ":"JWT"})", claims,
                         [](const std::string& in) { return tk::signRsa(key_, in, EVP_sha256()); });
  }

  static inline std::string dir_;
  // Null until set up; EVP_PKEY_free accepts null, so the teardown also works after a setup that
  // stopped early.
  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* otherKey_ = nullptr;
};

// ---- key loading ----

TEST_F(AuthTest, LoadsKeyFromEveryAcceptedForm) {
  // A second, unrelated key whose block follows the right one in a case below. Were the last block
  // taken instead of the first, our tokens would no longer verify.
  tk::Pkey throwaway = tk::rsaKey(1024);
  // Cuts out the base64 body between the BEGIN and END lines. The BEGIN line has 26 characters, so
  // its newline is at index 26 and the body starts at 27. The body keeps its final newline, so an
  // END line can be appended directly.
  auto der = [&] {
    std::string pem = tk::publicKeyPem(key_);
    return pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  }();
  struct Case {
    const char* name;
    std::string content;
  };
  // Every row holds the public half of key_ in some form. The expired certificate ended an hour
  // ago and still loads, as only its key matters here. In the last row "!!!!" is not base64, so
  // that block is skipped and the next one is used.
  const Case cases[] = {
      {"public key", tk::publicKeyPem(key_)},
      {"certificate", tk::certPem(tk::makeCert(key_, {}).get())},
      {"expired certificate", tk::certPem(tk::makeCert(key_, {.notBefore = -7200, .notAfter = -3600}).get())},
      {"text before the block, more blocks after",
       "some words\n" + tk::publicKeyPem(key_) + tk::publicKeyPem(throwaway.get())},
      {"label not examined", "-----BEGIN WHATEVER-----\n" + der + "-----END WHATEVER-----\n"},
      {"malformed block passed over",
       "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n" + tk::publicKeyPem(key_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = loadKeyFile(c.content);
    // Stops at a failed load, because the token check below would then say nothing about this
    // row's content.
    ASSERT_TRUE(st.ok()) << st.error().message;
    // The loaded key is the one that verifies our tokens.
    EXPECT_TRUE(GetToken(rs256(R"({"sub":"x"})")).ok());
  }
}

TEST_F(AuthTest, RefusesUnusableKeyFiles) {
  tk::Pkey ec = tk::ecKey();
  std::string pubDer = tk::publicKeyPem(key_);
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // prefix of the expected text
  };
  // The first two rows have no block at all. The PKCS #1 row has one, but of a structure the
  // loader does not take, and the error it ends with is the one about certificates. The EC rows
  // parse correctly and fail only on the key type.
  const Case cases[] = {
      {"no PEM block", "just text\n", "Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"empty file", "", "Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"PKCS #1 RSA PUBLIC KEY", tk::rsaPublicKeyPem(key_), "x509: malformed certificate"},
      {"EC public key", tk::publicKeyPem(ec.get()), "Key is not a valid RSA public key"},
      {"EC certificate", tk::certPem(tk::makeCert(ec.get(), {}).get()), "Key is not a valid RSA public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = loadKeyFile(c.content);
    ASSERT_FALSE(st.ok());
    // Compares just the first c.error.size() characters, 27 for "x509: malformed certificate", so
    // details that follow may vary.
    EXPECT_EQ(st.error().message.substr(0, c.error.size()), c.error) << st.error().message;
  }
  // The loaded key outlives this test, so key_ is put back whatever the refused loads left behind.
  ASSERT_TRUE(loadKeyFile(tk::publicKeyPem(key_)).ok());
}

TEST_F(AuthTest, ReportsFileErrorsWithOperationAndPath) {
  Status missing = loadKeyPath(dir_ + "/absent.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir_ + "/absent.pem: no such file or directory");

  // With no path configured the name between "open " and the colon is empty, hence the odd looking
  // text below.
  Status empty = loadKeyPath("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "open : no such file or directory");

  // A directory can be opened for reading and fails only at the first read, so the message names
  // "read" and not "open".
  Status directory = loadKeyPath(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "read " + dir_ + ": is a directory");
  ASSERT_TRUE(loadKeyFile(tk::publicKeyPem(key_)).ok());
}

// ---- the credentials message ----

TEST(GetPayload, DecodesWhatItCanAndDropsTheRest) {
  // hasRegister and hasTrunks tell an absent object from an empty one; trunks is compared only
  // when both are true.
  struct Case {
    const char* message;
    std::string auth;
    bool hasRegister;
    bool hasTrunks;
    Trunks trunks;
  };
  // Keys match in any letter case, and the order of members does not matter. A member of the wrong
  // type loses only itself: with "b":5, B is empty while C, Dp and Cr survive. An empty "register"
  // object counts as present, a null one as absent. Text that is not complete JSON yields nothing,
  // so "t8" is lost although it stands before the missing brace.
  const Case cases[] = {
      {R"({"auth":"t1","register":{"trunks":{"b":"B1","c":"C1","dp":"D1","cr":"R1"}}})",
       "t1",
       true,
       true,
       {"B1", "C1", "D1", "R1"}},
      {R"({"AUTH":"t2","Register":{"TRUNKS":{"Dp":"D2"}}})", "t2", true, true, {"", "", "D2", ""}},
      {R"({"auth":"t3","register":{"trunks":{"b":5,"c":"C3","dp":"D3","cr":"R3"}}})",
       "t3",
       true,
       true,
       {"", "C3", "D3", "R3"}},
      {R"({"register":{"trunks":{"cr":"R4","b":"B4"}},"auth":"t4","other":1})",
       "t4",
       true,
       true,
       {"B4", "", "", "R4"}},
      {R"({"auth":"t5","register":{}})", "t5", true, false, {}},
      {R"({"auth":"t6","register":null})", "t6", false, false, {}},
      {R"({"auth":"t7","register":{"trunks":null}})", "t7", true, false, {}},
      {"", "", false, false, {}},
      {"[]", "", false, false, {}},
      {R"({"auth":"t8")", "", false, false, {}},
      {"null", "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AuthData d = GetPayload(c.message);
    EXPECT_EQ(d.Auth, c.auth);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_EQ(d.Register.has_value(), c.hasRegister);
    if (!c.hasRegister) continue;
    ASSERT_EQ(d.Register->Trunks.has_value(), c.hasTrunks);
    if (!c.hasTrunks) continue;
    EXPECT_EQ(d.Register->Trunks->B, c.trunks.B);
    EXPECT_EQ(d.Register->Trunks->C, c.trunks.C);
    EXPECT_EQ(d.Register->Trunks->Dp, c.trunks.Dp);
    EXPECT_EQ(d.Register->Trunks->Cr, c.trunks.Cr);
  }
}

// ---- token verification ----

TEST_F(AuthTest, VerifiesOnlyTheSixRsaAlgorithmsWithOurKey) {
  using Signer = std::function<std::string(const std::string&)>;
  // Captures by value, since the returned signer is called after this lambda's parameters are
  // gone. The salt matters only when pss is true.
  auto rsa = [](EVP_PKEY* k, const EVP_MD* md, bool pss = false, int salt = 0) -> Signer {
    return [=](const std::string& in) { return tk::signRsa(k, in, md, pss, salt); };
  };
  const std::string pem = tk::publicKeyPem(key_);
  struct Case {
    const char* name;
    std::string header;
    Signer sign;
    bool valid;
  };
  // The three PS256 salts show that the verifier takes the length from the signature: for a
  // 2048-bit key and SHA-256 the maximum is 256 - 32 - 2 = 222 bytes. The refused rows mostly pair
  // a header with a signature of another kind, so the header alone must fix both padding and
  // digest. The HS256 row would pass if the header could turn the public key's text into an HMAC
  // secret.
  const Case cases[] = {
      {"RS256", R"({"alg":"RS256"})", rsa(key_, EVP_sha256()), true},
      {"RS384", R"({"alg":"RS384"})", rsa(key_, EVP_sha384()), true},
      {"RS512", R"({"alg":"RS512"})", rsa(key_, EVP_sha512()), true},
      {"PS256 salt 0", R"({"alg":"PS256"})", rsa(key_, EVP_sha256(), true, 0), true},
      {"PS256 salt 32", R"({"alg":"PS256"})", rsa(key_, EVP_sha256(), true, 32), true},
      {"PS256 salt max", R"({"alg":"PS256"})", rsa(key_, EVP_sha256(), true, RSA_PSS_SALTLEN_MAX), true},
      {"PS384", R"({"alg":"PS384"})", rsa(key_, EVP_sha384(), true, 48), true},
      {"PS512", R"({"alg":"PS512"})", rsa(key_, EVP_sha512(), true, 64), true},
      {"typ and kid ignored", R"({"alg":"RS256","typ":"JWT","kid":"other","jwk":{}})",
       rsa(key_, EVP_sha256()), true},
      {"other key", R"({"alg":"RS256"})", rsa(otherKey_, EVP_sha256()), false},
      {"RS256 header, PSS signature", R"({"alg":"RS256"})", rsa(key_, EVP_sha256(), true, 32), false},
      {"PS256 header, PKCS1 signature", R"({"alg":"PS256"})", rsa(key_, EVP_sha256()), false},
      {"RS256 header, SHA-384 digest", R"({"alg":"RS256"})", rsa(key_, EVP_sha384()), false},
      {"alg in small letters", R"({"alg":"rs256"})", rsa(key_, EVP_sha256()), false},
      {"HS256 keyed with the public key text", R"({"alg":"HS256"})",
       [&](const std::string& in) { return tk::hmacSha256(pem, in); }, false},
      {"none", R"({"alg":"none"})", [](const std::string&) { return std::string(); }, false},
      {"alg missing", R"({"typ":"JWT"})", rsa(key_, EVP_sha256()), false},
      {"alg not a string", R"({"alg":["RS256"]})", rsa(key_, EVP_sha256()), false},
      {"header not an object", R"(["RS256"])", rsa(key_, EVP_sha256()), false},
      {"header with trailing text", R"({"alg":"RS256"} x)", rsa(key_, EVP_sha256()), false},
      {"header with trailing space", "{\"alg\":\"RS256\"} \n", rsa(key_, EVP_sha256()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The claims hold no time fields, so a row passes or fails by its header and signature alone.
    // "aud" and "iss" hold arbitrary values and do not stop a token.
    std::string token = tk::makeToken(c.header, R"({"sub":"1","aud":"x","iss":"y"})", c.sign);
    auto r = GetToken(token);
    EXPECT_EQ(r.ok(), c.valid);
    if (r.ok()) {
      EXPECT_TRUE(r->valid);
      ASSERT_NE(r->claims.find("sub"), nullptr);
    } else {
      // The text is the same for each refused row, whichever check failed.
      EXPECT_EQ(r.error().message, "error parsing token");
    }
  }
}

TEST_F(AuthTest, ChecksTheCompactFormStrictly) {
  const std::string good = rs256(R"({"sub":"1"})");
  const size_t d1 = good.find('.');
  const size_t d2 = good.rfind('.');
  // Splits at the two dots: for "aa.bb.cc" d1 is 2 and d2 is 5, which gives "aa", "bb" and "cc".
  const std::string h = good.substr(0, d1), c = good.substr(d1 + 1, d2 - d1 - 1), s = good.substr(d2 + 1);
  // Signs the altered text itself, so the signature is right and a refusal can only come from the
  // form of a segment.
  auto signedWith = [](const std::string& header, const std::string& claims) {
    std::string in = header + "." + claims;
    return in + "." + tk::base64url(tk::signRsa(key_, in, EVP_sha256()));
  };
  // A segment whose last character carries non-zero leftover bits: its lowest bit is never data.
  std::string loose = tk::base64url(R"({"alg":"RS256" })");
  // The 16 bytes of this header encode to 22 characters, and 22 % 4 is 2. A multiple of four would
  // leave no spare bits to set.
  ASSERT_NE(loose.size() % 4, 0u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The final byte "}" ends in the bits 01, which are padded with four zeros to index 16, "Q".
  // Setting the lowest bit gives index 17, "R", which decodes to the same byte.
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  // The signature covers the text as received, so CR and LF pass when they were signed, while a
  // newline added to the claims afterwards breaks the token. The dangling row pads to a length of
  // 1 modulo 4: the claims take 15 characters, (5 - 3) % 4 adds two, and 17 leaves one character
  // with 6 bits, too few for a byte.
  const Case cases[] = {
      {"as signed", good, true},
      {"four segments", good + ".", false},
      {"two segments", h + "." + c, false},
      {"padding on the header", signedWith(h + "=", c), false},
      {"padding on the signature", good + "==", false},
      {"standard alphabet", signedWith(h, c + "+"), false},
      {"space inside", signedWith(h, c.substr(0, 4) + " " + c.substr(4)), false},
      {"CR and LF skipped", signedWith(h.substr(0, 3) + "\r\n" + h.substr(3), c), true},
      {"leftover bits tolerated", signedWith(loose, c), true},
      {"one dangling character", signedWith(h, c + std::string((5 - c.size() % 4) % 4, 'A')), false},
      {"signature altered", h + "." + c + "." + (s[0] == 'A' ? "B" : "A") + s.substr(1), false},
      {"signature truncated", h + "." + c + "." + s.substr(0, s.size() - 4), false},
      {"claims re-encoded differently", h + "." + c + "\n." + s, false},
      {"empty", "", false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(GetToken(cs.token).ok(), cs.valid);
  }
}

// PSS's automatic salt length would take a signature one zero byte short: the length is checked.
TEST_F(AuthTest, RefusesPssSignatureShorterThanTheKey) {
  const std::string input = tk::base64url(R"({"alg":"PS256"})") + "." + tk::base64url(R"({"n":1})");
  std::string sig;
  // PSS salts are random, so each round gives another signature of the same input. A leading zero
  // byte turns up about once in 128 to 256 tries, which makes 20000 rounds ample. The empty() test
  // keeps the first round from reading sig[0].
  for (int i = 0; i < 20000 && (sig.empty() || sig[0] != 0); ++i)
    sig = tk::signRsa(key_, input, EVP_sha256(), true, 32);
  ASSERT_EQ(sig[0], 0) << "no signature with a leading zero byte found";
  // Both signatures are the same number; they differ only in length, 256 bytes against 255.
  EXPECT_TRUE(GetToken(input + "." + tk::base64url(sig)).ok());
  EXPECT_FALSE(GetToken(input + "." + tk::base64url(sig.substr(1))).ok());
}

TEST_F(AuthTest, ClaimsAreTheFirstValueAndMustBeAnObject) {
  struct Case {
    const char* claims;
    bool valid;
  };
  // Text after the first value passes here, whereas the header table above refuses it. The first
  // value must be complete and an object, so an array, null and a cut-off text fail.
  const Case cases[] = {
      {R"({"sub":"1"} trailing words)", true},
      {R"({"sub":"1"}{"sub":"2"})", true},
      {R"([{"sub":"1"}])", false},
      {"null", false},
      {R"({"sub":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(GetToken(rs256(c.claims)).ok(), c.valid);
  }
}

TEST_F(AuthTest, AppliesTimeClaimsWithoutLeeway) {
  struct Case {
    const char* name;
    std::function<std::string(long long now)> claims;
    bool valid;
  };
  // Turns a format with one %lld into a claims builder, so the time is filled in at each attempt
  // and not when the table is built. Rows with fixed claims use plain lambdas instead.
  auto f = [](const char* fmt) {
    return [fmt](long long now) {
      char buf[256];
      std::snprintf(buf, sizeof buf, fmt, now);
      return std::string(buf);
    };
  };
  // Equality with the current second is accepted for all three claims, and a fraction is dropped
  // first. An "exp" of 0 does not expire the token, and 0.7 becomes 0 and behaves alike. 1e300 is
  // beyond any 64-bit integer and must still count as far in the future. A time claim that is
  // present but not a number refuses the token.
  const Case cases[] = {
      {"none", f(R"({"sub":"%lld"})"), true},
      {"exp now", f(R"({"exp":%lld})"), true},
      {"exp now with fraction", f(R"({"exp":%lld.9})"), true},
      {"exp 0", [](long long) { return std::string(R"({"exp":0})"); }, true},
      {"exp below 1 truncates to 0", [](long long) { return std::string(R"({"exp":0.7})"); }, true},
      {"exp huge", [](long long) { return std::string(R"({"exp":1e300})"); }, true},
      {"exp as a string", [](long long) { return std::string(R"({"exp":"99999999999"})"); }, false},
      {"exp null", [](long long) { return std::string(R"({"exp":null})"); }, false},
      {"exp true", [](long long) { return std::string(R"({"exp":true})"); }, false},
      {"iat now", f(R"({"iat":%lld})"), true},
      {"nbf now", f(R"({"nbf":%lld})"), true},
      {"iat object", [](long long) { return std::string(R"({"iat":{}})"); }, false},
  };
  // The shift is not in the rows; it is the delta passed to run() at the end of the test.
  const Case shifted[] = {
      {"exp one second ago", f(R"({"exp":%lld})"), false},    // now - 1
      {"iat one second ahead", f(R"({"iat":%lld})"), false},  // now + 1
      {"nbf one second ahead", f(R"({"nbf":%lld})"), false},  // now + 1
  };
  // A case is retried when the clock's second changed while it ran.
  auto run = [&](const Case& c, long long delta) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The result counts only if std::time gives the same second before and after the signing and
      // checking.
      long long now = std::time(nullptr);
      bool ok = GetToken(rs256(c.claims(now + delta))).ok();
      if (std::time(nullptr) == now) return ok;
    }
    ADD_FAILURE() << "clock kept moving";
    // The opposite of the expected value, so the caller's own check fails as well.
    return !c.valid;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c, 0), c.valid);
  }
  EXPECT_FALSE(run(shifted[0], -1)) << shifted[0].name;
  EXPECT_FALSE(run(shifted[1], +1)) << shifted[1].name;
  EXPECT_FALSE(run(shifted[2], +1)) << shifted[2].name;
}

// A token issued in the second that has just begun (by the precise clock, as issuers read it) is
// valid at once, also during the tick in which the kernel's coarse clock still shows the last one.
TEST_F(AuthTest, TakesATokenIssuedInTheSecondJustBegun) {
  // Reads system_clock and not std::time, which may lag behind it by a tick.
  auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Two boundaries give two chances to hit the short tick; each costs at most about a second.
  for (int boundary = 0; boundary < 2; ++boundary) {
    const long long next = second() + 1;
    // Signed before the second begins, so that signing does not use up the tick under test. If
    // second() gives 100, "iat" is 101.
    const std::string token = rs256(R"({"iat":)" + std::to_string(next) + "}");
    // Spins instead of sleeping, as a sleep could wake after the tick has passed.
    while (second() < next) {
    }
    EXPECT_TRUE(GetToken(token).ok()) << "boundary " << boundary;
  }
}

// ---- the payload ----

json::Value parsed(const char* text) {
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value{};
}

TEST(Decode, ExtractsUsernameAndRoles) {
  struct Case {
    const char* claims;
    std::optional<std::string> username;
    std::vector<std::string> roles;
  };
  // A missing or wrongly typed username gives nullopt, whereas an empty text is kept as "". Roles
  // that are not an array give an empty list and no error.
  const Case cases[] = {
      {R"({"username":"ann","roles":["ROLE_BRAND_ADMIN","ROLE_X"]})", "ann", {"ROLE_BRAND_ADMIN", "ROLE_X"}},
      {R"({"username":5,"roles":[]})", std::nullopt, {}},
      {R"({"roles":"ROLE_BRAND_ADMIN"})", std::nullopt, {}},
      {R"({"roles":null,"username":null})", std::nullopt, {}},
      {R"({"username":""})", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    // Built by hand without a signature; the last member is the valid flag that Decode relies on.
    auto r = Decode(VerifiedToken{parsed("{}"), parsed(c.claims), true});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Username, c.username);
    EXPECT_EQ(r->Roles, c.roles);
  }
}

TEST(Decode, FailsOnItsContract) {
  // The claims are well formed, so only the false flag can cause this failure.
  auto invalid = Decode(VerifiedToken{parsed("{}"), parsed(R"({"roles":["A"]})"), false});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "invalid token");

  auto notObject = Decode(VerifiedToken{parsed("{}"), parsed(R"(["A"])"), true});
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().message, "error accessing claims");

  // A role that is not a text fails the decoding rather than being dropped or guessed at.
  auto badRole = Decode(VerifiedToken{parsed("{}"), parsed(R"({"roles":["ROLE_BRAND_ADMIN",7]})"), true});
  ASSERT_FALSE(badRole.ok());
  // Elements count from zero, so the 7 in second place is element 1.
  EXPECT_NE(badRole.error().message.find("element 1 is not a string"), std::string::npos);
}

}  // namespace
}  // namespace realtime::utils
