#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace norl {

// Base of every error the program raises on purpose; what() is the exact human message.
class NorlError : public std::runtime_error {
 public:
  explicit NorlError(const std::string& message) : std::runtime_error(message) {}
};

// A typed error: a case enum plus the human message for that case.
template <class Case>
class TypedError : public NorlError {
 public:
  TypedError(Case c, const std::string& message) : NorlError(message), case_(c) {}
  [[nodiscard]] Case code() const noexcept { return case_; }

 private:
  Case case_;
};

// The message of a caught error, for a log line or a note; "unknown error" when it carries none
// (or there is no error).
inline std::string errorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace norl
