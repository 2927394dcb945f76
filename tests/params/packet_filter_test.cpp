// The packet filter in a network namespace of the test's own: the rules as
// the kernel holds them, what a peer can still reach, and the test mode
// across starts. The host's own filter is never touched.
#include "net/netns_scope.h"
#include "params/packet_filter.h"
#include "params/param_table.h"
#include "support/app_root.h"
#include "support/process.h"
#include "table_snapshot.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string dotted(uint32_t hostOrder)
{
    in_addr address{htonl(hostOrder)};
    return inet_ntoa(address);
}

TEST(ParseIpFilter, PatternsGiveAddressAndMask)
{
    struct Case {
        const char *text;
        bool usable;
        const char *address;
        const char *mask;
    };
    const Case cases[] = {
        {"10.1.2.3", true, "10.1.2.3", "255.255.255.255"},
        {"10.1.*", true, "10.1.0.0", "255.255.0.0"},
        {"192.168.1.*", true, "192.168.1.0", "255.255.255.0"},
        {"*", true, "0.0.0.0", "0.0.0.0"},
        {"*.*.*.*", true, "0.0.0.0", "0.0.0.0"},
        {"192.168.1.10/32", true, "192.168.1.10", "255.255.255.255"},
        {" 10. 2.3.4", true, "10.2.3.4", "255.255.255.255"},
        {"10.1", false, "", ""},
        {"10", false, "", ""},
        {"", false, "", ""},
        {"host", false, "", ""},
        {"10.1.2.256", false, "", ""},
        {"300.1.*", false, "", ""},
        {"10.-1.2.3", false, "", ""},
        {"10.99999999999999999999.2.3", false, "", ""},
    };
    for (const Case &c : cases) {
        uint32_t address = 1;
        uint32_t mask = 1;
        EXPECT_EQ(parseIpFilter(c.text, &address, &mask, nullptr, 0), c.usable) << c.text;
        if (!c.usable)
            continue;
        EXPECT_EQ(dotted(address), c.address) << c.text;
        EXPECT_EQ(dotted(mask), c.mask) << c.text;
    }

    char display[64];
    uint32_t address, mask;
    ASSERT_TRUE(parseIpFilter("10.1.*", &address, &mask, display, sizeof(display)));
    EXPECT_STREQ(display, " IpAddr:10.1.0.0  IpMask:255.255.0.0 ");
    // A short buffer cuts the text, never overruns.
    char small[12];
    ASSERT_TRUE(parseIpFilter("10.1.2.3", &address, &mask, small, sizeof(small)));
    EXPECT_STREQ(small, " IpAddr:10.");
}

// The kernel parts the filter needs; a missing one is named.
std::string missingKernelParts(const TestNetwork &net)
{
    std::string missing;
    if (runCommand(net.inDevice("iptables-legacy -S INPUT") + " >/dev/null 2>&1") != 0)
        missing += " ip_tables/iptable_filter";
    if (runCommand(net.inDevice("ip6tables-legacy -S INPUT") + " >/dev/null 2>&1") != 0)
        missing += " ip6_tables/ip6table_filter";
    for (const char *file : {"/proc/net/ip_tables_matches", "/proc/net/ip6_tables_matches"}) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        for (const char *match : {"mac", "multiport"})
            if (text.str().find(std::string(match) + "\n") == std::string::npos)
                missing += std::string(" xt_") + match + " (" + file + ")";
    }
    return missing;
}

