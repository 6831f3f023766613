#include "lines/node_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/expected.h"

namespace {

TEST(NodeName, Faults) {
  struct Case {
    std::string name;
    NameFault fault;
  };
  const std::vector<Case> cases = {
      {"edge-7", NameFault::none},
      {"dots.in.name", NameFault::none},
      {"a", NameFault::none},
      {"{braces}[brackets]", NameFault::none},
      {"#hash", NameFault::none},
      {"edge$1", NameFault::none},
      {"edge_1", NameFault::none},
      {"a._INBOX", NameFault::none},
      {"a.$JS", NameFault::none},
      {"'single'", NameFault::none},
      {"tab-free~!@%^&()=+;:/", NameFault::none},
      {"caf\xc3\xa9\xe2\x82\xac", NameFault::none},
      {"\xe2\x80\x8b", NameFault::none},  // U+200B, not White_Space
      {"\xef\xbb\xbf", NameFault::none},  // U+FEFF, not White_Space
      {"\xe2\x80\x8c", NameFault::none},  // U+200C
      {"\xe2\x81\xa0", NameFault::none},  // U+2060
      {"\xe3\x80\x81", NameFault::none},  // U+3001
      {"\xe1\x9a\x81", NameFault::none},  // U+1681
      {"\xc2\xa1", NameFault::none},      // U+00A1
      {"\x80\xff", NameFault::none},      // lone bytes
      {"\xc2", NameFault::none},
      {"x\xc2", NameFault::none},
      {"\xe2\x80", NameFault::none},
      {"\xe2\x80x", NameFault::none},
      {"\xe2\x80\x7f", NameFault::unsafe_byte},
      {"\xe2\x80"
       "a",
       NameFault::none},
      {"\xc0\xa0", NameFault::none},  // an overlong blank is no character at all
      {"\"", NameFault::unsafe_byte},
      {"\"\"", NameFault::quoted},
      {"\"edge1\"", NameFault::quoted},
      {"\"a b\"", NameFault::quoted},
      {"\"a\x01\"", NameFault::quoted},
      {"\"edge1", NameFault::unsafe_byte},
      {"edge1\"", NameFault::unsafe_byte},
      {"e\"dge\"1", NameFault::unsafe_byte},
      {"a\\b", NameFault::unsafe_byte},
      {"*", NameFault::unsafe_byte},
      {"a.*", NameFault::unsafe_byte},
      {">", NameFault::unsafe_byte},
      {"a>b", NameFault::unsafe_byte},
      {"\r", NameFault::unsafe_byte},
      {"\n", NameFault::unsafe_byte},
      {"\t", NameFault::unsafe_byte},
      {"\x1b[m", NameFault::unsafe_byte},
      {"\x01", NameFault::unsafe_byte},
      {"\x1f", NameFault::unsafe_byte},
      {"\x7f", NameFault::unsafe_byte},
      {std::string(1, '\0'), NameFault::unsafe_byte},
      {" *", NameFault::unsafe_byte},  // the first fault in the order of the rules
      {"", NameFault::empty},
      {" ", NameFault::white_space},
      {"a b", NameFault::white_space},
      {" edge2", NameFault::white_space},
      {"edge2.x q", NameFault::white_space},
      {".a b", NameFault::white_space},
      {"\xc2\x85", NameFault::white_space},
      {"\xc2\xa0"
       "edge2",
       NameFault::white_space},
      {"edge2\xc2\xa0", NameFault::white_space},
      {"\xe1\x9a\x80", NameFault::white_space},
      {"\xe2\x80\x80", NameFault::white_space},
      {"a\xe2\x80\x85z", NameFault::white_space},
      {"\xe2\x80\x8a", NameFault::white_space},
      {"\xe2\x80\xa8", NameFault::white_space},
      {"\xe2\x80\xa9", NameFault::white_space},
      {"\xe2\x80\xaf", NameFault::white_space},
      {"\xe2\x81\x9f", NameFault::white_space},
      {"\xe3\x80\x80", NameFault::white_space},
      {"\xe2\xe3\x80\x80", NameFault::white_space},  // after a broken sequence
      {"\xc2\xc2\xa0", NameFault::white_space},
      {".", NameFault::empty_token},
      {".a", NameFault::empty_token},
      {"a.", NameFault::empty_token},
      {"a..b", NameFault::empty_token},
      {"..", NameFault::empty_token},
      {".$JS", NameFault::empty_token},
      {"$", NameFault::reserved},
      {"_", NameFault::reserved},
      {"$JS", NameFault::reserved},
      {"$JS.API", NameFault::reserved},
      {"$dollar", NameFault::reserved},
      {"_INBOX", NameFault::reserved},
      {"_R_", NameFault::reserved},
      {"$SYS.x", NameFault::reserved},
      {std::string(255, 'n'), NameFault::none},
      {std::string("$").append(300, 'n'), NameFault::reserved},
      {std::string(256, 'n'), NameFault::too_long},
      {std::string(127, 'a') + "." + std::string(127, 'b'), NameFault::none},
      {std::string(128, 'a') + "." + std::string(128, 'b'), NameFault::too_long},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_fault(c.name), c.fault) << c.name;
  }
}

