#include "net/mac_address.h"
#include "net/net_interface.h"
#include "net_test_util.h"
#include "netns_scope.h"
#include "params/param_table.h"
#include "support/app_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

IpAddress ip(const char *text)
{
    IpAddress address;
    address.initFromText(text);
    return address;
}

std::string text(const IpAddress &address)
{
    return addressText(address);
}

// Parameters this file changes, back to their defaults afterwards.
const char *const touched[] = {"ip_addr", "ip_mask", "ip_gate", "ip_setby", "dns", "dns_domain", "dns_primary",
                               "dns_secondary", "ipv6_addr", "ipv6_gate", "ipv6_plen", "ipv6_auto"};

class AddressConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : touched) {
            char value[256] = "";
            ptable.find(name)->getText(value, sizeof(value));
            saved.emplace_back(name, value);
        }
    }
    void TearDown() override
    {
        for (auto &[name, value] : saved)
            ptable.find(name.c_str())->set(value.c_str());
    }

    void enter(const std::string &deviceCidr = "10.9.0.2/24")
    {
        net = std::make_unique<TestNetwork>(deviceCidr, "10.9.0.1/24");
        ASSERT_TRUE(net->ok());
        ASSERT_EQ(runCommand(net->inDevice("ip link set eth0 up")), 0);
        scope = std::make_unique<NetnsScope>(net->name());
        ASSERT_TRUE(scope->ok());
        ASSERT_TRUE(eth.open());
    }
    std::string ip4(const std::string &args) { return commandOutput("ip -n " + net->name() + " -4 " + args); }
    std::string ip6(const std::string &args) { return commandOutput("ip -n " + net->name() + " -6 " + args); }

    std::vector<std::pair<std::string, std::string>> saved;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
    NetInterface eth{"eth0"};
};

} // namespace

TEST(LinkLocal, CandidatesFollowTheMac)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const char *expected[] = {"169.254.246.36", "169.254.107.184", "169.254.75.238", "169.254.32.202"};
    uint32_t word = 0;
    for (const char *want : expected) {
        word = linkLocalSuccessor(word, mac);
        IpAddress candidate;
        candidate.initFromU32(htonl(word));
        EXPECT_EQ(text(candidate), want);
    }

    // The reserved first and last 256 addresses never come out.
    int walked = 0;
    for (int m = 0; m < 200; ++m) {
        const uint8_t other[6] = {0x02, uint8_t(m), uint8_t(m * 7), uint8_t(m * 13), uint8_t(255 - m), 0x42};
        uint32_t previous = 0;
        for (int step = 0; step < 100; ++step, ++walked) {
            previous = linkLocalSuccessor(previous, other);
            const uint32_t third = (previous >> 8) & 0xff;
            ASSERT_TRUE(third >= 1 && third <= 254) << m << "/" << step;
        }
    }
    EXPECT_EQ(walked, 20000);
}

TEST(GratuitousArp, FrameLayout)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint8_t frame[GRATUITOUS_ARP_SIZE];
    buildGratuitousArp(frame, mac, ip("192.168.0.10").toU32());
    const uint8_t expected[GRATUITOUS_ARP_SIZE] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06, 0x00, 0x01, 0x08,
        0x00, 6,    4,    0x00, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 192,  168,  0,    10,   0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 192,  168,  0,    10};
    EXPECT_EQ(memcmp(frame, expected, sizeof(frame)), 0);
}

