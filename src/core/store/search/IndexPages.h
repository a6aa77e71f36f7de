#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/Layout.h"

namespace norl::store_detail {

inline  // SQLite's varint (seven bits a byte, high bit set on all but the last, a ninth byte of
        // eight
    // bits), as FTS5 writes them too, at bytes[at], moving at past it; nothing when the bytes end
    // inside it.
    std::optional<uint64_t>
    readVarint(std::string_view bytes, size_t& at) {
  uint64_t v = 0;
  for (int n = 0;; ++n) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    if (n == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return v;
  }
}

// The token count of a row of the index's size table: one varint per column, summed over the
// columns, as FTS5 gives it for column -1. Nothing when the bytes end inside a varint.
inline std::optional<int64_t> tokenCount(std::string_view bytes) {
  int64_t total = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const std::optional<uint64_t> v = readVarint(bytes, i);
    if (!v) return std::nullopt;
    // FTS5 reads each size as a 32-bit integer.
    total += static_cast<int32_t>(static_cast<uint32_t>(*v));
  }
  return total;
}

// ---- The index's terms, read from its pages ----
//
// Listing the terms that begin with a word through an fts5vocab table reads every entry of every
// such term to count them, which for a common word costs as much as the search itself. The terms
// are read here from the index's own pages instead, as FTS5 stores them (its format 4): segments
// of leaf pages, each page holding terms in order with their entries, and per segment a table of
// the first term of each leaf page that begins a term, which finds the few pages a range of terms
// lies on.

// One segment of the index: its number and the leaf pages it holds now.
struct IndexSegment {
  int64_t id = 0;
  int64_t firstPage = 0;
  int64_t lastPage = 0;
  size_t age = 0;  // 0 for the newest segment, counting up to the oldest
};

// The segments of the index's structure record: a four-byte cookie, the numbers of levels and
// segments, a write counter, then for each level the number of segments being merged and of
// segments, each segment as its number and its first and last leaf page. Nothing when the
// record is not of exactly that form.
std::optional<std::vector<IndexSegment>> indexSegments(std::string_view record);

// The rowid of a segment's leaf page in the index's data table.
inline int64_t leafRowid(int64_t segment, int64_t page) {
  return (segment << 37) + page;
}

// Where a term's list of entries lies on a leaf page: from `start` (just past the term) to
// `end`, the offset of the next term on the page, or 0 when the list goes on past the page.
struct TermOnPage {
  std::string term;
  size_t start = 0;
  size_t end = 0;
};

// The terms of a leaf page in [from, to), with where their lists lie. A page begins with two
// two-byte numbers, the second the offset of its footer; the footer lists the offsets of the
// terms that begin on the page (the first as it is, each later one as the distance from the one
// before). The first term is stored whole (its size, its bytes), each later one as the size it
// shares with the one before, the size of the rest and the rest. Nothing when the page does not
// parse so.
std::optional<std::vector<TermOnPage>> leafTerms(std::string_view page, std::string_view from,
                                                 std::string_view to);

// ---- Entries read from the index's pages ----
//
// A term's list in one segment holds its entries in rising rowid: the first rowid as it is, each
// later one as the distance from the one before, except that the first rowid a page holds is
// stored as it is too (the page's first two bytes give its offset, 0 when no entry begins there
// before a term). After each rowid a varint gives the size in bytes of the entry's positions
// times two, plus one when the entry is a deletion, then the positions: one varint each. A list
// goes on over the following pages until a page that holds a term; an entry's positions may
// continue on the next page, from its offset 4.

// What one entry of a term's list says: how many times the term occurs in the entry's text (the
// search table has a single column, so every varint of the positions is one position). An
// entry without positions is a deletion, which hides the entries of older segments.
struct ListEntry {
  int64_t rowid = 0;
  uint32_t occurrences = 0;
};

// A varint of a list into v, which must end before limit (mostly of one byte); false when it
// does not. A plain value rather than an optional: the optional went through memory in the
// lists' loops, and each read of it waited for the store before.
bool longListVarint(std::string_view page, size_t limit, size_t& at, uint64_t& v);

inline bool listVarint(std::string_view page, size_t limit, size_t& at, uint64_t& v) {
  if (at < limit && (static_cast<uint8_t>(page[at]) & 0x80) == 0) {
    v = static_cast<uint8_t>(page[at++]);
    return true;
  }
  return longListVarint(page, limit, at, v);
}

