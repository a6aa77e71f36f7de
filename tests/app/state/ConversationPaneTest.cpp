/*
 * Drives the conversation pane, its list of messages and the Mail screen's menu over a real store,
 * and checks both what they show and what ends up stored. A test usually saves its records, builds
 * the state with makeEnv, then gives a pane that state and a conversation id. The clock stands
 * still until a test moves it, and the store's news waits in a queue that is run by hand. After a
 * change that goes through the store or a worker, a test therefore calls settle before it reads
 * the outcome.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include "app/state/mail/ConversationPane.h"
#include "app/state/mail/MailScreen.h"
#include "app/support/AppFixture.h"
#include "app/support/GatedBodies.h"
#include "core/sync/HandoffRunning.h"

namespace norl {
namespace {

// The pane and the menu over a store in a file of a temporary folder.
class ConversationPaneTest : public ::testing::Test {
 protected:
  // The fixed moment that the ages of conversations and messages are counted back from.
  static Date start() { return berlin(2026, 3, 28, 10, 0); }

  ConversationPaneTest()
      : clock(start()),
        queue(clock),
        services(queue),
        store(dir.filePath(QStringLiteral("norl.sqlite")).toStdString(), queue) {
    // The conversations, messages and drafts built by the helpers below belong to this account,
    // and its address is the one "Me" writes from.
    Account a("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
              AccountStatus::ok, addSeconds(start(), -86400 * 30));
    store.save(a);
  }

  // Runs what the saves so far have queued before the new state exists, then builds that state
  // over the store. A second call would destroy the first state and leave references to it
  // dangling, so a test that needs the state again must reuse env.
  AppEnvironment& makeEnv() {
    deliver();
    AppEnvironment::Options options;
    options.clock = &clock;
    options.servicesChanged = &services;
    // The layout settings live in the temporary folder as well, so a run neither reads nor changes
    // those of the person running the tests.
    options.layout = std::make_shared<QSettings>(dir.filePath(QStringLiteral("layout.ini")),
                                                 QSettings::IniFormat);
    env = std::make_unique<AppEnvironment>(store, registry, options);
    return *env;
  }
  // Lets the background work end and its results and the store's news reach the state.
  void settle() {
    // The workers must end first, so that the results they post are there for the rounds below to
    // process.
    if (env) env->waitForWorkers();
    // Handling an event can save to the store, and the news of that save can post further events.
    // Three rounds let such a chain run on; a single one could stop halfway.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      deliver();
    }
  }
  // Moves the clock on a little, runs the jobs that are ready by then and waits for the reloads
  // they start. Time therefore drifts with each call: a settle adds 0.18 s, far less than the ten
  // seconds an item made by item() has left.
  void deliver() {
    clock.advance(0.06);
    queue.runReady();
    if (env) env->waitForReloads();
  }

  // A smaller hoursAgo means a newer conversation, which stands higher in the list: one of 1 hour
  // comes before one of 2.
  Conversation conversation(const std::string& id, ConversationState state, double hoursAgo = 1) {
    return Conversation(id, "acc", "t-" + id, "Subject " + id,
                        {Person("Ann " + id, "ann-" + id + "@example.net"),
                         Person("Me", "me@example.com")},
                        "Hi, snippet " + id, addSeconds(start(), -3600 * hoursAgo), true, state,
                        Actor::user(), {}, false, 2, false);
  }
  // The body has blanks in front and a line break behind on purpose. The pane is expected to show
  // it trimmed, "body m2" for m2.
  Message message(const std::string& id, const std::string& conversationId, double hoursAgo,
                  bool fromMe) {
    return Message(id, conversationId, "acc", "p-" + id, std::nullopt, {},
                   fromMe ? Person("Me", "me@example.com") : Person("Ann", "ann@example.net"),
                   {}, {}, addSeconds(start(), -3600 * hoursAgo), "Subject", "  body " + id + "\n",
                   std::nullopt, {}, fromMe, std::nullopt);
  }
  // The draft exists only inside the item and is not saved by itself, so a stored draft with its
  // id can only come from the code under test. The item falls due ten seconds after the clock's
  // present time.
  OutboxItem item(const std::string& id, const std::string& conversationId, OutboxStatus status) {
    Draft d("d-" + id, conversationId, "acc", {Person("", "ann@example.net")}, {}, "Re: S",
            "The reply " + id, {}, Actor::user(), clock);
    return OutboxItem(id, d, Actor::user(), addSeconds(clock.now(), 10), status, std::nullopt,
                      clock);
  }

  // The order of these members matters, as they are built from top to bottom and destroyed in
  // reverse. The folder must exist before the store opens its file there, the clock before the
  // queue, and the queue before the services and the store. env comes last so that it goes before
  // the store and the registry it refers to.
  QTemporaryDir dir;
  FixedClock clock;
  ManualMainQueue queue;
  ServicesChanged services;
  NorlStore store;
  ProviderRegistry registry;
  std::unique_ptr<AppEnvironment> env;
};

TEST_F(ConversationPaneTest, RetryReleaseAndUndoThroughTheCards) {
  store.save(conversation("c", ConversationState::needsYou));
  OutboxItem failed = item("f", "c", OutboxStatus::failed);
  // The card turns this into a sentence, with a capital letter and a full stop: "Mailbox full."
  failed.error = "mailbox full";
  store.save(failed);
  store.save(item("h", "c", OutboxStatus::held));
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  ASSERT_TRUE(pane.found());
  EXPECT_TRUE(pane.hasFailedCard());
  EXPECT_TRUE(pane.hasHeldCard());
  EXPECT_FALSE(pane.hasSendingCard());
  EXPECT_EQ(pane.failedCard().value(QStringLiteral("detail")).toString(),
            QStringLiteral("Mailbox full."));
  EXPECT_EQ(pane.failedCard().value(QStringLiteral("recipients")).toString(),
            QStringLiteral("To ann@example.net"));
  EXPECT_EQ(pane.foot(), QString()) << "a held message keeps the reply composer shut";

  pane.retry(QStringLiteral("f"));
  settle();
  // Retry puts the same item back to waiting and clears its error, which is what swaps the failed
  // card for the sending card.
  EXPECT_EQ(store.get<OutboxItem>("f")->status, OutboxStatus::waiting);
  EXPECT_FALSE(store.get<OutboxItem>("f")->error.has_value());
  EXPECT_FALSE(pane.hasFailedCard());
  EXPECT_TRUE(pane.hasSendingCard());

  pane.release(QStringLiteral("h"));
  settle();
  EXPECT_EQ(store.get<OutboxItem>("h")->status, OutboxStatus::waiting);
  EXPECT_FALSE(pane.hasHeldCard());

  // Retry on an item that no longer failed tells the owner so.
  pane.retry(QStringLiteral("f"));
  // The item "f" is waiting by now, so this second retry is refused with a toast and changes
  // nothing.
  ASSERT_TRUE(app.ui()->transientToast().has_value());
  EXPECT_EQ(app.ui()->toastText(), QStringLiteral("Only a message that failed can be sent again."));
  pane.retry(QStringLiteral("gone"));
  EXPECT_EQ(app.ui()->toastText(), QStringLiteral("That item is gone."));

  // Undo on the sending card cancels the item and brings its draft back.
  const auto waiting = app.waitingOutbox(std::string("c"));
  // After the retry and the release both "f" and "h" are waiting, so the test undoes whichever one
  // the state offers instead of assuming which it is.
  ASSERT_TRUE(waiting.has_value());
  app.undoSendItem(QString::fromStdString(waiting->id));
  settle();
  EXPECT_EQ(store.get<OutboxItem>(waiting->id)->status, OutboxStatus::cancelled);
  // The test never saved this draft itself, so finding it shows that undo took it out of the item
  // and stored it.
  EXPECT_TRUE(store.get<Draft>(waiting->draft.id).has_value());
}

TEST_F(ConversationPaneTest, MessagesAreReadOncePerRevisionAndFold) {
  Conversation c = conversation("c", ConversationState::needsYou);
  c.messageCount = 3;
  store.save(c);
  // The newest message from someone else is m2, as m3 is the owner's. The fold therefore starts at
  // index 1 and hides m1 alone.
  store.saveAll(std::vector<Message>{message("m1", "c", 3, false), message("m2", "c", 2, false),
                                     message("m3", "c", 1, true)});
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  EXPECT_EQ(pane.messageReads(), 1);
  EXPECT_TRUE(pane.hasMessages());
  EXPECT_EQ(pane.firstVisible(), 1) << "from the last message someone else sent";
  EXPECT_EQ(pane.hiddenCount(), 1);
  EXPECT_EQ(pane.foldLabel(), QStringLiteral("1 earlier message"));

  // The list shows the messages from the fold on; each change below touches only its rows, so
  // the views of the others (and their loaded bodies) stay.
  MessagesModel& shown = *pane.shown();
  const auto ids = [&] {
    QStringList out;
    for (const auto& m : shown.rows()) out << m.id;
    return out.join(QLatin1Char(','));
  };
  // Asks for the row through data(), as a view would, so the text is what a reader would see and
  // not the stored one.
  const auto field = [&](int row, const char* key) {
    return shown.data(shown.index(row), MessagesModel::MessageRole)
        .toMap()
        .value(QLatin1String(key))
        .toString();
  };
  EXPECT_EQ(ids(), QStringLiteral("m2,m3"));
  EXPECT_EQ(field(0, "text"), QStringLiteral("body m2"));
  EXPECT_EQ(field(1, "sender"), QStringLiteral("You"));
  // A reset would make the views drop all their rows, so the test counts resets apart from inserts
  // and edits and expects none to the end.
  QSignalSpy resets(&shown, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&shown, &QAbstractItemModel::rowsInserted);
  QSignalSpy edits(&shown, &QAbstractItemModel::dataChanged);

  // Other changes redraw the pane without reading the messages again.
  app.ui()->setComposer(ComposerMode::reply);
  EXPECT_EQ(inserts.size() + resets.size() + edits.size(), 0);
  app.ui()->setShowEarlier(true);
  // Unfolding works on the messages already read, so the count of reads stays at 1.
  EXPECT_EQ(pane.messageReads(), 1);
  EXPECT_EQ(pane.firstVisible(), 0);
  EXPECT_EQ(pane.hiddenCount(), 0);
  EXPECT_EQ(ids(), QStringLiteral("m1,m2,m3"));
  ASSERT_EQ(inserts.size(), 1) << "unfolding inserts the earlier messages above";
  // The signal carries the parent, the first row and the last row. First and last are both 0 here,
  // since m1 is the one row added.
  EXPECT_EQ(inserts.at(0).at(1).toInt(), 0);
  EXPECT_EQ(inserts.at(0).at(2).toInt(), 0);

  store.save(message("m4", "c", 0.5, false));
  settle();
  // A save to the conversation's messages is what calls for a second read.
  EXPECT_EQ(pane.messageReads(), 2);
  EXPECT_EQ(ids(), QStringLiteral("m1,m2,m3,m4"));
  ASSERT_EQ(inserts.size(), 2) << "a new message is added below";
  EXPECT_EQ(inserts.at(1).at(1).toInt(), 3);

  // A changed body redraws its row alone.
  Message edited = message("m2", "c", 2, false);
  // The id stays m2, so the save replaces the stored message, and the list has to report an edit
  // of row 1 and not a new row.
  edited.bodyText = "body m2, edited";
  store.save(edited);
  settle();
  ASSERT_EQ(edits.size(), 1);
  EXPECT_EQ(edits.at(0).at(0).toModelIndex().row(), 1);
  EXPECT_EQ(field(1, "text"), QStringLiteral("body m2, edited"));
  EXPECT_EQ(resets.size(), 0);

  // Folded again, the list starts at the newest message someone else sent.
  app.ui()->setShowEarlier(false);
  // The newest message from someone else is m4 now, so the fold has moved past m1, m2 and m3.
  EXPECT_EQ(ids(), QStringLiteral("m4"));
}

// A subject, a sender's name and an attachment's name show without the direction overrides that
// would disguise them ("Invoice<U+202E>gpj.exe" shown as "Invoiceexe.jpg").
TEST_F(ConversationPaneTest, DirectionOverridesDoNotShow) {
  Conversation c = conversation("c", ConversationState::needsYou);
  // The isolates U+2067 and U+2069 around "paid" must go as well as the override U+202E. The
  // letters after the override keep their stored order, so "fdp.exe" stays "fdp.exe".
  c.subject = "Invoice \u2067paid\u2069 \u202Efdp.exe";
  c.messageCount = 1;
  store.save(c);
  Message m = message("m1", "c", 1, false);
  m.from = Person("Ann\u202E nnA", "ann@example.net");
  m.attachments = {AttachmentRef{"2", "Invoice\u202Egpj.exe", "image/jpeg", 10, std::nullopt}};
  store.save(m);
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  EXPECT_EQ(pane.subject(), QStringLiteral("Invoice paid fdp.exe"));
  MessagesModel& shown = *pane.shown();
  ASSERT_EQ(shown.rowCount(), 1);
  const QVariantMap row = shown.data(shown.index(0), MessagesModel::MessageRole).toMap();
  EXPECT_EQ(row.value(QStringLiteral("sender")).toString(), QStringLiteral("Ann nnA"));
  const QVariantList files = row.value(QStringLiteral("attachments")).toList();
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files.at(0).toMap().value(QStringLiteral("filename")).toString(),
            QStringLiteral("Invoicegpj.exe"));
}

// A reload announces each kind it read, one signal each: the pane works itself out once, after
// the last, with the list already rebuilt (its place in the list counts the new row).
TEST_F(ConversationPaneTest, WorksItselfOutOncePerReload) {
  store.saveAll(std::vector<Conversation>{conversation("a", ConversationState::needsYou, 2),
                                          conversation("b", ConversationState::needsYou, 3)});
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("a"));
  EXPECT_EQ(pane.positionText(), QStringLiteral("1 of 2"));
  QSignalSpy changed(&pane, &ConversationPane::changed);
  // Notes the position at the moment of each signal. A signal sent before the list was rebuilt
  // would be caught here, as it would still read "1 of 2".
  std::vector<QString> seen;
  QObject::connect(&pane, &ConversationPane::changed, [&] { seen.push_back(pane.positionText()); });

  // One hour old, it goes above "a", which moves from the first place of two to the second of
  // three.
  store.save(conversation("c", ConversationState::needsYou, 1));
  app.reload();  // every kind
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("2 of 3")});

  app.ui()->setComposer(ComposerMode::reply);
  EXPECT_EQ(changed.size(), 2) << "a change outside a reload is worked out at once";
}

// Opening decodes the messages the fold shows, however long the conversation; an earlier message
// is decoded when its view asks for it, once.
TEST_F(ConversationPaneTest, OpeningDecodesOnlyWhatTheFoldShows) {
  struct Case {
    int length;
    bool onlyMine;
    // How many messages may be decoded by the time the folded list is shown; more would mean that
    // opening a conversation gets slower with its length.
    int decodedAtOpen;
    QString shown;
  };
  for (const Case& k : {Case{3, false, 3, QStringLiteral("m0,m1,m2")},
                        Case{80, false, 3, QStringLiteral("m77,m78,m79")},
                        // Nobody else wrote: every message is looked at, the newest shows.
                        Case{80, true, 80, QStringLiteral("m79")}}) {
    SCOPED_TRACE(k.length);
    const std::string id = "c" + std::to_string(k.length) + (k.onlyMine ? "mine" : "");
    Conversation c = conversation(id, ConversationState::needsYou);
    c.messageCount = k.length;
    store.save(c);
    std::vector<Message> messages;
    // Of 80 messages, 78 and 79 are the owner's and 77 is someone else's, although other odd
    // numbers are the owner's. The fold thus starts at 77 and three decodes are enough. Of 3
    // messages, 0 is the last from someone else, so nothing is hidden.
    for (int i = 0; i < k.length; ++i) {
      // The last someone else sent is third from the end.
      const bool mine = k.onlyMine || i >= k.length - 2 || (i % 2 == 1 && i != k.length - 3);
      // The age falls as i grows, so m0 is the oldest message and the highest number the newest.
      messages.push_back(message("m" + std::to_string(i), id, k.length - i, mine));
      // The cases share one store, so the ids need the conversation's id in front, as in "c80m77",
      // or a later case would overwrite the messages of an earlier one. The body was made before
      // this and still says "body m77".
      messages.back().id = id + messages.back().id;
    }
    store.saveAll(messages);
    // The first case builds the state and the later ones reuse it. Their records are saved while
    // it is alive, which is why settle must follow.
    AppEnvironment& app = env ? *env : makeEnv();
    settle();
    // The case before leaves the earlier messages unfolded, so the fold has to be closed again
    // before the pane opens.
    app.ui()->setShowEarlier(false);
    ConversationPane pane;
    pane.setEnv(&app);
    pane.setConversationId(QString::fromStdString(id));
    MessagesModel& shown = *pane.shown();
    QStringList ids;
    for (const auto& row : shown.rows()) ids << row.id.mid(static_cast<qsizetype>(id.size()));
    EXPECT_EQ(ids.join(QLatin1Char(',')), k.shown);
    EXPECT_EQ(pane.messageDecodes(), k.decodedAtOpen);
    EXPECT_EQ(pane.hiddenCount(), k.length - shown.count());
    // The reply goes to the sender of the last message from someone else, named "Ann" in
    // message(). When nobody else wrote, the name comes from the conversation's participants, such
    // as "Ann c80mine".
    EXPECT_EQ(pane.composerRecipients(),
              k.onlyMine ? QStringLiteral("To Ann ") + QString::fromStdString(id) +
                               QStringLiteral(" \u00B7 from Work")
                         : QStringLiteral("To Ann \u00B7 from Work"));
    // The first shown message has as its number the count of hidden ones: 80 - 3 gives m77, 80 - 1
    // gives m79.
    EXPECT_EQ(shown.data(shown.index(0), MessagesModel::MessageRole)
                  .toMap()
                  .value(QStringLiteral("text"))
                  .toString(),
              QStringLiteral("body m") + QString::number(k.length - shown.count()));
    EXPECT_EQ(pane.messageDecodes(), k.decodedAtOpen) << "a shown message is not decoded again";

    // Unfolded, the earlier rows are there at once; each is decoded when asked for, once.
    app.ui()->setShowEarlier(true);
    ASSERT_EQ(shown.count(), k.length);
    EXPECT_EQ(pane.messageDecodes(), k.decodedAtOpen);
    // The second pass asks for the same row again and must be served from the first decode.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(shown.data(shown.index(0), MessagesModel::MessageRole)
                    .toMap()
                    .value(QStringLiteral("id"))
                    .toString(),
                QString::fromStdString(id) + QStringLiteral("m0"));
    // A long conversation goes from 3 decodes to 4. No decode is added where m0 was already
    // decoded on opening, which holds for the conversation of 3 and for the one with the owner's
    // messages alone.
    EXPECT_EQ(pane.messageDecodes(), k.decodedAtOpen + (k.onlyMine || k.length == 3 ? 0 : 1));

    // The Mail place's own look-up reads no message at all.
    ConversationPane probe;
    // Set before the state and the id, so that the pane knows it is only to find the conversation
    // by the time it gets one.
    probe.setFindOnly(true);
    probe.setEnv(&app);
    probe.setConversationId(QString::fromStdString(id));
    EXPECT_TRUE(probe.found());
    EXPECT_EQ(probe.messageReads(), 0);
    EXPECT_EQ(probe.messageDecodes(), 0);
  }
}

// An earlier message stored in a form that cannot be read shows, once unfolded, a row that says
// so, not an empty message.
TEST_F(ConversationPaneTest, AnUnreadableEarlierMessageSaysSoOnceUnfolded) {
  Conversation c = conversation("c", ConversationState::needsYou);
  c.messageCount = 4;
  store.save(c);
  // The fold starts at m3, the last message from someone else, so the unreadable row saved next is
  // hidden at first.
  store.saveAll(std::vector<Message>{message("m1", "c", 3, false), message("m2", "c", 2, true),
                                     message("m3", "c", 1, false)});
  // Writes the stored row directly, as a Message could not be saved with all but its id left out.
  // The id can still be read, and the row keeps its place as the first in the list.
  store.saveRows(Message::kind, {NorlStore::Row{"m0", "c", 0, R"({"id":"m0"})"}});
  AppEnvironment& app = makeEnv();
  settle();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  app.ui()->setShowEarlier(true);
  MessagesModel& shown = *pane.shown();
  ASSERT_EQ(shown.count(), 4);
  const QVariantMap row = shown.data(shown.index(0), MessagesModel::MessageRole).toMap();
  EXPECT_EQ(row.value(QStringLiteral("id")).toString(), QStringLiteral("m0"));
  EXPECT_TRUE(row.value(QStringLiteral("unreadable")).toBool());
  EXPECT_EQ(row.value(QStringLiteral("text")).toString(),
            QStringLiteral("This message could not be read."));
  // One unreadable message must not spoil its neighbours: m1 is still decoded and shown as usual.
  const QVariantMap next = shown.data(shown.index(1), MessagesModel::MessageRole).toMap();
  EXPECT_FALSE(next.value(QStringLiteral("unreadable")).toBool());
  EXPECT_EQ(next.value(QStringLiteral("text")).toString(), QStringLiteral("body m1"));
}

TEST_F(ConversationPaneTest, RunCardAndStop) {
  // Stands in for the real runner and starts nothing. It notes the ids it is told to stop, so the
  // test can see that the pane passed on the right one.
  class RecordingRunner : public HandoffRunning {
   public:
    std::vector<std::string> stopped;
    std::string start(const std::string&, const std::vector<HandoffTarget>&,
                      std::optional<AgentClient>) override {
      return {};
    }
    void stop(const std::string& id) override { stopped.push_back(id); }
    Availability availability(AgentClient) override { return {}; }
    std::vector<std::string> discoverServers(AgentClient) override { return {}; }
  };
  store.save(conversation("c", ConversationState::needsYou));
  Handoff h("h1", AgentClient::codex, "Answer Ann", {HandoffTarget::conversation("c")}, clock);
  store.save(h);
  Handoff old("h0", AgentClient::claudeCode, "Earlier", {HandoffTarget::conversation("c")},
              clock);
  // This run is about the same conversation but has ended, so the card must show "h1" and not this
  // one.
  old.status = HandoffStatus::finished;
  store.save(old);
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  EXPECT_EQ(pane.foot(), QStringLiteral("run"));
  EXPECT_EQ(pane.run().value(QStringLiteral("status")).toString(),
            QStringLiteral("Codex will start in a moment"));
  EXPECT_EQ(pane.run().value(QStringLiteral("instruction")).toString(),
            QStringLiteral("\u201CAnswer Ann\u201D"));
  pane.stopRun(QStringLiteral("h1"));  // no runner: nothing happens
  auto runner = std::make_shared<RecordingRunner>();
  // Handed over after the pane was set up: the pane has to look for the runner when Stop is
  // pressed, not when it opens.
  app.setHandoffRunner(runner);
  pane.stopRun(QStringLiteral("h1"));
  EXPECT_EQ(runner->stopped, std::vector<std::string>{"h1"});
}

TEST_F(ConversationPaneTest, MenuActsThroughTheSelectionOrBesideIt) {
  store.saveAll(std::vector<Conversation>{conversation("a", ConversationState::needsYou, 1),
                                          conversation("b", ConversationState::needsYou, 2),
                                          conversation("x", ConversationState::waiting, 3)});
  AppEnvironment& app = makeEnv();
  app.ui()->setPlace(Place::mail);
  MailScreen screen;
  screen.setEnv(&app);

  // Done from the whole-width list: selected, not opened, then the selection moves on.
  screen.menuAction(QStringLiteral("done"), QStringLiteral("a"));
  EXPECT_FALSE(app.ui()->conversationOpen());
  // Checked before settle on purpose: the selection moves to "b" at once, while the stored state
  // is read only after the work has ended.
  EXPECT_EQ(app.ui()->selectedConversationId(), std::optional<std::string>("b"));
  settle();
  EXPECT_EQ(store.get<Conversation>("a")->state, ConversationState::done);

  // Their turn and unread leave the selection as it was.
  screen.menuAction(QStringLiteral("theirTurn"), QStringLiteral("b"));
  screen.menuAction(QStringLiteral("unread"), QStringLiteral("x"));
  EXPECT_EQ(app.ui()->selectedConversationId(), std::optional<std::string>("b"));
  settle();
  EXPECT_EQ(store.get<Conversation>("b")->state, ConversationState::waiting);
  EXPECT_TRUE(store.get<Conversation>("x")->unread);

  // The hand-off item opens the conversation in hand-off mode, texts cleared by the change.
  app.ui()->setReplyText(QStringLiteral("typed for b"));
  screen.menuAction(QStringLiteral("handoff"), QStringLiteral("x"));
  EXPECT_TRUE(app.ui()->conversationOpen());
  EXPECT_EQ(app.ui()->selectedConversationId(), std::optional<std::string>("x"));
  EXPECT_EQ(app.ui()->composer(), ComposerMode::handoff);
  // The text was typed while "b" was selected and must not turn up as a reply to "x".
  EXPECT_TRUE(app.ui()->replyText().isEmpty());
}

// A message whose body was never downloaded says so in its place: downloading while the
// conversation's load runs, why it is not there once the load failed, and the body once Try again
// brought it. A body that really is empty (its mark there) shows nothing in its place.
TEST_F(ConversationPaneTest, AMissingBodySaysDownloadingThenWhyUntilTryAgainBringsIt) {
  auto provider = std::make_shared<testing::GatedBodies>("acc");
  // Whatever account is asked for, the state gets this one provider, so the test can hold and
  // release the very download that the state starts.
  registry.makeMail = [&](const Account&) -> std::shared_ptr<MailProvider> { return provider; };
  store.save(conversation("c", ConversationState::needsYou));
  Message missing = message("m1", "c", 2, false);
  missing.bodyText.clear();
  Message empty = message("m2", "c", 1, true);
  empty.bodyText.clear();
  store.saveAll(std::vector<Message>{missing, empty});
  // Both messages have an empty text, and this mark is all that tells them apart: m2 was
  // downloaded and is empty, while m1 has no mark and counts as missing.
  store.setValue(std::string("1"), MailProvider::bodyMarkKey("m2"));
  AppEnvironment& app = makeEnv();
  ConversationPane pane;
  pane.setEnv(&app);
  pane.setConversationId(QStringLiteral("c"));
  MessagesModel& shown = *pane.shown();
  const auto row = [&](int i) {
    return shown.data(shown.index(i), MessagesModel::MessageRole).toMap();
  };
  ASSERT_EQ(shown.count(), 2);
  EXPECT_TRUE(row(0).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_FALSE(row(1).value(QStringLiteral("bodyMissing")).toBool()) << "empty, and marked so";

  // The gate must be closed before the selection starts the load, or the download could end before
  // the line is checked.
  provider->hold();
  app.select("c", true);
  EXPECT_EQ(pane.bodyLine(), QStringLiteral("Downloading\u2026"));
  EXPECT_FALSE(pane.canLoadAgain());
  while (!provider->waiting()) QThread::yieldCurrentThread();

  // The loop above has waited until the download reached the provider, so this failure answers a
  // request that is under way. The server's name and the waiting time in it are for the log at
  // most: the line below shows neither.
  provider->release(
      ProviderError::offline("Connecting to imap.example.com:993 timed out after 30 s"));
  settle();
  EXPECT_EQ(pane.bodyLine(), QStringLiteral("Not downloaded: Norl could not reach the server. "
                                            "Check your connection and try again."));
  EXPECT_TRUE(pane.canLoadAgain());
  EXPECT_TRUE(row(0).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_FALSE(app.ui()->transientToast().has_value()) << "the line says it, no toast";

  // Try again: downloading once more, then the body in the line's place, in the same row.
  QSignalSpy resets(&shown, &QAbstractItemModel::modelReset);
  provider->hold();
  pane.loadAgain();
  EXPECT_EQ(pane.bodyLine(), QStringLiteral("Downloading\u2026"));
  EXPECT_FALSE(pane.canLoadAgain());
  while (!provider->waiting()) QThread::yieldCurrentThread();
  // Released without an error this time, the provider hands over its own text for m1, which the
  // list then shows.
  provider->release();
  settle();
  EXPECT_FALSE(row(0).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_EQ(row(0).value(QStringLiteral("text")).toString(), QStringLiteral("The body of m1"));
  EXPECT_EQ(resets.size(), 0) << "the body replaces the line without remaking the list";
}

// Only a mail server's message can lack its body: a sample or local account's message holds its
// body in its record, mark or none.
TEST_F(ConversationPaneTest, OnlyAServersMessageCanMissItsBody) {
  for (const auto kind :
       {AccountKind::google, AccountKind::icloud, AccountKind::demo, AccountKind::local}) {
    const std::string k(enumText(kind));
    store.save(Account("a-" + k, kind, k + "@example.com", k, AccountColor::work, AccountStatus::ok,
                       addSeconds(start(), -86400)));
    // The helper puts what it builds in "acc", so the conversation and its message are moved to
    // the account of this kind, which alone may decide the outcome.
    Conversation c = conversation("c-" + k, ConversationState::needsYou);
    c.accountId = "a-" + k;
    store.save(c);
    Message m = message("m-" + k, c.id, 1, false);
    m.accountId = c.accountId;
    store.save(m);
  }
  AppEnvironment& app = makeEnv();
  // None of the messages has a mark and each has a text in its record. That text does not count
  // for google and icloud, where the missing mark makes the body missing, but it is enough for
  // demo and local.
  for (const auto& [k, missing] : std::vector<std::pair<std::string, bool>>{
           {"google", true}, {"icloud", true}, {"demo", false}, {"local", false}}) {
    ConversationPane pane;
    pane.setEnv(&app);
    pane.setConversationId(QString::fromStdString("c-" + k));
    ASSERT_EQ(pane.shown()->count(), 1) << k;
    EXPECT_EQ(pane.shown()
                  ->data(pane.shown()->index(0), MessagesModel::MessageRole)
                  .toMap()
                  .value(QStringLiteral("bodyMissing"))
                  .toBool(),
              missing)
        << k;
  }
}

}  // namespace
}  // namespace norl