TEST_F(AddressConfig, AddressMaskAndGatewayReachInterfaceAndParameters)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter(""));

    params->ip_mask->set("0.0.0.0");
    ASSERT_EQ(ip("10.1.2.3").applyAsAddress(eth, "dhcp", true), 1);
    EXPECT_NE(ip4("addr show dev eth0").find("inet 10.1.2.3/8"), std::string::npos) << ip4("addr show dev eth0");
    EXPECT_EQ(text(params->ip_addr->get()), "10.1.2.3");
    EXPECT_EQ(text(params->ip_mask->get()), "255.0.0.0");
    EXPECT_STREQ(params->ip_setby->currentText(), "dhcp");

    // A link-local address gets the classful /16 whatever ip_mask holds.
    params->ip_mask->set("255.255.255.0");
    ASSERT_EQ(ip("169.254.7.9").applyAsAddress(eth, "zconf", true), 1);
    EXPECT_NE(ip4("addr show dev eth0").find("inet 169.254.7.9/16"), std::string::npos);
    EXPECT_EQ(text(params->ip_mask->get()), "255.255.0.0");

    // The on-link route of a link-local address empties ip_gate.
    params->ip_gate->set("10.1.0.1");
    ASSERT_EQ(eth.applyLinkLocalRoute(), 1);
    EXPECT_NE(ip4("route show default").find("default dev eth0 scope link"), std::string::npos);
    EXPECT_FALSE(params->ip_gate->get().isSet());

    EXPECT_EQ(ip("2001:db8::1").applyAsAddress(eth, "dhcp", true), 0);
    EXPECT_EQ(text(params->ip_addr->get()), "169.254.7.9");

    // A mask with an odd last octet is stored but never set.
    EXPECT_EQ(ip("255.255.255.255").applyAsNetmask(eth, true), 0);
    EXPECT_EQ(text(params->ip_mask->get()), "255.255.255.255");
    EXPECT_NE(ip4("addr show dev eth0").find("inet 169.254.7.9/16"), std::string::npos);
}

TEST_F(AddressConfig, GatewayReplacesTheDefaultRouteUnlessLinkLocal)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ASSERT_EQ(runCommand(net->inDevice("ip addr add 169.254.7.9/16 dev eth0")), 0);

    ASSERT_EQ(ip("10.9.0.1").applyAsGateway(eth, true), 1);
    EXPECT_EQ(ip4("route show default"), "default via 10.9.0.1 dev eth0 \n");
    EXPECT_EQ(text(params->ip_gate->get()), "10.9.0.1");
    ASSERT_EQ(ip("10.9.0.254").applyAsGateway(eth, true), 1);
    EXPECT_EQ(ip4("route show default"), "default via 10.9.0.254 dev eth0 \n");
    // A link-local gateway is added beside the one there.
    ASSERT_EQ(ip("169.254.1.1").applyAsGateway(eth, false), 1);
    const std::string routes = ip4("route show default");
    EXPECT_NE(routes.find("default via 10.9.0.254 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("default via 169.254.1.1 dev eth0"), std::string::npos) << routes;
    EXPECT_EQ(text(params->ip_gate->get()), "10.9.0.254");
}

TEST_F(AddressConfig, GratuitousArpSeenByThePeer)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ASSERT_EQ(runCommand(net->inDevice("ip link set eth0 address 00:11:22:33:44:55")), 0);
    ChildProcess capture;
    ASSERT_TRUE(capture.start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "tcpdump", "-i", "peer0", "-n",
                               "-e", "-l", "-c", "1", "arp"}));
    ASSERT_TRUE(capture.waitForOutput("listening on", 10s)) << capture.err();
    ASSERT_EQ(eth.sendGratuitousArp(ip("10.9.0.2")), 1);
    int status = 0;
    ASSERT_TRUE(capture.waitExit(10s, &status)) << capture.out() << capture.err();
    const std::string line = capture.out();
    EXPECT_NE(line.find("00:11:22:33:44:55 > ff:ff:ff:ff:ff:ff, ethertype ARP (0x0806), length 42"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("Reply 10.9.0.2 is-at 00:11:22:33:44:55"), std::string::npos) << line;
}