// The UTF-8 form of `point`, written apart from the program's decoder.
std::string utf8(char32_t point) {
  std::string bytes;
  const auto put = [&bytes](unsigned byte) { bytes += static_cast<char>(byte); };
  if (point < 0x80) {
    put(point);
  } else if (point < 0x800) {
    put(0xc0 | point >> 6);
    put(0x80 | (point & 0x3f));
  } else if (point < 0x10000) {
    put(0xe0 | point >> 12);
    put(0x80 | (point >> 6 & 0x3f));
    put(0x80 | (point & 0x3f));
  } else {
    put(0xf0 | point >> 18);
    put(0x80 | (point >> 12 & 0x3f));
    put(0x80 | (point >> 6 & 0x3f));
    put(0x80 | (point & 0x3f));
  }
  return bytes;
}

std::string code_point(char32_t point) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(point));
  return text;
}

bool is_format_character(char32_t point) {
  for (const auto& [first, last] : expected::format_characters) {
    if (point >= first && point <= last) return true;
  }
  return false;
}

// Every code point, alone and among other bytes, against Unicode's data both ways: a format
// character is the one the program names, and no other character is; above ASCII, a name holds
// white space exactly when it holds a White_Space character (ASCII's are in the table above).
// Surrogates have no UTF-8 form.
TEST(NodeName, EveryCodePointAgainstUnicodeData) {
  const std::set<std::string> spaces(expected::unicode_spaces.begin(),
                                     expected::unicode_spaces.end());
  std::set<std::string> spaces_met;
  for (char32_t point = 0; point <= 0x10ffff; ++point) {
    if (point >= 0xd800 && point <= 0xdfff) continue;
    const std::string alone = utf8(point);
    const char32_t format = is_format_character(point) ? point : 0;
    const bool space = spaces.contains(alone);
    if (space) spaces_met.insert(alone);
    // Between letters, after a letter beyond ASCII, after a lead byte whose sequence breaks off.
    for (const std::string& name : {alone, "n" + alone + "n", "\xc3\xa9" + alone, "\xe2" + alone}) {
      ASSERT_EQ(invisible_character(name), format)
          << code_point(point) << " in " << testing::PrintToString(name);
      if (point < 0x80) continue;
      ASSERT_EQ(name_fault(name), space ? NameFault::white_space : NameFault::none)
          << code_point(point) << " in " << testing::PrintToString(name);
    }
  }
  // Each of the data's spaces is the form of a code point above, so none went unchecked.
  EXPECT_EQ(spaces_met, spaces);
}

}  // namespace
