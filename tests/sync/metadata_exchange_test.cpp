// The metadata exchange between this client and a peer: notifications,
// requests, answers (paged) and their merge.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "content/content_store.h"
#include "content/stored_values.h"
#include "foundation/clock.h"
#include "support/platform_override.h"
#include "support/row_seeder.h"
#include "sync/metadata_answers.h"
#include "sync/metadata_merge.h"
#include "sync/sync_fixture.h"
#include "sync/sync_log.h"

using namespace sync_test;
using content_test::FixedClock;
using content_test::seedFile;
using content_test::SeedFile;
using content_test::seedLabel;
using content_test::SeedLabel;
using content_test::sqlRows;

namespace {

constexpr uint32_t kNowSeconds = 1'700'000'000;
constexpr int64_t kNowMs = int64_t{kNowSeconds} * 1000;
constexpr const char kPeerDatabase[] = "PEERDB";

SeedFile fileRow(const std::string& id, FileState state, int64_t localtime) {
  SeedFile row;
  row.id = id;
  row.state = state;
  row.localtime = localtime;
  return row;
}

proto::UpdatedMetadataMessage answerFor(const std::string& databaseId, int64_t time) {
  proto::UpdatedMetadataMessage answer;
  answer.set_database_id(databaseId);
  answer.set_time(static_cast<uint64_t>(time));
  return answer;
}

void addFileElement(proto::UpdatedMetadataMessage& answer, const std::string& id,
                    uint64_t globaltime, uint64_t size = 100) {
  proto::UpdatedMetadataFileInfoMessage* file = answer.add_files();
  file->set_id(id);
  file->set_name(id + ".txt");
  file->set_extension("txt");
  file->set_size(size);
  file->set_ftime(1000);
  file->set_mtime(2000);
  file->set_globaltime(globaltime);
  file->set_expired(false);
}

class MetadataExchangeTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ASSERT_TRUE(store().ensureDatabase());
  }

  // A peer in the table that has notified this client once, so one answer
  // for kPeerDatabase is awaited.
  void connectAndNotify(const ClientId& peer) {
    postWelcome(peer);
    postNotify(peer, kPeerDatabase);
    continueSync();
    network.take();
  }

  // The page this client answers `since` with (the 1003 sent), and whether
  // its 1001 followed.
  struct Answer {
    std::shared_ptr<const proto::UpdatedMetadataMessage> page;
    bool notifiedAgain = false;
  };
  Answer request(const ClientId& peer, int64_t since) {
    postRequest(peer, "ASKED-ID", since);
    continueSync();
    Answer answer;
    for (const Sent& sent : network.take()) {
      if (sent.type == trellisproto::MSG_UPDATED_METADATA) {
        EXPECT_EQ(answer.page, nullptr) << "two answers to one request";
        answer.page = std::dynamic_pointer_cast<const proto::UpdatedMetadataMessage>(sent.message);
      } else {
        EXPECT_EQ(sent.type, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
        EXPECT_NE(answer.page, nullptr) << "the notification comes after the answer";
        EXPECT_EQ(sent.as<proto::NotifyUpdatedMetadataMessage>().database_id(), ownDatabaseId());
        answer.notifiedAgain = true;
      }
    }
    return answer;
  }
};

TEST_F(MetadataExchangeTest, AFirstContactAsksForEverythingAndTheAnswerMovesTheSyncTime) {
  postWelcome(peerId(1));
  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, trellisproto::MSG_NOTIFY_UPDATED_METADATA);
  ASSERT_EQ(sent[1].type, trellisproto::MSG_REQUEST_UPDATED_METADATA);
  EXPECT_EQ(sent[1].peer, peerId(1));
  EXPECT_EQ(sent[1].as<proto::RequestUpdatedMetadataMessage>().database_id(), kPeerDatabase);
  EXPECT_EQ(sent[1].as<proto::RequestUpdatedMetadataMessage>().since(), 0u);

  // An answer without rows changes nothing, but still moves the sync time
  // and still queries the peers.
  log.clear();
  postAnswer(peerId(1), answerFor(kPeerDatabase, kNowMs));
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(lastSyncTime(store(), kPeerDatabase), kNowMs);
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Query connection 0"), 1u);
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_FILE_EXISTANCE});

  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<proto::RequestUpdatedMetadataMessage>().since(),
            static_cast<uint64_t>(kNowMs));
}

