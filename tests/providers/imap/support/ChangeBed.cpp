#include "providers/imap/support/ChangeBed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/models/PendingMailChange.h"
#include "core/sync/LoopTimer.h"
#include "core/sync/SyncEngine.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPCursor.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/InboxMap.h"
#include "providers/imap/NWByteStream.h"
#include "providers/imap/support/CourierForms.h"
#include "providers/mime/TextRules.h"

namespace norl::test {

using imap::ByteStream;
using imap::IMAPArg;
using imap::IMAPClient;

const std::vector<std::string> kWrites = {"UID STORE", "UID MOVE", "UID COPY", "UID EXPUNGE",
                                          "EXPUNGE"};

const char* nameOf(ServerKind kind) {
  switch (kind) {
    case ServerKind::dovecot:
      return "Dovecot";
    case ServerKind::courier:
      return "Courier's forms and layout";
    case ServerKind::bare:
      return "without MOVE, CONDSTORE and QRESYNC";
  }
  return "";
}

namespace {

std::string trim(const std::string& text) {
  const size_t from = text.find_first_not_of(" \t\n");
  if (from == std::string::npos) return {};
  return text.substr(from, text.find_last_not_of(" \t\n") - from + 1);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "K" or "K-L": the conversations it names.
std::vector<int> conversationsIn(const std::string& word) {
  const size_t dash = word.find('-');
  const int from = std::stoi(word.substr(0, dash));
  const int to = dash == std::string::npos ? from : std::stoi(word.substr(dash + 1));
  std::vector<int> out;
  for (int k = from; k <= to; ++k) out.push_back(k);
  return out;
}

// Whether the refusal NAME is of the command: "*WORD" one holding WORD, "COMMAND+" one whose set
// holds several UIDs, else one that starts with NAME.
bool refusedHere(const std::string& name, const std::string& command) {
  if (name.starts_with("*")) return command.find(name.substr(1)) != std::string::npos;
  if (!name.ends_with("+")) return command.starts_with(name + " ");
  const std::string start = name.substr(0, name.size() - 1) + " ";
  if (!command.starts_with(start)) return false;
  const std::string set =
      command.substr(start.size(), command.find(' ', start.size()) - start.size());
  return set.find_first_of(":,") != std::string::npos;
}

// A connection to the real server that does to commands what StreamFaults says; everything else
// goes through.
class FaultyStream final : public ByteStream {
  // NORL_SEQUENCE_DEBUG=2 prints what goes each way.
  static bool traced() {
    const char* level = std::getenv("NORL_SEQUENCE_DEBUG");
    return level && std::string_view(level) == "2";
  }

 public:
  FaultyStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<StreamFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  void send(std::string_view bytes) override {
    if (ended_) return;
    if (traced()) std::printf("C: %.*s", static_cast<int>(bytes.size()), bytes.data());
    const size_t space = bytes.find(' ');
    if (space != std::string_view::npos) {
      const std::string tag(bytes.substr(0, space));
      const std::string command = mime::detail::upper(std::string(bytes.substr(space + 1)));
      std::function<void()> hook;
      {
        std::lock_guard lock(faults_->mutex);
        if (faults_->hook && command.starts_with(faults_->hookOn + " ")) {
          if (faults_->hookSkip > 0) {
            --faults_->hookSkip;
          } else if (faults_->hookAfter) {
            afterAnswer_ = std::exchange(faults_->hook, nullptr);
            answerEnd_ = "\r\n" + tag + " ";
            heard_ = "\r\n";
          } else {
            hook = std::exchange(faults_->hook, nullptr);
          }
        }
      }
      if (hook) hook();
      std::unique_lock lock(faults_->mutex);
      if (command.starts_with("UID MOVE ")) ++faults_->moves;
      for (const auto& hung : faults_->unanswered)
        if (command.starts_with(hung + " ")) {
          auto onHung = std::exchange(faults_->onHung, nullptr);
          lock.unlock();
          if (onHung) onHung();
          return;
        }
      if (faults_->refuseIf && faults_->refuseIf(command)) {
        answers_ += tag + " " + faults_->answer + "\r\n";
        return;
      }
      for (const auto& refused : faults_->commands)
        if (refusedHere(refused, command)) {
          answers_ += tag + " " + faults_->answer + "\r\n";
          return;
        }
      for (const auto& dropped : faults_->drop)
        if (faults_->drops > 0 && command.starts_with(dropped + " ")) {
          --faults_->drops;
          inner_->close();
          ended_ = true;
          return;
        }
      for (const auto& held : faults_->hold)
        if (faults_->holds > 0 && command.starts_with(held + " ")) {
          --faults_->holds;
          inner_->send(bytes);
          swallowing_ = true;
          auto onHeld = std::exchange(faults_->onHeld, nullptr);
          lock.unlock();
          if (onHeld) onHeld();
          return;
        }
      for (const auto& cut : faults_->cut)
        if (faults_->cuts > 0 && command.starts_with(cut + " ")) {
          --faults_->cuts;
          inner_->send(bytes);
          // The server's whole answer, so it has carried the command out, and none of it passed.
          std::string heard;
          while (heard.find("\r\n" + tag + " ") == std::string::npos &&
                 !heard.starts_with(tag + " ")) {
            const auto more = inner_->receive();
            if (more.empty()) break;
            heard += more;
          }
          inner_->close();
          ended_ = true;
          return;
        }
    }
    inner_->send(bytes);
  }
  mime::Bytes receive() override {
    if (!answers_.empty()) return std::exchange(answers_, {});
    if (ended_) return {};
    // A held answer: whatever comes is kept back until the wait ends.
    while (swallowing_)
      if (inner_->receive().empty()) return {};
    auto bytes = inner_->receive();
    if (traced()) std::printf("S: %s", std::string(bytes.begin(), bytes.end()).c_str());
    if (afterAnswer_) {
      heard_.append(bytes.begin(), bytes.end());
      if (heard_.find(answerEnd_) != std::string::npos) {
        heard_.clear();
        std::exchange(afterAnswer_, nullptr)();
      } else if (heard_.size() > answerEnd_.size()) {
        heard_.erase(0, heard_.size() - answerEnd_.size());
      }
    }
    return bytes;
  }
  void close() override { inner_->close(); }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    inner_->limitTo(deadline);
  }
  void interrupt() noexcept override { inner_->interrupt(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<StreamFaults> faults_;
  std::string answers_;
  bool ended_ = false;
  bool swallowing_ = false;
  // The hook waiting for the end of the answer to the command tagged so, and the tail of what
  // came since that command went.
  std::function<void()> afterAnswer_;
  std::string answerEnd_;
  std::string heard_;
};

std::string capabilitiesOf(ServerKind kind, std::string given) {
  if (!given.empty() || kind != ServerKind::bare) return given;
  return "IMAP4rev1 LITERAL+ SPECIAL-USE UIDPLUS";
}

MailboxLayout layoutOf(ServerKind kind) {
  MailboxLayout layout;
  layout.underInbox = kind == ServerKind::courier;
  return layout;
}

}  // namespace

ChangeBed::ChangeBed(ServerKind kind, std::string capabilities)
    : kind(kind), peer(capabilitiesOf(kind, std::move(capabilities)), "", layoutOf(kind)) {
  debug = std::getenv("NORL_SEQUENCE_DEBUG") != nullptr;
  store.save(Account("acct", AccountKind::icloud, kPeerUser, "iCloud", AccountColor::icloud,
                     AccountStatus::ok, dateFromSeconds(0)));
  makeProvider();
  registry.makeMail = [this](const Account&) -> std::shared_ptr<MailProvider> { return provider; };
  workspace_ = std::make_unique<Workspace>(store, registry, clock);
}

ChangeBed::~ChangeBed() {
  if (workspace_) workspace_->waitForServerPushes();
}

void ChangeBed::makeProvider() {
  provider = std::make_shared<imap::ICloudMailProvider>(
      "acct", nullptr, [] { return std::string(kPeerPassword); },
      [this](std::stop_token) {
        std::set<std::string> subjects;
        for (const auto& c : store.all<Conversation>()) subjects.insert(c.subject);
        auto stream = std::make_unique<imap::NWByteStream>(
            "127.0.0.1", static_cast<uint16_t>(peer.port()), true, peer.trust());
        stream->open(10);
        {
          std::lock_guard lock(faults->mutex);
          connected_.push_back(std::move(subjects));
        }
        std::unique_ptr<ByteStream> inner = std::move(stream);
        if (kind == ServerKind::courier || courierForms)
          inner = std::make_unique<CourierForms>(std::move(inner));
        auto client =
            std::make_unique<IMAPClient>(std::make_unique<FaultyStream>(std::move(inner), faults));
        client->readGreeting();
        return client;
      });
}

void ChangeBed::restart() {
  workspace_->waitForServerPushes();
  makeProvider();
  registry.forget("acct");
}

void ChangeBed::startAgain() {
  workspace_.reset();
  makeProvider();
  registry.forget("acct");
  workspace_ = std::make_unique<Workspace>(store, registry, clock);
}

void ChangeBed::refuse(std::vector<std::string> commands, std::string answer) {
  std::lock_guard lock(faults->mutex);
  faults->commands = std::move(commands);
  faults->answer = std::move(answer);
}

void ChangeBed::cut(std::vector<std::string> commands, int times) {
  std::lock_guard lock(faults->mutex);
  faults->cut = std::move(commands);
  faults->cuts = times;
}

void ChangeBed::sync() {
  provider->sync(store, false, {});
}

void ChangeBed::replay() {
  workspace_->waitForServerPushes();
  clock.advance(3600);
  said_ = workspace_->sendPendingChanges("acct");
  workspace_->waitForServerPushes();
}

std::string ChangeBed::mailbox(const std::string& box) const {
  if (box == "inbox") return "INBOX";
  std::string name = box;
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return kind == ServerKind::courier ? "INBOX." + name : name;
}

std::string ChangeBed::id(int k) const {
  const std::string subject = "Topic " + std::to_string(k);
  for (const auto& c : store.all<Conversation>())
    if (c.subject == subject) return c.id;
  return {};
}

std::vector<int> ChangeBed::conversations() const {
  std::vector<int> out;
  for (const auto& d : delivered_)
    if (std::find(out.begin(), out.end(), d.conversation) == out.end())
      out.push_back(d.conversation);
  return out;
}

std::string ChangeBed::shown() const {
  const auto c = conversation();
  return std::string(c.trashed    ? "trash"
                     : c.archived ? "archive"
                                  : "inbox") +
         (c.unread ? " unread" : " read");
}

std::string ChangeBed::onServer() {
  auto client = peer.login();
  std::string out;
  for (const char* box : {"inbox", "archive", "trash"}) {
    (void)client->select(mailbox(box));
    const auto fetched = client->uidFetch("1:*", "(FLAGS)");
    if (fetched.empty()) continue;
    out = std::string(box) + (fetched[0].flags().count("\\Seen") ? " read" : " unread");
  }
  client->logout();
  return out;
}

std::string ChangeBed::shown(int k) const {
  const std::string conversation = id(k);
  if (conversation.empty()) return "nowhere";
  const auto c = store.get<Conversation>(conversation);
  if (!c) return "nowhere";
  return std::string(c->trashed    ? "trash"
                     : c->archived ? "archive"
                                   : "inbox") +
         (c->unread ? " unread" : " read");
}

std::vector<std::pair<std::string, uint32_t>> ChangeBed::locate(IMAPClient& client, int k,
                                                                bool undeletedOnly,
                                                                const Delivered* one) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const char* box : {"inbox", "archive", "trash", "work"}) {
    try {
      (void)client.select(mailbox(box));
    } catch (const imap::IMAPError&) {
      continue;
    }
    for (const auto& d : delivered_) {
      if (d.conversation != k || d.gone || (!only_.empty() && d.messageId != only_) ||
          (one && &d != one))
        continue;
      std::vector<IMAPArg> query;
      if (undeletedOnly) query.push_back(IMAPArg::raw("UNDELETED"));
      if (d.messageId.empty()) {
        query.push_back(IMAPArg::raw("SUBJECT"));
        query.push_back(IMAPClient::astring(d.subject));
      } else {
        query.push_back(IMAPArg::raw("HEADER Message-ID"));
        query.push_back(IMAPClient::astring(d.messageId));
      }
      for (const uint32_t uid : client.uidSearch(query)) out.emplace_back(box, uid);
    }
  }
  return out;
}

std::string ChangeBed::onServer(int k) {
  auto client = peer.login();
  std::string out;
  for (const auto& [box, uid] : locate(*client, k)) {
    (void)client->select(mailbox(box));
    const auto fetched = client->uidFetch(std::to_string(uid), "(FLAGS)");
    if (fetched.empty()) continue;
    if (!out.empty()) out += ", ";
    out += box + (fetched[0].flags().count("\\Seen") ? " read" : " unread");
  }
  client->logout();
  return out;
}

std::string ChangeBed::onServer(const std::string& messageId) {
  auto client = peer.login();
  std::string out;
  for (const char* box : {"inbox", "archive", "trash", "work"}) {
    try {
      (void)client->select(mailbox(box));
    } catch (const imap::IMAPError&) {
      continue;
    }
    for (const uint32_t uid : client->uidSearch(
             {IMAPArg::raw("UNDELETED HEADER Message-ID"), IMAPClient::astring(messageId)})) {
      const auto fetched = client->uidFetch(std::to_string(uid), "(FLAGS)");
      if (fetched.empty()) continue;
      if (!out.empty()) out += ", ";
      out += std::string(box) + (fetched[0].flags().count("\\Seen") ? " read" : " unread");
    }
  }
  client->logout();
  return out;
}

std::string ChangeBed::counts() {
  auto client = peer.login();
  std::string out;
  for (const char* box : {"inbox", "archive"}) {
    (void)client->select(mailbox(box));
    if (!out.empty()) out += ", ";
    out += std::string(box) + " " + std::to_string(client->uidSearch("UNDELETED").size());
  }
  client->logout();
  return out;
}

int ChangeBed::conversationOf(const std::string& messageId) const {
  for (const auto& d : delivered_)
    if (d.messageId == messageId) return d.conversation;
  ADD_FAILURE() << "no message " << messageId;
  return 0;
}

bool ChangeBed::waiting(int k) const {
  const std::string conversation = id(k);
  return !conversation.empty() && store.get<PendingMailChange>(conversation).has_value();
}

bool ChangeBed::told() const {
  return store.get<Account>("acct")->status == AccountStatus::error;
}

void ChangeBed::deliver(int k, bool reply, bool seen, bool noId, IMAPClient* client) {
  int replies = 0;
  for (const auto& d : delivered_)
    if (d.conversation == k) ++replies;
  const std::string first = "<s" + std::to_string(k) + "@x>";
  Delivered d{k, noId ? "" : first, "Topic " + std::to_string(k)};
  std::string headers;
  if (reply) {
    d.messageId = "<s" + std::to_string(k) + ".r" + std::to_string(replies) + "@x>";
    d.subject = "Re: " + d.subject;
    headers = "In-Reply-To: " + first + "\r\nReferences: " + first + "\r\n";
  }
  const std::string message = "From: " + std::string(reply ? "carol@c.test" : "bob@b.test") +
                              "\r\nTo: alice@example.test\r\nSubject: " + d.subject +
                              "\r\nDate: Mon, 7 Dec 2026 1" + std::to_string(replies) +
                              ":00:00 +0000\r\n" +
                              (d.messageId.empty() ? "" : "Message-ID: " + d.messageId + "\r\n") +
                              headers + "\r\nHello\r\n";
  const std::vector<std::string> flags =
      seen ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
  if (client)
    (void)client->append("INBOX", flags, message);
  else
    peer.append("INBOX", message, flags);
  delivered_.push_back(std::move(d));
}

void ChangeBed::owner(const std::string& verb, const std::vector<int>& ks, bool agent) {
  // A conversation Norl does not hold (yet, or any more) has nothing to change.
  std::vector<int> held;
  std::vector<std::string> ids;
  for (const int k : ks)
    if (const std::string conversation = id(k); !conversation.empty()) {
      held.push_back(k);
      ids.push_back(conversation);
    }
  if (verb != "undo" && held.empty()) return;
  const int k = held.empty() ? 0 : held.front();
  if (agent && !agentMade_) {
    store.save(AgentRecord("a1", "Helper", AgentClient::claudeCode, AgentLevel::draft,
                           std::string(64, 'a'), false, clock));
    agentMade_ = true;
  }
  const Actor actor = agent ? Actor::agent("a1", "Helper") : Actor::user();
  ConversationPatch p;
  if (verb == "read") {
    p.read = true;
  } else if (verb == "unread") {
    p.read = false;
  } else if (verb == "archive") {
    p.archived = true;
  } else if (verb == "back") {
    p.archived = false;
  } else if (verb == "trash") {
    p.trashed = true;
  } else if (verb == "restore") {
    p.trashed = false;
  } else if (verb == "open") {
    workspace_->markOpened(id(k));
    noteOwner(k);
    return;
  } else if (verb == "undo") {
    const auto entry = workspace_->lastUndoable();
    if (!entry || !entry->target || !entry->target->starts_with("conversation:")) return;
    workspace_->undo(entry->id, actor);
    const std::string target = entry->target->substr(std::string("conversation:").size());
    for (const int c : conversations())
      if (id(c) == target) noteOwner(c);
    return;
  } else {
    ADD_FAILURE() << "no such step: " << verb;
    return;
  }
  workspace_->update(ids, p, actor);
  for (const int c : held) noteOwner(c);
}

void ChangeBed::noteOwner(int k) {
  std::lock_guard lock(faults->mutex);
  ownerChanged_.insert(k);
}

void ChangeBed::other(const std::string& verb, int k, const std::string& to) {
  auto client = peer.login();
  if (to == "work" && !workCreated_) {
    (void)client->command({IMAPArg::raw("CREATE"), IMAPClient::astring(mailbox("work"))});
    workCreated_ = true;
  }
  // Norl's copy beside the message it came from, moved on together where Norl does not follow.
  if (verb == "other-move" && to == "work" && waiting(k))
    for (auto& d : delivered_)
      if (d.conversation == k && !d.gone && (only_.empty() || d.messageId == only_))
        d.twins += std::max(0, static_cast<int>(locate(*client, k, true, &d).size()) - 1);
  std::map<std::string, std::vector<uint32_t>> where;
  for (const auto& [box, uid] : locate(*client, k)) where[box].push_back(uid);
  for (const auto& [box, uids] : where) {
    (void)client->select(mailbox(box));
    if (verb == "other-read") {
      client->uidStore(uids, "+FLAGS", {"\\Seen"});
    } else if (verb == "other-unread") {
      client->uidStore(uids, "-FLAGS", {"\\Seen"});
    } else if (verb == "other-move") {
      if (box != to) (void)client->uidMove(uids, mailbox(to));
    } else if (verb == "other-expunge") {
      client->uidStore(uids, "+FLAGS", {"\\Deleted"});
      (void)client->command({IMAPArg::raw("EXPUNGE")});
    }
  }
  if (verb == "other-expunge")
    for (auto& d : delivered_)
      if (d.conversation == k && (only_.empty() || d.messageId == only_)) d.gone = true;
  client->logout();
  std::lock_guard lock(faults->mutex);
  touched_.insert(k);
}

void ChangeBed::run(const std::string& steps) {
  size_t from = 0;
  while (from <= steps.size()) {
    size_t end = steps.find(';', from);
    if (end == std::string::npos) end = steps.size();
    step(trim(steps.substr(from, end - from)));
    from = end + 1;
  }
}

void ChangeBed::step(const std::string& text) {
  if (text.empty()) return;
  trace += text + "; ";
  if (debug) std::printf("step: %s\n", text.c_str());
  const bool arming = text.starts_with("cut") || text.starts_with("drop") ||
                      text.starts_with("slow ") || text.starts_with("late ");
  perform(text, false);
  if (!stopped_ || !text.starts_with("offline")) workspace_->waitForServerPushes();
  if (armed_ > 0 && --armed_ == 0) disarm();
  if (arming) armed_ = 1;
  std::set<int> changed;
  {
    std::lock_guard lock(faults->mutex);
    changed = std::exchange(ownerChanged_, {});
  }
  for (const int k : changed) intent_[k] = shown(k);
  if (debug) {
    std::printf("  shown:");
    for (const int k : conversations()) std::printf(" [%d %s]", k, shown(k).c_str());
    std::printf("\n");
    if (std::string_view(std::getenv("NORL_SEQUENCE_DEBUG")) == "2") {
      auto flag = [](const char* name, const std::optional<PendingFlag>& f) {
        if (f)
          std::printf(" %s=%d server=%d sent=%d since=%s", name, f->value, f->server, f->maybeSent,
                      f->since.value_or("-").c_str());
      };
      for (const auto& p : store.all<PendingMailChange>()) {
        std::printf("  pending %s", p.id.c_str());
        flag("read", p.read);
        flag("archived", p.archived);
        flag("trashed", p.trashed);
        std::printf("\n");
      }
      for (const auto& m : store.all<Message>())
        std::printf("  message %s at %s\n", m.conversationId.c_str(), m.providerMessageId.c_str());
      if (!stopped_)
        for (const int k : conversations())
          std::printf("  on the server %d: %s\n", k, onServer(k).c_str());
    }
  }
}

void ChangeBed::disarm() {
  std::string unfired;
  {
    std::lock_guard lock(faults->mutex);
    faults->cut.clear();
    faults->cuts = 0;
    faults->drop.clear();
    faults->drops = 0;
    if (faults->hook) unfired = hookStep_;
    faults->hook = nullptr;
    faults->hookSkip = 0;
    faults->hookAfter = false;
  }
  // A step meant to meet a command that never went lands after.
  if (!unfired.empty()) {
    if (debug) std::printf("  lands after: %s\n", unfired.c_str());
    performEach(unfired, false);
    workspace_->waitForServerPushes();
  }
}

void ChangeBed::performEach(const std::string& text, bool nested) {
  for (size_t from = 0; from <= text.size();) {
    size_t end = text.find(" & ", from);
    if (end == std::string::npos) end = text.size();
    perform(trim(text.substr(from, end - from)), nested);
    from = end + 3;
  }
}

void ChangeBed::perform(const std::string& text, bool nested) {
  SCOPED_TRACE("step: " + text);
  const auto w = words(text);
  const std::string& verb = w.at(0);
  auto rest = [&] { return trim(text.substr(verb.size())); };
  auto number = [&](size_t at) { return w.size() > at ? std::stoi(w[at]) : 1; };
  auto has = [&](const char* word) { return std::find(w.begin(), w.end(), word) != w.end(); };
  static const std::set<std::string> kOwner = {"read",  "unread",  "archive", "back",
                                               "trash", "restore", "open",    "undo"};
  if (verb == "new" && w.size() > 1 && w[1].find('-') != std::string::npos) {
    auto client = peer.login();
    for (const int k : conversationsIn(w[1])) deliver(k, false, has("seen"), has("noid"), &*client);
    client->logout();
  } else if (verb == "new" || verb == "reply") {
    deliver(number(1), verb == "reply", has("seen"), has("noid"));
  } else if (kOwner.count(verb)) {
    owner(verb, conversationsIn(w.size() > 1 ? w[1] : "1"));
  } else if (verb == "agent" && w.size() > 1 && kOwner.count(w[1])) {
    owner(w[1], conversationsIn(w.size() > 2 ? w[2] : "1"), true);
  } else if (verb.starts_with("other-")) {
    if (w.at(1).starts_with("<")) {
      only_ = w[1];
      other(verb, conversationOf(w[1]), w.size() > 2 ? w[2] : "");
      only_.clear();
    } else {
      other(verb, number(1), w.size() > 2 ? w[2] : "");
    }
  } else if (verb == "sync") {
    sync();
  } else if (verb == "replay") {
    if (!nested) {
      replay();
    } else {
      clock.advance(3600);
      said_ = workspace_->sendPendingChanges("acct");
    }
  } else if (verb == "restart") {
    restart();
  } else if (verb == "pass") {
    ManualLoopTimer timer(clock.now());
    SyncEngine engine(store, registry, workspace_->syncChores(), timer);
    (void)engine.syncMail("acct");
  } else if (verb == "offline") {
    if (!nested) workspace_->waitForServerPushes();
    peer.stop();
    stopped_ = true;
  } else if (verb == "online") {
    peer.start();
    stopped_ = false;
  } else if (verb == "cut" || verb == "drop") {
    const auto commands = rest().empty() ? kWrites : std::vector<std::string>{rest()};
    std::lock_guard lock(faults->mutex);
    (verb == "cut" ? faults->cut : faults->drop) = commands;
    (verb == "cut" ? faults->cuts : faults->drops) = 1;
  } else if (verb == "refuse") {
    refuse({rest()}, "NO [UNAVAILABLE] Try again later");
  } else if (verb == "deny") {
    const std::string r = rest();
    const size_t colon = r.find(':');
    refuse({trim(r.substr(0, colon))},
           colon == std::string::npos ? "NO [CANNOT] Not allowed here" : trim(r.substr(colon + 1)));
  } else if (verb == "allow") {
    refuse({}, "");
  } else if (verb == "slow" || verb == "late") {
    hooked(verb, rest());
  } else if (verb == "quit:" || verb == "kill:" || verb == "hang:") {
    ending(verb, rest());
  } else if (verb == "shown") {
    EXPECT_EQ(shown(number(1)), trim(text.substr(text.find(w[1]) + w[1].size())))
        << "steps: " << trace;
  } else if (verb == "server") {
    const std::string expected = trim(text.substr(text.find(w[1]) + w[1].size()));
    EXPECT_EQ(w[1].starts_with("<") ? onServer(w[1]) : onServer(number(1)), expected)
        << "steps: " << trace;
  } else if (verb == "waiting" || verb == "settled") {
    for (const int k : conversationsIn(w.size() > 1 ? w[1] : "1"))
      EXPECT_EQ(waiting(k), verb == "waiting") << "conversation " << k << "; steps: " << trace;
  } else if (verb == "told" || verb == "untold") {
    const auto account = *store.get<Account>("acct");
    EXPECT_EQ(told(), verb == "told") << account.statusDetail.value_or("") << "; steps: " << trace;
    // "told moved": that another device moved the message since.
    const std::string text =
        rest() == "moved" ? std::string(imap::ICloudMailProvider::kMovedElsewhere) : rest();
    if (verb == "told" && !text.empty()) {
      EXPECT_NE(account.statusDetail.value_or("").find(text), std::string::npos)
          << account.statusDetail.value_or("");
    }
  } else if (verb == "moves") {
    std::lock_guard lock(faults->mutex);
    EXPECT_EQ(std::exchange(faults->moves, 0), number(1)) << "steps: " << trace;
  } else if (verb == "unsaid") {
    EXPECT_EQ(said_, std::nullopt) << "steps: " << trace;
  } else if (verb == "activity" || verb == "unnoted") {
    const auto entries = store.all<ActivityEntry>();
    ASSERT_FALSE(entries.empty()) << "steps: " << trace;
    const std::string& summary = entries.back().summary;
    if (verb == "activity")
      EXPECT_NE(summary.find(rest()), std::string::npos) << summary << "; steps: " << trace;
    else
      EXPECT_FALSE(summary.ends_with(Workspace::kWaitingNote)) << summary << "; steps: " << trace;
  } else if (verb == "met") {
    EXPECT_TRUE(hookFired_) << "the step was made while the command went; steps: " << trace;
  } else if (verb == "recorded") {
    const std::string conversation = id(number(1));
    const auto messages = store.children<Message>(conversation);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(imap::IMAPLocation::parse(messages.at(0).providerMessageId).mailbox, mailbox(w.at(2)))
        << "steps: " << trace;
  } else if (verb == "connected") {
    // "connected K: before, after"
    const std::string subject = "Topic " + std::to_string(std::stoi(w.at(1)));
    std::string seen;
    {
      std::lock_guard lock(faults->mutex);
      for (const auto& subjects : std::exchange(connected_, {}))
        seen +=
            std::string(seen.empty() ? "" : ", ") + (subjects.count(subject) ? "after" : "before");
    }
    EXPECT_EQ(seen, trim(text.substr(text.find(':') + 1))) << "steps: " << trace;
  } else if (verb == "mapped") {
    const std::string conversation = id(number(1));
    const auto messages = store.children<Message>(conversation);
    ASSERT_FALSE(messages.empty()) << "steps: " << trace;
    auto map = imap::InboxMap::fromText(store.value("imap.inbox:acct").value_or("{}"));
    map.assign(static_cast<uint32_t>(std::stoul(w.at(2))), messages.at(0).id);
    store.setValue(map.text(), "imap.inbox:acct");
  } else if (verb == "counts") {
    EXPECT_EQ(counts(), rest()) << "steps: " << trace;
  } else if (verb == "messages") {
    EXPECT_EQ(store.all<Message>().size(), static_cast<size_t>(number(1))) << "steps: " << trace;
  } else if (verb == "end") {
    end(rest());
  } else {
    ADD_FAILURE() << "no such step: " << text;
  }
}

void ChangeBed::hooked(const std::string& when, const std::string& rest) {
  const size_t colon = rest.find(':');
  std::string command = trim(rest.substr(0, colon));
  const std::string inner = trim(rest.substr(colon + 1));
  int skip = 0;
  if (const size_t hash = command.find('#'); hash != std::string::npos) {
    skip = std::stoi(command.substr(hash + 1));
    command = command.substr(0, hash);
  }
  hookStep_ = inner;
  hookFired_ = false;
  std::lock_guard lock(faults->mutex);
  faults->hookOn = command;
  faults->hookSkip = skip;
  faults->hookAfter = when == "late";
  // On a thread of its own, as the window's or another device's would be: the thread that sends
  // the command waits at it meanwhile.
  faults->hook = [this, inner] {
    hookFired_ = true;
    if (debug) std::printf("  meets: %s\n", inner.c_str());
    std::async(std::launch::async, [&] { performEach(inner, true); }).get();
  };
}

void ChangeBed::ending(const std::string& how, const std::string& inner) {
  workspace_->waitForServerPushes();
  if (how == "kill:") {
    cut(kWrites, 1);
    perform(inner, false);
    workspace_->waitForServerPushes();
    cut({}, 0);
    startAgain();
    return;
  }
  std::promise<void> held;
  auto heard = held.get_future();
  {
    std::lock_guard lock(faults->mutex);
    if (how == "hang:") {
      faults->unanswered = kWrites;
      faults->onHung = [&held] { held.set_value(); };
    } else {
      faults->hold = kWrites;
      faults->holds = 1;
      faults->onHeld = [&held] { held.set_value(); };
    }
  }
  workspace_->quitPushGrace = std::chrono::milliseconds(0);
  // The step on a thread of its own, as the window's or a sync pass's: a replay waits at the
  // command that is never answered until the quit ends it.
  Workspace* quitting = workspace_.get();
  std::thread making([this, &inner] { perform(inner, false); });
  // The quit comes once the server holds the command; a change that sends nothing leaves the
  // pushes idle instead.
  std::atomic<bool> idle{false};
  std::thread watch([&idle, &making, quitting] {
    making.join();
    quitting->waitForServerPushes();
    idle = true;
  });
  while (!idle && heard.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  hookFired_ = heard.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // The quit as the program makes it: the pushes end, then whoever pushed returns. On a thread of
  // its own: the limit only keeps a hung quit from holding the run.
  std::promise<void> quitDone;
  std::thread quit([&] {
    quitting->endServerPushes();
    watch.join();
    quitDone.set_value();
  });
  EXPECT_EQ(quitDone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the quit waited on the server; steps: " << trace;
  quit.join();
  {
    std::lock_guard lock(faults->mutex);
    faults->hold.clear();
    faults->holds = 0;
    faults->onHeld = nullptr;
    faults->unanswered.clear();
    faults->onHung = nullptr;
  }
  startAgain();
}

void ChangeBed::end(const std::string& expected) {
  if (debug) std::printf("settle\n");
  SCOPED_TRACE("steps: " + trace);
  if (stopped_) peer.start();
  stopped_ = false;
  {
    std::lock_guard lock(faults->mutex);
    faults->commands.clear();
    faults->refuseIf = nullptr;
    faults->unanswered.clear();
  }
  disarm();
  armed_ = 0;
  workspace_->waitForServerPushes();
  for (int round = 0; round < 6 && !store.all<PendingMailChange>().empty(); ++round) replay();
  EXPECT_TRUE(store.all<PendingMailChange>().empty()) << "every change sent";
  // Expected ends: "K PLACE READ" or "PLACE READ" (of conversation 1), joined with ",".
  std::map<int, std::string> ends;
  for (size_t from = 0; from < expected.size();) {
    size_t to = expected.find(',', from);
    if (to == std::string::npos) to = expected.size();
    const auto w = words(expected.substr(from, to - from));
    if (w.size() == 3) ends[std::stoi(w[0])] = w[1] + " " + w[2];
    if (w.size() == 2) ends[1] = w[0] + " " + w[1];
    from = to + 1;
  }
  auto shownOf = [](const std::string& server) {
    return server.starts_with("work ") ? "archive" + server.substr(4) : server;
  };
  for (const auto& [k, server] : ends) {
    EXPECT_EQ(onServer(k), server) << "conversation " << k << " before the sync";
    EXPECT_EQ(shown(k), shownOf(server)) << "conversation " << k << " before the sync";
  }
  sync();
  // Mail another device filed out of the inbox before a sync saw it is not Norl's to show: Norl
  // follows the inbox.
  std::set<int> unseen;
  for (const int k : conversations())
    if (id(k).empty() && !onServer(k).starts_with("inbox")) unseen.insert(k);
  size_t present = 0;
  for (const auto& d : delivered_) present += d.gone || unseen.count(d.conversation) ? 0 : 1;
  // A message another device expunged is, to Norl, one moved where it does not follow.
  std::set<std::string> expunged;
  for (const int k : conversations()) {
    bool gone = true;
    for (const auto& d : delivered_) gone = gone && (d.conversation != k || d.gone);
    if (gone) expunged.insert(id(k));
  }
  size_t stored = 0;
  for (const auto& m : store.all<Message>()) stored += expunged.count(m.conversationId) ? 0 : 1;
  EXPECT_EQ(stored, present) << "no message stored twice or lost";
  for (const int k : conversations()) {
    SCOPED_TRACE("conversation " + std::to_string(k));
    size_t messages = 0;
    for (const auto& d : delivered_) messages += d.conversation == k && !d.gone ? 1 : 0;
    if (unseen.count(k)) continue;
    std::string server = onServer(k);
    int twins = 0;
    for (const auto& d : delivered_) twins += d.conversation == k && !d.gone ? d.twins : 0;
    if (twins > 0) {
      EXPECT_EQ(static_cast<size_t>(std::count(server.begin(), server.end(), ',')) + 1,
                messages + static_cast<size_t>(twins))
          << "Norl's copies left beside their messages only: " << server;
      if (!repair_) continue;
      // Taken out, so a run goes on from one state.
      auto client = peer.login();
      for (auto& d : delivered_) {
        if (d.conversation != k || d.gone || d.twins == 0) continue;
        const auto found = locate(*client, k, true, &d);
        for (size_t i = 1; i < found.size(); ++i) {
          (void)client->select(mailbox(found[i].first));
          client->uidStore({found[i].second}, "+FLAGS.SILENT", {"\\Deleted"});
          (void)client->command("UID EXPUNGE " + std::to_string(found[i].second));
        }
        d.twins = 0;
      }
      client->logout();
      server = onServer(k);
    }
    if (messages == 0) {
      EXPECT_EQ(server, "");
      const std::string seen = shown(k);
      EXPECT_TRUE(seen == "nowhere" || seen.starts_with("archive ")) << seen;
      continue;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(server.begin(), server.end(), ',')) + 1, messages)
        << "one copy of each message: " << server;
    if (ends.count(k)) {
      EXPECT_EQ(server, ends[k]);
      EXPECT_EQ(shown(k), shownOf(ends[k]));
    }
    if (messages > 1) continue;
    const std::string place = server.substr(0, server.find(' '));
    if (!touched_.count(k) || place == "inbox") {
      EXPECT_EQ(shown(k), shownOf(server)) << "Norl and the server agree";
    } else {
      // The sync reads the flags of the inbox only, and of Archive and the trash only whether the
      // messages Norl recorded there are still there: another device's read or unread of a
      // message out of the inbox is not seen, and one it moved to a mailbox of the owner's own
      // shows as archived. The place agrees; the message is put where and as Norl shows it, so
      // a run goes on from one state.
      const std::string seen = place == "work" ? "archive" : place;
      EXPECT_EQ(shown(k).substr(0, seen.size()), seen) << "Norl and the server agree";
      if (repair_ && shown(k) != server) {
        auto client = peer.login();
        auto found = locate(*client, k);
        if (place == "work") {
          (void)client->select(mailbox("work"));
          std::vector<uint32_t> uids;
          for (const auto& [box, uid] : found) uids.push_back(uid);
          (void)client->uidMove(uids, mailbox("archive"));
          found = locate(*client, k);
        }
        std::vector<uint32_t> uids;
        for (const auto& [box, uid] : found) uids.push_back(uid);
        (void)client->select(mailbox(found.at(0).first));
        client->uidStore(uids, shown(k).ends_with(" unread") ? "-FLAGS" : "+FLAGS", {"\\Seen"});
        client->logout();
      }
    }
    if (!touched_.count(k) && intent_.count(k)) {
      EXPECT_EQ(server, intent_[k]) << "the owner's last change";
    }
  }
  touched_.clear();
  intent_.clear();
  trace.clear();
}

}  // namespace norl::test
