// The connection against the scripted server, on virtual time.
#include <gtest/gtest.h>

#include <thread>

#include "ConnectionTestSupport.h"
#include "Logwell/ScopedLogCapture.h"
#include "RTMPMedley/Sources/RTMP/Connection/RTMPAuthenticator.h"
#include "RTMPMedley/Sources/RTMP/Message/RTMPVideoMessage.h"
#include "RTMPMedley/Sources/RTMP/Util/MD5.h"

using namespace rtmptest;
using namespace rtmpmedley;
using platform::seconds;
using Error = RTMPConnection::Error;
using Kind = Error::Kind;
using Strings = std::vector<std::string>;

namespace {

using ConnectionTest = ScriptedConnectionTest;

std::string app(const RTMPCommandMessage& connect) { return *connect.commandObject->at("app").string(); }

size_t countOf(const Strings& calls, const std::string& call) { return std::count(calls.begin(), calls.end(), call); }

// A rejection of the connect carrying `description`.
void reject(ScriptedSession& s, const std::string& description) {
  s.sendStatus("_error", 1, "NetConnection.Connect.Rejected", "error", description);
}

}  // namespace

TEST_F(ConnectionTest, ConnectCreatesEveryAttachedStreamAndSendsReachTheServer) {
  server.onCommand = [](ScriptedSession& s, const RTMPCommandMessage& c) {
    if (c.commandName == "connect" && s.index() == 1) {
      // Some servers send the information object as an ECMA array.
      AMFArray information;
      information.set("level", "status");
      information.set("code", "NetConnection.Connect.Success");
      return s.sendCommand("_result", c.transactionId, AMFObject{}, {AMFValue(information)});
    }
    ScriptedRTMPServer::answerLikeAServer(s, c);
  };
  auto early = stream();
  std::thread([&] { connection->attach(early); }).join();
  EXPECT_EQ(connection->send(RTMPChunkType::zero, RTMPChunkStreamId::video, RTMPVideoMessage(1, 0, Data(10, 1))), 0);
  const auto response = run(connection->connect("rtmp://alice:secret@ingest.test/live?key=1"));
  EXPECT_EQ(response.status->code, "NetConnection.Connect.Success");
  EXPECT_EQ(early->calls(), (Strings{"reset", "createStream"}));
  const auto session = server.last();
  EXPECT_EQ(std::tuple(session->host(), session->port(), session->secure()), std::tuple("ingest.test", 1935, false));
  const auto connect = session->commands().at(0);
  EXPECT_EQ(app(*connect), "live?key=1");
  EXPECT_EQ(*connect->commandObject->at("tcUrl").string(), "rtmp://ingest.test/live?key=1");
  EXPECT_EQ(connect->commandObject->at("fourCcList"), AMFValue(AMFList{AMFValue("hvc1"), AMFValue("Opus")}));

  // A send reports its size; nothing leaves for a payload no chunk header can carry.
  EXPECT_EQ(connection->send(RTMPChunkType::zero, RTMPChunkStreamId::video, RTMPVideoMessage(1, 1, Data(10000, 2))),
            10000);
  EXPECT_EQ(connection->send(RTMPChunkType::one, RTMPChunkStreamId::video, RTMPVideoMessage(1, 0, Data(1 << 24))), 0);
  rt->runUntilIdle();
  const auto videos = session->messagesOf<RTMPVideoMessage>();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]->payload(), Data(10000, 2));

  // Attached while connected: created by the connection, once; a reconnect
  // creates every one again, in attach order.
  auto late = stream(), added = stream();
  connection->attach(late);
  run(connection->addStream(added));
  run(connection->close());
  EXPECT_EQ(run(connection->connect(kURL)).status->code, "NetConnection.Connect.Success");
  EXPECT_EQ(server.last()->commandNames(), (Strings{"connect", "createStream", "createStream", "createStream"}));
  for (const auto& s : {early, late, added}) EXPECT_EQ(countOf(s->calls(), "createStream"), 2u);
  EXPECT_EQ(run(connection->snapshot()).streams, 3u);
}

