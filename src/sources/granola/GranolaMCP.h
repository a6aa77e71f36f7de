#pragma once

// A small MCP client over Streamable HTTP (initialize, tools/call; answers as JSON or as an event
// stream) for the Granola MCP server, and readers of the tagged text its tools answer with.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sources/SourceCatalog.h"
#include "sources/SourceSession.h"

namespace norl {

class GranolaMCPClient {
 public:
  static constexpr std::string_view protocolVersion = "2025-06-18";
  static constexpr double timeout = 60;
  // The wait of a rate limit that names none.
  static constexpr double rateLimitWait = 600;

  // Requests go to GranolaAuth::mcpURL of the context, with the token as bearer.
  GranolaMCPClient(SourceContext context, std::string token);

  // initialize, then the initialized notification.
  void initialize(std::stop_token stop = {});
  // The tool's text: the text items of its content joined by line feeds.
  std::string call(const std::string& tool, const nlohmann::json& arguments,
                   std::stop_token stop = {});
  // One JSON-RPC message; the result object of a request (nothing for a notification or a
  // result that is not an object).
  std::optional<nlohmann::json> rpc(const std::string& method, const nlohmann::json& params,
                                    bool notification, std::stop_token stop = {});

  // Whether the answer read so far already holds the response to the id, for a request's
  // complete(): an event stream may stay open after it. Each byte is looked at a bounded number
  // of times however the stream is cut into pieces.
  [[nodiscard]] static std::function<bool(const HttpResponse&)> answerArrived(int64_t id);

  // The JSON-RPC response in an answer body to the id: a "result" or an "error", never a
  // request or notification of the server's own that reuses the id (an event stream is read
  // line by line, "data:" lines only). Never fails.
  [[nodiscard]] static std::optional<nlohmann::json> message(
      std::string_view body, int64_t id, const std::optional<std::string>& contentType);

  [[nodiscard]] const std::optional<std::string>& sessionId() const { return sessionId_; }

 private:
  SourceContext context_;
  std::string token_;
  std::optional<std::string> sessionId_;
  int64_t nextId_ = 1;
};

struct GranolaMCPText {
  struct Meeting {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> meetingAt;
    std::optional<std::string> endsAt;
    std::optional<std::string> createdAt;
    std::optional<std::string> url;
    std::vector<std::string> people;  // lower case, sorted, without the connected user
    std::optional<std::string> summary;

    friend bool operator==(const Meeting&, const Meeting&) = default;
  };

  // name="value" pairs, values with &lt; &gt; &quot; &apos; &amp; decoded; a later name wins.
  [[nodiscard]] static std::map<std::string, std::string> attributes(std::string_view text);
  // E-mail addresses, lower-cased, in order, duplicates kept.
  [[nodiscard]] static std::vector<std::string> emails(std::string_view text);
  [[nodiscard]] static std::optional<std::string> connectedEmail(std::string_view text);
  // The trimmed text between the first <name> and the </name> after it.
  [[nodiscard]] static std::optional<std::string> section(std::string_view name,
                                                          std::string_view text);
  // The meetings in a tool's text, in order; Cancelled when stop is requested meanwhile.
  [[nodiscard]] static std::vector<Meeting> meetings(std::string_view text,
                                                     std::stop_token stop = {});
  [[nodiscard]] static std::optional<std::string> nextCursor(std::string_view text);
};

}  // namespace norl