// An entry's rowid (or its step from the last) and its positions' size, before limit; false
// when they do not fit.
inline bool listEntryHead(std::string_view page, size_t limit, size_t& at, uint64_t& rowid,
                          uint64_t& size) {
  // Mostly both of one byte.
  if (const auto* u = reinterpret_cast<const uint8_t*>(page.data()) + at;
      at + 1 < limit && ((u[0] | u[1]) & 0x80) == 0) [[likely]] {
    rowid = u[0];
    size = u[1];
    at += 2;
    return true;
  }
  return listVarint(page, limit, at, rowid) && listVarint(page, limit, at, size);
}

// The bytes of eight, read as one number, whose high bit is set.
inline uint32_t highBits(uint64_t eight) {
  return static_cast<uint32_t>((((eight >> 7) & 0x0101010101010101) * 0x0101010101010101) >> 56);
}

// The positions among the `size` bytes of a page from `at`: the bytes that end a varint.
uint32_t countManyPositions(std::string_view page, size_t at, size_t size);

// The same for the few bytes most entries hold, read as one number where the page goes on that
// far.
[[gnu::always_inline]] inline uint32_t countPositions(std::string_view page, size_t at,
                                                      size_t size) {
  if constexpr (std::endian::native == std::endian::little)
    if (size < 8 && page.size() - at >= 8) {
      uint64_t eight = 0;
      std::memcpy(&eight, page.data() + at, 8);
      eight &= (uint64_t{1} << (8 * size)) - 1;
      return static_cast<uint32_t>(size) - highBits(eight);
    }
  return countManyPositions(page, at, size);
}

// A leaf page's header: where its first rowid lies and, read from the footer, where its first
// term lies (0 for either: none on the page). Nothing when the page does not parse so.
struct LeafHeader {
  size_t firstRowidAt = 0;
  size_t footer = 0;
  size_t firstTermAt = 0;
};

inline std::optional<LeafHeader> leafHeader(std::string_view page) {
  if (page.size() < 4) return std::nullopt;
  LeafHeader h;
  h.firstRowidAt =
      (static_cast<size_t>(static_cast<uint8_t>(page[0])) << 8) | static_cast<uint8_t>(page[1]);
  h.footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (h.footer < 4 || h.footer > page.size() || h.firstRowidAt > h.footer) return std::nullopt;
  if (h.footer < page.size()) {
    size_t f = h.footer;
    const std::optional<uint64_t> t = readVarint(page, f);
    if (!t || *t < 4 || *t >= h.footer) return std::nullopt;
    h.firstTermAt = static_cast<size_t>(*t);
  }
  return h;
}

// Reads the list that begins on `page` (its bytes) at `start` and ends at `end` there (0: it goes
// on over the following pages, read with pageAt(number), up to lastPage), calling each(entry)
// for every entry, in rising rowid (taken as unsigned). False when the pages do not parse as
// lists, or each returns false.
template <class PageAt, class Each>
bool readTermList(std::string_view page, int64_t number, size_t start, size_t end, int64_t lastPage,
                  PageAt&& pageAt, Each&& each) {
  size_t at = start;
  size_t limit = end != 0 ? end
                          : (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8 |
                             static_cast<uint8_t>(page[3]));
  if (limit > page.size() || at > limit) return false;
  ListEntry entry;
  uint64_t left = 0;       // bytes of the entry's positions still to come on later pages
  bool pending = false;    // an entry waits for the rest of its positions
  bool firstRowid = true;  // the next rowid is stored as it is
  bool met = false;        // an entry was read
  bool last = end != 0;    // the list ends at limit
  for (;;) {
    while (at < limit) {
      uint64_t rowid = 0;
      uint64_t size = 0;
      if (!listEntryHead(page, limit, at, rowid, size)) return false;
      // Every rowid of the list is past the one before (a page's first one, stored whole, too).
      if (firstRowid) [[unlikely]] {
        if (met && rowid <= static_cast<uint64_t>(entry.rowid)) return false;
        entry.rowid = static_cast<int64_t>(rowid);
        firstRowid = false;
        met = true;
      } else {
        const uint64_t next = static_cast<uint64_t>(entry.rowid) + rowid;
        if (next <= static_cast<uint64_t>(entry.rowid)) return false;
        entry.rowid = static_cast<int64_t>(next);
      }
      const uint64_t bytes = size >> 1;
      const size_t here = static_cast<size_t>(std::min<uint64_t>(bytes, limit - at));
      entry.occurrences = countPositions(page, at, here);
      at += here;
      left = bytes - here;
      if (left != 0) {
        pending = true;
        break;
      }
      if (!each(entry)) return false;
    }
    if (last) return !pending;
    // The list goes on on the next page, unless the segment ends here.
    if (number >= lastPage) return !pending;
    ++number;
    const std::optional<std::string_view> next = pageAt(number);
    if (!next) return false;
    page = *next;
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return false;
    const auto [firstRowidAt, footer, firstTermAt] = *header;
    // The positions carried over lie before the first rowid or term of the page.
    const size_t carried = firstRowidAt != 0  ? firstRowidAt
                           : firstTermAt != 0 ? firstTermAt
                                              : footer;
    if (pending) {
      const size_t here = static_cast<size_t>(std::min<uint64_t>(left, carried - 4));
      entry.occurrences += countPositions(page, 4, here);
      left -= here;
      if (left == 0) {
        if (4 + here != carried) return false;
        pending = false;
        if (!each(entry)) return false;
      } else if (carried != footer || firstRowidAt != 0 || firstTermAt != 0) {
        return false;
      }
    } else if (carried != 4) {
      return false;
    }
    if (firstRowidAt == 0) {
      if (firstTermAt != 0) return !pending;  // the next term begins
      continue;                               // positions only: the list goes on
    }
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
    last = firstTermAt != 0;
    firstRowid = true;
  }
}