TEST(MetadataExchangeFreshStore, AWelcomeBeforeTheDatabaseExistsCreatesIt) {
  content_test::ScratchDir root;
  RecordingNetwork network;
  ASSERT_TRUE(ContentStore::instance().configure(root.path(), "acct", root / "tmp", {}, {}, {},
                                                 INT64_MAX, 0));
  const std::string database = root / "acct/.trellis";
  ASSERT_FALSE(content_test::exists(database));
  postWelcome(peerId(1));
  continueSync();
  ASSERT_TRUE(content_test::exists(database));
  const std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0].as<proto::NotifyUpdatedMetadataMessage>().database_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(sqlRows(database, "SELECT id FROM id"), (content_test::Rows{{id}}));
}

TEST_F(MetadataExchangeTest, AnAnswerCarriesTheRowsChangedSinceWithTheirStatesAndLabels) {
  FixedClock clock(kNowSeconds);
  const int64_t since = kNowMs - 10000;
  SeedFile expiredRow = fileRow("EXPIRED", FileState::Expired, since);
  expiredRow.name = "gone.txt";
  expiredRow.extension = "txt";
  expiredRow.size = 7;
  expiredRow.ftime = -5000;
  expiredRow.mtime = 3000;
  expiredRow.globaltime = 4000;
  expiredRow.labels = {"Folder/Work", "Tag/a"};
  seedFile(dbPath(), expiredRow);
  seedFile(dbPath(), fileRow("LOCAL", FileState::Local, kNowMs));  // changed in this very second
  seedFile(dbPath(), fileRow("PENDING", FileState::Pending, since + 1));
  seedFile(dbPath(), fileRow("UNLOADED", FileState::Unloaded, since + 2));
  seedFile(dbPath(), fileRow("OLD", FileState::Local, since - 1));
  seedLabel(dbPath(), {.id = "L1", .label = "Tag/a", .globaltime = 9, .localtime = since});
  seedLabel(dbPath(), {.id = "L2",
                       .label = "Tag/b",
                       .state = LabelState::Deleted,
                       .globaltime = 10,
                       .localtime = since + 5});
  seedLabel(dbPath(), {.id = "L3", .label = "Tag/old", .localtime = since - 1});
  connectAndNotify(peerId(1));

  const Answer answer = request(peerId(1), since);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_FALSE(answer.notifiedAgain);
  const proto::UpdatedMetadataMessage& page = *answer.page;
  EXPECT_EQ(page.database_id(), "ASKED-ID");  // copied, not compared with the own
  // It carries a row of this very second: its time is 1 ms on, and rows
  // written later in the second land there too (the localtime floor).
  EXPECT_EQ(page.time(), static_cast<uint64_t>(kNowMs + 1));
  EXPECT_EQ(rowLocaltime(kNowMs), kNowMs + 1);
  std::map<std::string, const proto::UpdatedMetadataFileInfoMessage*> files;
  for (const auto& file : page.files()) files[file.id()] = &file;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_FALSE(files.count("OLD"));
  const auto& expired = *files.at("EXPIRED");
  EXPECT_TRUE(expired.expired());
  EXPECT_EQ(expired.name(), "gone.txt");
  EXPECT_EQ(expired.size(), 7u);
  EXPECT_EQ(static_cast<int64_t>(expired.ftime()), -5000);
  EXPECT_EQ(expired.mtime(), 3000u);
  EXPECT_EQ(expired.globaltime(), 4000u);
  EXPECT_EQ(std::vector<std::string>(expired.labels().begin(), expired.labels().end()),
            (std::vector<std::string>{"Folder/Work", "Tag/a"}));
  for (const char* id : {"LOCAL", "PENDING", "UNLOADED"}) EXPECT_FALSE(files.at(id)->expired());
  ASSERT_EQ(page.labels_size(), 2);
  std::map<std::string, bool> active;
  for (const auto& label : page.labels()) active[label.id()] = label.active();
  EXPECT_EQ(active, (std::map<std::string, bool>{{"L1", true}, {"L2", false}}));

  // A requester asking from the second itself gets that row again.
  const Answer again = request(peerId(1), kNowMs);
  ASSERT_NE(again.page, nullptr);
  ASSERT_EQ(again.page->files_size(), 1);
  EXPECT_EQ(again.page->files(0).id(), "LOCAL");
}

