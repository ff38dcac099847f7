// The metadata exchange between this client and a peer: notifications,
// requests, answers (paged) and their merge.
#include "sync/metadata_exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "content/content_store.h"
#include "support/row_seeder.h"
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
  EXPECT_EQ(page.time(), static_cast<uint64_t>(kNowMs));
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

  // The row of this second travels again with a request from its time on.
  const Answer again = request(peerId(1), kNowMs);
  ASSERT_NE(again.page, nullptr);
  ASSERT_EQ(again.page->files_size(), 1);
  EXPECT_EQ(again.page->files(0).id(), "LOCAL");
}

TEST_F(MetadataExchangeTest, EveryChangingMergeReportsMetadataAndEveryAnswerQueries) {
  connectAndNotify(peerId(1));
  postNotify(peerId(1), kPeerDatabase);
  postNotify(peerId(1), kPeerDatabase);
  continueSync();
  network.take();
  proto::UpdatedMetadataMessage first = answerFor(kPeerDatabase, kNowMs);
  addFileElement(first, "A", 10);
  proto::UpdatedMetadataMessage second = answerFor(kPeerDatabase, kNowMs + 1000);
  addFileElement(second, "B", 10);
  postAnswer(peerId(1), first);
  postAnswer(peerId(1), second);
  postAnswer(peerId(1), first);  // nothing new in it
  log.clear();
  EXPECT_EQ(continueSync(), (std::vector<std::string>{"METADATA", "METADATA"}));
  EXPECT_EQ(log.count(TRELLIS_LOG_VERBOSE, "Query connection 0"), 3u);
  EXPECT_EQ(sqlRows(dbPath(), "SELECT id, state FROM files ORDER BY id"),
            (content_test::Rows{{"A", "2"}, {"B", "2"}}));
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

// An answer without the rows that could not be read would still carry a
// time the requester stores, so those rows would never travel.
TEST_F(MetadataExchangeTest, AStoreThatCannotBeReadSendsNoAnswer) {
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
    postRequest(peerId(1), "ASKED-ID", 0);
    continueSync();
    EXPECT_TRUE(network.take().empty()) << c.what;
    EXPECT_EQ(log.count(TRELLIS_LOG_ERROR), 1u) << c.what;
  }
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
      rows_.push_back(row);
    }
  }

  // The page bound that holds about `rows` of the rows seeded.
  static size_t boundForRows(int rows) { return static_cast<size_t>(rows) * 75 + 60; }

  // Follows the exchange as a requester following the Part does: each 1001
  // brings a 1002 from the synctime it stored, each answer is merged into
  // its own store. Checks every page as it comes and returns the number of
  // requests made. `afterPage` runs after each page with its number.
  int exchange(ContentStore& requester, const std::function<void(int)>& afterPage = {}) {
    std::set<int64_t> sinces;
    for (int requests = 1; requests < 100; ++requests) {
      const int64_t since = lastSyncTime(requester, kAnswerer);
      EXPECT_TRUE(sinces.insert(since).second) << "a second page for since " << since;
      const Answer answer = request(peerId(1), since);
      if (answer.page == nullptr) {
        ADD_FAILURE() << "no answer for since " << since;
        return requests;
      }
      checkPage(*answer.page, since);
      proto::UpdatedMetadataMessage page = *answer.page;
      page.set_database_id(kAnswerer);
      mergeUpdatedMetadata(requester, page);
      if (afterPage) afterPage(requests);
      if (!answer.notifiedAgain) return requests;
    }
    ADD_FAILURE() << "the exchange does not stop";
    return 100;
  }

  // Every row with since <= localtime < time is in the page, and nothing
  // before since; the page is cut between two localtime values.
  void checkPage(const proto::UpdatedMetadataMessage& page, int64_t since) {
    std::set<std::string> inPage;
    for (const auto& file : page.files()) inPage.insert(file.id());
    for (const auto& label : page.labels()) inPage.insert(label.id());
    const auto time = static_cast<int64_t>(page.time());
    std::set<int64_t> times;
    for (const PagedRow& row : rows_) {
      if (inPage.count(row.id)) {
        EXPECT_GE(row.localtime, since) << row.id;
        times.insert(row.localtime);
      }
      if (row.localtime >= since && row.localtime < time) {
        EXPECT_TRUE(inPage.count(row.id)) << row.id << " missing from the page since " << since;
      }
    }
    for (const PagedRow& row : rows_) {
      if (times.count(row.localtime)) {
        EXPECT_TRUE(inPage.count(row.id)) << row.id << ": its localtime is split";
      }
    }
  }

  std::set<std::string> requesterRows(ContentStore& requester) {
    std::set<std::string> ids;
    const std::string database = requester.databasePath();
    for (const auto& row : sqlRows(database, "SELECT id FROM files")) ids.insert(row[0]);
    for (const auto& row : sqlRows(database, "SELECT id FROM labels")) ids.insert(row[0]);
    return ids;
  }
  std::set<std::string> seededRows() const {
    std::set<std::string> ids;
    for (const PagedRow& row : rows_) ids.insert(row.id);
    return ids;
  }

  static constexpr const char* kAnswerer = "ANSWERER";
  content_test::ScratchDir requesterRoot;
  std::vector<PagedRow> rows_;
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
  ContentStore requester;
  ASSERT_TRUE(requester.configure(requesterRoot.path(), "acct", requesterRoot / "tmp", {}, {}, {},
                                  INT64_MAX, 0));
  const int requests = exchange(requester);
  EXPECT_GE(requests, 3);
  EXPECT_EQ(requesterRows(requester), seededRows());
  // The last page carries the time the answer was begun.
  EXPECT_EQ(lastSyncTime(requester, kAnswerer), kNowMs);
}

