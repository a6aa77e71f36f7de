/*
 * Pins down the head that prepare puts before a mail's markup, and the markup for which
 * hasRemoteContent answers true. The head is compared with a full copy for mail kept local, and by
 * its policy and its end once remote content is let in. The marker table feeds short fragments
 * straight to hasRemoteContent, without going through prepare.
 */
#include <gtest/gtest.h>

#include "core/triage/MailHTML.h"

namespace norl {
namespace {

// Ends at the closing style tag with no line break, since the mail follows directly.
const std::string kHeadLocal =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data: "
    "cid:; "
    "style-src 'unsafe-inline'; font-src data:; media-src 'none'; frame-src 'none'; form-action "
    "'none'; base-uri 'none'\">\n"
    "<meta name=\"color-scheme\" content=\"light\">\n"
    "<style>\n"
    "html, body { margin: 0; padding: 0; background: #ffffff; }\n"
    "body { font: 14px -apple-system, system-ui, sans-serif; color: #1d1d1f; line-height: 1.45;\n"
    "       overflow-wrap: anywhere; -webkit-text-size-adjust: 100%; }\n"
    "img, video { max-width: 100% !important; height: auto; }\n"
    "table { max-width: 100% !important; }\n"
    "pre { white-space: pre-wrap; }\n"
    "</style>";

TEST(MailHTML, EmptyMailGivesTheHeadAloneByteForByte) {
  EXPECT_EQ(MailHTML::prepare("", false), kHeadLocal);
  EXPECT_EQ(MailHTML::prepare("<p>Hi</p>\n", false), kHeadLocal + "<p>Hi</p>\n");
}

TEST(MailHTML, RemoteSwitchOpensImagesStylesAndFontsOnly) {
  // The body holds no address, so a scheme found here can only come from the head.
  const std::string local = MailHTML::prepare("x", false);
  EXPECT_EQ(local.find("https:"), std::string::npos);
  EXPECT_EQ(local.find("http:"), std::string::npos);
  const std::string remote = MailHTML::prepare("x", true);
  EXPECT_NE(remote.find("content=\"default-src 'none'; img-src data: cid: https: http:; style-src "
                        "'unsafe-inline' https: http:; font-src data: https: http:; media-src "
                        "'none'; frame-src 'none'; form-action 'none'; base-uri 'none'\">\n"),
            std::string::npos);
  // Nine characters: eight of the closing style tag and one of body.
  EXPECT_EQ(remote.substr(remote.size() - 9), "</style>x");
}

// The Kelvin sign U+212A lower-cases to a plain k, so the last row spells background only after
// Unicode lower-casing. A stylesheet link counts even with a relative address, while spaces around
// the equals sign keep an image from counting.
TEST(MailHTML, RemoteContentMarkers) {
  struct Row {
    const char* name;
    const char* html;
    bool remote;
  } rows[] = {
      {"empty", "", false},
      {"upper-case https image", "<IMG SRC=\"HTTPS://cdn.example.com/a.png\">", true},
      {"apostrophe source", "<img src='http://x/a.png'>", true},
      {"bare source", "<img src=http://x/a.png>", true},
      {"css url", "<div style=\"background:url(https://x/b.png)\">", true},
      {"css url quoted", "<div style='background:url(\"http://x/b.png\")'>", true},
      {"css url apostrophe", "<div style=\"background:url('http://x/b.png')\">", true},
      {"relative stylesheet", "<link rel=\"stylesheet\" href=\"a.css\">", true},
      {"table background", "<td background=\"https://x/bg.gif\">", true},
      {"srcset", "<img srcset=\"https://x/a.png 2x\">", true},
      {"inline cid image", "<img src=\"cid:part1@example\">", false},
      {"inline data image", "<img src=\"data:image/png;base64,AAAA\">", false},
      {"spaces around equals", "<img src = \"https://x/a.png\">", false},
      {"link only", "<a href=\"https://example.com\">site</a>", false},
      {"kelvin sign lower-cases", "<td bac\u212Aground=\"https://x/bg.gif\">", true},
  };
  for (const Row& r : rows) EXPECT_EQ(MailHTML::hasRemoteContent(r.html), r.remote) << r.name;
}

}  // namespace
}  // namespace norl
