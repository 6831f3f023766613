/*
 * Feeds template texts to ConfigTemplate and checks how use() sorts them: no marker line, one, or
 * more than one. With one, before() and after() must give the text on either side of it byte for
 * byte; with more, the line numbers of the first two are read instead. Each case starts with a new
 * object, so no result rests on an earlier text.
 */
#include "entries/config_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigTemplate, FindsTheOneMarkerLine) {
  struct Case {
    const char* what;
    std::string text;
    ConfigTemplate::Found found;
    // The marker's whole line is left out of both, with its blanks and its CR and LF: blanks
    // before the marker do not end up in before, nor its line end in after.
    std::string before, after;  // when found
  };
  const std::string marker = "# node-users entries";
  const Case cases[] = {
      {"alone", marker + "\n", ConfigTemplate::Found::one, "", ""},
      {"between lines", "a\n" + marker + "\nb\n", ConfigTemplate::Found::one, "a\n", "b\n"},
      {"blanks and tabs around it", "users = [\n \t " + marker + "\t \n]\n",
       ConfigTemplate::Found::one, "users = [\n", "]\n"},
      {"a final CR", "a\r\n" + marker + "\r\nb\r\n", ConfigTemplate::Found::one, "a\r\n", "b\r\n"},
      {"blanks, then a CR", "a\n  " + marker + " \r\nb", ConfigTemplate::Found::one, "a\n", "b"},
      {"the last line, without an LF", "a\n" + marker, ConfigTemplate::Found::one, "a\n", ""},
      {"the first line", marker + "\nb", ConfigTemplate::Found::one, "", "b"},
      {"none", "a\nb\n", ConfigTemplate::Found::none, "", ""},
      {"an empty template", "", ConfigTemplate::Found::none, "", ""},
      {"text before it on its line", "{user: a} " + marker + "\n", ConfigTemplate::Found::none, "",
       ""},
      {"text after it on its line", marker + " here\n", ConfigTemplate::Found::none, "", ""},
      {"a CR inside", "# node-users\rentries\n", ConfigTemplate::Found::none, "", ""},
      {"another case", "# Node-users entries\n", ConfigTemplate::Found::none, "", ""},
      {"without its blank", "#node-users entries\n", ConfigTemplate::Found::none, "", ""},
      {"two CRs", marker + "\r\r\n", ConfigTemplate::Found::none, "", ""},
      {"a form feed around it", "\f" + marker + "\n", ConfigTemplate::Found::none, "", ""},
      {"two", marker + "\n" + marker + "\n", ConfigTemplate::Found::two, "", ""},
      {"two among others", "a\n" + marker + "\nb\n\t" + marker + "\r\n" + marker + "\n",
       ConfigTemplate::Found::two, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigTemplate config;
    // Stops the test at the first wrong result; the texts around the marker are compared only for
    // a template with one.
    ASSERT_EQ(config.use(c.text), c.found);
    if (c.found == ConfigTemplate::Found::one) {
      EXPECT_EQ(config.before(), c.before);
      EXPECT_EQ(config.after(), c.after);
    }
  }
}

TEST(ConfigTemplate, TellsTheLinesOfTwoMarkers) {
  ConfigTemplate config;
  ASSERT_EQ(
      config.use("a\n# node-users entries\nb\n  # node-users entries\n# node-users entries\n"),
      ConfigTemplate::Found::two);
  EXPECT_EQ(config.first_marker_line(), 2u);
  EXPECT_EQ(config.second_marker_line(), 4u);
}

TEST(ConfigTemplate, WithoutATemplateThereIsNothingAround) {
  // use() is not called here: both texts must be empty from construction on.
  const ConfigTemplate none;
  EXPECT_EQ(none.before(), "");
  EXPECT_EQ(none.after(), "");
}

}  // namespace
