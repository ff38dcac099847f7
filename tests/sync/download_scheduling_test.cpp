// Download scheduling: file-existence requests and answers, sources and the
// download window.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/strings.h"
#include "sync/transfer_fixture.h"

using namespace sync_test;

using namespace trellis::foundation;

using namespace trellis::content;

using namespace trellis::sync;

namespace {

class DownloadSchedulingTest : public TransferTest {
 protected:
  // A peer on a metered relayed link, whose transfers are limited.
  static constexpr WelcomeFlags kMetered{.internet = true, .mobile = true};
  static constexpr int64_t kLimit = 5000;

  // The ids and forced flags of a request.
  static std::vector<std::pair<std::string, bool>> elements(
      const proto::RequestFileExistanceMessage& request) {
    std::vector<std::pair<std::string, bool>> result;
    for (const auto& element : request.files())
      result.emplace_back(element.file_id(), element.forced());
    return result;
  }

  std::vector<std::string> answer(const ClientId& peer, const std::vector<std::string>& ids,
                                  int64_t mtime, bool forced) {
    auto request = std::make_unique<proto::RequestFileExistanceMessage>();
    for (const std::string& id : ids) {
      auto* element = request->add_files();
      element->set_file_id(id);
      element->set_mtime(static_cast<uint64_t>(mtime));
      element->set_forced(forced);
    }
    post(peer, trellisproto::MSG_REQUEST_FILE_EXISTANCE, std::move(request));
    continueSync();
    const std::vector<Sent> sent = network.take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].type, trellisproto::MSG_FILE_EXISTANCE);
    const auto& reply = sent[0].as<proto::FileExistanceMessage>();
    return {reply.file_ids().begin(), reply.file_ids().end()};
  }
};

TEST_F(DownloadSchedulingTest, ALimitedPeerIsAskedOnlyForFilesBelowTheLimit) {
  sync().setMeteredSizeLimit(kLimit);
  seedPending("AT", kLimit, 7000, 3);
  seedPending("BELOW", kLimit - 1, 7000, 2);
  seedPending("ZERO", 0, 7000, 1);
  connect({{peerId(1), kMetered}});
  SyncService::requeryConnections();
  const std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(elements(sent[0].as<proto::RequestFileExistanceMessage>()),
            (std::vector<std::pair<std::string, bool>>{{"BELOW", false}, {"ZERO", false}}));
  EXPECT_EQ(sent[0].as<proto::RequestFileExistanceMessage>().files(0).mtime(), 7000u);
}

TEST_F(DownloadSchedulingTest, OnlyFilesLocalInTheAskedVersionAndBelowTheLimitAreOffered) {
  sync().setMeteredSizeLimit(kLimit);
  const auto local = [&](const std::string& id, int64_t size, FileState state) {
    content_test::SeedFile row;
    row.id = id;
    row.path = "Inbox/" + id;
    row.size = size;
    row.state = state;
    row.mtime = 7000;
    seedRow(row);
  };
  local("AT", kLimit, FileState::Local);
  local("BELOW", kLimit - 1, FileState::Local);
  local("PENDING", 1, FileState::Pending);
  local("UNLOADED", 1, FileState::Unloaded);
  connect({{peerId(1), kMetered}});
  const std::vector<std::string> all = {"AT", "BELOW", "PENDING", "UNLOADED", "UNKNOWN"};
  EXPECT_EQ(answer(peerId(1), all, 7000, false), std::vector<std::string>{"BELOW"});
  EXPECT_EQ(answer(peerId(1), all, 7000, true), (std::vector<std::string>{"AT", "BELOW"}));
  EXPECT_TRUE(answer(peerId(1), all, 7001, true).empty());  // another version
  // A peer offered something downloads from this client until it says it
  // is done.
  EXPECT_TRUE(sync().isSyncingPendingFiles());
  post(peerId(1), trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES,
       std::make_unique<proto::NotifyFinishedDownloadFilesMessage>());
  continueSync();
  EXPECT_FALSE(sync().isSyncingPendingFiles());
}

