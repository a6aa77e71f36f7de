#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/search/IndexPages.h"

namespace norl::store_detail {

// ---- A single word's newest entries, read from the end of its lists ----
//
// A single word is ranked over the newest matches of each kind only, and it needs no count of
// its matches (its weight is left out), so its lists are read from their last page down and
// the read stops once the ranked number of a kind's matches is found. Each page decodes alone:
// its first rowid is stored whole, and the positions an entry carries over onto the following
// pages lie at their beginning, before their first rowid or term.

// The entries of one term's list that lie on one page (rising rowid), and what the page carries
// over at its beginning from the entry before it: its bytes and the positions among them, and
// whether the whole page is carried over (it holds no rowid and no term).
struct ListPage {
  std::vector<ListEntry> entries;
  uint64_t lastLeft = 0;  // bytes of the last entry's positions on the following pages
  uint64_t carriedBytes = 0;
  uint32_t carriedPositions = 0;
  bool allCarried = false;
  // Where positions themselves are read (a phrase's tokens): the page's bytes up to the end of
  // the list's entries, entry i's positions among them from spans[i].from to spans[i].to, and
  // the bytes carried over at its beginning.
  struct Span {
    uint32_t from;
    uint32_t to;
  };
  bool keepPositions = false;
  std::string positions;
  std::vector<Span> spans;
  std::string carried;
};

// Decodes a term's entries on a page: on the page its list begins on, from start to end (0: to
// the page's footer); on a later page, from its first rowid to its first term or footer. False
// when the page does not parse so.
inline bool decodeListPage(std::string_view page, bool first, size_t start, size_t end,
                           ListPage& out) {
  out.entries.clear();
  out.lastLeft = 0;
  out.carriedBytes = 0;
  out.carriedPositions = 0;
  out.allCarried = false;
  out.positions.clear();
  out.spans.clear();
  out.carried.clear();
  if (page.size() < 4) return false;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return false;
  size_t at = start;
  size_t limit = 0;
  bool toFooter = false;  // the list may go on past this page
  if (first) {
    limit = end != 0 ? end : footer;
    toFooter = end == 0;
  } else {
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return false;
    const size_t firstRowidAt = header->firstRowidAt;
    const size_t firstTermAt = header->firstTermAt;
    size_t carried = footer;
    if (firstRowidAt != 0) carried = firstRowidAt;
    if (firstTermAt != 0) carried = std::min(carried, firstTermAt);
    if (carried < 4) return false;
    out.carriedBytes = carried - 4;
    out.carriedPositions = countPositions(page, 4, carried - 4);
    if (out.keepPositions) out.carried.assign(page.substr(4, carried - 4));
    out.allCarried = firstRowidAt == 0 && firstTermAt == 0;
    if (firstRowidAt == 0 || (firstTermAt != 0 && firstRowidAt > firstTermAt)) return true;
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
    toFooter = firstTermAt == 0;
  }
  if (limit > page.size() || at > limit) return false;
  // Read once: the entries' stores below could otherwise alias it.
  const bool keep = out.keepPositions;
  if (keep) out.positions.assign(page.data(), limit);
  // Each entry takes two bytes at least: no growing inside the loop.
  out.entries.reserve((limit - at) / 2 + 1);
  if (keep) out.spans.reserve((limit - at) / 2 + 1);
  ListEntry entry;
  bool firstRowid = true;
  while (at < limit) {
    uint64_t rowid = 0;
    uint64_t size = 0;
    if (!listEntryHead(page, limit, at, rowid, size)) return false;
    if (!firstRowid && rowid == 0) return false;
    entry.rowid =
        firstRowid ? static_cast<int64_t>(rowid) : entry.rowid + static_cast<int64_t>(rowid);
    firstRowid = false;
    const uint64_t bytes = size >> 1;
    const size_t here = static_cast<size_t>(std::min<uint64_t>(bytes, limit - at));
    // Where positions are kept they are read, not counted.
    if (keep) {
      entry.occurrences = 0;
      out.spans.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + here)});
    } else {
      entry.occurrences = countPositions(page, at, here);
    }
    at += here;
    out.entries.push_back(entry);
    if (bytes != here) {
      // Only the last entry of a list that goes on may carry positions over.
      if (!toFooter) return false;
      out.lastLeft = bytes - here;
    }
  }
  return true;
}

