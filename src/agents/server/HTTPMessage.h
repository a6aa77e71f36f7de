#pragma once

// The request and response of the agent server's loopback HTTP/1.1 transport.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl {

struct HTTPRequest {
  std::string method;   // upper-cased
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  // Names lower-cased; a repeated name holds its values joined with ", " in arrival order.
  std::map<std::string, std::string> headers;
  std::string body;

  // The target before its first "?", skipping an empty leading piece ("?x" gives "x").
  [[nodiscard]] std::string path() const;
  // HTTP/1.0 keeps the connection only when asked; later versions unless told to close.
  [[nodiscard]] bool keepAlive() const;
  // The value of a header by its lower-case name.
  [[nodiscard]] const std::string* header(std::string_view lowerName) const;

  friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
  int status = 200;
  // Written in list order; Content-Length and Connection are always added by serialized().
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Not sent: who made the request, as the handler knows them (an agent's id); empty when it
  // does not know. The server counts each client's connections by it.
  std::string client;

  // A plain-text response: Content-Type text/plain; charset=utf-8, then the extra headers.
  [[nodiscard]] static HTTPResponse text(
      int status, std::string_view message,
      std::vector<std::pair<std::string, std::string>> extra = {});
  [[nodiscard]] std::string serialized(bool keepAlive) const;
  // "Status" for codes without a phrase of their own.
  [[nodiscard]] static std::string_view reason(int status);
};

}  // namespace norl
