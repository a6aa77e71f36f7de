#pragma once

// The routine's one-shot sorting program: it answers one sorting prompt, or says why it could not
// (the plan's limit, signed out, not installed, or another failure).

#include <memory>
#include <optional>
#include <string>

#include "core/models/AgentClient.h"
#include "core/util/Error.h"

namespace norl {

class ChildProcess;

enum class SortFailureCase { limit, failed, missing, signedOut };

// Why a sort run gave no answer. text() is what the program said (limit) or the reason for the
// owner (failed); empty for missing and signedOut.
class SortFailure : public TypedError<SortFailureCase> {
 public:
  using Case = SortFailureCase;
  [[nodiscard]] static SortFailure limit(std::string text) {
    return {Case::limit, std::move(text)};
  }
  [[nodiscard]] static SortFailure failed(std::string text) {
    return {Case::failed, std::move(text)};
  }
  [[nodiscard]] static SortFailure missing() { return {Case::missing, {}}; }
  [[nodiscard]] static SortFailure signedOut() { return {Case::signedOut, {}}; }

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  friend bool operator==(const SortFailure& a, const SortFailure& b) {
    return a.code() == b.code() && a.text_ == b.text_;
  }

 private:
  SortFailure(Case c, std::string text) : TypedError(c, text), text_(std::move(text)) {}
  std::string text_;
};

class SortProgram {
 public:
  virtual ~SortProgram() = default;
  // The program's answer to the prompt. Blocks for the whole run; throws SortFailure.
  virtual std::string ask(const std::string& prompt, AgentClient client,
                          const std::optional<std::string>& model) = 0;
  // Starts the program's own sign-in and returns it running; nothing when it cannot.
  virtual std::shared_ptr<ChildProcess> startSignIn(AgentClient client) = 0;
  // Ends the run under way, if any, and every later one at once; for a quit.
  virtual void cancel() {}
};

}  // namespace norl