TEST_F(AddressConfig, ResolverFileByteExact)
{
    TempDir root;
    root.write("etc/.keep", "");
    ScopedAppRoot scoped(root.path());
    struct Case {
        const char *dns, *domain, *primary, *secondary, *gateway;
        std::string file;
    } cases[] = {
        {"off", "lab", "10.0.0.53", "", "", "#\n# autogenerated resolv.con file\n#\n"
                                            "#\n# DNS is disabled by parameter settings!\n#\n"},
        {"on", "", "0.0.0.0", "0.0.0.0", "192.168.0.1",
         "#\n# autogenerated resolv.con file\n#\n"
         "#\n# take our gateway as fallback; better than nothing.\n#\nnameserver 192.168.0.1\n"},
        {"on", "lab.example corp.example", "10.0.0.53", "10.0.0.54", "192.168.0.1",
         "#\n# autogenerated resolv.con file\n#\nsearch     lab.example corp.example\n"
         "nameserver 10.0.0.53\nnameserver 10.0.0.54\n"},
        {"on", "x;options ndots:15", "0.0.0.0", "10.0.0.54", "0.0.0.0",
         "#\n# autogenerated resolv.con file\n#\nnameserver 10.0.0.54\n"},
        {"on", "", "0.0.0.0", "0.0.0.0", "0.0.0.0", "#\n# autogenerated resolv.con file\n#\n"},
    };
    for (const auto &c : cases) {
        params->dns->set(c.dns);
        params->dns_domain->set(c.domain);
        params->dns_primary->set(c.primary);
        params->dns_secondary->set(c.secondary);
        params->ip_gate->set(c.gateway);
        ASSERT_EQ(writeResolvConf(), 1);
        EXPECT_EQ(root.read("etc/resolv.conf"), c.file) << c.domain;
    }
    std::string listing;
    runCommand("ls -A " + root.file("etc"), &listing);
    EXPECT_EQ(listing, ".keep\nresolv.conf\n"); // no temporary left
}

namespace {

// resolveAddress in a child that sees the written file as /etc/resolv.conf
// and runs in the device namespace; the text of the address, or "-".
std::string resolveInChild(const std::string &resolvConf, const std::string &netnsName, const char *host)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string answer = "-";
        const int target = open(("/run/netns/" + netnsName).c_str(), O_RDONLY);
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
            setns(target, CLONE_NEWNET) == 0) {
            IpAddress address;
            if (resolveAddress(address, host))
                answer = addressText(address);
        } else {
            answer = "setup";
        }
        ssize_t ignored = write(out[1], answer.data(), answer.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string answer;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0)
        answer.append(chunk, size_t(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return answer;
}

} // namespace

TEST_F(AddressConfig, HostsResolveThroughTheWrittenFile)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ChildProcess dnsmasq;
    ASSERT_TRUE(dnsmasq.start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "dnsmasq", "--no-daemon",
                               "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=10.9.0.1",
                               "--address=/printer.lab.test/10.9.0.77", "--log-facility=-", "--pid-file="}));
    ASSERT_TRUE(dnsmasq.waitForOutput("started", 10s)) << dnsmasq.err();

    TempDir root;
    root.write("etc/.keep", "");
    ScopedAppRoot scoped(root.path());
    params->dns->set("on");
    params->dns_domain->set("lab.test");
    params->dns_primary->set("10.9.0.1");
    params->dns_secondary->set("0.0.0.0");
    ASSERT_EQ(writeResolvConf(), 1);

    const std::string lookup = commandOutput(net->inDevice("unshare -m sh -c 'mount --bind " +
                                                          root.file("etc/resolv.conf") +
                                                          " /etc/resolv.conf && getent hosts printer'"));
    EXPECT_EQ(lookup, "10.9.0.77       printer.lab.test\n");

    params->ipv6->set("off");
    EXPECT_EQ(resolveInChild(root.file("etc/resolv.conf"), net->name(), "printer.lab.test"), "10.9.0.77");
    EXPECT_EQ(resolveInChild(root.file("etc/resolv.conf"), net->name(), "missing.lab.test"), "-");
    params->dns->set("off");
    EXPECT_EQ(resolveInChild(root.file("etc/resolv.conf"), net->name(), "printer.lab.test"), "-");
    params->dns->set("on");
    params->ipv6->set("on");
}

