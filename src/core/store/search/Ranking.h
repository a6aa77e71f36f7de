#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace norl::store_detail {

// What the matches of one search give the ranking: for every match its rowid and how often each
// word occurs in it, and once the figures of the whole index that BM25 weighs them with. The
// statement hands it to norl_hits() as a bound pointer; the scores are computed afterwards, once
// each match's text length has been read (see searchHits), which costs far less than FTS5's
// lookup of the length row by row.
struct MatchCollector {
  static constexpr const char* kType = "norl_hits";
  bool leaveOutIdf = false;          // see rankData
  std::vector<size_t> wordOfPhrase;  // see SearchPlan
  std::vector<int64_t> wordHits;     // see rankData; empty: every word is counted
  bool weighed = false;              // averageLength and idf are known
  double averageLength = 0;
  std::vector<double> idf;
  size_t words = 0;
  std::vector<int64_t> rowids;
  std::vector<double> frequencies;  // words per match, in the order of rowids
};

// BM25 exactly as FTS5's bm25() computes it (the same constants and the same arithmetic in the
// same order), so scores and with them the order of results are bm25()'s: the weights, one
// match's phrase frequencies and its text length in tokens.
inline double bm25Score(const MatchCollector& c, const double* frequency, double length) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  double score = 0.0;
  for (size_t i = 0; i < c.idf.size(); ++i) {
    const double f = frequency[i];
    score += c.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / c.averageLength)));
  }
  return -1.0 * score;
}

// The row count and the token count of the index's totals record (a varint each for the rows and
// for every column's tokens), as FTS5 gives them to bm25(); nothing when it does not parse so.
std::optional<std::pair<int64_t, int64_t>> indexTotals(std::string_view record);

// Makes norl_hits() and norl_idf() known to a connection's full-text tables, and the tokenizer
// they cut words with (see addTokenizer).
bool addRanking(sqlite3* db);

}  // namespace norl::store_detail
