/*
 * Maps UIDs to message ids in a vector sorted by UID. assign only appends; the reading and erasing
 * methods first call settle, which sorts the new entries in and removes replaced ones. Const
 * methods therefore change mutable members, and even concurrent reads need a lock outside. An id
 * that pack refuses lives in texts_, whose vacated slots are reused through freeTexts_. text and
 * fromText turn the map into JSON and back.
 */
#include "providers/imap/InboxMap.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {
namespace {

// Upper-case digits count as invalid: unpack writes lower case, so such an id would not come back
// as it was.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool isDash(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// The 16 bytes of a lower-case 8-4-4-4-12 UUID text, or false: only a text that prints back to
// itself byte for byte is packed.
bool pack(std::string_view id, std::array<uint8_t, 16>& out) {
  if (id.size() != 36) return false;
  size_t at = 0;
  // The groups between the dashes have even lengths, so a pair of digits never straddles a dash
  // and i + 1 stays within the 36 characters. "3f" becomes 3 << 4 | 15 = 63.
  for (size_t i = 0; i < 36;) {
    if (isDash(i)) {
      if (id[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = hexValue(id[i]);
    const int low = hexValue(id[i + 1]);
    if (high < 0 || low < 0) return false;
    out[at++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return true;
}

void unpack(const std::array<uint8_t, 16>& bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  char text[36];
  size_t at = 0;
  for (size_t i = 0; i < 36;) {
    if (isDash(i)) {
      text[i++] = '-';
      continue;
    }
    // The reverse of pack: 63 gives digits[3] and digits[15], "3f".
    text[i] = digits[bytes[at] >> 4];
    text[i + 1] = digits[bytes[at] & 15];
    ++at;
    i += 2;
  }
  out.append(text, 36);
}

}  // namespace

void InboxMap::assign(uint32_t uid, std::string_view id) {
  Entry e{uid, kPacked, {}};
  // A refused id may leave some of its bytes filled in; they are not read once text holds an
  // index.
  if (!pack(id, e.bytes)) {
    if (!freeTexts_.empty()) {
      e.text = freeTexts_.back();
      freeTexts_.pop_back();
      texts_[e.text] = id;
    } else {
      e.text = static_cast<uint32_t>(texts_.size());
      texts_.emplace_back(id);
    }
  }
  // Must be worked out before the push, while back() is still the previous entry. An equal UID is
  // not in order either: settle has to remove the older one.
  const bool inOrder =
      sorted_ == entries_.size() && (entries_.empty() || entries_.back().uid < uid);
  entries_.push_back(e);
  // UIDs mostly come in rising order: those stay settled without sorting.
  if (inOrder) sorted_ = entries_.size();
}

// To be called once for each entry that goes away; a slot listed as free twice would be given to
// two ids.
void InboxMap::drop(const Entry& e) const {
  if (e.text == kPacked) return;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(texts_[e.text]);
  freeTexts_.push_back(e.text);
}

// With 3:a and 7:b settled and then 5:c and 3:d added, the tail sorts to 3:d, 5:c and the merge
// gives 3:a, 3:d, 5:c, 7:b. The first 3 is dropped, leaving 3:d, 5:c, 7:b.
void InboxMap::settle() const {
  if (sorted_ == entries_.size()) return;
  const auto byUid = [](const Entry& a, const Entry& b) { return a.uid < b.uid; };
  const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  // Stable throughout: of equal UIDs the one added last ends last.
  std::stable_sort(middle, entries_.end(), byUid);
  std::inplace_merge(entries_.begin(), middle, entries_.end(), byUid);
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The write position never passes i, so entry i + 1 is still unchanged when compared.
    if (i + 1 < entries_.size() && entries_[i + 1].uid == entries_[i].uid) {
      drop(entries_[i]);
      continue;
    }
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  sorted_ = kept;
}

bool InboxMap::erase(uint32_t uid) {
  settle();
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), uid,
                                      [](const Entry& e, uint32_t u) { return e.uid < u; });
  if (found == entries_.end() || found->uid != uid) return false;
  // Before the erase, which moves later entries into this place.
  drop(*found);
  entries_.erase(found);
  // Removing an entry does not disturb the order, so the rest stays settled.
  sorted_ = entries_.size();
  return true;
}

void InboxMap::eraseAll(std::vector<uint32_t> uids) {
  settle();
  std::sort(uids.begin(), uids.end());
  size_t kept = 0;
  auto next = uids.begin();
  // Both sequences rise, so one walk matches them. UIDs that are repeated or not in the map are
  // stepped over.
  for (const Entry& e : entries_) {
    while (next != uids.end() && *next < e.uid) ++next;
    if (next != uids.end() && *next == e.uid) {
      drop(e);
      continue;
    }
    entries_[kept++] = e;
  }
  entries_.resize(kept);
  sorted_ = kept;
}

bool InboxMap::contains(uint32_t uid) const {
  settle();
  return std::binary_search(entries_.begin(), entries_.end(), Entry{uid, kPacked, {}},
                            [](const Entry& a, const Entry& b) { return a.uid < b.uid; });
}

std::optional<std::string> InboxMap::find(uint32_t uid) const {
  settle();
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), uid,
                                      [](const Entry& e, uint32_t u) { return e.uid < u; });
  if (found == entries_.end() || found->uid != uid) return std::nullopt;
  return idAt(static_cast<size_t>(found - entries_.begin()));
}

size_t InboxMap::size() const {
  settle();
  return entries_.size();
}

// The index must be below size(), and it means the same entry only until the map is next changed.
uint32_t InboxMap::uidAt(size_t i) const {
  settle();
  return entries_[i].uid;
}

std::string InboxMap::idAt(size_t i) const {
  std::string out;
  appendIdAt(i, out);
  return out;
}

// Appends, so that text() can write many ids without a temporary string for each.
void InboxMap::appendIdAt(size_t i, std::string& out) const {
  settle();
  const Entry& e = entries_[i];
  if (e.text == kPacked)
    unpack(e.bytes, out);
  else
    out += texts_[e.text];
}

std::string InboxMap::text() const {
  std::string text;
  try {
    // About its length as written below: grown by doubling, a large inbox's text was copied
    // several times and held up to three times its size.
    const size_t count = size();
    // Two braces, and for each entry at most 52 characters: a comma, two quotes around up to ten
    // digits, a colon, and two quotes around a 36-character id. Longer ids just make the string
    // grow.
    text.reserve(2 + count * 52);
    text += '{';
    for (size_t i = 0; i < count; ++i) {
      // More than the opening brace is there, so an entry came before this one.
      if (text.size() > 1) text += ',';
      text += '"';
      text += std::to_string(entries_[i].uid);
      text += "\":";
      // Ids are plain ASCII: written as the serializer writes them, without building a value.
      const size_t start = text.size();
      text += '"';
      appendIdAt(i, text);
      if (std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start) + 1, text.end(),
                      [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
        text += '"';
      } else {
        // Takes the raw id out again, cuts the text back to before its quote and lets the
        // serializer write it with quotes and escapes.
        const std::string id = text.substr(start + 1);
        text.resize(start);
        text += nlohmann::json(id).dump();
      }
    }
    text += '}';
  } catch (...) {
    // dump() throws on an id that is not valid UTF-8; the result is then an empty object, never
    // half a map.
    text = "{}";
  }
  return text;
}

InboxMap InboxMap::fromText(std::string_view text) {
  // Read as it is parsed: a large inbox's map as a JSON tree took several times its own size.
  struct Reader : nlohmann::json_sax<nlohmann::json> {
    InboxMap map;
    std::optional<uint32_t> uid;
    int depth = 0;
    bool bad = false;
    // Returning false stops the parser. The callbacks for unexpected values end here, so one
    // number or array among the ids makes the whole result empty.
    bool refuse() {
      bad = true;
      return false;
    }
    bool null() override { return refuse(); }
    bool boolean(bool) override { return refuse(); }
    bool number_integer(number_integer_t) override { return refuse(); }
    bool number_unsigned(number_unsigned_t) override { return refuse(); }
    bool number_float(number_float_t, const string_t&) override { return refuse(); }
    bool binary(binary_t&) override { return refuse(); }
    bool start_array(std::size_t) override { return refuse(); }
    bool end_array() override { return refuse(); }
    // Only the outermost object is accepted; a nested one raises depth to 2 and is refused.
    bool start_object(std::size_t) override { return ++depth == 1 || refuse(); }
    bool end_object() override {
      --depth;
      return true;
    }
    bool key(string_t& key) override {
      // A key that is not a number leaves uid empty, which makes string() pass over the value that
      // follows.
      uid = parseUInt32(key);
      return true;
    }
    bool string(string_t& value) override {
      // A text that is just one JSON string arrives at depth 0.
      if (depth != 1) return refuse();
      if (uid) map.assign(*uid, value);
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return refuse();
    }
  };
  try {
    Reader reader;
    if (!nlohmann::json::sax_parse(text, &reader) || reader.bad) return {};
    reader.map.settle();
    // A member of a local is not moved on return by itself, so without std::move the map would be
    // copied.
    return std::move(reader.map);
  } catch (...) {
    return {};
  }
}

}  // namespace norl::imap
