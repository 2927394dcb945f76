// Transfers end to end: zepcli's client library talks to session tasks on
// loopback connections, which carry the URBs to the simulated host.
#include "usb_fixture.h"
#include "net/connection.h"
#include "usbsrv/zep_requests.h"
#include "usbsrv/zep_server.h"
#include "zep_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr uint8_t BULK_OUT = 0x01, BULK_IN = 0x81, INT_IN = 0x82, ISO_IN = 0x83, ISO_OUT = 0x03;
constexpr uint8_t T_ISO = 0, T_INT = 1, T_CTRL = 2, T_BULK = 3;

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

class Transfers : public SessionTable {
protected:
    void SetUp() override
    {
        SessionTable::SetUp();
        plug("vendor", "1-1.1");
        ASSERT_EQ(rescanDevices(), 1);
        row = rowOf(0x0525, 0xa4a0);
    }
    void TearDown() override
    {
        waitForSessions(0);
        // Every URB is gone with its session or its row.
        for (auto &r : usbDeviceTable)
            r.clear();
        EXPECT_EQ(urbPopulation, 0);
        SessionTable::TearDown();
    }
    void connect(ZepClient &client, bool openDevice = true)
    {
        connectClient(client);
        if (openDevice) {
            ZepMessage m;
            ASSERT_TRUE(client.open(row, 1, "test", m));
            ASSERT_EQ(m.reply.statusClass, 0u);
        }
    }
    // A submission as raw bytes: header, URB header, what follows.
    bool submit(ZepClient &c, uint32_t word0, uint32_t tag, uint8_t endpoint, uint8_t type, uint32_t inLength,
                uint32_t outLength, const std::vector<uint8_t> &rest = {})
    {
        ZepUrbHeader u;
        u.row = uint8_t(row);
        u.port = 1;
        u.endpoint = endpoint;
        u.type = type;
        u.inLength = inLength;
        u.outLength = outLength;
        std::vector<uint8_t> p(ZEP_URB_HEADER_SIZE);
        u.encode(p.data());
        p.insert(p.end(), rest.begin(), rest.end());
        return c.send({word0, ZEP_SUBMIT_URB, tag, 0}, p);
    }
    static ZepMessage next(ZepClient &c, int timeoutMs = 3000)
    {
        ZepMessage m;
        EXPECT_TRUE(c.receive(m, timeoutMs)) << c.error();
        return m;
    }
    // The stream is in step: a keep-alive is answered with its value.
    static void expectInStep(ZepClient &c)
    {
        ZepMessage m;
        ASSERT_TRUE(c.request({1, ZEP_KEEPALIVE, 0x4b41, 0}, {0, 0, 0x12, 0x34}, m)) << c.error();
        EXPECT_EQ(m.payload, std::vector<uint8_t>({0, 0, 0x12, 0x34}));
    }
    static ZepSetupPacket setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
    {
        return ZepSetupPacket{type, request, value, index, length};
    }
    static std::vector<uint8_t> isoList(const std::vector<uint32_t> &lengths)
    {
        std::vector<uint8_t> out(lengths.size() * ZEP_ISO_DESCRIPTOR_SIZE);
        for (size_t k = 0; k < lengths.size(); ++k)
            ZepIsoDescriptor{0, 0, lengths[k], 0}.encode(&out[k * ZEP_ISO_DESCRIPTOR_SIZE]);
        return out;
    }

    int row = -1;
};

