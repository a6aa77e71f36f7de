#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {

// A bracketed response code such as [UIDVALIDITY 42].
struct IMAPResponseCode {
  std::string name;  // upper case
  std::vector<std::string> args;
};

// Reads one frame into a response. Total: whatever the server sends becomes some response, and the
// caller decides what it accepts.
struct IMAPParser {
  IMAPParser() = delete;

  [[nodiscard]] static IMAPResponse parse(std::string_view frame);
  [[nodiscard]] static std::optional<IMAPResponseCode> responseCode(std::string_view text);
  [[nodiscard]] static bool isStatusKind(std::string_view kind);

  // A cursor over one frame's bytes.
  class Tokenizer {
   public:
    explicit Tokenizer(std::string_view bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}
    // Values up to a closing parenthesis (consumed) or the end of the frame.
    [[nodiscard]] std::vector<IMAPValue> readValues();
    [[nodiscard]] IMAPValue readValue();
    [[nodiscard]] IMAPValue readAtom();
    [[nodiscard]] size_t position() const noexcept { return pos_; }
    [[nodiscard]] bool atEnd() const noexcept { return pos_ >= bytes_.size(); }
    [[nodiscard]] char peek() const noexcept { return bytes_[pos_]; }
    void skipWhitespace();

   private:
    [[nodiscard]] IMAPValue readQuoted();
    std::string_view bytes_;
    size_t pos_;
    int depth_ = 0;  // list nesting, bounded so a hostile frame cannot exhaust the stack
  };
};

}  // namespace norl::imap
