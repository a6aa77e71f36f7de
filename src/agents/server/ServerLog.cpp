/*
 * Sends a log line to the installed sink or, when none is set, to stderr. One mutex covers both
 * the sink and the call to it, so a sink must not log or call setSink itself: it would wait on its
 * own lock.
 */
#include "agents/server/ServerLog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace norl::serverlog {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Sink& currentSink() {
  static Sink s;
  return s;
}

void write(Level level, std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(level, line);
    return;
  }
  // A string_view need not end in a null byte, so its length goes along.
  std::fprintf(stderr, "norl[server] %s: %.*s\n", level == Level::error ? "error" : "info",
               static_cast<int>(line.size()), line.data());
}

}  // namespace

void info(std::string_view line) { write(Level::info, line); }
void error(std::string_view line) { write(Level::error, line); }

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

}  // namespace norl::serverlog