// A listener in the device's namespace: the kernel completes connections
// to it from its backlog, which is all a reachability probe needs.
int listenOn(int port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr const char *PEER_MAC = "02:00:00:00:aa:01";
constexpr const char *FOREIGN_MAC = "02:11:22:33:44:55";

class PacketFilter : public testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("10.77.0.2/24", "10.77.0.1/24");
        ASSERT_TRUE(net->ok());
        const std::string missing = missingKernelParts(*net);
        ASSERT_EQ(missing, "") << "the kernel lacks what the packet filter needs:" << missing;
        // A second peer address that no filter allows, and IPv6 on both ends.
        ASSERT_EQ(runCommand(net->inPeer("ip addr add 10.77.0.3/24 dev peer0")), 0);
        ASSERT_EQ(runCommand(net->inPeer("ip link set peer0 address ") + PEER_MAC), 0);
        ASSERT_EQ(runCommand(net->inDevice("ip addr add fd77::2/64 dev eth0 nodad")), 0);
        ASSERT_EQ(runCommand(net->inPeer("ip addr add fd77::1/64 dev peer0 nodad")), 0);
        scope = std::make_unique<NetnsScope>(net->name());
        // Rules go only where this thread is: never into the host's filter.
        ASSERT_TRUE(scope->ok());
        mkdir(root.file("etc").c_str(), 0700);
        ptable.resetModified();
    }
    void TearDown() override
    {
        for (int fd : listeners)
            close(fd);
        if (scope && scope->ok())
            flushInputRules();
        scope.reset();
        net.reset();
    }

    std::string chain(const char *command)
    {
        std::string out;
        runCommand(net->inDevice(std::string(command) + " -S INPUT"), &out);
        return out;
    }
    std::string savedLine(const char *name)
    {
        std::istringstream in(root.read("etc/params.dat"));
        for (std::string line; std::getline(in, line);) {
            line.erase(0, line.find_first_not_of(' ')); // names are aligned to the right
            if (line.rfind(std::string(name) + " ", 0) == 0)
                return line;
        }
        return "";
    }
    void filters(std::initializer_list<const char *> patterns, std::initializer_list<const char *> macs)
    {
        int n = 1;
        for (const char *pattern : patterns) {
            ptable.find("ip_filter_", 10, uint32_t(n))->set(pattern);
            ptable.find("ip_filter_on_", 13, uint32_t(n++))->set("on");
        }
        n = 1;
        for (const char *mac : macs) {
            ptable.find("hw_filter_", 10, uint32_t(n))->set(mac);
            ptable.find("hw_filter_on_", 13, uint32_t(n++))->set("on");
        }
    }
    // Probes run at once from the peer; "name ok" or "name no" per probe.
    std::string probe(const std::vector<std::pair<std::string, std::string>> &probes)
    {
        std::string script;
        for (const auto &[name, args] : probes)
            script += "(nc -z -w 2 " + args + " >/dev/null 2>&1 && echo '" + name + " ok' || echo '" + name +
                      " no') & ";
        script += "wait";
        std::string out;
        runCommand(net->inPeer("sh -c \"" + script + "\""), &out);
        return out;
    }

    TempDir root;
    ScopedAppRoot scoped{root.path()};
    TableSnapshot keep;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
    std::vector<int> listeners;
};

TEST_F(PacketFilter, ProtectionAllowsOnlyListedPeersOnEveryPath)
{
    params->protection->set("on");
    params->protection_test->set("on");
    params->protection_level->set("protec_zep");
    filters({"10.77.0.1", "192.168.1.*", "300.1.2.3", "10.1"}, {FOREIGN_MAC, "00:00:00:00:00:00"});
    ptable.find("ip_filter_on_", 13, 5)->set("on"); // on, but no pattern

    ASSERT_EQ(applyPacketFilter(), 1);
    EXPECT_EQ(chain("iptables-legacy"), std::string("-P INPUT ACCEPT\n"
                                                    "-A INPUT -s 10.77.0.1/32 -j ACCEPT\n"
                                                    "-A INPUT -s 192.168.1.0/24 -j ACCEPT\n"
                                                    "-A INPUT -m mac --mac-source ") +
                                            FOREIGN_MAC +
                                            " -j ACCEPT\n"
                                            "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n");
    EXPECT_EQ(chain("ip6tables-legacy"), std::string("-P INPUT ACCEPT\n"
                                                     "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 133 -j ACCEPT\n"
                                                     "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 134 -j ACCEPT\n"
                                                     "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -j ACCEPT\n"
                                                     "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 136 -j ACCEPT\n"
                                                     "-A INPUT -m mac --mac-source ") +
                                             FOREIGN_MAC +
                                             " -j ACCEPT\n"
                                             "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n");
    EXPECT_NE(savedLine("protection_test").find("= test"), std::string::npos) << savedLine("protection_test");

    for (int port : {9200, 9443, 80}) {
        listeners.push_back(listenOn(port));
        ASSERT_GE(listeners.back(), 0);
    }
    const std::string out = probe({
        {"allowed-zep", "-s 10.77.0.1 10.77.0.2 9200"},
        {"allowed-tls", "-s 10.77.0.1 10.77.0.2 9443"},
        {"refused-zep", "-s 10.77.0.3 10.77.0.2 9200"},
        {"refused-tls", "-s 10.77.0.3 10.77.0.2 9443"},
        {"refused-web", "-s 10.77.0.3 10.77.0.2 80"},
        {"v6-zep", "-6 fd77::2 9200"},
        {"v6-tls", "-6 fd77::2 9443"},
        {"v6-web", "-6 fd77::2 80"},
    });
    for (const char *expected : {"allowed-zep ok", "allowed-tls ok", "refused-zep no", "refused-tls no",
                                 "refused-web ok", "v6-zep no", "v6-tls no", "v6-web ok"})
        EXPECT_NE(out.find(std::string(expected) + "\n"), std::string::npos) << expected << "\n" << out;

    // The stop leaves both chains empty.
    EXPECT_EQ(flushInputRules(), 1);
    EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
    EXPECT_EQ(chain("ip6tables-legacy"), "-P INPUT ACCEPT\n");
}

