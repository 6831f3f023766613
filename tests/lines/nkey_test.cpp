#include "lines/nkey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_keys.h"

namespace {

NkeyForm form_of(const std::string& text) {
  PublicKey key;
  return read_user_nkey(text, key);
}

// Made by nats-server's own rules elsewhere, with the seeds that log in as them in the
// nats-server tests: they check the reader against an encoder other than the tests' own.
TEST(Nkey, ReadsKeysMadeElsewhere) {
  for (const char* text : {"UBV3OMCW2CJ3ODYTBUK45SJVV67EE5B4YTFRVBRCFCJKO4XHX32RYZ5J",
                           "UAZNN2PJ5IOMRJVPU4Q6CHKGF5AVYKVAC3OIRHCRRA7QYK5WPWDHDRG4",
                           "UABLA35THLDUOYQTH6WWHJPBGTCNYIFN5PTX3HMJSHF32DIMSLLWXK4H"}) {
    PublicKey key;
    ASSERT_EQ(read_user_nkey(text, key), NkeyForm::user_key) << text;
    EXPECT_EQ(encode_public_key(user_type, key), text);
  }
  for (const char* seed : {"SUAKY2MN7FYMYSBGY776KOECQE76MXG42P7XXU5AJANEFCMGUH47TFA2UI",
                           "SUAL47BCGYMFWRAO4O5IQL4CSS5EQVNWF3Y5KIHM6ALB3ZYGPQPWZOS4J4"}) {
    EXPECT_EQ(form_of(seed), NkeyForm::seed) << seed;
  }
}

TEST(Nkey, DecodesEveryUserKeyToItsBytes) {
  for (std::uint64_t n = 0; n < 2000; ++n) {
    PublicKey key;
    ASSERT_EQ(read_user_nkey(user_key(n), key), NkeyForm::user_key) << n;
    EXPECT_EQ(key, key_bytes(n)) << n;
  }
  const KeyBytes ends[] = {KeyBytes{}, [] {
                             KeyBytes ones;
                             ones.fill(0xff);
                             return ones;
                           }()};
  for (const KeyBytes& bytes : ends) {
    PublicKey key;
    EXPECT_EQ(read_user_nkey(encode_public_key(user_type, bytes), key), NkeyForm::user_key);
    EXPECT_EQ(key, bytes);
  }
}

// Every byte at every place of a key, against the rules written out plainly: one character of
// another value changes a byte the checksum covers, or the checksum itself.
TEST(Nkey, EveryByteAtEveryPlace) {
  const std::string key = user_key(11);
  for (std::size_t at = 0; at < key.size(); ++at) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      const bool base32 = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
      const bool alphanumeric = base32 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      // The first eight bits are the key's type: the first character and the top three bits of
      // the second's five.
      const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
      const bool same_type =
          at > 1 || (at == 1 && base32 && alphabet.find(c) >> 2 == alphabet.find(key[1]) >> 2);
      NkeyForm expected = base32 && same_type ? NkeyForm::bad_checksum : NkeyForm::not_user_key;
      if (c == key[at]) {
        expected = NkeyForm::user_key;
      } else if (!alphanumeric) {
        expected = NkeyForm::unsafe_bytes;
      } else if (at == 0 && c == 'S') {
        expected = NkeyForm::seed;
      } else if (c >= 'a' && c <= 'z') {
        expected = NkeyForm::lower_case;
      }
      ASSERT_EQ(form_of(with_char(key, at, c)), expected) << "byte " << byte << " at " << at;
    }
  }
}

TEST(Nkey, TellsWhatAnythingElseIs) {
  const std::string key = user_key(7);
  // Another character in place of one: the bytes change, the checksum does not follow.
  const std::string changed_crc_char = with_char(key, 55, key[55] == 'A' ? 'B' : 'A');
  struct Case {
    std::string text;
    NkeyForm form;
  };
  const std::vector<Case> cases = {
      {"", NkeyForm::empty},
      {key.substr(0, 55), NkeyForm::wrong_length},
      {key + "A", NkeyForm::wrong_length},
      {key + "AA", NkeyForm::wrong_length},
      {key + key, NkeyForm::wrong_length},
      {key.substr(1), NkeyForm::wrong_length},
      {lower_case(key), NkeyForm::lower_case},
      {with_char(key, 20, 'a'), NkeyForm::lower_case},
      {lower_case(key) + "a", NkeyForm::wrong_length},
      {broken_checksum(key), NkeyForm::bad_checksum},
      {changed_crc_char, NkeyForm::bad_checksum},
      {with_char(key, 30, '0'), NkeyForm::not_user_key},
      {with_char(key, 30, '1'), NkeyForm::not_user_key},
      {with_char(key, 30, '8'), NkeyForm::not_user_key},
      {with_char(key, 30, '9'), NkeyForm::not_user_key},
      {encode_public_key(account_type, key_bytes(7)), NkeyForm::not_user_key},
      {encode_public_key(server_type, key_bytes(7)), NkeyForm::not_user_key},
      {encode_public_key(operator_type, key_bytes(7)), NkeyForm::not_user_key},
      {"0", NkeyForm::wrong_length},
      {"10k", NkeyForm::wrong_length},
      {"true", NkeyForm::wrong_length},
      {"1e5", NkeyForm::wrong_length},
      {with_char(key, 0, 's'), NkeyForm::lower_case},
      {std::string(56, 'U'), NkeyForm::not_user_key},
      {encode_seed(user_type, key_bytes(7)), NkeyForm::seed},
      {encode_seed(account_type, key_bytes(7)), NkeyForm::seed},
      {encode_seed(user_type, key_bytes(7)).substr(0, 56), NkeyForm::seed},
      {"S", NkeyForm::seed},
      {"$VAR", NkeyForm::unsafe_bytes},
      {"S$VAR", NkeyForm::unsafe_bytes},
      {key + "\r", NkeyForm::unsafe_bytes},
      {with_char(key, 10, '}'), NkeyForm::unsafe_bytes},
      {with_char(key, 55, ' '), NkeyForm::unsafe_bytes},
      {with_char(key, 0, '\0'), NkeyForm::unsafe_bytes},
      {with_char(key, 3, '='), NkeyForm::unsafe_bytes},
      {key.substr(0, 54) + "\xc3\x89", NkeyForm::unsafe_bytes},
      {"K\x80", NkeyForm::unsafe_bytes},
      {"K\"", NkeyForm::unsafe_bytes},
      {"K;", NkeyForm::unsafe_bytes},
      {"K-", NkeyForm::unsafe_bytes},
      {"@[`{", NkeyForm::unsafe_bytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_of(c.text), c.form) << c.text;
  }
}

// A seed written for each kind of key reads back as that kind's alone, to the same bytes, and
// stands as the tests' encoder, which follows nats-server's rules, writes it.
TEST(Nkey, WritesSeedsThatReadBack) {
  const std::uint8_t kinds[] = {user_type, account_type, operator_type, server_type};
  for (const std::uint8_t kind : kinds) {
    for (std::uint64_t n : {0u, 1u, 77u, 4000000000u}) {
      const KeyBytes bytes = key_bytes(n);
      std::string text(nkey_seed_size, '\0');
      write_nkey_seed(kind, bytes.data(), text.data());
      EXPECT_EQ(text, encode_seed(kind, bytes)) << int{kind} << " " << n;
      for (const std::uint8_t other : kinds) {
        KeyBytes read{};
        EXPECT_EQ(read_nkey_seed(text, other, read.data()), other == kind) << text;
        if (other == kind) {
          EXPECT_EQ(read, bytes) << text;
        }
      }
    }
  }
}

}  // namespace
