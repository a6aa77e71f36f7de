/*
 * Answers Gmail API requests from threads, labels and a change log held in memory. A request
 * passes through handle, which runs the test's hooks outside the lock, and then answer, which does
 * the work under it. Changes made by tests and by requests share the same helpers: each takes a
 * new history id from bump and adds a record to the log, which history reads then serve. Tests can
 * script history pages instead, and can set faults that strike before a request is carried out or
 * after it has taken effect.
 */
#include "providers/google/support/FakeGmail.h"

#include <algorithm>
#include <utility>

#include "core/util/Json.h"
#include "core/util/Text.h"
#include "providers/mime/Base64.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MessageBuilder.h"

namespace norl::testing {

using namespace norl::google;

namespace {

constexpr std::string_view kBase = "/gmail/v1/users/me";

// One message with the label is enough for the whole thread to count. A thread without a message
// list carries no label.
bool carries(const GmailThread& t, std::string_view label) {
  if (!t.messages) return false;
  for (const auto& m : *t.messages)
    if (m.labelIds && std::find(m.labelIds->begin(), m.labelIds->end(), label) != m.labelIds->end())
      return true;
  return false;
}

// Gmail's headers-only form: the payload keeps its type and headers, no bodies, no parts; the
// minimal form has no payload at all.
GmailThread inFormat(GmailThread t, const std::optional<std::string>& format) {
  // The thread is a copy, so stripping it leaves the stored one whole. Any format other than
  // "full" or "minimal", a missing one included, gets the headers-only form.
  if (format == "full" || !t.messages) return t;
  for (auto& m : *t.messages) {
    if (format == "minimal") {
      m.payload.reset();
    } else if (m.payload) {
      m.payload->parts.reset();
      m.payload->body.reset();
    }
  }
  return t;
}

GmailMessageRef refOf(const GmailMessage& m) {
  return {m.id, m.threadId, m.labelIds};
}

// The offset a page token of this fake stands for (its letter, then the offset); none for a
// token it never hands out, which Gmail refuses.
std::optional<size_t> pageOffset(const FakeRequest& r, char letter) {
  // The letter keeps the lists apart: "p100" continues a thread list, but a history read refuses
  // it, as its tokens start with "a" or "h". No token at all means offset 0.
  const auto token = r.param("pageToken");
  if (!token) return 0;
  if (token->size() < 2 || token->front() != letter ||
      token->find_first_not_of("0123456789", 1) != std::string::npos)
    return std::nullopt;
  return std::stoul(token->substr(1));
}

FakeResponse badPageToken() {
  return FakeResponse::json(
      R"({"error":{"code":400,"message":"Invalid pageToken","status":"INVALID_ARGUMENT"}})", 400);
}

FakeResponse notFound() {
  return FakeResponse::json(R"({"error":{"code":404,"message":"Requested entity was not found."}})",
                            404);
}

}  // namespace

FakeGmail::FakeGmail(std::shared_ptr<QuotaThrottle> units) : units_(std::move(units)) {
  labels = {
      {"INBOX", "INBOX", "system"},   {"SENT", "SENT", "system"},     {"TRASH", "TRASH", "system"},
      {"SPAM", "SPAM", "system"},     {"UNREAD", "UNREAD", "system"}, {"DRAFT", "DRAFT", "system"},
      {"Label_1", "Clients", "user"},
  };
  server.setHandler([this](const FakeRequest& r) { return handle(r); });
}

std::vector<FakeGmail::Call> FakeGmail::calls() const {
  std::lock_guard lock(mutex);
  return calls_;
}

std::vector<std::string> FakeGmail::callLines() const {
  std::vector<std::string> out;
  // The lock is taken inside calls(), which returns a copy, so it is not taken here as well.
  for (const auto& c : calls()) out.push_back(c.method + " " + c.path);
  return out;
}

void FakeGmail::clearCalls() {
  std::lock_guard lock(mutex);
  calls_.clear();
}

GmailThread& FakeGmail::add(GmailThread t) {
  std::lock_guard lock(mutex);
  // The thread goes to the end of the list with no new history id and no log record, so a history
  // read does not report it. Use deliver for mail that has to show up as a change.
  threads.push_back(std::move(t));
  return threads.back();
}

// Takes no lock, so the caller must hold it or be sure that no request is running. Null when no
// thread has the id.
GmailThread* FakeGmail::find(const std::string& threadId) {
  for (auto& t : threads)
    if (t.id == threadId) return &t;
  return nullptr;
}

std::string FakeGmail::bump() {
  // The id is a decimal string, so "41" becomes "42". The caller must hold the lock.
  historyId = std::to_string(std::stoull(historyId) + 1);
  return historyId;
}

void FakeGmail::deliver(GmailMessage message) {
  std::lock_guard lock(mutex);
  // The record copies the ids and labels before the message is moved into its thread, and the
  // thread id is saved below for the same reason. A message for a known thread joins it in place,
  // while a new thread goes to the front and is listed first.
  GmailHistoryRecord record{bump(), std::vector{GmailHistoryMessage{refOf(message)}}, {}, {}, {}};
  message.historyId = record.id;
  const std::string threadId = message.threadId;
  if (GmailThread* t = find(threadId))
    t->messages->push_back(std::move(message));
  else
    threads.insert(threads.begin(), thread(threadId, {std::move(message)}));
  log.push_back(std::move(record));
}

// Applies a label change to one thread and logs only what really changed. The caller holds the
// lock, the thread must have its message list, and each message it touches its labels. Adding
// TRASH to two messages of which one already has it logs just the other. A null `only` means all
// messages of the thread.
void FakeGmail::relabelLocked(GmailThread& t, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove,
                              const std::vector<std::string>* only) {
  // The history id goes up even when no label changes in the end. In that case no record is
  // logged, so the ids in the log can have gaps.
  GmailHistoryRecord record{
      bump(), {}, {}, std::vector<GmailHistoryLabel>{}, std::vector<GmailHistoryLabel>{}};
  for (auto& m : *t.messages) {
    if (only && std::find(only->begin(), only->end(), m.id) == only->end()) continue;
    auto& ls = *m.labelIds;
    std::vector<std::string> added, removed;
    // Removal comes before adding, so a label named in both lists ends up on the message.
    for (const auto& id : remove)
      if (std::erase(ls, id)) removed.push_back(id);
    for (const auto& id : add)
      if (std::find(ls.begin(), ls.end(), id) == ls.end()) {
        ls.push_back(id);
        added.push_back(id);
      }
    if (!added.empty()) record.labelsAdded->push_back({refOf(m), added});
    if (!removed.empty()) record.labelsRemoved->push_back({refOf(m), removed});
    if (!added.empty() || !removed.empty()) m.historyId = record.id;
  }
  if (!record.labelsAdded->empty() || !record.labelsRemoved->empty()) log.push_back(record);
}

std::optional<FakeResponse> FakeGmail::unknownLabel(const GmailModifyBody& body) const {
  // As Gmail: a user label's id must name a label that exists.
  for (const auto* list : {&body.addLabelIds, &body.removeLabelIds})
    for (const auto& id : *list) {
      // Other ids pass unchecked, so a system label need not be in the list. With the labels set
      // in the constructor, "Label_1" is accepted and "Label_9" is refused with a 400.
      if (!id.starts_with("Label_")) continue;
      if (std::none_of(labels.begin(), labels.end(),
                       [&](const GmailLabel& l) { return l.id == id; }))
        return FakeResponse::json(R"({"error":{"code":400,"message":"Invalid label: )" + id +
                                      R"(","status":"INVALID_ARGUMENT"}})",
                                  400);
    }
  return std::nullopt;
}

