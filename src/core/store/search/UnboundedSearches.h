#pragma once

namespace norl {

// While one is alive, the calling thread's full-text searches are not bounded by the store's
// search budget: each runs until it is done or its caller stops it. For a search asked again to
// find what one cut short by the budget left out. Scopes nest.
class UnboundedSearches {
 public:
  UnboundedSearches();
  ~UnboundedSearches();
  UnboundedSearches(const UnboundedSearches&) = delete;
  UnboundedSearches& operator=(const UnboundedSearches&) = delete;

  // Whether the calling thread is inside one.
  [[nodiscard]] static bool active();

 private:
  bool before_;
};

}  // namespace norl
