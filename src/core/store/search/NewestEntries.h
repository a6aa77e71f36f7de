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
};

// Decodes a term's entries on a page: on the page its list begins on, from start to end (0: to
// the page's footer); on a later page, from its first rowid to its first term or footer. False
// when the page does not parse so.
inline bool decodeListPage(std::string_view page, bool first, size_t start, size_t end, ListPage& out) {
  out.entries.clear();
  out.lastLeft = 0;
  out.carriedBytes = 0;
  out.carriedPositions = 0;
  out.allCarried = false;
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
    out.allCarried = firstRowidAt == 0 && firstTermAt == 0;
    if (firstRowidAt == 0 || (firstTermAt != 0 && firstRowidAt > firstTermAt)) return true;
    at = firstRowidAt;
    limit = firstTermAt != 0 ? firstTermAt : footer;
    toFooter = firstTermAt == 0;
  }
  if (limit > page.size() || at > limit) return false;
  ListEntry entry;
  bool firstRowid = true;
  while (at < limit) {
    uint64_t rowid = 0;
    uint64_t size = 0;
    if (!listVarint(page, limit, at, rowid) || !listVarint(page, limit, at, size)) return false;
    if (!firstRowid && rowid == 0) return false;
    entry.rowid =
        firstRowid ? static_cast<int64_t>(rowid) : entry.rowid + static_cast<int64_t>(rowid);
    firstRowid = false;
    const uint64_t bytes = size >> 1;
    const size_t here = static_cast<size_t>(std::min<uint64_t>(bytes, limit - at));
    entry.occurrences = countPositions(page, at, here);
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
        if (!next) return ListRead::unreadable;
        c.lastPage = *next == 0 ? s.lastPage : std::min(*next, s.lastPage);
        if (c.lastPage < c.firstPage) return ListRead::unreadable;
      }
      if (c.lastPage == c.firstPage) {
        if (!decode(c, c.firstPage, c.now) || c.now.lastLeft != 0) return ListRead::unreadable;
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
        if (!last) return ListRead::unreadable;
        if (*last > high) {
          int64_t lo = c.firstPage;  // its first rowid is at most high, or no page's is
          int64_t hi = c.lastPage;   // its first rowid is past high
          while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const std::optional<int64_t> r = firstRowidBelow(c, mid);
            if (!r) return ListRead::unreadable;
            (*r > high ? hi : lo) = mid;
          }
          top = lo;
        }
      }
      if (top < c.lastPage && !carriedFrom(c, top + 1)) return ListRead::unreadable;
      if (!enter(c, top)) return ListRead::unreadable;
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
      if (!advance(cursors[i])) return ListRead::unreadable;
      if (cursors[i].left != 0 && cursors[i].rowid() >= low) {
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), below);
      }
    }
  }
  return ListRead::done;
}

}  // namespace norl::store_detail
