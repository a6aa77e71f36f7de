/*
 * Finds which of possibly several installs of an agent program to use, then runs it briefly to
 * learn its version and sign-in state. The version and sign-in queries start from path(), which
 * gathers candidate paths, drops those that are no program or repeat another, and compares
 * versions when more than one is left. They take their PATH from loginPath(), and each child
 * process goes through run(). The caches share one mutex, which is released while children run, so
 * two threads that miss at the same time both do the lookup and the later write stays.
 */
#include "agents/runs/CLILocator.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include "agents/mcp/JSONValue.h"
#include "agents/runs/RunText.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace fs = std::filesystem;

namespace norl {

namespace {

// What one short run may keep of its output; a chatty program cannot fill memory.
constexpr size_t kShortRunOutputCap = 4 * 1024 * 1024;

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder usually passes X_OK too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

CLILocator::CLILocator(fs::path home, std::string shell)
    : home_(std::move(home)), shell_(std::move(shell)) {}

// The entry belongs to the C library and a later lookup may overwrite it, so the shell is returned
// as a string of its own. A missing entry, an empty shell field or a shell that cannot be executed
// leads to the fallback.
std::string CLILocator::ownerLoginShell() {
  if (const passwd* pw = ::getpwuid(::getuid());
      pw && pw->pw_shell && *pw->pw_shell && isExecutableFile(pw->pw_shell))
    return pw->pw_shell;
  return "/bin/bash";
}

// A client without a program gives nothing here, which makes path() return before it searches or
// caches.
std::optional<std::string_view> CLILocator::programName(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
      return "claude";
    case AgentClient::codex:
      return "codex";
    default:
      return std::nullopt;
  }
}

// The empty list is for clients without a program; the status queries never run it, because path()
// has already given them nothing.
std::vector<std::string> CLILocator::statusArguments(AgentClient client) {
  if (client == AgentClient::codex) return {"login", "status"};
  if (client == AgentClient::claudeCode) return {"auth", "status"};
  return {};
}

std::vector<std::string> CLILocator::signInArguments(AgentClient client) {
  if (client == AgentClient::codex) return {"login"};
  if (client == AgentClient::claudeCode) return {"auth", "login"};
  return {};
}

std::optional<CLILocator::RunResult> CLILocator::run(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::optional<Environment>& environment,
                                                     double timeoutSeconds, bool withStderr) {
  // Shared with the output handler, because the thread reading the pipe can still deliver bytes
  // after a timeout has made run() return.
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    std::string bytes;
    bool closed = false;
  };
  auto box = std::make_shared<Box>();
  ChildOptions options;
  options.program = program;
  options.arguments = arguments;
  options.environment = environment;
  options.stderrMode = withStderr ? ChildOptions::Output::toStdout : ChildOptions::Output::discard;
  ChildProcess::Handlers handlers;
  // An empty chunk marks the end of the stream. Output past the cap is dropped but still read, so
  // the child does not block on a full pipe. With 4194300 bytes held, a chunk of 65536 adds only
  // its first 4.
  handlers.onStdout = [box](std::string bytes) {
    {
      std::lock_guard lock(box->mutex);
      if (bytes.empty())
        box->closed = true;
      else if (box->bytes.size() < kShortRunOutputCap)
        box->bytes.append(bytes, 0, kShortRunOutputCap - box->bytes.size());
    }
    box->cv.notify_all();
  };
  std::shared_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(options, std::move(handlers));
  } catch (const ChildProcessError& e) {
    Log::handoff.error("Could not run %{public}s: %{public}s", program, e.what());
    return std::nullopt;
  }
  if (!child->waitExit(std::chrono::duration<double>(timeoutSeconds))) {
    // Returns without waiting for the grace: a thread of its own kills what is left of the process
    // tree after 2 seconds.
    child->terminate(std::chrono::seconds(2));
    Log::handoff.error("%{public}s %{public}s took longer than %ld s", program,
                       arguments.empty() ? std::string() : arguments.front(),
                       static_cast<long>(timeoutSeconds));
    return std::nullopt;
  }
  std::unique_lock lock(box->mutex);
  // The exit and the end of the output are noticed by different threads, so the last bytes may
  // arrive after the exit. The wait is bounded because a process the program left behind can hold
  // the pipe open; what has arrived by then is used.
  box->cv.wait_for(lock, std::chrono::seconds(2), [&] { return box->closed; });
  return RunResult{static_cast<int32_t>(*child->exitStatus()), runtext::decodeUtf8(box->bytes)};
}

Environment CLILocator::cleanEnvironment(const std::string& path) {
  Environment env = ChildProcess::currentEnvironment();
  env.erase("CLAUDECODE");
  env.erase("CLAUDE_CODE_ENTRYPOINT");
  env["PATH"] = path;
  return env;
}