// The pointer leads into the stored thread, so it is used under the lock and before messages are
// added or erased. Every stored thread must have its message list set.
GmailMessage* FakeGmail::findMessage(const std::string& messageId) {
  for (auto& t : threads)
    for (auto& m : *t.messages)
      if (m.id == messageId) return &m;
  return nullptr;
}

void FakeGmail::relabel(const std::string& threadId, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) {
  std::lock_guard lock(mutex);
  // The thread must exist, as the result of find is used unchecked.
  relabelLocked(*find(threadId), add, remove);
}

void FakeGmail::relabelMessages(const std::string& threadId,
                                const std::vector<std::string>& messageIds,
                                const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
  std::lock_guard lock(mutex);
  relabelLocked(*find(threadId), add, remove, &messageIds);
}

void FakeGmail::deleteForever(const std::string& messageId) {
  std::lock_guard lock(mutex);
  for (auto t = threads.begin(); t != threads.end(); ++t)
    for (auto m = t->messages->begin(); m != t->messages->end(); ++m)
      if (m->id == messageId) {
        // The record is made first because it reads the message that is erased next. After the
        // erase the iterators of both loops may no longer be valid, so the method returns at once.
        // A thread that loses its last message goes too, and an unknown id changes nothing.
        log.push_back({bump(), {}, std::vector{GmailHistoryMessage{refOf(*m)}}, {}, {}});
        t->messages->erase(m);
        if (t->messages->empty()) threads.erase(t);
        return;
      }
}

