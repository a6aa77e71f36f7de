#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/search/Tokenizer.h"

namespace norl {

// A second connection to a store's file, for what the store does not expose.
class RawDb {
 public:
  // It cuts words as the store does, for what reads or writes the search index.
  explicit RawDb(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    store_detail::addTokenizer(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    return out;
  }
  // The file is whole, and so is its search index against the stored documents.
  void expectWhole() {
    EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    exec("INSERT INTO search(search) VALUES ('integrity-check')");
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace norl
