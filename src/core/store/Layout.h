#pragma once

// What the store keeps where: the constants its parts share, and the lists a conversation's row
// names beside its JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/models/Conversation.h"

namespace norl::store_detail {

// The write connection's cache of pages, in KiB (see the store's opening).
constexpr size_t kWriteCacheKiB = 32768;

// Values longer than this go to kv_long: kv's entries must stay inside its b-tree's pages
// (SQLite keeps about a thousand bytes of an index entry in a 4 KB page).
constexpr size_t kLongValueBytes = 512;

// The search index's terms, for the terms that begin with a query word where its pages cannot
// serve them (see wordTerms); a connection's own, in its temporary schema.
constexpr const char* kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING fts5vocab(main, search, row);";

// The key-value entry naming the version the search index was built by.
constexpr const char* kSearchVersionKey = "store:searchIndex";

// The newest conversations read into a read connection's cache when the store opens (see
// NorlStore::keepSearchFiguresLoaded): those a search without words reads first.
constexpr int64_t kWarmConversations = 5000;

// The key-value entry every commit that writes documents of a searchable kind sets to a value of
// its own, so that a state of those documents can be told from any other by reading it.
constexpr const char* kDocsStateKey = "store:searchableDocs";

// A search entry's rowid is its kind's number times this plus its document's docs rowid, so each
// kind's entries are a rowid range of their own, in the order of their documents.
constexpr int64_t kSearchKindStep = int64_t{1} << 48;

// The bytes of terms the search index holds in memory before it writes them out (see
// sizeSearchHash).
constexpr int64_t kSearchHashBytes = int64_t{8} << 20;

// The lists a conversation is on, as the columns of its row hold them: its state while it is
// neither archived nor trashed (inbox), whether the sorting routine may still have to sort it
// (to_sort) and whether the routine may have to draft a reply for it (to_draft); see the
// comments of unsortedConversations and draftableConversations. Snoozing, existing drafts and
// the routine's start time are left to the callers.
struct ConversationLists {
  std::optional<std::string_view> inbox;
  bool toSort = false;
  bool toDraft = false;
};

ConversationLists listsOf(const Conversation& c);

// The lists of a conversation's stored bytes: none when they do not decode.
ConversationLists listsOfData(std::string_view data);

}  // namespace norl::store_detail
