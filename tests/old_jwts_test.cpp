#include "old_jwts.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io.h"

namespace {

// Every line of a name is found, the latest first; a line longer than any JWT's, and a last
// line that lacks its LF, are none.
TEST(OldJwts, EachLineOfANameIsFound) {
  const int fd = memfd_create("old", MFD_CLOEXEC);
  const std::string long_line = "c\t" + std::string(OldJwts::max_line, 'x');
  ASSERT_TRUE(write_all(
      fd, "a\tfirst\nb\tonly\n\nno tab\na\tsecond\n" + long_line + "\nab\tother\nd\tcut short"));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  OldJwts old;
  ASSERT_TRUE(old.read(fd));
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a", {"a\tsecond", "a\tfirst"}},
      {"b", {"b\tonly"}},
      {"ab", {"ab\tother"}},
      {"c", {}},  // too long
      {"d", {}},  // cut short
      {"e", {}},  // never there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    std::string line;
    EXPECT_FALSE(old.find(c.name, line, [&](const std::string& each) {
      found.push_back(each);
      return false;
    }));
    EXPECT_EQ(found, c.lines);
  }
  std::string line;
  EXPECT_TRUE(old.find("a", line, [](const std::string& each) { return each == "a\tfirst"; }));
  EXPECT_EQ(line, "a\tfirst");
}

}  // namespace