TEST_F(DownloadSchedulingTest, OnlyAForcedRequestLeavesTheTrashOut) {
  seedPending("TRASHED", 1, 7000, 3, {"Folder/Trash"});
  seedPending("BELOW_TRASH", 1, 7000, 2, {"Folder/Trash/Old"});
  seedPending("INBOX", 1, 7000, 1);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  std::vector<Sent> sent = network.take();
  EXPECT_EQ(elements(*lastRequest(sent)),
            (std::vector<std::pair<std::string, bool>>{
                {"TRASHED", false}, {"BELOW_TRASH", false}, {"INBOX", false}}));
  // A peer's 1102 asks for a forced request.
  post(peerId(1), trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
       std::make_unique<proto::RequestDownloadFilesMessage>());
  continueSync();
  sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, peerId(1));
  auto forced = elements(sent[0].as<proto::RequestFileExistanceMessage>());
  std::sort(forced.begin(), forced.end());
  EXPECT_EQ(forced,
            (std::vector<std::pair<std::string, bool>>{{"BELOW_TRASH", true}, {"INBOX", true}}));
}

TEST_F(DownloadSchedulingTest, AnEmptyRequestIsStillSentAndItsEmptyAnswerDismissesThePeer) {
  connect({{peerId(1), {}}});
  EXPECT_FALSE(sync().isSyncingPendingFiles());
  SyncService::requeryConnections();
  std::vector<Sent> sent = network.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, trellisproto::MSG_REQUEST_FILE_EXISTANCE);
  EXPECT_EQ(sent[0].as<proto::RequestFileExistanceMessage>().files_size(), 0);
  EXPECT_TRUE(sync().isSyncingPendingFiles());
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(network.takeTypes(),
            std::vector<int32_t>{trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES});
  EXPECT_FALSE(sync().isSyncingPendingFiles());
}

// A relayed metered source gives way to a direct peer; the file already
// requested from the first is not requested again, and the second stays a
// source as long as the file is listed.
TEST_F(DownloadSchedulingTest, ABetterOfferReplacesTheSourceWithoutASecondRequest) {
  seedPending("F", 100);
  connect({{peerId(1), kMetered}, {peerId(2), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), {"F"});
  continueSync();
  std::vector<Sent> sent = network.take();
  EXPECT_EQ(requestedIds(sent), std::vector<std::string>{"F"});
  EXPECT_EQ(sent[0].peer, peerId(1));
  EXPECT_EQ(sent[0].as<proto::RequestFileTransferMessage>().mtime(), 7000u);
  // The second peer is no source yet: it is dismissed.
  EXPECT_EQ(peersSent(sent, trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES),
            std::vector<ClientId>{peerId(2)});

  postOffer(peerId(2), {"F"});
  postOffer(peerId(1), {"F"});  // no longer the better one
  continueSync();
  sent = network.take();
  EXPECT_TRUE(requestedIds(sent).empty());
  EXPECT_EQ(peersSent(sent, trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES),
            std::vector<ClientId>{peerId(1)});
  // The first transfer still completes the file; then the second peer is
  // no source either.
  postReceipt(peerId(1), "F", std::string(100, 'x'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F"});
  EXPECT_EQ(peersSent(network.take(), trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES),
            std::vector<ClientId>{peerId(2)});
}

TEST_F(DownloadSchedulingTest, AnOfferOfAFileNoLongerPendingIsIgnored) {
  seedPending("F", 10);
  seedPending("G", 10);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  network.take();
  // F arrived from elsewhere after the question was asked.
  content_test::sqlExec(dbPath(), "UPDATE files SET state = 1, path = 'Inbox/F' WHERE id = 'F'");
  postOffer(peerId(1), {"F", "G"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"G"});
}

// The source of a listed file stays, requested or not; every peer is
// dismissed only once no listed file names it.
TEST_F(DownloadSchedulingTest, AListedFilesSourceIsNotDismissed) {
  seedPending("F", 10);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), {"F"});
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(network.takeTypes(), std::vector<int32_t>{trellisproto::MSG_REQUEST_FILE_TRANSFER});
  EXPECT_TRUE(sync().isSyncingPendingFiles());
}

TEST_F(DownloadSchedulingTest, TheWindowHoldsAHundredAndOneFilesAndRefillsPerReceipt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(formatString("F%03d", i));
    seedPending(ids.back(), 10, 7000, 1000 - i);  // listed in this order
  }
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), ids);
  continueSync();
  const std::vector<std::string> first = requestedIds(network.take());
  EXPECT_EQ(first, std::vector<std::string>(ids.begin(), ids.begin() + 101));
  EXPECT_EQ(network.unregisteredRequests(), 0);
  ASSERT_EQ(network.expected().size(), 101u);
  EXPECT_EQ(network.expected()[0], (RecordingNetwork::Expected{peerId(1), "F000", 10}));

  postReceipt(peerId(1), "F000", std::string(10, 'x'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"F000"});
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"F101"});
  postFailedReceipt(peerId(1), "F001");
  EXPECT_TRUE(continueSync().empty());
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"F102"});
}