// One request per peer and database at a time: notifications while it is
// under way make one more request once it is answered, and the pending files
// are asked about once the exchange is over, once a call.
TEST_F(MetadataExchangeTest, NotificationsDuringAnExchangeMakeOneFurtherRequest) {
  connectAndNotify(peerId(1));
  for (int i = 0; i < 20; ++i) postNotify(peerId(1), kPeerDatabase);
  continueSync();
  EXPECT_TRUE(network.take().empty());

  proto::UpdatedMetadataMessage first = answerFor(kPeerDatabase, kNowMs);
  addFileElement(first, "A", 10);
  postAnswer(peerId(1), first);
  log.clear();
  EXPECT_EQ(continueSync(), std::vector<std::string>{"METADATA"});
  std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 1u);  // no query while the further request is under way
  EXPECT_EQ(sent[0].type, trellisproto::MSG_REQUEST_UPDATED_METADATA);
  EXPECT_EQ(sent[0].as<proto::RequestUpdatedMetadataMessage>().since(),
            static_cast<uint64_t>(kNowMs));

  proto::UpdatedMetadataMessage second = answerFor(kPeerDatabase, kNowMs + 1000);
  addFileElement(second, "B", 10);
  postAnswer(peerId(1), second);
  postAnswer(peerId(1), first);  // asked for by nobody now
  EXPECT_EQ(continueSync(), std::vector<std::string>{"METADATA"});
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not asked for"), 1u);
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Query connection 0"), 1u);
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_FILE_EXISTANCE});
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, state FROM files ORDER BY id"),
            (content_test::Rows{{"A", "2"}, {"B", "2"}}));
}

// A request that is never answered holds the next one back for 60 s only;
// its answer, should it still come, is merged.
TEST_F(MetadataExchangeTest, ARequestUnansweredFor60SecondsNoLongerHoldsTheNextBack) {
  static std::atomic<int64_t> nanoseconds{1'000'000'000};
  const ClockOverride clock([] { return kNowSeconds; }, [] { return nanoseconds.load(); });
  connectAndNotify(peerId(1));
  // An answer for another database is dropped and ends nothing.
  postAnswer(peerId(1), answerFor("OTHERDB", kNowMs));
  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  EXPECT_TRUE(network.take().empty());
  nanoseconds += int64_t{59} * 1'000'000'000;
  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  EXPECT_TRUE(network.take().empty());
  nanoseconds += int64_t{2} * 1'000'000'000;
  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_UPDATED_METADATA});
  // Both answers are merged, the late one too.
  proto::UpdatedMetadataMessage late = answerFor(kPeerDatabase, kNowMs);
  addFileElement(late, "LATE", 10);
  postAnswer(peerId(1), late);
  postAnswer(peerId(1), answerFor(kPeerDatabase, kNowMs));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"METADATA"});
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not asked for"), 1u);
}

// The merge records the answer's time under the id the answer names: only
// an answer this client asked that peer for may do that.
TEST_F(MetadataExchangeTest, AnAnswerNotAskedForIsNotMerged) {
  connectAndNotify(peerId(1));
  postWelcome(peerId(2));
  continueSync();
  network.take();
  const auto withFile = [](const std::string& databaseId) {
    proto::UpdatedMetadataMessage answer = answerFor(databaseId, kNowMs);
    addFileElement(answer, "A", 10);
    return answer;
  };
  postAnswer(peerId(1), withFile("OTHERDB"));      // an id not asked for
  postAnswer(peerId(2), withFile(kPeerDatabase));  // a peer not asked
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not asked for"), 2u);
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM files").empty());
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM synclog").empty());

  postAnswer(peerId(1), withFile(kPeerDatabase));
  postAnswer(peerId(1), withFile(kPeerDatabase));  // one request, one answer
  EXPECT_EQ(continueSync(), std::vector<std::string>{"METADATA"});
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "not asked for"), 3u);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT corbelanid FROM synclog"),
            (content_test::Rows{{kPeerDatabase}}));
}

