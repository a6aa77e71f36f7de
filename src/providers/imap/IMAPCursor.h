#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norl::imap {

// Where the sync of each mailbox stands, kept as the account's sync cursor text:
// "inbox:9:40:3;sent:7:20:11" (key, UIDVALIDITY, highest UID taken in, lowest UID of the first
// sync's window).
struct IMAPCursor {
  struct Box {
    uint32_t validity = 0;
    uint32_t last = 0;
    uint32_t first = 0;
    friend bool operator==(const Box&, const Box&) = default;
  };
  std::map<std::string, Box> boxes;

  // None when the text is unreadable.
  [[nodiscard]] static std::optional<IMAPCursor> parse(std::string_view text);
  [[nodiscard]] std::string string() const;
  friend bool operator==(const IMAPCursor&, const IMAPCursor&) = default;
};

// The server location of a message, its provider message id: "INBOX|9|77"; "||" when lost.
struct IMAPLocation {
  std::string mailbox;
  std::optional<uint32_t> validity;
  std::optional<uint32_t> uid;

  // Always gives a location; a mailbox name holding "|" survives.
  [[nodiscard]] static IMAPLocation parse(std::string_view id);
  [[nodiscard]] std::string id() const;
  friend bool operator==(const IMAPLocation&, const IMAPLocation&) = default;
};

}  // namespace norl::imap