// Where a term's list lies in one segment: the segment (its index in the structure), the page it
// begins on and where on it (see TermOnPage).
struct TermPlace {
  size_t segment = 0;
  int64_t page = 0;
  size_t start = 0;
  size_t end = 0;
};

// What reading the words' lists found. Each word keeps its terms' entries as they were read, in
// runs of one kind each in rising docs rowid, and per kind one bit for each docs rowid it
// matches: a few hundred kilobytes at a million documents, which stay in the processor's cache
// where an array of counts for every document did not (each term's list then missed it entry
// after entry). The occurrences are summed afterwards, only for the newest matches every word
// has (see newestMatches).
struct WordMatches {
  static constexpr int kRowidBits = 23;
  static constexpr uint32_t kRowidMask = (uint32_t{1} << kRowidBits) - 1;
  struct Entry {
    uint32_t key = 0;          // the kind's number above the docs rowid
    uint32_t occurrences = 0;  // none: it matches nothing
  };
  // Entries [begin, end) of one list and one kind.
  struct Run {
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Entry> entries;
  std::vector<Run> runs;
  std::vector<std::vector<uint64_t>> bits;  // by kind number
  int64_t hits = 0;                         // the documents matched, of every kind

  void clear() {
    entries.clear();
    runs.clear();
    hits = 0;
    for (std::vector<uint64_t>& b : bits) std::fill(b.begin(), b.end(), 0);
  }
};

struct ListScratch {
  // Docs rowids past this are left to FTS5.
  static constexpr int64_t kMostRowid = int64_t{1} << WordMatches::kRowidBits;
  static_assert(WordMatches::kRowidBits + 8 <= 32);
  uint32_t lastPass = 0;
  // For a term whose lists in several segments hold entries of the same rowids: the term pass
  // that last met a docs rowid (a newer segment's entry) and its kind.
  std::vector<uint32_t> termSeen;
  std::vector<uint8_t> termKind;
  std::vector<WordMatches> words;
  // The newest matches of one kind (see newestMatches): their bits, and how many lie above each
  // word of them.
  std::vector<uint64_t> chosen;
  std::vector<uint32_t> above;

