/*
 * Carries JSON-RPC messages, one per line, from an input stream to an HTTP endpoint and writes the
 * answers back as single lines. runRelay() checks the environment, then reads input in pieces: a
 * line within the size limit goes to LineRelay::handle(), which posts it and writes the reply,
 * while a longer one goes through LongLineScan and is not sent. When a request fails, the error
 * helpers build an answer with the request's own id where it can be read. Log text goes to
 * output.err, apart from the messages on output.out.
 */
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
  // dump() throws on a string that is not valid UTF-8; the empty result then means there is
  // nothing to write.
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Answers what the line holds: one object for a single request, an array for a batch, an empty
// string when nothing awaits an answer. For the batch [{"method":"a","id":1},{"method":"b"},5] the
// result has two errors, one with id 1 and one with a null id for the 5.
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

// Ends the current top-level value. An id being captured is now complete, and Slot::after makes
// the scan pass over the rest until the next comma.
void LongLineScan::endValue() {
  if (capturing_) {
    capturing_ = false;
    idDone_ = true;
  }
  slot_ = Slot::after;
}

// Reads a top-level object character by character, keeping state between calls, so a key or id may
// be split across two pieces. Only depth 1 matters: nested "id" and "method" keys are passed over,
// while strings are tracked at every depth so that brackets and commas inside them are not taken
// for structure.
void LongLineScan::feed(std::string_view bytes) {
  constexpr size_t kMaxIdBytes = 4096;
  for (const char c : bytes) {
    if (top_ == 0) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      top_ = c;
      if (c == '{' || c == '[') depth_ = 1;
      continue;
    }
    if (depth_ == 0 || top_ != '{') return;  // ended, or a batch or no message: no id to find
    const bool topLevel = depth_ == 1;
    if (inString_) {
      // A quote closes the string only when unescaped. After two backslashes escape_ is false
      // again, so a quote that follows them does close it.
      const bool closes = !escape_ && c == '"';
      escape_ = !escape_ && c == '\\';
      if (topLevel && capturing_) {
        idText_ += c;
        if (idText_.size() > kMaxIdBytes) idBad_ = true, capturing_ = false;
      } else if (topLevel && slot_ == Slot::key && !closes) {
        // The keys sought have at most six characters, so eight are enough to keep and a long key
        // costs no memory.
        if (key_.size() < 8)
          key_ += c;
        else
          keyLong_ = true;
      }
      if (closes) {
        inString_ = false;
        if (topLevel && slot_ == Slot::key) {
          slot_ = Slot::colon;
          if (!keyLong_ && key_ == "method") hasMethod_ = true;
        } else if (topLevel && capturing_) {
          endValue();
        }
      }
      continue;
    }
    const bool isId = topLevel && slot_ == Slot::value && !keyLong_ && key_ == "id" && !idDone_;
    switch (c) {
      case '"':
        inString_ = true;
        if (topLevel && slot_ == Slot::key) {
          key_.clear();
          keyLong_ = false;
        } else if (isId && !capturing_) {
          capturing_ = true;
          idText_ = "\"";
        }
        break;
      case '{':
      case '[':
        // An object or array is no valid id: it is marked bad and answer() falls back to a null
        // one.
        if (isId) idBad_ = true, idDone_ = true;
        ++depth_;
        break;
      case '}':
      case ']':
        // A number has no end mark of its own: in {"id":7} the closing brace completes it.
        if (topLevel) endValue();
        --depth_;
        break;
      case ':':
        if (topLevel && slot_ == Slot::colon) slot_ = Slot::value;
        break;
      case ',':
        if (topLevel) {
          endValue();
          slot_ = Slot::key;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
        // A blank before the value must not end it, hence the test of capturing_.
        if (capturing_) endValue();
        break;
      default:
        if (isId) {
          capturing_ = true;
          idText_ += c;
          if (idText_.size() > kMaxIdBytes) idBad_ = true, capturing_ = false, idDone_ = true;
        }
        break;
    }
  }
}

