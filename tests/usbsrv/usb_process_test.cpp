// zepd as a whole with the simulated USB host, in a network namespace of
// its own: zepcli lists its devices from the peer side; devices plugged
// through the control socket appear.
#include "support/netns.h"
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

class UsbProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
        root.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
        root.write("proc/sys/vm/dirty_writeback_centisecs", "500\n");
        root.write("etc/.keep", "");
        root.write("var/run/board.card", "1\n"); // port 1 free for clients
        const std::string fixture = std::string(ZEPD_SOURCE_DIR) + "/tests/fixtures/products/p353-display-card-4port";
        ASSERT_EQ(runCommand("cp -r '" + fixture + "/conf.d' '" + root.path() + "/'"), 0);
        std::map<std::string, std::string> env = {
            {"ZEPD_ROOT", root.path()}, {"ZEPD_BOARD", "sim"},  {"ZEPD_PHY", "carrier"},
            {"ZEPD_VLAN", "veth"},      {"ZEPD_USB", "sim"},    {"KickOff", "1"},
            {"ZEPD_USB_PLUG", "hub@1-1,vendor@1-1.1,keyboard@1-1.2"},
        };
        ASSERT_TRUE(zepd.start({"/usr/sbin/ip", "netns", "exec", net->name(), ZEPD_BINARY}, env));
        // Listening once the board has started and the address is there.
        address = waitUntilListening(*net, 9200);
        ASSERT_FALSE(address.empty()) << zepd.err();
    }

    std::string zepcli(const std::string &args)
    {
        std::string out;
        runCommand(net->inPeer(std::string(ZEPD_BUILD_DIR) + "/tools/zepcli -H " + address + " " + args), &out);
        return out;
    }

    std::unique_ptr<TestNetwork> net;
    TempDir root;
    ChildProcess zepd;
    std::string address;
};

TEST_F(UsbProcess, ClientsSeeTheSimulatedDevices)
{
    EXPECT_EQ(zepcli("list"), "0 1 high 0525:a4a0\n1 2 low 046d:c31c\n");

    std::string out;
    ASSERT_EQ(runCommand("echo 'plug twoconfig 1-1.3' | perl -MIO::Socket::UNIX -e "
                         "'$s=IO::Socket::UNIX->new(Peer=>$ARGV[0]) or die; print $s $_ while <STDIN>; "
                         "shutdown($s,1); print while <$s>' " + root.file("var/run/usbsim.sock"),
                         &out),
              0);
    EXPECT_EQ(out.substr(0, 2), "ok");
    // The device list rescans before it answers.
    EXPECT_EQ(zepcli("list"), "0 1 high 0525:a4a0\n1 2 low 046d:c31c\n2 3 full 0525:a4a1\n");

    // The owner record carries the peer's address, the name its text.
    EXPECT_EQ(zepcli("open 0 1 tester status 0 1 close 0 1"),
              "open: status 0/0\n"
              "status: status 0/0 data 00000001" "0304000000c0000201" "74657374657220\n"
              "close: status 0/0\n");
}

TEST_F(UsbProcess, DescriptorsAndBulkTransfersThroughZepcli)
{
    const std::string descriptors = zepcli("descriptors 0");
    EXPECT_NE(descriptors.find("id 0525:a4a0"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("configuration 0: status 0/0 data 0902"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("string 2: \"Loopback\""), std::string::npos) << descriptors;

    // 200000 bytes through the loopback in 64 KiB URBs and back in 1 MiB ones.
    const std::string out = zepcli("open 0 1 bench bulk-write 0 1 0x01 200000 65536 bulk-read 0 1 0x81 200000 "
                                   "1048576 iso 0 1 0x83 4 512 close 0 1");
    EXPECT_NE(out.find("bulk-write: 200000 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("bulk-read: 200000 bytes"), std::string::npos) << out;
    // The iso endpoints are not in the current alternate setting.
    EXPECT_NE(out.find("iso: status 3/-2"), std::string::npos) << out;
}

} // namespace
