/*
 * Gets one sorting answer out of a command-line assistant. ask makes a fresh folder, builds the
 * command line, runs the child through ProgramRun::run, and read turns what came back into the
 * answer or throws the SortFailure that classify picked. The answer file lives in the run's
 * folder, so it is loaded before the folder is removed. ask blocks for the whole run; cancel can
 * end it from another thread, and the two meet in running_ and cancelled_ under lock_. startSignIn
 * stands apart: it starts a child and hands it to the caller.
 */
#include "agents/routine/CLISortProgram.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "agents/mcp/JSONValue.h"
#include "agents/runs/CLILocator.h"
#include "agents/runs/RunText.h"
#include "agents/runs/ServerDiscovery.h"
#include "core/util/HeldFiles.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace fs = std::filesystem;

namespace norl {

namespace {

// Both phrase lists must stay in lower case: classify lowers the text once and then looks for
// plain substrings.
constexpr std::string_view kLimitPhrases[] = {
    "usage limit",        "rate limit",         "limit reached", "hit your limit",
    "reached your limit", "out of extra usage", "quota",         "too many requests"};
constexpr std::string_view kSignInPhrases[] = {
    "not logged in",        "please run /login", "invalid api key", "unauthorized",
    "authentication_error", "logged out",        "sign in again"};

bool containsAny(const std::string& text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

// What the program left in its folder: never a file of Norl's own store, whatever link it made.
std::string readText(const fs::path& path) {
  // No size limit is set. A file that cannot be read becomes empty text, which read() takes as no
  // answer from Codex.
  const auto bytes = heldFiles::readUnheld(path.string(), heldFiles::Links::follow,
                                           std::numeric_limits<size_t>::max());
  return bytes ? runtext::decodeUtf8(*bytes) : std::string();
}

}  // namespace

std::optional<ProgramRun::Output> ProgramRun::run(
    const std::string& program, const std::vector<std::string>& arguments,
    const Environment& environment, const std::optional<fs::path>& directory, double timeoutSeconds,
    const std::function<void(const std::shared_ptr<ChildProcess>&)>& started) {
  // Shared by pointer because the handlers hold it too: run() stops waiting for the streams after
  // a while, and a late chunk must still find a live box.
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    std::string out, err;
    // Streams that have not ended yet: standard output and standard error.
    int open = 2;
  };
  auto box = std::make_shared<Box>();
  ChildOptions options;
  options.program = program;
  options.arguments = arguments;
  options.environment = environment;
  options.directory = directory;
  options.stderrMode = ChildOptions::Output::pipe;
  ChildProcess::Handlers handlers;
  handlers.onStdout = [box](std::string bytes) {
    {
      std::lock_guard lock(box->mutex);
      // An empty chunk marks the end of the stream. Past the cap the bytes are dropped and the run
      // goes on: with 10 bytes of room left, a chunk of 100 adds its first 10.
      if (bytes.empty())
        --box->open;
      else if (box->out.size() < maxStdoutBytes)
        box->out.append(bytes, 0, maxStdoutBytes - box->out.size());
    }
    box->cv.notify_all();
  };
  handlers.onStderr = [box](std::string bytes) {
    {
      std::lock_guard lock(box->mutex);
      if (bytes.empty()) --box->open;
      box->err += bytes;
      // Cut back to the last 64 KiB only once it has grown past 128 KiB, so the erase does not run
      // for each chunk. The kept text can therefore be up to twice stderrKeep.
      if (box->err.size() > 2 * stderrKeep) box->err.erase(0, box->err.size() - stderrKeep);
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
  // Called before the wait, so the caller can hold the child and end it while this thread is
  // blocked.
  if (started) started(child);
  Output result;
  // The last wait has no limit: after kill() the exit status must be there before it is read
  // below.
  if (!child->waitExit(std::chrono::duration<double>(timeoutSeconds))) {
    result.timedOut = true;
    child->signalGroup(SIGTERM);
    if (!child->waitExit(std::chrono::seconds(2))) {
      child->kill();
      child->waitExit();
    }
  }
  {
    std::unique_lock lock(box->mutex);
    // The exit can be seen before the last output arrives. The wait is bounded because a process
    // the program left behind may hold a pipe open; what has arrived by then is used.
    box->cv.wait_for(lock, std::chrono::seconds(2), [&] { return box->open == 0; });
    result.stdoutText = runtext::decodeUtf8(box->out);
    result.stderrText = runtext::decodeUtf8(box->err);
  }
  result.status = *child->exitStatus();
  // Whatever the program left behind, in its group or outside it, ends with the run.
  child->kill();
  return result;
}

CLISortProgram::CLISortProgram(CLILocator& locator, fs::path baseDirectory, fs::path home,
                               double timeoutSeconds)
    : locator_(locator),
      baseDirectory_(std::move(baseDirectory)),
      home_(std::move(home)),
      timeout_(timeoutSeconds) {}

std::vector<std::string> CLISortProgram::arguments(AgentClient client, const std::string& prompt,
                                                   const std::optional<std::string>& model,
                                                   const fs::path& folder,
                                                   const std::vector<std::string>& codexServers) {
  // An empty model name counts as none, so the program picks its own default.
  const bool hasModel = model && !model->empty();
  if (client != AgentClient::codex) {
    // Every client but Codex takes this form. The strict flag limits the run to the servers in
    // mcp.json, which ask writes with an empty list, so the servers the user has configured stay
    // out.
    std::vector<std::string> args{"-p",
                                  prompt,
                                  "--output-format",
                                  "json",
                                  "--tools",
                                  "",
                                  "--no-session-persistence",
                                  "--mcp-config",
                                  (folder / "mcp.json").string(),
                                  "--strict-mcp-config"};
    if (hasModel) args.insert(args.end(), {"--model", *model});
    return args;
  }
  // Codex writes its last message to answer.txt, and ask reads that file instead of standard
  // output.
  std::vector<std::string> args{
      "exec", "--skip-git-repo-check",          "--ephemeral", "-s",           "read-only",
      "-o",   (folder / "answer.txt").string(), "--cd",        folder.string()};
  for (const auto& key : codexServers) {
    const auto off = ServerDiscovery::codexSwitchOff(key);
    // The sort run is read-only: a server it cannot switch off means no run.
    if (!off)
      throw SortFailure::failed("Codex's server " + key +
                                " cannot be switched off for a run (a name without a dot can)");
    args.insert(args.end(), {"-c", *off});
  }
  if (hasModel) args.insert(args.end(), {"-m", *model});
  // The two dashes end the options, so a prompt that begins with a dash is not read as one.
  args.insert(args.end(), {"--", prompt});
  return args;
}

// An absent status matches neither number, and the text alone decides. With the fallback "Codex
// exited with code 1", the text "boom" gives "Codex exited with code 1: boom", and blank text
// gives the fallback alone.
SortFailure CLISortProgram::classify(const std::string& text, std::optional<int64_t> httpStatus,
                                     const std::string& fallback) {
  const std::string lower = text::toLower(text);
  // A limit wins over a sign-in problem when the text mentions both.
  if (httpStatus == 429 || containsAny(lower, kLimitPhrases))
    return SortFailure::limit(runtext::prefix(text, 300));
  if (httpStatus == 401 || containsAny(lower, kSignInPhrases)) return SortFailure::signedOut();
  const std::string trimmed = runtext::trimmed(text);
  if (trimmed.empty()) return SortFailure::failed(fallback);
  return SortFailure::failed(fallback + ": " + runtext::prefix(trimmed, 300));
}

std::string CLISortProgram::read(AgentClient client, int32_t status, const std::string& stdoutText,
                                 const std::string& stderrText, const std::string& answerFile) {
  // The tails are joined with standard error first. classify searches all of it for phrases but
  // quotes only the first 300 characters, so a long standard error fills the message.
  const std::string detail = runtext::suffix(runtext::trimmed(stderrText), 600) + " " +
                             runtext::suffix(runtext::trimmed(stdoutText), 600);
  if (client == AgentClient::codex) {
    std::string answer = runtext::trimmed(answerFile);
    // Both are needed: an exit with code 0 and an empty answer file is still a failure.
    if (status == 0 && !answer.empty()) return answer;
    throw classify(detail, std::nullopt, "Codex exited with code " + std::to_string(status));
  }
  std::string result;
  // Starts as an error, so output that is not a JSON object can never pass as an answer. Inside an
  // object, a missing is_error means no error.
  bool isError = true;
  std::optional<int64_t> httpStatus;
  try {
    const JSONValue v = JSONValue::parse(stdoutText);
    if (v.isObject()) {
      if (const JSONValue* r = v.find("result")) result = r->stringValue().value_or("");
      const JSONValue* e = v.find("is_error");
      isError = e && e->boolValue().value_or(false);
      if (const JSONValue* s = v.find("api_error_status");
          s && s->kind() == JSONValue::Kind::integer)
        httpStatus = s->intValue();
    }
  } catch (const JSONParseError&) {
  }
  if (status == 0 && !isError && !result.empty()) return result;
  // The program's own result text says more than the raw output, so the tails serve only when it
  // is empty.
  throw classify(result.empty() ? detail : result, httpStatus,
                 "Claude exited with code " + std::to_string(status));
}

std::string CLISortProgram::ask(const std::string& prompt, AgentClient client,
                                const std::optional<std::string>& model) {
  const auto program = locator_.path(client);
  if (!program) throw SortFailure::missing();
  std::string id = newId();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  const fs::path folder = baseDirectory_ / id;
  // Uses the error code form, so a folder that cannot be removed is logged and does not cost the
  // run its answer.
  auto removeFolder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
      Log::handoff.error("Could not remove %{public}s: %{public}s", folder.string(), ec.message());
  };
  try {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  } catch (const fs::filesystem_error& e) {
    throw SortFailure::failed(std::string("Norl could not prepare the run's folder: ") +
                              e.code().message());
  }
  {
    std::ofstream out(folder / "mcp.json", std::ios::trunc);
    out << R"({"mcpServers":{}})";
    // Closed before the check, because a write that fails on flushing shows only then.
    out.close();
    if (!out) {
      // Nothing else reads a folder that never saw a run.
      removeFolder();
      throw SortFailure::failed(
          "Norl could not prepare the run's folder: the server list could "
          "not be written");
    }
  }
  std::string problem;
  const auto codexServers = client == AgentClient::codex
                                ? ServerDiscovery::codexServersForRun(home_, problem)
                                : std::vector<std::string>();
  // Codex's servers must be known to be switched off, so a problem in finding them ends the run
  // before it starts.
  if (!problem.empty()) {
    removeFolder();
    throw SortFailure::failed(problem);
  }
  const auto args = arguments(client, prompt, model, folder, codexServers);
  const Environment env = CLILocator::cleanEnvironment(locator_.loginPath());
  const std::string name(assistantName(client));

  // The callback closes the gap between spawn and cancel: a cancel that came earlier is seen in
  // cancelled_ and the child is killed here, and a later one finds running_.
  const auto output = ProgramRun::run(*program, args, env, folder, timeout_,
                                      [this](const std::shared_ptr<ChildProcess>& child) {
                                        std::lock_guard lock(lock_);
                                        running_ = child;
                                        if (cancelled_) child->kill();
                                      });
  {
    // The child is finished, so a later cancel must not reach it.
    std::lock_guard lock(lock_);
    running_.reset();
  }
  std::string answerFile;
  // After a time-out the file may be half written, so it is not read.
  if (output && !output->timedOut) answerFile = readText(folder / "answer.txt");
  removeFolder();
  if (!output) throw SortFailure::failed(name + " did not start");
  if (output->timedOut)
    throw SortFailure::failed(name + " gave no answer in " +
                              std::to_string(static_cast<int64_t>(timeout_ / 60)) + " minutes");
  return read(client, output->status, output->stdoutText, output->stderrText, answerFile);
}

// cancelled_ is not set back, so this is final: a later ask still starts its program and kills it
// at once.
void CLISortProgram::cancel() {
  std::lock_guard lock(lock_);
  cancelled_ = true;
  if (running_) running_->kill();
}

// Returns null both when the program is not found and when it cannot start. Nobody reads its
// output, so that is discarded; the caller waits for the child and ends it.
std::shared_ptr<ChildProcess> CLISortProgram::startSignIn(AgentClient client) {
  const auto program = locator_.path(client);
  if (!program) return nullptr;
  ChildOptions options;
  options.program = *program;
  options.arguments = CLILocator::signInArguments(client);
  options.environment = CLILocator::cleanEnvironment(locator_.loginPath());
  options.stdoutMode = ChildOptions::Output::discard;
  options.stderrMode = ChildOptions::Output::discard;
  try {
    return ChildProcess::spawn(options, {});
  } catch (const ChildProcessError& e) {
    Log::handoff.error("Could not start the sign-in of %{public}s: %{public}s",
                       assistantName(client), e.what());
    return nullptr;
  }
}

}  // namespace norl
