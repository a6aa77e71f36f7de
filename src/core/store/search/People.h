#pragma once

// The conversations' participants by word: a table of (term, sort key, row) that names, newest
// first, the conversations where a word of a participant's name or address begins with a
// from: or to: term, without reading the full-text index's position lists.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"

namespace norl::store_detail {

// The table, and its successor while the search index is made again beside the old one.
constexpr const char* kPeopleTable = "search_people";
constexpr const char* kPeopleNextTable = "search_people_next";
// One b-tree only: an entry is taken out by the very key it was written with, made again from
// the stored bytes it was made from (as the full-text entries are).
constexpr const char* kPeopleColumns =
    "(term TEXT NOT NULL, sort REAL NOT NULL, row INTEGER NOT NULL, PRIMARY KEY (term, sort, "
    "row)) WITHOUT ROWID";

// A term's most bytes: longer ones are kept (and looked up) cut to this, on a character's start.
constexpr size_t kPersonTermBytes = 64;

// What a conversation's participants are found by: each address and each name folded as the
// full-text index folds its words (foldedLikeIndex), from the start of each word (after a character other than a letter, digit or
// mark) and from every character of the scripts written without spaces between words; sorted,
// each once.
std::vector<std::string> personTerms(const Conversation& c);
// The terms of a conversation's stored bytes: none when they do not decode.
std::vector<std::string> personTermsOfData(std::string_view data);

// The term a from: or to: value is looked up by: the value folded as participants are, from its
// first letter, digit or mark (a word of the stored text begins there whenever the value is found
// at a word's beginning), cut as stored terms are; nothing when none is left.
std::optional<std::string> personKey(std::string_view value);

}  // namespace norl::store_detail
