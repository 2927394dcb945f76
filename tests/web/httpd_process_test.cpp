// zepd's web server as a whole process in a network of its own, with real
// clients (curl, nc, openssl) in the peer namespace.
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string sessionFile(uint32_t magic)
{
    std::string image(824, '\0');
    auto put32 = [&image](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image[at + size_t(i)] = char(value >> (8 * i));
    };
    put32(0, magic);
    for (size_t slot = 0; slot < 17; ++slot)
        put32(8 + 48 * slot + 44, 0xffffffffu);
    image.replace(8, 16, "AbCdEfGhIjKlMnOp");
    put32(8 + 20, 3);
    put32(8 + 44, 3);
    return image;
}

class HttpdProcess : public ::testing::Test {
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
        root.write("var/.keep", "");
        root.write("tmp/.keep", "");
        root.write("romfsdir/templates/index.html", "<p>index</p>\n");
        root.write("romfsdir/templates/style.css", "body{}\n");
        root.write("romfsdir/templates/start.html", "<p>start</p>\n");
    }

    void startZepd(const std::string &wrapper = "", const std::string &kickOff = "1")
    {
        auto env = withNetworkSettings({{"ZEPD_ROOT", root.path()},
                                        {"ZEPD_ROMFS_DIR", root.file("romfsdir")},
                                        {"KickOff", kickOff}});
        std::vector<std::string> argv{ZEPD_BINARY};
        if (!wrapper.empty())
            argv = {"/bin/bash", "-c", wrapper + " " + ZEPD_BINARY};
        ASSERT_TRUE(zepd.start(inNetwork(*net, argv), env));
        address = waitUntilListening(*net, 80);
        ASSERT_FALSE(address.empty()) << zepd.err();
    }

    std::string peer(const std::string &command)
    {
        // The whole pipeline runs in the peer namespace.
        std::string quoted;
        for (char c : command)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        std::string out;
        runCommand(net->inPeer("sh -c '" + quoted + "'"), &out);
        return out;
    }

    int countThreads(const std::string &name)
    {
        std::string out;
        runCommand("ps -T -p " + std::to_string(zepd.pid()) + " -o comm=", &out);
        int count = 0;
        for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1))
            ++count;
        return count;
    }

    void checkSavedSession(uint32_t magic, const char *kickOff, bool kept);

    std::unique_ptr<TestNetwork> net;
    TempDir root;
    ChildProcess zepd;
    std::string address;
};

TEST_F(HttpdProcess, ServesFilesKeepsAliveAndAnswersExactly)
{
    startZepd();
    const std::string url = "http://" + address + "/style.css";
    const std::string verbose =
        peer("curl -sS -v --max-time 10 -H 'Connection: keep-alive' " + url + " " + url + " 2>&1");
    EXPECT_NE(verbose.find("Keep-Alive: timeout=5, max=15"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Keep-Alive: timeout=5, max=14"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;

    const std::string put = peer("printf 'PUT / HTTP/1.1\\r\\n\\r\\n' | nc -q 10 -w 10 " + address + " 80");
    EXPECT_NE(put.find("HTTP/1.1 501 Not Implemented\r\n"), std::string::npos) << put;
    EXPECT_NE(put.find("POST to non-script is not supported."), std::string::npos) << put;
    EXPECT_EQ(peer("printf 'GET /style.css\\r\\n' | nc -q 10 -w 10 " + address + " 80"), "body{}\n");
    zepd.signal(SIGKILL);
}

TEST_F(HttpdProcess, SilentClientsHoldOnlyTheirOwnTasks)
{
    startZepd();
    // Sixteen clients that send nothing take every request task.
    std::vector<std::unique_ptr<ChildProcess>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(silent.back()->start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "nc", "-w", "60",
                                          address, "80"}));
    }
    for (int i = 0; i < 100 && countThreads("HTTP_1") < 16; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countThreads("HTTP_1"), 16);
    // A seventeenth client waits until a silent one is dropped (20 s).
    const auto start = std::chrono::steady_clock::now();
    const std::string late = peer("curl -sS --max-time 40 http://" + address + "/style.css");
    EXPECT_EQ(late, "body{}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    for (int i = 0; i < 100 && countThreads("HTTP_") > 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countThreads("HTTP_"), 0);
    for (auto &client : silent)
        client->signal(SIGKILL);
    zepd.signal(SIGKILL);
}