TEST_F(ConnectionTest, ANamedStreamIsReleasedWithoutWaitingAndAnEndedTransportIsReportedAtOnce) {
  server.onCommand = [](ScriptedSession& s, const RTMPCommandMessage& c) {
    if (c.commandName == "connect") s.acceptConnect();
    // A slow answer, and a status for a command sent without waiting.
    const int64_t id = c.transactionId;
    if (c.commandName == "createStream") s.after(seconds(3), [&s, id] { s.sendResult(id, {AMFValue(5)}); });
    if (c.commandName == "FCPublish") s.sendStatus("onFCPublish", id, "NetStream.Publish.Start", "status");
  };
  // The client closes or gives up, the server hangs up, the server says "close".
  for (const char* ending : {"client close", "client abort", "hang-up", "close command"}) {
    SCOPED_TRACE(ending);
    const bool byClient = ending == std::string("client close");
    const bool aborted = ending == std::string("client abort");
    connection = server.makeConnection();
    auto published = stream("key");
    connection->attach(published);
    auto statuses = this->statuses();
    auto connect = start(connection->connect(kURL));
    advance(seconds(3) - 1);
    EXPECT_FALSE(connect.isFinished());
    advance(1);
    ASSERT_TRUE(connect.isFinished());
    run(connection->callWithoutAnswer("FCPublish", {AMFValue("key")}));
    auto unanswered = start(connection->call("getStreamLength"));
    const auto session = server.last();
    if (byClient)
      run(connection->close());
    else if (aborted)
      run(connection->abort());
    else if (ending == std::string("hang-up"))
      session->hangUp();
    else
      session->sendCommand("close", 0, std::nullopt, {});
    rt->runUntilIdle();
    // No time has passed: nothing waited for an answer.
    EXPECT_EQ(codes(statuses.values()),
              (Strings{"NetConnection.Connect.Success", "NetStream.Publish.Start", "NetConnection.Connect.Closed"}));
    EXPECT_EQ(errorOf<Error>(unanswered)->kind(), Kind::requestFailed);
    EXPECT_FALSE(connection->isConnected());
    const auto calls = published->calls();
    Strings sent{"connect", "createStream", "FCPublish", "getStreamLength"};
    if (byClient) {
      // "FCUnpublish" and "deleteStream" go out; servers answer neither.
      EXPECT_EQ(calls.back(), "released");
      sent.insert(sent.end(), {"FCUnpublish", "deleteStream"});
      EXPECT_EQ(session->commands().back()->arguments, AMFList{AMFValue(5.0)});
    } else {
      EXPECT_EQ(calls.back(), "release failed: RTMPConnection.Error.invalidState");
    }
    EXPECT_EQ(session->commandNames(), sent);
    // Given up, the transport is reset, never ended in order behind its queue.
    EXPECT_EQ(std::pair(session->closedByClient(), session->abortedByClient()), std::pair(!aborted, aborted));
    EXPECT_THROW(run(connection->callWithoutAnswer("FCPublish", {AMFValue("key")})), Error);
    // Nor does any monitor event or status follow.
    advance(seconds(5));
    EXPECT_EQ(published->calls(), calls);
    EXPECT_EQ(statuses.values().size(), 3u);
  }
}

