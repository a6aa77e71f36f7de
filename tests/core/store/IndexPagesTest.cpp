#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/Layout.h"
#include "core/store/search/IndexPages.h"
#include "core/store/search/NewestEntries.h"
#include "core/store/search/Tokenizer.h"

namespace norl {
namespace {
namespace fs = std::filesystem;
using namespace store_detail;

// A full-text table as the store keeps its own (contentless, the same prefix indexes and
// tokenizer), written to as a writer does, then read from its pages and by FTS5. Its pages are
// made small, so the lists of a few thousand documents span many of them and FTS5's merges
// after each commit pause part way, as a million documents' do.
class IndexPages : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("norl-pages-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(sqlite3_open((folder / "i.sqlite").c_str(), &db), SQLITE_OK);
    addTokenizer(db);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
    exec("CREATE VIRTUAL TABLE search USING fts5(text, content='', prefix='2 3', tokenize='" +
         std::string(kTokenizerName) + "')");
    exec("INSERT INTO search(search, rank) VALUES ('pgsz', 128)");
    exec("CREATE VIRTUAL TABLE terms USING fts5vocab(search, 'instance')");
    sqlite3_prepare_v2(db, "SELECT block FROM search_data WHERE id=?", -1, &blockRead, nullptr);
  }
  void TearDown() override {
    sqlite3_finalize(blockRead);
    sqlite3_close(db);
    fs::remove_all(folder);
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  void write(const char* sql, int64_t rowid, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, rowid);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  void add(int64_t rowid, const std::string& text) {
    write("INSERT INTO search(rowid, text) VALUES (?, ?)", rowid, text);
    texts[rowid] = text;
  }
  void erase(int64_t rowid) {
    write("INSERT INTO search(search, rowid, text) VALUES ('delete', ?, ?)", rowid, texts[rowid]);
    texts.erase(rowid);
  }

  // Batches of documents, each one commit, and between them a writer's commits of one document
  // each, some rewriting or erasing an older one; now and then a long text whose positions run
  // over many pages. Common words stand in most documents, each of the rare ones in a few.
  void writeAsAWriterDoes() {
    static const char* common[] = {"report", "budget", "meeting", "plan", "review", "notes"};
    std::mt19937 rng(118);
    auto text = [&](int words) {
      std::string t;
      for (int w = 0; w < words; ++w)
        t += rng() % 3 == 0 ? "rare" + std::to_string(rng() % 400) + " "
                            : std::string(common[rng() % std::size(common)]) + " ";
      return t;
    };
    int64_t next = 1;
    for (int batch = 0; batch < 30; ++batch) {
      exec("BEGIN");
      for (int i = 0; i < 600; ++i) add(kFirst + next++, text(static_cast<int>(rng() % 12) + 1));
      exec("COMMIT");
      for (int commit = 0; commit < 40; ++commit) {
        add(kFirst + next++, text(commit == 0 ? 3000 : static_cast<int>(rng() % 12) + 1));
        if (commit % 7 == 3) {
          const int64_t rowid = kFirst + 1 + static_cast<int64_t>(rng() % next);
          if (texts.count(rowid)) erase(rowid);
          add(rowid, text(4));
        }
        if (commit % 31 == 5 && texts.count(kFirst + 2 + commit / 2))
          erase(kFirst + 2 + commit / 2);
      }
    }
    // A merge is under way: its input segments were cut at their front, its output ends part
    // way through the terms.
    const std::optional<std::string> structure = block(10);
    ASSERT_TRUE(structure);
    size_t at = 4;
    const uint64_t levels = *readVarint(*structure, at);
    readVarint(*structure, at);
    readVarint(*structure, at);
    bool merging = false;
    for (uint64_t l = 0; l < levels; ++l) {
      merging = merging || *readVarint(*structure, at) != 0;
      const uint64_t count = *readVarint(*structure, at);
      for (uint64_t i = 0; i < 3 * count; ++i) readVarint(*structure, at);
    }
    EXPECT_TRUE(merging);
  }

  std::optional<std::string_view> page(int64_t id) {
    sqlite3_reset(blockRead);
    sqlite3_bind_int64(blockRead, 1, id);
    if (sqlite3_step(blockRead) != SQLITE_ROW) return std::nullopt;
    return std::string_view(static_cast<const char*>(sqlite3_column_blob(blockRead, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(blockRead, 0)));
  }
  std::optional<std::string> block(int64_t id) {
    const std::optional<std::string_view> b = page(id);
    return b ? std::optional<std::string>(*b) : std::nullopt;
  }
  std::optional<int64_t> nextTermPage(int64_t segment, const std::string& term) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT pgno FROM search_idx WHERE segid=?1 AND term>?2 ORDER BY term LIMIT 1", -1, &st,
        nullptr);
    sqlite3_bind_int64(st, 1, segment);
    sqlite3_bind_blob(st, 2, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    std::optional<int64_t> out;
    if (rc == SQLITE_ROW) out = sqlite3_column_int64(st, 0) >> 1;
    if (rc == SQLITE_DONE) out = 0;
    sqlite3_finalize(st);
    return out;
  }

  // The index's segments, and the terms in [from, to) (the index's own, behind its '0') with where
  // their lists begin, found on every leaf page of every segment.
  std::vector<IndexSegment> segments;
  std::map<std::string, std::vector<TermPlace>> places;
  std::unordered_map<int64_t, std::string> leaves;
  std::vector<std::string> termsIn(const std::string& from, const std::string& to) {
    const std::optional<std::string> structure = block(10);
    EXPECT_TRUE(structure);
    if (!structure) return {};
    segments = indexSegments(*structure).value_or(std::vector<IndexSegment>());
    EXPECT_FALSE(segments.empty());
    std::set<std::string> terms;
    for (size_t si = 0; si < segments.size(); ++si) {
      const IndexSegment& s = segments[si];
      for (int64_t p = s.firstPage; p <= s.lastPage && s.lastPage != 0; ++p) {
        const std::optional<std::string> bytes = block(leafRowid(s.id, p));
        EXPECT_TRUE(bytes) << s.id << " " << p;
        if (!bytes) continue;
        const std::optional<std::vector<TermOnPage>> found =
            leafTerms(*bytes, "0" + from, "0" + to);
        EXPECT_TRUE(found) << s.id << " " << p;
        if (!found || found->empty()) continue;
        leaves.emplace(leafRowid(s.id, p), *bytes);
        for (const TermOnPage& t : *found) {
          std::vector<TermPlace>& at = places[t.term.substr(1)];
          // Each segment's place once, however often a term's range is asked for.
          if (std::none_of(at.begin(), at.end(),
                           [&](const TermPlace& q) { return q.segment == si; }))
            at.push_back({si, p, t.start, t.end});
          terms.insert(t.term.substr(1));
        }
      }
    }
    return {terms.begin(), terms.end()};
  }

  // Each document's occurrences of a term, as FTS5 reads them.
  std::map<int64_t, uint32_t> occurrencesByFts5(const std::string& term) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT doc, count(*) FROM terms WHERE term=? GROUP BY doc", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
    std::map<int64_t, uint32_t> out;
    while (sqlite3_step(st) == SQLITE_ROW)
      out[sqlite3_column_int64(st, 0)] = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
    return out;
  }

