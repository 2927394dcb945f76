// The request engine over a socket pair: exact wire bytes, forms, uploads,
// keep-alive, access checks and streams, with a page table of its own.
#include "web/html_streamer.h"
#include "web/httpd.h"
#include "web/web_session.h"

#include "net/connection.h"
#include "params/param_table.h"
#include "support/app_root.h"
#include "support/mount_ns.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <regex>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A handler's answer as a file the request sends.
int32_t answer(const std::string &text)
{
    const int fd = memfd_create("answer", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        return 0;
    lseek(fd, 0, SEEK_SET);
    return fd * 256 + FILE_READ;
}

int32_t formHandler(HttpRequestTask *request)
{
    std::string out;
    for (const char *name : {"id", "uid", "x", "missing"}) {
        const char *value = request->formVar(name);
        out += std::string(name) + "=" + (value ? value : "(null)") + ";";
    }
    request->contentType = "text/plain";
    return answer(out);
}

int32_t uploadHandler(HttpRequestTask *request)
{
    request->contentType = "text/plain";
    if (request->uploadFd < 0)
        return answer("none");
    const off_t size = lseek(request->uploadFd, 0, SEEK_END);
    std::string data(size_t(size), '\0');
    if (pread(request->uploadFd, data.data(), data.size(), 0) != ssize_t(size))
        return answer("short");
    return answer("size=" + std::to_string(size) + " hash=" + std::to_string(std::hash<std::string>{}(data)));
}

int32_t streamHandler(HttpRequestTask *request)
{
    auto *streamer = new HtmlStreamer("HStreamer", 0);
    streamer->generator = [](HtmlStreamer *s) {
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 1024; ++i)
            s->write(line.data(), line.size());
    };
    const int fd = streamer->readFd;
    request->contentType = "text/plain";
    streamer->start(20480);
    return fd * 256 + PIPE_READ;
}

int called = 0;
int32_t countingHandler(HttpRequestTask *)
{
    ++called;
    return 1;
}

PageRecord testPages[] = {
    {"soSimple", 0, 1, 0, nullptr, nullptr},
    {"/index.html", 0, 0, 0, nullptr, nullptr},
    {"/start.html", 2, 0, 1, nullptr, nullptr},
    {"/network/ipv4.html", 3, 0, 1, countingHandler, nullptr},
    {"/upload.cgi", 3, 0, 1, uploadHandler, nullptr},
    {"/form.html", 0, 0, 0, formHandler, nullptr},
    {"/stream.html", 0, 1, 0, streamHandler, nullptr},
};

