// Requests and their exact replies, over real TCP sockets on the loopback
// interface, against the device table on the simulated host.
#include "usb_fixture.h"
#include "net/connection.h"
#include "usbsrv/zep_access.h"
#include "usbsrv/zep_requests.h"
#include "usbsrv/zep_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

namespace {

std::string hex(const std::vector<uint8_t> &v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<uint8_t> header(uint32_t word0, uint32_t code, uint32_t tag, uint32_t length)
{
    std::vector<uint8_t> out(ZEP_REQUEST_HEADER_SIZE);
    ZepRequestHeader{word0, code, tag, length}.encode(out.data());
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One client connected over TCP to a session record.
struct Client {
    Client()
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        session.fd = accept(listener, nullptr, nullptr);
        close(listener);
        connection = std::make_unique<TcpConnection>(nullptr, nullptr, -1);
        connection->fd = session.fd;
        connection->state = CONN_CONNECTED;
        session.connection = connection.get();
        session.deliverContext = this;
        session.deliver = [](ZepSession *s, const uint8_t *data, size_t size) {
            iovec part{const_cast<uint8_t *>(data), size};
            return sendVector(s, &part, 1, 1000) == int(size) ? 0 : -1;
        };
    }
    ~Client()
    {
        releaseSessionDevices(&session);
        close(fd);
    }
    // Sends a request, lets the server handle it, returns what came back.
    std::string ask(const std::vector<uint8_t> &request, int *result = nullptr)
    {
        EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
        const int r = dispatchRequest(&session);
        if (result)
            *result = r;
        return hex(pending());
    }
    std::vector<uint8_t> pending()
    {
        std::vector<uint8_t> out;
        uint8_t buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 50) == 1) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    int fd = -1;
    ZepSession session;
    std::unique_ptr<TcpConnection> connection; // closes the server's end
};

std::vector<uint8_t> rowPort(int row, int port) { return {uint8_t(row), uint8_t(port)}; }

std::vector<uint8_t> openPayload(int row, int port, const char *name)
{
    std::vector<uint8_t> p(ZEP_OPEN_PAYLOAD_SIZE);
    p[0] = uint8_t(row);
    p[1] = uint8_t(port);
    memcpy(&p[2], name, std::min(strlen(name), ZEP_CLIENT_NAME_SIZE));
    return p;
}

// Reply header fields as hex: word0 code tag length class detail.
std::string reply(uint32_t word0, uint32_t code, uint32_t tag, uint32_t length, uint32_t cls, int32_t detail)
{
    std::vector<uint8_t> out(ZEP_REPLY_HEADER_SIZE);
    ZepReplyHeader h{word0, code, tag, length, cls, detail};
    h.encode(out.data());
    return hex(out);
}

class Requests : public SimTable {
protected:
    void SetUp() override
    {
        SimTable::SetUp();
        plug("vendor", "1-1.1");
        plug("keyboard", "1-1.2");
        ASSERT_EQ(rescanDevices(), 2);
        vendor = rowOf(0x0525, 0xa4a0);
        keyboard = rowOf(0x046d, 0xc31c);
    }
    void TearDown() override
    {
        for (const char *name : {"zep_accctrl_1", "zep_sec_1", "zep_2vlan_1"})
            if (Param *p = ptable.find(name))
                p->set(name[4] == 'a' ? "---" : name[4] == 's' ? "off" : "0");
        SimTable::TearDown();
    }
    int vendor = -1, keyboard = -1;
};

TEST_F(Requests, RepliesAreExact)
{
    setParam("sys_name", "zep-lab");
    Client c;
    struct Case {
        const char *what;
        std::vector<uint8_t> request;
        int result;
        std::string expect;
    } cases[] = {
        {"version", header(1, 1, 0x12345678, 0), 0,
         "000000010000100112345678000000060000000300000003006b00000076"},
        {"version with a full word0", header(0x12345678, 1, 5, 0), 0, reply(0x78, 0x1001, 5, 6, 3, 3) + "006b00000076"},
        {"version ex", header(0x12345678, 27, 5, 0), 0, reply(0x78, 0x101b, 5, 8, 0, 0) + "006b000000760028"},
        {"keep-alive", header(7, 16, 9, 0) + std::vector<uint8_t>{0, 0, 0, 1}, 0,
         reply(7, 0x1010, 9, 4, 0, 0) + "00000001"},
        {"plain device list", header(2, 2, 3, 0), 0, reply(2, 0x1002, 3, 0, 3, 3)},
        {"busy mask", header(1, 23, 4, 0), 0, reply(1, 0x1017, 4, 4, 0, 0) + "00000000"},
        {"device name", header(1, 24, 4, 0), 0, reply(1, 0x1018, 4, 7, 0, 0) + hex({'z', 'e', 'p', '-', 'l', 'a', 'b'})},
        {"status of an unknown row", header(1, 26, 4, 0) + rowPort(39, 1), 0, reply(1, 0x101a, 4, 0, 3, 19)},
        {"status with the wrong port", header(1, 26, 4, 0) + rowPort(vendor, 2), 0, reply(1, 0x101a, 4, 0, 3, 19)},
        {"close beyond the table", header(1, 6, 4, 0) + rowPort(200, 1), 0, reply(1, 0x1006, 4, 0, 3, 19)},
        {"close of a row not open", header(1, 6, 4, 0) + rowPort(vendor, 1), 0, reply(1, 0x1006, 4, 0, 0, 0)},
        {"reset of a row not open", header(1, 13, 4, 0) + rowPort(vendor, 1), 0, reply(1, 0x100d, 4, 0, 0, 0)},
        {"release on a row not open", header(1, 5, 4, 0) + std::vector<uint8_t>{uint8_t(vendor), 1, 0}, 0,
         reply(1, 0x1005, 4, 0, 3, 71)},
        {"claim probe", header(1, 4, 4, 0) + std::vector<uint8_t>{uint8_t(vendor), 1, 0}, 0,
         reply(1, 0x1004, 4, 0, 0, 0)},
        {"claim of a kernel driver's interface", header(1, 4, 4, 0) + std::vector<uint8_t>{uint8_t(keyboard), 2, 0},
         0, reply(1, 0x1004, 4, 0, 3, EBUSY)},
        {"set configuration of a row not open", header(1, 21, 4, 0) + std::vector<uint8_t>{uint8_t(vendor), 1, 1, 0},
         0, reply(1, 0x1015, 4, 0, 3, 19)},
        {"status of a free device", header(1, 26, 4, 0) + rowPort(vendor, 1), 0,
         reply(1, 0x101a, 4, 4, 0, 0) + "00000000"},
        {"ignored code", header(1, 3, 4, 0), 3, ""},
        {"ignored code 20", header(1, 20, 4, 0), 3, ""},
    };
    for (const auto &k : cases) {
        int result = 99;
        EXPECT_EQ(c.ask(k.request, &result), k.expect) << k.what;
        EXPECT_EQ(result, k.result) << k.what;
    }
    EXPECT_EQ(c.session.keepAliveValue, 1u);
    setParam("sys_name", "");
}

TEST_F(Requests, ForbiddenCodesAndClosedPeersEndTheSession)
{
    for (uint32_t code : {0u, 10u, 14u, 15u, 17u, 19u, 28u, 30u, 0x1001u}) {
        Client c;
        int result = 0;
        EXPECT_EQ(c.ask(header(1, code, 0, 0), &result), "") << code;
        EXPECT_EQ(result, -1) << code;
    }
    // Woken without a byte: nothing happens; a peer that closed ends it.
    Client c;
    EXPECT_EQ(dispatchRequest(&c.session), 0);
    shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(dispatchRequest(&c.session), -1);

    // A header in two pieces is completed, not taken for the end.
    Client d;
    auto version = header(1, 1, 0, 0);
    ASSERT_EQ(write(d.fd, version.data(), 5), 5);
    std::thread rest([&] {
        usleep(100 * 1000);
        EXPECT_EQ(write(d.fd, version.data() + 5, 11), 11);
    });
    EXPECT_EQ(dispatchRequest(&d.session), 0);
    rest.join();
    EXPECT_EQ(d.pending().size(), 30u);
}

TEST_F(Requests, KeyedListsFollowTheChallenge)
{
    setParam("zep_accctrl_1", "key");
    setParam("zep_keyval_1", "secret");
    Client c;
    const uint32_t challenge = 0x0badcafe;
    c.ask(header(1, 1, challenge, 0));

    auto listed = [&](const std::vector<uint8_t> &keys) {
        const std::string r = c.ask(header(1, 29, 2, uint32_t(keys.size())) + keys);
        EXPECT_GE(r.size(), 2 * (ZEP_REPLY_HEADER_SIZE + 3));
        std::set<int> rows;
        const int count = std::stoi(r.substr(48, 2), nullptr, 16);
        for (int i = 0; i < count; ++i)
            rows.insert(std::stoi(r.substr(54 + i * 44, 2), nullptr, 16));
        return rows;
    };
    EXPECT_EQ(listed({}), std::set<int>({keyboard}));

    char crypt[14];
    zepShortKeyCrypt("secret", challenge, crypt);
    ZepKeyList shortKeys;
    shortKeys.count = 1;
    shortKeys.entries[0].port = 1;
    memcpy(shortKeys.entries[0].key, crypt + 2, 11);
    EXPECT_EQ(listed(shortKeys.encode()), std::set<int>({vendor, keyboard}));

    ZepKeyList longKeys;
    longKeys.longForm = true;
    longKeys.count = 1;
    longKeys.entries[0].port = 1;
    zepLongKeyDigest("secret", challenge, longKeys.entries[0].key);
    EXPECT_EQ(listed(longKeys.encode()), std::set<int>({vendor, keyboard}));

    // More than 20 entries: no keyed port is listed.
    ZepKeyList many = shortKeys;
    many.count = 21;
    for (int i = 1; i < 21; ++i)
        many.entries[i] = shortKeys.entries[0];
    EXPECT_EQ(listed(many.encode()), std::set<int>({keyboard}));

    // A new challenge makes the old proofs useless.
    c.ask(header(1, 27, challenge + 1, 0));
    EXPECT_EQ(listed(shortKeys.encode()), std::set<int>({keyboard}));
    EXPECT_EQ(listed(longKeys.encode()), std::set<int>({keyboard}));

    // A key list with a wrong magic or length ends the session.
    int result = 0;
    EXPECT_EQ(c.ask(header(1, 29, 2, 4) + std::vector<uint8_t>{'K', 'O', 'X', 0}, &result), "");
    EXPECT_EQ(result, -1);
    setParam("zep_keyval_1", "");
}

TEST_F(Requests, OwnershipTakeOverAndRefusals)
{
    Client a, b;
    const std::string ok = reply(1, 0x1019, 1, 0, 0, 0);
    EXPECT_EQ(a.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "alice")), ok);
    EXPECT_EQ(rowParam("usb_owner_", vendor), "alice (127.000.000.001)");
    EXPECT_EQ(b.ask(header(1, 23, 1, 0)), reply(1, 0x1017, 1, 4, 0, 0) + hex({0, 0, 0, uint8_t(1u << vendor)}));
    EXPECT_EQ(b.ask(header(1, 26, 1, 0) + rowPort(vendor, 1)),
              reply(1, 0x101a, 1, 4 + 9 + 6, 0, 0) + "00000001" + "03040000007f000001" + hex({'a', 'l', 'i', 'c', 'e', ' '}));

    // Refusals change nothing: the device stays alice's.
    setParam("zep_accctrl_1", "ids");
    setParam("zep_vendprodIDs_1", "0525:a4a1 046D:C31C");
    EXPECT_EQ(b.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "bob")), reply(1, 0x1019, 1, 0, 5, 14));
    EXPECT_EQ(b.ask(header(1, 26, 1, 0) + rowPort(vendor, 1)).substr(48, 8), "00000005");
    setParam("zep_vendprodIDs_1", "0a5c:2101 0525:a4a0");
    setParam("zep_sec_1", "on");
    EXPECT_EQ(b.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "bob")), reply(1, 0x1019, 1, 0, 5, 13));
    EXPECT_EQ(usbDeviceTable[vendor].owner, &a.session);
    EXPECT_EQ(a.pending().size(), 0u);
    setParam("zep_sec_1", "off");

    // Take-over: alice hears ZEP_DEVICE_REMOVED; her close touches nothing.
    EXPECT_EQ(b.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "bob")), ok);
    uint8_t removed[ZEP_NOTICE_SIZE];
    zepEncodeNotice(ZEP_DEVICE_REMOVED, uint8_t(vendor), 1, removed);
    EXPECT_EQ(hex(a.pending()), hex(std::vector<uint8_t>(removed, removed + sizeof removed)));
    EXPECT_EQ(a.ask(header(1, 6, 1, 0) + rowPort(vendor, 1)), reply(1, 0x1006, 1, 0, 0, 0));
    EXPECT_EQ(usbDeviceTable[vendor].state, DEV_OPEN);
    EXPECT_EQ(usbDeviceTable[vendor].owner, &b.session);
    EXPECT_GE(usbDeviceTable[vendor].node, 0);
    EXPECT_EQ(portUseCounters[0], 101);

    // Reopen by the owner: no second port-occupied.
    EXPECT_EQ(b.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "bob")), ok);
    EXPECT_EQ(portUseCounters[0], 101);

    // Configuration: the device refuses an unknown value (EINVAL) and the
    // row is marked for the deferred reset.
    sim().takeLog();
    EXPECT_EQ(b.ask(header(1, 21, 1, 0) + std::vector<uint8_t>{uint8_t(vendor), 1, 1, 1, 1, 1}),
              reply(1, 0x1015, 1, 0, 0, 0));
    auto log = sim().takeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "CLAIM 1-1.1 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "SETINTERFACE 1-1.1 1 1"), log.end());
    EXPECT_EQ(b.ask(header(1, 21, 1, 0) + std::vector<uint8_t>{uint8_t(vendor), 1, 7, 0}),
              reply(1, 0x1015, 1, 0, 3, EINVAL));
    EXPECT_EQ(usbDeviceTable[vendor].resetPending, 1);
    runDeferredResets();
    EXPECT_EQ(usbDeviceTable[vendor].node, -1);
    EXPECT_EQ(usbDeviceTable[vendor].state, DEV_OPEN);

    // Close by the owner: the port is released.
    EXPECT_EQ(b.ask(header(1, 25, 1, 0) + openPayload(vendor, 1, "bob")), ok);
    EXPECT_EQ(b.ask(header(1, 6, 1, 0) + rowPort(vendor, 1)), reply(1, 0x1006, 1, 0, 0, 0));
    EXPECT_EQ(usbDeviceTable[vendor].state, DEV_PRESENT);
    EXPECT_EQ(rowParam("usb_owner_", vendor), "Available");
    EXPECT_EQ(portUseCounters[0], 100);
}