  // A phrase's documents as FTS5 matches them, each with the times its tokens stand in a row
  // there by FTS5's positions (the last token any term it begins, unless whole).
  std::map<int64_t, uint64_t> phraseByFts5(const std::vector<std::string>& tokens, bool lastWhole) {
    std::map<int64_t, std::vector<std::set<int64_t>>> at;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT doc, offset FROM terms WHERE term>=?1 AND term<?2", -1, &st,
                       nullptr);
    for (size_t k = 0; k < tokens.size(); ++k) {
      const std::string to = tokens[k] + (k + 1 < tokens.size() || lastWhole ? '\0' : '\x7f');
      sqlite3_bind_text(st, 1, tokens[k].data(), static_cast<int>(tokens[k].size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto& of = at[sqlite3_column_int64(st, 0)];
        of.resize(tokens.size());
        of[k].insert(sqlite3_column_int64(st, 1));
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    std::string match = "\"";
    for (const std::string& t : tokens) match += t + " ";
    match.back() = '"';
    if (!lastWhole) match += "*";
    std::map<int64_t, uint64_t> out;
    sqlite3_prepare_v2(db, "SELECT rowid FROM search WHERE search MATCH ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::vector<std::set<int64_t>>& of = at[sqlite3_column_int64(st, 0)];
      uint64_t n = 0;
      for (const int64_t p : of.at(0)) {
        bool all = true;
        for (size_t k = 1; k < tokens.size() && all; ++k) all = of[k].count(p + k) != 0;
        n += all;
      }
      out[sqlite3_column_int64(st, 0)] = n;
    }
    sqlite3_finalize(st);
    return out;
  }

  ListRead readPhrase(const std::vector<std::vector<std::string>>& termsOfToken, size_t most,
                      std::vector<std::pair<int64_t, uint64_t>>& found,
                      const std::function<bool()>& check) {
    found.clear();
    return readNewestOfPhrase(
        termsOfToken, places, segments, leaves, [&](int64_t id) { return page(id); },
        [&](int64_t segment, const std::string& t) { return nextTermPage(segment, t); }, check, 0,
        std::numeric_limits<int64_t>::max(),
        [&](int64_t rowid, uint64_t occurrences) {
          found.emplace_back(rowid, occurrences);
          return found.size() < most;
        });
  }

  static constexpr int64_t kFirst = kSearchKindStep;  // documents of the first kind
  fs::path folder;
  sqlite3* db = nullptr;
  sqlite3_stmt* blockRead = nullptr;
  std::map<int64_t, std::string> texts;
};

// Every term's documents read from the pages are FTS5's, whole and from the newest down.
TEST_F(IndexPages, ListsReadFromThePagesAfterAWritersMergesAreFts5s) {
  writeAsAWriterDoes();
  const std::vector<std::string> terms = termsIn("", "\x7f");
  ASSERT_GT(terms.size(), 400u);
  HeldListScratch scratch;
  ListScratch& sc = *scratch.scratch;
  for (const std::string& term : terms) {
    SCOPED_TRACE(term);
    const std::map<int64_t, uint32_t> expected = occurrencesByFts5(term);
    ASSERT_EQ(readWordLists(
                  sc, {{term}}, places, segments, leaves, [&](int64_t id) { return page(id); },
                  [] { return false; }),
              ListRead::done);
    std::map<int64_t, uint32_t> whole;
    const WordMatches& w = sc.words[0];
    for (const WordMatches::Run& run : w.runs)
      for (size_t i = run.begin; i < run.end; ++i)
        if (w.entries[i].occurrences != 0)
          whole[static_cast<int64_t>(w.entries[i].key >> WordMatches::kRowidBits) *
                    kSearchKindStep +
                (w.entries[i].key & WordMatches::kRowidMask)] += w.entries[i].occurrences;
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(w.hits, static_cast<int64_t>(expected.size()));

    std::map<int64_t, uint32_t> newest;
    int64_t before = std::numeric_limits<int64_t>::max();
    ASSERT_EQ(readNewestOfWord(
                  {term}, places, segments, leaves, [&](int64_t id) { return page(id); },
                  [&](int64_t segment, const std::string& t) { return nextTermPage(segment, t); },
                  [] { return false; }, 0, std::numeric_limits<int64_t>::max(),
                  [&](int64_t rowid, uint64_t occurrences) {
                    EXPECT_LT(rowid, before);
                    before = rowid;
                    newest[rowid] = static_cast<uint32_t>(occurrences);
                    return true;
                  }),
              ListRead::done);
    EXPECT_EQ(newest, expected);
  }
}

// A phrase read from the ends of its tokens' lists gives FTS5's newest matches, with the times
// the phrase stands in each: common words often side by side or seldom, a rare token before or
// after a common one, a last token that begins several terms, a token twice, a long text's
// positions over many pages; and only as many as asked for.
TEST_F(IndexPages, PhrasesReadFromTheEndsOfTheirTokensListsAreFts5s) {
  writeAsAWriterDoes();
  struct Case {
    std::vector<std::string> tokens;
    bool lastWhole;
  };
  for (const Case& c : std::vector<Case>{{{"report", "budget"}, true},
                                         {{"budget", "report", "plan"}, true},
                                         {{"report", "rare7"}, true},
                                         {{"rare12", "notes"}, true},
                                         {{"meeting", "rare1"}, false},
                                         {{"plan", "rev"}, false},
                                         {{"notes", "notes"}, true},
                                         {{"rare3", "rare5"}, true}}) {
    SCOPED_TRACE(c.tokens.front() + " " + c.tokens.back());
    const std::map<int64_t, uint64_t> expected = phraseByFts5(c.tokens, c.lastWhole);
    std::vector<std::vector<std::string>> termsOfToken;
    for (size_t k = 0; k < c.tokens.size(); ++k) {
      const bool whole = k + 1 < c.tokens.size() || c.lastWhole;
      termsOfToken.push_back(termsIn(c.tokens[k], c.tokens[k] + (whole ? '\0' : '\x7f')));
    }
    std::vector<std::pair<int64_t, uint64_t>> newest(expected.rbegin(), expected.rend());
    for (const size_t most : {size_t{1}, size_t{7}, expected.size() + 1}) {
      std::vector<std::pair<int64_t, uint64_t>> found;
      ASSERT_EQ(readPhrase(termsOfToken, most, found, [] { return false; }), ListRead::done);
      EXPECT_EQ(found, std::vector(newest.begin(),
                                   newest.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(most, newest.size()))))
          << most;
    }
  }
}

// The newest documents holding every word, read from the ends of the words' lists, are FTS5's
// with each word's occurrences there: common words together, a rare word beside a common one
// (the common one steps along to its rowids), a word that begins several terms, a word twice,
// two rare words; and only as many as asked for.
TEST_F(IndexPages, EveryWordsNewestDocumentsReadFromTheEndsOfTheirListsAreFts5s) {
  writeAsAWriterDoes();
  struct Case {
    std::vector<std::string> words;  // the last one a beginning where it ends in '*'
  };
  for (const Case& c : std::vector<Case>{{{"report", "budget"}},
                                         {{"meeting", "rare7"}},
                                         {{"rare12", "notes", "plan"}},
                                         {{"plan", "rev*"}},
                                         {{"notes", "notes"}},
                                         {{"rare3", "rare5"}}}) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    std::vector<std::vector<std::string>> termsOfWord;
    std::map<int64_t, std::vector<uint64_t>> byFts5;
    for (size_t w = 0; w < c.words.size(); ++w) {
      std::string word = c.words[w];
      const bool beginning = word.back() == '*';
      if (beginning) word.pop_back();
      termsOfWord.push_back(termsIn(word, word + (beginning ? '\x7f' : '\0')));
      for (const std::string& term : termsOfWord.back())
        for (const auto& [rowid, n] : occurrencesByFts5(term)) {
          std::vector<uint64_t>& of = byFts5[rowid];
          of.resize(c.words.size());
          of[w] += n;
        }
    }
    std::vector<std::pair<int64_t, std::vector<uint64_t>>> newest;
    for (auto it = byFts5.rbegin(); it != byFts5.rend(); ++it)
      if (std::all_of(it->second.begin(), it->second.end(), [](uint64_t n) { return n != 0; }))
        newest.emplace_back(*it);
    ASSERT_FALSE(newest.empty());
    for (const size_t most : {size_t{1}, size_t{7}, newest.size() + 1}) {
      std::vector<std::pair<int64_t, std::vector<uint64_t>>> found;
      ASSERT_EQ(readNewestOfEveryWord(
                    termsOfWord, places, segments, leaves, [&](int64_t id) { return page(id); },
                    [&](int64_t segment, const std::string& t) { return nextTermPage(segment, t); },
                    [] { return false; }, 0, std::numeric_limits<int64_t>::max(),
                    [&](int64_t rowid, const std::vector<std::vector<uint32_t>>& positions) {
                      std::vector<uint64_t> n;
                      for (const std::vector<uint32_t>& ps : positions) n.push_back(ps.size());
                      found.emplace_back(rowid, n);
                      return found.size() < most;
                    }),
                ListRead::done);
      EXPECT_EQ(found, std::vector(newest.begin(),
                                   newest.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(most, newest.size()))))
          << most;
    }
  }
}

