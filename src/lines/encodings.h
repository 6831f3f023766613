#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text encodings of keys and JWTs: base32 (RFC 4648's alphabet), as NKeys and a JWT's jti
// use it, and base64url, as a JWT's parts use it; both without padding.

inline constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// `size` bytes in base32 into `text`, which must hold (size * 8 + 4) / 5 characters; returns
// how many it wrote.
std::size_t base32(const std::uint8_t* bytes, std::size_t size, char* text);

// base64url of `bytes`, appended to `text`.
void append_base64url(std::string& text, std::string_view bytes);
std::string base64url(std::string_view bytes);
// The bytes of base64url text; false if it is none.
bool from_base64url(std::string_view text, std::string& bytes);

// The header of every JWT that is signed here, account's and user's alike.
inline constexpr std::string_view jwt_header = R"({"typ":"JWT","alg":"ed25519-nkey"})";

// A JWT's jti: the SHA-256 of its claims with an empty jti, in base32, so that the same claims
// give the same bytes.
inline constexpr std::size_t jti_size = (32 * 8 + 4) / 5;
// The jti of `unnamed`, the claims with an empty jti, into `text`, which must hold jti_size
// characters.
void jti_of(std::string_view unnamed, char* text);
