#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"

namespace norl::google {

// The page tokens of one listing pass. A token the server already gave in this pass, or more
// pages than the cap, ends the pass with an error: asking again would loop for as long as the
// server repeats itself, spending the account's quota.
class PageTokens {
 public:
  static constexpr int kMaxPages = 1000;

  // what names the listing in messages ("Gmail history").
  explicit PageTokens(std::string what, const Logger& log, int maxPages = kMaxPages)
      : what_(std::move(what)), log_(log), maxPages_(maxPages) {}

  // The token to send with the next request; none for the first page.
  [[nodiscard]] const std::optional<std::string>& current() const { return current_; }

  // Takes the answer's next-page token: false when the listing is finished (no token, or an empty
  // one, as Google sends on some last pages), true when there is a page to ask for. Throws
  // ProviderError.failed for a repeated token or one page too many.
  bool next(const std::optional<std::string>& token) {
    if (!token || token->empty()) return false;
    if (++pages_ >= maxPages_) {
      log_.error("Google listing of %{public}s: more than %ld pages, listing stopped", what_,
                 static_cast<long>(maxPages_));
      throw ProviderError::failed("Google listed more than " + std::to_string(maxPages_) +
                                  " pages of " + what_);
    }
    if (!seen_.insert(*token).second) {
      log_.error("Google listing of %{public}s: a page token came back twice, listing stopped",
                 what_);
      throw ProviderError::failed("Google sent the same page of " + what_ + " twice");
    }
    current_ = token;
    return true;
  }

 private:
  std::string what_;
  const Logger& log_;
  int maxPages_;
  int pages_ = 0;
  std::set<std::string> seen_;
  std::optional<std::string> current_;
};

}  // namespace norl::google