// A search past its budget has SQLite end the statement reading a page (the store's progress
// handler): each read of the pages then ends as stopped, never as a list that does not parse
// (which sent the search to FTS5's slower walk of the same lists).
TEST_F(IndexPages, AReadStoppedInsideAPageReadIsStoppedNotUnreadable) {
  writeAsAWriterDoes();
  std::vector<std::vector<std::string>> words;
  for (const char* w : {"report", "budget", "rare"})
    words.push_back(termsIn(w, std::string(w) + '\x7f'));
  int left = 0;  // the handler's calls before it stops the statement under way
  sqlite3_progress_handler(
      db, 8, [](void* n) { return --*static_cast<int*>(n) <= 0 ? 1 : 0; }, &left);
  auto check = [&] { return left <= 0; };
  HeldListScratch scratch;
  for (const int budget : {1, 3, 10, 40, 150, 600, 2500}) {
    SCOPED_TRACE(budget);
    left = budget;
    EXPECT_NE(readWordLists(
                  *scratch.scratch, words, places, segments, leaves,
                  [&](int64_t id) { return page(id); }, check),
              ListRead::unreadable);
    left = budget;
    EXPECT_NE(
        readNewestOfWord(
            words[0], places, segments, leaves, [&](int64_t id) { return page(id); },
            [&](int64_t segment, const std::string& t) { return nextTermPage(segment, t); }, check,
            0, std::numeric_limits<int64_t>::max(), [](int64_t, uint64_t) { return true; }),
        ListRead::unreadable);
    left = budget;
    std::vector<std::pair<int64_t, uint64_t>> found;
    EXPECT_NE(readPhrase({{"report"}, words[1]}, 1000000, found, check), ListRead::unreadable);
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

}  // namespace
}  // namespace norl