// The first rowid of a term's list on a page (see decodeListPage), stored whole: nothing inside
// when the page holds none of its entries, nothing at all when the page does not parse so.
inline std::optional<std::optional<int64_t>> firstListRowid(std::string_view page, bool first,
                                                            size_t start, size_t end) {
  if (page.size() < 4) return std::nullopt;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return std::nullopt;
  size_t at = start;
  size_t limit = first && end != 0 ? end : footer;
  if (!first) {
    const std::optional<LeafHeader> header = leafHeader(page);
    if (!header) return std::nullopt;
    const size_t firstRowidAt = header->firstRowidAt;
    const size_t firstTermAt = header->firstTermAt;
    if (firstRowidAt == 0 || (firstTermAt != 0 && firstRowidAt > firstTermAt))
      return std::optional<int64_t>();
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
  }
  if (limit > page.size() || at > limit) return std::nullopt;
  if (at == limit) return std::optional<int64_t>();
  const std::optional<uint64_t> rowid = readVarint(page.substr(0, limit), at);
  if (!rowid) return std::nullopt;
  return std::optional<int64_t>(static_cast<int64_t>(*rowid));
}

// One term's list in one segment, read from its last page down.
struct ListCursor {
  size_t term = 0;  // which of the word's terms
  size_t age = 0;   // its segment's (0: the newest)
  int64_t segment = 0;
  int64_t firstPage = 0;  // the page the list begins on, at start (ending at end, 0: further)
  int64_t lastPage = 0;
  size_t start = 0;
  size_t end = 0;
  int64_t page = 0;  // the page read now
  ListPage now;      // its entries, of which the first `left` are still to come
  size_t left = 0;
  uint64_t aboveBytes = 0;  // what the pages above carry over from this page's last entry
  uint32_t abovePositions = 0;
  std::string aboveCarried;  // those bytes, where positions are read
  [[nodiscard]] int64_t rowid() const { return now.entries[left - 1].rowid; }
};

