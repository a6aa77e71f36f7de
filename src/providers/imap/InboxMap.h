#pragma once
// Inbox UID to stored message id, held compactly: a large inbox's map is kept through a whole
// sync. Ids in the store's own form (lower-case UUID text) are held as their 16 bytes; any other
// id is kept as its text, so nothing is lost.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norl::imap {

class InboxMap {
 public:
  // The map as stored: a JSON object of decimal UIDs to ids, in UID order.
  std::string text() const;
  // The map of a stored text; empty when the text is not such an object. A key that is not a
  // UID is passed over; of a UID given twice the later id stands.
  static InboxMap fromText(std::string_view text);

  // Sets the id of a UID, replacing any it had.
  void assign(uint32_t uid, std::string_view id);
  // Removes a UID; whether it was there.
  bool erase(uint32_t uid);
  // The UIDs whose entries go, in one pass. Any order.
  void eraseAll(std::vector<uint32_t> uids);
  bool contains(uint32_t uid) const;
  // The id of a UID, or nothing.
  std::optional<std::string> find(uint32_t uid) const;

  // In UID order.
  size_t size() const;
  bool empty() const { return size() == 0; }
  uint32_t uidAt(size_t i) const;
  std::string idAt(size_t i) const;
  void appendIdAt(size_t i, std::string& out) const;

 private:
  static constexpr uint32_t kPacked = UINT32_MAX;
  struct Entry {
    uint32_t uid;
    // kPacked: the id is in bytes; otherwise its index in texts_.
    uint32_t text;
    std::array<uint8_t, 16> bytes;
  };
  // Sorts what was added out of order into the rest; of two entries of one UID the later stays.
  void settle() const;
  void drop(const Entry& e) const;

  mutable std::vector<Entry> entries_;
  // entries_[0, sorted_) are in UID order, each UID once.
  mutable size_t sorted_ = 0;
  mutable std::vector<std::string> texts_;
  mutable std::vector<uint32_t> freeTexts_;
};

}  // namespace norl::imap
