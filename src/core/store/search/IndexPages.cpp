/*
 * Parses the structure record and leaf pages of an FTS5 index, and picks the newest rows that
 * every searched word matches. The two parsers give nothing, rather than a partial result, when
 * they meet a value that does not fit. newestMatches works on a scratch that readWordLists has
 * filled: the bits choose the rowids, and only then are the entries read to sum occurrences.
 * Scratches wait in a shared idle list, touched only under its mutex.
 */
#include "core/store/search/IndexPages.h"

namespace norl::store_detail {

std::optional<std::vector<IndexSegment>> indexSegments(std::string_view record) {
  constexpr uint64_t kMostSegments = 2000;  // FTS5's own bound
  size_t at = 4;
  const std::optional<uint64_t> levels = readVarint(record, at);
  const std::optional<uint64_t> segments = readVarint(record, at);
  // The third number, the write counter, is read only to move past it.
  if (!levels || !segments || !readVarint(record, at) || *levels > kMostSegments ||
      *segments > kMostSegments)
    return std::nullopt;
  std::vector<IndexSegment> out;
  for (uint64_t level = 0; level < *levels; ++level) {
    const std::optional<uint64_t> merging = readVarint(record, at);
    const std::optional<uint64_t> count = readVarint(record, at);
    if (!merging || !count || *merging > *count || out.size() + *count > *segments)
      return std::nullopt;
    // Each level is newer than the next, and a level lists its segments oldest first.
    const size_t levelStart = out.size();
    for (uint64_t i = 0; i < *count; ++i) {
      const std::optional<uint64_t> id = readVarint(record, at);
      const std::optional<uint64_t> first = readVarint(record, at);
      const std::optional<uint64_t> last = readVarint(record, at);
      // leafRowid shifts the id up by 37 bits and adds the page, so a last page below 2^31 cannot
      // run into the id.
      if (!id || !first || !last || *id == 0 || *id > 0xffff || *last >= (uint64_t{1} << 31))
        return std::nullopt;
      // Ages run on across levels: if the first level has two segments they get 1 and 0, and three
      // in the next level get 4, 3 and 2.
      out.push_back({static_cast<int64_t>(*id), static_cast<int64_t>(*first),
                     static_cast<int64_t>(*last), levelStart + (*count - 1 - i)});
    }
  }
  // Bytes left over, or fewer segments than announced, mean the record has another form.
  if (at != record.size() || out.size() != *segments) return std::nullopt;
  return out;
}

std::optional<std::vector<TermOnPage>> leafTerms(std::string_view page, std::string_view from,
                                                 std::string_view to) {
  if (page.size() < 4) return std::nullopt;
  const size_t footer =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  if (footer < 4 || footer > page.size()) return std::nullopt;
  const std::string_view body = page.substr(0, footer);
  std::vector<TermOnPage> out;
  std::string term;
  size_t at = footer;
  uint64_t offset = 0;
  bool inRange = false;  // the term before is in [from, to)
  for (bool first = true; at < page.size(); first = false) {
    const std::optional<uint64_t> delta = readVarint(page, at);
    // Checked before adding, so a huge distance cannot wrap the sum round to a small offset.
    if (!delta || *delta >= footer) return std::nullopt;
    offset += *delta;
    if (offset >= footer) return std::nullopt;
    // A list's end is known only once the next term's offset is read, so this comes before the
    // break below. The page's last term keeps 0, meaning its list may go on past the page.
    if (inRange) out.back().end = static_cast<size_t>(offset);
    size_t p = static_cast<size_t>(offset);
    std::optional<uint64_t> shared = 0;
    if (!first) shared = readVarint(body, p);
    const std::optional<uint64_t> rest = readVarint(body, p);
    if (!shared || !rest || *shared > term.size() || *rest > body.size() - p) return std::nullopt;
    // Terms before the range are rebuilt too, since the next one borrows its beginning from them:
    // after "apple", a shared size of 3 and the rest "ly" give "apply".
    term.resize(static_cast<size_t>(*shared));
    term.append(body.substr(p, static_cast<size_t>(*rest)));
    if (term >= to) break;  // the terms of a page are in order
    inRange = term >= from;
    if (inRange) out.push_back({term, p + static_cast<size_t>(*rest), 0});
  }
  return out;
}

// The slow path of listVarint, kept out of line so that the inlined one-byte case stays small.
// Cutting the page at limit makes a varint that crosses it fail; v is then left alone, though at
// may have moved.
[[gnu::noinline]] bool longListVarint(std::string_view page, size_t limit, size_t& at,
                                      uint64_t& v) {
  const std::optional<uint64_t> read = readVarint(page.substr(0, limit), at);
  if (!read) return false;
  v = *read;
  return true;
}

// Counts the bytes whose high bit is clear, since each varint has exactly one, its last: 05 81 02
// holds two positions.
[[gnu::noinline]] uint32_t countManyPositions(std::string_view page, size_t at, size_t size) {
  uint32_t n = 0;
  const char* p = page.data() + at;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little)
    for (; i + 8 <= size; i += 8) {
      uint64_t eight = 0;
      // Copied rather than read through a cast pointer, as the positions may start at any
      // alignment.
      std::memcpy(&eight, p + i, 8);
      n += 8 - highBits(eight);
    }
  for (; i < size; ++i) n += (static_cast<uint8_t>(p[i]) & 0x80) == 0;
  return n;
}

