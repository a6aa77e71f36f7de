#pragma once

#include <string>
#include <string_view>

#include "core/util/Error.h"

namespace norl::imap {

enum class IMAPErrorCase { no, bad, authenticationFailed, protocolError, closed };

// A failure of one IMAP command or of the connection. what() is the fixed description that log
// lines show and the provider passes on.
class IMAPError : public TypedError<IMAPErrorCase> {
 public:
  using Case = IMAPErrorCase;

  [[nodiscard]] static IMAPError no(std::string text);
  [[nodiscard]] static IMAPError bad(std::string text);
  [[nodiscard]] static IMAPError authenticationFailed(std::string text);
  [[nodiscard]] static IMAPError protocolError(std::string reason);
  [[nodiscard]] static IMAPError closed();

  // The completion text or reason (empty for closed).
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // Whether the server's answer carries the response code NAME (upper case), read by its parsed
  // form in any case, never found in the answer's human text.
  [[nodiscard]] bool hasCode(std::string_view name) const;

  friend bool operator==(const IMAPError& a, const IMAPError& b) {
    return a.code() == b.code() && a.message_ == b.message_;
  }

 private:
  IMAPError(Case c, const std::string& description, std::string message)
      : TypedError(c, description), message_(std::move(message)) {}
  std::string message_;
};

}  // namespace norl::imap
