#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace norl::store_detail {

// The search table's tokenizer, which the index and every query cut words with: SQLite's
// unicode61 (letters, digits and the marks of the scripts that write vowels with them are word
// characters; case and Latin diacritics folded), after these folds, so that a word is found as
// its readers write it:
// - Arabic and Hebrew vowel marks (and every other non-spacing mark of a script that spells
//   without them, Latin's combining accents among them) and the Arabic tatweel are dropped;
// - the Arabic alef with hamza or madda, and the wasla alef, are the plain alef;
// - Turkish dotless ı and dotted İ are i, as I and i are.
// A run of Chinese, Japanese kana, Thai, Lao, Khmer or Myanmar letters, which are written without
// spaces between words, is cut into overlapping pairs of letters (and, in the index, each letter
// on its own), so any word inside the run is found as the pairs it spans.
constexpr const char* kTokenizerName = "norl";

// Raised whenever the tokenizer cuts or folds any text otherwise: an index made by another
// version is made again.
constexpr int kTokenizerRules = 1;

// A text with each of its words folded as the tokenizer folds them (the folds above, then
// unicode61's case and diacritics), what stands between the words kept as it is, and runs left
// uncut: the form in which a participant's name or address and a from: or to: term are compared,
// so that they match as the index's words do. The same in every locale.
std::string foldedLikeIndex(std::string_view text);

// Makes the tokenizer known to a connection; false when its SQLite has no FTS5.
bool addTokenizer(sqlite3* db);

}  // namespace norl::store_detail