// Every request is answered: one that cannot be read gets an answer without
// rows at its own time, which leaves the requester's sync time where it was.
TEST_F(MetadataExchangeTest, AStoreThatCannotBeReadAnswersWithoutRowsAtTheRequestsSince) {
  connectAndNotify(peerId(1));
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"unconfigured",
       [&] { EXPECT_FALSE(store().configure(root.path(), "..", root / "tmp", {}, {}, {}, 0, 0)); }},
      {"not a database", [&] { content_test::writeFile(dbPath(), "not a database at all"); }},
      {"a statement fails",
       [&] { content_test::sqlExec(dbPath(), "ALTER TABLE labels RENAME COLUMN label TO text"); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dbPath());
    SetUp();
    c.spoil();
    log.clear();
    postRequest(peerId(1), "ASKED-ID", 12345);
    continueSync();
    const std::vector<Sent> sent = network.take();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    ASSERT_EQ(sent[0].type, trellisproto::MSG_UPDATED_METADATA) << c.what;
    const auto& answer = sent[0].as<proto::UpdatedMetadataMessage>();
    EXPECT_EQ(answer.database_id(), "ASKED-ID") << c.what;
    EXPECT_EQ(answer.time(), 12345u) << c.what;
    EXPECT_EQ(answer.files_size() + answer.labels_size(), 0) << c.what;
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR), 1u) << c.what;
  }
}

// While a page still waits in the peer's send queue, further requests for
// the same database are kept, only the latest, and answered once it has
// been written; a goodbye forgets them.
TEST_F(MetadataExchangeTest, AFloodOfRequestsBuildsOnePageAtATime) {
  seedFile(dbPath(), fileRow("F", FileState::Local, kNowMs - 5000));
  connectAndNotify(peerId(1));
  network.setQueuedBytes(peerId(1), 8 << 20);
  for (int i = 0; i < 20; ++i) postRequest(peerId(1), "ASKED-ID", i);
  postRequest(peerId(1), "OTHER-ID", 0);  // another database is its own queue
  continueSync();
  std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].as<proto::UpdatedMetadataMessage>().database_id(), "ASKED-ID");
  EXPECT_EQ(sent[1].as<proto::UpdatedMetadataMessage>().database_id(), "OTHER-ID");
  EXPECT_EQ(network.takeNotifyWhenWritten().size(), 2u);

  // Written: the latest request kept is answered, once.
  network.setQueuedBytes(peerId(1), 0);
  post(peerId(1), trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN, nullptr);
  post(peerId(1), trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN, nullptr);
  continueSync();
  sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<proto::UpdatedMetadataMessage>().database_id(), "ASKED-ID");
  EXPECT_EQ(sent[0].as<proto::UpdatedMetadataMessage>().files_size(), 1);

  // A request kept when the peer leaves is forgotten with it.
  network.setQueuedBytes(peerId(1), 100);
  postRequest(peerId(1), "ASKED-ID", 0);
  postRequest(peerId(1), "ASKED-ID", 0);
  postGoodbye(peerId(1));
  postWelcome(peerId(1));
  post(peerId(1), trellisproto::MSG_SYNC_LAYER_QUEUE_WRITTEN, nullptr);
  continueSync();
  EXPECT_EQ(network.takeTypes(), (std::vector<int32_t>{trellisproto::MSG_UPDATED_METADATA,
                                                       trellisproto::MSG_NOTIFY_UPDATED_METADATA}));
}

// --- Paging

// One row of the answering store: a file or a label with its localtime.
struct PagedRow {
  bool file;
  std::string id;
  int64_t localtime;
};

class MetadataPagingTest : public MetadataExchangeTest {
 protected:
  ~MetadataPagingTest() override { setMetadataPageLimitsForTesting(0, 0); }

