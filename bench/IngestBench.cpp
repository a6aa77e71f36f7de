// Ingest of a generated Maildir through MIME parsing, envelope and content extraction, the
// conversation writer and the store, side by side with `mu index` and `notmuch new` on the same
// Maildir in the same run. Each of the three runs as its own process, so wall time and peak
// resident memory (from wait4) are measured the same way for all of them.
//
//   NORL_INGEST_MESSAGES   number of messages (default 20000)
//   NORL_INGEST_DIR        keep the Maildir there instead of a throw-away folder

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/support/ConversationWriter.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace norl;

namespace {

constexpr const char* kOwner = "owner@example.org";

// ---------------------------------------------------------------------------------------------
// The Maildir: a deterministic, realistic mix of threads, alternatives, attachments, newsletters
// and notifications.

class Generator {
 public:
  explicit Generator(fs::path maildir) : dir_(std::move(maildir)), rng_(20261213) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir_ / sub);
  }

  void generate(size_t count) {
    while (written_ < count) {
      const int kind = pick(100);
      if (kind < 45)
        thread(std::min<size_t>(count - written_, 1 + pick(6)));
      else if (kind < 65)
        newsletter();
      else if (kind < 80)
        withAttachment();
      else if (kind < 92)
        alternative();
      else
        notification();
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string words(int n) {
    static const char* vocab[] = {
        "the",      "meeting", "project",  "budget",   "please",   "review",   "draft",   "today",
        "tomorrow", "agenda",  "notes",    "client",   "update",   "numbers",  "quarter", "plan",
        "team",     "launch",  "design",   "thanks",   "schedule", "proposal", "call",    "week",
        "invoice",  "report",  "question", "feedback", "deadline", "office",   "travel",  "café",
        "naïve",    "Zürich",  "résumé",   "data",     "server",   "release",  "issue"};
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += (pick(12) == 0 ? ".\n" : " ");
      out += vocab[pick(static_cast<int>(std::size(vocab)))];
    }
    return out + ".";
  }

  std::string person(int i) {
    static const char* first[] = {"Ana",    "Bo",  "Chen", "Dara", "Emil",
                                  "Fatima", "Gus", "Hana", "Ivo",  "Jun"};
    static const char* domains[] = {"example.com", "corp.example", "mail.example.net",
                                    "studio.example"};
    const std::string f = first[i % 10];
    return f + " Lee <" + text(f) + "." + std::to_string(i) + "@" + domains[i % 4] + ">";
  }
  static std::string text(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }

  std::string date() {
    clock_ += 60 + pick(7200);
    std::time_t t = clock_;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
  }

  std::string messageId() {
    return "<" + std::to_string(++ids_) + "." + std::to_string(pick(1 << 30)) + "@gen.example>";
  }

  static std::string base64(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const uint32_t n = (uint8_t(bytes[i]) << 16) |
                         (i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) << 8 : 0) |
                         (i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0);
      out += a[(n >> 18) & 63];
      out += a[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? a[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? a[n & 63] : '=';
      if ((line += 4) >= 76) {
        out += "\n";
        line = 0;
      }
    }
    return out + "\n";
  }

  static std::string quotedPrintable(const std::string& s) {
    std::string out;
    size_t col = 0;
    for (unsigned char c : s) {
      std::string piece;
      if (c == '\n') {
        out += "\n";
        col = 0;
        continue;
      }
      if (c == '=' || c >= 127) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "=%02X", c);
        piece = buf;
      } else {
        piece = std::string(1, static_cast<char>(c));
      }
      if (col + piece.size() > 75) {
        out += "=\n";
        col = 0;
      }
      out += piece;
      col += piece.size();
    }
    return out;
  }

  void write(const std::string& message, bool seen) {
    const std::string name =
        std::to_string(1700000000 + written_) + ".M" + std::to_string(written_) + "P1.gen";
    const bool inNew = !seen && pick(3) == 0;
    const fs::path file =
        dir_ / (inNew ? "new" : "cur") / (inNew ? name : name + ":2," + (seen ? "S" : ""));
    std::ofstream(file, std::ios::binary) << message;
    ++written_;
  }

  std::string headers(const std::string& from, const std::string& to, const std::string& subject,
                      const std::string& id, const std::string& extra = "") {
    return "Return-Path: <bounce@gen.example>\nReceived: from mx.gen.example by "
           "mail.example.org; " +
           date() + "\nFrom: " + from + "\nTo: " + to + "\nSubject: " + subject +
           "\nDate: " + date() + "\nMessage-ID: " + id + "\nMIME-Version: 1.0\n" + extra;
  }

  void thread(size_t n) {
    const int other = pick(400);
    const std::string subject =
        pick(5) == 0
            ? "=?UTF-8?B?" + std::string("UsOpc3Vtw6kgcsOpdmlzaW9u") + "?= " + std::to_string(ids_)
            : "About the " + words(2).substr(0, 20);
    std::vector<std::string> chain;
    for (size_t i = 0; i < n; ++i) {
      const bool mine = i % 2 == 1;
      const std::string from = mine ? std::string("Owner <") + kOwner + ">" : person(other);
      const std::string to = mine ? person(other) : std::string("Owner <") + kOwner + ">";
      const std::string id = messageId();
      std::string extra;
      if (!chain.empty()) {
        extra = "In-Reply-To: " + chain.back() + "\nReferences:";
        for (const auto& r : chain) extra += " " + r;
        extra += "\n";
      }
      std::string body = words(30 + pick(200));
      if (!chain.empty()) body += "\n\nOn an earlier day someone wrote:\n> " + words(40);
      const std::string msg =
          headers(
              from, to, (i ? "Re: " : "") + subject, id,
              extra +
                  "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n") +
          "\n" + body + "\n";
      write(msg, mine || pick(4) != 0);
      chain.push_back(id);
    }
  }

  void alternative() {
    const std::string b = "alt-" + std::to_string(ids_);
    const std::string body = words(80 + pick(300));
    const std::string msg =
        headers(person(pick(400)), std::string("Owner <") + kOwner + ">", "Notes " + words(3),
                messageId(), "Content-Type: multipart/alternative; boundary=\"" + b + "\"\n") +
        "\n--" + b + "\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n--" + b +
        "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
        "quoted-printable\n\n" +
        quotedPrintable("<html><body><div style=\"font-family:sans-serif\"><p>" + body +
                        "</p></div></body></html>") +
        "\n--" + b + "--\n";
    write(msg, pick(2) == 0);
  }

  void withAttachment() {
    const std::string b = "mix-" + std::to_string(ids_);
    std::string bytes(4096 + pick(60000), '\0');
    for (auto& c : bytes) c = static_cast<char>(pick(256));
    const char* names[] = {"report.pdf", "photo.jpg", "budget.xlsx", "Résumé.pdf", "notes.txt"};
    const char* types[] = {"application/pdf", "image/jpeg", "application/vnd.ms-excel",
                           "application/pdf", "text/plain"};
    const int k = pick(5);
    const std::string msg =
        headers(person(pick(400)), std::string("Owner <") + kOwner + ">", "Files: " + words(2),
                messageId(), "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n") +
        "\n--" + b + "\nContent-Type: text/plain; charset=utf-8\n\n" + words(40) + "\n--" + b +
        "\nContent-Type: " + types[k] + "; name=\"" + names[k] +
        "\"\nContent-Disposition: attachment; filename*=UTF-8''" +
        (k == 3 ? "R%C3%A9sum%C3%A9.pdf" : names[k]) + "\nContent-Transfer-Encoding: base64\n\n" +
        base64(bytes) + "--" + b + "--\n";
    write(msg, pick(3) != 0);
  }

  void newsletter() {
    const std::string b = "news-" + std::to_string(ids_);
    std::string html =
        "<html><head><style>td{padding:4px}</style></head><body><table width=\"600\">";
    for (int i = 0; i < 6 + pick(10); ++i)
      html += "<tr><td><a href=\"https://shop.example/item?id=" + std::to_string(i) +
              "&amp;ref=nl\">" + words(6) + "</a></td><td>" + words(25) + "</td></tr>\n";
    html +=
        "</table><p><a href=\"https://shop.example/unsubscribe\">Unsubscribe</a></p></body></html>";
    const std::string msg =
        headers(
            "Shop News <news@shop" + std::to_string(pick(20)) + ".example>", kOwner,
            "This week: " + words(4), messageId(),
            "List-Unsubscribe: <https://shop.example/unsubscribe>\nList-Id: <news.shop.example>\n"
            "Precedence: bulk\nContent-Type: multipart/alternative; boundary=\"" +
                b + "\"\n") +
        "\n--" + b +
        "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
        "quoted-printable\n\n" +
        quotedPrintable(words(150) + "\nUnsubscribe: https://shop.example/unsubscribe") + "\n--" +
        b +
        "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
        "quoted-printable\n\n" +
        quotedPrintable(html) + "\n--" + b + "--\n";
    write(msg, pick(2) == 0);
  }

  void notification() {
    const std::string msg = headers("Service <no-reply@service.example>", kOwner,
                                    "Your code " + std::to_string(100000 + pick(899999)),
                                    messageId(), "Content-Type: text/plain; charset=us-ascii\n") +
                            "\n" + words(20) + "\n";
    write(msg, true);
  }

  fs::path dir_;
  std::mt19937 rng_;
  size_t written_ = 0;
  uint64_t ids_ = 0;
  int64_t clock_ = 1767225600;  // 2026-01-01
};

