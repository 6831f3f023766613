#include "account/creds_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "jwts/jwt_writer.h"
#include "lines/encodings.h"
#include "lines/nkey.h"
#include "system/io.h"
#include "system/named_file.h"

namespace {

// A user's JWT is a few hundred bytes; a creds file longer than this is something else.
constexpr std::size_t creds_room = 16384;

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether `jwt` is three non-empty parts of base64url joined by '.'.
bool jwt_shaped(std::string_view jwt) {
  int dots = 0;
  char before = '.';
  for (const char c : jwt) {
    if (c == '.') {
      if (before == '.') return false;
      ++dots;
    } else if (!is_base64url(c)) {
      return false;
    }
    before = c;
  }
  return dots == 2 && before != '.';
}

// The text at `key` of `object`, or "" if it holds no string there.
std::string text_at(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The JWT's "sub", and the account its user belongs to: "nats.issuer_account", where a signing
// key of the account signed it, or else "iss"; "" for what its claims do not hold.
void subject_of(std::string_view jwt, std::string& subject, std::string& account) {
  const std::size_t first = jwt.find('.');
  const std::size_t second = jwt.find('.', first + 1);
  std::string claims;
  if (!from_base64url(jwt.substr(first + 1, second - first - 1), claims)) return;
  const nlohmann::json parsed = nlohmann::json::parse(claims, nullptr, false);
  if (!parsed.is_object()) return;
  subject = text_at(parsed, "sub");
  const auto nats = parsed.find("nats");
  if (nats != parsed.end() && nats->is_object()) account = text_at(*nats, "issuer_account");
  if (account.empty()) account = text_at(parsed, "iss");
}

// What keeps `text` from being a creds file as NATS writes one, or "" if nothing does: then
// `jwt` is its JWT and `seed` holds its seed's 32 bytes.
std::string_view layout_fault(std::string_view text, std::string_view& jwt, unsigned char* seed) {
  if (!text.starts_with(creds_head)) {
    return "it does not start with the line -----BEGIN NATS USER JWT-----";
  }
  text.remove_prefix(creds_head.size());
  jwt = text.substr(0, text.find('\n'));
  if (!jwt_shaped(jwt)) return "its JWT is not three parts of base64url joined by '.'";
  text.remove_prefix(jwt.size());
  if (!text.starts_with(creds_middle)) {
    return "its JWT is not followed by the lines NATS writes between it and the seed";
  }
  text.remove_prefix(creds_middle.size());
  const std::string_view seed_text = text.substr(0, text.find('\n'));
  if (!read_nkey_seed(seed_text, user_prefix, seed)) {
    return "its seed is not a user's seed with a valid checksum";
  }
  if (text.substr(seed_text.size()) != creds_tail) {
    return "its seed is not followed by the lines NATS writes after it, and nothing more";
  }
  return {};
}

}  // namespace

CredsFile::~CredsFile() { sodium_free(secret_); }

bool CredsFile::load(const char* path, const Logger& log) {
  if (sodium_init() < 0) {
    log.error({"the crypto library cannot start"});
    return false;
  }
  name_ = printable(path);
  const std::string& name = name_;
  const int fd = open_secret_file(path, name, "a creds file", log);
  if (fd < 0) return false;
  // The file's text and the seed's bytes lie in guarded memory only, wiped when freed.
  SecretText text;
  auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
  sodium_free(secret_);
  secret_ = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!text.reserve(creds_room) || seed == nullptr || secret_ == nullptr) {
    close(fd);
    sodium_free(seed);
    log.error({"keeping the seed of ", name, ": out of memory"});
    return false;
  }
  ssize_t got = 0;
  std::size_t size = 0;
  while (size < creds_room) {
    // grow(0) is the end of what is held, where the next bytes go.
    got = read_some(fd, text.grow(0), creds_room - size);
    if (got <= 0) break;
    text.grow(static_cast<std::size_t>(got));
    size += static_cast<std::size_t>(got);
  }
  const int error = errno;
  close(fd);
  if (got < 0) {
    sodium_free(seed);
    log.error({"reading ", name, ": ", std::strerror(error)});
    return false;
  }
  std::string_view jwt;
  std::string_view fault =
      size == creds_room ? "it is longer than 16383 bytes" : layout_fault(text.text(), jwt, seed);
  if (fault.empty()) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, seed);
    user_ = public_nkey(user_prefix, public_key);
    jwt_ = jwt;
    std::string subject;
    account_.clear();
    subject_of(jwt_, subject, account_);
    if (subject != user_) fault = "its JWT is not for its seed's user";
  }
  sodium_free(seed);
  if (!fault.empty()) {
    log.error({name, " is not a creds file as NATS writes one: ", fault});
    return false;
  }
  return true;
}

void CredsFile::sign(std::string_view message, unsigned char* signature) const {
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
}
