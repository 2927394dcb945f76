// zepcli: lists and drives the devices of a ZEP server, for tests and
// diagnostics. Commands run in order on one connection (one session):
//   zepcli [-H host] [-p port] [--tls] [--key port:key]... [--long] CMD...
//   version | list | descriptors ROW | status ROW PORT | open ROW PORT NAME |
//   close ROW PORT | config ROW PORT VALUE [IF:ALT...] | busy | name |
//   transfer ROW PORT EP TYPE INLEN OUTHEX | raw HEX |
//   control ROW PORT TYPE REQUEST VALUE INDEX LENGTH [OUTHEX] |
//   bulk-read ROW PORT EP N URBSIZE | bulk-write ROW PORT EP N URBSIZE |
//   iso ROW PORT EP PACKETS PACKETLEN [OUTHEX] | discard TAG | discard-ep ROW PORT EP
// Numbers may be given in hex (0x...).
#include "zep_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

const char *speedText(int code)
{
    switch (code) {
    case 1: return "low";
    case 2: return "full";
    case 3: return "high";
    case 5: return "super";
    default: return "?";
    }
}

std::string hexText(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

bool parseHex(const char *text, std::vector<uint8_t> &out)
{
    const size_t n = strlen(text);
    if (n % 2)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const unsigned long v = strtoul(pair, &end, 16);
        if (*end)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

void printStatus(const char *what, const ZepMessage &m)
{
    printf("%s: status %u/%d", what, m.reply.statusClass, m.reply.statusDetail);
    if (!m.payload.empty())
        printf(" data %s", hexText(m.payload).c_str());
    printf("\n");
}

int usage()
{
    fprintf(stderr, "usage: zepcli [-H host] [-p port] [--tls] [--key port:key]... [--long] command...\n"
                    "commands: version | list | descriptors ROW | status ROW PORT | open ROW PORT NAME |\n"
                    "          close ROW PORT | config ROW PORT VALUE [IF:ALT...] | busy | name |\n"
                    "          transfer ROW PORT EP TYPE INLEN OUTHEX | raw HEX |\n"
                    "          control ROW PORT TYPE REQUEST VALUE INDEX LENGTH [OUTHEX] |\n"
                    "          bulk-read ROW PORT EP N URBSIZE | bulk-write ROW PORT EP N URBSIZE |\n"
                    "          iso ROW PORT EP PACKETS PACKETLEN [OUTHEX] | discard TAG | discard-ep ROW PORT EP\n");
    return 2;
}

void printDescriptor(const ZepListedDevice &d)
{
    const uint8_t *x = d.descriptor;
    printf("row %d port %d speed %s\n", d.row, d.port, speedText(d.speed));
    printf("  bcdUSB %x.%02x class %02x/%02x/%02x maxPacket0 %u\n", x[3], x[2], x[4], x[5], x[6], x[7]);
    printf("  id %04x:%04x bcdDevice %x.%02x strings %u/%u/%u configurations %u\n", d.vendor(), d.product(), x[13],
           x[12], x[14], x[15], x[16], x[17]);
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false, longForm = false;
    std::vector<std::pair<int, std::string>> keys;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "-H" && i + 1 < argc)
            host = argv[++i];
        else if (a == "-p" && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (a == "--tls")
            tls = true;
        else if (a == "--long")
            longForm = true;
        else if (a == "--key" && i + 1 < argc && strchr(argv[i + 1], ':')) {
            const std::string k = argv[++i];
            keys.emplace_back(atoi(k.c_str()), k.substr(k.find(':') + 1));
        } else
            return usage();
    }
    if (i >= argc)
        return usage();
    if (!port)
        port = tls ? 9443 : 9200;
    ZepClient client;
    if (!client.connect(host, port, tls)) {
        fprintf(stderr, "zepcli: %s port %d: %s\n", host.c_str(), port, client.error().c_str());
        return 1;
    }
    const uint32_t challenge = 0x5a5a0000u ^ uint32_t(getpid());
    ZepMessage m;
    auto arg = [&](int k) { return i + k < argc ? int(strtol(argv[i + k], nullptr, 0)) : -1; };
    auto number = [&](int k) { return i + k < argc ? strtoull(argv[i + k], nullptr, 0) : 0ull; };
    auto fail = [&](const char *what) {
        fprintf(stderr, "zepcli: %s: %s\n", what, client.error().empty() ? "no reply" : client.error().c_str());
        return 1;
    };
    while (i < argc) {
        const std::string cmd = argv[i];
        if (cmd == "version") {
            if (!client.version(challenge, true, m))
                return fail("version");
            printStatus("version", m);
            i += 1;
        } else if (cmd == "list" || cmd == "descriptors") {
            if (!keys.empty() && !client.version(challenge, true, m))
                return fail("version");
            ZepKeyList list = zepClientKeys(keys, challenge, longForm);
            std::vector<ZepListedDevice> devices;
            if (!client.list(keys.empty() ? nullptr : &list, devices))
                return fail("list");
            const int only = cmd == "descriptors" ? arg(1) : -1;
            for (const auto &d : devices) {
                if (only >= 0 && d.row != only)
                    continue;
                if (cmd == "list")
                    printf("%d %d %s %04x:%04x\n", d.row, d.port, speedText(d.speed), d.vendor(), d.product());
                else
                    printDescriptor(d);
            }
            if (cmd == "descriptors") {
                for (const auto &d : devices) {
                    if (d.row != only)
                        continue;
                    for (int c = 0; c < d.descriptor[17]; ++c) {
                        ZepSetupPacket setup{0x80, 6, uint16_t(0x0200 | c), 0, 4096};
                        if (!client.control(d.row, d.port, setup, {}, m))
                            return fail("configuration descriptor");
                        printf("  configuration %d", c);
                        printStatus("", m);
                    }
                    for (int k = 14; k <= 16; ++k) {
                        if (!d.descriptor[k])
                            continue;
                        ZepSetupPacket setup{0x80, 6, uint16_t(0x0300 | d.descriptor[k]), 0x0409, 255};
                        if (!client.control(d.row, d.port, setup, {}, m))
                            return fail("string descriptor");
                        std::string text;
                        for (size_t c = 2; c + 1 < m.payload.size(); c += 2)
                            text += m.payload[c + 1] ? '?' : char(m.payload[c]);
                        printf("  string %d: \"%s\"\n", d.descriptor[k], text.c_str());
                    }
                }
            }
            i += cmd == "list" ? 1 : 2;
        } else if (cmd == "status" || cmd == "close") {
            const bool ok = cmd == "status" ? client.status(arg(1), arg(2), m) : client.close(arg(1), arg(2), m);
            if (!ok)
                return fail(cmd.c_str());
            printStatus(cmd.c_str(), m);
            i += 3;
        } else if (cmd == "open") {
            if (i + 3 >= argc || !client.open(arg(1), arg(2), argv[i + 3], m))
                return fail("open");
            printStatus("open", m);
            i += 4;
        } else if (cmd == "config") {
            std::vector<std::pair<int, int>> alternates;
            int k = i + 4;
            for (; k < argc && strchr(argv[k], ':'); ++k)
                alternates.emplace_back(atoi(argv[k]), atoi(strchr(argv[k], ':') + 1));
            if (!client.setConfiguration(arg(1), arg(2), arg(3), alternates, m))
                return fail("config");
            printStatus("config", m);
            i = k;
        } else if (cmd == "busy" || cmd == "name") {
            if (!client.request({1, cmd == "busy" ? ZEP_BUSY_MASK : ZEP_DEVICE_NAME, 7, 0}, {}, m))
                return fail(cmd.c_str());
            if (cmd == "name")
                printf("name: %.*s\n", int(m.payload.size()), reinterpret_cast<const char *>(m.payload.data()));
            else
                printStatus("busy", m);
            i += 1;
        } else if (cmd == "transfer" && i + 6 < argc) {
            std::vector<uint8_t> out;
            if (!parseHex(argv[i + 6], out))
                return usage();
            if (!client.transfer(arg(1), arg(2), uint8_t(strtoul(argv[i + 3], nullptr, 16)), uint8_t(arg(4)),
                                 uint32_t(arg(5)), out, m))
                return fail("transfer");
            printStatus("transfer", m);
            i += 7;
        } else if (cmd == "control" && i + 7 < argc) {
            std::vector<uint8_t> out;
            const bool hasOut = i + 8 < argc && parseHex(argv[i + 8], out);
            ZepSetupPacket setup{uint8_t(arg(3)), uint8_t(arg(4)), uint16_t(arg(5)), uint16_t(arg(6)), uint16_t(arg(7))};
            if (!client.control(arg(1), arg(2), setup, out, m))
                return fail("control");
            printStatus("control", m);
            i += hasOut ? 9 : 8;
        } else if ((cmd == "bulk-read" || cmd == "bulk-write") && i + 5 < argc) {
            const uint64_t n = number(4);
            const uint32_t urbSize = uint32_t(number(5));
            const auto start = std::chrono::steady_clock::now();
            std::vector<uint8_t> data;
            bool ok;
            if (cmd == "bulk-read") {
                ok = client.bulkRead(arg(1), arg(2), uint8_t(arg(3)), n, urbSize, data);
            } else {
                data.resize(n);
                for (uint64_t k = 0; k < n; ++k)
                    data[k] = uint8_t(k);
                ok = client.bulkWrite(arg(1), arg(2), uint8_t(arg(3)), data, urbSize);
            }
            if (!ok)
                return fail(cmd.c_str());
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            printf("%s: %zu bytes in %.3f s (%.1f MB/s)\n", cmd.c_str(), data.size(), seconds,
                   seconds > 0 ? double(data.size()) / seconds / 1e6 : 0.0);
            if (cmd == "bulk-read" && data.size() <= 64)
                printf("data %s\n", hexText(data).c_str());
            i += 6;
        } else if (cmd == "iso" && i + 5 < argc) {
            const uint8_t endpoint = uint8_t(arg(3));
            const int packets = arg(4);
            const uint32_t length = uint32_t(arg(5));
            std::vector<uint8_t> out;
            const bool hasOut = !(endpoint & 0x80) && i + 6 < argc && parseHex(argv[i + 6], out);
            ZepUrbHeader u;
            u.row = uint8_t(arg(1));
            u.port = uint8_t(arg(2));
            u.endpoint = endpoint;
            u.type = 0;
            u.inLength = endpoint & 0x80 ? uint32_t(packets) * length : 0;
            u.outLength = endpoint & 0x80 ? 0 : uint32_t(out.size());
            std::vector<uint8_t> rest(size_t(std::max(packets, 0)) * ZEP_ISO_DESCRIPTOR_SIZE);
            for (int k = 0; k < packets; ++k)
                ZepIsoDescriptor{0, 0, length, 0}.encode(&rest[size_t(k) * ZEP_ISO_DESCRIPTOR_SIZE]);
            rest.insert(rest.end(), out.begin(), out.end());
            const uint32_t tag = client.newTag();
            std::vector<uint8_t> data;
            if (!client.submit(uint32_t(packets) << 8 | 1, tag, u, rest) || !client.collect(tag, data, m))
                return fail("iso");
            printStatus("iso", m);
            i += hasOut ? 7 : 6;
        } else if (cmd == "discard" && i + 1 < argc) {
            uint8_t tag[4];
            zepPut32(tag, uint32_t(number(1)));
            if (!client.request({1, ZEP_DISCARD_URB, client.newTag(), 0}, {tag, tag + 4}, m))
                return fail("discard");
            printStatus("discard", m);
            i += 2;
        } else if (cmd == "discard-ep" && i + 3 < argc) {
            if (!client.request({1, ZEP_DISCARD_ENDPOINT, client.newTag(), 0},
                                {uint8_t(arg(1)), uint8_t(arg(2)), uint8_t(arg(3))}, m))
                return fail("discard-ep");
            printStatus("discard-ep", m);
            i += 4;
        } else if (cmd == "raw" && i + 1 < argc) {
            std::vector<uint8_t> bytes;
            if (!parseHex(argv[i + 1], bytes))
                return usage();
            client.sendRaw(bytes);
            printf("%s\n", hexText(client.drain(1000)).c_str());
            i += 2;
        } else {
            return usage();
        }
    }
    for (const auto &n : client.notices())
        printf("notice %u row %u port %u\n", n.noticeHeader.code, n.payload[0], n.payload[1]);
    return 0;
}
