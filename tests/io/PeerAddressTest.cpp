#include "io/PeerAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "io/AddressRate.h"
#include "tests/support/FakeTick.h"

namespace {

TPeerAddress FromV6(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return TPeerAddress::From(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(PeerAddress, ReadsAsTextWithItsPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  const TPeerAddress peer = TPeerAddress::From(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  EXPECT_EQ(peer.Host(), "192.0.2.7");
  EXPECT_EQ(peer.Text(), "192.0.2.7:5000");
  EXPECT_EQ(FromV6("2001:db8::1", 443).Text(), "[2001:db8::1]:443");
  // An IPv4 client of a dual-stack listener is told as IPv4, and shares its
  // key with the same address seen on an IPv4 listener.
  const TPeerAddress mapped = FromV6("::ffff:192.0.2.7", 6000);
  EXPECT_TRUE(mapped.IsV4());
  EXPECT_EQ(mapped.Text(), "192.0.2.7:6000");
  EXPECT_EQ(mapped.ShareKey(), peer.ShareKey());
  EXPECT_FALSE(TPeerAddress().Known());
  EXPECT_EQ(TPeerAddress().Text(), "");
}

// An IPv6 host picks its address from a /64: the whole network is one
// address to every limit; IPv4 addresses and other networks are apart.
TEST(PeerAddress, SharesAKeyWithinAnIPv6Slash64) {
  EXPECT_EQ(FromV6("2001:db8:1:2::1", 1).ShareKey(), FromV6("2001:db8:1:2:ffff:1:2:3", 2).ShareKey());
  EXPECT_NE(FromV6("2001:db8:1:2::1", 1).ShareKey(), FromV6("2001:db8:1:3::1", 1).ShareKey());
  EXPECT_NE(TPeerAddress::Parse("192.0.2.1").ShareKey(), TPeerAddress::Parse("192.0.2.2").ShareKey());
  // 0.0.0.0 and the IPv6 network :: are told apart by their families.
  EXPECT_NE(TPeerAddress::Parse("0.0.0.0").ShareKey(), TPeerAddress::Parse("::").ShareKey());
}

TEST(AddressRate, AllowsABurstThenTheRatePerAddress) {
  support::FakeTick tick(1000);
  TAddressRate rate(2);
  const TPeerAddress one = TPeerAddress::Parse("192.0.2.1");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rate.Take(one)) << "within the burst, start " << i;
  EXPECT_FALSE(rate.Take(one));
  EXPECT_TRUE(rate.Take(TPeerAddress::Parse("192.0.2.2"))) << "addresses are counted apart";
  tick.Advance(499);
  EXPECT_FALSE(rate.Take(one));
  tick.Advance(1);
  EXPECT_TRUE(rate.Take(one)) << "half a second refills one start at two a second";
  EXPECT_FALSE(rate.Take(one));

  // Full again after two seconds, the addresses are forgotten.
  tick.Advance(2000);
  rate.Prune();
  EXPECT_EQ(rate.Addresses(), 0u);
  rate.SetRate(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rate.Take(one));
}

TEST(AddressRate, AFullTableRefusesNewAddresses) {
  support::FakeTick tick(1000);
  TAddressRate rate(1);
  for (std::size_t i = 0; i < TAddressRate::kMaxAddresses; ++i) {
    const std::string host = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                             std::to_string(i & 255);
    ASSERT_TRUE(rate.Take(TPeerAddress::Parse(host)));
  }
  EXPECT_FALSE(rate.Take(TPeerAddress::Parse("192.0.2.1")));
  EXPECT_TRUE(rate.Take(TPeerAddress::Parse("10.0.0.1"))) << "an address it holds is still counted";
}

}  // namespace
