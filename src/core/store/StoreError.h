#pragma once

#include <string>

#include "core/util/Error.h"

namespace norl {

enum class StoreErrorCase { sqlite, notFound };

// The detail of the StoreError of every write once the store's file is gone from under its name
// (see NorlStore::onFileGone).
inline constexpr const char* kFileGone =
    "the store's file was removed or moved while Norl was running: nothing more can be saved";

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

}  // namespace norl
