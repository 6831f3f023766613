#include "lines/name_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_memory.h"

namespace {

constexpr std::size_t none = NameSet::no_entry;

// Adds `names` as entries 0, 1, ... in turn; the first entry each overlapped, and the first of
// the same name.
struct Found {
  std::vector<std::size_t> first, same;
};

Found overlaps(const std::vector<std::string>& names) {
  NameSet set;
  Found found;
  for (std::size_t entry = 0; entry < names.size(); ++entry) {
    NameSet::Overlaps overlaps{.same = 0, .first = 0};
    EXPECT_EQ(set.add(set.prepare(names[entry]), entry, overlaps), NameSet::Added::added);
    found.first.push_back(overlaps.first);
    found.same.push_back(overlaps.same);
  }
  return found;
}

TEST(NameSet, TellsTheFirstEarlierNameItOverlaps) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::size_t> first;
    std::vector<std::size_t> same;
  };
  const Case cases[] = {
      {"the same name", {"edge1", "edge1", "edge1"}, {none, 0, 0}, {none, 0, 0}},
      {"an earlier name is a dotted prefix", {"site1", "site1.edge"}, {none, 0}, {none, none}},
      {"a later name is a dotted prefix", {"site1.edge", "site1"}, {none, 0}, {none, none}},
      {"several levels apart", {"a", "a.b.c.d"}, {none, 0}, {none, none}},
      {"the first of several",
       {"x", "a.b", "a.c", "a"},
       {none, none, none, 1},
       {none, none, none, none}},
      {"the first of a prefix and a longer name",
       {"a.b.c", "a", "a.b"},
       {none, 0, 0},
       {none, none, none}},
      {"the same name after a longer one", {"a.b", "a", "a"}, {none, 0, 0}, {none, none, 1}},
      {"a prefix that was never a name",
       {"a.b", "a.c", "a.d.e"},
       {none, none, none},
       {none, none, none}},
      {"not a token boundary", {"site1", "site10", "site"}, {none, none, none}, {none, none, none}},
      {"a token that only starts alike",
       {"a.b", "a.bc", "a.b.c"},
       {none, none, 0},
       {none, none, none}},
      {"the same token elsewhere",
       {"b.a", "a", "c.b", "b"},
       {none, none, none, 0},
       {none, none, none, none}},
      {"bytes, not letters", {"Edge", "edge", "EDGE.x"}, {none, none, none}, {none, none, none}},
      {"bytes above ASCII",
       {"caf\xc3\xa9", "caf\xc3\xa9.x", "caf\xc3"},
       {none, 0, none},
       {none, none, none}},
      {"a name of one byte", {"a", "b", "a"}, {none, none, 0}, {none, none, 0}},
  };
  for (const Case& c : cases) {
    const Found found = overlaps(c.names);
    EXPECT_EQ(found.first, c.first) << c.what;
    EXPECT_EQ(found.same, c.same) << c.what;
  }
}

// The overlap rule written out plainly, over every pair.
std::size_t first_overlap(const std::vector<std::string>& names, std::size_t entry) {
  const std::string& name = names[entry];
  for (std::size_t earlier = 0; earlier < entry; ++earlier) {
    const std::string& other = names[earlier];
    const std::string& shorter = other.size() < name.size() ? other : name;
    const std::string& longer = other.size() < name.size() ? name : other;
    if (longer == shorter || longer.starts_with(shorter + ".")) return earlier;
  }
  return none;
}

std::size_t first_same(const std::vector<std::string>& names, std::size_t entry) {
  for (std::size_t earlier = 0; earlier < entry; ++earlier) {
    if (names[earlier] == names[entry]) return earlier;
  }
  return none;
}

TEST(NameSet, AgreesWithEveryPairCompared) {
  // Short tokens from a few bytes, so that names meet often, as the same, as prefixes and as
  // look-alikes.
  std::mt19937_64 random(7);
  const std::string tokens[] = {"a", "b", "ab", "ba", "a1", "\xff", "aa"};
  std::vector<std::string> names;
  for (int n = 0; n < 3000; ++n) {
    std::string name = tokens[random() % std::size(tokens)];
    for (std::size_t more = random() % 4; more > 0; --more) {
      name += "." + tokens[random() % std::size(tokens)];
    }
    names.push_back(name);
  }
  const Found found = overlaps(names);
  std::size_t overlapping = 0, same = 0;
  for (std::size_t entry = 0; entry < names.size(); ++entry) {
    ASSERT_EQ(found.first[entry], first_overlap(names, entry)) << entry << ": " << names[entry];
    ASSERT_EQ(found.same[entry], first_same(names, entry)) << entry << ": " << names[entry];
    overlapping += found.first[entry] != none;
    same += found.same[entry] != none;
  }
  EXPECT_GT(overlapping, names.size() / 2) << "the names met too seldom to show anything";
  EXPECT_LT(overlapping, names.size()) << "the names met too often to show anything";
  EXPECT_GT(same, 0u) << "no name came twice";
  EXPECT_LT(same, overlapping) << "every overlap was of the same name";
}

TEST(NameSet, KeepsEveryNameAsItGrows) {
  constexpr std::size_t count = 100000;
  NameSet set;
  NameSet::Overlaps overlaps;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = "site" + std::to_string(n);
    ASSERT_EQ(set.add(set.prepare(name), n, overlaps), NameSet::Added::added);
    ASSERT_EQ(overlaps.first, none) << n;
  }
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = "site" + std::to_string(n) + ".edge";
    ASSERT_EQ(set.add(set.prepare(name), count + n, overlaps), NameSet::Added::added);
    ASSERT_EQ(overlaps.first, n);
  }
}

TEST(NameSet, TakesTheLongestName) {
  // 128 tokens of one byte: as many tokens as a name can have.
  std::string deepest = "a";
  while (deepest.size() + 2 <= NameSet::max_name) deepest += ".a";
  const std::string widest(NameSet::max_name, 'w');
  EXPECT_EQ(overlaps({deepest, widest, deepest.substr(0, 101), widest}).first,
            (std::vector<std::size_t>{none, none, 0, 1}));
}

// Fills a set with names of three tokens, none a prefix of another, until memory runs out; the
// exit status says how the set behaved: 0 if it told each name it took that it overlapped none,
// then refused the next name, and refused it again, as it was.
int fill_until_out_of_memory() {
  NameSet set;
  constexpr std::size_t room = 64 << 20;
  if (std::string why; !limit_memory(room, why)) return 2;
  constexpr std::size_t most = room / 8;  // more than the room can hold
  auto name = [](std::size_t n) {
    return "site" + std::to_string(n / 1000) + ".rack" + std::to_string(n / 10 % 100) + ".node" +
           std::to_string(n);
  };
  NameSet::Overlaps overlaps;
  std::size_t n = 0;
  while (n < most && set.add(set.prepare(name(n)), n, overlaps) == NameSet::Added::added) {
    if (overlaps.first != none) return 3;
    ++n;
  }
  if (n == most || n < 1000) return 4;  // the limit did not bite, or bit at once
  for (int again = 0; again < 2; ++again) {
    if (set.add(set.prepare(name(n)), n, overlaps) != NameSet::Added::out_of_memory) return 5;
  }
  return 0;
}

TEST(NameSetDeathTest, OutOfMemoryLeavesTheNamesHeld) {
  EXPECT_EXIT(std::_Exit(fill_until_out_of_memory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