  void SetUp() override {
    MetadataExchangeTest::SetUp();
    ASSERT_TRUE(requester.configure(requesterRoot.path(), "acct", requesterRoot / "tmp", {}, {}, {},
                                    INT64_MAX, 0));
  }

  void seed(const std::vector<PagedRow>& rows) {
    for (const PagedRow& row : rows) {
      if (row.file) {
        SeedFile file = fileRow(row.id, FileState::Expired, row.localtime);
        file.name = row.id + ".txt";
        file.extension = "txt";
        file.size = 10;
        file.globaltime = 1;
        file.labels = {"Tag/x"};
        seedFile(dbPath(), file);
      } else {
        seedLabel(
            dbPath(),
            {.id = row.id, .label = "Tag/" + row.id, .globaltime = 1, .localtime = row.localtime});
      }
    }
  }

  // Files added through the store in one call, named prefix0, prefix1, ...
  std::vector<std::string> addFiles(const std::string& prefix, int count) {
    std::vector<std::string> paths, names, extensions;
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      paths.push_back(content_test::writeFile(root / ("incoming/" + name), "x"));
      names.push_back(name);
      extensions.push_back("");
    }
    std::vector<std::string> ids;
    for (const ContentFileInfo& info : store().addFiles(paths, names, extensions)) {
      ids.push_back(info.id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(count));
    network.take();  // the change's own notification
    return ids;
  }

  // The page bound that holds about `rows` of the rows seeded or added.
  static size_t boundForRows(int rows) { return static_cast<size_t>(rows) * 75 + 60; }

  // Follows the exchange as a plain requester does: each 1001
  // brings a 1002 from the synctime it stored, each answer is merged into
  // its own store. An answer that waits for the clock lets a second pass.
  // Counts every row received; `afterPage` runs after each page with its
  // number. Returns the number of requests.
  int exchange(content_test::FixedClock& clock, const std::function<void(int)>& afterPage = {}) {
    for (int requests = 1; requests <= 200; ++requests) {
      const int64_t since = lastSyncTime(requester, kAnswerer);
      const Answer answer = request(peerId(1), since);
      if (answer.page == nullptr) {
        ADD_FAILURE() << "no answer for since " << since;
        return requests;
      }
      const proto::UpdatedMetadataMessage& page = *answer.page;
      EXPECT_LE(page.time(), static_cast<uint64_t>(rowLocaltime(clock.millis()) + 1));
      for (const auto& file : page.files()) ++received[file.id()];
      for (const auto& label : page.labels()) ++received[label.id()];
      proto::UpdatedMetadataMessage merged = page;
      merged.set_database_id(kAnswerer);
      mergeUpdatedMetadata(requester, merged);
      if (page.files_size() + page.labels_size() == 0 && page.time() == uint64_t(since) &&
          answer.notifiedAgain) {
        clock.advance(1);  // waiting for the clock to pass a value
      }
      if (afterPage) afterPage(requests);
      if (!answer.notifiedAgain) return requests;
    }
    ADD_FAILURE() << "the exchange does not stop";
    return 200;
  }

  std::set<std::string> rowsOf(const std::string& database) {
    std::set<std::string> ids;
    for (const auto& row : sqlRows(database, "SELECT id FROM files")) ids.insert(row[0]);
    for (const auto& row : sqlRows(database, "SELECT id FROM labels")) ids.insert(row[0]);
    return ids;
  }
  // Every row of the answering store is in the requester's.
  void expectEveryRow() { EXPECT_EQ(rowsOf(requester.databasePath()), rowsOf(dbPath())); }
  // No row was received more than `most` times.
  void expectReceivedAtMost(int most, const std::set<std::string>& except = {}) {
    for (const auto& [id, count] : received) {
      if (except.count(id) == 0) {
        EXPECT_LE(count, most) << id;
      }
    }
  }

  static constexpr const char* kAnswerer = "ANSWERER";
  content_test::ScratchDir requesterRoot;
  ContentStore requester;
  std::map<std::string, int> received;
};

