/*
 * Builds short texts about web addresses and sizes, leaving the splitting of an address to
 * libcurl's URL parser.
 */
#include "core/util/WebAddress.h"

#include <curl/curl.h>

namespace norl::web {

std::string originOf(const char* url) {
  std::string out = "an unreadable address";
  CURLU* parts = curl_url();
  if (parts && url && curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host;
      // Without flags curl reports a port only when the address names one, so a default port is
      // not added.
      if (curl_url_get(parts, CURLUPART_PORT, &port, 0) == CURLUE_OK)
        out += ":" + std::string(port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parts);
  return out;
}

std::string megabytes(size_t bytes) {
  // Adding one byte less than a megabyte before the shift rounds up: 8388609 bytes give 9 MB, and
  // 0 stays 0.
  return std::to_string((bytes + (size_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace norl::web
