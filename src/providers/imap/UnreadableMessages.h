#pragma once
// Messages on the server a sync could not read, kept per account so that one message never holds
// back the mail after it: a sync passes over them, tries each again alone once the rest is stored,
// gives one up after a few tries (its row stays here, and the account says so) and still tries a
// given-up one now and then, in case the server mends it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norl::imap {

class UnreadableMessages {
 public:
  // Tries before a message is given up: a message that failed in a command with others and then
  // twice alone.
  static constexpr uint32_t kTries = 3;
  // How long a given-up message waits between further tries, in seconds.
  static constexpr double kRetryAfter = 3600;

  struct Entry {
    uint32_t tries = 0;
    double retryAt = 0;  // seconds since 1970: not tried before then
    // Only its whole source failed: its headers are taken in with the rest, without a body.
    bool body = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The stored text: a JSON object by mailbox key ("inbox", "sent"); empty when unreadable.
  [[nodiscard]] static UnreadableMessages fromText(std::string_view text);
  [[nodiscard]] std::string text() const;

  // Drops what is known of the mailbox when its UIDVALIDITY is not this one: those UIDs name
  // other messages now.
  void validate(const std::string& box, uint32_t validity);

  // A failed try of these messages of the mailbox of that UIDVALIDITY, at now; body when only
  // their whole source failed this time.
  void failed(const std::string& box, uint32_t validity, const std::vector<uint32_t>& uids,
              double now, bool body);
  // The message was read, or is gone: it is no longer followed.
  void settle(const std::string& box, uint32_t uid);
  // Messages whose headers failed: tried alone, not with the rest of their sync.
  [[nodiscard]] bool skipsHeaders(const std::string& box, uint32_t uid) const;
  // Messages whose whole source failed: taken in without one, and their source tried alone.
  [[nodiscard]] bool bodyless(const std::string& box, uint32_t uid) const;
  // Those due for a try now, fewest tries first.
  [[nodiscard]] std::vector<uint32_t> due(const std::string& box, double now) const;
  // All of the mailbox's, ascending.
  [[nodiscard]] std::vector<uint32_t> noted(const std::string& box) const;
  // Those tried kTries times or more.
  [[nodiscard]] size_t givenUp() const;
  [[nodiscard]] bool isGivenUp(const std::string& box, uint32_t uid) const;

  // Whether any message of the mailbox is followed.
  [[nodiscard]] bool holds(const std::string& box) const { return boxes_.count(box) > 0; }
  [[nodiscard]] bool empty() const { return boxes_.empty(); }
  friend bool operator==(const UnreadableMessages&, const UnreadableMessages&) = default;

 private:
  struct Box {
    uint32_t validity = 0;
    std::map<uint32_t, Entry> entries;
    friend bool operator==(const Box&, const Box&) = default;
  };
  const Entry* find(const std::string& box, uint32_t uid) const;
  std::map<std::string, Box> boxes_;
};

}  // namespace norl::imap
