#include "providers/google/support/FakeGmail.h"

#include <algorithm>

#include "core/util/Json.h"
#include "providers/mime/Base64.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MessageBuilder.h"

namespace norl::testing {

using namespace norl::google;

namespace {

constexpr std::string_view kBase = "/gmail/v1/users/me";

bool carries(const GmailThread& t, std::string_view label) {
  if (!t.messages) return false;
  for (const auto& m : *t.messages)
    if (m.labelIds && std::find(m.labelIds->begin(), m.labelIds->end(), label) != m.labelIds->end())
      return true;
  return false;
}

// Gmail's headers-only form: the payload keeps its type and headers, no bodies, no parts.
GmailThread metadataOnly(GmailThread t) {
  if (t.messages)
    for (auto& m : *t.messages)
      if (m.payload) {
        m.payload->parts.reset();
        m.payload->body.reset();
      }
  return t;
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
  for (const auto& c : calls()) out.push_back(c.method + " " + c.path);
  return out;
}

void FakeGmail::clearCalls() {
  std::lock_guard lock(mutex);
  calls_.clear();
}

GmailThread& FakeGmail::add(GmailThread t) {
  std::lock_guard lock(mutex);
  threads.push_back(std::move(t));
  return threads.back();
}

GmailThread* FakeGmail::find(const std::string& threadId) {
  for (auto& t : threads)
    if (t.id == threadId) return &t;
  return nullptr;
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
  p.body =
      GmailBody{std::nullopt, static_cast<int64_t>(text.size()), mime::Base64::urlEncode(text)};
  return p;
}

std::optional<FakeResponse> FakeGmail::handle(const FakeRequest& r) {
  std::lock_guard lock(mutex);
  if (r.path.rfind(kBase, 0) != 0) return std::nullopt;
  const std::string path = r.path.substr(kBase.size());
  const int used = units_ ? units_->used() : 0;
  calls_.push_back({r.method, path, used - lastUsed_});
  lastUsed_ = used;
  const auto seg = pathSegments(std::string_view(r.rawPath).substr(kBase.size()));
  auto ok = [](const auto& record) { return FakeResponse::json(encodeJson(record)); };

  if (r.method == "GET" && path == "/profile") return ok(GmailProfile{email, historyId});

  if (path == "/labels") {
    if (r.method == "GET") return ok(GmailLabelList{labels});
    auto label = decodeJson<GmailLabel>(r.body);
    label.id = "Label_n" + std::to_string(++created_);
    label.type = "user";
    labels.push_back(label);
    return ok(label);
  }

  if (r.method == "GET" && path == "/threads") {
    const std::string label = r.param("labelIds").value_or("");
    std::vector<std::string> ids;
    for (const auto& t : threads)
      if (carries(t, label)) ids.push_back(t.id);
    const size_t from = r.param("pageToken") ? std::stoul(r.param("pageToken")->substr(1)) : 0;
    const size_t count = std::stoul(r.param("maxResults").value_or("100"));
    GmailThreadList page;
    page.threads = std::vector<GmailThreadRef>{};
    for (size_t i = from; i < ids.size() && i < from + count; ++i)
      page.threads->push_back({ids[i], std::nullopt});
    if (from + count < ids.size()) page.nextPageToken = "p" + std::to_string(from + count);
    return ok(page);
  }

  if (r.method == "GET" && path == "/history") {
    if (r.param("startHistoryId") != historyStart) return notFound();
    const size_t page = r.param("pageToken") ? std::stoul(r.param("pageToken")->substr(1)) : 0;
    if (historyGoneAtPage == page || page >= history.size()) return notFound();
    GmailHistoryList out = history[page];
    if (page + 1 < history.size()) out.nextPageToken = "h" + std::to_string(page + 1);
    return ok(out);
  }

  if (seg.size() >= 2 && seg[0] == "threads") {
    if (gone.contains(seg[1])) return notFound();
    if (failing.contains(seg[1]))
      return FakeResponse::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500);
    GmailThread* t = find(seg[1]);
    if (!t) return notFound();
    if (r.method == "GET" && seg.size() == 2)
      return ok(r.param("format") == "full" ? *t : metadataOnly(*t));
    if (r.method == "POST" && seg.size() == 3 && seg[2] == "modify") {
      const auto body = decodeJson<GmailModifyBody>(r.body);
      for (auto& m : *t->messages) {
        auto& ls = *m.labelIds;
        for (const auto& id : body.removeLabelIds) std::erase(ls, id);
        for (const auto& id : body.addLabelIds)
          if (std::find(ls.begin(), ls.end(), id) == ls.end()) ls.push_back(id);
      }
      return ok(*t);
    }
    if (r.method == "POST" && seg.size() == 3 && (seg[2] == "trash" || seg[2] == "untrash")) {
      for (auto& m : *t->messages) {
        auto& ls = *m.labelIds;
        std::erase(ls, "TRASH");
        if (seg[2] == "trash") ls.push_back("TRASH");
      }
      return ok(*t);
    }
    return std::nullopt;
  }

  if (r.method == "POST" && path == "/messages/send") {
    if (dropSend) return FakeResponse::dropped();
    const auto body = decodeJson<GmailSendBody>(r.body);
    const auto raw = mime::Base64::urlDecode(body.raw);
    sentRaw.push_back(raw.value_or("<not base64url>"));
    sentThreads.push_back(body.threadId.value_or(""));
    if (sendAnswer) return FakeResponse::json(*sendAnswer);
    const std::string id = "sent" + std::to_string(sentRaw.size());
    const mime::MIMEPart parsed = mime::MIMEParser::parse(sentRaw.back());
    // As Gmail: the thread asked for holds the message only when the subjects match; otherwise
    // it starts a thread of its own.
    std::string threadId = body.threadId.value_or("");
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
    if (GmailThread* t = find(threadId))
      t->messages->push_back(m);
    else
      threads.insert(threads.begin(), thread(threadId, {m}));
    return ok(GmailSent{id, threadId, std::vector<std::string>{"SENT"}});
  }

  if (r.method == "GET" && path == "/messages") {
    GmailMessageList list;
    if (auto it = searches.find(r.param("q").value_or("")); it != searches.end())
      list.messages = it->second;
    return ok(list);
  }

  if (r.method == "GET" && seg.size() == 4 && seg[0] == "messages" && seg[2] == "attachments") {
    if (auto it = attachments.find(seg[3]); it != attachments.end()) return ok(it->second);
    return notFound();
  }

  if (r.method == "GET" && seg.size() == 2 && seg[0] == "messages") {
    if (failReadBack && r.param("format") == "metadata")
      return FakeResponse::json(R"({"error":{"code":500,"message":"Backend Error"}})", 500);
    for (const auto& t : threads)
      for (const auto& m : *t.messages)
        if (m.id == seg[1]) {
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
