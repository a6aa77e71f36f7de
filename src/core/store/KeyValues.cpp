#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/Connections.h"
#include "core/store/Layout.h"
#include "core/store/NorlStore.h"
#include "core/store/Statements.h"
#include "core/util/Log.h"

namespace norl {

using namespace store_detail;

// ---- Key-value table ----

bool NorlStore::setValue(const std::optional<std::string>& value, std::string_view key) {
  auto held = lock();
  auto run = [&](Sql sql, const std::string* text) {
    Statement st = statement(sql);
    if (!st.ok()) return std::string(sqlite3_errmsg(db_));
    st.text(1, key);
    if (text) st.text(2, *text);
    const int rc = st.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? std::string() : st.error();
  };
  std::string error;
  if (value && value->size() > kLongValueBytes) {
    // The long value first: until kv's entry is marked, readers still get the one before.
    error = run(Sql::setLongValue, &*value);
    if (error.empty()) error = run(Sql::markLongValue, nullptr);
    if (error.empty()) longValueKeys_.emplace(key);
  } else {
    // kv's entry first: a crash before the long value goes leaves it unread, not read.
    error = run(value ? Sql::setValue : Sql::deleteValue, value ? &*value : nullptr);
    const auto longKey = longValueKeys_.find(key);
    if (error.empty() && longKey != longValueKeys_.end()) {
      error = run(Sql::deleteLongValue, nullptr);
      if (error.empty()) longValueKeys_.erase(longKey);
    }
  }
  if (error.empty()) {
    // Outside a transaction the write is committed: the disk had room for it.
    if (txDepth_ == 0 && diskFull_.load(std::memory_order_relaxed)) roomAgain();
    return true;
  }
  // The thread index and the sync cursors live here: a lost write must leave a trace (a store
  // whose file is gone or whose disk is full left its own, once).
  if (!fileGone_.load() && !diskFull_.load())
    Log::core.error("Cannot write the key-value entry %{public}s: %{public}s", key, error);
  return false;
}

std::optional<std::string> NorlStore::value(std::string_view key) const {
  return read([&](Connection& c) -> std::optional<std::string> {
    Statement st = statement(c, Sql::getValue);
    if (!st.ok()) return std::nullopt;
    st.text(1, key);
    if (st.step() != SQLITE_ROW || st.columnIsNull(0)) return std::nullopt;
    return std::string(st.column(0));
  });
}

size_t NorlStore::removeValuesWithoutDocument(std::string_view keyPrefix, std::string_view kind) {
  // Keys compare bytewise: raising the prefix's last byte bounds every key that begins with it.
  // Text is UTF-8, where no byte is 0xFF.
  if (keyPrefix.empty() || static_cast<unsigned char>(keyPrefix.back()) == 0xFF) return 0;
  std::string past(keyPrefix);
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  auto held = lock();
  Statement st = statement(Sql::deleteValuesWithoutDocument);
  if (st.ok()) st.text(1, keyPrefix).text(2, past).text(3, kind);
  runOrThrow(st);
  return static_cast<size_t>(sqlite3_changes(db_));
}

size_t NorlStore::removeValuesNaming(const std::set<std::string, std::less<>>& owners) {
  if (owners.empty()) return 0;
  auto held = lock();
  std::vector<std::string> keys;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT key FROM kv", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = SQLITE_ROW;
  while (rc == SQLITE_ROW && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (!text) continue;
    const std::string_view key(text, static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view rest = key.substr(colon + 1);
    if (owners.contains(rest.substr(0, rest.find(':')))) keys.emplace_back(key);
  }
  const std::string error = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (!error.empty()) throw StoreError::sqlite(error);
  for (const std::string& key : keys)
    if (!setValue(std::nullopt, key)) throw StoreError::sqlite("cannot remove " + key);
  return keys.size();
}

}  // namespace norl
