#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norl::store_detail {

// The query's words: split at white space and control characters, quotation marks dropped (so the
// query text can never change what the expression means), at most searchTermLimit of them. A word
// made only of quotation marks is kept, empty.
std::vector<std::string> queryWords(std::string_view query);

// How the end of a query word is matched (see NorlStore::WordEnds).
enum class WordEnd { open, asTyped };

// Whether a query word ends at a word's end for the tokenizer: it gives a token and its last
// character is ASCII other than a letter or digit, which the tokenizer always splits words at.
// (Other characters are left open: whether they split words is the tokenizer's to say.)
bool endsAtSeparator(std::string_view word);

// FTS5 reads each word as a quoted phrase with a prefix match, but for a word read as typed that
// ends at a separator: its phrase's last token then matches whole.
std::string prefixPhrase(const std::string& word, WordEnd end = WordEnd::open);

std::string matchExpression(const std::vector<std::string>& words, WordEnd end = WordEnd::open);

// A query word the index holds as it is (ASCII letters and digits only, which the tokenizer keeps
// as one token and only lower-cases), long enough that no prefix index serves it: lower-cased,
// else nothing. FTS5 reads such a word's prefix phrase by first merging the entries of every term
// it begins, with their positions, for the whole index; the terms themselves joined by OR are
// read newest first and only as far as needed.
std::optional<std::string> plainWord(std::string_view piece);

// A query word of plain ASCII whose last token is long enough that no prefix index serves it: its
// tokens as the tokenizer cuts such text (each run of ASCII letters and digits, lower-cased),
// else nothing. Its prefix phrase matches where its tokens stand in a row, the last one as a
// beginning. FTS5 reads that beginning as it does a plain word's (every term it begins merged,
// with positions, for the whole index); the phrases of the tokens with each such term whole,
// joined by OR, are read newest first, a common token only where the other ones stand too.
// Nothing also where the word read as typed ends at a separator: its last token matches whole.
std::optional<std::vector<std::string>> phraseTokens(std::string_view piece, WordEnd end);

// A word that gives FTS5 at least one token: one with an ASCII letter or digit, which the
// tokenizer always keeps. (FTS5 leaves out a phrase without tokens, which would shift the
// numbers of the phrases after it.)
bool hasToken(std::string_view piece);

// The index's terms that begin with a plain word, past the word itself: at most `most` (those an
// expression holds by default), else nothing (its prefix phrase is read then). Terms that are not
// plain ASCII too are left to the prefix phrase, so every term is read back as the very same
// token.
constexpr int64_t kMostExpressionTerms = 64;
template <class Terms>
std::optional<std::vector<std::string>> wordTerms(const std::string& word, Terms&& termsAfter,
                                                  int64_t most = kMostExpressionTerms) {
  std::string past = word;
  ++past.back();  // an ASCII letter or digit: the first text after all that begin with word
  std::optional<std::vector<std::string>> terms = termsAfter(word, past, most + 1);
  if (!terms || static_cast<int64_t>(terms->size()) > most) return std::nullopt;
  for (const std::string& t : *terms)
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }))
      return std::nullopt;
  return terms;
}

// The prefix index FTS5 reads a word's prefix phrase from ('1' for two characters, '2' for
// three), where the word is ASCII letters and digits only (the tokenizer's prefixes of those are
// the word lower-cased); nothing otherwise.
std::optional<char> prefixIndexOf(std::string_view word);

// What a search asks FTS5: every query word must match, a plain word as itself or any term of
// the index that it begins (joined by OR), any other word as its prefix phrase. Each phrase's
// occurrences count as its word's (wordOfPhrase, by phrase number), so frequencies, lengths and
// scores are those of the words' prefix phrases.
struct SearchPlan {
  std::string expression;
  std::vector<size_t> wordOfPhrase;  // empty: phrase i is word i (the prefix phrases alone)
  size_t words = 0;
  // Each word's part of the expression: what it matches, and so what its weight depends on.
  std::vector<std::string> wordParts;
  // Each word's terms when it is grouped or read from the index's pages (the word itself
  // first), else none.
  std::vector<std::vector<std::string>> termsOfWord;
};

// A plain word that begins more terms than an expression holds is still read by its terms where
// the index's pages are read (`fromPages`), up to this many: FTS5 would read its prefix phrase
// by merging every such term's entries, with positions, for the whole index.
constexpr int64_t kMostPageTerms = 4096;

template <class Terms>
SearchPlan searchPlan(const std::vector<std::string>& words, WordEnd end, Terms&& termsAfter,
                      bool fromPages = false) {
  SearchPlan plan{matchExpression(words, end), {}, words.size(), {}, {}};
  for (const std::string& w : words) plan.wordParts.push_back(prefixPhrase(w, end));
  if (!std::all_of(words.begin(), words.end(), [](const std::string& w) { return hasToken(w); }))
    return plan;
  // A row's cost grows with the phrases of the query.
  constexpr size_t kMostPhrases = 130;
  std::string expression;
  std::vector<size_t> wordOfPhrase;
  std::vector<std::string> parts;
  std::vector<std::vector<std::string>> termsOfWord(words.size());
  bool grouped = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!expression.empty()) expression += " AND ";
    std::optional<std::vector<std::string>> terms;
    std::optional<std::string> word = plainWord(words[i]);
    // The tokens before the last one, which every phrase of the group holds as they are.
    std::string before;
    if (!word)
      if (std::optional<std::vector<std::string>> tokens = phraseTokens(words[i], end)) {
        word = std::move(tokens->back());
        tokens->pop_back();
        for (const std::string& t : *tokens) before += t + " ";
      }
    // A phrase's terms are each read only where the tokens before them stand: as many as the
    // expression holds.
    if (word)
      terms =
          wordTerms(*word, termsAfter,
                    before.empty() ? kMostExpressionTerms : static_cast<int64_t>(kMostPhrases) - 1);
    std::string part;
    if (terms && wordOfPhrase.size() + 1 + terms->size() + (words.size() - i - 1) <= kMostPhrases) {
      part = "(\"" + before + *word + "\"";
      for (const std::string& t : *terms) part += " OR \"" + before + t + "\"";
      part += ")";
      wordOfPhrase.insert(wordOfPhrase.end(), 1 + terms->size(), i);
      // A word of one token is read as that plain word is: its terms' lists are the matches.
      if (before.empty()) {
        termsOfWord[i].push_back(*word);
        termsOfWord[i].insert(termsOfWord[i].end(), terms->begin(), terms->end());
      }
      grouped = true;
    } else {
      part = prefixPhrase(words[i], end);
      wordOfPhrase.push_back(i);
      // Its matches are those of its terms all the same: the expression keeps its prefix phrase.
      if (fromPages && word && before.empty()) {
        if (!terms) terms = wordTerms(*word, termsAfter, kMostPageTerms);
        if (terms) {
          termsOfWord[i].push_back(*word);
          termsOfWord[i].insert(termsOfWord[i].end(), terms->begin(), terms->end());
          grouped = true;
        }
      }
    }
    expression += part;
    parts.push_back(std::move(part));
  }
  if (grouped) {
    plan.expression = std::move(expression);
    plan.wordOfPhrase = std::move(wordOfPhrase);
    plan.wordParts = std::move(parts);
    plan.termsOfWord = std::move(termsOfWord);
  }
  return plan;
}

}  // namespace norl::store_detail
