/*
 * Runs the Gmail provider against a fake Gmail and checks both what it returns or stores and which
 * requests it makes, in which order and at what cost in units. Each test builds a bed holding the
 * provider, a local store and the fake; the derived beds add a stored message, a conversation or
 * drafts. Tests that count requests clear the recorded calls after their setup, since syncing and
 * label loading are recorded too. Sent mail is read back by Python's email parser rather than by
 * the project's own code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/models/Message.h"
#include "providers/google/support/GmailBed.h"
#include "providers/mime/Base64.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"
#include "providers/support/TempDir.h"

namespace norl::google {
namespace {

using testing::FakeGmail;
using testing::GmailBed;
using Strings = std::vector<std::string>;

// Returns the text of the ProviderError that f throws. Without a throw it returns a sentence that
// matches no expected message, so the comparison fails readably; other exception types pass
// through and fail the test.
std::string providerMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e.message();
  }
  return "no ProviderError";
}

// Sender, subject and date are fixed. The reply test relies on the subject: "Plans" is where its
// "Re: Plans" comes from.
GmailMessage actionsMsg(const std::string& id, const std::string& thread, Strings labels) {
  return FakeGmail::message(id, thread, std::move(labels), "ana@x.com", "Plans", 1'700'000'000'000);
}

// ---- Loading bodies ----

TEST(GmailLoadTest, OneFullThreadFetchServesEveryMessageWithoutItsBody) {
  GmailBed bed;
  std::vector<GmailMessage> messages;
  for (int i = 0; i < 5; ++i) {
    auto m = actionsMsg("m" + std::to_string(i), "t", {"INBOX"});
    m.payload->mimeType = "multipart/alternative";
    m.payload->parts =
        std::vector<GmailPart>{FakeGmail::textPart("0", "Body " + std::to_string(i))};
    // Dates one second apart give the messages a definite order, so that stored[4] below is m4
    // with "Body 4".
    m.internalDate = std::to_string(1'700'000'000'000 + i * 1000);
    messages.push_back(m);
  }
  bed.gmail.add(FakeGmail::thread("t", messages));
  const auto c = *bed.provider.syncThread("t", bed.store, true);
  auto stored = bed.store.children<Message>(c.id);
  ASSERT_EQ(stored.size(), 5u);
  // Marks the first four messages as having their bodies, which leaves one without. Even for that
  // one, the whole thread is fetched in a single request, not message by message.
  for (size_t i = 0; i < 4; ++i) bed.store.setValue("1", MailIndex::bodyKey(stored[i].id));
  bed.gmail.clearCalls();

  bed.provider.loadMessages(c, bed.store);
  ASSERT_EQ(bed.gmail.callLines(), (Strings{"GET /threads/t"}));
  EXPECT_EQ(bed.gmail.calls()[0].units, 120);
  EXPECT_EQ(bed.gmail.server.requests().back().query, "format=full");
  stored = bed.store.children<Message>(c.id);
  EXPECT_EQ(stored[4].bodyText, "Body 4");
  // Loading sets the mark itself, and that is why the second loadMessages below has nothing to ask
  // for.
  EXPECT_TRUE(bed.store.value(MailIndex::bodyKey(stored[4].id)));

  // Every message marked now, and a conversation without messages: no request.
  bed.gmail.clearCalls();
  bed.provider.loadMessages(c, bed.store);
  Conversation empty = c;
  empty.id = "nothing-stored";
  bed.provider.loadMessages(empty, bed.store);
  EXPECT_TRUE(bed.gmail.calls().empty());
}

// ---- Attachments ----

struct AttachmentBed : GmailBed {
  // Kept as first saved, without local paths, so that a test can save it again and wipe a path
  // that a download recorded.
  Message stored;
  // The stored message is written by hand instead of synced, and is tied to the fake's message by
  // providerMessageId "gm1". Its attachment ids are of two kinds: "1" and "2" name parts of that
  // message, the others are looked up in gmail.attachments.
  AttachmentBed() {
    auto m = actionsMsg("gm1", "t", {"INBOX"});
    GmailPart pdf;
    pdf.partId = "1";
    pdf.mimeType = "application/pdf";
    pdf.filename = "a.pdf";
    pdf.body = GmailBody{std::nullopt, 3, mime::Base64::urlEncode("PDF")};
    GmailPart empty = pdf;
    empty.partId = "2";
    empty.filename = "e.pdf";
    // A part with no data at all, unlike "zero" below, whose data is present but empty.
    empty.body = GmailBody{std::nullopt, 0, std::nullopt};
    m.payload->mimeType = "multipart/mixed";
    m.payload->parts = std::vector<GmailPart>{FakeGmail::textPart("0", "see attached"), pdf, empty};
    gmail.add(FakeGmail::thread("t", {m}));
    stored.id = "local1";
    stored.conversationId = "c";
    stored.accountId = "acct";
    stored.providerMessageId = "gm1";
    for (const char* id : {"1", "2", "ANGj-_x", "", "zero", "bare", "sized"})
      stored.attachments.push_back(AttachmentRef{id, std::string("f") + id + ".bin",
                                                 "application/octet-stream", 3, std::nullopt});
    store.save(stored);
    gmail.attachments["ANGj-_x"] = GmailAttachmentBody{"UE\nRG=", 3};  // lenient: "PDF"
    gmail.attachments[""] = GmailAttachmentBody{"UERG", std::nullopt};
    // Empty data is a real, empty file when the size is 0. With no size, or with size 5, the same
    // empty data counts as missing.
    gmail.attachments["zero"] = GmailAttachmentBody{"", 0};
    gmail.attachments["bare"] = GmailAttachmentBody{"", std::nullopt};
    gmail.attachments["sized"] = GmailAttachmentBody{"", 5};
  }
  std::string download(const std::string& id) {
    return provider.downloadAttachment("local1", id, store);
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// A part id costs a fetch of the full message, from which the part's inline data is taken; another
// id goes to the attachment's own address. Both end in a local file whose path is returned.
TEST(GmailAttachmentTest, PartIdsCutThePartOutOfTheFullMessageOthersAskForTheAttachment) {
  AttachmentBed bed;
  const std::string path = bed.download("1");
  EXPECT_EQ(AttachmentBed::contents(path), "PDF");
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"GET /messages/gm1"}));
  EXPECT_EQ(bed.gmail.calls()[0].units, 60);
  EXPECT_EQ(bed.gmail.server.requests()[0].query, "format=full");

  // Cached now: no request, also when the record did not hold the path.
  bed.store.save(bed.stored);
  bed.gmail.clearCalls();
  EXPECT_EQ(bed.download("1"), path);
  EXPECT_TRUE(bed.gmail.calls().empty());
  // The download found the file without a path in the record, and wrote the path back into it.
  EXPECT_EQ(bed.store.get<Message>("local1")->attachments[0].localPath, path);

  EXPECT_EQ(AttachmentBed::contents(bed.download("ANGj-_x")), "PDF");
  EXPECT_EQ(bed.gmail.callLines().back(), "GET /messages/gm1/attachments/ANGj-_x");
  EXPECT_EQ(bed.gmail.calls().back().units, 5);
  // An empty id is still sent as an attachment id, which leaves the request path ending in a
  // slash.
  EXPECT_EQ(AttachmentBed::contents(bed.download("")), "PDF");
  EXPECT_EQ(bed.gmail.server.requests().back().rawPath,
            "/gmail/v1/users/me/messages/gm1/attachments/");
  EXPECT_EQ(AttachmentBed::contents(bed.download("zero")), "");
}

TEST(GmailAttachmentTest, MissingDataFailsAsAttachmentNotFound) {
  AttachmentBed bed;
  LogCapture log;
  // Part 2 is found in the fetched message but has nothing to write. The caller gets the same
  // message as for an unknown attachment; the log tells the cases apart.
  EXPECT_EQ(providerMessage([&] { (void)bed.download("2"); }), "Attachment not found");
  EXPECT_TRUE(log.contains("Gmail part 2 of gm1 has no data"));
  EXPECT_EQ(providerMessage([&] { (void)bed.download("bare"); }), "Attachment not found");
  EXPECT_EQ(providerMessage([&] { (void)bed.download("sized"); }), "Attachment not found");
  EXPECT_TRUE(log.contains("Gmail attachment sized came back without data"));

  bed.gmail.clearCalls();
  EXPECT_EQ(providerMessage([&] { (void)bed.provider.downloadAttachment("nope", "1", bed.store); }),
            "Message not found");
  // "9.9" is not among the stored message's attachments, so it fails on the local record, as the
  // unknown message "nope" does, before any request.
  EXPECT_EQ(providerMessage([&] { (void)bed.download("9.9"); }), "Attachment not found");
  EXPECT_TRUE(bed.gmail.calls().empty());
}

// ---- Changes and labels ----

struct ChangeBed : GmailBed {
  Conversation conversation;
  // The conversation is handed straight to apply and never saved. The slash in the thread id is
  // there to show that the id gets escaped in the path.
  ChangeBed() {
    gmail.add(FakeGmail::thread("t/1", {actionsMsg("m", "t/1", {"INBOX", "UNREAD"})}));
    conversation.id = "c";
    conversation.accountId = "acct";
    conversation.providerThreadId = "t/1";
  }
  // Applies one change and returns the calls it caused, and no earlier ones.
  Strings run(const RemoteMailChange& change) {
    gmail.clearCalls();
    provider.apply(change, conversation, store);
    return gmail.callLines();
  }
  // Parsed rather than compared as text, so the order of keys does not matter. The latest request
  // must be one with a JSON body.
  nlohmann::json lastBody() const {
    return nlohmann::json::parse(gmail.server.requests().back().body);
  }
};

TEST(GmailChangeTest, EmptyChangeSendsNothingOthersFillTheLabelCacheFirst) {
  ChangeBed bed;
  // The empty change returns before the label cache is filled: the next change still has to send
  // GET /labels.
  EXPECT_TRUE(bed.run({}).empty());
  EXPECT_EQ(bed.run({.read = true}), (Strings{"GET /labels", "POST /threads/t/1/modify"}));
  // The id travels as one path segment.
  EXPECT_EQ(bed.gmail.server.requests().back().rawPath, "/gmail/v1/users/me/threads/t%2F1/modify");
  EXPECT_EQ(bed.lastBody(),
            nlohmann::json::parse(R"({"addLabelIds":[],"removeLabelIds":["UNREAD"]})"));
  EXPECT_EQ(bed.gmail.calls().back().units, 10);
}

TEST(GmailChangeTest, ReadArchiveAndTrashBecomeModifyAndTrashCalls) {
  ChangeBed bed;
  // Fills the label cache up front, so that GET /labels does not show up in the first row that
  // runs.
  bed.provider.refreshLabels();
  struct Row {
    const char* name;
    RemoteMailChange change;
    Strings calls;
    const char* modify;  // the modify body, when there is one
  };
  // When a change needs both, modify goes out before trash. Removing an unknown label is dropped
  // without creating it, and "clients" finds the existing "Clients", Label_1, because names match
  // regardless of case.
  const Row rows[] = {
      {"unread",
       {.read = false},
       {"POST /threads/t/1/modify"},
       R"({"addLabelIds":["UNREAD"],"removeLabelIds":[]})"},
      {"archive and trash",
       {.archived = true, .trashed = true},
       {"POST /threads/t/1/modify", "POST /threads/t/1/trash"},
       R"({"addLabelIds":[],"removeLabelIds":["INBOX"]})"},
      {"back to the inbox",
       {.archived = false},
       {"POST /threads/t/1/modify"},
       R"({"addLabelIds":["INBOX"],"removeLabelIds":[]})"},
      {"untrash alone", {.trashed = false}, {"POST /threads/t/1/untrash"}, nullptr},
      {"removing a label nobody has", {.removeLabels = {"Nowhere"}}, {}, nullptr},
      {"a label named in another case",
       {.addLabels = {"clients"}},
       {"POST /threads/t/1/modify"},
       R"({"addLabelIds":["Label_1"],"removeLabelIds":[]})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bed.run(row.change), row.calls) << row.name;
    if (row.modify) {
      const auto requests = bed.gmail.server.requests();
      for (const auto& r : requests) {
        if (r.rawPath.ends_with("/modify")) {
          EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(row.modify)) << row.name;
        }
      }
    }
    // The rows share one bed, and the loop above checks every modify body it finds, so no request
    // may stay behind for the next row.
    bed.gmail.server.clearRequests();
  }
}

TEST(GmailChangeTest, UnknownLabelsAreCreatedOnceSystemNamesNeverResolve) {
  ChangeBed bed;
  bed.provider.refreshLabels();
  EXPECT_EQ(bed.run({.addLabels = {"Travel"}}),
            (Strings{"POST /labels", "POST /threads/t/1/modify"}));
  const auto requests = bed.gmail.server.requests();
  // The creation is the last request but one; the modify that uses the new label's id follows it.
  EXPECT_EQ(requests[requests.size() - 2].body, R"({"name":"Travel"})");
  EXPECT_EQ(bed.gmail.calls()[0].units, 5);
  // The created label went into the cache, where another spelling finds it, so nothing is created
  // a second time.
  EXPECT_EQ(bed.run({.addLabels = {"travel"}}), (Strings{"POST /threads/t/1/modify"}));

  // A label made at Gmail since the cache was filled: the refused creation reads the list again.
  {
    std::lock_guard lock(bed.gmail.mutex);
    bed.gmail.labels.push_back({"Label_9", "Receipts", "user"});
  }
  // The cache does not know Label_9, so creation is tried first. Gmail refuses the taken name, the
  // list is read again, and the modify uses the id found there.
  EXPECT_EQ(bed.run({.addLabels = {"receipts"}}),
            (Strings{"POST /labels", "GET /labels", "POST /threads/t/1/modify"}));
  EXPECT_EQ(bed.lastBody()["addLabelIds"], nlohmann::json::parse(R"(["Label_9"])"));
  EXPECT_EQ(bed.run({.addLabels = {"Receipts"}}), (Strings{"POST /threads/t/1/modify"}));

  // Made, but the answer lost with its connection: tried again, refused as taken, found.
  bed.gmail.dropLabelCreate = true;
  EXPECT_EQ(bed.run({.addLabels = {"Invoices"}}),
            (Strings{"POST /labels", "POST /labels", "GET /labels", "POST /threads/t/1/modify"}));
  EXPECT_EQ(bed.lastBody()["addLabelIds"].size(), 1u);
  // The lost connection caused the one wait; the refusal that followed went straight on to reading
  // the list.
  EXPECT_EQ(bed.backoffs.size(), 1u);

  // An agent's label names never reach the inbox, trash or spam, nor become labels of their own.
  EXPECT_TRUE(bed.run({.addLabels = {"trash", "SPAM"}, .removeLabels = {"Inbox"}}).empty());
  // INBOX and unread are left out whatever their case, so three names give one id.
  EXPECT_EQ(bed.provider.labelIds({"INBOX", "Clients", "unread"}, true), (Strings{"Label_1"}));
}

// ---- Sending ----

const char* kOracle = R"(
import json, sys
from email import policy
from email.parser import BytesParser
m = BytesParser(policy=policy.default).parse(open(sys.argv[1], 'rb'))
body = m.get_body(preferencelist=('plain',))
out = {
  'from': str(m['From']), 'to': str(m['To']), 'subject': str(m['Subject']),
  'message_id': str(m['Message-ID']), 'in_reply_to': str(m['In-Reply-To']),
  'references': str(m['References']),
  'text': body.get_content().strip() if body else None,
  'attachments': [[a.get_filename(), a.get_content_type(), a.get_payload(decode=True).decode('latin-1')]
                  for a in m.iter_attachments()],
}
print(json.dumps(out))
)";

// Writes the raw mail and the script above to a temporary directory and returns what Python's
// email package reads from the mail, as JSON. It needs python3 on the PATH. A missing header comes
// back as the text "None", and attachment bytes are decoded as Latin-1, one character per byte, so
// they can be compared exactly.
nlohmann::json oracle(const std::string& raw) {
  test::TempDir dir;
  const auto eml = dir.path() / "sent.eml";
  const auto script = dir.path() / "oracle.py";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before Python opens them. Binary mode keeps the mail's line endings as they were sent.
  std::ofstream(eml, std::ios::binary) << raw;
  std::ofstream(script) << kOracle;
  return nlohmann::json::parse(
      test::runCapture({"/usr/bin/env", "python3", script.string(), eml.string()}));
}

struct SendBed : GmailBed {
  test::TempDir files;
  Conversation conversation;
  // Syncing first stores the thread's conversation and its original message, which a reply needs
  // for its thread, subject and reference headers.
  SendBed() {
    gmail.add(FakeGmail::thread("t1", {actionsMsg("orig", "t1", {"INBOX"})}));
    conversation = *provider.syncThread("t1", store, true);
    gmail.clearCalls();
  }
  // A reply gets an empty subject, to be derived from the conversation; a new message says "Hello"
  // and names no conversation.
  Draft draft(bool reply, std::vector<std::string> paths = {}) {
    return Draft("d1", reply ? std::optional(conversation.id) : std::nullopt, "acct",
                 {Person("Ana", "ana@x.com")}, {}, reply ? "" : "Hello", "Sounds good, Ana.",
                 std::move(paths), Actor::user(), clock);
  }
};

TEST(GmailSendTest, AReplyGoesOutInItsThreadAndParsesBackAsWritten) {
  SendBed bed;
  const auto path = bed.files.path() / "notes.txt";
  // Four bytes, of which 0xE9 is not valid UTF-8 here. The attachment must arrive byte for byte,
  // and the parsed result shows that byte as é.
  std::ofstream(path) << "a\xe9 b";
  const Message sent = bed.provider.send(bed.draft(true, {path.string()}), bed.store);

  EXPECT_EQ(bed.gmail.callLines(), (Strings{"POST /messages/send", "GET /messages/sent1"}));
  EXPECT_EQ(bed.gmail.calls()[0].units, 100);
  EXPECT_EQ(bed.gmail.calls()[1].units, 20);
  // The read-back after sending asks for the Message-ID header alone, not for the whole message.
  EXPECT_EQ(bed.gmail.server.requests().back().query, "format=metadata&metadataHeaders=Message-ID");
  EXPECT_EQ(bed.gmail.sentThreads, (Strings{"t1"}));

  ASSERT_EQ(bed.gmail.sentRaw.size(), 1u);
  const auto parsed = oracle(bed.gmail.sentRaw[0]);
  EXPECT_EQ(parsed["from"], "me@example.org");
  EXPECT_EQ(parsed["to"], "Ana <ana@x.com>");
  EXPECT_EQ(parsed["subject"], "Re: Plans");
  EXPECT_EQ(parsed["in_reply_to"], "<orig@mail.example>");
  EXPECT_EQ(parsed["references"], "<orig@mail.example>");
  EXPECT_EQ(parsed["text"], "Sounds good, Ana.");
  EXPECT_EQ(parsed["attachments"],
            nlohmann::json::parse(R"([["notes.txt","text/plain","a\u00e9 b"]])"));
  // The id on the returned message has to equal the one in the mail itself, or later look-ups and
  // replies would refer to another id.
  EXPECT_EQ(parsed["message_id"], *sent.messageIdHeader);

  EXPECT_EQ(sent.conversationId, bed.conversation.id);
  EXPECT_EQ(sent.providerMessageId, "sent1");
  EXPECT_EQ(sent.providerThreadId, "t1");
  EXPECT_TRUE(sent.isFromMe);
  EXPECT_EQ(sent.bodyText, "Sounds good, Ana.");
  // The owner's sent message keeps its attachment, and a download finds it in the sent mail.
  ASSERT_EQ(sent.attachments.size(), 1u);
  EXPECT_EQ(sent.attachments[0].filename, "notes.txt");
  EXPECT_EQ(sent.attachments[0].size, 4);
  EXPECT_FALSE(bed.store.value(MailIndex::bodyKey(sent.id)))
      << "the outbox stores it with the message";
  EXPECT_EQ(bed.store.value(MailIndex::threadKey("acct", "t1")), bed.conversation.id);
}

TEST(GmailSendTest, ANewMessageHasNoThreadAndJoinsTheConversationTheMapNames) {
  SendBed bed;
  const Message first = bed.provider.send(bed.draft(false), bed.store);
  // The empty string stands for a send without a thread id.
  EXPECT_EQ(bed.gmail.sentThreads, (Strings{""}));
  EXPECT_EQ(first.providerThreadId, "tnew1");
  EXPECT_NE(first.conversationId, bed.conversation.id);
  // Sending records the new thread's conversation in the map at once, before anything has stored
  // the message.
  EXPECT_EQ(bed.store.value(MailIndex::threadKey("acct", "tnew1")), first.conversationId);

  // A draft whose conversation is gone is sent without a thread as well.
  Draft orphan = bed.draft(false);
  // The id is set but no such conversation is in the store, so there is no thread to take from it.
  orphan.conversationId = "deleted";
  (void)bed.provider.send(orphan, bed.store);
  EXPECT_EQ(bed.gmail.sentThreads, (Strings{"", ""}));
}

// Gmail puts a reply with another subject into a thread of its own: that thread gets its own
// conversation, and the next sync of either thread leaves the other's messages alone.
TEST(GmailSendTest, ASendThatComesBackInAnotherThreadGetsItsOwnConversation) {
  SendBed bed;
  Draft d = bed.draft(true);
  d.subject = "Another matter";
  const Message sent = bed.provider.send(d, bed.store);
  EXPECT_EQ(bed.gmail.sentThreads, (Strings{"t1"}));
  // The request asked for t1, but the thread named in Gmail's answer decides which conversation
  // the message belongs to.
  EXPECT_EQ(sent.providerThreadId, "tnew1");
  EXPECT_NE(sent.conversationId, bed.conversation.id);
  EXPECT_EQ(bed.store.value(MailIndex::threadKey("acct", "t1")), bed.conversation.id);
  EXPECT_EQ(bed.store.value(MailIndex::threadKey("acct", "tnew1")), sent.conversationId);
  // As the outbox stores it: the message and a conversation of its own.
  bed.store.save(sent);
  bed.store.save(Conversation(sent.conversationId, "acct", "tnew1", sent.subject, sent.to, "",
                              sent.date, false, ConversationState::waiting, Actor::user(), {},
                              false, 1, true));

  const auto other = bed.provider.syncThread("tnew1", bed.store, true);
  ASSERT_TRUE(other);
  // The sync finds the conversation through the thread map and keeps its id instead of making a
  // second one for tnew1.
  EXPECT_EQ(other->id, sent.conversationId);
  const auto kept = bed.provider.syncThread("t1", bed.store, true);
  EXPECT_EQ(kept->id, bed.conversation.id);
  // One message on each side: the reply was neither added to the original thread's conversation
  // nor lost from its own.
  EXPECT_EQ(bed.store.children<Message>(bed.conversation.id).size(), 1u);
  EXPECT_EQ(bed.store.children<Message>(sent.conversationId).size(), 1u);
}

TEST(GmailSendTest, ReadBackFailureKeepsTheBuildersMessageId) {
  SendBed bed;
  // The mail has already left when the read-back fails, so the failure is logged and not thrown.
  bed.gmail.failReadBack = true;
  LogCapture log;
  const Message sent = bed.provider.send(bed.draft(true), bed.store);
  EXPECT_TRUE(log.contains("Sent sent1 but could not read its Message-ID"));
  EXPECT_EQ(oracle(bed.gmail.sentRaw[0])["message_id"], *sent.messageIdHeader);
}

TEST(GmailSendTest, AnAcceptedSendCountsEvenWhenItsAnswerDoesNotRead) {
  SendBed bed;
  bed.gmail.sendAnswer = R"({"unexpected":true})";
  const Message sent = bed.provider.send(bed.draft(true), bed.store);
  // This answer carries no message id, so there is nothing to read back. The thread and
  // conversation are taken from the draft's own.
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"POST /messages/send"}));
  EXPECT_EQ(sent.conversationId, bed.conversation.id);
  EXPECT_EQ(sent.providerThreadId, "t1");
  EXPECT_EQ(oracle(bed.gmail.sentRaw[0])["message_id"], *sent.messageIdHeader);
}

TEST(GmailSendTest, ALostAnswerIsNeverRetriedAndSaysItMayHaveBeenSent) {
  SendBed bed;
  bed.gmail.dropSend = true;
  // The provider cannot tell whether the mail left. Unlike a label creation, which is repeated
  // after a lost connection, a send could reach people twice, so it looks in the sent mail and
  // then reports the doubt.
  EXPECT_EQ(providerMessage([&] { (void)bed.provider.send(bed.draft(true), bed.store); }),
            "The message may have been sent; check Sent before sending it again");
  // Not in the sent mail (yet): still unsure, never sent again.
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"POST /messages/send", "GET /messages"}));
}

// Gmail sends the message and then answers 500: the sent mail holds it, so the send counts,
// and nothing is sent twice. A 500 for a message that did not leave stays a failure.
TEST(GmailSendTest, AServerErrorAfterSendingLooksInTheSentMailFirst) {
  SendBed bed;
  bed.gmail.failAfterSend = true;
  Draft d = bed.draft(true);
  // A fixed id makes the search predictable: the query holds the same id without its angle
  // brackets.
  d.messageIdHeader = "<fixed-1@example.org>";
  const Message sent = bed.provider.send(d, bed.store);
  EXPECT_EQ(bed.gmail.sentRaw.size(), 1u);
  EXPECT_EQ(sent.providerMessageId, "sent1");
  EXPECT_EQ(sent.messageIdHeader, "<fixed-1@example.org>");
  EXPECT_EQ(sent.conversationId, bed.conversation.id);
  EXPECT_EQ(bed.gmail.callLines().front(), "POST /messages/send");
  EXPECT_EQ(bed.gmail.callLines().at(1), "GET /messages");
  // This picks out the list requests, since the send's path ends in /messages/send. Each of them
  // must search by the draft's own id.
  for (const auto& r : bed.gmail.server.requests())
    if (r.path.ends_with("/messages"))
      EXPECT_EQ(r.param("q"), "in:sent rfc822msgid:fixed-1@example.org");
  // The message found is then brought in by fetching its thread, as a sync would do.
  EXPECT_EQ(bed.gmail.server.requests().back().path, "/gmail/v1/users/me/threads/t1");

  // Not in the sent mail: Gmail's failure, as it said it.
  bed.gmail.failAfterSend = false;
  bed.gmail.unavailable = 1;
  // A new id is needed: the sent mail already holds fixed-1, so the look-up would find that one
  // and count this send as done.
  d.messageIdHeader = "<fixed-2@example.org>";
  EXPECT_EQ(providerMessage([&] { (void)bed.provider.send(d, bed.store); }),
            "Google returned 503: The service is currently unavailable.");
  // Still the one mail from the first send; the 503 did not lead to another attempt that got
  // through.
  EXPECT_EQ(bed.gmail.sentRaw.size(), 1u);
}

TEST(GmailSendTest, ABadAddressFailsBeforeAnyRequest) {
  SendBed bed;
  Draft d = bed.draft(false);
  // Addresses are checked while the mail is being put together, so a bad one costs no request.
  d.to = {Person("", "not an address")};
  EXPECT_EQ(providerMessage([&] { (void)bed.provider.send(d, bed.store); }),
            "\"not an address\" is not a valid email address");
  EXPECT_TRUE(bed.gmail.calls().empty());
}

// ---- Search ----

TEST(GmailSearchTest, HitsBringTheirThreadsInOnceEachAtMostTwentyFive) {
  GmailBed bed;
  std::vector<GmailMessageRef> many;
  for (int i = 0; i < 30; ++i) {
    const std::string t = "s" + std::to_string(i);
    // The threads carry IMPORTANT and not INBOX: search also brings in mail that is outside the
    // inbox.
    bed.gmail.add(FakeGmail::thread(t, {actionsMsg(t + "m", t, {"IMPORTANT"})}));
    many.push_back({t + "m", t});
  }
  bed.gmail.searches["from:ana"] = many;
  // Five message hits in one thread must give one conversation and one thread fetch.
  bed.gmail.searches["plans"] = {{"a", "s0"}, {"b", "s0"}, {"c", "s0"}, {"d", "s0"}, {"e", "s0"}};

  EXPECT_TRUE(bed.provider.serverSearch("nothing", bed.store).empty());
  // Up to 50 messages are asked for although at most 25 conversations come back, as several hits
  // can share a thread.
  EXPECT_EQ(bed.gmail.server.requests()[0].query, "q=nothing&maxResults=50");
  EXPECT_EQ(bed.gmail.calls()[0].units, 5);

  const auto ids = bed.provider.serverSearch("from:ana", bed.store);
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids[0], *MailIndex::conversationId(bed.store, "acct", "s0"));
  EXPECT_EQ(ids[24], *MailIndex::conversationId(bed.store, "acct", "s24"));
  // The hits keep Gmail's order, s0 to s24. The 26th thread is not fetched at all, so the map has
  // no entry for it.
  EXPECT_FALSE(MailIndex::conversationId(bed.store, "acct", "s25"));

  bed.gmail.clearCalls();
  EXPECT_EQ(bed.provider.serverSearch("plans", bed.store).size(), 1u);
  // The thread is fetched again although the search before already stored it.
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"GET /messages", "GET /threads/s0"}));
}

// ---- Sent mail look-up ----

TEST(GmailSentLookupTest, TheSentMailTellsWhetherAMessageLeft) {
  GmailBed bed;
  bed.gmail.add(FakeGmail::thread("t9", {actionsMsg("m9", "t9", {"SENT"})}));
  // The fake answers this exact query, so the look-up succeeds only if it limits the search to
  // sent mail and strips the angle brackets.
  bed.gmail.searches["in:sent rfc822msgid:id-1@norl"] = {{"m9", "t9"}};

  const auto found = bed.provider.findSentMessage("<id-1@norl>", bed.store);
  ASSERT_EQ(found.outcome, SentMailLookup::Outcome::found);
  ASSERT_TRUE(found.message);
  EXPECT_EQ(found.message->providerMessageId, "m9");
  EXPECT_EQ(found.message->conversationId, *MailIndex::conversationId(bed.store, "acct", "t9"));
  // Unlike send, which leaves storing to its caller, the look-up has already stored the message it
  // returns.
  EXPECT_TRUE(bed.store.get<Message>(found.message->id));
  EXPECT_EQ(bed.gmail.calls()[0].units, 5);

  EXPECT_EQ(bed.provider.findSentMessage("<other@norl>", bed.store).outcome,
            SentMailLookup::Outcome::notFound);

  // An id that would change the query is not searched at all.
  bed.gmail.clearCalls();
  // The spaces would turn one id into several search terms. The outcome is notKnown, not notFound,
  // because without a search nothing can be said about whether the mail left.
  EXPECT_EQ(bed.provider.findSentMessage("<a b@norl> OR x", bed.store).outcome,
            SentMailLookup::Outcome::notKnown);
  EXPECT_TRUE(bed.gmail.calls().empty());
}

}  // namespace
}  // namespace norl::google
