#include "core/store/search/Ranking.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/store/Layout.h"
#include "core/store/search/IndexPages.h"
#include "core/store/search/Tokenizer.h"

namespace norl::store_detail {

namespace {

// ---- Ranking ----

// The part of SQLite's FTS5 extension interface the ranking uses (the system's SQLite ships no
// header for it). Members are in the interface's order; later ones are left out.
struct Fts5Context;
struct Fts5ExtensionApi {
  int iVersion;
  void* (*xUserData)(Fts5Context*);
  int (*xColumnCount)(Fts5Context*);
  int (*xRowCount)(Fts5Context*, sqlite3_int64* pnRow);
  int (*xColumnTotalSize)(Fts5Context*, int iCol, sqlite3_int64* pnToken);
  int (*xTokenize)(Fts5Context*, const char* pText, int nText, void* pCtx,
                   int (*xToken)(void*, int, const char*, int, int, int));
  int (*xPhraseCount)(Fts5Context*);
  int (*xPhraseSize)(Fts5Context*, int iPhrase);
  int (*xInstCount)(Fts5Context*, int* pnInst);
  int (*xInst)(Fts5Context*, int iIdx, int* piPhrase, int* piCol, int* piOff);
  sqlite3_int64 (*xRowid)(Fts5Context*);
  int (*xColumnText)(Fts5Context*, int iCol, const char** pz, int* pn);
  int (*xColumnSize)(Fts5Context*, int iCol, int* pnToken);
  int (*xQueryPhrase)(Fts5Context*, int iPhrase, void* pUserData,
                      int (*)(const Fts5ExtensionApi*, Fts5Context*, void*));
  int (*xSetAuxdata)(Fts5Context*, void* pAux, void (*xDelete)(void*));
  void* (*xGetAuxdata)(Fts5Context*, int bClear);
};
using Fts5Function = void (*)(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context*, int,
                              sqlite3_value**);
struct Fts5Api {
  int iVersion;
  void* xCreateTokenizer;
  void* xFindTokenizer;
  int (*xCreateFunction)(Fts5Api* pApi, const char* zName, void* pUserData, Fts5Function xFunction,
                         void (*xDestroy)(void*));
};

// What one query's ranking computes once: the average text length and each word's inverse
// document frequency.
struct RankData {
  double averageLength = 0;
  std::vector<double> idf;
};

// How many documents of the whole index match any of the phrases. A document is counted when a
// phrase first meets it: a bit per rowid below each kind's number (see kSearchKindStep), a list
// for any rowid past what the bits reach.
int countMatches(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<int>& phrases,
                 sqlite3_int64& hits) {
  auto count = [](const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
  };
  if (phrases.size() == 1) return api->xQueryPhrase(fts, phrases.front(), &hits, count);
  struct Seen {
    std::vector<std::vector<uint64_t>> bits;  // by the rowid's kind number
    std::vector<int64_t> beyond;
    sqlite3_int64 count = 0;
  } seen;
  auto mark = [](const Fts5ExtensionApi* a, Fts5Context* f, void* p) {
    auto& s = *static_cast<Seen*>(p);
    const int64_t rowid = a->xRowid(f);
    constexpr int64_t kMostKinds = 64;
    constexpr int64_t kMostBits = int64_t{1} << 32;
    const int64_t kind = rowid / kSearchKindStep;
    const int64_t at = rowid % kSearchKindStep;
    if (rowid < 0 || kind >= kMostKinds || at >= kMostBits) {
      s.beyond.push_back(rowid);
      return SQLITE_OK;
    }
    if (static_cast<size_t>(kind) >= s.bits.size()) s.bits.resize(static_cast<size_t>(kind) + 1);
    std::vector<uint64_t>& bits = s.bits[static_cast<size_t>(kind)];
    const auto word = static_cast<size_t>(at >> 6);
    if (word >= bits.size()) bits.resize(std::max(word + 1, bits.size() * 2));
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((bits[word] & bit) == 0) {
      bits[word] |= bit;
      ++s.count;
    }
    return SQLITE_OK;
  };
  for (int p : phrases)
    if (const int rc = api->xQueryPhrase(fts, p, &seen, mark); rc != SQLITE_OK) return rc;
  std::sort(seen.beyond.begin(), seen.beyond.end());
  hits = seen.count + (std::unique(seen.beyond.begin(), seen.beyond.end()) - seen.beyond.begin());
  return SQLITE_OK;
}

// The query's ranking data, its words' phrases given by wordOfPhrase (see SearchPlan; empty:
// one phrase a word). With leaveOutIdf a query of one word gets the one weight 1 instead of its
// inverse document frequency, which orders its rows the same (it only scales every score) but
// saves counting every row it matches.
// Words whose entry in wordHits is not negative take it as their count instead of counting; the
// others get theirs written there.
RankData* rankData(const Fts5ExtensionApi* api, Fts5Context* fts, bool leaveOutIdf,
                   const std::vector<size_t>& wordOfPhrase, std::vector<int64_t>* wordHits,
                   int& rc) {
  if (auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0))) return data;
  auto fresh = std::make_unique<RankData>();
  const int phrases = api->xPhraseCount(fts);
  if (!wordOfPhrase.empty() && wordOfPhrase.size() != static_cast<size_t>(phrases)) {
    rc = SQLITE_ERROR;
    return nullptr;
  }
  const size_t words =
      wordOfPhrase.empty() ? static_cast<size_t>(phrases) : wordOfPhrase.back() + 1;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK)
    fresh->averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
  for (size_t w = 0; rc == SQLITE_OK && w < words; ++w) {
    if (leaveOutIdf) {
      fresh->idf.push_back(1.0);
      break;
    }
    std::vector<int> ofWord;
    for (int p = 0; p < phrases; ++p)
      if ((wordOfPhrase.empty() ? static_cast<size_t>(p) : wordOfPhrase[static_cast<size_t>(p)]) ==
          w)
        ofWord.push_back(p);
    sqlite3_int64 hits = 0;
    if (wordHits && w < wordHits->size() && (*wordHits)[w] >= 0) {
      hits = (*wordHits)[w];
    } else {
      rc = countMatches(api, fts, ofWord, hits);
      if (rc == SQLITE_OK && wordHits && w < wordHits->size()) (*wordHits)[w] = hits;
    }
    double idf =
        std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    fresh->idf.push_back(idf);
  }
  if (rc != SQLITE_OK) return nullptr;
  RankData* data = fresh.release();
  rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<RankData*>(p); });
  return rc == SQLITE_OK ? data : nullptr;  // on failure xSetAuxdata has deleted it
}

}  // namespace

