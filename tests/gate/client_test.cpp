#include <gtest/gtest.h>

#include "host/net/console.h"
#include "support/gate_fixture.h"

using support::GateFixture;

TEST(GateClient, RealIp) {
  struct Case {
    std::string peer;  // "" = no peer address
    std::optional<std::string> forwarded;
    std::string expected;
  } cases[] = {
      // A trusted proxy (loopback by default) speaks for the client.
      {"127.0.0.1", "198.51.100.7, 10.0.0.2", "198.51.100.7"},
      {"127.0.0.1", ",198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "2001:db8::7, 10.0.0.2", "2001:db8::7"},
      {"127.0.0.1", ",,,", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      // A first item that is no address, as it stands, is no client address:
      // the peer's is used, as without the header, and the later items are
      // not looked at.
      {"127.0.0.1", ", 198.51.100.7", "127.0.0.1"},
      {"127.0.0.1", " ", "127.0.0.1"},
      {"127.0.0.1", "unknown, 198.51.100.7", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.7:8080", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::7]", "127.0.0.1"},
      {"127.0.0.1", "fe80::1%eth0", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.700", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.7\x85", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.7\xe2\x80\xa8", "127.0.0.1"},
      {"::1", std::string("198.51.100.7\0junk", 17), "::1"},
      // Anyone else is their own client address, whatever the header says.
      {"203.0.113.5", "198.51.100.7", "203.0.113.5"},
      {"", std::nullopt, "10.0.0.1"},
  };
  GateFixture f;
  for (auto& c : cases) {
    host::Request r;
    if (!c.peer.empty()) r.meta.set("REMOTE_ADDR", c.peer);
    if (c.forwarded) r.meta.set("HTTP_X_FORWARDED_FOR", *c.forwarded);
    EXPECT_EQ(gate::get_real_ip(f.m(), r), c.expected) << c.peer << " / " << c.forwarded.value_or("(none)");
  }
}

TEST(GateClient, TrustedProxiesFromSettings) {
  GateFixture f("[server]\ntrusted_proxies = [\"203.0.113.5\"]\n");
  host::Request r;
  r.meta.set("REMOTE_ADDR", "203.0.113.5");
  r.meta.set("HTTP_X_FORWARDED_FOR", "198.51.100.7");
  EXPECT_EQ(gate::get_real_ip(f.m(), r), "198.51.100.7");
  r.meta.set("REMOTE_ADDR", "127.0.0.1");
  EXPECT_EQ(gate::get_real_ip(f.m(), r), "127.0.0.1");
}

TEST(GateClient, AccessControlDevice) {
  struct Case {
    std::optional<std::string> accept;
    bool expected;
  } cases[] = {
      {"application/push", true},
      {"application/push; charset=utf-8", false},
      {"Application/Push", false},
      {"*/*", false},
      {std::nullopt, false},
  };
  for (auto& c : cases) {
    host::Request r;
    if (c.accept) r.meta.set("HTTP_ACCEPT", *c.accept);
    testing::internal::CaptureStdout();
    bool got = gate::is_ac_device(r);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected) << c.accept.value_or("(none)");
    EXPECT_EQ(out, c.expected ? "Access control device.\n" : "");
  }
}