// Reads the newest entries of a word's terms (of the index `index`, see fromPages) in rowids
// [low, high], newest first, and gives each
// rowid matched (the occurrences of its terms summed over them, more than none) to
// take(rowid, occurrences) until take returns false. Where a term has entries for the same rowid
// in several segments, the newest segment's entry is the one that counts, and an entry without
// positions matches nothing, as FTS5 reads them. leaves holds the pages the terms begin on;
// pageAt(rowid) reads the others and nextTermPage(segment, term) the first page after a term's
// own that begins a term (0: none). check() is asked after every thousand entries and stops the
// read when it returns true.
template <class PageAt, class NextTermPage, class Check, class Take>
ListRead readNewestOfWord(const std::vector<std::string>& terms,
                          const std::map<std::string, std::vector<TermPlace>>& places,
                          const std::vector<IndexSegment>& segments,
                          const std::unordered_map<int64_t, std::string>& leaves, PageAt&& pageAt,
                          NextTermPage&& nextTermPage, Check&& check, int64_t low, int64_t high,
                          Take&& take, char index = '0') {
  constexpr int kStepsPerCheck = 1000;
  std::vector<ListCursor> cursors;
  std::string bytes;
  // The bytes of a page of a cursor's segment; its first page is held in leaves.
  auto load = [&](const ListCursor& c, int64_t page) -> std::optional<std::string_view> {
    const int64_t id = leafRowid(c.segment, page);
    if (page == c.firstPage) {
      const auto leaf = leaves.find(id);
      if (leaf == leaves.end()) return std::nullopt;
      return std::string_view(leaf->second);
    }
    const std::optional<std::string_view> read = pageAt(id);
    if (!read) return std::nullopt;
    bytes.assign(read->data(), read->size());
    return std::string_view(bytes);
  };
  auto decode = [&](const ListCursor& c, int64_t page, ListPage& out) {
    const std::optional<std::string_view> b = load(c, page);
    return b && decodeListPage(*b, page == c.firstPage, c.start, c.end, out);
  };
  // Moves a cursor to `page` (what the pages above it carry over already known) and down past
  // pages without entries; false when the pages do not parse.
  auto enter = [&](ListCursor& c, int64_t page) -> bool {
    for (;; --page) {
      if (!decode(c, page, c.now)) return false;
      c.page = page;
      c.left = c.now.entries.size();
      if (!c.now.entries.empty()) {
        if (c.now.lastLeft != c.aboveBytes) return false;
        c.now.entries.back().occurrences += c.abovePositions;
      } else if (!c.now.allCarried && c.aboveBytes != 0) {
        return false;
      }
      // What this page carries over belongs to the last entry of the page below.
      c.aboveBytes = c.now.carriedBytes + (c.now.allCarried ? c.aboveBytes : 0);
      c.abovePositions = c.now.carriedPositions + (c.now.allCarried ? c.abovePositions : 0);
      if (c.left != 0) return true;
      if (page == c.firstPage) return c.aboveBytes == 0;
    }
  };
  // What the pages from `page` up carry over onto them (the beginning of a read in the middle).
  auto carriedFrom = [&](ListCursor& c, int64_t page) -> bool {
    c.aboveBytes = 0;
    c.abovePositions = 0;
    std::vector<ListPage> above;
    for (int64_t p = page; p <= c.lastPage; ++p) {
      above.emplace_back();
      if (!decode(c, p, above.back())) return false;
      if (!above.back().allCarried) break;
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      c.aboveBytes = it->carriedBytes + (it->allCarried ? c.aboveBytes : 0);
      c.abovePositions = it->carriedPositions + (it->allCarried ? c.abovePositions : 0);
    }
    return true;
  };
  // The first rowid of the list on a page, or of the nearest page below it that holds one.
  auto firstRowidBelow = [&](const ListCursor& c, int64_t page) -> std::optional<int64_t> {
    for (; page >= c.firstPage; --page) {
      const std::optional<std::string_view> b = load(c, page);
      if (!b) return std::nullopt;
      const std::optional<std::optional<int64_t>> first =
          firstListRowid(*b, page == c.firstPage, c.start, c.end);
      if (!first) return std::nullopt;
      if (*first) return **first;
    }
    return std::numeric_limits<int64_t>::min();
  };
  // The entries of the lists that lie on one page (most of a word's terms are rare), in [low,
  // high]: merged all at once rather than each by a cursor of its own.
  struct LooseEntry {
    int64_t rowid;
    size_t term;
    size_t age;
    uint32_t occurrences;
  };
  std::vector<LooseEntry> loose;

  for (size_t t = 0; t < terms.size(); ++t) {
    const auto found = places.find(terms[t]);
    if (found == places.end()) continue;
    for (const TermPlace& place : found->second) {
      const IndexSegment& s = segments[place.segment];
      ListCursor c;
      c.term = t;
      c.age = s.age;
      c.segment = s.id;
      c.firstPage = place.page;
      c.lastPage = place.page;
      c.start = place.start;
      c.end = place.end;
      if (place.end == 0) {
        const std::optional<int64_t> next = nextTermPage(s.id, index + terms[t]);
        if (!next) return unreadableUnlessStopped(check);
        c.lastPage = *next == 0 ? s.lastPage : std::min(*next, s.lastPage);
        if (c.lastPage < c.firstPage) return unreadableUnlessStopped(check);
      }
      if (c.lastPage == c.firstPage) {
        if (!decode(c, c.firstPage, c.now) || c.now.lastLeft != 0)
          return unreadableUnlessStopped(check);
        for (const ListEntry& e : c.now.entries)
          if (e.rowid >= low && e.rowid <= high)
            loose.push_back({e.rowid, t, c.age, e.occurrences});
        continue;
      }
      // The last page whose entries begin at or below high: found by halving when the list
      // goes on past high.
      int64_t top = c.lastPage;
      if (c.lastPage > c.firstPage) {
        const std::optional<int64_t> last = firstRowidBelow(c, c.lastPage);
        if (!last) return unreadableUnlessStopped(check);
        if (*last > high) {
          int64_t lo = c.firstPage;  // its first rowid is at most high, or no page's is
          int64_t hi = c.lastPage;   // its first rowid is past high
          while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const std::optional<int64_t> r = firstRowidBelow(c, mid);
            if (!r) return unreadableUnlessStopped(check);
            (*r > high ? hi : lo) = mid;
          }
          top = lo;
        }
      }
      if (top < c.lastPage && !carriedFrom(c, top + 1)) return unreadableUnlessStopped(check);
      if (!enter(c, top)) return unreadableUnlessStopped(check);
      while (c.left != 0 && c.rowid() > high) --c.left;
      cursors.push_back(std::move(c));
    }
  }
  // Moves a cursor to its next entry down; false when the pages do not parse.
  auto advance = [&](ListCursor& c) -> bool {
    if (--c.left != 0 || c.page == c.firstPage) return true;
    return enter(c, c.page - 1);
  };
  auto below = [&](size_t a, size_t b) { return cursors[a].rowid() < cursors[b].rowid(); };
  std::vector<size_t> heap;
  for (size_t i = 0; i < cursors.size(); ++i)
    if (cursors[i].left != 0 && cursors[i].rowid() >= low) heap.push_back(i);
  std::make_heap(heap.begin(), heap.end(), below);
  std::sort(loose.begin(), loose.end(),
            [](const LooseEntry& a, const LooseEntry& b) { return a.rowid > b.rowid; });
  size_t nextLoose = 0;
  std::vector<size_t> atRowid;
  std::vector<std::pair<size_t, uint32_t>> ofTerm;  // (age, occurrences) of each term's newest
  ofTerm.resize(terms.size());
  int steps = 0;
  while (!heap.empty() || nextLoose < loose.size()) {
    int64_t rowid = std::numeric_limits<int64_t>::min();
    if (!heap.empty()) rowid = cursors[heap.front()].rowid();
    if (nextLoose < loose.size()) rowid = std::max(rowid, loose[nextLoose].rowid);
    atRowid.clear();
    while (!heap.empty() && cursors[heap.front()].rowid() == rowid) {
      std::pop_heap(heap.begin(), heap.end(), below);
      atRowid.push_back(heap.back());
      heap.pop_back();
    }
    size_t looseEnd = nextLoose;
    while (looseEnd < loose.size() && loose[looseEnd].rowid == rowid) ++looseEnd;
    for (const size_t i : atRowid) ofTerm[cursors[i].term] = {SIZE_MAX, 0};
    for (size_t l = nextLoose; l < looseEnd; ++l) ofTerm[loose[l].term] = {SIZE_MAX, 0};
    auto newest = [&](size_t term, size_t entryAge, uint32_t n) {
      auto& [age, occurrences] = ofTerm[term];
      if (entryAge < age) {
        age = entryAge;
        occurrences = n;
      }
    };
    for (const size_t i : atRowid)
      newest(cursors[i].term, cursors[i].age,
             cursors[i].now.entries[cursors[i].left - 1].occurrences);
    for (size_t l = nextLoose; l < looseEnd; ++l)
      newest(loose[l].term, loose[l].age, loose[l].occurrences);
    uint64_t occurrences = 0;
    auto count = [&](size_t term) {
      occurrences += ofTerm[term].second;
      ofTerm[term].second = 0;  // counted once for the term
    };
    for (const size_t i : atRowid) count(cursors[i].term);
    for (size_t l = nextLoose; l < looseEnd; ++l) count(loose[l].term);
    steps += static_cast<int>(looseEnd - nextLoose + atRowid.size());
    nextLoose = looseEnd;
    if (steps >= kStepsPerCheck) {
      steps = 0;
      if (check()) return ListRead::stopped;
    }
    if (occurrences != 0 && !take(rowid, occurrences)) return ListRead::done;
    for (const size_t i : atRowid) {
      if (!advance(cursors[i])) return unreadableUnlessStopped(check);
      if (cursors[i].left != 0 && cursors[i].rowid() >= low) {
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), below);
      }
    }
  }
  return ListRead::done;
}

}  // namespace norl::store_detail