namespace {

// norl_hits(search, collector): adds the row's rowid and word frequencies to the collector; the
// first row also gives the weights (the same for every kind, since they are the whole index's).
void hitRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
            sqlite3_value** apVal) {
  auto* c =
      nVal > 0
          ? static_cast<MatchCollector*>(sqlite3_value_pointer(apVal[0], MatchCollector::kType))
          : nullptr;
  if (c == nullptr) {
    sqlite3_result_error(ctx, "norl_hits needs a collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!c->weighed) {
    RankData* data = rankData(api, fts, c->leaveOutIdf, c->wordOfPhrase,
                              c->wordHits.empty() ? nullptr : &c->wordHits, rc);
    if (rc == SQLITE_OK && data) {
      c->averageLength = data->averageLength;
      c->idf = data->idf;
      c->words = c->idf.size();
      c->weighed = true;
    }
  }
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  const size_t at = c->frequencies.size();
  if (rc == SQLITE_OK) c->frequencies.resize(at + c->words, 0.0);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    // A word's phrases count together, as the instances of its prefix phrase would.
    size_t word = static_cast<size_t>(phrase);
    if (!c->wordOfPhrase.empty() && word < c->wordOfPhrase.size()) word = c->wordOfPhrase[word];
    if (c->leaveOutIdf) word = 0;
    if (rc == SQLITE_OK && word < c->words) c->frequencies[at + word] += 1.0;
  }
  if (rc != SQLITE_OK) {
    c->frequencies.resize(at);
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  c->rowids.push_back(api->xRowid(fts));
  sqlite3_result_null(ctx);
}

// norl_idf(search): the first phrase's inverse document frequency as bm25() weighs it.
void phraseIdf(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
               sqlite3_value**) {
  int rc = SQLITE_OK;
  RankData* data = rankData(api, fts, false, {}, nullptr, rc);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, data->idf.empty() ? 1.0 : data->idf.front());
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> indexTotals(std::string_view record) {
  size_t at = 0;
  const std::optional<uint64_t> rows = readVarint(record, at);
  if (!rows) return std::nullopt;
  int64_t tokens = 0;
  while (at < record.size()) {
    const std::optional<uint64_t> n = readVarint(record, at);
    if (!n) return std::nullopt;
    tokens += static_cast<int64_t>(*n);
  }
  return std::pair{static_cast<int64_t>(*rows), tokens};
}

bool addRanking(sqlite3* db) {
  Fts5Api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api && api->iVersion >= 2 &&
         api->xCreateFunction(api, "norl_hits", nullptr, &hitRow, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, "norl_idf", nullptr, &phraseIdf, nullptr) == SQLITE_OK &&
         addTokenizer(db);
}

}  // namespace norl::store_detail