TEST_F(MetadataPagingTest, ARequesterFollowingTheExchangeGetsEveryRowPageByPage) {
  FixedClock clock(kNowSeconds);
  const int64_t t = kNowMs - 100'000;
  seed({{true, "F1", t},
        {false, "L1", t},
        {true, "F2", t + 1000},
        {false, "L2", t + 2000},
        // one second holding more rows than a page
        {true, "F3", t + 3000},
        {true, "F4", t + 3000},
        {false, "L3", t + 3000},
        {true, "F5", t + 3000},
        {false, "L4", t + 3000},
        {true, "F6", t + 3000},
        {false, "L5", t + 4000},
        {true, "F7", t + 5000},
        {true, "F8", t + 6000},
        // rows of the current second
        {true, "F9", kNowMs},
        {false, "L6", kNowMs}});
  setMetadataPageLimitsForTesting(boundForRows(3), 0);
  connectAndNotify(peerId(1));
  EXPECT_GE(exchange(clock), 3);
  expectEveryRow();
  expectReceivedAtMost(1);
  // The last page carries the time the answer was begun, past the rows of
  // that second.
  EXPECT_EQ(lastSyncTime(requester, kAnswerer), kNowMs + 1);
  // Rows written later in the same second travel with the next answer, and
  // only they.
  const std::vector<std::string> later = addFiles("later", 2);
  exchange(clock);
  expectEveryRow();
  expectReceivedAtMost(1);
  EXPECT_EQ(received.at(later[0]), 1);
}

TEST_F(MetadataPagingTest, AValueThatFitsAnAnswerTravelsWholeBeyondThePage) {
  FixedClock clock(kNowSeconds);
  const int64_t t = kNowMs - 10'000;
  seed({{true, "F1", t},
        {true, "F2", t},
        {false, "L1", t},
        {true, "F3", t},
        {true, "F4", t + 1000}});
  connectAndNotify(peerId(1));
  setMetadataPageLimitsForTesting(boundForRows(1), boundForRows(6));
  const Answer answer = request(peerId(1), 0);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_EQ(answer.page->files_size() + answer.page->labels_size(), 4);
  EXPECT_EQ(answer.page->time(), static_cast<uint64_t>(t + 1000));
  EXPECT_TRUE(answer.notifiedAgain);
}

// One call adding far more files than an answer holds stamps them with one
// localtime. The value is split only once the clock has passed it, one page
// at a time, each split after the second of the last; rows written between
// pages and within a split's second travel too, every row once.
TEST_F(MetadataPagingTest, AValueLargerThanAnAnswerIsSplitOnceItsSecondHasPassed) {
  FixedClock clock(kNowSeconds);
  setMetadataPageLimitsForTesting(boundForRows(4), boundForRows(10));
  const std::vector<std::string> added = addFiles("big", 30);
  const content_test::Rows stamps =
      sqlRows(dbPath(), "SELECT id, globaltime FROM files ORDER BY id");
  connectAndNotify(peerId(1));

  // Within its second the value waits: no rows, the request's own time, and
  // the requester is told to ask again.
  Answer answer = request(peerId(1), 0);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_EQ(answer.page->files_size(), 0);
  EXPECT_EQ(answer.page->time(), 0u);
  EXPECT_TRUE(answer.notifiedAgain);

  clock.advance(1);
  answer = request(peerId(1), 0);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_GE(answer.page->files_size(), 1);
  EXPECT_LE(answer.page->files_size(), 4);
  EXPECT_EQ(answer.page->time(), static_cast<uint64_t>(kNowMs + 1));
  EXPECT_TRUE(answer.notifiedAgain);
  // The rest moved on to the split's localtime; no version stamp changed.
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, globaltime FROM files ORDER BY id"), stamps);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT COUNT(*) FROM files WHERE localtime = " +
                                  std::to_string(kNowMs + 1000)),
            (content_test::Rows{{std::to_string(30 - answer.page->files_size())}}));
  for (const auto& file : answer.page->files()) ++received[file.id()];
  proto::UpdatedMetadataMessage merged = *answer.page;
  merged.set_database_id(kAnswerer);
  mergeUpdatedMetadata(requester, merged);

  std::vector<std::string> between;
  exchange(clock, [&](int page) {
    if (page == 2) between = addFiles("between", 2);
    if (page == 4)
      seedLabel(dbPath(), {.id = "LATE",
                           .label = "Tag/late",
                           .globaltime = 1,
                           .localtime = rowLocaltime(clock.millis())});
  });
  expectEveryRow();
  expectReceivedAtMost(1);
  EXPECT_EQ(received.at(between[1]), 1);
  EXPECT_EQ(received.at("LATE"), 1);
}

