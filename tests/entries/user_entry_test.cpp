/*
 * Checks the text written for one user entry, and the reader that finds such entries again in an
 * older output. The layout and size tests fix the written bytes; the reading test builds its
 * inputs from the same rendering, then damages some of them. There each byte of a text must come
 * out either as part of an entry found or as outside text, in its old order, whether the reader is
 * fed single lines or offered whole entries first.
 */
#include "entries/user_entry.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

std::string rendered(std::string_view name, std::string_view nkey) {
  // user_entry_size() must be enough for what render_user_entry() writes, as the buffer is
  // allocated by it and not grown; the returned length then sets the final size.
  std::string out(user_entry_size(name, nkey), '?');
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
  // With no name, its subject shrinks to ".>" but stays in the list.
  EXPECT_NE(entry.find(",\".>\"]\n"), std::string::npos) << entry;
}

TEST(UserEntry, SizeIs166PlusThreeNamesPlusKey) {
  for (const auto& [name, nkey] : {std::pair<std::string, std::string>{"n", ""},
                                   {"", "K"},
                                   {"node 1", "UAKEY"},
                                   {std::string(65523, 'n'), ""}}) {
    // The name is written three times, in the comment line and in both allow lists, and the key
    // once: "node 1" with "UAKEY" gives 166 + 18 + 5 = 189.
    const std::size_t size = 166 + 3 * name.size() + nkey.size();
    EXPECT_EQ(user_entry_size(name, nkey), size);
    EXPECT_EQ(rendered(name, nkey).size(), size);
    // The bound knows only the sum of the two lengths, so it must also hold where all of it is
    // name, the part that counts three times.
    EXPECT_LE(size, max_user_entry_size(name.size() + nkey.size()));
  }
}

// Entries read back from an old output: only blocks in exactly the layout written count.
// Entries read back from an old output: only blocks in exactly the layout written count, and
// all else, in its order, lies outside them.
TEST(UserEntry, OldEntriesAreReadBackByTheirExactLayout) {
  const std::string key1(56, 'A'), key2(56, 'B');
  const std::string e1 = rendered("edge1", key1), e2 = rendered("site1.edge", key2);
  std::string cut_short = rendered("edge3", key1);
  // Takes off the last two lines only, so the reader has held nearly a whole entry when the next
  // one's blank line proves it wrong.
  cut_short.erase(cut_short.find("\t}\n}\n"));
  std::string other_subjects = rendered("edge4", key1);
  // Changes the publish list alone; the comment line and the subscribe list still say edge4.
  other_subjects.replace(other_subjects.find("edge4.>"), 7, "edge5.>");
  const std::string crlf = std::regex_replace(e1, std::regex("\n"), "\r\n");
  const std::string other_layout = "\n{\n\tnkey: " + key1 + "\n}\n";
  const std::string before = "authorization {\n  users = [\n  { user: central, password: x }\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> nodes;
    std::string outside;
  };
  const Case cases[] = {
      {"entries alone", e1 + e2, {{"edge1", key1}, {"site1.edge", key2}}, ""},
      {"in a template, with a user written by hand",
       before + e1 + "  # node-users entries\n" + e2 + "  ]\n}\n",
       {{"edge1", key1}, {"site1.edge", key2}},
       before + "  # node-users entries\n  ]\n}\n"},
      {"an entry cut short, then a whole one", cut_short + e2, {{"site1.edge", key2}}, cut_short},
      {"a name that differs between its lines",
       other_subjects + e1,
       {{"edge1", key1}},
       other_subjects},
      {"the same layout with a CR on each line", crlf, {}, crlf},
      {"a user in another layout, held to the end", other_layout, {}, other_layout},
      {"a line too long for any entry",
       "\n{\n" + std::string(2000, 'x') + "\n" + e1,
       {{"edge1", key1}},
       "\n{\n" + std::string(2000, 'x') + "\n"},
      {"nothing", "", {}, ""},
  };
  // A line at a time; and where nothing is held, an entry whole at a time.
  for (const bool whole : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (whole ? ", entries whole" : ", by lines"));
      // One reader serves the whole text, since it carries the lines of an unfinished entry from
      // one call to the next.
      UserEntries::OldReader reader;
      std::vector<std::pair<std::string, std::string>> found;
      std::string outside;
      std::string_view rest = c.text;
      while (!rest.empty()) {
        data node;
        // A size of 0 means that no whole entry was taken, and the text goes on line by line;
        // otherwise it is the number of bytes to skip.
        if (const std::size_t size = whole ? reader.whole_entry(rest, node) : 0; size != 0) {
          found.emplace_back(node.Name, node.Nkey);
          rest.remove_prefix(size);
          continue;
        }
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        // A last line without an LF takes all that is left, so the loop ends.
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        const OldLine kind = reader.kind_of(line, node);
        // Lines given up came before the current one, so they are added first; the other way
        // round, the outside text would lose its order.
        outside += reader.given_up();
        // The LF was cut off with the split and is put back here. A line of neither kind below
        // adds nothing yet: the reader holds it.
        if (kind == OldLine::outside) outside += std::string(line) + "\n";
        if (kind == OldLine::entry) found.emplace_back(node.Name, node.Nkey);
      }
      // An entry still unfinished at the end of the text is none, so its held lines count as
      // outside.
      outside += reader.held();
      EXPECT_EQ(found, c.nodes);
      EXPECT_EQ(outside, c.outside);
    }
  }
}

}  // namespace
