#include "service/admission.hpp"

#include <gtest/gtest.h>

namespace corvel::host {
namespace {

struct AddressCase {
  const char* address;
  bool accepted;
};

TEST(Admission, BindAddressMustBeLocalOrUnspecified) {
  const AddressCase cases[] = {
      {"0.0.0.0", true},      {"127.0.0.1", true},       {"10.1.2.3", true},     {"172.31.0.1", true},
      {"192.168.1.10", true}, {"100.100.0.1", true},     {"::", true},           {"::1", true},
      {"203.0.113.5", false}, {"172.32.0.1", false},     {"192.169.0.1", false}, {"100.128.0.1", false},
      {"fe80::1", false},     {"172.15.255.255", false}, {"8.8.8.8", false},     {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    const auto result = check_bind_address(asio::ip::make_address(c.address));
    EXPECT_EQ(result.ok(), c.accepted) << c.address;
    if (!result.ok()) {
      // The message is compared with the literal itself, so a refused row must be spelled as the
      // parsed address prints.
      EXPECT_EQ(result.error().display(),
                std::string("refusing to listen on the public address ") + c.address);
    }
  }
}

TEST(Admission, PeersFromLocalNetworksOnly) {
  const AddressCase cases[] = {
      {"192.168.1.30", true},
      {"127.0.0.2", true},
      {"10.0.0.9", true},
      {"172.16.5.5", true},
      {"100.64.0.1", true},
      {"::1", true},
      {"8.8.8.8", false},
      {"fe80::1", false},
      {"0.0.0.0", false},
      {"100.128.0.1", false},
      {"::ffff:192.168.1.30", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_allowed(asio::ip::make_address(c.address)), c.accepted) << c.address;
  }
}

TEST(Admission, UnadmittedCountCapsAllAndEachAddress) {
  UnadmittedCount count(3, 2);
  const auto a = asio::ip::make_address("192.168.1.30");
  const auto b = asio::ip::make_address("192.168.1.31");
  const auto c = asio::ip::make_address("192.168.1.32");
  auto a1 = count.try_enter(a);
  auto a2 = count.try_enter(a);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(count.try_enter(a)) << "a third from the same address";
  auto b1 = count.try_enter(b);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(count.try_enter(c)) << "over the total";
  EXPECT_EQ(count.total(), 3u);
  // A released place (admission) and a destroyed one (the connection
  // ended) both count no more; a moved place is given back only once.
  a1->release();
  auto a3 = count.try_enter(a);
  ASSERT_TRUE(a3);
  { auto moved = std::move(*b1); }
  b1.reset();
  EXPECT_EQ(count.total(), 2u);
  EXPECT_TRUE(count.try_enter(c));
  EXPECT_EQ(count.total(), 2u);
}

}  // namespace
}  // namespace corvel::host