// A label added to many files stamps them all with one localtime, as a
// merge does: the label value splits the same way, labels after files.
TEST_F(MetadataPagingTest, AFileAndLabelValueSplitsAtAnyRow) {
  FixedClock clock(kNowSeconds);
  const int64_t t = kNowMs - 5000;
  std::vector<PagedRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back({true, "F" + std::to_string(i), t});
  for (int i = 0; i < 6; ++i) rows.push_back({false, "L" + std::to_string(i), t});
  rows.push_back({true, "AFTER", t + 1000});
  seed(rows);
  setMetadataPageLimitsForTesting(boundForRows(4), boundForRows(8));
  connectAndNotify(peerId(1));
  exchange(clock);
  expectEveryRow();
  expectReceivedAtMost(1);
}

// Rows stamped while the clock was ahead lie past every answer's time once
// it is set back: they travel again with each exchange until the clock
// reaches them, a cut page of them notifies again at most once per 10 s
// (one line), and the exchange stops. Rows written after the set-back still
// land after every time handed out.
TEST_F(MetadataPagingTest, AfterTheClockIsSetBackEveryRowStillTravelsAndTheExchangeStops) {
  FixedClock clock(kNowSeconds + 100);
  addFiles("ahead-a", 3);
  clock.advance(1);
  addFiles("ahead-b", 3);
  clock.advance(1);
  addFiles("ahead-c", 3);
  clock.set(kNowSeconds);
  seed({{true, "F1", kNowMs - 5000}, {true, "F2", kNowMs - 4000}});
  setMetadataPageLimitsForTesting(boundForRows(4), 0);
  connectAndNotify(peerId(1));

  log.clear();
  exchange(clock);
  exchange(clock);  // within 10 s: the cut page of rows ahead notifies no more
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "ahead of the clock"), 1u);
  std::set<std::string> behind = rowsOf(dbPath());
  const std::vector<std::string> afterSetBack = addFiles("after", 2);
  exchange(clock);
  EXPECT_EQ(received.at(afterSetBack[0]), 1);

  clock.set(kNowSeconds + 200);
  exchange(clock);
  expectEveryRow();
  std::set<std::string> ahead;
  for (const auto& [id, count] : received) {
    if (count > 2) ahead.insert(id);
  }
  for (const std::string& id : ahead) {
    EXPECT_EQ(sqlRows(dbPath(), "SELECT localtime > " + std::to_string(kNowMs + 50'000) +
                                    " FROM files WHERE id = '" + id + "'"),
              (content_test::Rows{{"1"}}))
        << id << " travelled more than twice without being ahead of the clock";
  }
  expectReceivedAtMost(2, ahead);
}

}  // namespace

namespace {

// What one peer can make this device keep is bounded: database ids of at
// most 64 bytes, 16 awaited ids, 16 new ids in the sync log a link, and a
// sync log of 1,024 ids where a new one displaces the one merged longest
// ago, never one merged within the hour. Each refusal is logged once a link.
class BoundedPeerStateTest : public MetadataExchangeTest {
 protected:
  ~BoundedPeerStateTest() override { setMaxSyncLogIdsForTesting(0); }

  // One exchange for `databaseId`: notified, asked, answered; false when
  // nothing was asked.
  bool exchangeFor(const ClientId& peer, const std::string& databaseId) {
    postNotify(peer, databaseId);
    continueSync();
    if (network.takeTypes() != std::vector<int32_t>{trellisproto::MSG_REQUEST_UPDATED_METADATA}) {
      return false;
    }
    postAnswer(peer, answerFor(databaseId, kNowMs));
    continueSync();
    network.take();
    return true;
  }
  size_t syncLogSize() {
    return std::stoul(sqlRows(dbPath(), "SELECT COUNT(DISTINCT corbelanid) FROM synclog")[0][0]);
  }

