#include "name_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_memory.h"

namespace {

constexpr std::size_t none = NameSet::no_entry;

// Adds `names` as entries 0, 1, ... in turn; what each overlapped.
std::vector<std::size_t> overlaps(const std::vector<std::string>& names) {
  NameSet set;
  std::vector<std::size_t> found;
  for (std::size_t entry = 0; entry < names.size(); ++entry) {
    std::size_t overlapped = 0;
    EXPECT_EQ(set.add(set.prepare(names[entry]), entry, overlapped), NameSet::Added::added);
    found.push_back(overlapped);
  }
  return found;
}

TEST(NameSet, TellsTheFirstEarlierNameItOverlaps) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::size_t> overlapped;
  };
  const Case cases[] = {
      {"the same name", {"edge1", "edge1", "edge1"}, {none, 0, 0}},
      {"an earlier name is a dotted prefix", {"site1", "site1.edge"}, {none, 0}},
      {"a later name is a dotted prefix", {"site1.edge", "site1"}, {none, 0}},
      {"several levels apart", {"a", "a.b.c.d"}, {none, 0}},
      {"the first of several", {"x", "a.b", "a.c", "a"}, {none, none, none, 1}},
      {"the first of a prefix and a longer name", {"a.b.c", "a", "a.b"}, {none, 0, 0}},
      {"a prefix that was never a name", {"a.b", "a.c", "a.d.e"}, {none, none, none}},
      {"not a token boundary", {"site1", "site10", "site"}, {none, none, none}},
      {"a token that only starts alike", {"a.b", "a.bc", "a.b.c"}, {none, none, 0}},
      {"the same token elsewhere", {"b.a", "a", "c.b", "b"}, {none, none, none, 0}},
      {"bytes, not letters", {"Edge", "edge", "EDGE.x"}, {none, none, none}},
      {"bytes above ASCII", {"caf\xc3\xa9", "caf\xc3\xa9.x", "caf\xc3"}, {none, 0, none}},
      {"a name of one byte", {"a", "b", "a"}, {none, none, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(c.names), c.overlapped) << c.what;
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
  const std::vector<std::size_t> found = overlaps(names);
  std::size_t overlapping = 0;
  for (std::size_t entry = 0; entry < names.size(); ++entry) {
    ASSERT_EQ(found[entry], first_overlap(names, entry)) << entry << ": " << names[entry];
    overlapping += found[entry] != none;
  }
  EXPECT_GT(overlapping, names.size() / 2) << "the names met too seldom to show anything";
  EXPECT_LT(overlapping, names.size()) << "the names met too often to show anything";
}

TEST(NameSet, KeepsEveryNameAsItGrows) {
  constexpr std::size_t count = 100000;
  NameSet set;
  std::size_t overlapped = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = "site" + std::to_string(n);
    ASSERT_EQ(set.add(set.prepare(name), n, overlapped), NameSet::Added::added);
    ASSERT_EQ(overlapped, none) << n;
  }
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = "site" + std::to_string(n) + ".edge";
    ASSERT_EQ(set.add(set.prepare(name), count + n, overlapped), NameSet::Added::added);
    ASSERT_EQ(overlapped, n);
  }
}

TEST(NameSet, TakesTheLongestName) {
  // 128 tokens of one byte: as many tokens as a name can have.
  std::string deepest = "a";
  while (deepest.size() + 2 <= NameSet::max_name) deepest += ".a";
  const std::string widest(NameSet::max_name, 'w');
  EXPECT_EQ(overlaps({deepest, widest, deepest.substr(0, 101), widest}),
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
  std::size_t overlapped = 0;
  std::size_t n = 0;
  while (n < most && set.add(set.prepare(name(n)), n, overlapped) == NameSet::Added::added) {
    if (overlapped != none) return 3;
    ++n;
  }
  if (n == most || n < 1000) return 4;  // the limit did not bite, or bit at once
  for (int again = 0; again < 2; ++again) {
    if (set.add(set.prepare(name(n)), n, overlapped) != NameSet::Added::out_of_memory) return 5;
  }
  return 0;
}

TEST(NameSetDeathTest, OutOfMemoryLeavesTheNamesHeld) {
  EXPECT_EXIT(std::_Exit(fill_until_out_of_memory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
