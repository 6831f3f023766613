#include "user_jwt.h"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "logger.h"
#include "node_name.h"

namespace {

constexpr std::string_view header = R"({"typ":"JWT","alg":"ed25519-nkey"})";
const std::string header_part = base64url(header);
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// base32 without padding, as NATS writes a JWT's jti, into `text`; returns its size.
std::size_t base32(const unsigned char* bytes, std::size_t size, char* text) {
  std::size_t at = 0;
  unsigned held = 0, bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    held = held << 8 | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text[at++] = base32_alphabet[held >> bits & 31];
    }
    held &= (1u << bits) - 1;
  }
  if (bits > 0) text[at++] = base32_alphabet[held << (5 - bits) & 31];
  return at;
}

}  // namespace

std::string_view UserJwts::refusal(const data& node) const {
  return is_utf8(node.Name) ? std::string_view()
                            : "name is not UTF-8, as a JWT's claims must be: it gets no JWT";
}

const std::string& UserJwts::claims(const data& node) {
  // The claims from a fixed layout. The name passed the name rules: no quote, backslash or
  // control byte, and UTF-8, so it stands in a JSON string as it is.
  const Decimal issued(static_cast<std::uint64_t>(issued_)),
      expires(static_cast<std::uint64_t>(issued_ + expires_));
  auto write_claims = [&](std::string_view jti) {
    claims_.assign("{\"jti\":\"").append(jti).append("\",\"iat\":").append(issued.text());
    if (expires_ != 0) claims_.append(",\"exp\":").append(expires.text());
    claims_.append(",\"iss\":\"").append(key_.issuer()).append("\",\"name\":\"").append(node.Name);
    claims_.append("\",\"sub\":\"").append(node.Nkey).append("\",\"nats\":{");
    if (!key_.scoped()) {
      for (const std::string_view which : {"\"pub\"", ",\"sub\""}) {
        claims_.append(which).append(":{\"allow\":[\"central.>\",\"errorCentral.>\",\"");
        claims_.append(node.Name).append(".>\"]}");
      }
      claims_.append(",\"subs\":-1,\"data\":-1,\"payload\":-1,");
    }
    if (key_.issuer() != key_.account()) {
      claims_.append("\"issuer_account\":\"").append(key_.account()).append("\",");
    }
    claims_.append("\"type\":\"user\",\"version\":2}}");
  };
  // The jti is the hash of the claims with an empty jti: the same inputs, the same bytes.
  write_claims("");
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash;
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(claims_.data()),
                     claims_.size());
  std::array<char, 64> jti;
  write_claims({jti.data(), base32(hash.data(), hash.size(), jti.data())});
  return claims_;
}

bool UserJwts::write(const data& node, Output& output) {
  line_.assign(node.Name).append("\t").append(header_part).append(".");
  append_base64url(line_, claims(node));
  std::array<unsigned char, crypto_sign_BYTES> signature;
  key_.sign({line_.data() + node.Name.size() + 1, line_.size() - node.Name.size() - 1},
            signature.data());
  line_.append(".");
  append_base64url(line_, {reinterpret_cast<const char*>(signature.data()), signature.size()});
  line_.push_back('\n');
  return output.write(line_);
}

OldLine UserJwts::OldReader::take(std::string_view line, data& node) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return OldLine::outside;
  const std::string_view jwt = line.substr(tab + 1);
  const std::size_t first = jwt.find('.'), second = jwt.find('.', first + 1);
  if (second == std::string_view::npos ||
      !from_base64url(jwt.substr(first + 1, second - first - 1), claims_)) {
    return OldLine::outside;
  }
  const nlohmann::json claims = nlohmann::json::parse(claims_, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) {
    return OldLine::outside;
  }
  key_ = claims["sub"].get<std::string>();
  node.Name = line.substr(0, tab);
  node.Nkey = key_;
  return OldLine::entry;
}