// Builds the reply once the whole line has been fed. A batch, or text that is no object, gets one
// error with a null id, as its members were not scanned.
std::string LongLineScan::answer(std::string_view message) const {
  if (top_ != '{') return errorAnswer(nullptr, message);
  if (!hasMethod_) return {};  // the client's answer to the server
  if (!idDone_) return {};     // a notification
  if (!idBad_) {
    const nlohmann::json id = nlohmann::json::parse(idText_, nullptr, false);
    if (id.is_null()) return {};
    if (id.is_string() || id.is_number()) {
      // The id goes back as it was written, so a number beyond what a double holds still
      // matches.
      const std::string withNull = errorAnswer(nullptr, message);
      // A quote inside the message is escaped by dump(), so this text matches only the real
      // member. The 5 characters "id": stay, and the 4 of null are replaced by idText_.
      const size_t at = withNull.find("\"id\":null");
      if (at != std::string::npos)
        return withNull.substr(0, at + 5) + idText_ + withNull.substr(at + 9);
    }
  }
  return errorAnswer(nullptr, message);
}

// One message must fill exactly one line. In valid JSON a raw line break can stand only between
// tokens, since strings escape it, so dropping it changes nothing.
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

// Posts one line at a time and turns each outcome into output. Holds references to the client and
// the output, so both must outlive it.
class LineRelay {
 public:
  LineRelay(std::string urlText, HttpClient& client, const RelayOutput& output)
      : urlText_(std::move(urlText)), client_(client), output_(output) {}

  // False once the client went away: nothing more is relayed.
  bool handle(std::string_view rawLine) {
    const std::string repaired = repairUtf8(rawLine);
    const std::string_view line = trimSpace(repaired);
    if (line.empty()) return true;
    const std::optional<HttpAnswer> answer = client_.post(line);

    if (!answer && client_.lastFailure() == HttpClient::Failure::clientGone) return false;
    if (!answer && client_.lastFailure() == HttpClient::Failure::timedOut) {
      answerError(line, "Norl did not answer in time at " + urlText_ +
                            ". It may be busy; try again.");
    } else if (!answer) {
      answerError(line, "Norl is not reachable at " + urlText_ +
                            ". Is the app running with the agent server on?");
    } else if (answer->notOwners) {
      answerError(line, "The program listening at " + urlText_ +
                            " belongs to another user of this computer, not to Norl; the token "
                            "was not sent");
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
      // Invalid UTF-8 in the body would make dump() throw and the request go unanswered.
      const std::string body = repairUtf8(answer->body);
      log("HTTP " + status + ": " + body);
      answerError(line, "Norl answered HTTP " + status + ": " + body);
    }
    return true;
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
             const RelayOutput& output, const Timeouts& timeouts,
             const HttpClient::Sockets& sockets) {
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

  // The client's curl handle uses the CURLU owned by parsed, so parsed must live longer than
  // client.
  HttpClient client(*parsed.endpoint, token, timeouts, log, sockets);
  if (output.gone) client.setClientGone(output.gone);
  LineRelay relay(urlText, client, output);
  const std::string tooLong = "The message is longer than Norl takes (" +
                              std::to_string(kMaxLineBytes) + " bytes); it was not sent";
  // Lines are read in pieces: one longer than Norl takes is scanned for its id as it streams by,
  // never held whole.
  std::string line;
  std::optional<LongLineScan> scan;
  bool any = false;
  std::string piece(65536, '\0');
  for (;;) {
    // Stores at most 65535 characters and a NUL; when they fill up without a line feed, failbit is
    // set.
    input.getline(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<size_t>(input.gcount());
    const bool atEnd = input.eof();
    const bool full = input.fail() && !atEnd;  // the piece is full, the line goes on
    // A line feed taken out is counted but not stored.
    const size_t stored = !full && !atEnd && got > 0 ? got - 1 : got;
    // Tells a blank line (got is 1) from the end of input (got is 0).
    if (got > 0) any = true;
    const std::string_view bytes(piece.data(), stored);
    if (scan) {
      scan->feed(bytes);
    } else if (line.size() + bytes.size() <= kMaxLineBytes) {
      line.append(bytes);
    } else {
      scan.emplace();
      // The scan must see the line from its first character, so what was gathered comes first. The
      // swap then frees the memory, which clear() would keep.
      scan->feed(line);
      scan->feed(bytes);
      std::string().swap(line);
    }
    if (full) {
      // With failbit left set, the next getline() would read nothing.
      input.clear();
      continue;
    }
    if (atEnd && !any) break;
    if (scan) {
      log(tooLong);
      const std::string answer = scan->answer(tooLong);
      if (!answer.empty()) output.out(outputLine(answer));
      scan.reset();
    } else if (!relay.handle(line)) {
      return 0;
    }
    line.clear();
    any = false;
    // A last line without a line feed is still handled before the loop ends.
    if (atEnd) break;
  }
  return 0;
}

}  // namespace norl::relay