TEST_F(PacketFilter, AllowedMacReachesEverythingOverIpv4AndIpv6)
{
    params->protection->set("on");
    params->protection_test->set("off");
    params->protection_level->set("protec_all");
    filters({}, {PEER_MAC});
    ASSERT_EQ(applyPacketFilter(), 1);
    EXPECT_EQ(chain("iptables-legacy"), std::string("-P INPUT ACCEPT\n-A INPUT -m mac --mac-source ") + PEER_MAC +
                                            " -j ACCEPT\n-A INPUT -j DROP\n");
    // Confirmed protection stays as it is.
    EXPECT_TRUE(params->protection_test->isValue("off"));
    listeners.push_back(listenOn(9200));
    const std::string out = probe({{"v4", "-s 10.77.0.3 10.77.0.2 9200"}, {"v6", "-6 fd77::2 9200"}});
    EXPECT_NE(out.find("v4 ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("v6 ok\n"), std::string::npos) << out;
}

TEST_F(PacketFilter, LevelsAndEmptyFilters)
{
    struct Case {
        const char *level;
        const char *ipv4Drop;
    };
    const Case cases[] = {
        {"protec_zep", "-A INPUT -p tcp -m multiport --dports 9300,9301 -j DROP\n"},
        {"protec_tcp", "-A INPUT -p tcp -j DROP\n"},
        {"protec_all", "-A INPUT -j DROP\n"},
    };
    params->zep_port->set("9300");
    params->zep_sslport->set("9301");
    params->protection->set("on");
    filters({"10.0.0.*"}, {});
    for (const Case &c : cases) {
        params->protection_test->set("off");
        params->protection_level->set(c.level);
        ASSERT_EQ(applyPacketFilter(), 1) << c.level;
        EXPECT_EQ(chain("iptables-legacy"), std::string("-P INPUT ACCEPT\n-A INPUT -s 10.0.0.0/24 -j ACCEPT\n") +
                                                c.ipv4Drop)
            << c.level;
        flushInputRules();
    }

    // Protection on without any usable filter: the device stays open.
    ptable.find("ip_filter_", 10, 1)->set("10.1");
    EXPECT_EQ(applyPacketFilter(), 0);
    EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
    EXPECT_EQ(chain("ip6tables-legacy"), "-P INPUT ACCEPT\n");
}

TEST_F(PacketFilter, TestModeOpensUpAfterAnUnconfirmedRestart)
{
    params->protection->set("on");
    params->protection_test->set("on");
    params->protection_level->set("protec_tcp");
    filters({"192.168.1.*"}, {});
    ptable.resetModified();

    // First start: test mode, rules in force.
    ASSERT_EQ(applyPacketFilter(), 1);
    EXPECT_NE(savedLine("protection_test").find("= test"), std::string::npos);
    EXPECT_NE(chain("iptables-legacy").find("-A INPUT -p tcp -j DROP"), std::string::npos);

    // The process dies without its tear-down: the rules stay in the kernel.
    // The next start was never confirmed: protection off, no rules.
    EXPECT_EQ(applyPacketFilter(), 0);
    EXPECT_TRUE(params->protection->isOff());
    EXPECT_TRUE(params->protection_test->isValue("on"));
    EXPECT_EQ(params->protection->modified.load(), 0);
    EXPECT_EQ(params->protection_test->modified.load(), 0);
    EXPECT_NE(savedLine("protection").find("= off"), std::string::npos) << savedLine("protection");
    EXPECT_NE(savedLine("protection_test").find("= on"), std::string::npos);
    EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
    EXPECT_EQ(chain("ip6tables-legacy"), "-P INPUT ACCEPT\n");

    // Protection off with a leftover "test": back to "on", nothing installed.
    params->protection_test->set("test");
    ptable.resetModified();
    EXPECT_EQ(applyPacketFilter(), 0);
    EXPECT_TRUE(params->protection_test->isValue("on"));
    EXPECT_NE(savedLine("protection_test").find("= on"), std::string::npos);
    EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
}

} // namespace