void FakeGmail::expireHistory() {
  std::lock_guard lock(mutex);
  // If the current id is 50, a read from 49 is now answered 404, while one from 50 still works and
  // lists only later changes.
  historyFloor = std::stoull(historyId);
  log.clear();
}

std::optional<FakeResponse> FakeGmail::keptHistory(const FakeRequest& r) {
  const auto start = r.param("startHistoryId");
  // The digits are checked before the conversion, since stoull throws on text that does not start
  // with a number. A start older than the floor gets the same 404 as a malformed one.
  if (!start || start->empty() || start->find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(*start) < historyFloor)
    return notFound();
  const uint64_t since = std::stoull(*start);
  const auto types = r.params("historyTypes");
  auto wanted = [&](std::string_view type) {
    return types.empty() || std::find(types.begin(), types.end(), type) != types.end();
  };
  // Only the kinds asked for go out; a record left with none is not listed.
  std::vector<GmailHistoryRecord> records;
  for (const auto& record : log) {
    if (std::stoull(record.id) <= since) continue;
    GmailHistoryRecord out{record.id, {}, {}, {}, {}};
    if (wanted("messageAdded")) out.messagesAdded = record.messagesAdded;
    if (wanted("messageDeleted")) out.messagesDeleted = record.messagesDeleted;
    // A label change is logged with both lists set, though one may be empty. The empty one must be
    // left out here, or a read for labelAdded alone would list records that only removed labels.
    if (wanted("labelAdded") && record.labelsAdded && !record.labelsAdded->empty())
      out.labelsAdded = record.labelsAdded;
    if (wanted("labelRemoved") && record.labelsRemoved && !record.labelsRemoved->empty())
      out.labelsRemoved = record.labelsRemoved;
    if (out.messagesAdded || out.messagesDeleted || out.labelsAdded || out.labelsRemoved)
      records.push_back(std::move(out));
  }
  // The offset counts records after filtering, so the paging of one read depends on its start id
  // and types staying the same. With 250 records and a count of 100, the pages hand out "a100" and
  // "a200", and the last one holds 50.
  const auto offset = pageOffset(r, 'a');
  if (!offset) return badPageToken();
  const size_t from = *offset;
  const size_t count = std::stoul(r.param("maxResults").value_or("100"));
  GmailHistoryList page;
  page.historyId = historyId;
  if (from < records.size())
    page.history = std::vector<GmailHistoryRecord>(
        records.begin() + static_cast<std::ptrdiff_t>(from),
        records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + count)));
  if (from + count < records.size())
    page.nextPageToken = "a" + std::to_string(from + count);
  else if (emptyLastPageToken)
    page.nextPageToken = "";
  return FakeResponse::json(encodeJson(page));
}

GmailMessage FakeGmail::message(const std::string& id, const std::string& threadId,
                                std::vector<std::string> labelIds, const std::string& from,
                                const std::string& subject, int64_t internalMs,
                                std::optional<GmailPart> body) {
  GmailMessage m;
  m.id = id;
  m.threadId = threadId;
  m.labelIds = std::move(labelIds);
  m.snippet = "About " + subject + " &amp; more";
  m.internalDate = std::to_string(internalMs);
  GmailPart payload = body ? *body : GmailPart{};
  if (!payload.mimeType) payload.mimeType = "text/plain";
  payload.partId = "";
  std::vector<GmailHeader> headers{{"From", from},
                                   {"To", "me@example.org"},
                                   {"Subject", subject},
                                   {"Message-ID", "<" + id + "@mail.example>"}};
  // Headers of the given body come after the four standard ones and do not replace them, so a
  // second Subject would leave both in the list.
  if (payload.headers)
    headers.insert(headers.end(), payload.headers->begin(), payload.headers->end());
  payload.headers = headers;
  m.payload = payload;
  return m;
}

GmailThread FakeGmail::thread(const std::string& id, std::vector<GmailMessage> messages) {
  GmailThread t;
  t.id = id;
  t.historyId = "1";
  t.messages = std::move(messages);
  return t;
}