TEST_F(HttpdProcess, HttpsHandshakesRunInTheirOwnTask)
{
    ASSERT_EQ(runCommand("mkdir -p '" + root.file("flash") + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                         "-subj /CN=zepd -days 2 -keyout '" + root.file("flash/cert_pkey.pem") + "' -out '" +
                         root.file("flash/cert_srv.pem") + "' 2>/dev/null"),
              0);
    startZepd();
    // A client on 443 that never starts its handshake holds up nobody.
    ChildProcess silent;
    ASSERT_TRUE(silent.start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "nc", "-w", "60", address, "443"}));
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = peer("printf 'GET /style.css HTTP/1.0\r\n\r\n' | timeout 20 openssl s_client -quiet "
                                 "-connect " + address + ":443 2>/dev/null");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got << zepd.err();
    EXPECT_NE(got.find("\r\n\r\nbody{}\n"), std::string::npos) << got;
    EXPECT_EQ(countThreads("HTTP_1"), 1); // the silent one, until its 20 s are up
    silent.signal(SIGKILL);
    zepd.signal(SIGKILL);
}

TEST_F(HttpdProcess, ServesWithDescriptorsAbove1023)
{
    ASSERT_EQ(runCommand("mkdir -p '" + root.file("flash") + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                         "-subj /CN=zepd -days 2 -keyout '" + root.file("flash/cert_pkey.pem") + "' -out '" +
                         root.file("flash/cert_srv.pem") + "' 2>/dev/null"),
              0);
    // 1100 inherited descriptors push every socket of zepd above 1023.
    startZepd("for i in $(seq 10 1110); do eval \"exec $i</dev/null\"; done; exec prlimit --nofile=4096");
    std::string fds;
    runCommand("ls /proc/" + std::to_string(zepd.pid()) + "/fd | wc -l", &fds);
    EXPECT_GT(std::stoi(fds), 1100);
    EXPECT_EQ(peer("curl -sS --max-time 10 http://" + address + "/style.css"), "body{}\n");
    EXPECT_EQ(peer("curl -sS -k --max-time 10 https://" + address + "/style.css"), "body{}\n");
    zepd.signal(SIGKILL);
}

// A saved session opens level-2 pages after a restart, never after a
// power-on start or from a foreign file (which is deleted).
void HttpdProcess::checkSavedSession(uint32_t magic, const char *kickOff, bool kept)
{
    root.write("etc/params.dat", "sessKeys = on\n");
    root.write("var/sessions.raw", sessionFile(magic));
    startZepd("", kickOff);
    const std::string page =
        peer("curl -sS --max-time 10 -H 'Cookie: SessKey=AbCdEfGhIjKlMnOp' http://" + address + "/start.html");
    EXPECT_EQ(page == "<p>start</p>\n", kept) << page;
    struct stat info {};
    EXPECT_EQ(stat(root.file("var/sessions.raw").c_str(), &info) == 0, kept);
    const std::string refused = peer("curl -sS -i --max-time 10 http://" + address + "/start.html");
    EXPECT_NE(refused.find("Location: /index_en.html\r\n"), std::string::npos) << refused;
    ASSERT_TRUE(zepd.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(20s, &status)) << zepd.err();
    if (!kept)
        return;
    std::ifstream in(root.file("var/sessions.raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 824u);
    EXPECT_EQ(bytes.substr(8, 16), "AbCdEfGhIjKlMnOp");
    int64_t last = 1;
    memcpy(&last, bytes.data() + 8 + 24, 8);
    EXPECT_LE(last, 0);
}

TEST_F(HttpdProcess, SavedSessionSurvivesARestart)
{
    checkSavedSession(0x00010030, "1", true);
}

TEST_F(HttpdProcess, SavedSessionsEndAtPowerOn)
{
    checkSavedSession(0x00010030, "0", false);
}

TEST_F(HttpdProcess, ForeignSessionFileIsDeleted)
{
    checkSavedSession(0x00010031, "1", false);
}

TEST_F(HttpdProcess, SigtermSavesTheSessionTable)
{
    startZepd();
    ASSERT_TRUE(zepd.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(20s, &status)) << zepd.err();
    std::ifstream in(root.file("var/sessions.raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 824u) << zepd.err();
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x30\x00\x01\x00", 4));
}

} // namespace
