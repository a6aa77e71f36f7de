/*
 * Fills a printf-like format from arguments already turned into text, sends the line to journald
 * or else to standard error, and then copies it to the live captures. Logger calls render() and
 * emit() in turn on the logging thread. The captures share one map from id to records under one
 * mutex; a LogCapture holds just its id, whose entry its constructor adds and its destructor
 * erases.
 */
#include "core/util/Log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace norl {
namespace {

constexpr std::string_view kPrivate = "<private>";

// sd_journal_send reports success even where nothing reads the socket, so look for journald itself.
bool journalRuns() {
  // Looked up once, on the first line logged; a journal that starts later is not noticed.
  static const bool runs = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
  }();
  return runs;
}

struct Captures {
  std::mutex mutex;
  uint64_t nextId = 1;
  std::map<uint64_t, std::vector<LogRecord>> sinks;
};

Captures& captures() {
  static Captures c;
  return c;
}

void writeStderr(std::string_view category, LogLevel level, const std::string& message) {
  std::string line = "norl [";
  line.append(category);
  line += level == LogLevel::error ? "] error: " : "] info: ";
  line += message;
  line += '\n';
  // One write per line keeps lines from different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop sends the rest; on an error the remainder is
  // dropped.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace log_detail {

// With the arguments a.txt and x, "Open %{public}s: %s" gives "Open a.txt: <private>". Surplus
// arguments are ignored.
std::string render(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    enum class Mark { none, publicValue, privateValue } mark = Mark::none;
    if (j < format.size() && format[j] == '{') {
      const size_t close = format.find('}', j);
      // With no closing brace the rest of the format is copied as written.
      if (close == std::string_view::npos) {
        out.append(format.substr(i));
        break;
      }
      const std::string_view word = format.substr(j + 1, close - j - 1);
      // Any word but public hides the value, so a misspelt mark hides it too.
      mark = word == "public" ? Mark::publicValue : Mark::privateValue;
      j = close + 1;
    }
    // Flags, width, precision and length modifiers carry no meaning here.
    while (j < format.size() &&
           std::string_view("-+ #0123456789.lhqjzt").find(format[j]) != std::string_view::npos)
      ++j;
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char conversion = format[j];
    const bool isText = conversion == 's' || conversion == '@';
    // Unmarked text is hidden and unmarked numbers are shown; the conversion letter decides, not
    // the argument's type.
    const bool hidden = mark == Mark::privateValue || (isText && mark != Mark::publicValue);
    if (next < args.size()) {
      if (hidden)
        out.append(kPrivate);
      else
        out += args[next].text;
      // A hidden argument is used up as well, so later conversions keep their own.
      ++next;
    } else {
      out += "<missing>";
    }
    // The loop's ++i then steps past the conversion letter.
    i = j;
  }
  return out;
}

void emit(std::string_view category, LogLevel level, std::string message) {
  if (journalRuns()) {
    // A string_view need not end in a null byte, which %s relies on, so both are copied.
    const std::string categoryText(category);
    const std::string subsystem(Log::subsystem);
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", level == LogLevel::error ? 3 : 6,
                    "SYSLOG_IDENTIFIER=norl", "NORL_SUBSYSTEM=%s", subsystem.c_str(),
                    "NORL_CATEGORY=%s", categoryText.c_str(), nullptr);
  } else {
    writeStderr(category, level, message);
  }
  // The lock is taken only after the output, so a slow write does not hold up readers of the
  // captures.
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  for (auto& [id, sink] : c.sinks) sink.push_back(LogRecord{std::string(category), level, message});
}

}  // namespace log_detail

const std::vector<const Logger*>& Log::all() {
  static const std::vector<const Logger*> loggers{&core,   &sync,    &mail,    &calendar,
                                                  &server, &handoff, &sources, &ui};
  return loggers;
}

LogCapture::LogCapture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  id_ = c.nextId++;
  // Indexing creates the empty list, and emit() adds to it from then on.
  c.sinks[id_];
}

LogCapture::~LogCapture() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  c.sinks.erase(id_);
}

std::vector<LogRecord> LogCapture::records() const {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  // The copy is made under the lock, so the caller can walk it while other threads log.
  return c.sinks[id_];
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.category == category) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  const auto all = records();
  return std::any_of(all.begin(), all.end(),
                     [&](const LogRecord& r) { return r.message.find(text) != std::string::npos; });
}

void LogCapture::clear() {
  auto& c = captures();
  std::lock_guard lock(c.mutex);
  // The entry itself stays in the map, so capturing goes on.
  c.sinks[id_].clear();
}

}  // namespace norl