  static std::atomic<int64_t> nanoseconds;
  std::optional<ClockOverride> clock_;
};

std::atomic<int64_t> BoundedPeerStateTest::nanoseconds{1'000'000'000};

TEST_F(BoundedPeerStateTest, LongIdsAndTooManyAwaitedIdsAreRefused) {
  postWelcome(peerId(1));
  continueSync();
  network.take();
  const std::string longId(65, 'L');
  postNotify(peerId(1), longId);
  postRequest(peerId(1), longId, 0);
  postAnswer(peerId(1), answerFor(longId, kNowMs));
  postNotify(peerId(1), std::string(64, 'S'));  // the longest taken
  continueSync();
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_UPDATED_METADATA});
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "database id of 65 bytes"), 1u);

  for (int i = 1; i < 16; ++i) postNotify(peerId(1), "DB" + std::to_string(i));
  postNotify(peerId(1), "DB16");
  postNotify(peerId(1), "DB17");
  continueSync();
  EXPECT_EQ(network.take().size(), 15u);
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "awaited already"), 1u);
  // An answered id makes room.
  postAnswer(peerId(1), answerFor("DB1", kNowMs));
  postNotify(peerId(1), "DB16");
  continueSync();
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_UPDATED_METADATA});

  // A new link logs its refusals again.
  postGoodbye(peerId(1));
  postWelcome(peerId(1));
  postNotify(peerId(1), longId);
  continueSync();
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "database id of 65 bytes"), 2u);
}

// The log's bound is lowered to 24 ids here, so that filling it with ids
// merged within the hour takes few exchanges.
TEST_F(BoundedPeerStateTest, TheSyncLogKeepsABoundedNumberOfIds) {
  clock_.emplace([] { return kNowSeconds; }, [] { return nanoseconds.load(); });
  setMaxSyncLogIdsForTesting(24);
  // A link adds at most 16 ids.
  postWelcome(peerId(1));
  continueSync();
  network.take();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(exchangeFor(peerId(1), "NEW" + std::to_string(i)));
  log.clear();
  EXPECT_TRUE(exchangeFor(peerId(1), "NEW16"));
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "sync log is full"), 1u);
  EXPECT_EQ(syncLogSize(), 16u);

  // A full log: the one merged longest ago gives way.
  content_test::sqlExec(dbPath(), "DELETE FROM synclog");
  std::string rows;
  for (int i = 0; i < 24; ++i) {
    rows += std::string(i == 0 ? "" : ",") + "('OLD" + std::to_string(i) + "', 5)";
  }
  content_test::sqlExec(dbPath(), "INSERT INTO synclog(corbelanid, synctime) VALUES" + rows);
  postGoodbye(peerId(2));
  postWelcome(peerId(2));
  continueSync();
  network.take();
  EXPECT_TRUE(exchangeFor(peerId(2), "FRESH"));
  EXPECT_EQ(syncLogSize(), 24u);
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM synclog WHERE corbelanid = 'OLD0'").empty());
  EXPECT_EQ(lastSyncTime(store(), "FRESH"), kNowMs);

  // Every id merged within the hour: a new one is refused, and taken once
  // the hour has passed.
  for (int i = 1; i < 24; ++i) exchangeFor(peerId(2), "OLD" + std::to_string(i));
  log.clear();
  EXPECT_TRUE(exchangeFor(peerId(2), "LATER"));
  EXPECT_EQ(lastSyncTime(store(), "LATER"), 0);
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "sync log is full"), 1u);
  nanoseconds += int64_t{3601} * 1'000'000'000;
  EXPECT_TRUE(exchangeFor(peerId(2), "LATER"));
  EXPECT_EQ(lastSyncTime(store(), "LATER"), kNowMs);
  EXPECT_EQ(syncLogSize(), 24u);
  EXPECT_TRUE(sqlRows(dbPath(), "SELECT * FROM synclog WHERE corbelanid = 'FRESH'").empty());
}

}  // namespace
