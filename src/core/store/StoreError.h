#pragma once

#include <exception>
#include <string>

#include "core/util/Error.h"

namespace norl {

enum class StoreErrorCase { sqlite, notFound };

// The detail of the StoreError of every write once the store's file is gone from under its name
// (see NorlStore::onFileGone).
inline constexpr const char* kFileGone =
    "the store's file was removed or moved while Norl was running: nothing more can be saved";

// The detail of the StoreError of a write the store's disk had no room for (see
// NorlStore::onDiskFull).
inline constexpr const char* kDiskFull =
    "the disk that holds the store is full: nothing more can be saved until there is room";

// The store's error. The store itself raises only `sqlite`, whose detail is SQLite's message.
class StoreError : public TypedError<StoreErrorCase> {
 public:
  // "SQLite: " + detail
  static StoreError sqlite(const std::string& detail) {
    return StoreError(StoreErrorCase::sqlite, "SQLite: " + detail, detail);
  }
  // "Not found: " + detail
  static StoreError notFound(const std::string& detail) {
    return StoreError(StoreErrorCase::notFound, "Not found: " + detail, detail);
  }

  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

 private:
  StoreError(StoreErrorCase c, const std::string& message, std::string detail)
      : TypedError(c, message), detail_(std::move(detail)) {}
  std::string detail_;
};

// Whether the error is a write the store refused because its disk is full, or because its file
// is gone: conditions that last and are told to the owner as they start, not with each write.
inline bool isDiskFull(const std::exception& e) {
  const auto* s = dynamic_cast<const StoreError*>(&e);
  return s && s->detail() == kDiskFull;
}
inline bool isFileGone(const std::exception& e) {
  const auto* s = dynamic_cast<const StoreError*>(&e);
  return s && s->detail() == kFileGone;
}

}  // namespace norl