void prepareListScratch(size_t rowids) {
  std::unique_ptr<ListScratch> sc;
  {
    std::lock_guard guard(listScratchMutex);
    if (!idleListScratch.empty()) {
      sc = std::move(idleListScratch.back());
      idleListScratch.pop_back();
    }
  }
  if (!sc) sc = std::make_unique<ListScratch>();
  rowids = std::min(rowids, static_cast<size_t>(ListScratch::kMostRowid));
  sc->setWords(2);
  sc->growSeen(rowids);
  // Raises the bound that release() compares with, so the room made here is not given back after
  // the first search.
  sc->readyEntries = std::max(sc->readyEntries, rowids);
  // Room for the entries of a word that most documents hold.
  for (WordMatches& w : sc->words)
    if (w.entries.capacity() < rowids) {
      // Resizing writes the memory, which reserving would not; clearing then keeps the capacity.
      w.entries.resize(rowids);
      w.entries.clear();
    }
  std::lock_guard guard(listScratchMutex);
  idleListScratch.push_back(std::move(sc));
}

namespace {

// The bits set in v (std::popcount calls a library function where the processor's instruction
// cannot be assumed).
inline size_t bitCount(uint64_t v) {
  // Sums neighbouring bits in pairs, then in fours, then in bytes; the multiplication adds all the
  // bytes into the top one. For 1011 the pairs become 01 and 10, which add up to 3.
  v = v - ((v >> 1) & 0x5555555555555555);
  v = (v & 0x3333333333333333) + ((v >> 2) & 0x3333333333333333);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<size_t>((v * 0x0101010101010101) >> 56);
}

}  // namespace

void newestMatches(ListScratch& sc, size_t words, uint8_t kind, size_t most,
                   std::vector<uint32_t>& rowids, std::vector<double>& frequencies) {
  constexpr int kBits = WordMatches::kRowidBits;
  constexpr uint32_t kMask = WordMatches::kRowidMask;
  rowids.clear();
  frequencies.clear();
  if (words == 0 || most == 0) return;
  size_t size = std::numeric_limits<size_t>::max();
  for (size_t w = 0; w < words; ++w) {
    const std::vector<std::vector<uint64_t>>& bits = sc.words[w].bits;
    // A rowid past the shortest array cannot match every word, and a word with no bits of this
    // kind makes the size 0, so nothing matches.
    size = std::min(size, kind < bits.size() ? bits[kind].size() : 0);
  }
  if (size == 0) return;
  // The highest rowids every word's bits hold, walked down until `most` are found.
  std::vector<uint64_t>& chosen = sc.chosen;
  chosen.assign(size, 0);
  size_t found = 0;
  size_t low = size;  // the lowest word of bits holding one
  for (size_t i = size; i-- > 0 && found < most;) {
    uint64_t m = sc.words[0].bits[kind][i];
    for (size_t w = 1; w < words && m != 0; ++w) m &= sc.words[w].bits[kind][i];
    if (m == 0) continue;
    auto count = bitCount(m);
    // Each step clears the lowest set bit. With 8 found, 10 wanted and 5 here, three are cleared
    // and the two highest rowids stay.
    for (; found + count > most; --count) m &= m - 1;  // the lowest are left out
    chosen[i] = m;
    found += count;
    low = i;
  }
  if (found == 0) return;
  // Each one's place in the order: the number chosen above its word, and above it in the word.
  std::vector<uint32_t>& above = sc.above;
  above.assign(size, 0);
  rowids.reserve(found);
  for (size_t i = size; i-- > low;) {
    // Taken before this word's own rowids are added, so it counts just those in higher words.
    above[i] = static_cast<uint32_t>(rowids.size());
    for (uint64_t m = chosen[i]; m != 0;) {
      const int bit = 63 - std::countl_zero(m);
      rowids.push_back(static_cast<uint32_t>(i * 64 + static_cast<size_t>(bit)));
      m &= ~(uint64_t{1} << bit);
    }
  }
  // One row per match and one column per word, zeroed because the loops below add to it.
  frequencies.assign(found * words, 0.0);
  // Only the entries at or above the lowest chosen rowid can be chosen: each run is read from
  // there.
  const uint32_t lowKey = static_cast<uint32_t>(kind) << kBits | rowids.back();
  for (size_t w = 0; w < words; ++w) {
    const WordMatches& word = sc.words[w];
    for (const WordMatches::Run& run : word.runs) {
      const WordMatches::Entry* begin = word.entries.data() + run.begin;
      const WordMatches::Entry* end = word.entries.data() + run.end;
      // Reading both ends needs a run that is not empty; readWordLists starts a run only when it
      // has an entry to put in it. Keys rise within a run, so its last key tells whether any of it
      // reaches lowKey.
      if (begin->key >> kBits != kind || (end - 1)->key < lowKey) continue;
      const WordMatches::Entry* e = std::lower_bound(
          begin, end, lowKey,
          [](const WordMatches::Entry& a, uint32_t key) { return a.key < key; });
      for (; e != end; ++e) {
        // A deletion, or an entry hidden by a newer segment; the rowid may still be chosen through
        // another entry.
        if (e->occurrences == 0) continue;
        const uint32_t at = e->key & kMask;
        const size_t i = at >> 6;
        if (i >= size) break;  // past every word's bits
        const int bit = static_cast<int>(at & 63);
        if (((chosen[i] >> bit) & 1) == 0) continue;
        // The chosen bits above this one give its place within the word: with above 4 and bits 9,
        // 5 and 2 chosen, bit 5 has place 5. Two shifts are used because a single shift by 64, for
        // bit 63, would be undefined.
        const size_t place = above[i] + bitCount(chosen[i] >> bit >> 1);
        // Added rather than set, since several terms of one word can occur in the same row.
        frequencies[place * words + w] += e->occurrences;
      }
    }
  }
}

}  // namespace norl::store_detail