TEST_F(DownloadSchedulingTest, AFileAboveTheWindowFillsItAlone) {
  seedPending("BIG", 5'000'000, 7000, 9);
  seedPending("SMALL", 10, 7000, 1);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), {"BIG", "SMALL"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"BIG"});
  postOffer(peerId(1), {"SMALL"});
  continueSync();
  EXPECT_TRUE(requestedIds(network.take()).empty());
  postReceipt(peerId(1), "BIG", std::string(5'000'000, 'b'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"BIG"});
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"SMALL"});
}

// A goodbye takes out of the window only what the gone peer was sending,
// by the sizes recorded with the requests; what another peer is sending
// stays requested and counted, and is not asked for twice.
TEST_F(DownloadSchedulingTest, AGoodbyeResetsOnlyTheGonePeersShareOfTheWindow) {
  seedPending("F", 900'000, 7000, 3);
  seedPending("G", 200'000, 7000, 2);
  seedPending("H", 10, 7000, 1);
  connect({{peerId(1), {}}, {peerId(2), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), {"F"});
  postOffer(peerId(2), {"G"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), (std::vector<std::string>{"F", "G"}));
  postGoodbye(peerId(2));
  for (int i = 0; i < 20; ++i) {
    postWelcome(peerId(3));
    postGoodbye(peerId(3));
  }
  // Peer 1 offers everything: F is under way already; G now comes from it,
  // which the window allows (900,000 bytes in flight), H not any more.
  postOffer(peerId(1), {"F", "G", "H"});
  continueSync();
  std::vector<Sent> sent = network.take();
  EXPECT_EQ(requestedIds(sent), std::vector<std::string>{"G"});
  const ClientId first = peerId(1);
  EXPECT_EQ(requestedIds(sent, &first).size(), 1u);
  // F's receipt takes its recorded 900,000 out: H fits again.
  postReceipt(peerId(1), "F", std::string(900'000, 'f'));
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"H"});
}

// Only the listed files' sources would go at a goodbye: a file left out of
// the list then (a forced request leaves the trash out) would keep its gone
// source and be requested from it, in vain, once listed again.
TEST_F(DownloadSchedulingTest, AGoodbyeDropsEverySourceOfThePeerListedOrNot) {
  seedPending("TRASHED", 10, 7000, 2, {"Folder/Trash"});
  seedPending("G", 10, 7000, 1);
  connect({{peerId(1), {}}, {peerId(2), {}}});
  SyncService::requeryConnections();
  postOffer(peerId(2), {"TRASHED"});
  // Peer 1 asks this client to fetch: the forced request leaves the trash
  // out of the list.
  post(peerId(1), trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
       std::make_unique<proto::RequestDownloadFilesMessage>());
  continueSync();
  network.take();
  postGoodbye(peerId(2));  // the list is ordinary again, with TRASHED
  postOffer(peerId(1), {"G"});
  continueSync();
  const std::vector<Sent> sent = network.take();
  EXPECT_EQ(requestedIds(sent), std::vector<std::string>{"G"});
  EXPECT_TRUE(peersSent(sent, trellisproto::MSG_REQUEST_FILE_TRANSFER) ==
              std::vector<ClientId>{peerId(1)});
}

// A peer that was never welcomed had no share of the window: its goodbye
// leaves every request in place, and the others are still asked again.
TEST_F(DownloadSchedulingTest, AGoodbyeOfAnUnknownPeerLeavesTheWindowAndStillQueries) {
  seedPending("F", 10);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  postOffer(peerId(1), {"F"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"F"});
  postOffer(peerId(1), {"F"});
  continueSync();
  EXPECT_TRUE(requestedIds(network.take()).empty());
  postGoodbye(peerId(9));
  postOffer(peerId(1), {"F"});
  continueSync();
  const std::vector<Sent> sent = network.take();
  EXPECT_TRUE(requestedIds(sent).empty());
  EXPECT_EQ(peersSent(sent, trellisproto::MSG_REQUEST_FILE_EXISTANCE),
            std::vector<ClientId>{peerId(1)});
}

// Each peer is dismissed (1103) exactly when the last listed file naming it
// as source goes: its receipt, a better offer taking the file over, the
// file no longer wanted here, or the list leaving it out; a goodbye drops
// the gone peer's sources, and a new list counts the recorded sources of
// the files it lists.
TEST_F(DownloadSchedulingTest, EachPeerIsDismissedOnceNoListedFileNamesItAsSource) {
  seedPending("BIG", 5'000'000, 7000, 9);  // fills the window alone
  seedPending("F", 10, 7000, 8);
  seedPending("G", 10, 7000, 7);
  seedPending("H", 10, 7000, 6);
  seedPending("T", 10, 7000, 5, {"Folder/Trash"});
  const ClientId p1 = peerId(1), p2 = peerId(2), p3 = peerId(3);
  connect({{p1, {}}, {p2, {.workstation = true}}, {p3, {}}});
  SyncService::requeryConnections();
  network.take();
  const auto dismissed = [](const std::vector<Sent>& sent) {
    std::vector<ClientId> peers = peersSent(sent, trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES);
    std::sort(peers.begin(), peers.end(),
              [](const ClientId& a, const ClientId& b) { return a.bytes < b.bytes; });
    return peers;
  };

  postOffer(p1, {"BIG", "F", "G"});
  continueSync();
  std::vector<Sent> sent = network.take();
  EXPECT_EQ(requestedIds(sent), std::vector<std::string>{"BIG"});
  EXPECT_EQ(dismissed(sent), (std::vector<ClientId>{p2, p3}));

  // The workstation takes G over and adds H: both peers name two files.
  postOffer(p2, {"G", "H"});
  continueSync();
  sent = network.take();
  EXPECT_TRUE(requestedIds(sent).empty());
  EXPECT_TRUE(dismissed(sent).empty());

  // H arrives some other way; its source goes when the window reaches it.
  content_test::sqlExec(dbPath(), "UPDATE files SET state = 1 WHERE id = 'H'");
  postReceipt(p1, "BIG", std::string(5'000'000, 'b'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"BIG"});
  sent = network.take();
  EXPECT_EQ(requestedIds(sent, &p1), std::vector<std::string>{"F"});
  EXPECT_EQ(requestedIds(sent, &p2), std::vector<std::string>{"G"});
  EXPECT_TRUE(dismissed(sent).empty());
  postReceipt(p2, "G", std::string(10, 'g'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"G"});
  EXPECT_EQ(dismissed(network.take()), std::vector<ClientId>{p2});

  // A forced list leaves the trash out: a source of T alone is no source.
  post(p1, trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
       std::make_unique<proto::RequestDownloadFilesMessage>());
  postOffer(p3, {"T"});
  continueSync();
  sent = network.take();
  EXPECT_TRUE(requestedIds(sent).empty());
  EXPECT_EQ(dismissed(sent), std::vector<ClientId>{p3});

  // p1 leaves with F still requested from it. The new ordinary list holds
  // F, without a source now, and T, whose recorded source is p3 again.
  postGoodbye(p1);
  postOffer(p2, {});
  continueSync();
  sent = network.take();
  EXPECT_EQ(peersSent(sent, trellisproto::MSG_REQUEST_FILE_EXISTANCE).size(), 2u);
  EXPECT_EQ(requestedIds(sent, &p3), std::vector<std::string>{"T"});
  EXPECT_EQ(requestedIds(sent).size(), 1u);
  EXPECT_EQ(dismissed(sent), std::vector<ClientId>{p2});
  EXPECT_TRUE(sync().isSyncingPendingFiles());
  postReceipt(p3, "T", std::string(10, 't'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"T"});
  EXPECT_EQ(dismissed(network.take()), std::vector<ClientId>{p3});
}

// A file listed before those already requested is still requested once
// some peer offers it, also after the ones behind it have arrived.
TEST_F(DownloadSchedulingTest, AFileListedBeforeTheRequestedOnesIsRequestedOnceOffered) {
  seedPending("A", 10, 7000, 3);
  seedPending("B", 10, 7000, 2);
  seedPending("C", 10, 7000, 1);
  connect({{peerId(1), {}}, {peerId(2), {}}});
  SyncService::requeryConnections();
  network.take();
  postOffer(peerId(1), {"C"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"C"});
  postOffer(peerId(2), {"A"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"A"});
  postReceipt(peerId(1), "C", std::string(10, 'c'));
  EXPECT_EQ(continueSync(), std::vector<std::string>{"C"});
  EXPECT_TRUE(requestedIds(network.take()).empty());
  postOffer(peerId(1), {"B"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"B"});
}

}  // namespace

namespace {

// A request holds no more than its bound: each one continues after the last
// file the one before listed, newest ftime first (ties by id), wraps round
// to the newest, and the next part is asked about once nothing is in flight,
// no listed file has a source and the peer has answered.
class BoundedRequestTest : public DownloadSchedulingTest {
 protected:
  ~BoundedRequestTest() override { setFileExistanceRequestBytesForTesting(0); }

  static std::vector<std::string> ids(const proto::RequestFileExistanceMessage& request) {
    std::vector<std::string> result;
    for (const auto& element : request.files()) result.push_back(element.file_id());
    return result;
  }
  // The request of `sent`, which must hold exactly one.
  static std::vector<std::string> onlyRequest(const std::vector<Sent>& sent) {
    EXPECT_EQ(peersSent(sent, trellisproto::MSG_REQUEST_FILE_EXISTANCE).size(), 1u);
    const proto::RequestFileExistanceMessage* request = lastRequest(sent);
    return request == nullptr ? std::vector<std::string>{} : ids(*request);
  }
};

TEST_F(BoundedRequestTest, RequestsAreCutAndContinueAcrossSettlements) {
  // Seven files; A2 and A1 share one ftime, so the id breaks the tie.
  for (const auto& [id, ftime] : std::vector<std::pair<std::string, int64_t>>{
           {"A1", 70}, {"A2", 70}, {"B", 60}, {"C", 50}, {"D", 40}, {"E", 30}, {"F", 20}}) {
    seedPending(id, 10, 7000, ftime);
  }
  // An element of these ids takes 17 bytes: three fit.
  setFileExistanceRequestBytesForTesting(51);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"A1", "A2", "B"}));

  // Nothing offered: the next part is asked about at once.
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"C", "D", "E"}));
  // The last part wraps round to the newest.
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"F", "A1", "A2"}));

  // An offer starts a transfer; while it is in flight nothing more is asked.
  postOffer(peerId(1), {"A1"});
  continueSync();
  std::vector<Sent> sent = network.take();
  EXPECT_EQ(requestedIds(sent), std::vector<std::string>{"A1"});
  EXPECT_EQ(peersSent(sent, trellisproto::MSG_REQUEST_FILE_EXISTANCE).size(), 0u);
  // A merge's query continues the round; the offer of A1's neighbour, made
  // for the earlier request, keeps its source and is still requested once
  // the window has room.
  SyncService::requeryConnections();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"B", "C", "D"}));
  postOffer(peerId(1), {"B"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), std::vector<std::string>{"B"});
  postReceipt(peerId(1), "A1", std::string(10, 'a'));
  postReceipt(peerId(1), "B", std::string(10, 'b'));
  continueSync();
  sent = network.take();
  // Both arrived and nothing has a source: the next part.
  EXPECT_EQ(onlyRequest(sent), (std::vector<std::string>{"E", "F", "A2"}));
}

