#pragma once

// One bed for the owner's conversation changes on an IMAP account, against a real Dovecot through
// the workspace as the window calls it, and one language for what happens to them: a case is a
// list of steps, and the random sequences speak it too, so a run they find is pasted in as a case.
//
// Steps, separated by ";" (K is a conversation, from 1; K-L, where a step says so, every
// conversation from K to L):
//   new K [seen] [noid]    K's first message comes to the inbox (read; without a Message-ID);
//                          K-L: each's, over one connection
//   reply K [seen]         a reply to K comes to the inbox
//   read K, unread K, archive K, back K (to the inbox), trash K, restore K (out of the trash),
//   open K, undo           the owner's changes (undo: the toast's Undo of the last one); K-L:
//                          one change of them all, as of rows chosen together
//   agent VERB K           the same change, made by an agent
//   other-read K, other-unread K, other-move K BOX, other-expunge K
//                          another device's, on K's messages wherever they are (BOX: inbox,
//                          archive, trash, work, the last a mailbox of the owner's own that Norl
//                          does not follow); K may be one message's Message-ID instead
//   sync, replay (a later pass sends what waits), restart (a new provider, the same workspace),
//   pass (a mail pass as the sync engine makes it: new mail, then what waits)
//   offline, online        the server stopped and started again
//   cut [COMMAND]          the next write's (or COMMAND's) answer lost, the server having acted
//   drop [COMMAND]         the connection ends before the next write reaches the server
//   refuse COMMAND, deny COMMAND[: ANSWER], allow
//                          COMMAND answered "NO [UNAVAILABLE]" or "NO [CANNOT] Not allowed here"
//                          (or ANSWER, such as "NO [CANNOT] ...") by the stream itself; allow
//                          ends both. COMMAND "*WORD": every command holding WORD;
//                          "COMMAND+": COMMAND for a set of several UIDs
//   slow COMMAND[#N]: STEP the STEP runs while COMMAND (its N-th from 0) is on its way
//   late COMMAND[#N]: STEP the STEP runs once COMMAND's whole answer came, before Norl reads it
//                          (STEP may be several, joined with " & ")
//   quit: STEP             STEP's write reaches the server and its answer never comes; Norl quits
//                          (the pushes end after no grace) and starts again
//   kill: STEP             STEP's write reaches the server and the connection cuts; Norl ends with
//                          nothing of it left but the store, and starts again
//   hang: STEP             STEP's write is taken by a server that hangs, never carried out nor
//                          answered; Norl quits as for quit, and starts again
//   mapped K UID           the inbox's map also gives UID to K's first message, as an earlier
//                          version of Norl could leave it
//   shown K PLACE READ, server K PLACE READ (every copy, joined with ", "; "" for none),
//   waiting K, settled K (K-L: each), told [TEXT] ("moved": that another device moved it), untold,
//   unsaid (the last replay left nothing for the account's status), activity TEXT (the last
//   Activity entry says it), unnoted (that entry does not say its change waits), messages N,
//   counts TEXT (see counts()), moves N (UID MOVE commands sent since the last such check),
//   recorded K BOX (where Norl records K's first message), met (the last slow or late step was made
//   while its command went; the last quit or hang came while a write was on its way), connected K:
//   WHEN, ... (each connection Norl opened since the last such check, "before" or "after" K was
//   stored)
//                          checks, made where they stand
//   end                    the rule, checked at rest: every waiting change sent and a sync made,
//                          Norl shows where and how the server has each message, and a
//                          conversation no other device touched since holds the owner's last change

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/support/MailPeers.h"

namespace norl::test {

// The servers the bed plays: Dovecot as it is; Courier's answer forms (quoted header field
// names) and layout (every mailbox under the inbox, no special-use flags); a server without
// MOVE, CONDSTORE and QRESYNC.
enum class ServerKind { dovecot, courier, bare };
[[nodiscard]] const char* nameOf(ServerKind kind);
inline constexpr ServerKind kServerKinds[] = {ServerKind::dovecot, ServerKind::courier,
                                              ServerKind::bare};

// What the stream between Norl and the server does to commands, named by their first words (upper
// case, such as "UID MOVE").
struct StreamFaults {
  std::mutex mutex;
  std::vector<std::string> commands;  // answered with `answer` by the stream, never passed on
  std::string answer;                 // the status text after the tag, such as "NO [CANNOT] ..."
  // Passed on to the server, which carries them out; the connection then ends before any of
  // the answer arrives. Each cut uses one of cuts.
  std::vector<std::string> cut;
  int cuts = 0;
  // The connection ends before such a command reaches the server; each uses one of drops.
  std::vector<std::string> drop;
  int drops = 0;
  // Also answered so: a command this says so of.
  std::function<bool(const std::string&)> refuseIf;
  int moves = 0;  // UID MOVE commands sent, refused ones too
  // Called once, on the thread sending it, before the first command that starts so goes on.
  std::string hookOn;
  std::function<void()> hook;
  // That many such commands pass first. With hookAfter the hook runs once the server's whole
  // answer has come, on the thread reading it, before Norl has read the answer's end.
  int hookSkip = 0;
  bool hookAfter = false;
  // Taken and never answered, as by a server that hangs: passed to nobody.
  std::vector<std::string> unanswered;
  // Called once as a command is taken unanswered.
  std::function<void()> onHung;
  // Passed on and carried out, and the answer never passed back; each uses one of holds. The
  // hook onHeld runs once such a command went.
  std::vector<std::string> hold;
  int holds = 0;
  std::function<void()> onHeld;
};

// Every command that writes to a mailbox.
extern const std::vector<std::string> kWrites;

class ChangeBed {
 public:
  explicit ChangeBed(ServerKind kind = ServerKind::dovecot, std::string capabilities = "");
  ~ChangeBed();