// Rows stamped while the clock was ahead lie after the time an answer is
// begun. The requester's next start is never past a row it has not seen, so
// the rows that did not fit wait until the clock has caught up with them;
// meanwhile the exchange stops instead of repeating a page.
TEST_F(MetadataPagingTest, RowsAheadOfASetBackClockWaitForTheClockAndTheExchangeStops) {
  FixedClock clock(kNowSeconds);
  seed({{true, "F1", kNowMs - 5000},
        {false, "L1", kNowMs - 4000},
        {true, "F2", kNowMs - 3000},
        {true, "F3", kNowMs - 2000},
        {true, "AHEAD1", kNowMs + 60'000},
        {true, "AHEAD2", kNowMs + 70'000},
        {true, "AHEAD3", kNowMs + 80'000}});
  setMetadataPageLimitsForTesting(boundForRows(2), 0);
  connectAndNotify(peerId(1));
  ContentStore requester;
  ASSERT_TRUE(requester.configure(requesterRoot.path(), "acct", requesterRoot / "tmp", {}, {}, {},
                                  INT64_MAX, 0));
  // A row changed in the second of a page's time, after that page was
  // built, travels with the next one.
  exchange(requester, [&](int page) {
    if (page == 2) seed({{true, "NEW", kNowMs}});
  });
  std::set<std::string> notAhead = seededRows();
  notAhead.erase("AHEAD2");
  notAhead.erase("AHEAD3");
  EXPECT_EQ(requesterRows(requester), notAhead);
  EXPECT_EQ(lastSyncTime(requester, kAnswerer), kNowMs);

  clock.set(kNowSeconds + 100);
  exchange(requester);
  EXPECT_EQ(requesterRows(requester), seededRows());
  EXPECT_EQ(lastSyncTime(requester, kAnswerer), kNowMs + 100'000);
}

TEST_F(MetadataPagingTest, TheFirstLocaltimeValueAlwaysTravelsWholeUpToTheParseLimit) {
  FixedClock clock(kNowSeconds);
  const int64_t t = kNowMs - 10'000;
  seed({{true, "F1", t},
        {true, "F2", t},
        {false, "L1", t},
        {true, "F3", t},
        {true, "F4", t + 1000}});
  connectAndNotify(peerId(1));

  setMetadataPageLimitsForTesting(boundForRows(1), boundForRows(6));
  Answer answer = request(peerId(1), 0);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_EQ(answer.page->files_size() + answer.page->labels_size(), 4);
  EXPECT_EQ(answer.page->time(), static_cast<uint64_t>(t + 1000));
  EXPECT_TRUE(answer.notifiedAgain);

  // When the first value alone passes what a peer can parse, no page can
  // carry it: nothing is sent.
  setMetadataPageLimitsForTesting(boundForRows(1), boundForRows(2));
  log.clear();
  answer = request(peerId(1), 0);
  EXPECT_EQ(answer.page, nullptr);
  EXPECT_EQ(log.count(TRELLIS_LOG_ERROR, "alone exceed"), 1u);
  // The rows after it still travel.
  answer = request(peerId(1), t + 1);
  ASSERT_NE(answer.page, nullptr);
  EXPECT_EQ(answer.page->files_size(), 1);
}

}  // namespace