TEST_F(BoundedRequestTest, AForcedRequestIsOrderedAndCutTooAndAnOfferNamesNoMoreThanAsked) {
  for (const auto& [id, ftime] :
       std::vector<std::pair<std::string, int64_t>>{{"B", 5}, {"A", 5}, {"C", 9}, {"D", 1}}) {
    seedPending(id, 10, 7000, ftime);
  }
  setFileExistanceRequestBytesForTesting(34);
  connect({{peerId(1), {}}});
  post(peerId(1), trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
       std::make_unique<proto::RequestDownloadFilesMessage>());
  continueSync();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"C", "A"}));
  post(peerId(1), trellisproto::MSG_REQUEST_DOWNLOAD_FILES,
       std::make_unique<proto::RequestDownloadFilesMessage>());
  continueSync();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"B", "D"}));

  // Asked about two files, a peer naming four gets two looked at.
  postOffer(peerId(1), {"B", "D", "A", "C"});
  continueSync();
  EXPECT_EQ(requestedIds(network.take()), (std::vector<std::string>{"B", "D"}));
}

}  // namespace

namespace {

// Parts that no peer offers anything of are asked about once each: after a
// round over every Pending file without a source the asking stops, until an
// offer or a change starts it again.
TEST_F(BoundedRequestTest, ARoundWithoutOffersStopsOnceEveryFileWasAskedAbout) {
  for (const auto& [id, ftime] :
       std::vector<std::pair<std::string, int64_t>>{{"A", 4}, {"B", 3}, {"C", 2}, {"D", 1}}) {
    seedPending(id, 10, 7000, ftime);
  }
  setFileExistanceRequestBytesForTesting(34);
  connect({{peerId(1), {}}});
  SyncService::requeryConnections();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"A", "B"}));
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"C", "D"}));
  postOffer(peerId(1), {});
  continueSync();
  EXPECT_EQ(network.takeTypes(),
            std::vector<int32_t>{trellisproto::MSG_NOTIFY_FINISHED_DOWNLOAD_FILES});
  // A change asks again, from where the round stopped.
  SyncService::requeryConnections();
  EXPECT_EQ(onlyRequest(network.take()), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
