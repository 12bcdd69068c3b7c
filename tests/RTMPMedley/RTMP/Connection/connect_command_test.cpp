#include <gtest/gtest.h>

#include "RTMPMedley/Sources/RTMP/Connection/RTMPConnectCommand.h"
#include "RTMPMedley/Sources/RTMP/Connection/RTMPConnection.h"

using namespace rtmpmedley;

namespace {

RTMPConnectCommand applicationCommand() {
  RTMPConnectCommand c;
  c.flashVer = RTMPConnection::defaultFlashVer;
  c.fourCcList = RTMPConnection::defaultFourCcList();
  c.videoFourCcInfoMap = RTMPConnection::defaultVideoFourCcInfoMap();
  c.audioFourCcInfoMap = RTMPConnection::defaultAudioFourCcInfoMap();
  return c;
}

// What a server reads back from the command's bytes.
std::shared_ptr<RTMPCommandMessage> readBack(const RTMPCommandMessage& m) {
  return RTMPCommandMessage::read(m.streamId, m.timestamp, m.objectEncoding, m.payload());
}

}  // namespace

TEST(ConnectCommandTest, ApplicationNameIsThePathWithoutItsSlashAndTheQuery) {
  auto app = [](const char* url) { return RTMPConnectCommand::applicationName(*RTMPConnectionURL::parse(url)); };
  EXPECT_EQ(app("rtmp://h/live?a=1"), "live?a=1");
  EXPECT_EQ(app("rtmp://h/live"), "live");
  EXPECT_EQ(app("rtmp://h/live/inner"), "live/inner");
  EXPECT_EQ(app("rtmp://h"), "");
  EXPECT_EQ(app("rtmp://h?a=1"), "?a=1");
}

TEST(ConnectCommandTest, CommandObjectAsTheServerReadsIt) {
  auto command = applicationCommand();
  command.arguments = {AMFValue("extra"), AMFValue(7)};
  const auto message = command.makeMessage(RTMPConnectionURL::parse("rtmp://alice:pw@127.0.0.1:1935/live?k=v"));
  ASSERT_TRUE(message);
  const auto read = readBack(*message);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->commandName, "connect");
  EXPECT_EQ(read->transactionId, 1);
  ASSERT_TRUE(read->commandObject);
  const AMFObject& o = *read->commandObject;
  EXPECT_EQ(*o.at("app").string(), "live?k=v");
  // The credentials never reach the server in the clear.
  EXPECT_EQ(*o.at("tcUrl").string(), "rtmp://127.0.0.1:1935/live?k=v");
  EXPECT_EQ(o.at("objectEncoding").number(), 0.0);
  // Unset pages stay in the object, as null.
  EXPECT_TRUE(o.at("swfUrl").isNull());
  EXPECT_TRUE(o.at("pageUrl").isNull());
  EXPECT_EQ(o.at("fourCcList"), AMFValue(AMFList{AMFValue("hvc1"), AMFValue("Opus")}));
  EXPECT_EQ(o.at("videoFourCcInfoMap").object()->at("hvc1").number(), 3.0);
  EXPECT_EQ(o.at("audioFourCcInfoMap").object()->at("Opus").number(), 2.0);
  EXPECT_EQ(read->arguments, (AMFList{AMFValue("extra"), AMFValue(7.0)}));
}

TEST(ConnectCommandTest, Amf3EncodingUnsetListsAndNoURL) {
  RTMPConnectCommand command;
  command.objectEncoding = RTMPObjectEncoding::amf3;
  const auto message = command.makeMessage(RTMPConnectionURL::parse("rtmp://h/live"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type(), RTMPMessageType::amf3Command);
  const auto read = readBack(*message);
  ASSERT_TRUE(read && read->commandObject);
  EXPECT_EQ(read->commandObject->at("objectEncoding").number(), 3.0);
  EXPECT_TRUE(read->commandObject->at("fourCcList").isNull());
  EXPECT_TRUE(read->commandObject->at("videoFourCcInfoMap").isNull());
  EXPECT_EQ(command.makeMessage(std::nullopt), nullptr);
}

TEST(ConnectionErrorTest, TextsNeverShowCredentials) {
  const auto e = RTMPConnection::Error::unsupportedCommand("http://alice:secret@host/x?key=abc");
  EXPECT_EQ(e.command(), "http://alice:secret@host/x?key=abc");
  EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
  RTMPResponse response;
  response.status = RTMPStatus{"NetConnection.Connect.Rejected", "error", "?reason=needauth&salt=S&challenge=C", {}};
  const std::string failed = RTMPConnection::Error::requestFailed(response).what();
  EXPECT_NE(failed.find("NetConnection.Connect.Rejected"), std::string::npos);
  EXPECT_EQ(failed.find("salt=S"), std::string::npos);
  EXPECT_NE(failed.find("reason=needauth"), std::string::npos);
}
