#pragma once

// The command bar's search, off the main thread, on threads of its own. A newer request stops
// the searches under way through their stop tokens and takes the place of any request still
// waiting, so while the owner types only the newest query is searched to its end. A stopped
// search may take a while to return (a part of it that cannot look at its token), so the newer
// request starts on a second thread meanwhile, rather than waiting behind it.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/state/shell/CommandItem.h"
#include "core/util/Clock.h"

namespace norl {

class CommandSearcher {
 public:
  // What one search answers: the query, the filter and the day it was asked for, under the
  // revision of the bar's inputs it belongs to.
  struct Request {
    uint64_t revision = 0;
    std::string query;
    bool everything = false;  // the mail filter is Everything: archived conversations stay
    std::optional<int32_t> day;
    Date dayStart{};  // the day's start: events that ended before it are left out
    // Asked again for what a search cut short by the store's time budget left out: unbounded.
    bool further = false;
  };
  struct Found {
    Request request;
    CommandResults results;
    std::exception_ptr error;  // what the search threw, instead of results
  };
  // Runs on the search thread; it should end soon once the token is stopped.
  using Search = std::function<CommandResults(const Request&, std::stop_token)>;

  // At most this many searches run at once: the newest, and stopped ones still returning.
  static constexpr size_t kThreads = 2;

  // `ready` runs on a search thread each time a search ended unstopped: take() has its answer.
  CommandSearcher(Search search, std::function<void()> ready);
  // Stops the searches under way and waits for the threads.
  ~CommandSearcher();
  CommandSearcher(const CommandSearcher&) = delete;
  CommandSearcher& operator=(const CommandSearcher&) = delete;

  // Searches for the request next, stopping the searches under way and dropping a waiting
  // request and an answer not yet taken. A request of the revision already waiting, running or
  // answered is a no-op.
  void request(Request request);
  // Stops the searches under way and drops the waiting request and any answer not taken.
  void cancel();
  // The answer of the last search that ended unstopped, once.
  [[nodiscard]] std::optional<Found> take();
  // Waits until no request waits and no search runs.
  void wait();

 private:
  void loop(std::stop_token ending);

  Search search_;
  std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  struct Running {
    uint64_t revision = 0;
    std::stop_source stop;
  };
  void stopRunning();  // with mutex_ held

  std::optional<Request> waiting_;
  std::list<Running> running_;  // the searches under way
  std::optional<Found> found_;
  std::vector<std::jthread> threads_;  // last: they start once everything above exists
};

}  // namespace norl
