#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "redis/RedisUrl.h"

namespace {

using testing::HasSubstr;
using testing::Not;

struct GoodUrl {
  const char* text;
  TRedisUrl url;
  const char* redacted;
  const char* address;
};

void PrintTo(const GoodUrl& c, std::ostream* os) { *os << c.text; }

TRedisUrl Url(bool tls, std::string host, int port, int db, std::string user = "", std::string password = "") {
  return TRedisUrl{tls, std::move(host), port, db, std::move(user), std::move(password)};
}

class RedisUrlParse : public testing::TestWithParam<GoodUrl> {};

TEST_P(RedisUrlParse, ReadsEachPart) {
  const TRedisUrl url = TRedisUrl::Parse(GetParam().text);
  const TRedisUrl& expected = GetParam().url;
  EXPECT_EQ(url.tls, expected.tls);
  EXPECT_EQ(url.host, expected.host);
  EXPECT_EQ(url.port, expected.port);
  EXPECT_EQ(url.db, expected.db);
  EXPECT_EQ(url.user, expected.user);
  EXPECT_EQ(url.password, expected.password);
  EXPECT_EQ(url.Redacted(), GetParam().redacted);
  EXPECT_EQ(url.Address(), GetParam().address);
  // What Redacted gives reads back as the same server, without the secret.
  const TRedisUrl again = TRedisUrl::Parse(url.Redacted());
  EXPECT_EQ(again.Address(), url.Address());
  EXPECT_EQ(again.db, url.db);
}

INSTANTIATE_TEST_SUITE_P(
    Good, RedisUrlParse,
    testing::Values(
        GoodUrl{"redis://cache", Url(false, "cache", 6379, 0), "redis://cache:6379", "cache:6379"},
        GoodUrl{"rediss://cache.example.org:6380/2", Url(true, "cache.example.org", 6380, 2),
                "rediss://cache.example.org:6380/2", "cache.example.org:6380"},
        GoodUrl{"redis://10.0.0.7:7000/", Url(false, "10.0.0.7", 7000, 0), "redis://10.0.0.7:7000", "10.0.0.7:7000"},
        GoodUrl{"redis://[::1]:6390/15", Url(false, "::1", 6390, 15), "redis://[::1]:6390/15", "[::1]:6390"},
        GoodUrl{"redis://:s3cret@cache", Url(false, "cache", 6379, 0, "", "s3cret"), "redis://:***@cache:6379",
                "cache:6379"},
        GoodUrl{"redis://relay:s3cret@cache:6379/1", Url(false, "cache", 6379, 1, "relay", "s3cret"),
                "redis://relay:***@cache:6379/1", "cache:6379"},
        // Escapes decode; a password someone forgot to escape may hold '@',
        // ':' and '/'.
        GoodUrl{"redis://r%40lay:p%3Aw%2F@cache", Url(false, "cache", 6379, 0, "r@lay", "p:w/"),
                "redis://r%40lay:***@cache:6379", "cache:6379"},
        GoodUrl{"redis://relay:p@ss:w/rd@cache/3", Url(false, "cache", 6379, 3, "relay", "p@ss:w/rd"),
                "redis://relay:***@cache:6379/3", "cache:6379"}),
    [](const testing::TestParamInfo<GoodUrl>& info) { return std::to_string(info.index); });

struct BadUrl {
  const char* text;
  const char* message;
};

void PrintTo(const BadUrl& c, std::ostream* os) { *os << c.text; }

class RedisUrlRefuse : public testing::TestWithParam<BadUrl> {};

// Every password below is "hunter2", whole or in its escaped form; no
// message may show it.
TEST_P(RedisUrlRefuse, SaysWhatIsWrongWithoutThePassword) {
  std::string message;
  try {
    TRedisUrl::Parse(GetParam().text);
  } catch (const ERedisUrlError& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message, std::string("redis URL: ") + GetParam().message);
  EXPECT_THAT(message, Not(HasSubstr("hunter")));
  EXPECT_THAT(message, Not(HasSubstr("%68unter")));
}

INSTANTIATE_TEST_SUITE_P(
    Bad, RedisUrlRefuse,
    testing::Values(
        BadUrl{"http://u:hunter2@cache", "it starts with neither redis:// nor rediss://"},
        BadUrl{"cache:6379", "it starts with neither redis:// nor rediss://"}, BadUrl{"redis://", "no host"},
        BadUrl{"redis://:hunter2@", "no host"}, BadUrl{"redis://u:hunter2@:6379/1", "no host"},
        BadUrl{"redis://u:hunter2@cache:port", "bad port 'port'"}, BadUrl{"redis://u:hunter2@cache:0", "bad port '0'"},
        BadUrl{"redis://u:hunter2@cache:65536", "bad port '65536'"}, BadUrl{"redis://u:hunter2@cache:", "bad port ''"},
        BadUrl{"redis://u:hunter2@cache/x", "bad database number 'x'"},
        BadUrl{"redis://u:hunter2@cache/-1", "bad database number '-1'"},
        BadUrl{"redis://u:hunter2@cache/1?timeout=5", "bad database number '1?timeout=5'"},
        BadUrl{"redis://u:hunter2@ca che", "bad host name 'ca che'"},
        BadUrl{"redis://u:hunter2@::1:6379", "an IPv6 address goes in brackets"},
        BadUrl{"redis://u:hunter2@[::1", "an IPv6 address in brackets lacks its ']'"},
        BadUrl{"redis://u:hunter2@[cache]", "bad IPv6 address 'cache'"},
        BadUrl{"redis://u:hunter2@[::1]x", "unexpected 'x' after the address"},
        BadUrl{"redis://u:hunter2%4@cache", "bad percent escape in the password"},
        BadUrl{"redis://u:%68unter2%zz@cache", "bad percent escape in the password"},
        BadUrl{"redis://u%4:hunter2@cache", "bad percent escape in the user name"},
        BadUrl{"redis://relay@cache", "user 'relay' has no password"},
        BadUrl{"redis://relay:@cache", "empty password"}),
    [](const testing::TestParamInfo<BadUrl>& info) { return std::to_string(info.index); });

}  // namespace
