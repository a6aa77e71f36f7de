/*
 * Turns the text of a server address into an Endpoint, or says why it cannot be used. parse()
 * checks the scheme as text, lets libcurl parse the whole URL, and takes the host from that
 * result, so the loopback check judges the same host that libcurl read. Plain http is accepted
 * only for a loopback host, https for others too.
 */
#include "relay/Endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace norl::relay {
namespace {

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Endpoint::UrlDeleter::operator()(CURLU* url) const {
  curl_url_cleanup(url);
}

Endpoint::Endpoint(std::string text, CURLU* url, bool loopbackHttp)
    : text_(std::move(text)), url_(url), loopbackHttp_(loopbackHttp) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  // Brackets mark IPv6; inet_pton takes the address without them, so they are cut off first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  const std::string text(host);
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

Endpoint::Parsed Endpoint::parse(std::string_view urlText) {
  Parsed result;
  // The scheme is compared as written: "HTTP://" is refused like any other scheme.
  const size_t colon = urlText.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? "" : urlText.substr(0, colon);
  if (scheme != "http" && scheme != "https") return result;

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return result;
  const std::string text(urlText);
  // c_str() would end at an embedded NUL, so libcurl would parse less than text_ later shows.
  if (text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return result;
  }
  CurlText host;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text ||
      !*host.text) {
    return result;
  }
  const bool loopback = isLoopbackHost(host.text);
  if (scheme == "http" && !loopback) {
    result.problem = Problem::notPrivate;
    return result;
  }
  // release() hands the CURLU to the Endpoint, which frees it from here on.
  result.endpoint.emplace(Endpoint(text, url.release(), scheme == "http"));
  return result;
}

}  // namespace norl::relay
