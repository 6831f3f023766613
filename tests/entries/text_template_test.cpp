/*
 * Checks that a template text is split into fixed text and placeholders, and that its rendered
 * size is known beforehand. parse() tells a fault in the result's error, which is empty on
 * success; compile() is used in constant expressions, so the sizes it leads to are checked while
 * building. Rendering goes through one helper, which allocates by size() and keeps the length that
 * render() returns.
 */
#include "entries/text_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The order counts: a value fills the field at its own index, so {"N1", "K22"} puts N1 for
// {{.Name}}.
constexpr std::array<std::string_view, 2> fields = {"Name", "Nkey"};

std::string rendered(const text_template::Template<2>& parsed,
                     const std::array<std::string_view, 2>& values) {
  // The '?' filler shows in a comparison if render() counts a byte that it did not write.
  std::string out(parsed.size(values), '?');
  out.resize(parsed.render(values, out.data()));
  return out;
}

TEST(TextTemplate, FillsPlaceholders) {
  struct Case {
    std::string_view text;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{{.Name}}", "N1"},
      {"a {{.Name}} b {{.Nkey}} c {{.Name}}", "a N1 b K22 c N1"},
      {"{{.Nkey}}{{.Nkey}}", "K22K22"},
      {"{ single } braces {}", "{ single } braces {}"},
      {"}} outside an action {", "}} outside an action {"},
  };
  for (const Case& c : cases) {
    const auto parsed = text_template::parse<2>(c.text, fields);
    ASSERT_EQ(parsed.error, "") << c.text;
    EXPECT_EQ(rendered(parsed, {"N1", "K22"}), c.out) << c.text;
  }
}

TEST(TextTemplate, CountsSizes) {
  constexpr auto parsed = text_template::compile<2>("ab{{.Name}}c{{.Name}}{{.Nkey}}", fields);
  static_assert(parsed.fixed_size == 3);
  static_assert(parsed.size({"", ""}) == 3);
  // Name stands twice and Nkey once: 3 + 2 * 2 + 1 = 8, the length of "abxycxyz" below.
  static_assert(parsed.size({"xy", "z"}) == 3 + 2 * 2 + 1);
  static_assert(parsed.max_size(10) == 3 + 3 * 10);
  EXPECT_EQ(rendered(parsed, {"xy", "z"}), "abxycxyz");
}

TEST(TextTemplate, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An action ends at the first }} after its {{, so "{{.Na{{.Name}}" asks for a field "Na{{.Name",
  // which is unknown.
  const Case cases[] = {
      {"a {{.Name", "unclosed action"},
      {"{{", "unclosed action"},
      {"{{.Name}", "unclosed action"},
      {"{{}}", "action is not a field"},
      {"{{Name}}", "action is not a field"},
      {"{{ .Name }}", "action is not a field"},
      {"{{.IP}}", "unknown field"},
      {"{{.name}}", "unknown field"},
      {"{{.}}", "unknown field"},
      {"{{.Name }}", "unknown field"},
      {"{{.Na{{.Name}}", "unknown field"},
      {"x{{.Name}}x{{.Name}}x{{.Name}}x{{.Name}}x{{.Name}}x{{.Name}}x{{.Name}}x{{.Name}}x",
       "too many pieces"},
  };
  for (const Case& c : cases) {
    const auto parsed = text_template::parse<2>(c.text, fields);
    EXPECT_EQ(parsed.error, c.error) << c.text;
    // A failed parse leaves no pieces, even where good ones came before the fault.
    EXPECT_EQ(parsed.piece_count, 0u) << c.text;
  }
}

#ifdef BROKEN_TEMPLATE
// Built on its own by the test that shows a malformed template failing the build.
constexpr auto broken = text_template::compile<2>("{{.Nmae}}", fields);
#endif

}  // namespace
