#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "core/store/NorlStore.h"
#include "core/store/search/People.h"

namespace norl {

namespace store_detail {
// The key-value entry of a rebuild of the search index under way: the version it builds, a line
// break, and the docs rowid up to which its table holds every document.
constexpr const char* kSearchRebuildKey = "store:searchRebuild";
}  // namespace store_detail

// The search index made again beside the one searches read, a batch of documents at a time in
// document order, each batch its own transaction. Writes of documents the new index already went
// past go to both; at the end one transaction puts it in the old one's place.
struct NorlStore::SearchRebuild {
  std::string version;
  std::string table;  // the new table's definition
  // Every document up to this docs rowid is in the new index; guarded by the store's lock.
  int64_t cursor = 0;
  // For the progress figure: the cursor, and the highest rowid when the rebuild began.
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> end{0};
  std::atomic<bool> finished{false};
  // The write connection's statements on the new index; guarded by the store's lock.
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  // The same for the new index of participants (see People.h); none prepared until it is made.
  store_detail::PeopleWrites people;
  std::jthread thread;

  ~SearchRebuild() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    finalize();
  }
  void finalize() {
    sqlite3_finalize(std::exchange(insert, nullptr));
    sqlite3_finalize(std::exchange(remove, nullptr));
    for (sqlite3_stmt** st :
         {&people.find, &people.add, &people.term, &people.chunk, &people.put, &people.drop})
      sqlite3_finalize(std::exchange(*st, nullptr));
  }
};

}  // namespace norl