GmailPart FakeGmail::textPart(const std::string& partId, const std::string& text) {
  GmailPart p;
  p.partId = partId;
  p.mimeType = "text/plain";
  p.headers = std::vector<GmailHeader>{{"Content-Type", "text/plain; charset=UTF-8"}};
  // The size is that of the text before encoding: "hello" gives 5, though its base64url data is
  // longer.
  p.body =
      GmailBody{std::nullopt, static_cast<int64_t>(text.size()), mime::Base64::urlEncode(text)};
  return p;
}

std::optional<FakeResponse> FakeGmail::handle(const FakeRequest& r) {
  std::function<void(const std::string&, const std::string&)> arriving;
  {
    // The hook is copied under the lock and called without it, so it may itself call deliver or
    // relabel, which take the lock. The same goes for onAnswered below.
    std::lock_guard lock(mutex);
    arriving = onArrival;
  }
  if (arriving && r.path.rfind(kBase, 0) == 0) arriving(r.method, r.path.substr(kBase.size()));
  auto out = answer(r);
  std::function<void(const std::string&)> answered;
  {
    std::lock_guard lock(mutex);
    answered = onAnswered;
  }
  if (answered && r.path.rfind(kBase, 0) == 0) answered(r.path.substr(kBase.size()));
  // The request has been carried out by now and only its answer is lost, so a client that repeats
  // it acts on a mailbox that has already changed. Reads and failed writes do not use up the
  // count.
  if (out && !out->drop && out->status >= 200 && out->status <= 299 && r.method == "POST") {
    std::lock_guard lock(mutex);
    if (cutWrites > 0) {
      --cutWrites;
      return FakeResponse::dropped();
    }
  }
  return out;
}