namespace norl::store_detail {

// ---- A phrase's newest matches, read from the end of its tokens' lists ----
//
// A phrase matches where its tokens stand in a row, its last token as any term it begins. Its
// tokens' lists are read from their last page down together, each moved straight to the next
// rowid every token may hold (by halving its pages where that lies pages below), so the read
// stops at the ranked number of matches where they are dense and follows the rarest token where
// one is rare; positions are read only for the rowids every token holds.

// The positions of an entry's bytes (a table of one column): each stored as its distance from
// the one before, plus two.
inline void entryPositions(std::string_view bytes, std::vector<uint32_t>& out) {
  uint64_t position = 0;
  for (size_t at = 0; at < bytes.size();) {
    uint64_t v = 0;
    if (!listVarint(bytes, bytes.size(), at, v)) return;
    if (v < 2) {
      // A column's number follows 1; none but the first is indexed.
      if (v == 1 && !listVarint(bytes, bytes.size(), at, v)) return;
      continue;
    }
    position += v - 2;
    out.push_back(static_cast<uint32_t>(position));
  }
}

// Reads the newest matches of a phrase in rowids [low, high], newest first: termsOfToken holds
// each token's terms (one, or for the last token the terms it begins), whose lists lie as
// readNewestOfWord reads them. Gives each rowid matched and the times the phrase stands in it
// to take(rowid, occurrences) until take returns false. Per term the newest segment's entry of
// a rowid is the one that counts, as FTS5 reads them.
//
// With kInARow false the tokens are words that may stand anywhere in a document (a search of
// several words): each rowid every word holds is given to take(rowid, positions), positions
// holding each word's positions there (all its terms'), until take returns false.
template <bool kInARow, class PageAt, class NextTermPage, class Check, class Take>
ListRead readNewestHoldingAll(const std::vector<std::vector<std::string>>& termsOfToken,
                              const std::map<std::string, std::vector<TermPlace>>& places,
                              const std::vector<IndexSegment>& segments,
                              const std::unordered_map<int64_t, std::string>& leaves,
                              PageAt&& pageAt, NextTermPage&& nextTermPage, Check&& check,
                              int64_t low, int64_t high, Take&& take) {
  // A page's bytes, good until the next is read (each is decoded, and what is kept of it copied,
  // at once).
  auto load = [&](const ListCursor& c, int64_t page) -> std::optional<std::string_view> {
    const int64_t id = leafRowid(c.segment, page);
    if (page == c.firstPage) {
      const auto leaf = leaves.find(id);
      if (leaf == leaves.end()) return std::nullopt;
      return std::string_view(leaf->second);
    }
    return pageAt(id);
  };
  auto decode = [&](const ListCursor& c, int64_t page, ListPage& out) {
    out.keepPositions = true;
    const std::optional<std::string_view> b = load(c, page);
    return b && decodeListPage(*b, page == c.firstPage, c.start, c.end, out);
  };
  // As readNewestOfWord's, the bytes carried over kept with their count.
  auto enter = [&](ListCursor& c, int64_t page) -> bool {
    for (;; --page) {
      if (!decode(c, page, c.now)) return false;
      c.page = page;
      c.left = c.now.entries.size();
      if (!c.now.entries.empty()) {
        if (c.now.lastLeft != c.aboveBytes || c.now.spans.empty()) return false;
        if (!c.aboveCarried.empty()) {
          // The last entry's positions run to the end of the bytes kept: those above follow.
          c.now.positions.resize(c.now.spans.back().to);
          c.now.positions += c.aboveCarried;
          c.now.spans.back().to = static_cast<uint32_t>(c.now.positions.size());
        }
      } else if (!c.now.allCarried && c.aboveBytes != 0) {
        return false;
      }
      c.aboveBytes = c.now.carriedBytes + (c.now.allCarried ? c.aboveBytes : 0);
      if (c.now.allCarried)
        c.aboveCarried.insert(0, c.now.carried);
      else
        c.aboveCarried.assign(c.now.carried);
      if (c.left != 0) return true;
      if (page == c.firstPage) return c.aboveBytes == 0;
    }
  };
  auto carriedFrom = [&](ListCursor& c, int64_t page) -> bool {
    c.aboveBytes = 0;
    c.aboveCarried.clear();
    std::vector<ListPage> above;
    for (int64_t p = page; p <= c.lastPage; ++p) {
      above.emplace_back();
      if (!decode(c, p, above.back())) return false;
      if (!above.back().allCarried) break;
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      c.aboveBytes = it->carriedBytes + (it->allCarried ? c.aboveBytes : 0);
      c.aboveCarried = it->carried + (it->allCarried ? c.aboveCarried : std::string());
    }
    return true;
  };
  auto firstRowidBelow = [&](const ListCursor& c, int64_t page) -> std::optional<int64_t> {
    for (; page >= c.firstPage; --page) {
      const std::optional<std::string_view> b = load(c, page);
      if (!b) return std::nullopt;
      const std::optional<std::optional<int64_t>> first =
          firstListRowid(*b, page == c.firstPage, c.start, c.end);
      if (!first) return std::nullopt;
      if (*first) return **first;
    }
    return std::numeric_limits<int64_t>::min();
  };
  // Moves a cursor down to its newest entry at or below `to`: a page or two on, else by halving
  // the pages below, from the nearest up (a rare token's rowids lie far apart in a common one's).
  auto seek = [&](ListCursor& c, int64_t to) -> bool {
    for (int walked = 0; c.left != 0 && c.rowid() > to;) {
      const std::vector<ListEntry>& es = c.now.entries;
      // Mostly the next entry down.
      if (c.left >= 2 && es[c.left - 2].rowid <= to) {
        --c.left;
        return true;
      }
      if (es.front().rowid <= to) {
        // A few entries down (a token a little rarer than this one), else by halving.
        size_t left = c.left - 1;  // es[left] is past `to`
        for (int step = 0; step < 8 && es[left - 1].rowid > to; ++step) --left;
        if (es[left - 1].rowid > to)
          left = static_cast<size_t>(
              std::upper_bound(es.begin(), es.begin() + static_cast<std::ptrdiff_t>(left), to,
                               [](int64_t v, const ListEntry& e) { return v < e.rowid; }) -
              es.begin());
        c.left = left;
        return true;
      }
      if (c.page == c.firstPage) {
        c.left = 0;
        return true;
      }
      if (walked++ < 2) {
        if (!enter(c, c.page - 1)) return false;
        continue;
      }
      int64_t hi = c.page;  // its first rowid is past `to`
      int64_t lo = 0;
      for (int64_t step = 1;; step *= 2) {
        const int64_t probe = std::max(c.firstPage, hi - step);
        const std::optional<int64_t> r = firstRowidBelow(c, probe);
        if (!r) return false;
        if (*r <= to) {
          lo = probe;
          break;
        }
        if (probe == c.firstPage) {
          c.left = 0;
          return true;
        }
        hi = probe;
      }
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        const std::optional<int64_t> r = firstRowidBelow(c, mid);
        if (!r) return false;
        (*r > to ? hi : lo) = mid;
      }
      if (!carriedFrom(c, lo + 1) || !enter(c, lo)) return false;
    }
    return true;
  };

