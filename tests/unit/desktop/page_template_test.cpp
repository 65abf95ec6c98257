/*
 * Checks how a page template writes a value full of special characters into HTML and script, and
 * which placements it turns down. Parse rejects a bad position before any value is given; Render
 * then takes the values and escapes each for the place where it stands.
 */
#include "desktop/page_template.h"

#include <gtest/gtest.h>

namespace {

using desktop::PageTemplate;

std::string Render(std::string_view page, const std::string& value) {
  auto t = PageTemplate::Parse(page);
  EXPECT_TRUE(t) << t.error().Text();
  if (!t) return "";
  auto out = t->Render({{"V", value}});
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

TEST(PageTemplateTest, EscapesForWhereTheValueStands) {
  // The last three bytes are U+2028 in UTF-8, which older JavaScript treats as a line end inside a
  // string literal.
  const std::string evil = "a\"b'c<d>e&f\\g/h\n`i\xE2\x80\xA8";
  struct Case {
    std::string name, page, expected;
  };
  // HTML places turn quotes, angle brackets and the ampersand into references but leave the
  // backslash alone. In a quoted script string the page supplies the quotes and g/h becomes g\/h;
  // in bare script code the value brings its own quotes and the slash stays.
  const std::vector<Case> cases = {
      {"element text", "<p>{{.V}}</p>", "<p>a&#34;b&#39;c&lt;d&gt;e&amp;f\\g/h\n`i\xE2\x80\xA8</p>"},
      {"double-quoted attribute", "<input placeholder=\"{{.V}}\">",
       "<input placeholder=\"a&#34;b&#39;c&lt;d&gt;e&amp;f\\g/h\n`i\xE2\x80\xA8\">"},
      {"single-quoted attribute", "<a title='{{.V}}'>", "<a title='a&#34;b&#39;c&lt;d&gt;e&amp;f\\g/h\n`i\xE2\x80\xA8'>"},
      {"script string", "<script>const x = \"{{.V}}\";</script>",
       "<script>const x = \"a\\u0022b\\u0027c\\u003cd\\u003ee\\u0026f\\\\g\\/h\\u000a\\u0060i\\u2028\";</script>"},
      {"script code", "<script>const x = {{.V}};</script>",
       "<script>const x = \"a\\\"b'c\\u003cd\\u003ee\\u0026f\\\\g/h\\n`i\\u2028\";</script>"},
      {"script after a string with a brace", "<script>f(\"}\", '{'); const y = \"{{.V}}\";</script>",
       "<script>f(\"}\", '{'); const y = \"a\\u0022b\\u0027c\\u003cd\\u003ee\\u0026f\\\\g\\/h\\u000a\\u0060i\\u2028\";</script>"},
      {"text after a script", "<script>let s = \"<p>\";</script><p>{{.V}}</p>",
       "<script>let s = \"<p>\";</script><p>a&#34;b&#39;c&lt;d&gt;e&amp;f\\g/h\n`i\xE2\x80\xA8</p>"},
      {"nonce attribute of a script tag", "<script nonce=\"{{.V}}\"></script>",
       "<script nonce=\"a&#34;b&#39;c&lt;d&gt;e&amp;f\\g/h\n`i\xE2\x80\xA8\"></script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.page, evil), c.expected);
  }
}

TEST(PageTemplateTest, RefusesPlacesThatCannotBeEscaped) {
  // The last three entries are malformed placeholders; the others are well formed but stand in a
  // refused place.
  for (std::string page : {"<{{.V}}>", "<p>x</{{.V}}>", "<p {{.V}}>", "<a href={{.V}}>", "<!-- {{.V}} -->",
                           "<style>p { color: {{.V}} }</style>", "<script>`${x} {{.V}}`</script>",
                           "<script>// {{.V}}\n</script>", "<script>/* {{.V}} */</script>", "{{.V", "{{V}}",
                           "{{.V-1}}"}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(PageTemplate::Parse(page));
  }
}

TEST(PageTemplateTest, AMissingValueFailsTheRender) {
  auto t = PageTemplate::Parse("<p>{{.V}} {{.W}}</p>");
  ASSERT_TRUE(t);
  // W has no value, so Render fails instead of leaving a gap, and the same parsed template still
  // serves the next call.
  EXPECT_FALSE(t->Render({{"V", "x"}}));
  EXPECT_EQ(*t->Render({{"V", "x"}, {"W", "y"}}), "<p>x y</p>");
}

}  // namespace