// ---------------------------------------------------------------------------------------------
// Our ingest.

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Just the header block: reading stops at the first blank line.
std::string readHeader(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") break;
    out += line;
    out += '\n';
  }
  return out;
}

std::string threadRoot(const mime::MailEnvelope& e, const std::string& fallback) {
  if (!e.references.empty()) return e.references.front();
  if (e.inReplyTo) return *e.inReplyTo;
  return e.messageId.value_or(fallback);
}

size_t ingest(const fs::path& maildir, const fs::path& dbFile) {
  ManualMainQueue queue(SystemClock::shared());
  NorlStore store(dbFile.string(), queue);
  ConversationWriter writer("bench", store);

  // Pass 1: headers only, to group the files into threads.
  struct Entry {
    fs::path path;
    bool seen;
  };
  std::vector<Entry> files;
  std::unordered_map<std::string, std::vector<size_t>> threads;
  std::vector<std::string> order;
  for (const char* sub : {"cur", "new"}) {
    for (const auto& f : fs::directory_iterator(maildir / sub)) {
      const std::string name = f.path().filename().string();
      const size_t flags = name.find(":2,");
      const bool seen = flags != std::string::npos && name.find('S', flags) != std::string::npos;
      const mime::MailEnvelope env(mime::MIMEHeaders::parseBytes(readHeader(f.path())));
      const std::string root = threadRoot(env, name);
      auto [it, fresh] = threads.try_emplace(root);
      if (fresh) order.push_back(root);
      it->second.push_back(files.size());
      files.push_back({f.path(), seen});
    }
  }

  // Pass 2: one thread at a time, so memory holds one thread's bodies.
  size_t count = 0;
  for (const auto& root : order) {
    SyncedThread t;
    t.providerThreadId = root;
    for (size_t i : threads[root]) {
      const std::string raw = readFile(files[i].path);
      const mime::MIMEPart part = mime::MIMEParser::parse(raw);
      SyncedMessage m;
      m.providerMessageId =
          files[i].path.filename().string().substr(0, files[i].path.filename().string().find(':'));
      m.envelope = mime::MailEnvelope(part.headers);
      m.date = m.envelope.date.value_or(Date{});
      m.content = mime::MIMEContent::extract(part);
      m.snippet = m.content->text.substr(0, 200);
      m.unread = !files[i].seen;
      m.isFromMe = m.envelope.from && m.envelope.from->email == kOwner;
      t.messages.push_back(std::move(m));
      ++count;
    }
    writer.upsert(t);
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Running each contender as its own process.

struct Outcome {
  double seconds = 0;
  double peakMB = 0;
  bool ok = false;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Outcome finish(pid_t pid, double started) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return {};
  return Outcome{now() - started, static_cast<double>(usage.ru_maxrss) / 1024.0,
                 WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Output goes to log (kept for a look when a run fails).
Outcome runCommand(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const double started = now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return finish(pid, started);
}

Outcome runIngest(const fs::path& maildir, const fs::path& db) {
  const double started = now();
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      ingest(maildir, db);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  if (pid < 0) return {};
  return finish(pid, started);
}

struct Setup {
  fs::path root;
  fs::path maildir;
  size_t count = 0;
  bool owned = false;
  Setup() {
    const char* n = std::getenv("NORL_INGEST_MESSAGES");
    count = n ? std::strtoul(n, nullptr, 10) : 20000;
    if (const char* d = std::getenv("NORL_INGEST_DIR")) {
      root = d;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "norl-ingest-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      root = tmpl;
      owned = true;
    }
    maildir = root / "Maildir";
    if (!fs::exists(maildir / "cur")) Generator(maildir).generate(count);
  }
  ~Setup() {
    std::error_code ec;
    if (owned) fs::remove_all(root, ec);
  }
};

void BM_Ingest(benchmark::State& state) {
  static Setup setup;
  Outcome ours, mu, notmuch;
  for (auto _ : state) {
    std::error_code ec;
    for (const char* leftover : {"norl.sqlite", "norl.sqlite-wal", "norl.sqlite-shm"})
      fs::remove(setup.root / leftover, ec);
    ours = runIngest(setup.maildir, setup.root / "norl.sqlite");
    state.SetIterationTime(ours.seconds);

    fs::remove_all(setup.root / "mu", ec);
    const std::string muhome = (setup.root / "mu").string();
    runCommand({"mu", "init", "--muhome=" + muhome, "--maildir=" + setup.maildir.string(),
                "--my-address=" + std::string(kOwner)},
               setup.root / "mu-init.log");
    mu = runCommand({"mu", "index", "--muhome=" + muhome}, setup.root / "mu-index.log");
    if (!mu.ok)
      std::fprintf(stderr, "mu index failed; see %s\n", (setup.root / "mu-index.log").c_str());

    fs::remove_all(setup.root / "notmuch", ec);
    fs::create_directories(setup.root / "notmuch" / "db");
    const fs::path config = setup.root / "notmuch" / "config";
    std::ofstream(config) << "[database]\npath=" << (setup.root / "notmuch" / "db").string()
                          << "\nmail_root=" << setup.maildir.string()
                          << "\n[user]\nname=Owner\nprimary_email=" << kOwner
                          << "\n[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
    notmuch =
        runCommand({"notmuch", "--config=" + config.string(), "new"}, setup.root / "notmuch.log");
    if (!notmuch.ok)
      std::fprintf(stderr, "notmuch new failed; see %s\n", (setup.root / "notmuch.log").c_str());
  }
  const double n = static_cast<double>(setup.count);
  state.counters["messages"] = n;
  state.counters["msgs_per_s"] = ours.ok ? n / ours.seconds : 0;
  state.counters["peak_MB"] = ours.peakMB;
  state.counters["mu_msgs_per_s"] = mu.ok ? n / mu.seconds : 0;
  state.counters["mu_peak_MB"] = mu.peakMB;
  state.counters["notmuch_msgs_per_s"] = notmuch.ok ? n / notmuch.seconds : 0;
  state.counters["notmuch_peak_MB"] = notmuch.peakMB;
  state.counters["x_mu"] = mu.ok && ours.ok ? mu.seconds / ours.seconds : 0;
  state.counters["x_notmuch"] = notmuch.ok && ours.ok ? notmuch.seconds / ours.seconds : 0;
  state.counters["mem_vs_mu"] = mu.peakMB > 0 ? ours.peakMB / mu.peakMB : 0;
  state.counters["mem_vs_notmuch"] = notmuch.peakMB > 0 ? ours.peakMB / notmuch.peakMB : 0;
  if (!ours.ok) state.SkipWithError("the ingest failed");
}

BENCHMARK(BM_Ingest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