  // The lists of each token: those over several pages by cursors, the rest (most of the terms a
  // last token begins are rare) decoded at once, rowids falling.
  struct Loose {
    int64_t rowid;
    size_t term;
    size_t age;
    std::string positions;
  };
  // A cursor with entries left, by the rowid it stands at (kept here, so the heap's order reads
  // no cursor).
  struct AtRowid {
    int64_t rowid;
    size_t cursor;
  };
  struct Token {
    std::vector<ListCursor> cursors;
    std::vector<AtRowid> heap;  // the newest rowid on top
    std::vector<Loose> loose;
    size_t nextLoose = 0;
  };
  std::vector<Token> tokens(termsOfToken.size());
  for (size_t k = 0; k < termsOfToken.size(); ++k) {
    Token& token = tokens[k];
    for (size_t t = 0; t < termsOfToken[k].size(); ++t) {
      const auto found = places.find(termsOfToken[k][t]);
      if (found == places.end()) continue;
      for (const TermPlace& place : found->second) {
        const IndexSegment& s = segments[place.segment];
        ListCursor c;
        c.term = t;
        c.age = s.age;
        c.segment = s.id;
        c.firstPage = place.page;
        c.lastPage = place.page;
        c.start = place.start;
        c.end = place.end;
        if (place.end == 0) {
          const std::optional<int64_t> next = nextTermPage(s.id, '0' + termsOfToken[k][t]);
          if (!next) return unreadableUnlessStopped(check);
          c.lastPage = *next == 0 ? s.lastPage : std::min(*next, s.lastPage);
          if (c.lastPage < c.firstPage) return unreadableUnlessStopped(check);
        }
        if (c.lastPage == c.firstPage) {
          if (!decode(c, c.firstPage, c.now) || c.now.lastLeft != 0)
            return unreadableUnlessStopped(check);
          for (size_t i = 0; i < c.now.entries.size(); ++i)
            if (const ListEntry& e = c.now.entries[i]; e.rowid >= low && e.rowid <= high)
              token.loose.push_back(
                  {e.rowid, t, c.age,
                   c.now.positions.substr(c.now.spans[i].from,
                                          c.now.spans[i].to - c.now.spans[i].from)});
          continue;
        }
        int64_t top = c.lastPage;
        const std::optional<int64_t> last = firstRowidBelow(c, c.lastPage);
        if (!last) return unreadableUnlessStopped(check);
        if (*last > high) {
          int64_t lo = c.firstPage;
          int64_t hi = c.lastPage;
          while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const std::optional<int64_t> r = firstRowidBelow(c, mid);
            if (!r) return unreadableUnlessStopped(check);
            (*r > high ? hi : lo) = mid;
          }
          top = lo;
        }
        if (top < c.lastPage && !carriedFrom(c, top + 1)) return unreadableUnlessStopped(check);
        if (!enter(c, top) || !seek(c, high)) return unreadableUnlessStopped(check);
        token.cursors.push_back(std::move(c));
      }
    }
    std::sort(token.loose.begin(), token.loose.end(),
              [](const Loose& a, const Loose& b) { return a.rowid > b.rowid; });
  }
  // A token's newest rowid at or below where its cursors stand (below low: none).
  // A last token may begin hundreds of terms, each with lists in several segments: its cursors
  // are kept in a heap, so a step costs what the entries it passes cost.
  auto older = [](const AtRowid& a, const AtRowid& b) { return a.rowid < b.rowid; };
  for (Token& token : tokens) {
    for (size_t i = 0; i < token.cursors.size(); ++i)
      if (token.cursors[i].left != 0) token.heap.push_back({token.cursors[i].rowid(), i});
    std::make_heap(token.heap.begin(), token.heap.end(), older);
  }
  // The heap's top moved down (or gone), put back in its place.
  auto siftDown = [](std::vector<AtRowid>& heap) {
    const size_t n = heap.size();
    size_t at = 0;
    const AtRowid moved = heap[0];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && heap[child + 1].rowid > heap[child].rowid) ++child;
      if (heap[child].rowid <= moved.rowid) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = moved;
  };
  // Moves a token's cursors to their newest entries at or below `to`.
  auto seekToken = [&](Token& token, int64_t to) -> bool {
    while (!token.heap.empty() && token.heap.front().rowid > to) {
      ListCursor& c = token.cursors[token.heap.front().cursor];
      // Mostly the next entry down on the same page (common tokens side by side).
      if (c.left >= 2 && c.now.entries[c.left - 2].rowid <= to) {
        --c.left;
        token.heap.front().rowid = c.rowid();
        if (token.heap.size() > 1) siftDown(token.heap);
        continue;
      }
      if (!seek(c, to)) return false;
      if (c.left != 0) {
        token.heap.front().rowid = c.rowid();
      } else {
        token.heap.front() = token.heap.back();
        token.heap.pop_back();
        if (token.heap.empty()) break;
      }
      siftDown(token.heap);
    }
    while (token.nextLoose < token.loose.size() && token.loose[token.nextLoose].rowid > to)
      ++token.nextLoose;
    return true;
  };
  auto newest = [&](const Token& token) {
    int64_t r = std::numeric_limits<int64_t>::min();
    if (!token.heap.empty()) r = token.heap.front().rowid;
    if (token.nextLoose < token.loose.size()) r = std::max(r, token.loose[token.nextLoose].rowid);
    return r;
  };
  // The positions of a token at a rowid: per term, its newest segment's entry's.
  struct Candidate {
    size_t term;
    size_t age;
    std::string_view positions;
  };
  std::vector<Candidate> candidates;
  std::vector<size_t> atRowid;
  std::vector<std::vector<uint32_t>> positions(tokens.size());
  auto positionsAt = [&](const Token& token, int64_t rowid, std::vector<uint32_t>& out) {
    candidates.clear();
    out.clear();
    // Mostly one entry holds the token there: the heap's top alone.
    const std::vector<AtRowid>& heap = token.heap;
    if (!heap.empty() && heap[0].rowid == rowid && (heap.size() < 2 || heap[1].rowid != rowid) &&
        (heap.size() < 3 || heap[2].rowid != rowid) &&
        (token.nextLoose >= token.loose.size() || token.loose[token.nextLoose].rowid != rowid)) {
      const ListCursor& c = token.cursors[heap[0].cursor];
      const ListPage::Span span = c.now.spans[c.left - 1];
      entryPositions(std::string_view(c.now.positions).substr(span.from, span.to - span.from), out);
      return;
    }
    // The cursors at the rowid: the heap's top and those under it at the same rowid.
    atRowid.clear();
    if (!token.heap.empty()) atRowid.push_back(0);
    while (!atRowid.empty()) {
      const size_t h = atRowid.back();
      atRowid.pop_back();
      if (token.heap[h].rowid != rowid) continue;
      const ListCursor& c = token.cursors[token.heap[h].cursor];
      const ListPage::Span span = c.now.spans[c.left - 1];
      candidates.push_back(
          {c.term, c.age,
           std::string_view(c.now.positions).substr(span.from, span.to - span.from)});
      for (const size_t child : {2 * h + 1, 2 * h + 2})
        if (child < token.heap.size()) atRowid.push_back(child);
    }
    for (size_t l = token.nextLoose; l < token.loose.size() && token.loose[l].rowid == rowid; ++l)
      candidates.push_back({token.loose[l].term, token.loose[l].age, token.loose[l].positions});
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.term != b.term ? a.term < b.term : a.age < b.age;
    });
    for (size_t i = 0; i < candidates.size(); ++i)
      if (i == 0 || candidates[i].term != candidates[i - 1].term)
        entryPositions(candidates[i].positions, out);
    if (candidates.size() > 1) std::sort(out.begin(), out.end());
  };

  if (tokens.empty()) return ListRead::done;
  std::vector<size_t> at(tokens.size(), 0);
  int64_t target = high;
  for (int steps = 0;; ++steps) {
    if ((steps & 255) == 255 && check()) return ListRead::stopped;
    // The newest rowid at or below target that every token holds.
    for (;;) {
      int64_t lowest = target;
      for (Token& token : tokens) {
        if (!seekToken(token, target)) return unreadableUnlessStopped(check);
        lowest = std::min(lowest, newest(token));
        if (lowest < low) return ListRead::done;
      }
      if (lowest == target) break;
      target = lowest;
    }
    for (size_t k = 0; k < tokens.size(); ++k) positionsAt(tokens[k], target, positions[k]);
    if constexpr (!kInARow) {
      // Every word stands there (an entry without positions holds nothing).
      if (std::all_of(positions.begin(), positions.end(),
                      [](const std::vector<uint32_t>& ps) { return !ps.empty(); }) &&
          !take(target, positions))
        return ListRead::done;
    } else {
      // Where the first token stands with each later one just after the one before.
      uint64_t occurrences = 0;
      std::fill(at.begin(), at.end(), 0);
      for (const uint32_t p : positions.front()) {
        bool all = true;
        for (size_t k = 1; k < tokens.size() && all; ++k) {
          const std::vector<uint32_t>& ps = positions[k];
          while (at[k] < ps.size() && ps[at[k]] < p + k) ++at[k];
          all = at[k] < ps.size() && ps[at[k]] == p + k;
        }
        occurrences += all;
      }
      if (occurrences != 0 && !take(target, occurrences)) return ListRead::done;
    }
    if (target == low) return ListRead::done;
    --target;
  }
}

