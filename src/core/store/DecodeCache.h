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
  // Texts kept per document type; past it a part of them is dropped and decoded again when met.
  static constexpr size_t defaultCapacity = 4096;

  explicit DecodeCache(size_t capacity = defaultCapacity);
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
    if (doc) kept->keep(hash, data, std::make_shared<const T>(*doc), shardCapacity_);
    return doc;
  }

 private:
  static constexpr size_t kShards = 8;
  static constexpr size_t kTypes = 64;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const void>, TextHash, std::equal_to<>> byText;
  };
  // One document type's values (the pointers are to that type).
  struct Kept {
    std::array<Shard, kShards> shards;
    std::shared_ptr<const void> find(size_t hash, std::string_view data);
    void keep(size_t hash, std::string_view data, std::shared_ptr<const void> value,
              size_t capacity);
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
  std::array<std::atomic<Kept*>, kTypes> kept_{};
};

}  // namespace norl
