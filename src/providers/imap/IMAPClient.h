#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/imap/ByteStream.h"
#include "providers/imap/IMAPResponse.h"
#include "providers/imap/IMAPResponseFramer.h"
#include "providers/imap/NetSocket.h"
#include "providers/imap/SessionClock.h"

namespace norl::imap {

// One argument of a command: raw text sent as it stands, or bytes sent as a synchronizing literal.
struct IMAPArg {
  enum class Kind { raw, literal };
  Kind kind = Kind::raw;
  std::string bytes;

  [[nodiscard]] static IMAPArg raw(std::string text) { return {Kind::raw, std::move(text)}; }
  [[nodiscard]] static IMAPArg literal(Bytes bytes) { return {Kind::literal, std::move(bytes)}; }
  friend bool operator==(const IMAPArg&, const IMAPArg&) = default;
};

// The length of a UID set's text as ascending UIDs are added to it: a UID that starts a range adds
// a comma and itself; one that extends a range makes it end in ":uid".
class UIDSetLength {
 public:
  // The length with uid added (above every UID added so far).
  [[nodiscard]] size_t with(uint32_t uid) const;
  void add(uint32_t uid);
  [[nodiscard]] size_t bytes() const noexcept { return bytes_; }

 private:
  size_t bytes_ = 0;
  size_t endDigits_ = 0;  // of the current range's ":end", none while it is one UID
  std::optional<uint32_t> last_;
};

struct IMAPCommandResult {
  std::vector<IMAPUntagged> untagged;  // in order of arrival
  std::string text;                    // of the tagged OK
};

struct IMAPSelectInfo {
  uint32_t uidValidity = 0;
  std::optional<uint32_t> uidNext;
  uint32_t exists = 0;
  // Where the server counts changes (CONDSTORE): the highest change number of the mailbox.
  std::optional<uint64_t> highestModseq = std::nullopt;
  friend bool operator==(const IMAPSelectInfo&, const IMAPSelectInfo&) = default;
};

// IMAP4rev1 over one open byte stream: greeting, tagged commands with synchronizing literals,
// capabilities, and the commands the mail provider needs. One command at a time (fetches sent
// ahead excepted, see sendFetches); no lock of its own. Failures are IMAPError, or the stream's
// ProviderError unchanged.
class IMAPClient {
 public:
  explicit IMAPClient(std::unique_ptr<ByteStream> stream);

  // A client on a new TLS connection (30 s to open) whose greeting has been read. A stop ends
  // the opening and the wait for the greeting at once.
  [[nodiscard]] static std::unique_ptr<IMAPClient> connect(const std::string& host, uint16_t port,
                                                           const TLSTrust& trust = {},
                                                           std::stop_token stop = {});

  void readGreeting();
  [[nodiscard]] IMAPResponse readResponse();
  IMAPCommandResult command(const std::vector<IMAPArg>& args);
  IMAPCommandResult command(std::string_view raw);

  void login(const std::string& user, const std::string& password);
  // Never fails: a failure is logged, and the stream is closed either way.
  void logout() noexcept;
  std::set<std::string> capability();
  std::vector<IMAPMailbox> list();
  // The first personal namespace (NAMESPACE), or nothing when the server names none.
  std::optional<IMAPNamespace> personalNamespace();
  IMAPSelectInfo select(const std::string& mailbox);
  // The UIDs found, ascending, from a SEARCH or an ESEARCH answer; a command whose answer holds
  // neither fails.
  std::vector<uint32_t> uidSearch(const std::vector<IMAPArg>& criteria);
  std::vector<uint32_t> uidSearch(std::string_view criteria);
  std::vector<IMAPFetch> uidFetch(std::string_view set, std::string_view items);
  // UID FETCH commands sent without waiting for their answers, which the server prepares while
  // the caller does other work; collect() reads them. No other command may be sent meanwhile.
  struct SentFetches {
    std::vector<std::string> tags;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> ranges;  // of each command's set
  };
  [[nodiscard]] SentFetches sendFetches(const std::vector<std::string>& sets,
                                        std::string_view items);
  // The answers of sent fetches, as uidFetch gives them for each set in turn: an answer counts
  // for the command under way when its set names the UID, else for a later one whose set does
  // (a server may interleave the answers of commands sent together). Throws as command() does
  // for the first command that fails, after reading the answers of all of them.
  std::vector<IMAPFetch> collect(const SentFetches& sent);
  void uidStore(std::string_view set, std::string_view operation,
                const std::vector<std::string>& flags);
  // As above, in as many commands as the UIDs' sets need.
  void uidStore(const std::vector<uint32_t>& uids, std::string_view operation,
                const std::vector<std::string>& flags);
  // What a store made only on messages unchanged since a change number did (CONDSTORE).
  struct ConditionalStore {
    std::vector<uint32_t> modified;        // changed since: left as they are
    std::map<uint32_t, uint64_t> modseqs;  // the stored ones' change numbers, where told
  };
  // UID STORE (UNCHANGEDSINCE since), in as many commands as the UIDs' sets need.
  ConditionalStore uidStoreUnchangedSince(const std::vector<uint32_t>& uids, uint64_t since,
                                          std::string_view operation,
                                          const std::vector<std::string>& flags);
  // Source UID to the UID in the target, as far as the server told (in as many commands as the
  // UIDs' sets need). Without MOVE, `copied` hears each set once its copy is made, before its
  // source is flagged.
  std::map<uint32_t, uint32_t> uidMove(
      const std::vector<uint32_t>& uids, const std::string& target,
      const std::function<void(const std::vector<uint32_t>&)>& copied = {});
  // (UIDVALIDITY, UID) of the stored message when the server said.
  std::optional<std::pair<uint32_t, uint32_t>> append(const std::string& mailbox,
                                                      const std::vector<std::string>& flags,
                                                      const Bytes& message);

