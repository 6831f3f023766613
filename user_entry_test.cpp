/*
 * Pins the entry's exact text and size, and which bytes the two checks accept. The rendering tests
 * go through one helper, which sizes the buffer first and then renders into it, as the header
 * requires.
 */
#include "user_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string rendered(std::string_view name, std::string_view nkey) {
  std::string out(user_entry_size(name, nkey), '?');
  // Trims to the count the renderer returns, so a return value below the computed size shows up as
  // a shorter string.
  out.resize(render_user_entry(name, nkey, out.data()));
  return out;
}

TEST(UserEntry, Layout) {
  const std::string allow = "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"edge-7.>\"]\n";
  const std::string expected = "\n{\n\t# edge-7\n\tnkey: UKEY\n\tpermissions: {\n\t\tpublish: {\n" +
                               allow + "\t\t}\n\t\tsubscribe: {\n" + allow + "\t\t}\n\t}\n}\n";
  EXPECT_EQ(rendered("edge-7", "UKEY"), expected);
}

TEST(UserEntry, EmptyValues) {
  const std::string entry = rendered("", "");
  EXPECT_EQ(entry.size(), 166u);
  EXPECT_NE(entry.find("\n\t# \n\tnkey: \n"), std::string::npos) << entry;
  EXPECT_NE(entry.find(",\".>\"]\n"), std::string::npos) << entry;
}

// The name stands in the entry three times, the key once: "node 1" with "UAKEY" gives 166 + 18 + 5
// = 189 bytes.
TEST(UserEntry, SizeIs166PlusThreeNamesPlusKey) {
  for (const auto& [name, nkey] : {std::pair<std::string, std::string>{"n", ""},
                                   {"", "K"},
                                   {"node 1", "UAKEY"},
                                   {std::string(65523, 'n'), ""}}) {
    const std::size_t size = 166 + 3 * name.size() + nkey.size();
    EXPECT_EQ(user_entry_size(name, nkey), size);
    EXPECT_EQ(rendered(name, nkey).size(), size);
    // The sum of both lengths is at least the longer one, so it is a valid per-value limit for the
    // bound.
    EXPECT_LE(size, max_user_entry_size(name.size() + nkey.size()));
  }
}

TEST(UserEntry, SafeNames) {
  // Bytes from 0x80 up pass one by one, so even "\x80\xff", which is not valid UTF-8, is accepted.
  for (const std::string& name : std::vector<std::string>{
           "", "edge-7", " blank around ", "{braces}[brackets]", "#hash", "$dollar", "dots.in.name",
           "ü\xe2\x82\xac", "\x80\xff", "'single'", "tab-free~!@%^&()=+;:"}) {
    EXPECT_TRUE(is_safe_name(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"\"", "a\\b", "*", "a.*", ">", "a>b", "\r", "\n", "\t", "\x1b[m",
                                "\x01", "\x1f", "\x7f", std::string(1, '\0')}) {
    EXPECT_FALSE(is_safe_name(name)) << name;
  }
}

TEST(UserEntry, SafeKeys) {
  for (const std::string& nkey : std::vector<std::string>{
           "", "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4", "abcXYZ0189"}) {
    EXPECT_TRUE(is_safe_nkey(nkey)) << nkey;
  }
  // '@', '[', '`' and '{' lie just outside the two letter ranges. The explicit length 2 keeps the
  // NUL; without it the string would be "K", which passes.
  for (const std::string& nkey : std::vector<std::string>{
           "$VAR", "K K", "K\r}", "K\"", "K}", "K#", "K;", "K,", "K-", "K_", "K=", "K\xc3\xa9",
           "K\x80", "K\t", std::string("K\0", 2), "@", "[", "`", "{"}) {
    EXPECT_FALSE(is_safe_nkey(nkey)) << nkey;
  }
}

}  // namespace
