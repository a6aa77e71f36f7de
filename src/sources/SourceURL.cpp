/*
 * Builds request addresses and decides which addresses are acceptable. The building functions work
 * directly on the text and encode byte by byte, while the checks let libcurl's URL parser split
 * the address through partsOf and then compare scheme and host. An address that can't be parsed,
 * or has no host, fails the checks.
 */
#include "sources/SourceURL.h"

#include <curl/curl.h>

#include "core/util/Text.h"

namespace norl {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Query text keeps the characters a query may carry as they are, except those that would change
// how it splits into items.
std::string encodeQueryPart(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "&", "=", "+", "#" and "%" are missing from this list and get encoded, as do spaces: "a+b c"
    // becomes "a%2Bb%20c".
    if (unreserved(c) || c == ':' || c == '/' || c == ',' || c == '@' || c == '!' || c == '$' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == ';' || c == '?') {
      out += ch;
    } else {
      out += '%';
      // Each byte is written as two hex digits, high half first, so a UTF-8 "é" becomes "%C3%A9".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Parts {
  std::string scheme;
  std::string host;
  bool ok = false;
};

Parts partsOf(std::string_view url) {
  Parts parts;
  CURLU* u = curl_url();
  const std::string text(url);
  // The flag lets schemes through that libcurl can't transfer, leaving the choice of scheme to the
  // callers. Text with no scheme, such as "example.com/x", fails here and leaves ok false.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts.scheme = text::asciiLower(scheme);
      parts.host = text::asciiLower(host);
      parts.ok = !parts.host.empty();
    }
    // Both strings are allocated by libcurl and belong to this function. A pointer that was not
    // filled is null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return parts;
}

// Expects the lower-case host from partsOf, where an IPv6 address keeps its brackets. Requiring
// digits and dots after "127." refuses a name like "127.example.com".
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  for (const char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

}  // namespace

std::string urlAdding(std::string_view url, const std::vector<QueryItem>& items) {
  std::string fragment;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = std::string(url.substr(hash));
    url = url.substr(0, hash);
  }
  std::string out(url);
  bool hasQuery = out.find('?') != std::string::npos;
  for (const auto& [name, value] : items) {
    if (!value) continue;
    if (!hasQuery) {
      out += '?';
      // An address already ending in "?" or "&" needs no further separator.
      hasQuery = true;
    } else if (out.back() != '?' && out.back() != '&') {
      out += '&';
    }
    out += encodeQueryPart(name);
    out += '=';
    out += encodeQueryPart(*value);
  }
  return out + fragment;
}

std::string percentEncodeSegment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." are path steps, not names.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

bool isServiceAddress(std::string_view url) {
  const Parts parts = partsOf(url);
  if (!parts.ok) return false;
  if (parts.scheme == "https") return true;
  return parts.scheme == "http" && isLoopbackHost(parts.host);
}

// The parsed parts serve only for the check; the link is returned exactly as given, with its
// letter case unchanged.
std::optional<std::string> webLink(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const Parts parts = partsOf(*url);
  if (!parts.ok || (parts.scheme != "http" && parts.scheme != "https")) return std::nullopt;
  return url;
}

}  // namespace norl
