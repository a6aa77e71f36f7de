/*
 * Gives the server's HTTP messages their behaviour: reading the path, headers and connection
 * choice out of a parsed request, and turning a response into the bytes to send. Lookups rely on
 * header names having been stored in lower case.
 */
#include "agents/server/HTTPMessage.h"

#include "core/util/Text.h"

namespace norl {

std::string HTTPRequest::path() const {
  std::string_view t = target;
  const size_t q = t.find('?');
  if (q == std::string_view::npos) return std::string(t);
  // For "/mcp?a=1" q is 4, giving "/mcp".
  if (q > 0) return std::string(t.substr(0, q));
  // An empty first piece is dropped; the rest (split at most once) is not split again.
  return std::string(t.substr(1));
}

const std::string* HTTPRequest::header(std::string_view lowerName) const {
  // The match is exact, so a name passed with capitals finds nothing. The pointer returned points
  // into this request's map and must not outlive it.
  auto it = headers.find(std::string(lowerName));
  return it == headers.end() ? nullptr : &it->second;
}

bool HTTPRequest::keepAlive() const {
  const std::string* c = header("connection");
  // A missing header becomes an empty string, which leaves each version its default: 1.0 closes,
  // 1.1 stays open.
  const std::string value = c ? text::asciiLower(*c) : std::string();
  if (version == "HTTP/1.0") return value.find("keep-alive") != std::string::npos;
  // A substring search, since repeated headers are joined: "keep-alive, close" closes.
  return value.find("close") == std::string::npos;
}

HTTPResponse HTTPResponse::text(int status, std::string_view message,
                                std::vector<std::pair<std::string, std::string>> extra) {
  HTTPResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::string(message);
  return r;
}

std::string HTTPResponse::serialized(bool keepAlive) const {
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Counted in bytes from the body itself, so an empty body still announces 0 and the client knows
  // where the response ends on a kept connection.
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: ";
  out += keepAlive ? "keep-alive" : "close";
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string_view HTTPResponse::reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

}  // namespace norl
