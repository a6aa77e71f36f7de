#include "providers/imap/UnreadableMessages.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {

UnreadableMessages UnreadableMessages::fromText(std::string_view text) {
  UnreadableMessages out;
  try {
    const auto json = nlohmann::json::parse(text);
    if (!json.is_object()) return {};
    for (const auto& [key, value] : json.items()) {
      if (!value.is_object()) continue;
      Box box;
      box.validity = value.value("validity", uint32_t{0});
      if (auto it = value.find("messages"); it != value.end() && it->is_object())
        for (const auto& [uid, entry] : it->items()) {
          const auto n = parseUInt32(uid);
          if (!n || !entry.is_object()) continue;
          box.entries[*n] = {entry.value("tries", uint32_t{0}), entry.value("retryAt", 0.0),
                             entry.value("body", false)};
        }
      if (!box.entries.empty()) out.boxes_.emplace(key, std::move(box));
    }
  } catch (...) {
    return {};
  }
  return out;
}

std::string UnreadableMessages::text() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, box] : boxes_) {
    nlohmann::json messages = nlohmann::json::object();
    for (const auto& [uid, e] : box.entries)
      messages[std::to_string(uid)] = {
          {"tries", e.tries}, {"retryAt", e.retryAt}, {"body", e.body}};
    json[key] = {{"validity", box.validity}, {"messages", messages}};
  }
  return json.dump();
}

void UnreadableMessages::validate(const std::string& box, uint32_t validity) {
  auto it = boxes_.find(box);
  if (it != boxes_.end() && it->second.validity != validity) boxes_.erase(it);
}

void UnreadableMessages::failed(const std::string& box, uint32_t validity,
                                const std::vector<uint32_t>& uids, double now, bool body) {
  if (uids.empty()) return;
  validate(box, validity);
  Box& b = boxes_[box];
  b.validity = validity;
  for (uint32_t uid : uids) {
    Entry& e = b.entries[uid];
    e.body = body;
    ++e.tries;
    e.retryAt = e.tries >= kTries ? now + kRetryAfter : 0;
  }
}

void UnreadableMessages::settle(const std::string& box, uint32_t uid) {
  auto it = boxes_.find(box);
  if (it == boxes_.end()) return;
  it->second.entries.erase(uid);
  if (it->second.entries.empty()) boxes_.erase(it);
}

const UnreadableMessages::Entry* UnreadableMessages::find(const std::string& box,
                                                          uint32_t uid) const {
  const auto it = boxes_.find(box);
  if (it == boxes_.end()) return nullptr;
  const auto e = it->second.entries.find(uid);
  return e == it->second.entries.end() ? nullptr : &e->second;
}

bool UnreadableMessages::skipsHeaders(const std::string& box, uint32_t uid) const {
  const Entry* e = find(box, uid);
  return e && !e->body;
}

bool UnreadableMessages::bodyless(const std::string& box, uint32_t uid) const {
  return find(box, uid) != nullptr;
}

std::vector<uint32_t> UnreadableMessages::due(const std::string& box, double now) const {
  std::vector<std::pair<uint32_t, uint32_t>> due;
  if (auto it = boxes_.find(box); it != boxes_.end())
    for (const auto& [uid, e] : it->second.entries)
      if (e.retryAt <= now) due.emplace_back(e.tries, uid);
  // Those tried least first: a message that ends the connection then keeps no other waiting
  // longer than one more sync.
  std::sort(due.begin(), due.end());
  std::vector<uint32_t> out;
  for (const auto& [tries, uid] : due) out.push_back(uid);
  return out;
}

std::vector<uint32_t> UnreadableMessages::noted(const std::string& box) const {
  std::vector<uint32_t> out;
  if (auto it = boxes_.find(box); it != boxes_.end())
    for (const auto& [uid, e] : it->second.entries) out.push_back(uid);
  return out;
}

size_t UnreadableMessages::givenUp() const {
  size_t n = 0;
  for (const auto& [key, box] : boxes_)
    for (const auto& [uid, e] : box.entries) n += e.tries >= kTries;
  return n;
}

bool UnreadableMessages::isGivenUp(const std::string& box, uint32_t uid) const {
  const Entry* e = find(box, uid);
  return e && e->tries >= kTries;
}

}  // namespace norl::imap
