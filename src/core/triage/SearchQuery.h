#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"
#include "core/util/Clock.h"

namespace norl {

class NorlStore;

// The search grammar of the command bar and the agents' conversation search: free words plus
// from:, to:, in:, is:, has:, before: and after: (dates as yyyy-MM-dd, local time).
struct SearchQuery {
  std::string text = {};               // the free-text words, joined by single spaces
  std::vector<std::string> from = {};  // lower-cased; each must match some participant
  std::vector<std::string> to = {};    // lower-cased; each must match some participant
  std::optional<std::string> accountLabel = std::nullopt;  // in:, lower-cased
  std::vector<ConversationState> states = {};
  bool unreadOnly = false;
  bool hasAttachment = false;
  std::optional<Date> before = std::nullopt;  // last message earlier than this
  std::optional<Date> after = std::nullopt;   // last message at or after this

  // A line is read up to lineBytes and termLimit tokens; the rest is dropped, so no query can
  // make a search arbitrarily expensive.
  static constexpr size_t lineBytes = 1024;
  static constexpr size_t termLimit = 64;

  // Never fails: anything that is not a known filter stays free text.
  [[nodiscard]] static SearchQuery parse(std::string_view line);

  // The matching conversations, newest first, at most `limit`. Free words take their candidates
  // from the full-text search; without them the whole store is looked at. A from: or to: term and
  // the participants' names and addresses are compared folded as the full-text index folds its
  // words (case, accents and marks, Turkish I), in any locale; the term is found inside a word
  // among the newest conversations, and beyond them where a word of a name or an address begins
  // with it. A text search the store cannot answer throws StoreError (see
  // NorlStore::searchIds); other read errors count as no rows. A stop requested through `stop`
  // ends the search as soon as it can, with no rows. `partial`, when given, is set when the
  // full-text search ran past its budget and answered with the newest of its matches only: more
  // may match.
  [[nodiscard]] std::vector<Conversation> run(NorlStore& store, size_t limit,
                                              std::stop_token stop = {},
                                              bool* partial = nullptr) const;

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

}  // namespace norl