TEST_F(AddressConfig, Ipv6AddressAndRoutesAppliedAndRemoved)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ASSERT_EQ(setIpv6Enabled(eth, true), 0);
    EXPECT_EQ(commandOutput(net->inDevice("cat /proc/sys/net/ipv6/conf/all/disable_ipv6")), "0\n");

    params->ipv6_auto->set("off");
    params->ipv6_addr->set("2001:db8::2");
    params->ipv6_plen->set("64");
    params->ipv6_gate->set("2001:db8::1");
    ASSERT_EQ(eth.configureIpv6(), 1);
    EXPECT_EQ(commandOutput(net->inDevice("cat /proc/sys/net/ipv6/conf/eth0/autoconf")), "0\n");
    EXPECT_EQ(commandOutput(net->inDevice("cat /proc/sys/net/ipv6/conf/eth0/accept_ra")), "0\n");
    EXPECT_NE(ip6("addr show dev eth0").find("inet6 2001:db8::2/64 scope global"), std::string::npos)
        << ip6("addr show dev eth0");
    std::string routes = ip6("route show");
    EXPECT_NE(routes.find("2001:db8::/64 dev eth0 metric 1"), std::string::npos) << routes;
    EXPECT_NE(routes.find("default via 2001:db8::1 dev eth0 metric 1"), std::string::npos) << routes;

    std::map<std::string, std::string> vars;
    ASSERT_EQ(listIpv6Routes(eth, [&](const char *name, const char *value) { vars[name] = value; }), 0);
    bool listed = false;
    for (auto &[name, value] : vars)
        listed = listed || value == "2001:db8::/64 </td><td> ::";
    EXPECT_TRUE(listed);
    EXPECT_EQ(vars["ipv6_gatelist_#"], std::to_string(vars.size() - 1));

    // The stop removes what was applied, even after the parameters changed.
    params->ipv6_addr->set("2001:db8::99");
    params->ipv6_gate->set("::");
    eth.setIpv6Address(false);
    eth.setIpv6Route(false);
    EXPECT_EQ(ip6("addr show dev eth0").find("2001:db8::2"), std::string::npos);
    routes = ip6("route show");
    EXPECT_EQ(routes.find("metric 1 "), std::string::npos) << routes;

    // A prefix of 128 makes the gateway's route a host route.
    params->ipv6_addr->set("2001:db8::2");
    params->ipv6_plen->set("128");
    params->ipv6_gate->set("2001:db8::1");
    ASSERT_EQ(eth.configureIpv6(), 1);
    routes = ip6("route show");
    EXPECT_NE(routes.find("2001:db8::1 dev eth0 metric 1"), std::string::npos) << routes;
}

TEST(Ipv6RouteList, ParsesTheKernelTable)
{
    TempDir dir;
    dir.write("routes",
              "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
              "00000000000000000000000000000000 00000001 00000000 00000000 00000001     eth0\n"
              "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
              "20010db8000000000000000000000001 00000001 00000000 00000000 00000003     eth0\n"
              "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
              "00000000000000000000000000000000 00000100 00000001 00000000 00000001     lo\n"
              "ff000000000000000000000000000000 08 00000000000000000000000000000000 00 "
              "00000000000000000000000000000000 00000100 00000001 00000000 00000000     eth0\n"
              "20010db8 40 00000000000000000000000000000000 00 "
              "00000000000000000000000000000000 00000001 00000000 00000000 00000001     eth0\n");
    FILE *routes = fopen(dir.file("routes").c_str(), "r");
    ASSERT_NE(routes, nullptr);
    std::map<std::string, std::string> vars;
    EXPECT_EQ(listIpv6RoutesFrom(routes, "eth0", [&](const char *name, const char *value) { vars[name] = value; }),
              0);
    fclose(routes);
    const std::map<std::string, std::string> expected = {
        {"ipv6_gatelist_0", "2001:db8::/64 </td><td> ::"},
        {"ipv6_gatelist_1", "::/0 </td><td> 2001:db8::1"},
        {"ipv6_gatelist_#", "2"},
    };
    EXPECT_EQ(vars, expected);
}