TEST_F(Transfers, ControlRequestsFromOwnersAndOthers)
{
    ZepClient owner, other;
    connect(owner);
    connect(other, false);
    const UsbDevice &d = usbDeviceTable[row];
    const auto config = std::vector<uint8_t>(d.configs[0].descriptor, d.configs[0].descriptor + 9);
    struct Case {
        const char *what;
        bool byOwner;
        ZepSetupPacket setup;
        std::vector<uint8_t> out;
        uint32_t cls;
        int32_t detail;
        size_t length;       // IN data length
        std::string prefix;  // leading IN bytes, hex
    } cases[] = {
        {"device descriptor", false, setup(0x80, 6, 0x0100, 0, 18), {}, 0, 0, 18, "12010002"},
        {"device descriptor cut", false, setup(0x80, 6, 0x0100, 0, 8), {}, 0, 0, 8, "12010002"},
        {"configuration header", false, setup(0x80, 6, 0x0200, 0, 9), {}, 0, 0, 9, "0902"},
        {"whole configuration", false, setup(0x80, 6, 0x0200, 0, 4096), {}, 0, 0, d.configs[0].totalLength(), "0902"},
        {"configuration index too high", false, setup(0x80, 6, 0x0201, 0, 9), {}, 3, 53, 0, ""},
        {"string in German", false, setup(0x80, 6, 0x0302, 0x0407, 255), {}, 0, 0, 22, "160353006300"},
        {"string the device refuses", false, setup(0x80, 6, 0x0309, 0x0409, 255), {}, 0, 0, 2, "0203"},
        {"string 0xEE not cached", false, setup(0x80, 6, 0x03EE, 0x0409, 255), {}, 5, 3, 0, ""},
        {"vendor request of a non-owner", false, setup(0xC0, 1, 0, 0, 64), {}, 0, 0, 9, "53494d56"},
        {"other request of a non-owner", false, setup(0x80, 0, 0, 0, 2), {}, 5, 12, 0, ""},
        {"owner's request to the device", true, setup(0x80, 8, 0, 0, 1), {}, 0, 0, 1, "01"},
        {"vendor OUT", true, setup(0x40, 3, 0, 0, 2), {7, 8}, 0, 0, 0, ""},
        {"OUT wLength beyond the data", true, setup(0x40, 3, 0, 0, 9), {7, 8}, 3, 71, 0, ""},
        {"SET_INTERFACE refused", true, setup(0x01, 11, 9, 1, 0), {}, 5, 53, 0, ""},
        {"CLEAR_FEATURE of an endpoint", true, setup(0x02, 1, 0, BULK_IN, 0), {}, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        ZepMessage m;
        ASSERT_TRUE((c.byOwner ? owner : other).control(row, 1, c.setup, c.out, m)) << c.what;
        EXPECT_EQ(m.reply.code, ZEP_COMPLETION) << c.what;
        EXPECT_EQ(m.reply.statusClass, c.cls) << c.what;
        EXPECT_EQ(m.reply.statusDetail, c.detail) << c.what;
        EXPECT_EQ(m.payload.size(), c.length) << c.what;
        std::string hex;
        for (size_t i = 0; i < std::min(m.payload.size(), c.prefix.size() / 2); ++i) {
            char b[3];
            snprintf(b, sizeof b, "%02x", m.payload[i]);
            hex += b;
        }
        EXPECT_EQ(hex, c.prefix) << c.what;
    }
    // Serving a configuration leaves the active one alone.
    EXPECT_EQ(usbDeviceTable[row].activeConfig, d.activeConfig);
    EXPECT_EQ(std::vector<uint8_t>(d.configs[0].descriptor, d.configs[0].descriptor + 9), config);

    // A control IN whose wLength is above the IN length gets only that much;
    // an OUT shorter than a setup packet is refused and consumed.
    std::vector<uint8_t> get(ZEP_SETUP_SIZE);
    setup(0x80, 6, 0x0100, 0, 18).encode(get.data());
    ASSERT_TRUE(submit(owner, 1, 77, 0, T_CTRL, 4, ZEP_SETUP_SIZE, get));
    ZepMessage m = next(owner);
    EXPECT_EQ(m.reply.statusClass, 0u);
    EXPECT_EQ(m.payload.size(), 4u);
    ASSERT_TRUE(submit(owner, 1, 78, 0, T_CTRL, 0, 5, {1, 2, 3, 4, 5}));
    m = next(owner);
    EXPECT_EQ(m.reply.statusClass, 3u);
    EXPECT_EQ(m.reply.statusDetail, 71);
    expectInStep(owner);
}

TEST_F(Transfers, BulkSplitsIn64KiBPartsAndStreamsIn)
{
    ZepClient c;
    connect(c);
    // 65537 bytes out: two parts, one completion.
    const auto small = pattern(65537);
    ASSERT_TRUE(submit(c, 0x1234, 1, BULK_OUT, T_BULK, 0, uint32_t(small.size()), small));
    ZepMessage m = next(c);
    EXPECT_EQ(m.reply.code, ZEP_COMPLETION);
    EXPECT_EQ(m.reply.word0, 0x34u);
    EXPECT_EQ(m.reply.tag, 1u);
    EXPECT_EQ(m.reply.statusClass, 0u);
    EXPECT_EQ(m.reply.length, 0u);
    ZepMessage back;
    ASSERT_TRUE(c.transfer(row, 1, BULK_IN, T_BULK, 65537, {}, back));
    // A full first part, then the last byte in the final completion.
    EXPECT_EQ(back.payload, std::vector<uint8_t>({small.back()}));

    const auto data = pattern(196618);
    ASSERT_TRUE(submit(c, 1, 2, BULK_OUT, T_BULK, 0, uint32_t(data.size()), data));
    EXPECT_EQ(next(c).reply.statusClass, 0u);
    ASSERT_TRUE(submit(c, 1, 3, BULK_IN, T_BULK, uint32_t(data.size()), 0));
    std::vector<uint8_t> got;
    std::vector<uint32_t> codes;
    for (int i = 0; i < 4; ++i) {
        m = next(c);
        EXPECT_EQ(m.reply.tag, 3u);
        EXPECT_EQ(m.reply.statusClass, 0u);
        codes.push_back(m.reply.code);
        EXPECT_EQ(m.payload.size(), i < 3 ? 65536u : 10u);
        got.insert(got.end(), m.payload.begin(), m.payload.end());
    }
    EXPECT_EQ(codes, std::vector<uint32_t>({ZEP_URB_PART, ZEP_URB_PART, ZEP_URB_PART, ZEP_COMPLETION}));
    EXPECT_TRUE(got == data);
}

TEST_F(Transfers, InterruptAndIsochronous)
{
    ZepClient c;
    connect(c);
    sim().feed("1-1.1", INT_IN, {1, 2, 3});
    ZepMessage m;
    ASSERT_TRUE(c.transfer(row, 1, INT_IN, T_INT, 8, {}, m));
    EXPECT_EQ(m.reply.statusClass, 0u);
    EXPECT_EQ(m.payload, std::vector<uint8_t>({1, 2, 3}));

    // The iso endpoints live in alternate setting 1 of interface 1.
    ASSERT_TRUE(c.control(row, 1, setup(0x01, 11, 1, 1, 0), {}, m));
    ASSERT_EQ(m.reply.statusClass, 0u);

    // Three packets in, the second failing: its data is left out and the
    // others close up.
    EXPECT_EQ(sim().command("isofault 1-1.1 83 1 -18"), "ok");
    ASSERT_TRUE(submit(c, (3u << 8) | 0x55, 9, ISO_IN, T_ISO, 3000, 0, isoList({100, 2000, 50})));
    m = next(c);
    EXPECT_EQ(m.reply.code, ZEP_COMPLETION);
    EXPECT_EQ(m.reply.statusClass, 0u);
    EXPECT_EQ(m.reply.word0, (3u << 8) | 0x55);
    ASSERT_EQ(m.payload.size(), 3 * ZEP_ISO_DESCRIPTOR_SIZE + 150);
    const ZepIsoDescriptor expected[] = {{0, 0, 100, ZEP_ISO_MARKER},
                                         {-EXDEV, 100, 0, ZEP_ISO_MARKER},
                                         {0, 100, 50, ZEP_ISO_MARKER}};
    for (int k = 0; k < 3; ++k) {
        const auto d = ZepIsoDescriptor::decode(&m.payload[size_t(k) * ZEP_ISO_DESCRIPTOR_SIZE]);
        EXPECT_EQ(d.status, expected[k].status) << k;
        EXPECT_EQ(d.offset, expected[k].offset) << k;
        EXPECT_EQ(d.length, expected[k].length) << k;
        EXPECT_EQ(d.marker, expected[k].marker) << k;
    }
    const uint8_t *data = &m.payload[3 * ZEP_ISO_DESCRIPTOR_SIZE];
    EXPECT_EQ(data[0], 0xa0);
    EXPECT_EQ(data[99], 0xa0);
    EXPECT_EQ(data[100], 0xa2);
    EXPECT_EQ(data[149], 0xa2);

    // Iso OUT: 0/0 without payload, the packet count in word0.
    const auto out = pattern(300);
    auto rest = isoList({100, 200});
    rest.insert(rest.end(), out.begin(), out.end());
    ASSERT_TRUE(submit(c, (2u << 8) | 7, 10, ISO_OUT, T_ISO, 0, 300, rest));
    m = next(c);
    EXPECT_EQ(m.reply.statusClass, 0u);
    EXPECT_EQ(m.reply.length, 0u);
    EXPECT_EQ(m.reply.word0, (2u << 8) | 7);
    expectInStep(c);
}

TEST_F(Transfers, RefusalsKeepTheStreamInStep)
{
    ZepClient c, other;
    connect(c);
    connect(other, false);
    struct Case {
        const char *what;
        bool byOwner;
        uint32_t word0;
        uint8_t endpoint, type;
        uint32_t inLength, outLength;
        std::vector<uint8_t> rest; // what follows the URB header
        uint32_t cls;
        int32_t detail;
    } cases[] = {
        {"no iso packets", true, 0, ISO_OUT, T_ISO, 0, 4, {1, 2, 3, 4}, 3, -EINVAL},
        {"129 iso packets", true, 129u << 8, ISO_IN, T_ISO, 4096, 0, std::vector<uint8_t>(129 * 16), 3, -EINVAL},
        {"packets beyond the URB", true, 2u << 8, ISO_IN, T_ISO, 100, 0, isoList({64, 64}), 3, -EINVAL},
        {"interrupt IN over 16 MiB", true, 0, INT_IN, T_INT, (16u << 20) + 1, 0, {}, 3, -ENOMEM},
        {"bulk OUT over 16 MiB", true, 0, BULK_OUT, T_BULK, 0, (16u << 20) + 1,
         std::vector<uint8_t>((16u << 20) + 1, 0x55), 3, -ENOMEM},
        {"bulk of a non-owner", false, 0, BULK_OUT, T_BULK, 0, 3, {1, 2, 3}, 5, 12},
        {"unknown endpoint", true, 0, 0x05, T_BULK, 0, 3, {1, 2, 3}, 3, -ENOENT},
    };
    for (const auto &k : cases) {
        ZepClient &client = k.byOwner ? c : other;
        ASSERT_TRUE(submit(client, k.word0, 5, k.endpoint, k.type, k.inLength, k.outLength, k.rest)) << k.what;
        ZepMessage m = next(client);
        EXPECT_EQ(m.reply.statusClass, k.cls) << k.what;
        EXPECT_EQ(m.reply.statusDetail, k.detail) << k.what;
        EXPECT_EQ(m.reply.length, 0u) << k.what;
        expectInStep(client);
    }
    // A bulk IN larger than 16 MiB is streamed, not refused.
    ASSERT_TRUE(submit(c, 0, 6, BULK_IN, T_BULK, 32u << 20, 0));
    ZepMessage m;
    EXPECT_FALSE(c.receive(m, 200));
    // A negative packet count ends the session.
    ASSERT_TRUE(submit(other, 0xff000000u, 7, ISO_IN, T_ISO, 64, 0));
    EXPECT_FALSE(other.receive(m, 3000));
}

TEST_F(Transfers, DiscardsByTagAndByEndpoint)
{
    ZepClient c;
    connect(c);
    // Nothing to read yet: the first bulk IN waits in the kernel, the
    // second behind it.
    ASSERT_TRUE(submit(c, 1, 21, BULK_IN, T_BULK, 512, 0));
    ASSERT_TRUE(submit(c, 1, 22, BULK_IN, T_BULK, 512, 0));
    ASSERT_TRUE(submit(c, 1, 23, BULK_IN, T_BULK, 512, 0));
    std::this_thread::sleep_for(100ms);
    // The queued one completes at once, before the discard's reply.
    ASSERT_TRUE(c.send({1, ZEP_DISCARD_URB, 90, 0}, {0, 0, 0, 22}));
    ZepMessage m = next(c);
    EXPECT_EQ(m.reply.code, ZEP_COMPLETION);
    EXPECT_EQ(m.reply.tag, 22u);
    EXPECT_EQ(m.reply.statusClass, 2u);
    EXPECT_EQ(m.reply.statusDetail, 32);
    m = next(c);
    EXPECT_EQ(m.reply.code, ZEP_DISCARD_URB | ZEP_REPLY_FLAG);
    // The one in the kernel comes back through reaping with its status,
    // after the reply; the one behind it starts then.
    ASSERT_TRUE(c.send({1, ZEP_DISCARD_URB, 91, 0}, {0, 0, 0, 21}));
    m = next(c);
    EXPECT_EQ(m.reply.code, ZEP_DISCARD_URB | ZEP_REPLY_FLAG);
    m = next(c);
    EXPECT_EQ(m.reply.tag, 21u);
    EXPECT_EQ(m.reply.statusClass, 3u);
    EXPECT_EQ(m.reply.statusDetail, -ECONNRESET);
    sim().feed("1-1.1", BULK_IN, {9, 9});
    m = next(c);
    EXPECT_EQ(m.reply.tag, 23u);
    EXPECT_EQ(m.payload, std::vector<uint8_t>({9, 9}));

    // By endpoint: the waiting URB and the one behind it.
    ASSERT_TRUE(submit(c, 1, 31, BULK_IN, T_BULK, 512, 0));
    ASSERT_TRUE(submit(c, 1, 32, BULK_IN, T_BULK, 512, 0));
    ASSERT_TRUE(c.send({1, ZEP_DISCARD_ENDPOINT, 92, 0}, {uint8_t(row), 1, BULK_IN}));
    std::set<uint32_t> tags;
    bool replied = false;
    for (int i = 0; i < 3; ++i) {
        m = next(c);
        if (m.reply.code == (ZEP_DISCARD_ENDPOINT | ZEP_REPLY_FLAG)) {
            replied = true;
            EXPECT_TRUE(tags.count(32)) << "the queued URB completes before the reply";
        } else {
            tags.insert(m.reply.tag);
        }
    }
    EXPECT_TRUE(replied);
    EXPECT_EQ(tags, std::set<uint32_t>({31, 32}));
    expectInStep(c);
}

TEST_F(Transfers, UnplugDuringATransfer)
{
    ZepClient c;
    connect(c);
    ASSERT_TRUE(submit(c, 1, 41, BULK_IN, T_BULK, 512, 0));
    EXPECT_EQ(sim().command("stick 1-1.1 01"), "ok");
    ASSERT_TRUE(submit(c, 1, 42, BULK_OUT, T_BULK, 0, 4, {1, 2, 3, 4}));
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(urbPopulation, 0);
    sim().unplug("1-1.1");
    ZepMessage m = next(c);
    EXPECT_TRUE(m.notice);
    EXPECT_EQ(m.noticeHeader.code, uint32_t(ZEP_DEVICE_REMOVED));
    EXPECT_EQ(m.payload, std::vector<uint8_t>({uint8_t(row), 1}));
    EXPECT_FALSE(c.receive(m, 300)) << "no completion after the notice";
    c.close();
}

} // namespace