// Standard error is discarded, so a warning printed there is not taken for the version. PATH is
// set so that a script started through env can find its interpreter.
std::optional<std::string> CLILocator::versionLine(const std::string& program,
                                                   const std::string& path) {
  Environment env = ChildProcess::currentEnvironment();
  env["PATH"] = path;
  auto result = run(program, {"--version"}, env, 10, false);
  if (!result || result->status != 0) return std::nullopt;
  for (const auto& line : runtext::nonEmptyLines(result->output)) {
    const auto t = runtext::trimSpacesTabs(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// An absent line or one without a dotted number gives an empty key, which sorts below every other.
// In "node 20 cli 2.0.14" the 20 is passed over, since no dot and digit follow it, and the key is
// 2, 0, 14.
std::vector<int64_t> CLILocator::versionKey(const std::optional<std::string>& line) {
  if (!line) return {};
  const std::string& s = *line;
  auto digit = [&](size_t i) {
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
  };
  // The first run of digits followed by "." and a digit starts the dotted version.
  for (size_t i = 0; i < s.size();) {
    if (!digit(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (digit(end)) ++end;
    if (!(end < s.size() && s[end] == '.' && digit(end + 1))) {
      // Skips the whole run of digits, so that its later digits are not tried as a start of their
      // own.
      i = end;
      continue;
    }
    while (end < s.size() && s[end] == '.' && digit(end + 1)) {
      end += 1;
      while (digit(end)) ++end;
    }
    std::vector<int64_t> key;
    std::string_view match(s.data() + i, end - i);
    size_t start = 0;
    // The match ends in a digit, so its last piece has no dot after it and the break below ends
    // the loop.
    while (start <= match.size()) {
      const auto dot = match.find('.', start);
      const auto piece =
          match.substr(start, dot == std::string_view::npos ? match.size() - start : dot - start);
      int64_t value = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec == std::errc() && p == piece.data() + piece.size()) key.push_back(value);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return key;
  }
  return {};
}

// Judges the text alone; the exit status plays no part. Codex answers in words, the other program
// in JSON.
std::optional<bool> CLILocator::signedIn(AgentClient client, std::string_view output) {
  if (client == AgentClient::codex) {
    const std::string lower = text::toLower(output);
    // "not logged in" contains "logged in": the negative phrases are asked first.
    if (lower.find("not logged in") != std::string::npos) return false;
    if (lower.find("logged out") != std::string::npos) return false;
    if (lower.find("logged in") != std::string::npos) return true;
    return std::nullopt;
  }
  // Cuts from the first brace to the last, which drops plain text around the object, such as
  // warnings merged in from standard error. For ok {"loggedIn":true} these are positions 3 and 19,
  // so 17 characters are parsed. Text that does not parse leaves the answer undecided.
  const auto first = output.find('{');
  const auto last = output.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last)
    return std::nullopt;
  try {
    const JSONValue v = JSONValue::parse(output.substr(first, last - first + 1));
    if (const JSONValue* in = v.find("loggedIn")) return in->boolValue();
  } catch (const JSONParseError&) {
  }
  return std::nullopt;
}

// Builds paths two folder levels below the root without checking that they exist; path() does
// that. A missing root or an unreadable folder just adds nothing.
std::vector<std::string> CLILocator::appCopies(std::string_view name) const {
  std::vector<std::string> out;
  if (name != "claude") return out;
  // Claude's desktop app keeps its own copies of the program, one folder per version.
  const fs::path root = home_ / ".config/Claude/claude-code";
  std::error_code ec;
  for (fs::directory_iterator e(root, ec), end; !ec && e != end; e.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator f(e->path(), inner), fend; !inner && f != fend; f.increment(inner))
      out.push_back((f->path() / "claude").string());
  }
  // Directory order is unspecified; sorting keeps the choice between equal versions stable.
  std::sort(out.begin(), out.end());
  return out;
}

// The order matters: among equal versions path() keeps the earliest candidate, so the shell's own
// answer comes first.
std::vector<std::string> CLILocator::candidates(std::string_view name) const {
  std::vector<std::string> out;
  if (auto r = run(shell_, {"-lc", "command -v " + std::string(name)}, std::nullopt, 10, false)) {
    const auto lines = runtext::nonEmptyLines(r->output);
    if (!lines.empty()) {
      // Start-up files may print before the answer, hence the last line. The slash test turns away
      // an alias or a function, for which "command -v" prints no path.
      const auto last = runtext::trimSpacesTabs(lines.back());
      if (!last.empty() && last.front() == '/') out.emplace_back(last);
    }
  }
  for (std::string_view folder : candidateFolders) out.push_back((home_ / folder / name).string());
  for (std::string_view prefix : fixedPrefixes)
    out.push_back(std::string(prefix) + std::string(name));
  for (auto& copy : appCopies(name)) out.push_back(std::move(copy));
  return out;
}

std::optional<std::string> CLILocator::path(AgentClient client) {
  {
    std::lock_guard lock(lock_);
    // A cached "not found" is returned as well, so a program installed later is seen only after
    // forget().
    if (auto it = paths_.find(client); it != paths_.end()) return it->second;
  }
  const auto name = programName(client);
  if (!name) return std::nullopt;

  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& candidate : candidates(*name)) {
    if (!isExecutableFile(candidate)) continue;
    std::error_code ec;
    // Resolving links makes two names of one install count once. The candidate itself is kept, not
    // the path its links lead to.
    const auto resolved = fs::canonical(candidate, ec);
    if (ec || !seen.insert(resolved.string()).second) continue;
    kept.push_back(candidate);
  }

  std::optional<std::string> result;
  if (kept.empty()) {
    Log::handoff.info("%{public}s was not found on this computer", *name);
  } else if (kept.size() == 1) {
    // A single install needs no comparison, so its version is not asked here; version() does that
    // when it is wanted.
    result = kept.front();
  } else {
    const std::string login = loginPath();
    size_t best = 0;
    std::optional<std::string> bestLine;
    std::vector<int64_t> bestKey;
    for (size_t i = 0; i < kept.size(); ++i) {
      auto line = versionLine(kept[i], login);
      auto key = versionKey(line);
      // Lexicographic order is the rule: element by element, a longer list beats its prefix.
      if (i == 0 || key > bestKey) {
        best = i;
        bestKey = std::move(key);
        bestLine = std::move(line);
      }
    }
    result = kept[best];
    {
      // The version is already known from the comparison, so it is stored to spare version()
      // another run.
      std::lock_guard lock(lock_);
      versions_[client] = bestLine;
    }
    Log::handoff.info("%{public}s: %ld installs, using %{public}s", *name,
                      static_cast<long>(kept.size()), *result);
  }
  std::lock_guard lock(lock_);
  paths_[client] = result;
  return result;
}

// Falls back to this process's own PATH, or a fixed list without one, when the shell does not
// answer or its last line has no slash. The fallback is cached too.
std::string CLILocator::loginPath() {
  {
    std::lock_guard lock(lock_);
    if (cachedLoginPath_) return *cachedLoginPath_;
  }
  const char* own = std::getenv("PATH");
  const std::string fallback = own ? own : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::string result = fallback;
  // The line break puts PATH on a line of its own after whatever the start-up files print.
  if (auto r = run(shell_, {"-lc", "printf '\\n%s' \"$PATH\""}, std::nullopt, 10, false)) {
    const auto lines = runtext::nonEmptyLines(r->output);
    if (!lines.empty() && lines.back().find('/') != std::string::npos) result = lines.back();
  }
  std::lock_guard lock(lock_);
  cachedLoginPath_ = result;
  return result;
}

// A failed run is cached as "no version" and not tried again until forget(). When the program is
// missing, nothing is stored here.
std::optional<std::string> CLILocator::version(AgentClient client) {
  {
    std::lock_guard lock(lock_);
    if (auto it = versions_.find(client); it != versions_.end()) return it->second;
  }
  const auto program = path(client);
  if (!program) return std::nullopt;
  auto line = versionLine(*program, loginPath());
  if (!line) Log::handoff.error("%{public}s --version failed", *program);
  std::lock_guard lock(lock_);
  versions_[client] = line;
  return line;
}

// Only a missing program gives missing. No answer in 20 seconds and an unreadable answer both
// count as signed out and are logged, so ready always rests on a plain yes.
AssistantStatus CLILocator::assistantStatus(AgentClient client) {
  const auto program = path(client);
  if (!program) return AssistantStatus::missing;
  const auto result =
      run(*program, statusArguments(client), cleanEnvironment(loginPath()), 20, true);
  if (!result) {
    Log::handoff.error("%{public}s did not answer its status command", *program);
    return AssistantStatus::signedOut;
  }
  const auto in = signedIn(client, result->output);
  if (!in) {
    Log::handoff.error("%{public}s status could not be read (exit %d)", *program, result->status);
    return AssistantStatus::signedOut;
  }
  return *in ? AssistantStatus::ready : AssistantStatus::signedOut;
}

std::optional<std::string> CLILocator::signedOutLine(AgentClient client) {
  const auto program = path(client);
  if (!program) return std::nullopt;
  const auto result =
      run(*program, statusArguments(client), cleanEnvironment(loginPath()), 20, true);
  // An undecided answer is an empty optional, which also differs from false, so only a plain "not
  // signed in" gets past this line.
  if (!result || signedIn(client, result->output) != false) return std::nullopt;
  const auto lines = runtext::nonEmptyLines(result->output);
  if (lines.empty()) return std::string();
  return runtext::prefix(runtext::trimmed(lines.back()), 300);
}

// The three caches go together, because a version belongs to the path that was chosen and that
// choice ran with the login PATH.
void CLILocator::forget() {
  std::lock_guard lock(lock_);
  paths_.clear();
  versions_.clear();
  cachedLoginPath_.reset();
}

}  // namespace norl