std::optional<FakeResponse> FakeGmail::answer(const FakeRequest& r) {
  std::lock_guard lock(mutex);
  if (r.path.rfind(kBase, 0) != 0) return std::nullopt;
  const std::string path = r.path.substr(kBase.size());
  // Each call records the units spent since the request before it: if the total went from 10 to
  // 15, this one is charged 5. Without a throttle the figure is 0.
  const int used = units_ ? units_->used() : 0;
  calls_.push_back({r.method, path, used - lastUsed_});
  lastUsed_ = used;
  // Unlike the hooks in handle, this one runs with the lock held.
  if (onRequest) onRequest(path);
  // The call is already recorded, so a dropped attempt still appears in calls(). It is not counted
  // in served_.
  if (drops > 0) {
    --drops;
    return FakeResponse::dropped();
  }
  // Refused requests count as well: with unavailableEvery at 3, requests 3, 6 and 9 get the 503.
  ++served_;
  if (unavailable > 0 || (unavailableEvery > 0 && served_ % unavailableEvery == 0)) {
    if (unavailable > 0) --unavailable;
    return FakeResponse::json(
        R"({"error":{"code":503,"message":"The service is currently unavailable.",)"
        R"("status":"UNAVAILABLE"}})",
        503);
  }
  const auto seg = pathSegments(std::string_view(r.rawPath).substr(kBase.size()));
  auto ok = [](const auto& record) { return FakeResponse::json(encodeJson(record)); };

  if (r.method == "GET" && path == "/profile") return ok(GmailProfile{email, historyId});

  if (path == "/labels") {
    if (r.method == "GET") return ok(GmailLabelList{labels});
    auto label = decodeJson<GmailLabel>(r.body);
    // As Gmail: a name that is taken, in any letter case, is refused.
    for (const auto& have : labels)
      if (text::foldCase(have.name) == text::foldCase(label.name))
        return FakeResponse::json(
            R"({"error":{"code":409,"message":"Label name exists or conflicts",)"
            R"("status":"ALREADY_EXISTS"}})",
            409);
    label.id = "Label_n" + std::to_string(++created_);
    label.type = "user";
    labels.push_back(label);
    // The label is stored before the connection drops, so creating it again meets the 409 above.
    // The exchange resets the flag, which makes this happen once.
    if (std::exchange(dropLabelCreate, false)) return FakeResponse::dropped();
    return ok(label);
  }

  if (r.method == "GET" && path == "/threads") {
    const std::string label = r.param("labelIds").value_or("");
    std::vector<std::string> ids;
    // The matching ids are collected first so that a page token counts matching threads and not
    // stored ones.
    for (const auto& t : threads)
      if (carries(t, label)) ids.push_back(t.id);
    const auto offset = pageOffset(r, 'p');
    if (!offset) return badPageToken();
    const size_t from = *offset;
    const size_t count = std::stoul(r.param("maxResults").value_or("100"));
    GmailThreadList page;
    page.threads = std::vector<GmailThreadRef>{};
    for (size_t i = from; i < ids.size() && i < from + count; ++i)
      page.threads->push_back({ids[i], std::nullopt});
    if (from + count < ids.size())
      page.nextPageToken = "p" + std::to_string(from + count);
    else if (emptyLastPageToken)
      page.nextPageToken = "";
    return ok(page);
  }

  if (r.method == "GET" && path == "/history") {
    // Scripted pages take over as soon as there are any, and the log is then not consulted. In
    // that mode the start id must equal historyStart exactly.
    if (history.empty()) return keptHistory(r);
    if (r.param("startHistoryId") != historyStart) return notFound();
    const auto offset = pageOffset(r, 'h');
    if (!offset) return badPageToken();
    // Here the number is the index of a scripted page and not a record offset: "h1" asks for the
    // second page.
    const size_t page = *offset;
    if (historyGoneAtPage == page || page >= history.size()) return notFound();
    GmailHistoryList out = history[page];
    if (page + 1 < history.size())
      out.nextPageToken = "h" + std::to_string(page + 1);
    else if (emptyLastPageToken)
      out.nextPageToken = "";
    return ok(out);
  }

  if (seg.size() >= 2 && seg[0] == "threads") {
    // These faults are tied to the thread id and come before the lookup, so they hit reads and
    // changes alike, even for a thread that is not stored.
    if (gone.contains(seg[1])) return notFound();
    if (failing.contains(seg[1]))
      return FakeResponse::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500);
    GmailThread* t = find(seg[1]);
    if (!t) return notFound();
    if (r.method == "GET" && seg.size() == 2) return ok(inFormat(*t, r.param("format")));
    if (r.method == "POST" && seg.size() == 3 && seg[2] == "modify") {
      const auto body = decodeJson<GmailModifyBody>(r.body);
      if (auto refused = unknownLabel(body)) return refused;
      relabelLocked(*t, body.addLabelIds, body.removeLabelIds);
      return ok(*t);
    }
    if (r.method == "POST" && seg.size() == 3 && (seg[2] == "trash" || seg[2] == "untrash")) {
      if (seg[2] == "trash")
        relabelLocked(*t, {"TRASH"}, {});
      else
        relabelLocked(*t, {}, {"TRASH"});
      return ok(*t);
    }
    return std::nullopt;
  }

  if (r.method == "POST" && path == "/messages/batchModify") {
    const auto body = decodeJson<GmailModifyBody>(r.body);
    if (auto refused = unknownLabel(body)) return refused;
    const auto ids = body.ids.value_or(std::vector<std::string>{});
    // As Gmail: every id must name a message.
    for (const auto& id : ids)
      if (!findMessage(id)) return notFound();
    // Each thread takes a history id, whether or not it holds one of the messages. With three
    // threads and a match only in the second, the id goes from 10 to 13 and the log gains one
    // record, numbered 12.
    for (auto& t : threads) relabelLocked(t, body.addLabelIds, body.removeLabelIds, &ids);
    return FakeResponse::json("");
  }
  if (r.method == "POST" && seg.size() == 3 && seg[0] == "messages" &&
      (seg[2] == "trash" || seg[2] == "untrash")) {
    // The pointer stays good for the answer below, because relabelling edits the labels in place
    // and moves no message.
    GmailMessage* m = findMessage(seg[1]);
    if (!m) return notFound();
    const std::vector<std::string> one{seg[1]};
    for (auto& t : threads)
      if (seg[2] == "trash")
        relabelLocked(t, {"TRASH"}, {}, &one);
      else
        relabelLocked(t, {}, {"TRASH"}, &one);
    return ok(*m);
  }

  if (r.method == "POST" && path == "/messages/send") {
    // Nothing is recorded or stored in this case, whereas failAfterSend further down reports an
    // error for a message that did go out.
    if (dropSend) return FakeResponse::dropped();
    const auto body = decodeJson<GmailSendBody>(r.body);
    const auto raw = mime::Base64::urlDecode(body.raw);
    sentRaw.push_back(raw.value_or("<not base64url>"));
    sentThreads.push_back(body.threadId.value_or(""));
    // A canned answer leaves the raw message in sentRaw but puts nothing into a thread or the log.
    if (sendAnswer) return FakeResponse::json(*sendAnswer);
    const std::string id = "sent" + std::to_string(sentRaw.size());
    const mime::MIMEPart parsed = mime::MIMEParser::parse(sentRaw.back());
    // As Gmail: the thread asked for holds the message only when the subjects match; otherwise
    // it starts a thread of its own.
    std::string threadId = body.threadId.value_or("");
    // Only the thread's first message is compared, by normalized subject, and the check is skipped
    // when that message has no headers. An id that names no thread is kept, and a new thread is
    // created under it.
    if (GmailThread* asked = threadId.empty() ? nullptr : find(threadId)) {
      auto subjectOf = [](const std::vector<GmailHeader>& headers) {
        for (const auto& h : headers)
          if (h.name == "Subject") return mime::MessageBuilder::normalizedSubject(h.value);
        return std::string();
      };
      std::vector<GmailHeader> sentHeaders;
      for (const auto& f : parsed.headers.fields) sentHeaders.push_back({f.name, f.value});
      const auto& first = asked->messages->front();
      if (first.payload && first.payload->headers &&
          subjectOf(*first.payload->headers) != subjectOf(sentHeaders))
        threadId.clear();
    }
    if (threadId.empty()) threadId = "tnew" + std::to_string(sentRaw.size());
    GmailMessage m;
    m.id = id;
    m.threadId = threadId;
    m.labelIds = std::vector<std::string>{"SENT"};
    GmailPart payload;
    payload.mimeType = parsed.contentType;
    payload.headers = std::vector<GmailHeader>{};
    for (const auto& f : parsed.headers.fields) payload.headers->push_back({f.name, f.value});
    m.payload = payload;
    log.push_back({bump(), std::vector{GmailHistoryMessage{refOf(m)}}, {}, {}, {}});
    if (GmailThread* t = find(threadId))
      t->messages->push_back(m);
    else
      threads.insert(threads.begin(), thread(threadId, {m}));
    if (failAfterSend)
      return FakeResponse::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500);
    return ok(GmailSent{id, threadId, std::vector<std::string>{"SENT"}});
  }

  if (r.method == "GET" && path == "/messages") {
    GmailMessageList list;
    const std::string q = r.param("q").value_or("");
    static constexpr std::string_view kSentById = "in:sent rfc822msgid:";
    // A scripted result for the exact query wins. Otherwise "in:sent rfc822msgid:a@b" looks for
    // the Message-ID "<a@b>" among messages labelled SENT, and if several match, the last one
    // found is returned.
    if (auto it = searches.find(q); it != searches.end()) {
      list.messages = it->second;
    } else if (q.starts_with(kSentById)) {
      // The sent mail searched by Message-ID, as Gmail does.
      const std::string wanted = "<" + q.substr(kSentById.size()) + ">";
      for (const auto& t : threads)
        for (const auto& m : *t.messages)
          if (m.labelIds && std::count(m.labelIds->begin(), m.labelIds->end(), "SENT") &&
              m.payload && m.payload->headers)
            for (const auto& h : *m.payload->headers)
              if (text::iequalsAscii(h.name, "Message-ID") && h.value == wanted)
                list.messages = std::vector<GmailMessageRef>{{m.id, m.threadId}};
    }
    return ok(list);
  }

  if (r.method == "GET" && seg.size() == 4 && seg[0] == "messages" && seg[2] == "attachments") {
    // Attachments are found by their own id alone, so the message id in the path is not checked.
    if (auto it = attachments.find(seg[3]); it != attachments.end()) return ok(it->second);
    return notFound();
  }

  if (r.method == "GET" && seg.size() == 2 && seg[0] == "messages") {
    if (failReadBack && r.param("format") == "metadata")
      return FakeResponse::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500);
    for (const auto& t : threads)
      for (const auto& m : *t.messages)
        if (m.id == seg[1]) {
          // Any other format gets the metadata form: no body, no parts, and only the headers the
          // request names, matched with their exact letter case. A request that names none gets an
          // empty header list.
          if (r.param("format") == "full") return ok(m);
          GmailMessage meta = m;
          if (meta.payload) {
            meta.payload->parts.reset();
            meta.payload->body.reset();
            std::vector<GmailHeader> kept;
            for (const auto& h : *meta.payload->headers)
              for (const auto& want : r.params("metadataHeaders"))
                if (want == h.name) kept.push_back(h);
            meta.payload->headers = kept;
          }
          return ok(meta);
        }
    return notFound();
  }
  return std::nullopt;
}

}  // namespace norl::testing
