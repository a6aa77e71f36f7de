/*
 * Maintains a map from people to conversation rows in SQLite and answers lookups from it. On the
 * write side, participants become folded strings, and writePeopleRows gives each new one an id and
 * its terms, then edits the packed row list of one chunk. On the read side, personKey turns a
 * typed value into a prefix, and conversationsOfPerson goes from that prefix to person ids, to
 * chunks, to rows, and finally to dated rows in newest-first order. Both sides share the same
 * folding, word test and cut, so changing one of these without rebuilding the tables makes stored
 * terms and lookup keys disagree. The lookups answer only while peopleIndexed_ is set.
 */
#include "core/store/search/People.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "core/store/Connections.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/store/search/Tokenizer.h"
#include "core/util/Text.h"

namespace norl::store_detail {

namespace {

bool asciiWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Written without spaces between words: any of its characters may begin a word.
bool unspacedScript(UChar32 c) {
  // Tested before the script because some ideographs, such as Tangut ones, belong to scripts the
  // list below does not name.
  if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

// At most kPersonTermBytes, ending before a character's first byte: the same cut for a text and
// for any longer text that begins with it.
std::string cut(std::string_view s) {
  if (s.size() <= kPersonTermBytes) return std::string(s);
  // s[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: a three-byte character at bytes 63 to 65 makes the result 63
  // bytes long.
  size_t end = kPersonTermBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The scalar at the start of text: its length in bytes, and whether it is part of a word (a
// letter, digit or mark) and of a script written without spaces.
struct Scalar {
  size_t bytes = 1;
  bool word = false;
  bool unspaced = false;
};

// Needs a non-empty text, since it reads the front byte. The length is at least 1 even for a stray
// continuation byte, which is what keeps the loops that advance by it from standing still.
Scalar scalarAt(std::string_view text) {
  const auto b = static_cast<unsigned char>(text.front());
  if (b < 0x80) return {1, asciiWordByte(b), false};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A character broken off at the end of the text must not reach past it.
  len = std::min(len, text.size());
  const std::u32string one = text::scalars(text.substr(0, len));
  // U+FFFD is a symbol, not a letter, digit or mark, so bytes that give no scalar count as a
  // separator.
  const auto c = static_cast<UChar32>(one.empty() ? U'\uFFFD' : one.front());
  const bool word = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
  return {len, word, word && unspacedScript(c)};
}

// Each term runs from a word's start to the end of the text, not just to the word's end, so a
// prefix of several words can match: "ann smith" gives "ann smith" and "smith". In an unspaced
// script each word character starts one, so two Han characters give two terms. Duplicates are left
// for the caller to remove.
void addSuffixes(std::vector<std::string>& out, std::string_view text) {
  bool afterSeparator = true;
  size_t added = 0;
  for (size_t i = 0; i < text.size() && added < kMostTermsOfPart;) {
    const Scalar s = scalarAt(text.substr(i));
    if (s.word && (afterSeparator || s.unspaced)) {
      out.push_back(cut(text.substr(i)));
      ++added;
    }
    afterSeparator = !s.word;
    i += s.bytes;
  }
}

}  // namespace

// The suffix is pasted into the SQL because table names cannot be bound. The key (term, person)
// keeps terms with a common prefix side by side for a range read, and id, being the INTEGER
// PRIMARY KEY, is the rowid that writePeopleRows reads back after an insert.
std::string makePeopleTables(std::string_view suffix) {
  const std::string s(suffix);
  return "CREATE TABLE search_people" + s +
         "(person INTEGER NOT NULL, chunk INTEGER NOT NULL, rows BLOB NOT NULL, PRIMARY KEY "
         "(person, chunk)) WITHOUT ROWID; CREATE TABLE search_persons" +
         s +
         "(id INTEGER PRIMARY KEY, who TEXT NOT NULL UNIQUE); CREATE TABLE search_person_terms" +
         s +
         "(term TEXT NOT NULL, person INTEGER NOT NULL, PRIMARY KEY (term, person)) WITHOUT "
         "ROWID;";
}

std::string dropPeopleTables(std::string_view suffix) {
  const std::string s(suffix);
  return "DROP TABLE IF EXISTS search_people" + s + "; DROP TABLE IF EXISTS search_persons" + s +
         "; DROP TABLE IF EXISTS search_person_terms" + s + ";";
}

// The map's primary key lets INSERT OR REPLACE serve both a chunk's first write and later ones.
std::vector<std::string> peopleWriteSql(std::string_view suffix) {
  const std::string s(suffix);
  return {"SELECT id FROM search_persons" + s + " WHERE who=?1",
          "INSERT INTO search_persons" + s + "(who) VALUES (?1)",
          "INSERT OR IGNORE INTO search_person_terms" + s + "(term,person) VALUES (?1,?2)",
          "SELECT rows FROM search_people" + s + " WHERE person=?1 AND chunk=?2",
          "INSERT OR REPLACE INTO search_people" + s + "(person,chunk,rows) VALUES (?1,?2,?3)",
          "DELETE FROM search_people" + s + " WHERE person=?1 AND chunk=?2"};
}

// The offsets must be ascending without repeats, or the gap would wrap to a huge unsigned number.
// A gap counts the offsets skipped, so neighbours cost a zero byte: 5, 6, 300 have gaps 5, 0, 293
// and pack to 05 00 A5 02.
std::string packRows(const std::vector<uint16_t>& offsets) {
  std::string out;
  int next = 0;  // the least the next offset can be
  for (const uint16_t o : offsets) {
    unsigned gap = static_cast<unsigned>(o - next);
    while (gap >= 0x80) {
      out += static_cast<char>(0x80 | (gap & 0x7F));
      gap >>= 7;
    }
    out += static_cast<char>(gap);
    next = o + 1;
  }
  return out;
}

std::vector<uint16_t> unpackRows(std::string_view packed) {
  std::vector<uint16_t> out;
  unsigned next = 0;
  for (size_t i = 0; i < packed.size();) {
    unsigned gap = 0;
    int shift = 0;
    bool whole = false;
    // Three groups at most, which bounds the gap below 2^21, so the sum below cannot overflow;
    // real offsets, under 4,096, need two.
    while (i < packed.size() && shift < 21) {
      const auto b = static_cast<unsigned char>(packed[i++]);
      gap |= static_cast<unsigned>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        whole = true;
        break;
      }
    }
    // Adding to next makes the result strictly ascending even for damaged bytes, which the binary
    // search in writePeopleRows relies on.
    const unsigned offset = next + gap;
    if (!whole || offset >= (1U << kChunkBits)) break;
    out.push_back(static_cast<uint16_t>(offset));
    next = offset + 1;
  }
  return out;
}

// The same address under two different names counts as two people. Removing repeats keeps
// writePeopleRows from handling one person twice for a row.
std::vector<std::string> peopleOf(const Conversation& c) {
  std::vector<std::string> out;
  out.reserve(c.participants.size());
  for (const Person& p : c.participants)
    out.push_back(foldedLikeIndex(p.email) + '\0' + foldedLikeIndex(p.name));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> peopleOfData(std::string_view data) {
  const std::optional<Conversation> c = tryDecodeJson<Conversation>(data);
  return c ? peopleOf(*c) : std::vector<std::string>{};
}

std::vector<std::string> personTerms(std::string_view person) {
  std::vector<std::string> out;
  const size_t nul = person.find('\0');
  addSuffixes(out, person.substr(0, nul));
  if (nul != std::string_view::npos) addSuffixes(out, person.substr(nul + 1));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> personKey(std::string_view term) {
  const std::string folded = foldedLikeIndex(term);
  const std::string_view value = folded;
  size_t start = 0;
  while (start < value.size()) {
    const Scalar s = scalarAt(value.substr(start));
    // Everything after the first word character stays, spaces and punctuation included, as in
    // stored terms: "@example.com" becomes "example.com".
    if (s.word) return cut(value.substr(start));
    start += s.bytes;
  }
  return std::nullopt;
}

// A removal needs the participants the row was written with, since the map is keyed by person and
// not by row. No transaction is opened here, so what was written before a failure is for the
// caller's transaction to undo.
void writePeopleRows(const PeopleWrites& w, int64_t row, const std::vector<std::string>& people,
                     bool remove, const std::function<void(sqlite3_stmt*)>& failed) {
  auto run = [&](sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      // Reset first, so the statement is not left in mid-step when failed throws.
      sqlite3_reset(st);
      failed(st);
    }
    return rc;
  };
  // Row 10000 is chunk 2, offset 1808 (10000 - 2 * 4096); conversationsOfPerson adds them together
  // again.
  const int64_t chunk = row >> kChunkBits;
  const auto offset = static_cast<uint16_t>(row & ((int64_t{1} << kChunkBits) - 1));
  for (const std::string& who : people) {
    // SQLITE_STATIC makes no copy, so the bound bytes must live until the step is done, here and
    // in the binds below.
    sqlite3_bind_text(w.find, 1, who.data(), static_cast<int>(who.size()), SQLITE_STATIC);
    std::optional<int64_t> id;
    if (run(w.find) == SQLITE_ROW) id = sqlite3_column_int64(w.find, 0);
    sqlite3_reset(w.find);
    if (!id) {
      // Nobody to take out; a new person gets an id and its terms.
      if (remove) continue;
      sqlite3_bind_text(w.add, 1, who.data(), static_cast<int>(who.size()), SQLITE_STATIC);
      run(w.add);
      sqlite3_reset(w.add);
      // Must be read before anything else inserts into a rowid table on this connection.
      id = sqlite3_last_insert_rowid(sqlite3_db_handle(w.add));
      for (const std::string& term : personTerms(who)) {
        sqlite3_bind_text(w.term, 1, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
        sqlite3_bind_int64(w.term, 2, *id);
        run(w.term);
        sqlite3_reset(w.term);
      }
    }
    sqlite3_bind_int64(w.chunk, 1, *id);
    sqlite3_bind_int64(w.chunk, 2, chunk);
    std::vector<uint16_t> offsets;
    if (run(w.chunk) == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(w.chunk, 0);
      // SQLite gives a null pointer for an empty blob, which a string_view should not be built
      // from.
      offsets = unpackRows(std::string_view(static_cast<const char*>(bytes ? bytes : ""),
                                            static_cast<size_t>(sqlite3_column_bytes(w.chunk, 0))));
    }
    sqlite3_reset(w.chunk);
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), offset);
    const bool held = at != offsets.end() && *at == offset;
    // Nothing to change: the row is already there when adding, or already absent when removing.
    // Repeating a call is therefore harmless.
    if (held == !remove) continue;
    if (remove)
      offsets.erase(at);
    else
      offsets.insert(at, offset);
    // Only a removal can get here; the chunk's entry goes rather than staying as an empty blob.
    if (offsets.empty()) {
      sqlite3_bind_int64(w.drop, 1, *id);
      sqlite3_bind_int64(w.drop, 2, chunk);
      run(w.drop);
      sqlite3_reset(w.drop);
      continue;
    }
    const std::string packed = packRows(offsets);
    sqlite3_bind_int64(w.put, 1, *id);
    sqlite3_bind_int64(w.put, 2, chunk);
    sqlite3_bind_blob(w.put, 3, packed.data(), static_cast<int>(packed.size()), SQLITE_STATIC);
    run(w.put);
    sqlite3_reset(w.put);
  }
}

}  // namespace norl::store_detail

namespace norl {

using namespace store_detail;

// True when each person that personsHolding returns for key is also one that personsOfTerm
// returns, including when there are no holders. False also covers not knowing: no index yet, too
// many people, or a failed read.
bool NorlStore::everyoneHoldingIsNamed(std::string_view key) const {
  if (!peopleIndexed_.load() || key.empty()) return false;
  const std::string low(key);
  std::string high = low;
  if (static_cast<unsigned char>(high.back()) == 0xFF) return false;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  return read([&](Connection& c) {
    // Keeps the three statements on one state, so the two sets of ids can be compared.
    const ReadTransaction transaction(c);
    Statement most = statement(c, Sql::personsMost);
    Statement named = statement(c, Sql::personsOfTerm);
    Statement holding = statement(c, Sql::personsHolding);
    if (!most.ok() || !named.ok() || !holding.ok()) return false;
    // Each person's bytes are read: not where they are too many for that to pay.
    if (most.step() != SQLITE_ROW || most.columnInt(0) > kMostPeopleRead) return false;
    // Asks for one more than the limit, so that too many can be told from exactly the limit.
    named.text(1, low).text(2, high).integer(3, static_cast<int64_t>(kMostPeople) + 1);
    std::vector<int64_t> ids;
    int rc = SQLITE_ROW;
    while ((rc = named.step()) == SQLITE_ROW) ids.push_back(named.columnInt(0));
    if (rc != SQLITE_DONE || ids.size() > kMostPeople) return false;
    std::sort(ids.begin(), ids.end());
    holding.text(1, low).integer(2, static_cast<int64_t>(kMostPeople) + 1);
    size_t held = 0;
    while ((rc = holding.step()) == SQLITE_ROW) {
      if (!std::binary_search(ids.begin(), ids.end(), holding.columnInt(0))) return false;
      ++held;
    }
    return rc == SQLITE_DONE && held <= kMostPeople;
  });
}

// nullopt means the map cannot answer and another way is needed; an empty list means it found no
// matching conversation below the given position.
std::optional<std::vector<NorlStore::RowSort>> NorlStore::conversationsOfPerson(
    std::string_view key, RowSort below, size_t count, std::stop_token stop) const {
  if (!peopleIndexed_.load() || key.empty() || count == 0) return std::nullopt;
  const std::string low(key);
  // Every term that begins with key lies below key with its last byte raised (never 0xFF in
  // UTF-8).
  std::string high = low;
  if (static_cast<unsigned char>(high.back()) == 0xFF) return std::nullopt;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  std::optional<std::vector<int64_t>> named =
      read([&](Connection& c) -> std::optional<std::vector<int64_t>> {
        // One read transaction, so every person's entries are of one committed state.
        const ReadTransaction transaction(c);
        Statement persons = statement(c, Sql::personsOfTerm);
        Statement chunks = statement(c, Sql::personChunks);
        // Not there (yet) in the state this connection reads.
        if (!persons.ok() || !chunks.ok()) return std::nullopt;
        persons.text(1, low).text(2, high).integer(3, static_cast<int64_t>(kMostPeople) + 1);
        std::vector<int64_t> people;
        int rc = SQLITE_ROW;
        while ((rc = persons.step()) == SQLITE_ROW) people.push_back(persons.columnInt(0));
        if (rc != SQLITE_DONE) {
          persons.logFailure();
          return std::nullopt;
        }
        if (people.size() > kMostPeople) return std::nullopt;
        std::vector<int64_t> rows;
        for (const int64_t person : people) {
          // A stop keeps the rows gathered so far, so a result returned after one may be
          // incomplete.
          if (stop.stop_requested()) break;
          chunks.integer(1, person);
          while ((rc = chunks.step()) == SQLITE_ROW) {
            const int64_t base = chunks.columnInt(0) << kChunkBits;
            for (const uint16_t offset : unpackRows(chunks.column(1)))
              rows.push_back(base + offset);
            // Counted before repeats are removed: a conversation with two matching people counts
            // twice.
            if (rows.size() > kMostPersonRows) return std::nullopt;
          }
          if (rc != SQLITE_DONE) {
            chunks.logFailure();
            return std::nullopt;
          }
          chunks.reset();
        }
        return rows;
      });
  if (!named) return std::nullopt;
  std::sort(named->begin(), named->end());
  // Several matching people can share a conversation, which must be listed once.
  named->erase(std::unique(named->begin(), named->end()), named->end());
  // Their dates, read where the store keeps the conversations' sort keys.
  const std::vector<std::optional<double>> sorts = sortKeysOfRows(Conversation::kind, *named, stop);
  // Keeps only rows strictly after below in newest-first order, so a page's last entry can be
  // passed to get the next page. With below at sort 50, row 7, the row 6 at 50 stays and row 7
  // itself goes. Rows without a sort key are left out.
  std::vector<RowSort> out;
  for (size_t i = 0; i < named->size(); ++i)
    if (sorts[i] &&
        (*sorts[i] < below.sort || (*sorts[i] == below.sort && (*named)[i] < below.row)))
      out.push_back(RowSort{(*named)[i], *sorts[i]});
  // Must agree with the test above, ties by row included, or pages would skip or repeat
  // conversations.
  auto newer = [](const RowSort& a, const RowSort& b) {
    return a.sort != b.sort ? a.sort > b.sort : a.row > b.row;
  };
  if (out.size() > count) {
    // Only the first count entries are put in order, as the rest are dropped.
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), out.end(),
                      newer);
    out.resize(count);
  } else {
    std::sort(out.begin(), out.end(), newer);
  }
  return out;
}

}  // namespace norl
