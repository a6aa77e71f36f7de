#pragma once

// Small kinds that every agent call reads (agent records, accounts), kept decoded by their stored
// text. The store is still read on every call, so a change (a revoked token, a paused agent, a
// renamed account) counts at once; only a document whose text is unchanged is not decoded again,
// which is most of what such a call cost.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Document.h"
#include "core/store/DecodeCache.h"
#include "core/store/NorlStore.h"

namespace norl {

template <Document T>
class DecodedDocuments {
 public:
  // Past this many distinct texts the kept ones are dropped and the next reads decode again.
  static constexpr size_t capacity = 512;

  // As NorlStore::all.
  [[nodiscard]] std::vector<T> all(const NorlStore& store, bool descending = false) {
    std::vector<T> out;
    for (std::string& data : store.allData(T::kind, descending, std::nullopt))
      if (auto doc = decoded(std::move(data))) out.push_back(std::move(*doc));
    return out;
  }

  // As NorlStore::get.
  [[nodiscard]] std::optional<T> get(const NorlStore& store, std::string_view id) {
    auto data = store.documentData(T::kind, id);
    if (!data) return std::nullopt;
    return decoded(std::move(*data));
  }

 private:
  std::optional<T> decoded(std::string data) {
    {
      std::lock_guard g(mutex_);
      if (auto it = byText_.find(data); it != byText_.end()) return it->second;
    }
    std::optional<T> doc = tryDecodeJson<T>(data);
    if (doc) {
      std::lock_guard g(mutex_);
      if (byText_.size() >= capacity) byText_.clear();
      byText_.try_emplace(std::move(data), *doc);
    }
    return doc;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, T> byText_;
};

// The small kinds most tools read on every call, and every kind the tools that only read decode
// inside their read scope.
struct ToolDocuments {
  DecodedDocuments<Account> accounts;
  DecodedDocuments<CalendarInfo> calendars;
  DecodeCache documents;
};

}  // namespace norl