TEST_F(Requests, VlanBindingHidesDevicesAndTags)
{
    setParam("zep_tag_1", "scanner");
    setParam("zep_tag_3", "cam");
    setParam("zep_2vlan_1", "2");
    setParam("ip4vlan_id_2", "12");
    Client c;
    auto rows = [&] {
        const std::string r = c.ask(header(1, 29, 2, 0));
        std::set<int> out;
        const int count = std::stoi(r.substr(48, 2), nullptr, 16);
        for (int i = 0; i < count; ++i)
            out.insert(std::stoi(r.substr(54 + i * 44, 2), nullptr, 16));
        return out;
    };
    // Not on VLAN 12: port 1 is hidden, its tag too.
    EXPECT_EQ(rows(), std::set<int>({keyboard}));
    EXPECT_EQ(c.ask(header(1, 22, 1, 0)), reply(1, 0x1016, 1, 6, 0, 0) + "03" + hex({'c', 'a', 'm'}) + "00" "00");
    c.connection->vlanId = 12;
    EXPECT_EQ(rows(), std::set<int>({vendor, keyboard}));
    EXPECT_EQ(c.ask(header(1, 22, 1, 0)),
              reply(1, 0x1016, 1, 15, 0, 0) + "01" + hex({'s', 'c', 'a', 'n', 'n', 'e', 'r'}) + "00" "03" +
                  hex({'c', 'a', 'm'}) + "00" "00");
    setParam("zep_tag_1", "");
    setParam("zep_tag_3", "");
    setParam("ip4vlan_id_2", "1");
}

