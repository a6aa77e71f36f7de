#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "relay/HttpClient.h"

namespace norl::relay {

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:4317/mcp";
inline constexpr int kExitBadUrl = 64;
// The longest line relayed: the most Norl's server takes as one request body. A longer line is
// answered by the relay itself and never held whole.
inline constexpr size_t kMaxLineBytes = 16777216;

// Where the relay writes: each call is one whole write of the bytes given.
struct RelayOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // True once no one reads standard output any more (the client went away); may be empty.
  std::function<bool()> gone;
};

// Runs the relay: start-up from the environment, then one POST per line of input until it ends.
// Returns the exit status.
// sockets reads the socket tables (this computer's when empty).
int runRelay(const std::map<std::string, std::string>& env, std::istream& input,
             const RelayOutput& output, const Timeouts& timeouts = {},
             const HttpClient::Sockets& sockets = {});

// NORL_URL when set and not empty, unchanged; otherwise the default endpoint.
[[nodiscard]] std::string endpointText(const std::map<std::string, std::string>& env);

// "norl-mcp-relay: " + message + LF, for standard error.
[[nodiscard]] std::string logLine(std::string_view message);

// The id of a line that is a JSON-RPC request; nothing for notifications, answers, batches and
// lines that are not JSON.
[[nodiscard]] std::optional<nlohmann::json> requestId(std::string_view line);

// The compact JSON-RPC error answer (code -32000) for a request; empty when it cannot be written.
[[nodiscard]] std::string errorAnswer(const nlohmann::json& id, std::string_view message);

// The relay's own answer to a line Norl did not answer: an error for a request; for a batch, an
// array with an error for each request in it (none when it holds only notifications and
// answers); an error with a null id for a line that is not a JSON-RPC message or batch at all.
// Empty when nothing is to be written.
[[nodiscard]] std::string errorAnswers(std::string_view line, std::string_view message);

// Reads a line too long to hold piece by piece and finds what its answer needs: whether it is an
// object or a batch, its top-level id (a string, number or null of bounded length) and whether
// it names a method. Linear in the bytes fed; holds only the id.
class LongLineScan {
 public:
  void feed(std::string_view bytes);
  // The relay's one answer to the line; empty for a notification.
  [[nodiscard]] std::string answer(std::string_view message) const;

 private:
  enum class Slot { key, colon, value, after };
  void endValue();

  char top_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  Slot slot_ = Slot::key;
  std::string key_;  // the top-level key being read (only as far as the names looked for)
  bool keyLong_ = false;
  bool capturing_ = false;  // the id's value
  std::string idText_;
  bool idBad_ = false;
  bool idDone_ = false;
  bool hasMethod_ = false;
};

// The bytes without any CR or LF, plus one LF; empty when nothing remains.
[[nodiscard]] std::string outputLine(std::string_view bytes);

}  // namespace norl::relay
