#pragma once
// The credentials message and the token checks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.hpp"
#include "lib/json/json.hpp"

namespace realtime::utils {

struct Trunks {
  std::string B;
  std::string C;
  std::string Dp;
  std::string Cr;
};

struct Register {
  std::optional<utils::Trunks> Trunks;
};

struct AuthData {
  std::string Auth;
  std::optional<utils::Register> Register;
};

struct TokenPayload {
  std::optional<std::string> Username;
  std::vector<std::string> Roles;
};

struct VerifiedToken {
  json::Value header;
  json::Value claims;
  bool valid = false;
};

// Reads the PEM file at `path` (the setting "ws.jwt_public") and keeps its RSA public key for
// GetToken.
Status LoadJWTCryptoData(const std::string& path);

// Never fails: whatever cannot be decoded is left empty.
AuthData GetPayload(std::string_view authData);

// A verified token, or the error "error parsing token".
Result<VerifiedToken> GetToken(std::string_view tokenString);

// "invalid token", "error accessing claims", or the payload.
Result<TokenPayload> Decode(const VerifiedToken& token);

std::optional<std::string> toString(const json::Value& value);
// Fails when an element is not a string; not an array gives the empty list.
Result<std::vector<std::string>> toStringSlice(const json::Value& slice);

}  // namespace realtime::utils