  const ServerKind kind;
  DovecotPeer peer;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  ProviderRegistry registry;
  std::shared_ptr<StreamFaults> faults = std::make_shared<StreamFaults>();
  std::shared_ptr<imap::ICloudMailProvider> provider;
  // Courier's answer forms on Dovecot's layout.
  bool courierForms = false;

  [[nodiscard]] Workspace& workspace() { return *workspace_; }
  // Runs the steps; a failed check is a test failure naming the step.
  void run(const std::string& steps);
  void step(const std::string& step);

  // A provider as Norl makes one when it starts: nothing of the one before but the store.
  void restart();
  // A new workspace as well: Norl started again with nothing of it but the store.
  void startAgain();
  void refuse(std::vector<std::string> commands, std::string answer);
  void cut(std::vector<std::string> commands, int times);
  void sync();
  void replay();

  // The mailbox's name on this server ("Archive" or "INBOX.Archive"); box is inbox, archive,
  // trash or work.
  [[nodiscard]] std::string mailbox(const std::string& box) const;
  // Conversation K's id in the store.
  [[nodiscard]] std::string id(int k) const;
  [[nodiscard]] std::vector<int> conversations() const;
  // What Norl shows of K: "inbox", "archive" or "trash", then "read" or "unread"; "nowhere".
  [[nodiscard]] std::string shown(int k) const;
  // The same of the store's one conversation.
  [[nodiscard]] std::string shown() const;
  [[nodiscard]] Conversation conversation() const { return store.all<Conversation>().at(0); }
  // Where and as the server holds K's messages: "archive read", every copy, joined with ", ".
  [[nodiscard]] std::string onServer(int k);
  // The same for the messages of this Message-ID.
  [[nodiscard]] std::string onServer(const std::string& messageId);
  // The mailbox and flag of the last message found in the inbox, Archive and the trash.
  [[nodiscard]] std::string onServer();
  // How many messages each of the inbox and Archive holds, those flagged \Deleted apart.
  [[nodiscard]] std::string counts();
  [[nodiscard]] bool waiting(int k) const;
  [[nodiscard]] bool told() const;
  // At `end`, a message out of the inbox is put where and as Norl shows it, so a run goes on
  // from one state (random runs).
  bool repair_ = false;

  // The steps so far, as run() reads them.
  std::string trace;
  bool debug = false;

 private:
  struct Delivered {
    int conversation;
    std::string messageId;  // empty: none
    std::string subject;
    bool gone = false;  // expunged by another device
    // Copies more than one that another device filed in a mailbox Norl does not follow while a
    // move of Norl's waited, its answer lost: Norl's copy and the message it came from. Norl
    // cannot tell them from a message of the owner's own there, so both stay.
    int twins = 0;
  };
  void deliver(int k, bool reply, bool seen, bool noId, imap::IMAPClient* client = nullptr);
  void owner(const std::string& verb, const std::vector<int>& ks, bool agent = false);
  void other(const std::string& verb, int k, const std::string& to);
  void noteOwner(int k);
  void fault(const std::string& verb, const std::string& rest);
  // one: only that message of K's.
  std::vector<std::pair<std::string, uint32_t>> locate(imap::IMAPClient& client, int k,
                                                       bool undeletedOnly = true,
                                                       const Delivered* one = nullptr);
  void perform(const std::string& text, bool nested);
  void performEach(const std::string& text, bool nested);
  void disarm();
  void end(const std::string& expected);
  void hooked(const std::string& when, const std::string& rest);
  void ending(const std::string& how, const std::string& rest);
  void makeProvider();
  [[nodiscard]] int conversationOf(const std::string& messageId) const;

  std::unique_ptr<Workspace> workspace_;
  std::vector<Delivered> delivered_;
  std::map<int, std::string> ids_;
  // What the owner last saw of each conversation after a change of theirs, and those another
  // device changed since.
  std::map<int, std::string> intent_;
  std::set<int> touched_;
  // Conversations the owner changed in the step under way.
  std::set<int> ownerChanged_;
  bool stopped_ = false;
  bool workCreated_ = false;
  // Steps left before a cut, drop or hook armed for the next step ends; the hook's step.
  int armed_ = 0;
  std::string hookStep_;
  bool hookFired_ = false;
  // The one message another device's step acts on, when named by its Message-ID.
  std::string only_;
  // What the last replay gave the account's status to say.
  std::optional<std::string> said_;
  // The subjects stored as each connection opened, since the last `connected`.
  std::vector<std::set<std::string>> connected_;
  bool agentMade_ = false;
};

}  // namespace norl::test
