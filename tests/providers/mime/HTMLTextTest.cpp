// HTML to text and back.
#include <gtest/gtest.h>

#include <chrono>

#include "providers/mime/HTMLText.h"

using namespace norl::mime;

TEST(HTMLText, RendersBlocksListsTablesAndLinks) {
  struct Row {
    const char* html;
    const char* text;
  } rows[] = {
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"one<br>two<BR/>three<br />four", "one\ntwo\nthree\nfour"},
      {"a<br class=x>b", "ab"},
      {"<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
      {"<table><tr><td>A</td><td>B</td></tr></table>", "A B"},
      {"<a href=\"https://x\">the link</a>", "the link"},
      {"<style>p{}</style><script>x()</script><!-- a\n b -->text", "text"},
      {"<p>one\nline\r\nhere</p>", "one line here"},
      {"a<br><br><br><br><br>b", "a\n\nb"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&lt;b&gt;not a tag&lt;/b&gt;", "<b>not a tag</b>"},
      {"", ""},
      {"<div> <span> </span>\t</div>", ""},
      {"<head><title>t</title></head><body>x</body>", "x"},
      // Never closed: a script, a style or a comment hides the rest, as in a browser; the other
      // dropped elements need their closing tag.
      {"<p>a</p><script>x()<p>b</p>", "a"},
      {"<p>a</p><STYLE type=x>p{}</style <p>b</p>", "a"},
      {"<p>a</p><!-- c <p>b</p>", "a"},
      {"<p>a</p><!--> <p>b</p>", "a"},
      {"<head><p>a</p>", "a"},
      {"<title>a<p>b</p>", "a\nb"},
      {"<scripts>a</scripts><script >b</SCRIPT\n>c", "ac"},
  };
  for (const auto& r : rows) EXPECT_EQ(HTMLText::toText(r.html), r.text) << r.html;
}

TEST(HTMLText, DecodesReferences) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"&#8364; &#x20AC; &#X20ac;", "\xE2\x82\xAC \xE2\x82\xAC \xE2\x82\xAC"},
      {"&#xD800; &#1114112; &bogus; &#99999999999;", "&#xD800; &#1114112; &bogus; &#99999999999;"},
      // Every HTML5 name, case-sensitively, with the text a browser shows.
      {"&AMP; &Eacute; &eacute; &mdash; &zwnj;x &nbsp;",
       "& \xC3\x89 \xC3\xA9 \xE2\x80\x94 \xE2\x80\x8Cx \xC2\xA0"},
      {"&Uuml;ber &szlig; &bdquo;&ldquo; &NotSquareSubsetEqual; &fjlig;",
       "\xC3\x9C"
       "ber \xC3\x9F \xE2\x80\x9E\xE2\x80\x9C \xE2\x8B\xA2 fj"},
      {"&UUML; &Szlig; &amp;lt; &amp", "&UUML; &Szlig; &lt; &"},
      // The older names are read without their semicolon too, the longest that fits.
      {"&copy2024 &notit; &notin; &ampx; &lt3 &Aacute",
       "\xC2\xA9"
       "2024 \xC2\xAC"
       "it; \xE2\x88\x89 &x; <3 \xC3\x81"},
      {"&hellip &frac12x &",
       "&hellip \xC2\xBD"
       "x &"},
      {"no refs", "no refs"},
      {"&#0065;", "A"},
  };
  for (const auto& r : rows) EXPECT_EQ(HTMLText::decodeEntities(r.in), r.out) << r.in;
  // A reference to NUL is the replacement character, never a NUL in the text.
  EXPECT_EQ(HTMLText::decodeEntities("&#0;&#x0;"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HTMLText, FromPlainText) {
  const std::string prefix =
      "<!DOCTYPE html><html><body><div style=\"font-family: -apple-system, Helvetica, sans-serif; "
      "font-size: 14px;\">";
  const std::string suffix = "</div></body></html>";
  EXPECT_EQ(HTMLText::fromPlainText("a < b\r\n\"c\" & 'd'"),
            prefix + "a &lt; b<br>\n&quot;c&quot; &amp; 'd'" + suffix);
  EXPECT_EQ(HTMLText::fromPlainText(""), prefix + suffix);
  EXPECT_EQ(HTMLText::fromPlainText("a\rb"), prefix + "a\rb" + suffix);
}

TEST(HTMLText, HostileInputStaysBounded) {
  // Openers without closers make the lazy patterns quadratic; the cap and the match budget keep the
  // work bounded. The figures are generous: this is a hang detector, not a timing test.
  const std::string inputs[] = {std::string(4 << 20, '<'), [] {
                                  std::string s;
                                  while (s.size() < (2u << 20)) s += "<script><!--<p ";
                                  return s;
                                }()};
  for (const auto& html : inputs) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)HTMLText::toText(html);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
}