  [[nodiscard]] const std::set<std::string>& capabilities() const noexcept { return capabilities_; }
  [[nodiscard]] ByteStream& stream() noexcept { return *stream_; }

  // Text as an IMAP string: quoted, or a literal when it holds anything outside printable ASCII.
  [[nodiscard]] static IMAPArg astring(std::string_view text);
  // Sorted, de-duplicated, consecutive runs as ranges: 1,3:5,9:10.
  [[nodiscard]] static std::string uidSet(std::vector<uint32_t> uids);
  // The UIDs sorted and de-duplicated, cut into runs of at most maxCount whose set's text is at
  // most maxBytes long: a sparse mailbox's set is long, and servers refuse long command lines.
  [[nodiscard]] static std::vector<std::vector<uint32_t>> uidRuns(std::vector<uint32_t> uids,
                                                                  size_t maxCount,
                                                                  size_t maxBytes = kMaxSetBytes);
  // The UIDs a set names; none when it names more than kMaxExpand (a hostile range).
  [[nodiscard]] static std::optional<std::vector<uint32_t>> expandSet(std::string_view set);
  [[nodiscard]] static std::optional<std::map<uint32_t, uint32_t>> copyUID(std::string_view text);
  // The inclusive ranges a set names, "*" as the largest UID.
  [[nodiscard]] static std::vector<std::pair<uint32_t, uint32_t>> setRanges(std::string_view set);

  static constexpr size_t kMaxExpand = 100000;
  // The most UIDs an ESEARCH answer's ranges may name (a hostile range would fill memory).
  static constexpr size_t kMaxSearchAnswer = 5000000;
  // The longest command line sent (literals apart): many servers refuse lines of 8 KiB and more.
  static constexpr size_t kMaxLineBytes = 8000;
  // The longest UID set put in one command, leaving room for the rest of its line.
  static constexpr size_t kMaxSetBytes = 7000;

  // What one command may gather before it fails: a server streaming responses must not grow
  // memory without end. The answers to what a fetch asked for (each UID's items once) are not
  // counted against the bytes: the caller bounds what it asks for.
  size_t maxUntagged = 200000;
  size_t maxUntaggedBytes = size_t{512} << 20;
  // A command fails when no byte arrived for idleSeconds, or fewer than kMinWindowBytes in any
  // windowSeconds: a server dripping bytes must not hold the account for ever, while a slow link
  // that keeps moving may take as long as its data needs.
  double idleSeconds = 60;
  double windowSeconds = 300;
  static constexpr size_t kMinWindowBytes = 16384;
  // The present, for the command deadline (tests put their own clock here).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Counts the command deadline on the clock, which must outlive the client.
  void countOn(const SessionClock& clock) {
    now = [&clock] { return clock.now(); };
  }
  // A stop ends the command under way (and every later one) at once, with IMAPError closed.
  void stopOn(std::stop_token stop);
  // The connection is gone: the server closed it, or reading from it failed.
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  [[nodiscard]] std::string nextTag();
  std::map<uint32_t, uint32_t> uidMoveSet(
      const std::vector<uint32_t>& run, const std::string& target,
      const std::function<void(const std::vector<uint32_t>&)>& copied);
  // command(), with the UIDs a fetch asked for: their answers are not counted against the bound.
  IMAPCommandResult command(const std::vector<IMAPArg>& args,
                            const std::vector<std::pair<uint32_t, uint32_t>>* asked);
  // Counts what one command gathers and fails it past the bounds.
  class Gathering {
   public:
    Gathering(const IMAPClient& client, std::function<bool(uint32_t)> asked)
        : client_(client), asked_(std::move(asked)) {}
    void add(const IMAPUntagged& u);

   private:
    const IMAPClient& client_;
    std::function<bool(uint32_t)> asked_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    std::map<uint32_t, std::set<std::string>> answered_;  // items each asked UID brought
  };
  // Adds the UIDs an ESEARCH answer of the command tagged tag names; false when it answers
  // another command.
  static bool readESearch(const IMAPUntagged& u, std::string_view tag, std::vector<uint32_t>& uids);
  void replaceCapabilities(const std::vector<std::string>& names);

  // Times one command: starts its deadline, and ends it and the stream's read limit however the
  // command ends.
  class CommandClock {
   public:
    explicit CommandClock(IMAPClient& client);
    ~CommandClock();
    CommandClock(const CommandClock&) = delete;
    CommandClock& operator=(const CommandClock&) = delete;

   private:
    IMAPClient& client_;
  };

  std::unique_ptr<ByteStream> stream_;
  IMAPResponseFramer framer_;
  // Whether a command is under way, when its last byte came, and its bytes in the window.
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::chrono::steady_clock::time_point lastByte_{};
  std::chrono::steady_clock::time_point windowStart_{};
  size_t windowBytes_ = 0;
  std::stop_token stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  int64_t tagCounter_ = 0;
  std::string lastTag_;  // of the last command sent by command()
  bool ended_ = false;
  // The text of a BYE the server sent: the close after it is the server's doing.
  std::optional<std::string> bye_;
  std::set<std::string> capabilities_;
};

}  // namespace norl::imap
