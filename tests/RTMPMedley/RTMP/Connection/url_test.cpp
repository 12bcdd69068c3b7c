#include <gtest/gtest.h>

#include "RTMPMedley/Sources/RTMP/Connection/RTMPConnectionURL.h"

using rtmpmedley::RTMPConnectionURL;
using rtmpmedley::redactSecrets;
using rtmpmedley::redactURLText;

TEST(ConnectionURLTest, SplitsEveryPartAndKeepsTheText) {
  const std::string text = "rtmps://us%65r:p%40ss@ingest.example.com:8443/live%20x/app?key=abc&x#frag";
  const auto url = RTMPConnectionURL::parse(text);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), text);
  EXPECT_EQ(url->scheme(), "rtmps");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->host(), "ingest.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/live x/app");
  EXPECT_EQ(url->query(), "key=abc&x");
  EXPECT_EQ(url->withoutCredentials(), "rtmps://ingest.example.com:8443/live%20x/app?key=abc&x#frag");

  EXPECT_EQ(RTMPConnectionURL::parse("rtmp://[::1]:1935/live")->host(), "::1");
  EXPECT_EQ(RTMPConnectionURL::parse("rtmp:///live")->host(), std::nullopt);
  EXPECT_EQ(RTMPConnectionURL::parse("rtmp://host:/live")->port(), std::nullopt);
  EXPECT_EQ(RTMPConnectionURL::parse("rtmp://host")->path(), "");
  EXPECT_EQ(RTMPConnectionURL::parse("live/stream")->scheme(), "");
}

TEST(ConnectionURLTest, TextThatIsNoURL) {
  for (const char* text : {"", "rtmp://host/li ve", "rtmp://host/%zz", "rtmp://host/%4", "rtmp://host:99999/live",
                           "rtmp://host:12a/live", "rtmp://[::1/live", "rtmp://host/a#b#c", "rtmp://h\xc3\xa9/live"})
    EXPECT_FALSE(RTMPConnectionURL::parse(text)) << text;
}

TEST(ConnectionURLTest, RedactionHidesCredentialsAndQueryValues) {
  EXPECT_EQ(RTMPConnectionURL::parse("rtmp://alice:secret@host/live?authmod=adobe&user=alice&flag")->redacted(),
            "rtmp://host/live?authmod=***&user=***&flag");
  EXPECT_EQ(redactURLText("rtmp://alice:se cret@host/live?response=abc"), "rtmp://host/live?response=***");
  EXPECT_EQ(redactURLText("live?challenge=1&response=2"), "live?challenge=***&response=***");
  EXPECT_EQ(redactURLText("no query here"), "no query here");
  // A login exchange keeps the reason and the user readable.
  EXPECT_EQ(redactSecrets("[ authmod=adobe ] : ?reason=needauth&user=bob&salt=S1&challenge=C2&opaque=O3 x"),
            "[ authmod=adobe ] : ?reason=needauth&user=bob&salt=***&challenge=***&opaque=*** x");
  EXPECT_EQ(redactSecrets("live?response=R&password=P"), "live?response=***&password=***");
}
