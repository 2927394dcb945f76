// zepcli: lists and drives the devices of a ZEP server, for tests and
// diagnostics. Commands run in order on one connection (one session):
//   zepcli [-H host] [-p port] [--tls] [--key port:key]... [--long] CMD...
//   version | list | descriptors ROW | status ROW PORT | open ROW PORT NAME |
//   close ROW PORT | config ROW PORT VALUE [IF:ALT...] | busy | name |
//   transfer ROW PORT EP TYPE INLEN OUTHEX | raw HEX
#include "zep_client.h"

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
                    "          transfer ROW PORT EP TYPE INLEN OUTHEX | raw HEX\n");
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
    auto arg = [&](int k) { return i + k < argc ? atoi(argv[i + k]) : -1; };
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
                    ZepSetupPacket setup{0x80, 6, 0x0200, 0, 4096};
                    if (client.control(d.row, d.port, setup, {}, m))
                        printStatus("  configuration 0", m);
                    else
                        printf("  configuration descriptors: not served (%s)\n", client.error().c_str());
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