TEST_F(ConnectionTest, LoginAnswersChallengesFromTheGivenURLAndTheLogShowsNoSecretNorStreamKey) {
  std::string expectedResponse;
  server.onCommand = [&](ScriptedSession& s, const RTMPCommandMessage& c) {
    if (c.commandName != "connect") return ScriptedRTMPServer::answerLikeAServer(s, c);
    const int i = s.index();
    if (i == 0 || i == 3) return reject(s, "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
    if (i == 4) return reject(s, "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser&opaque=b3A=");
    if (i > 4) return reject(s, "authmod=adobe ?reason=needauth&salt=c2FsdA==&challenge=" + std::to_string(i));
    if (i == 1) {
      EXPECT_EQ(app(c), "live?token=t0k3n&authmod=adobe&user=alice");
      return reject(s, "[ AccessManager.Reject ] : [ authmod=adobe ] : "
                       "?reason=needauth&user=alice&salt=c2FsdA==&challenge=Y2g=&opaque=b3A=");
    }
    const auto query = RTMPAuthenticator::queryParameters(*RTMPConnectionURL::parse("http://x/" + app(c)));
    auto b64md5 = [](const std::string& text) {
      const auto d = MD5::calculate(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      return RTMPAuthenticator::base64(d.data(), d.size());
    };
    // The password is used percent-decoded; the opaque value stands for the server's challenge.
    expectedResponse = b64md5(b64md5("alice" "c2FsdA==" "s@cret") + "b3A=" + query.at("challenge"));
    EXPECT_EQ(query.at("response"), expectedResponse);
    EXPECT_EQ(query.at("opaque"), "b3A=");
    s.acceptConnect();
  };
  logwell::testing::ScopedLogCapture log(rtmpmedley::logger(), logwell::LWLogLevel::trace);
  auto statuses = this->statuses();
  run(connection->connect("rtmp://alice:s%40cret@ingest.test/live?token=t0k3n"));
  // The refusals the login answered are its own business: a status reader
  // started before the connect hears of its success only.
  EXPECT_EQ(codes(statuses.values()), Strings{"NetConnection.Connect.Success"});
  EXPECT_TRUE(server.session(0)->closedByClient() && server.session(1)->closedByClient());
  for (const char* name : {"releaseStream", "FCPublish", "FCUnpublish"})
    run(connection->callWithoutAnswer(name, {AMFValue("sk-live-42")}));
  connection->send(RTMPChunkType::zero, RTMPChunkStreamId::command,
                   RTMPCommandMessage(1, 0, RTMPObjectEncoding::amf0, "publish", 0, std::nullopt,
                                      {AMFValue("sk-live-42"), AMFValue("live")}));
  rt->runUntilIdle();
  EXPECT_EQ(server.last()->commands().back()->arguments[0], AMFValue("sk-live-42"));
  EXPECT_NE(log.find("publish"), "");
  ASSERT_FALSE(expectedResponse.empty());
  for (const std::string& secret : {std::string("sk-live-42"), std::string("s@cret"), std::string("s%40cret"),
                                    std::string("t0k3n"), expectedResponse})
    EXPECT_EQ(log.find(secret), "") << secret;
  run(connection->close());

  // A refused user ends the steps with its reason readable, reported once,
  // every step's transport closed; the same URL again would only be refused again.
  auto refusals = this->statuses();
  const auto error = errorOf<Error>(start(connection->connect("rtmp://bob:pw@ingest.test/live?key=1")));
  ASSERT_TRUE(error);
  ASSERT_EQ(server.sessionCount(), 5u);
  EXPECT_EQ(codes(refusals.values()), Strings{"NetConnection.Connect.Rejected"});
  EXPECT_EQ(refusals.values()[0].description, error->response()->status->description);
  EXPECT_TRUE(server.session(3)->closedByClient() && server.session(4)->closedByClient());
  EXPECT_EQ(app(*server.session(4)->commands()[0]), "live?key=1&authmod=adobe&user=bob");
  EXPECT_NE(std::string(error->what()).find("reason=nosuchuser"), std::string::npos) << error->what();
  EXPECT_EQ(std::string(error->what()).find("b3A="), std::string::npos) << error->what();
  // A server that keeps challenging gets two answers, no more; without a
  // password there is nothing to answer with.
  EXPECT_EQ(errorOf<Error>(start(connection->connect("rtmp://bob:pw@ingest.test/live")))->kind(), Kind::requestFailed);
  EXPECT_EQ(server.sessionCount(), 8u);
  EXPECT_TRUE(errorOf<Error>(start(connection->connect("rtmp://bob@ingest.test/live"))));
  EXPECT_EQ(server.sessionCount(), 9u);
}

TEST_F(ConnectionTest, ALoginGoesOnThroughRefusalsWithoutALevelAndAnswersAChallengeWithoutOpaqueWithTheChallenge) {
  // Only the code is needed: a missing level or description reads as empty.
  const AMFObject codeOnly{{"code", AMFValue("NetConnection.Connect.Rejected")}};
  const AMFObject noCode{{"level", AMFValue("error")}, {"description", AMFValue("x")}};
  const auto bare = RTMPStatus::make(&codeOnly);
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::tuple(bare->code, bare->level, bare->description),
            std::tuple("NetConnection.Connect.Rejected", "", ""));
  EXPECT_FALSE(RTMPStatus::make(&noCode));

  const auto b64md5 = [](const std::string& text) {
    const auto d = MD5::calculate(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return RTMPAuthenticator::base64(d.data(), d.size());
  };
  // Without an opaque value the server's challenge goes into the response,
  // and nothing but the client's challenge and the response is appended.
  const std::string challenge = "[ AccessManager.Reject ] : [ authmod=adobe ] : "
                                "?reason=needauth&user=alice&salt=c2FsdA==&challenge=Y2g=";
  const RTMPAuthenticator fixed([] { return 0xbeefu; });
  const std::string named = "rtmp://alice:pw@ingest.test/live?authmod=adobe&user=alice";
  EXPECT_EQ(fixed.makeCommand(named, RTMPStatus{"NetConnection.Connect.Rejected", "", challenge, std::nullopt}),
            named + "&challenge=0000beef&response=" + b64md5(b64md5("alice" "c2FsdA==" "pw") + "Y2g=" + "0000beef"));

  // The same exchange with a server whose refusals carry no level.
  const auto refuse = [](ScriptedSession& s, const std::string& description) {
    s.sendStatus("_error", 1, "NetConnection.Connect.Rejected", "", description);
  };
  server.onCommand = [&](ScriptedSession& s, const RTMPCommandMessage& c) {
    if (c.commandName != "connect") return ScriptedRTMPServer::answerLikeAServer(s, c);
    const int i = s.index();
    if (i == 0 || i == 3) return refuse(s, "[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
    if (i == 1) return refuse(s, challenge);
    if (i == 4) return refuse(s, "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser");
    const auto query = RTMPAuthenticator::queryParameters(*RTMPConnectionURL::parse("http://x/" + app(c)));
    EXPECT_FALSE(query.count("opaque"));
    EXPECT_EQ(query.at("challenge").size(), 8u);
    EXPECT_EQ(query.at("response"), b64md5(b64md5("alice" "c2FsdA==" "pw") + "Y2g=" + query.at("challenge")));
    s.acceptConnect();
  };
  auto statuses = this->statuses();
  EXPECT_EQ(run(connection->connect("rtmp://alice:pw@ingest.test/live")).status->code,
            "NetConnection.Connect.Success");
  EXPECT_EQ(server.sessionCount(), 3u);
  EXPECT_EQ(codes(statuses.values()), Strings{"NetConnection.Connect.Success"});
  run(connection->close());

  // A refusal the login cannot answer ends the connect with it, level and all missing.
  const auto error = errorOf<Error>(start(connection->connect("rtmp://bob:pw@ingest.test/live")));
  ASSERT_TRUE(error && error->response() && error->response()->status);
  EXPECT_EQ(server.sessionCount(), 5u);
  EXPECT_EQ(error->response()->status->code, "NetConnection.Connect.Rejected");
  EXPECT_EQ(error->response()->status->level, "");
  EXPECT_NE(std::string(error->what()).find("reason=nosuchuser"), std::string::npos) << error->what();
}

TEST_F(ConnectionTest, AStreamThatFailsItsCreationOrACloseDuringCreationLeavesConnectUsableAndStatusesGoToTheNewestReader) {
  auto failing = stream(), fine = stream();
  failing->failCreation = "refused";
  connection->attach(failing);
  connection->attach(fine);
  run(connection->connect(kURL));
  EXPECT_EQ(fine->calls(), (Strings{"reset", "createStream"}));
  run(connection->close());
  run(connection->connect(kURL));
  run(connection->close());

  // Closed while the streams were being created: the connect did not last.
  server.onCommand = [](ScriptedSession& s, const RTMPCommandMessage& c) {
    if (c.commandName == "connect") s.acceptConnect();
  };
  auto connect = start(connection->connect(kURL));
  ASSERT_FALSE(connect.isFinished());
  run(connection->close());
  const auto error = errorOf<Error>(connect);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->response()->status->code, "NetConnection.Connect.Closed");
  EXPECT_FALSE(connection->isConnected());
  server.onCommand = ScriptedRTMPServer::answerLikeAServer;
  EXPECT_EQ(run(connection->connect(kURL)).status->code, "NetConnection.Connect.Success");

  // Only the newest status reader hears the close; the older one is left open.
  auto older = statuses(), newer = statuses();
  run(connection->close());
  EXPECT_EQ(codes(newer.values()), Strings{"NetConnection.Connect.Closed"});
  EXPECT_TRUE(older.values().empty());
  EXPECT_FALSE(older.ended());
}

TEST_F(ConnectionTest, ConnectsThatCannotCompleteFailEachWithItsOwnReasonAndLeaveNothingBehind) {
  for (const char* text : {"http://alice:secret@host/x?key=abc", "rtmp:///live", "not a url", "RTMP://127.0.0.1/live",
                           "", "rtmp://host/%zz", "rtmp://host:99999/live", "rtmp://[::1/live", "rtmp://h\xc3\xa9/live"}) {
    const auto error = errorOf<Error>(start(connection->connect(text)));
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->kind(), Kind::unsupportedCommand) << text;
    for (const char* secret : {"secret", "abc"}) EXPECT_EQ(std::string(error->what()).find(secret), std::string::npos);
  }
  EXPECT_EQ(server.sessionCount(), 0u);

  using Outcome = ScriptedSession::ConnectOutcome;
  // Attempts 0 and 2 never connect, 1 and 3 meet a server that never answers
  // the handshake, 4 is refused.
  server.connectOutcome = [](int i) { return i == 0 || i == 2 ? Outcome::hang : i == 4 ? Outcome::refuse : Outcome::ready; };
  server.answersHandshake = [](int i) { return i != 1 && i != 3; };
  server.onCommand = [](ScriptedSession& s, const RTMPCommandMessage& c) {
    ScriptedRTMPServer::answerLikeAServer(s, c);
    const int64_t id = c.transactionId;
    if (c.commandName == "FCPublish") s.after(seconds(12), [&s, id] { s.sendStatus("_result", id, "Late", "status"); });
  };
  auto statuses = this->statuses();
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    const bool closes = attempt >= 2, inHandshake = attempt % 2;
    auto connect = start(connection->connect(kURL));
    if (closes) {
      run(connection->close());
    } else {
      advance(seconds(15) - 1);
      EXPECT_FALSE(connect.isFinished());
      advance(1);
    }
    ASSERT_TRUE(connect.isFinished());
    const auto error = errorOf<Error>(connect);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), closes        ? Kind::requestFailed
                             : inHandshake ? Kind::requestTimedOut
                                           : Kind::connectionTimedOut);
    if (closes) EXPECT_EQ(error->response()->status->code, "NetConnection.Connect.Failed");
    EXPECT_TRUE(server.last()->closedByClient());
    EXPECT_EQ(run(connection->snapshot()).operations, 0u);
  }
  const auto refused = errorOf<Error>(start(connection->connect(kURL)));
  ASSERT_TRUE(refused && refused->socketError());
  EXPECT_EQ(refused->socketError()->kind, platform::TcpError::Kind::refused);
  EXPECT_THROW(run(connection->close()), Error);

  // Secure without a port: 443. A call has its own time-out.
  run(connection->connect("rtmps://ingest.test/live"));
  EXPECT_EQ(std::pair(server.last()->secure(), server.last()->port()), std::pair(true, 443));
  EXPECT_EQ(errorOf<Error>(start(connection->connect(kURL)))->kind(), Kind::invalidState);
  auto call = start(connection->call("FCPublish", {AMFValue("key")}));
  advance(seconds(10) - 1);
  EXPECT_FALSE(call.isFinished());
  advance(1);
  EXPECT_EQ(errorOf<Error>(call)->kind(), Kind::requestTimedOut);
  // The late answer resumes nothing; its status is still reported. Failed
  // connects report through their errors only.
  advance(seconds(2));
  EXPECT_EQ(codes(statuses.values()), (Strings{"NetConnection.Connect.Success", "Late"}));
  EXPECT_EQ(run(connection->call("createStream")).arguments, AMFList{AMFValue(1.0)});
  // No timer of an earlier attempt ends this connection.
  advance(seconds(40));
  EXPECT_TRUE(connection->isConnected());
  run(connection->close());
  run(connection->connect("rtmp://[::1]:1940/live"));
  EXPECT_EQ(std::pair(server.last()->host(), server.last()->port()), std::pair(std::string("::1"), 1940));
}