// The per-device workarounds, as the device sees them.
TEST_F(Requests, QuirkDevices)
{
    struct Case {
        const char *kind;
        std::vector<uint8_t> request; // after {row, port}
        uint32_t code;
        std::string status;           // class/detail
        std::vector<std::string> log; // what reached the device, in order
        bool resetPending;
    } cases[] = {
        {"ids:126f:1165", {1, 0}, 21, "0/0", {}, false},
        {"ids:0819:0101", {0x81}, 12, "0/0", {}, false},
        {"ids:0a50:0101", {0x81}, 12, "0/0", {}, false},
        {"ids:1234:0001", {0x81}, 12, "0/0", {"CLEARHALT 1-1.3 81"}, false},
        {"ids:0819:0101", {1, 0}, 21, "0/0", {"SETCONFIG 1-1.3 0", "SETCONFIG 1-1.3 1", "CLAIM 1-1.3 0"}, false},
        {"ids:0d46:1234", {0, 0}, 21, "0/0", {"BOARDREQ 1-1.3", "RESET 1-1.3"}, true},
        {"ids:1234:0001", {0, 0}, 21, "0/0", {"SETCONFIG 1-1.3 0"}, false},
        {"ids:1234:0001", {2, 0}, 21, "3/22", {}, true},
    };
    for (const auto &k : cases) {
        SimDeviceModel model;
        ASSERT_TRUE(simDeviceModel(k.kind, model));
        ASSERT_GT(sim().plug(model, "1-1.3"), 0);
        rescanDevices();
        const int row = rowOf(model.vendor, model.product);
        ASSERT_GE(row, 0) << k.kind;
        {
            Client c;
            ASSERT_EQ(c.ask(header(1, 25, 1, 0) + openPayload(row, 3, "q")), reply(1, 0x1019, 1, 0, 0, 0));
            sim().takeLog();
            const std::string r = c.ask(header(1, k.code, 1, 0) + rowPort(row, 3) + k.request);
            ZepReplyHeader h;
            std::vector<uint8_t> raw;
            for (size_t i = 0; i + 1 < r.size(); i += 2)
                raw.push_back(uint8_t(std::stoi(r.substr(i, 2), nullptr, 16)));
            ASSERT_GE(raw.size(), ZEP_REPLY_HEADER_SIZE) << k.kind;
            h = ZepReplyHeader::decode(raw.data());
            EXPECT_EQ(std::to_string(h.statusClass) + "/" + std::to_string(h.statusDetail), k.status) << k.kind;
            EXPECT_EQ(sim().takeLog(), k.log) << k.kind << " " << k.code;
            EXPECT_EQ(usbDeviceTable[row].resetPending, k.resetPending) << k.kind;
            usbDeviceTable[row].resetPending = 0;
        }
        ASSERT_TRUE(sim().unplug("1-1.3"));
        rescanDevices();
    }
}

} // namespace
