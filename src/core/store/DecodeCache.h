#pragma once

// Documents decoded before, kept by their exact stored bytes: a read that meets the same bytes
// again copies the decoded value instead of parsing the JSON (parsing is most of what a read of
// a few hundred small documents costs). Keyed by the bytes themselves, it never hands out a value
// other than decoding would give: a changed document simply misses. Any thread may use it.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/models/Document.h"
#include "core/util/Json.h"

namespace norl {

class DecodeCache {
 public:
  // Texts kept per document type, and their bytes; past either a part of them is dropped and
  // decoded again when met. A text of more than a 32nd of the bytes is never kept.
  static constexpr size_t defaultCapacity = 4096;
  static constexpr size_t defaultBytes = 8u << 20;

  explicit DecodeCache(size_t capacity = defaultCapacity, size_t bytes = defaultBytes);
  ~DecodeCache();
  DecodeCache(const DecodeCache&) = delete;
  DecodeCache& operator=(const DecodeCache&) = delete;

  // As tryDecodeJson<T>(data).
  template <Document T>
  [[nodiscard]] std::optional<T> decode(std::string_view data) {
    Kept* kept = keptFor(typeIndex<T>());
    if (!kept) return tryDecodeJson<T>(data);
    const size_t hash = std::hash<std::string_view>{}(data);
    if (std::shared_ptr<const void> hit = kept->find(hash, data))
      return *static_cast<const T*>(hit.get());
    std::optional<T> doc = tryDecodeJson<T>(data);
    if (doc && data.size() <= shardBytes_ / 4)
      kept->keep(hash, data, std::make_shared<const T>(*doc), shardCapacity_, shardBytes_);
    return doc;
  }

 private:
  static constexpr size_t kShards = 8;
  static constexpr size_t kTypes = 64;

  // A text looked up with the hash already made (it also picks the shard), so it is hashed once.
  struct Probe {
    size_t hash;
    std::string_view text;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
    size_t operator()(const Probe& p) const noexcept { return p.hash; }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(const Probe& a, std::string_view b) const noexcept { return a.text == b; }
    bool operator()(std::string_view a, const Probe& b) const noexcept { return a == b.text; }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const void>, TextHash, TextEqual> byText;
    size_t bytes = 0;  // of the texts in byText
  };
  // One document type's values (the pointers are to that type).
  struct Kept {
    std::array<Shard, kShards> shards;
    std::shared_ptr<const void> find(size_t hash, std::string_view data);
    void keep(size_t hash, std::string_view data, std::shared_ptr<const void> value,
              size_t capacity, size_t bytes);
  };

  // A number of its own for each document type, so values of one type are never read as another.
  static size_t nextTypeIndex();
  template <class T>
  static size_t typeIndex() {
    static const size_t index = nextTypeIndex();
    return index;
  }
  // Nothing for a type past kTypes (there are far fewer): it is decoded every time.
  Kept* keptFor(size_t type);

  size_t shardCapacity_;
  size_t shardBytes_;
  std::array<std::atomic<Kept*>, kTypes> kept_{};
};

}  // namespace norl
