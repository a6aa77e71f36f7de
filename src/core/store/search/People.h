#pragma once

// The conversations' participants by word: each person (a folded address and name) once, with
// the words they are found by, and which conversations each person is in, newest first, so that
// a from: or to: term names its conversations without reading the full-text index's position
// lists.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"

namespace norl::store_detail {

// Three tables: search_people, the map, for each person and each range of 4,096 document rows
// (a chunk) the rows of that range whose conversation has that person, packed (see
// packRows); search_persons, an integer id for each person; search_person_terms, each person's
// terms. Persons and terms are written once for each person, the map holds numbers only, and a
// conversation's date is read where the store keeps it. A rebuild makes their successors under
// the names with "_next" appended.
constexpr const char* kPeopleTable = "search_people";
// The map's key, by which a replaced one is emptied a step at a time.
constexpr const char* kPeopleKey = "person,chunk";
constexpr int kChunkBits = 12;
// The most conversations a from: or to: term is looked up in the map for: the people in more
// are found among the newest conversations, and through the full-text index.
constexpr size_t kMostPersonRows = 20000;
// The statements that make the tables under a name's suffix ("" or "_next"), and that drop them.
std::string makePeopleTables(std::string_view suffix);
std::string dropPeopleTables(std::string_view suffix);
// The one of the three an earlier layout did not have: a store without it has none of this one.
constexpr const char* kPersonTermsTable = "search_person_terms";

// A term's most bytes: longer ones are kept (and looked up) cut to this, on a character's start.
constexpr size_t kPersonTermBytes = 64;
// The most terms of one name or one address: a very long one is found by its first words (and,
// among the newest conversations, by any).
constexpr size_t kMostTermsOfPart = 24;

// Who a conversation's participants are, each as it is kept in the index: the address and the
// name folded as the full-text index folds its words (foldedLikeIndex), joined by a NUL; sorted,
// each once.
std::vector<std::string> peopleOf(const Conversation& c);
// The same of a conversation's stored bytes: none when they do not decode.
std::vector<std::string> peopleOfData(std::string_view data);
// What a person is found by: its address's and its name's words from the start of each (after a
// character other than a letter, digit or mark) and from every character of the scripts written
// without spaces between words, each cut to kPersonTermBytes; sorted, each once.
std::vector<std::string> personTerms(std::string_view person);

// The term a from: or to: value is looked up by: the value folded as participants are, from its
// first letter, digit or mark (a word of the stored text begins there whenever the value is found
// at a word's beginning), cut as stored terms are; nothing when none is left.
std::optional<std::string> personKey(std::string_view value);

// A chunk's rows (offsets within the chunk, ascending, each once) as kept in the map: each as
// its distance from the one before (the first from the chunk's start, plus one), in 7-bit groups.
std::string packRows(const std::vector<uint16_t>& offsets);
// The offsets packed there; bytes that do not unpack end the list.
std::vector<uint16_t> unpackRows(std::string_view packed);

// The statements that write one set of the tables (see writePeopleRows for what each binds).
struct PeopleWrites {
  sqlite3_stmt* find = nullptr;   // SELECT id FROM persons WHERE who=?1
  sqlite3_stmt* add = nullptr;    // INSERT INTO persons(who) VALUES (?1)
  sqlite3_stmt* term = nullptr;   // INSERT OR IGNORE INTO terms(term,person) VALUES (?1,?2)
  sqlite3_stmt* chunk = nullptr;  // SELECT rows FROM map WHERE person=?1 AND chunk=?2
  sqlite3_stmt* put = nullptr;    // INSERT OR REPLACE INTO map(person,chunk,rows) VALUES (?1,?2,?3)
  sqlite3_stmt* drop = nullptr;   // DELETE FROM map WHERE person=?1 AND chunk=?2
};
// The texts of those statements on the tables under a suffix, in that order.
std::vector<std::string> peopleWriteSql(std::string_view suffix);

// Adds (or with `remove`, takes out) conversation `row` for each person of `people` (as
// peopleOf gives them). A person met for the first time gets an id and its terms; a person no
// conversation holds any more keeps them (they name nothing), until the index is made again.
// `failed` is called with the statement whose step failed, and must throw.
void writePeopleRows(const PeopleWrites& w, int64_t row, const std::vector<std::string>& people,
                     bool remove, const std::function<void(sqlite3_stmt*)>& failed);

}  // namespace norl::store_detail