  // A search takes far fewer pass numbers than are kept in reserve here, so none runs out
  // during one.
  void beginSearch() {
    if (lastPass < std::numeric_limits<uint32_t>::max() - (uint32_t{1} << 20)) return;
    std::fill(termSeen.begin(), termSeen.end(), 0);
    lastPass = 0;
  }
  uint32_t nextPass() { return ++lastPass; }
  void growSeen(size_t n) {
    if (n <= termSeen.size()) return;
    const size_t size = std::max(n, termSeen.size() + termSeen.size() / 2);
    termSeen.resize(size, 0);
    termKind.resize(size, 0);
  }
  void setWords(size_t n) {
    if (words.size() < n) words.resize(n);
  }
  // A word of many common terms leaves far more entries than most searches read: past this many
  // (or the room made ready for the store, if more), their memory is given back after the search.
  static constexpr size_t kMostKeptEntries = size_t{1} << 22;
  size_t readyEntries = 0;
  void release() {
    for (WordMatches& w : words)
      if (w.entries.capacity() > std::max(kMostKeptEntries, readyEntries))
        std::vector<WordMatches::Entry>().swap(w.entries);
  }
};

inline std::mutex listScratchMutex;
inline std::vector<std::unique_ptr<ListScratch>> idleListScratch;

struct HeldListScratch {
  std::unique_ptr<ListScratch> scratch;
  HeldListScratch() {
    std::lock_guard guard(listScratchMutex);
    if (!idleListScratch.empty()) {
      scratch = std::move(idleListScratch.back());
      idleListScratch.pop_back();
    } else {
      scratch = std::make_unique<ListScratch>();
    }
  }
  ~HeldListScratch() {
    scratch->release();
    std::lock_guard guard(listScratchMutex);
    idleListScratch.push_back(std::move(scratch));
  }
  HeldListScratch(const HeldListScratch&) = delete;
  HeldListScratch& operator=(const HeldListScratch&) = delete;
};

// Readies an idle scratch for a search of two words over docs rowids below `rowids`, its arrays
// written once, so the first such search does not fault in twenty-odd megabytes at a million
// messages. Made outside the lock: searches that start meanwhile take or make their own.
void prepareListScratch(size_t rowids);

enum class ListRead { done, unreadable, stopped };

// What a read that met a page it could not read or parse ends as: a stop where the search was
// stopped meanwhile (past its budget SQLite ends the statement reading a page, so the page does
// not come), else unreadable.
template <class Check>
ListRead unreadableUnlessStopped(Check& check) {
  return check() ? ListRead::stopped : ListRead::unreadable;
}

// Reads every term list of the words from the index's pages, as FTS5 reads them: where a term's
// lists in several segments hold the same rowid, the newest segment's entry is the one that
// counts, and an entry without positions matches nothing. leaves holds the pages the terms were
// found on; pageAt reads the others. check() is asked after every thousand entries and stops the
// read when it returns true.
template <class PageAt, class Check>
ListRead readWordLists(ListScratch& sc, const std::vector<std::vector<std::string>>& termsOfWord,
                       const std::map<std::string, std::vector<TermPlace>>& places,
                       const std::vector<IndexSegment>& segments,
                       const std::unordered_map<int64_t, std::string>& leaves, PageAt&& pageAt,
                       Check&& check) {
  constexpr int kStepsPerCheck = 1000;
  constexpr int kBits = WordMatches::kRowidBits;
  constexpr uint32_t kMask = WordMatches::kRowidMask;
  sc.beginSearch();
  sc.setWords(termsOfWord.size());
  int steps = 0;
  bool stopped = false;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::vector<TermPlace> order;
  for (size_t w = 0; w < termsOfWord.size(); ++w) {
    WordMatches& word = sc.words[w];
    word.clear();
    bool rebuild = false;  // some term's lists share rowids
    int64_t hits = 0;      // the word's matches so far, counted here while its lists are read
    for (const std::string& term : termsOfWord[w]) {
      const auto found = places.find(term);
      if (found == places.end()) continue;
      order = found->second;
      std::sort(order.begin(), order.end(), [&](const TermPlace& a, const TermPlace& b) {
        return segments[a.segment].age < segments[b.segment].age;
      });
      // The term's lists (newest segment first) into the word's entries, each list split into
      // runs of one kind.
      const size_t termEntries = word.entries.size();
      const size_t termRuns = word.runs.size();
      for (const TermPlace& place : order) {
        const IndexSegment& segment = segments[place.segment];
        const auto leaf = leaves.find(leafRowid(segment.id, place.page));
        if (leaf == leaves.end()) return ListRead::unreadable;
        // The list's entries of one kind lie below runEnd (rowids rise): from runStart, which
        // keyBase stands for in a key, up to the kind's last docs rowid kept here.
        uint64_t runStart = 0;
        uint64_t runEnd = 0;
        uint32_t keyBase = 0;
        // The word's bits of the entry's kind, and how many words of them there are.
        std::vector<uint64_t>* kindBits = nullptr;
        uint64_t* bits = nullptr;
        size_t bitWords = 0;
        const bool read = readTermList(
            leaf->second, place.page, place.start, place.end, segment.lastPage,
            [&](int64_t page) { return pageAt(leafRowid(segment.id, page)); },
            [&](const ListEntry& e) __attribute__((always_inline)) {
              if (++steps == kStepsPerCheck) [[unlikely]] {
                steps = 0;
                if (check()) return !(stopped = true);
              }
              const auto rowid = static_cast<uint64_t>(e.rowid);
              if (rowid >= runEnd) [[unlikely]] {
                // The list's first entry, one of another kind, or one past what is kept.
                const uint64_t kind = rowid / kSearchKindStep;
                if (e.rowid < 0 || kind > 255 ||
                    rowid % kSearchKindStep >= static_cast<uint64_t>(ListScratch::kMostRowid))
                  return false;
                if (runEnd != 0) word.runs.back().end = word.entries.size();
                word.runs.push_back({word.entries.size(), word.entries.size()});
                if (kind >= word.bits.size()) word.bits.resize(kind + 1);
                kindBits = &word.bits[kind];
                bits = kindBits->data();
                bitWords = kindBits->size();
                runStart = kind * kSearchKindStep;
                runEnd = runStart + ListScratch::kMostRowid;
                keyBase = static_cast<uint32_t>(kind << kBits);
              }
              const auto at = static_cast<uint32_t>(rowid - runStart);
              word.entries.push_back({keyBase | at, e.occurrences});
              if (e.occurrences != 0) {
                // Set as read; where a term's lists in several segments share rowids, the
                // word's bits are made again below, once the older entries count for nothing.
                if ((at >> 6) >= bitWords) [[unlikely]] {
                  kindBits->resize(std::max<size_t>((at >> 6) + 1, bitWords * 3 / 2), 0);
                  bits = kindBits->data();
                  bitWords = kindBits->size();
                }
                const uint64_t bit = uint64_t{1} << (at & 63);
                hits += (bits[at >> 6] & bit) == 0;
                bits[at >> 6] |= bit;
              }
              return true;
            });
        if (stopped) return ListRead::stopped;
        if (!read) return unreadableUnlessStopped(check);
        if (runEnd != 0) word.runs.back().end = word.entries.size();
      }
      // Runs of one kind in different segments that share no stretch of rowids share no rowid;
      // where they do, each rowid met is marked, so an older segment's entry of it counts for
      // nothing.
      spans.clear();
      uint32_t highest = 0;  // the highest docs rowid of the term's entries
      for (size_t r = termRuns; r < word.runs.size(); ++r) {
        const WordMatches::Run& run = word.runs[r];
        spans.emplace_back(word.entries[run.begin].key, word.entries[run.end - 1].key);
        highest = std::max(highest, word.entries[run.end - 1].key & kMask);
      }
      std::sort(spans.begin(), spans.end());
      bool overlap = false;
      for (size_t i = 1; i < spans.size(); ++i)
        overlap = overlap || spans[i].first <= spans[i - 1].second;
      if (overlap) {
        sc.growSeen(static_cast<size_t>(highest) + 1);
        const uint32_t termPass = sc.nextPass();
        for (size_t i = termEntries; i < word.entries.size(); ++i) {
          WordMatches::Entry& e = word.entries[i];
          const uint32_t kind = e.key >> kBits;
          const uint32_t at = e.key & kMask;
          if (sc.termSeen[at] == termPass) {
            if (sc.termKind[at] != kind) return ListRead::unreadable;
            e.occurrences = 0;  // a newer segment's entry counts
            continue;
          }
          sc.termSeen[at] = termPass;
          sc.termKind[at] = static_cast<uint8_t>(kind);
        }
      }
      rebuild = rebuild || overlap;
    }
    word.hits = hits;
    if (!rebuild) continue;
    // Made again from the entries, each older segment's entry of a rowid a newer segment holds
    // now counting for nothing.
    word.hits = 0;
    for (std::vector<uint64_t>& bits : word.bits) std::fill(bits.begin(), bits.end(), 0);
    for (const WordMatches::Run& run : word.runs) {
      std::vector<uint64_t>& bits = word.bits[word.entries[run.begin].key >> kBits];
      for (size_t i = run.begin; i < run.end; ++i) {
        const WordMatches::Entry e = word.entries[i];
        if (e.occurrences == 0) continue;
        const uint32_t at = e.key & kMask;
        const uint64_t bit = uint64_t{1} << (at & 63);
        word.hits += (bits[at >> 6] & bit) == 0;
        bits[at >> 6] |= bit;
      }
    }
  }
  return ListRead::done;
}

// The docs rowids of kind `kind` that every word matches, highest first, at most `most`, into
// rowids, and into frequencies the occurrences of each word's terms in each of them (words per
// match, in the order of rowids).
void newestMatches(ListScratch& sc, size_t words, uint8_t kind, size_t most,
                   std::vector<uint32_t>& rowids, std::vector<double>& frequencies);

}  // namespace norl::store_detail
