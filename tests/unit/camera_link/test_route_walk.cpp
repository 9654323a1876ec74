// The walk over a route dump that get_gateway receives, fed hand-made bytes:
// which route counts as the default one, and bytes that end or lie early.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netstatus.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends n bytes, then zero-pads to a multiple of 4, the netlink alignment. The 16-byte nlmsghdr
// and the 12-byte rtmsg need no padding.
void put(Bytes& b, const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
    while (b.size() % 4) b.push_back(0);
}

// Lays out an rtattr in host byte order: a 2-byte length of header plus data, not counting
// padding, then a 2-byte type, then the padded data. For example, kGw1 has a length of 8.
Bytes attr(uint16_t type, const Bytes& data) {
    Bytes a;
    uint16_t len = static_cast<uint16_t>(4 + data.size());
    a.resize(4);
    std::memcpy(&a[0], &len, 2);
    std::memcpy(&a[2], &type, 2);
    put(a, data.data(), data.size());
    return a;
}

Bytes u32(uint32_t v) { return Bytes(reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 4); }

// One RTM_NEWROUTE message: family, table, then the attributes as given.
Bytes route(uint8_t family, uint8_t table, const std::vector<Bytes>& attrs) {
    // The zeroed rtmsg leaves every other field 0. nlmsg_len counts the header plus the padded
    // body. For example, route(AF_INET, RT_TABLE_MAIN, {kGw1, kLo}) is 16 + 12 + 8 + 8 = 44 bytes.
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_table = table;
    Bytes body;
    put(body, &rt, sizeof(rt));
    for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(sizeof(h) + body.size());
    h.nlmsg_type = RTM_NEWROUTE;
    h.nlmsg_flags = NLM_F_MULTI;
    Bytes m;
    put(m, &h, sizeof(h));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Joins whole messages back to back, as one dump buffer holding several replies.
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A route with a gateway but no RTA_DST is a default route. Adding kSubnet gives the route a
// destination, and the "subnet only" case expects -1 for it.
const Bytes kGw1 = attr(RTA_GATEWAY, {192, 168, 1, 1});
const Bytes kGw2 = attr(RTA_GATEWAY, {10, 0, 0, 254});
const Bytes kLo = attr(RTA_OIF, u32(1));  // index 1 is the loopback
const Bytes kSubnet = attr(RTA_DST, {192, 168, 1, 0});

struct WalkCase {
    const char* name;
    Bytes dump;
    int result;
    const char* gateway;  // expected text, or nullptr when the buffer stays untouched
};

TEST(RouteWalk, FindsTheLastDefaultRouteOfTheMainIpv4Table) {
    // The first message is 44 bytes and the second 36, 80 in all. Cutting 3 bytes leaves 77, so
    // the second message is 3 bytes short of its own length.
    const Bytes two_defaults = cat({route(AF_INET, RT_TABLE_MAIN, {kGw1, kLo}), route(AF_INET, RT_TABLE_MAIN, {kGw2})});
    Bytes cut = two_defaults;
    cut.resize(cut.size() - 3);  // the second message claims more than arrived
    Bytes short_attr = route(AF_INET, RT_TABLE_MAIN, {kSubnet, kGw2});
    const uint16_t too_long = 200;
    // Offset 28 is 16 + 12, the length field of the first attribute. A length of 200 runs past the
    // 44-byte message, so neither RTA_DST nor the gateway is read. The route still counts as
    // default, and the gateway written is 0.0.0.0.
    std::memcpy(&short_attr[28], &too_long, 2);  // the first attribute runs past its message

    // "header only" is 16 zero bytes, a header whose length is 0.
    const WalkCase cases[] = {
        {"default then subnet", cat({route(AF_INET, RT_TABLE_MAIN, {kGw1, kLo}), route(AF_INET, RT_TABLE_MAIN, {kSubnet, kLo})}),
         0, "192.168.1.1"},
        {"subnet only", route(AF_INET, RT_TABLE_MAIN, {kSubnet, kGw1}), -1, nullptr},
        {"other table", route(AF_INET, RT_TABLE_LOCAL, {kGw1}), -1, nullptr},
        {"IPv6", route(AF_INET6, RT_TABLE_MAIN, {kGw1}), -1, nullptr},
        {"two defaults: the last wins", two_defaults, 0, "10.0.0.254"},
        {"cut short: the whole first one counts", cut, 0, "192.168.1.1"},
        {"attribute past its message ends the attributes", short_attr, 0, "0.0.0.0"},
        {"empty", {}, -1, nullptr},
        {"header only", Bytes(16, 0), -1, nullptr},
    };
    for (const WalkCase& c : cases) {
        char gateway[16];
        char ifname[IF_NAMESIZE];
        std::memset(gateway, 'G', sizeof(gateway));
        std::memset(ifname, 'I', sizeof(ifname));
        EXPECT_EQ(route_walk_gateway(c.dump.data(), c.dump.size(), gateway, ifname), c.result) << c.name;
        if (c.gateway) {
            EXPECT_STREQ(gateway, c.gateway) << c.name;
            EXPECT_NE(std::memchr(ifname, '\0', sizeof(ifname)), nullptr) << c.name;
        } else {
            EXPECT_EQ(gateway[0], 'G') << c.name;
        }
    }
}

TEST(RouteWalk, NamesTheInterfaceOfTheDefaultRoute) {
    char gateway[16] = {0};
    char ifname[IF_NAMESIZE];
    std::memset(ifname, 'I', sizeof(ifname));
    Bytes dump = route(AF_INET, RT_TABLE_MAIN, {kGw1, kLo});
    ASSERT_EQ(route_walk_gateway(dump.data(), dump.size(), gateway, ifname), 0);
    char lo[IF_NAMESIZE] = {0};
    // The expected name comes from the system's name for index 1, not from a fixed string.
    ASSERT_NE(if_indextoname(1, lo), nullptr);
    EXPECT_STREQ(ifname, lo);

    dump = route(AF_INET, RT_TABLE_MAIN, {kGw1});  // no interface: an empty name
    ASSERT_EQ(route_walk_gateway(dump.data(), dump.size(), gateway, ifname), 0);
    EXPECT_STREQ(ifname, "");
}

}  // namespace
