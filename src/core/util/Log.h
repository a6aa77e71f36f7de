#pragma once

// The one place that names the program's log. Lines go to the systemd journal with the category
// as a field; where no journal runs (test machines, containers) they go to standard error.
//
//   Log::core.error("Cannot restrict %{public}s to the owner: %{public}s", path, reason);
//
// Formats are printf-like: "%{public}s" shows the value, "%{private}s" and a bare "%s" show
// "<private>" (so a forgotten mark never leaks a value), "%d" / "%ld" / "%f" show numbers, "%%" is
// a per-cent sign. Arguments may be anything that streams into std::ostream.

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace norl {

enum class LogLevel { info, error };

// One rendered log line.
struct LogRecord {
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;
};

namespace log_detail {
// An argument turned into text once, before the format is read.
struct Arg {
  std::string text;
};

template <class T>
Arg makeArg(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Arg{std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Arg{value ? "true" : "false"};
  } else if constexpr (std::is_same_v<T, char>) {
    return Arg{std::string(1, value)};
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream s;
    s << +value;
    return Arg{s.str()};
  } else {
    std::ostringstream s;
    s << value;
    return Arg{s.str()};
  }
}

std::string render(std::string_view format, const std::vector<Arg>& args);
void emit(std::string_view category, LogLevel level, std::string message);
}  // namespace log_detail

// A logger of one category; made at compile time, shared read-only by every thread.
class Logger {
 public:
  constexpr explicit Logger(std::string_view category) : category_(category) {}

  [[nodiscard]] constexpr std::string_view category() const { return category_; }

  template <class... Args>
  void info(std::string_view format, const Args&... args) const {
    write(LogLevel::info, format, args...);
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    write(LogLevel::error, format, args...);
  }

 private:
  template <class... Args>
  void write(LogLevel level, std::string_view format, const Args&... args) const {
    log_detail::emit(
        category_, level,
        log_detail::render(format, std::vector<log_detail::Arg>{log_detail::makeArg(args)...}));
  }
  std::string_view category_;
};

// The eight categories, all under one subsystem.
struct Log {
  // The application's reverse-DNS identifier: the journal subsystem and the keyring service.
  static constexpr std::string_view subsystem = "app.norl.Norl";

  static constexpr Logger core{"core"};
  static constexpr Logger sync{"sync"};
  static constexpr Logger mail{"mail"};
  static constexpr Logger calendar{"calendar"};
  static constexpr Logger server{"server"};
  static constexpr Logger handoff{"handoff"};
  static constexpr Logger sources{"sources"};
  static constexpr Logger ui{"ui"};

  // The loggers in declaration order.
  static const std::vector<const Logger*>& all();
};

// Collects every line logged while it lives (on any thread), in addition to the normal output.
// Tests read it; nested captures each see every line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // The messages logged in one category, in order.
  [[nodiscard]] std::vector<std::string> messages(std::string_view category) const;
  // True when any line of any category contains the text.
  [[nodiscard]] bool contains(std::string_view text) const;
  void clear();

 private:
  uint64_t id_;
};

}  // namespace norl
