#include "relay/Relay.h"

#include <nlohmann/json.hpp>

#include "relay/Endpoint.h"
#include "relay/EventStream.h"
#include "relay/Utf8.h"

namespace norl::relay {

std::string logLine(std::string_view message) {
  std::string line = "norl-mcp-relay: ";
  line.append(message);
  line += '\n';
  return line;
}

std::optional<nlohmann::json> requestId(std::string_view line) {
  // Only an object or an array reads at the top level; a bare scalar is not a message.
  if (line.empty() || (line.front() != '{' && line.front() != '[')) return std::nullopt;
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  if (!message.contains("method")) return std::nullopt;  // the client's answer to the server
  const auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;  // a notification
  return *id;
}

namespace {

nlohmann::json errorObject(const nlohmann::json& id, std::string_view message) {
  return {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", {{"code", -32000}, {"message", std::string(message)}}},
  };
}

}  // namespace

std::string errorAnswer(const nlohmann::json& id, std::string_view message) {
  const nlohmann::json answer = errorObject(id, message);
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string errorAnswers(std::string_view line, std::string_view message) {
  const nlohmann::json parsed = line.empty() || (line.front() != '{' && line.front() != '[')
                                    ? nlohmann::json(nlohmann::json::value_t::discarded)
                                    : nlohmann::json::parse(line, nullptr, false);
  // Not a message: its id cannot be read, so the answer carries a null one.
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array()))
    return errorAnswer(nullptr, message);
  if (parsed.is_object()) {
    const std::optional<nlohmann::json> id = requestId(line);
    return id ? errorAnswer(*id, message) : std::string();
  }
  if (parsed.empty()) return errorAnswer(nullptr, message);
  nlohmann::json answers = nlohmann::json::array();
  for (const nlohmann::json& element : parsed) {
    if (!element.is_object()) {
      answers.push_back(errorObject(nullptr, message));
      continue;
    }
    if (!element.contains("method")) continue;  // the client's answer to the server
    const auto id = element.find("id");
    if (id == element.end() || id->is_null()) continue;  // a notification
    answers.push_back(errorObject(*id, message));
  }
  if (answers.empty()) return {};
  try {
    return answers.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::string outputLine(std::string_view bytes) {
  std::string line;
  line.reserve(bytes.size() + 1);
  for (const char c : bytes) {
    if (c != '\r' && c != '\n') line += c;
  }
  if (!line.empty()) line += '\n';
  return line;
}

namespace {

std::string envValue(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto found = env.find(name);
  return found == env.end() ? std::string() : found->second;
}

class LineRelay {
 public:
  LineRelay(std::string urlText, HttpClient& client, const RelayOutput& output)
      : urlText_(std::move(urlText)), client_(client), output_(output) {}

  void handle(std::string_view rawLine) {
    const std::string repaired = repairUtf8(rawLine);
    const std::string_view line = trimSpace(repaired);
    if (line.empty()) return;
    const std::optional<HttpAnswer> answer = client_.post(line);

    if (!answer) {
      answerError(line, "Norl is not reachable at " + urlText_ +
                            ". Is the app running with the agent server on?");
    } else if (answer->tooLarge) {
      const std::string limit = std::to_string(kMaxAnswerBytes);
      log("Norl's answer is larger than " + limit + " bytes; it was dropped");
      answerError(line, "Norl's answer is larger than the relay reads (" + limit + " bytes)");
    } else if (answer->status == 401) {
      log("Norl refused the token (401)");
      answerError(line, "Norl refused the token. Create a new one in Norl's Settings.");
    } else if (answer->status == 202) {
      // Accepted: nothing to answer.
    } else if (answer->status == 200) {
      if (isEventStream(answer->contentType)) {
        for (const std::string& message : eventStreamMessages(answer->body)) writeLine(message);
      } else {
        writeLine(answer->body);
      }
    } else {
      const std::string status = std::to_string(answer->status);
      const std::string body = repairUtf8(answer->body);
      log("HTTP " + status + ": " + body);
      answerError(line, "Norl answered HTTP " + status + ": " + body);
    }
  }

 private:
  void log(std::string_view message) const { output_.err(logLine(message)); }

  void writeLine(std::string_view bytes) const {
    const std::string line = outputLine(bytes);
    if (!line.empty()) output_.out(line);
  }

  // Every request the line holds is answered, whatever became of it.
  void answerError(std::string_view line, std::string_view message) const {
    writeLine(errorAnswers(line, message));
  }

  std::string urlText_;
  HttpClient& client_;
  const RelayOutput& output_;
};

}  // namespace

std::string endpointText(const std::map<std::string, std::string>& env) {
  const std::string text = repairUtf8(envValue(env, "NORL_URL"));
  return text.empty() ? std::string(kDefaultUrl) : text;
}

int runRelay(const std::map<std::string, std::string>& env, std::istream& input,
             const RelayOutput& output, const Timeouts& timeouts) {
  const auto log = [&](std::string_view message) { output.err(logLine(message)); };

  const std::string urlText = endpointText(env);
  Endpoint::Parsed parsed = Endpoint::parse(urlText);
  if (!parsed.endpoint) {
    if (parsed.problem == Endpoint::Problem::notPrivate) {
      log("NORL_URL must use https unless it points to this computer: " + urlText);
    } else {
      log("NORL_URL is not a URL: " + urlText);
    }
    return kExitBadUrl;
  }

  const std::string token = envValue(env, "NORL_TOKEN");
  if (token.empty()) log("NORL_TOKEN is not set; Norl will refuse every request");

  HttpClient client(*parsed.endpoint, token, timeouts, log);
  LineRelay relay(urlText, client, output);
  std::string line;
  while (std::getline(input, line)) relay.handle(line);
  return 0;
}

}  // namespace norl::relay
