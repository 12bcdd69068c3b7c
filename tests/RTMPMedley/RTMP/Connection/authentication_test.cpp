#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <regex>
#include <string>

#include "RTMPMedley/Sources/RTMP/Util/MD5.h"
#include "RTMPMedley/Sources/RTMP/Connection/RTMPAuthenticator.h"

using rtmpmedley::MD5;
using rtmpmedley::RTMPAuthenticator;
using rtmpmedley::RTMPStatus;

namespace {

std::string hex(const MD5::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

MD5::Digest md5(const std::string& s) {
  return MD5::calculate(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string b64md5(const std::string& s) {
  const auto d = md5(s);
  return RTMPAuthenticator::base64(d.data(), d.size());
}

RTMPStatus rejected(const std::string& description) {
  return RTMPStatus{"NetConnection.Connect.Rejected", "error", description, std::nullopt};
}

const std::string kChallenge =
    "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=alice&salt=Zm9vc2FsdA%3D%3D&challenge=c2VydmVy";

}  // namespace

TEST(MD5Test, KnownDigestsAndEveryPaddingBoundaryAgreeWithOpenSSL) {
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  std::mt19937 random(7);
  for (size_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected, &size, EVP_md5(), nullptr), 1);
    const auto digest = MD5::calculate(bytes);
    ASSERT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), std::vector<uint8_t>(expected, expected + size))
        << "length " << length;
  }
}

TEST(AuthenticatorTest, FirstRejectionAsksForTheUserName) {
  RTMPAuthenticator auth;
  const auto status = rejected("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ");
  EXPECT_EQ(auth.makeCommand("rtmp://alice:secret@host/live", status),
            "rtmp://alice:secret@host/live?authmod=adobe&user=alice");
  EXPECT_EQ(auth.makeCommand("rtmp://alice:secret@host/live?x=1", status),
            "rtmp://alice:secret@host/live?x=1&authmod=adobe&user=alice");
  // An empty query counts as none.
  EXPECT_EQ(auth.makeCommand("rtmp://alice:secret@host/live?", status),
            "rtmp://alice:secret@host/live??authmod=adobe&user=alice");
  // Without both credentials there is nothing to log in with.
  EXPECT_EQ(auth.makeCommand("rtmp://alice@host/live", status), std::nullopt);
  EXPECT_EQ(auth.makeCommand("rtmp://host/live", status), std::nullopt);
  EXPECT_EQ(auth.makeCommand("not a url", status), std::nullopt);
  EXPECT_EQ(auth.makeCommand("rtmp://alice:secret@host/live", rejected("[ AccessManager.Reject ] : unknown app")),
            std::nullopt);
}

TEST(AuthenticatorTest, ChallengeIsAnsweredWithTheDigestOfUserSaltPasswordAndServerChallenge) {
  RTMPAuthenticator auth([] { return 0x00c0ffeeu; });
  const std::string url = "rtmp://alice:s%40cret@host/live?authmod=adobe&user=alice";
  const auto answer = auth.makeCommand(url, rejected(kChallenge));
  ASSERT_TRUE(answer);
  // The password is used decoded; the salt is percent-decoded by the query parse.
  const std::string hash1 = b64md5("alice" "Zm9vc2FsdA==" "s@cret");
  EXPECT_EQ(*answer, url + "&challenge=00c0ffee&response=" + b64md5(hash1 + "c2VydmVy" + "00c0ffee"));
  EXPECT_EQ(answer->find("&opaque="), std::string::npos);
  // An opaque value replaces the server challenge and travels back.
  EXPECT_EQ(RTMPAuthenticator([] { return 0x1u; }).makeCommand(url, rejected(kChallenge + "&opaque=b3BhcXVl")),
            url + "&opaque=b3BhcXVl&challenge=00000001&response=" + b64md5(hash1 + "b3BhcXVl" + "00000001"));

  const auto random = RTMPAuthenticator().makeCommand(url, rejected(kChallenge));
  ASSERT_TRUE(random);
  EXPECT_TRUE(std::regex_match(*random, std::regex(".*&challenge=[0-9a-f]{8}&response=[A-Za-z0-9+/]{22}==")))
      << *random;
}

TEST(AuthenticatorTest, EveryStepIsBuiltFromTheURLAsGiven) {
  RTMPAuthenticator auth([] { return 0x2u; });
  const std::string url = "rtmp://alice:secret@host/live?key=1";
  const std::string named = url + "&authmod=adobe&user=alice";
  // A challenge names the user itself when the URL does not.
  const auto answer = auth.makeCommand(url, rejected(kChallenge));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind(named + "&challenge=00000002&response=", 0), 0u) << *answer;
  // A refused user gets the same URL as before, never the user query twice.
  EXPECT_EQ(auth.makeCommand(url, rejected("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=nosuchuser")),
            named);
}

TEST(AuthenticatorTest, ChallengesThatCannotBeAnsweredGiveNothingOrTheUrl) {
  RTMPAuthenticator auth;
  const std::string url = "rtmp://alice:secret@host/live";
  // No query in the description: the URL as it is.
  EXPECT_EQ(auth.makeCommand(url, rejected("reason=needauth authmod=adobe")), url);
  // No salt, no password, a query that is no URL.
  EXPECT_EQ(auth.makeCommand(url, rejected("authmod=adobe ?reason=needauth&challenge=x")), std::nullopt);
  EXPECT_EQ(auth.makeCommand("rtmp://alice@host/live", rejected(kChallenge)), std::nullopt);
  EXPECT_EQ(auth.makeCommand(url, rejected("?reason=needauth&salt=a b")), std::nullopt);
}