template <class PageAt, class NextTermPage, class Check, class Take>
ListRead readNewestOfPhrase(const std::vector<std::vector<std::string>>& termsOfToken,
                            const std::map<std::string, std::vector<TermPlace>>& places,
                            const std::vector<IndexSegment>& segments,
                            const std::unordered_map<int64_t, std::string>& leaves, PageAt&& pageAt,
                            NextTermPage&& nextTermPage, Check&& check, int64_t low, int64_t high,
                            Take&& take) {
  return readNewestHoldingAll<true>(termsOfToken, places, segments, leaves, pageAt, nextTermPage,
                                    check, low, high, take);
}

// The newest documents holding every word (each its terms, as readNewestOfPhrase reads a
// token's), newest first: take(rowid, positions), see readNewestHoldingAll. Where one word is
// rare the others step along to its rowids; where all are common the read stops at the ranked
// number of matches, however long the lists.
template <class PageAt, class NextTermPage, class Check, class Take>
ListRead readNewestOfEveryWord(const std::vector<std::vector<std::string>>& termsOfWord,
                               const std::map<std::string, std::vector<TermPlace>>& places,
                               const std::vector<IndexSegment>& segments,
                               const std::unordered_map<int64_t, std::string>& leaves,
                               PageAt&& pageAt, NextTermPage&& nextTermPage, Check&& check,
                               int64_t low, int64_t high, Take&& take) {
  return readNewestHoldingAll<false>(termsOfWord, places, segments, leaves, pageAt, nextTermPage,
                                     check, low, high, take);
}

}  // namespace norl::store_detail
