/*
 * Wraps a mail's HTML in a fixed head for display and, apart from that, scans HTML for text that
 * points to network loads. The two don't call each other: the policy is built from allowRemote
 * alone, whatever the scan reports.
 */
#include "core/triage/MailHTML.h"

#include <array>

#include "core/util/Text.h"

namespace norl {

std::string MailHTML::prepare(std::string_view html, bool allowRemote) {
  // Appended to the image, style and font lists alike. The leading space makes it further sources
  // of the same directive.
  const std::string_view remote = allowRemote ? " https: http:" : "";
  // Scripts and connections have no directive of their own, so default-src 'none' covers them.
  std::string policy = "default-src 'none'; img-src data: cid:";
  policy += remote;
  policy += "; style-src 'unsafe-inline'";
  policy += remote;
  policy += "; font-src data:";
  policy += remote;
  policy += "; media-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";

  std::string out;
  out.reserve(policy.size() + 512 + html.size());
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += policy;
  out += "\">\n";
  out += "<meta name=\"color-scheme\" content=\"light\">\n";
  out += "<style>\n";
  out += "html, body { margin: 0; padding: 0; background: #ffffff; }\n";
  out +=
      "body { font: 14px -apple-system, system-ui, sans-serif; color: #1d1d1f; line-height: "
      "1.45;\n";
  out += "       overflow-wrap: anywhere; -webkit-text-size-adjust: 100%; }\n";
  out += "img, video { max-width: 100% !important; height: auto; }\n";
  out += "table { max-width: 100% !important; }\n";
  out += "pre { white-space: pre-wrap; }\n";
  out += "</style>";
  out += html;
  return out;
}

bool MailHTML::hasRemoteContent(std::string_view html) {
  static constexpr std::array<std::string_view, 9> markers{
      "src=\"http", "src='http",          "src=http",          "url(http",     "url(\"http",
      "url('http",  "rel=\"stylesheet\"", "background=\"http", "srcset=\"http"};
  // Full Unicode lower-casing: a Kelvin sign in "bac\u212Aground" must read as "background".
  const std::string lower = text::toLower(html);
  for (std::string_view m : markers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace norl