std::string stripDates(std::string text)
{
    text = std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
    return std::regex_replace(text, std::regex("Last-Modified: [^\r]*\r\n"), "Last-Modified: D\r\n");
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        root.write("romfs/templates/index.html", "<p>index</p>\n");
        root.write("romfs/templates/start.html", "<p>start</p>\n");
        root.write("romfs/templates/network/ipv4.html", "<p>ipv4</p>\n");
        root.write("romfs/templates/style.css", "body{}\n");
        root.write("romfs/templates/empty.txt", "");
        root.write("romfs/templates/redirector.html", "redirect\n");
        root.write("etc/.keep", "");
        root.write("tmp/.keep", "");
        table = std::make_unique<PageTable>(testPages, int32_t(std::size(testPages)));
        table->computeLastSlash();
        pageTable = table.get();
        params->sessKeys->set("off");
        params->http_allowed->set("on");
        params->language->set("en");
    }

    void TearDown() override
    {
        for (int i = 0; i < 500 && activeRequestTasks() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(activeRequestTasks(), 0);
        pageTable = nullptr;
        params->sessKeys->set("off");
        params->http_allowed->set("on");
    }

    // Sends the request on a fresh connection and reads until the server
    // closes it (or the wait runs out).
    std::string exchange(const std::string &request, int waitMs = 8000, bool closeWrite = false,
                         size_t maxBytes = std::string::npos)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto *connection = new TcpConnection(nullptr, nullptr, -1);
        connection->fd = pair[0];
        connection->state = CONN_CONNECTED;
        auto *task = new HttpRequestTask(connection);
        EXPECT_GE(task->start(65536), 0);
        std::thread writer([fd = pair[1], request, closeWrite] {
            size_t sent = 0;
            while (sent < request.size()) {
                const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            if (closeWrite)
                shutdown(fd, SHUT_WR);
        });
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < until && out.size() < maxBytes) {
            pollfd p{pair[1], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = read(pair[1], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            out.append(buffer, size_t(n));
        }
        shutdown(pair[1], SHUT_RDWR);
        writer.join();
        close(pair[1]);
        return out;
    }

    TempDir root;
    ScopedAppRoot scoped{root.path()};
    std::unique_ptr<PageTable> table;
};

const std::string common = "Date: D\r\nServer: KOV HTTP Server\r\nConnection: close\r\nAccept-Charset: UTF-8\r\n";
const std::string body400 = "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
                            "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n";
const std::string full400 =
    "HTTP/1.1 400 Bad Request\r\n" + common + "Content-Type: text/html; charset=UTF-8\r\n\r\n" + body400;

TEST_F(Engine, ExactWireBytes)
{
    const std::string longPath = "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n";
    std::string exact = "GET /style.css HTTP/1.0\r\nX: ";
    exact += std::string(8192 - exact.size() - 4, 'y') + "\r\n\r\n";
    struct Case {
        std::string request, response;
    } cases[] = {
        {"PUT / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n" + common +
             "Content-Type: text/html; charset=UTF-8\r\n\r\n<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n"
             "<BODY><H1>501 Not Implemented</H1>\nPOST to non-script is not supported.\n</BODY></HTML>\n"},
        {"GET / HTTP/1.2\r\n\r\n", body400},
        {"GET / HTTP/2.0\r\n\r\n", body400},
        {"GET / HTTP/x\r\n\r\n", body400},
        {longPath, body400},
        {"GET style.css HTTP/1.0\r\n\r\n", full400},
        {"GET /%4 HTTP/1.0\r\n\r\n", full400},
        {"POST /form.html HTTP/1.0\r\n\r\n", full400},
        {"POST /form.html HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", full400},
        {"POST /form.html HTTP/1.0\r\nContent-Length: 4294967297\r\n\r\n", full400},
        {"POST /form.html HTTP/1.0\r\nContent-Length: 9000\r\n\r\n", full400},
        {"GET /style.css\r\n", "body{}\n"},
        {"HEAD /\r\n", ""},
        {"GET / HTTP/1.0\r\nNo colon here\r\n\r\n", ""},
        {"GET / HTTP/1.0\r\n" + std::string(8200, 'z'), ""},
        {"GET /a<b?c HTTP/1.0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + common +
             "Content-Type: text/html; charset=UTF-8\r\n\r\n<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
             "<BODY><H1>404 Not Found</H1>\nThe requested URL /a was not found on this server.\n</BODY></HTML>\n"},
        {"HEAD /a<b?c HTTP/1.0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + common + "Content-Type: text/html; charset=UTF-8\r\n\r\n"},
        {"GET /style.css HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n" + common +
                                                 "Content-Length: 7\r\nLast-Modified: D\r\n"
                                                 "Content-Type: text/css; charset=UTF-8\r\n\r\nbody{}\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + common +
             "Cache-Control: no-cache\r\nX-Frame-Options: deny\r\nContent-Length: 13\r\nLast-Modified: D\r\n"
             "Content-Type: text/html; charset=UTF-8\r\nPragma: No-cache\r\n\r\n<p>index</p>\n"},
        {"HEAD /empty.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n" + common +
                                                  "Last-Modified: D\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"},
        {exact, "HTTP/1.1 200 OK\r\n" + common +
                    "Content-Length: 7\r\nLast-Modified: D\r\nContent-Type: text/css; charset=UTF-8\r\n\r\nbody{}\n"},
        {"GET /x.html HTTP/1.0\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        const std::string got = stripDates(exchange(c.request, 3000));
        if (c.request.rfind("GET /x.html", 0) == 0)
            EXPECT_NE(got.find("404 Not Found"), std::string::npos);
        else
            EXPECT_EQ(got, c.response) << c.request.substr(0, 60);
    }
}

TEST_F(Engine, FindPageSearchesExtensionsIndexAndProductDirectory)
{
    struct Case {
        const char *path;
        int32_t index;
        const char *file; // below the root, "" for none
    } cases[] = {
        {"/index.html", 1, "romfs/templates/index.html"},
        {"/", 1, "romfs/templates/index.html"},
        {"/network/ipv4.htm", 3, "romfs/templates/network/ipv4.html"},
        {"/network/ipv4", -1, ""},
        {"/network/", -1, ""},
        {"/style.css", 0, "romfs/templates/style.css"},
        {"/style.php", -1, ""},
        {"/network/ipv4.cgi", 3, "romfs/templates/network/ipv4.html"},
        {"/nothing.html", -1, ""},
    };
    HttpRequestTask request(nullptr);
    for (const auto &c : cases) {
        EXPECT_EQ(request.findPage(c.path), c.index) << c.path;
        EXPECT_EQ(request.pageIndex, c.index) << c.path;
        if (*c.file) {
            EXPECT_EQ(std::string(request.templatePath ? request.templatePath : ""), root.file(c.file)) << c.path;
        }
    }
    root.write("romfs/ut2/index.html", "<p>product</p>\n");
    table->productSubdir = "ut2";
    EXPECT_EQ(request.findPage("/"), 1);
    EXPECT_EQ(std::string(request.templatePath), root.file("romfs/ut2/index.html"));
    EXPECT_EQ(request.findPage("/style.css"), 0);
    EXPECT_EQ(std::string(request.templatePath), root.file("romfs/templates/style.css"));
}

TEST_F(Engine, KeepAliveCountsDownAndClosesAfterSixteen)
{
    std::string requests;
    for (int i = 0; i < 17; ++i)
        requests += "GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    const std::string got = exchange(requests, 8000);
    std::vector<std::string> lines;
    for (size_t at = got.find("Connection: "); at != std::string::npos; at = got.find("Connection: ", at + 1))
        lines.push_back(got.substr(at, got.find("\r\n", at) - at));
    ASSERT_EQ(lines.size(), 16u) << got;
    EXPECT_NE(got.find("Keep-Alive: timeout=5, max=15\r\n"), std::string::npos);
    EXPECT_NE(got.find("Keep-Alive: timeout=5, max=14\r\n"), std::string::npos);
    EXPECT_NE(got.find("Keep-Alive: timeout=5, max=1\r\n"), std::string::npos);
    EXPECT_EQ(lines.back(), "Connection: close");

    // Without a Connection field, or after an error: one answer, then close.
    const std::string plain = exchange("GET /style.css HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(plain.find("HTTP/1.1", 1), std::string::npos);
    const std::string error = exchange("GET /none.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                                       "GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(error.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(Engine, IdleKeptAliveConnectionClosesAfterItsTimeout)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string got = exchange("GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 12000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(got.find("max=15"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GE(took, std::chrono::seconds(4));
}

TEST_F(Engine, FormsDecodeWholeNames)
{
    struct Case {
        std::string request, text;
    } cases[] = {
        {"GET /form.html?uid=5&id=7&x=%2f HTTP/1.0\r\n\r\n", "id=7;uid=5;x=/;missing=(null);"},
        {"GET /form.html?id=&x=100%25+%zz HTTP/1.0\r\n\r\n", "id=;uid=(null);x=100% %zz;missing=(null);"},
        {"POST /form.html?id=1 HTTP/1.0\r\nContent-Length: 9\r\n\r\nid=2&uid=", "id=2;uid=;x=(null);missing=(null);"},
    };
    for (const auto &c : cases) {
        const std::string got = exchange(c.request);
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.text) << c.request;
    }
}

std::string multipart(const std::string &data, bool closing, const std::string &path = "/upload.cgi",
                      const std::string &extraHeader = "")
{
    const std::string boundary = "XyZ";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + data;
    body += closing ? "\r\n--" + boundary + "--\r\n" : "\r\n--" + boundary + "\r\n";
    return "POST " + path + " HTTP/1.1\r\n" + extraHeader + "Content-Type: multipart/form-data; boundary=" +
           boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answerOf(const std::string &response)
{
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? response : response.substr(at + 4);
}

TEST_F(Engine, UploadsOfTheFirstPart)
{
    const std::string exact(MAX_UPLOAD, 'u');
    EXPECT_EQ(answerOf(exchange(multipart(exact, true), 30000)),
              "size=8192000 hash=" + std::to_string(std::hash<std::string>{}(exact)));
    EXPECT_EQ(answerOf(exchange(multipart(exact + "u", true), 30000)), "none");
    EXPECT_EQ(answerOf(exchange(multipart("abc", false))), "none");
    EXPECT_EQ(answerOf(exchange(multipart("abc", true))),
              "size=3 hash=" + std::to_string(std::hash<std::string>{}("abc")));

    // A kept-alive upload then a GET on the same connection: both answered.
    const std::string both = exchange(multipart("abc", true, "/upload.cgi", "Connection: keep-alive\r\n") +
                                      "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_NE(both.find("size=3"), std::string::npos) << both;
    EXPECT_NE(both.find("body{}"), std::string::npos) << both;
}

TEST_F(Engine, FullTmpDropsTheUploadAndStillAnswers)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and mount namespaces";
    const std::string result = inPrivateMountNamespace([this]() -> std::string {
        if (mount("tmpfs", root.file("tmp").c_str(), "tmpfs", 0, "size=64k") != 0)
            return "mount failed";
        const std::string got = exchange(multipart(std::string(1000000, 'f'), true), 20000);
        const std::string text = answerOf(got);
        return text == "none" ? "" : "answer: " + text.substr(0, 100);
    });
    EXPECT_EQ(result, "");
}

TEST_F(Engine, RefusedUploadIsReadAndAnswered302)
{
    params->sessKeys->set("on");
    const std::string got = exchange(multipart(std::string(2000000, 'r'), true), 20000);
    EXPECT_EQ(got.rfind("HTTP/1.1 302 Moved Temporarily\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Location: /index_en.html\r\n"), std::string::npos);
}

TEST_F(Engine, AccessAndLanguage)
{
    params->sessKeys->set("on");
    const std::string refused = exchange("GET /start.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(refused.find("Location: /index_en.html\r\n"), std::string::npos) << refused;
    const std::string german = exchange("GET /start_de.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(german.find("Location: /index_de.html\r\n"), std::string::npos) << german;
    EXPECT_TRUE(params->language->isValue("en"));

    const int slot = webSessions.create(3, "Admin", 3);
    ASSERT_GE(slot, 0);
    const std::string key = webSessions.slots[slot].key;
    const std::string wrongName = exchange("GET /start.html HTTP/1.0\r\nCookie: XSessKey=" + key + "\r\n\r\n");
    EXPECT_NE(wrongName.find("302"), std::string::npos);
    const std::string served =
        exchange("GET /start_de.html HTTP/1.0\r\nCookie: XSessKey=AAAA; SessKey=" + key + "\r\n\r\n");
    EXPECT_NE(served.find("<p>start</p>"), std::string::npos) << served;
    EXPECT_TRUE(params->language->isValue("de"));
    params->language->set("en");

    // An open page in another language renders but leaves the setting.
    exchange("GET /index_de.html HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(params->language->isValue("en"));
    // A bad Host never reaches a page.
    const std::string host = exchange("GET /index.html HTTP/1.0\r\nHost: a\"b\r\n\r\n");
    EXPECT_NE(host.find("200 OK"), std::string::npos);
}

TEST_F(Engine, PlainHttpGoesToTheRedirectorWhenOnlyHttpsIsAllowed)
{
    params->http_allowed->set("off");
    root.write("flash/cert_pkey.pem", "key");
    params->sessKeys->set("on");
    called = 0;
    const std::string got = exchange("GET /network/ipv4.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(called, 0);
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("{./redirector.html}"), std::string::npos) << got;
}

TEST_F(Engine, StreamsArriveWholeAndHeadGetsHeaderOnly)
{
    const std::string got = exchange("GET /stream.html HTTP/1.0\r\n\r\n", 15000);
    EXPECT_EQ(answerOf(got).size(), 1024u * 1024u);
    EXPECT_EQ(got.find("Content-Length"), std::string::npos);
    // A client gone mid-stream: the request and the generator both end.
    const std::string part = exchange("GET /stream.html HTTP/1.0\r\n\r\n", 15000, false, 100000);
    EXPECT_GE(part.size(), 100000u);
    for (int i = 0; i < 500 && activeRequestTasks() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(activeRequestTasks(), 0);
    for (const char *path : {"/stream.html", "/form.html?id=1"}) {
        const std::string head = exchange(std::string("HEAD ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answerOf(head), "") << path;
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path;
    }
}

TEST_F(Engine, StalledBodyIsAnswered400)
{
    const std::string got = exchange("POST /form.html HTTP/1.0\r\nContent-Length: 10\r\n\r\nid=", 30000);
    EXPECT_EQ(stripDates(got), full400);
}

} // namespace
