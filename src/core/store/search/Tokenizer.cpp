#include "core/store/search/Tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norl::store_detail {

namespace {

// ---- Folds before unicode61 ----

// A non-spacing mark of these scripts is dropped: it is a vowel sign, a cantillation mark or an
// accent that writers leave out as often as not. Marks of the scripts that spell their vowels
// with them (Thai, Devanagari and their kin) stay in the word.
bool dropsMark(UChar32 c) {
  UErrorCode error = U_ZERO_ERROR;
  switch (uscript_getScript(c, &error)) {
    case USCRIPT_INHERITED:
    case USCRIPT_COMMON:
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
    case USCRIPT_ARMENIAN:
    case USCRIPT_HEBREW:
    case USCRIPT_ARABIC:
    case USCRIPT_SYRIAC:
    case USCRIPT_THAANA:
      return true;
    default:
      return false;
  }
}

// What a letter is looked up as: itself, another letter, or nothing (-1).
UChar32 folded(UChar32 c) {
  switch (c) {
    case 0x0130:  // İ
    case 0x0131:  // ı
      return 'i';
    case 0x0622:  // آ
    case 0x0623:  // أ
    case 0x0625:  // إ
    case 0x0671:  // ٱ
      return 0x0627;
    case 0x0640:  // tatweel, which only stretches a word
      return -1;
    default:
      break;
  }
  if (c >= 0x80 && u_charType(c) == U_NON_SPACING_MARK && dropsMark(c)) return -1;
  return c;
}

// The text with the folds above, and for each of its bytes (and its end) the offset in the
// original text it came from.
struct FoldedText {
  std::string text;
  std::vector<int> from;
};

FoldedText foldText(std::string_view in) {
  FoldedText out;
  out.text.reserve(in.size());
  out.from.reserve(in.size() + 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  const auto length = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const UChar32 f = c < 0 ? c : folded(c);
    if (f == c || c < 0) {
      out.text.append(in.data() + start, static_cast<size_t>(i - start));
    } else if (f >= 0) {
      char buffer[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(buffer, n, f);
      out.text.append(buffer, static_cast<size_t>(n));
    }
    out.from.resize(out.text.size(), start);
  }
  out.from.push_back(length);
  return out;
}

// ---- Runs written without spaces ----

// Letters of the scripts written without spaces between words, and the marks and signs that
// stand inside their words.
bool inRun(UChar32 c) {
  if (c < 0x0E00) return false;
  // Kana signs shared by both kana (the prolonged sound mark, the voicing marks).
  if ((c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF65 && c <= 0xFF9F))
    return u_isalnum(c) || u_charType(c) == U_NON_SPACING_MARK ||
           u_charType(c) == U_MODIFIER_LETTER;
  UErrorCode error = U_ZERO_ERROR;
  switch (uscript_getScript(c, &error)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

// A pair of letters as one term. Its second letter's first byte is written as a continuation
// byte (those of three and four bytes told apart), so the term counts as one character for the
// prefix indexes, which would otherwise hold every pair a second time, while a word of one
// letter still finds, as its beginning, every pair that begins with it.
void appendPair(std::string& out, std::string_view first, std::string_view second) {
  out.assign(first);
  const auto lead = static_cast<uint8_t>(second.front());
  out += static_cast<char>(lead >= 0xF0 ? 0x90 | (lead & 0x07) : 0x80 | (lead & 0x0F));
  out.append(second.substr(1));
}

struct Cutting {
  void* context;
  int (*emit)(void*, int, const char*, int, int, int);
  const std::vector<int>* from;  // null: offsets are the text's own
  bool query;
  std::string pair;
};

bool mayHoldRun(const char* token, int n) {
  // Every letter that can start a run takes three bytes or four in UTF-8.
  return std::any_of(token, token + n, [](char b) { return static_cast<uint8_t>(b) >= 0xE0; });
}

int cutToken(void* self, int flags, const char* token, int n, int start, int end) {
  auto& cut = *static_cast<Cutting*>(self);
  if (cut.from) {
    start = (*cut.from)[static_cast<size_t>(start)];
    end = (*cut.from)[static_cast<size_t>(end)];
  }
  if (!mayHoldRun(token, n)) return cut.emit(cut.context, flags, token, n, start, end);
  // The token's letters, each as its bytes, marked when it belongs to a run.
  struct Letter {
    int at;
    int size;
    bool run;
  };
  std::vector<Letter> letters;
  const auto* bytes = reinterpret_cast<const uint8_t*>(token);
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    letters.push_back({at, i - at, c >= 0 && inRun(c)});
  }
  auto text = [&](const Letter& l) {
    return std::string_view(token + l.at, static_cast<size_t>(l.size));
  };
  int rc = SQLITE_OK;
  for (size_t i = 0; i < letters.size() && rc == SQLITE_OK;) {
    size_t j = i;
    while (j < letters.size() && letters[j].run == letters[i].run) ++j;
    if (!letters[i].run) {
      const int from = letters[i].at;
      const int to = j < letters.size() ? letters[j].at : n;
      rc = cut.emit(cut.context, 0, token + from, to - from, start, end);
    } else if (j - i == 1) {
      rc = cut.emit(cut.context, 0, token + letters[i].at, letters[i].size, start, end);
    } else {
      for (size_t k = i; k + 1 < j && rc == SQLITE_OK; ++k) {
        appendPair(cut.pair, text(letters[k]), text(letters[k + 1]));
        rc = cut.emit(cut.context, 0, cut.pair.data(), static_cast<int>(cut.pair.size()), start,
                      end);
        // Each letter alone too, in its pair's place (the last one in the last pair's), for a
        // word of one letter: FTS5 looks up a one-letter beginning in its two-letter prefix
        // index, which holds no pairs (see appendPair). A query asks for the pairs only.
        if (!cut.query && rc == SQLITE_OK)
          rc = cut.emit(cut.context, FTS5_TOKEN_COLOCATED, token + letters[k].at, letters[k].size,
                        start, end);
      }
      if (!cut.query && rc == SQLITE_OK)
        rc = cut.emit(cut.context, FTS5_TOKEN_COLOCATED, token + letters[j - 1].at,
                      letters[j - 1].size, start, end);
    }
    i = j;
  }
  return rc;
}

// ---- The tokenizer ----

struct Wrapped {
  fts5_tokenizer inner{};
  Fts5Tokenizer* innerTokenizer = nullptr;
};

// unicode61 as the tokenizer wraps it.
int createInner(fts5_api* fts, fts5_tokenizer* inner, Fts5Tokenizer** out) {
  void* innerContext = nullptr;
  int rc = fts->xFindTokenizer(fts, "unicode61", &innerContext, inner);
  if (rc != SQLITE_OK) return rc;
  const char* arguments[] = {"remove_diacritics", "2", "categories", "L* N* Co Mn Mc"};
  return inner->xCreate(innerContext, arguments, 4, out);
}

int create(void* api, const char**, int argumentCount, Fts5Tokenizer** out) {
  *out = nullptr;
  if (argumentCount != 0) return SQLITE_ERROR;
  auto wrapped = std::make_unique<Wrapped>();
  const int rc =
      createInner(static_cast<fts5_api*>(api), &wrapped->inner, &wrapped->innerTokenizer);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(wrapped.release());
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer) {
  auto* wrapped = reinterpret_cast<Wrapped*>(tokenizer);
  if (wrapped->innerTokenizer) wrapped->inner.xDelete(wrapped->innerTokenizer);
  delete wrapped;
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length,
             int (*emit)(void*, int, const char*, int, int, int)) {
  auto* wrapped = reinterpret_cast<Wrapped*>(tokenizer);
  const bool ascii =
      std::all_of(text, text + length, [](char b) { return static_cast<uint8_t>(b) < 0x80; });
  // Plain ASCII has nothing to fold or cut: unicode61's tokens as they are.
  if (ascii)
    return wrapped->inner.xTokenize(wrapped->innerTokenizer, context, flags, text, length, emit);
  Cutting cut{context, emit, nullptr, (flags & FTS5_TOKENIZE_QUERY) != 0, {}};
  const FoldedText f = foldText(std::string_view(text, static_cast<size_t>(length)));
  cut.from = &f.from;
  return wrapped->inner.xTokenize(wrapped->innerTokenizer, &cut, flags, f.text.data(),
                                  static_cast<int>(f.text.size()), &cutToken);
}

fts5_api* ftsOf(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api && api->iVersion >= 2 ? api : nullptr;
}

// ---- Folding outside the index ----

// SQLite hands its tokenizers out through a connection: one in memory, kept for the process,
// serves every thread, and each thread folds with an instance of its own (an instance folds into
// a buffer it keeps).
fts5_api* foldingFts() {
  static fts5_api* const api = [] {
    // As the store does before SQLite starts (refused, and harmless, once it has): allocation
    // statistics would put every allocation of the process behind one lock.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      return static_cast<fts5_api*>(nullptr);
    }
    return ftsOf(db);
  }();
  return api;
}

struct Folder {
  fts5_tokenizer inner{};
  Fts5Tokenizer* tokenizer = nullptr;
  Folder() {
    if (fts5_api* fts = foldingFts(); !fts || createInner(fts, &inner, &tokenizer) != SQLITE_OK)
      tokenizer = nullptr;
  }
  ~Folder() {
    if (tokenizer) inner.xDelete(tokenizer);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

struct Splice {
  std::string_view text;
  std::string out;
  size_t done = 0;  // the bytes of text written to out, as they are or as their words' folds
};

int spliceWord(void* self, int, const char* token, int n, int start, int end) {
  auto& s = *static_cast<Splice*>(self);
  const auto from = static_cast<size_t>(start);
  if (from < s.done || static_cast<size_t>(end) > s.text.size() || end < start) return SQLITE_OK;
  s.out.append(s.text.substr(s.done, from - s.done));
  s.out.append(token, static_cast<size_t>(n));
  s.done = static_cast<size_t>(end);
  return SQLITE_OK;
}

}  // namespace

std::string foldedLikeIndex(std::string_view text) {
  // unicode61 folds plain ASCII to lower case and nothing else.
  if (std::all_of(text.begin(), text.end(),
                  [](char b) { return static_cast<uint8_t>(b) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const FoldedText f = foldText(text);
  thread_local const Folder folder;
  if (!folder.tokenizer) return f.text;
  Splice s{f.text, {}, 0};
  s.out.reserve(f.text.size());
  folder.inner.xTokenize(folder.tokenizer, &s, FTS5_TOKENIZE_DOCUMENT, f.text.data(),
                         static_cast<int>(f.text.size()), &spliceWord);
  s.out.append(f.text.substr(s.done));
  return std::move(s.out);
}

bool addTokenizer(sqlite3* db) {
  fts5_api* api = ftsOf(db);
  if (!api) return false;
  fts5_tokenizer tokenizer{&create, &destroy, &tokenize};
  return api->xCreateTokenizer(api, kTokenizerName, api, &tokenizer, nullptr) == SQLITE_OK;
}

}  // namespace norl::store_detail