TEST_F(ConnectionTest, WhatTheServerSendsReachesItsStreamAndChunkSizesApplyOnceWhereTheyArrive) {
  constexpr int kMessages = 50;
  // Two size changes, each followed at once by an answer cut at that size and
  // larger than the size before it.
  const std::string large(6000, 'a'), medium(3000, 'b');
  int64_t first = 0;
  server.onCommand = [&](ScriptedSession& s, const RTMPCommandMessage& c) {
    ScriptedRTMPServer::answerLikeAServer(s, c);
    if (c.commandName == "connect") s.send(RTMPChunkType::zero, 2, RTMPWindowAcknowledgementSizeMessage(0, 0, 250000));
    if (c.commandName == "first") first = c.transactionId;
    if (c.commandName == "second") {
      s.setChunkSize(8000);
      s.sendResult(first, {AMFValue(large)});
      s.setChunkSize(1000);
      s.sendResult(c.transactionId, {AMFValue(medium)});
    }
    // Once both streams have their ids.
    if (s.commandNames().size() != 3) return;
    // What the reader must survive: an unknown type id, an unreadable command, a refused chunk size.
    s.send(RTMPChunkType::zero, 3, RTMPAggregateMessage(0, 0, {1, 2, 3}));
    s.sendRaw({0x03, 0, 0, 0, 0, 0, 3, 20, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
    s.sendRaw({0x03, 0, 0, 0, 0, 0, 2, 7, 0, 0, 0, 0, 0xAA, 0xBB});
    s.send(RTMPChunkType::zero, 2, RTMPSetChunkSizeMessage(0, 0, 0));
    for (int i = 0; i < kMessages; ++i)
      s.send(RTMPChunkType::zero, 5, RTMPVideoMessage(1, static_cast<uint32_t>(i), Data(300, uint8_t(i))));
    s.send(RTMPChunkType::zero, 2, RTMPUserControlMessage(0, 0, RTMPUserControlMessage::Event::streamBegin, 1));
  };
  auto one = stream(), other = stream();
  connection->attach(one);
  connection->attach(other);
  run(connection->connect(kURL));
  const auto messages = one->messages();
  ASSERT_EQ(messages.size(), kMessages + 1u);
  EXPECT_EQ(messages[kMessages - 1]->payload(), Data(300, uint8_t(kMessages - 1)));
  EXPECT_TRUE(std::dynamic_pointer_cast<RTMPUserControlMessage>(messages.back()));
  EXPECT_TRUE(other->messages().empty());
  EXPECT_EQ(run(connection->snapshot()).chunkSizeC, 4096u);

  auto a = start(connection->call("first"));
  auto b = start(connection->call("second"));
  rt->runUntilIdle();
  EXPECT_EQ(a.result().arguments, AMFList{AMFValue(large)});
  EXPECT_EQ(b.result().arguments, AMFList{AMFValue(medium)});
  EXPECT_EQ(run(connection->snapshot()).chunkSizeC, 1000u);

  // Our own window is announced once, whatever the server's; the server's is
  // what we acknowledge by, each one passed once.
  const auto session = server.last();
  const auto windows = session->messagesOf<RTMPWindowAcknowledgementSizeMessage>();
  EXPECT_TRUE(windows.size() == 1 && windows[0]->size == RTMPConnection::kAcknowledgementWindow);
  for (int64_t in : {249999, 250000, 260000, 499999, 1000000, 1000001}) {
    medley::NetworkMonitorReport report;
    report.totalBytesIn = in;
    run(connection->dispatch(medley::NetworkMonitorEvent::status(report)));
  }
  std::vector<std::pair<uint32_t, RTMPChunkType>> acks;
  for (const auto& [ack, r] : sentOf<RTMPAcknowledgementMessage>()) acks.emplace_back(ack->sequence, r.chunkType);
  // Four windows had passed at 1000000 bytes: one acknowledgement per event catches up.
  EXPECT_EQ(acks, (std::vector<std::pair<uint32_t, RTMPChunkType>>{
                      {250000, RTMPChunkType::zero}, {1000000, RTMPChunkType::one}, {1000001, RTMPChunkType::one}}));
  // Monitor events reach every stream.
  EXPECT_EQ(countOf(other->calls(), "event"), 6u);

  // A continuation on a chunk stream that never had a header ends the connection.
  auto unanswered = start(connection->call("getStreamLength"));
  session->sendRaw({0xC9, 1, 2, 3, 4, 5, 6, 7, 8});
  rt->runUntilIdle();
  EXPECT_TRUE(errorOf<Error>(unanswered));
  EXPECT_TRUE(session->closedByClient());
  EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectionTest, TheServersAcknowledgementsTellTheTransportHowFarItReadAndPaceTheWindow) {
  run(connection->connect(kURL));
  const auto session = server.last();
  // Its counts start after the handshake; a coarser step than asked is the window.
  constexpr uint64_t kHandshake = 3073, kWindow = RTMPConnection::kAcknowledgementWindow;
  const std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> steps{
      {16384, {16384, kWindow}},
      {40000, {40000, 23616}},
      {50000, {50000, kWindow}},
      // A count that went back started again: what it says now comes on top.
      {10000, {60000, kWindow}},
      {2147492648u, {2147542648ull, 2147482648ull}},
      // Forward across 2^32.
      {5000, {4295022296ull, 2147479648ull}},
  };
  for (const auto& [sequence, expected] : steps) {
    session->send(RTMPChunkType::zero, 2, RTMPAcknowledgementMessage(0, 0, sequence));
    rt->runUntilIdle();
    ASSERT_FALSE(session->peerReads().empty());
    EXPECT_EQ(session->peerReads().back(), std::pair(kHandshake + expected.first, expected.second)) << sequence;
  }
  EXPECT_EQ(session->peerReads().size(), steps.size());

  // A new connect starts from nothing. Sixteen acknowledgements in a tenth of a
  // second double the window; one more than a tenth after the one before halves it.
  run(connection->close());
  run(connection->connect(kURL));
  const auto next = server.last();
  auto acknowledge = [&, read = uint32_t{0}](int count, uint32_t step, platform::Nanos apart = 0) mutable {
    for (int i = 0; i < count; ++i) {
      if (i > 0) rt->advance(apart);
      next->send(RTMPChunkType::zero, 2, RTMPAcknowledgementMessage(0, 0, read += step));
      rt->runUntilIdle();
    }
  };
  auto windows = [&] {
    std::vector<uint32_t> sizes;
    for (const auto& m : next->messagesOf<RTMPWindowAcknowledgementSizeMessage>()) sizes.push_back(m->size);
    return sizes;
  };
  acknowledge(1, 20000);
  EXPECT_EQ(next->peerReads().back(), std::pair(kHandshake + 20000, uint64_t{20000}));
  acknowledge(15, 16384, platform::milliseconds(7));
  EXPECT_EQ(windows(), (std::vector<uint32_t>{16384, 32768}));
  rt->advance(platform::milliseconds(7));
  acknowledge(16, 32768, platform::milliseconds(7));
  EXPECT_EQ(windows(), (std::vector<uint32_t>{16384, 32768})) << "sixteen in more than a tenth of a second";
  rt->advance(platform::milliseconds(101));
  acknowledge(1, 32768);
  EXPECT_EQ(windows(), (std::vector<uint32_t>{16384, 32768, 16384}));
  rt->advance(platform::seconds(2));
  acknowledge(1, 16384);
  EXPECT_EQ(windows().size(), 3u) << "never below the smallest";
}
