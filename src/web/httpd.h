// The web server engine: the request task with its state machine, the
// response writers, the page table and the small text helpers they share.
#pragma once

#include "runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

class TcpConnection;
class HttpRequestTask;

enum RequestState : int32_t {
    READ_HEADER = 0,
    ONE_CR = 1,
    ONE_LF = 2,
    TWO_CR = 3,
    NO_MP = 4,
    SKIP_MP = 5,
    BODY_READ = 6,
    BODY_WRITE = 7,
    ZIPCO_READ = 8,
    FILE_READ = 9,
    PIPE_READ = 10,
    FILE_WRITE = 11,
    FILE_DONE = 12,
    BUFFER_READ = 13,
    BUFFER_WRITE = 14,
    DONE = 15,
    DEAD = 16,
};

enum : int32_t { METHOD_GET = 1, METHOD_HEAD = 2, METHOD_POST = 4 };

constexpr int HTTP_BUFFER = 8192;
constexpr int URL_SIZE = 2049;
constexpr int VBUFFER_START = 4080;
constexpr int KEEPALIVE_BUDGET = 15;
constexpr int KEEPALIVE_SECONDS = 5;
constexpr int MAX_UPLOAD = 8192000;
constexpr int MAX_REQUEST_TASKS = 16;
// Bounds of waits on a client, in ticks.
constexpr int64_t FIRST_REQUEST_TICKS = 2000;
constexpr int64_t BODY_PROGRESS_TICKS = 2000;
constexpr int64_t STREAM_WRITE_TICKS = 1000;

using PageHandler = int32_t (*)(HttpRequestTask *request);

struct PageRecord {
    const char *path;
    int32_t level;
    int32_t raw;
    int32_t refreshSession;
    PageHandler handler;
    const char *lastSlash;
};

class PageTable {
public:
    PageTable(PageRecord *records, int32_t count);
    virtual ~PageTable();
    virtual const char *productName();
    virtual int32_t one() { return 1; }
    virtual int32_t checkAccess(int32_t index, HttpRequestTask *request);

    int32_t find(const char *path) const;
    int32_t chkPageNo(int32_t index) const;
    int32_t isRaw(int32_t index) const;
    int32_t callHandler(int32_t index, HttpRequestTask *request) const;
    const char *currentPath(int32_t index, int32_t *dirLength) const;
    void setRedirectTarget(HttpRequestTask *request) const;
    void computeLastSlash();
    int32_t level(int32_t index) const { return chkPageNo(index) ? records[index].level : 0; }

    const char *productSubdir = nullptr;
    PageRecord *records;
    int32_t count;
};

// The 83 pages of the appliance; handlers are filled in by the page modules.
class WebPageTable : public PageTable {
public:
    WebPageTable();
    ~WebPageTable() override;
    const char *productName() override;
};

constexpr int WEB_PAGE_COUNT = 83;
extern PageRecord webPages[WEB_PAGE_COUNT];
// The process-wide page count: 83 while a table exists, -1 otherwise.
extern int32_t pageCount;
extern PageTable *pageTable;
// The template directory of product 365, below "/romfs".
constexpr const char *PRODUCT_365_SUBDIR = "ut2";

// Reads the Wi-Fi card's serial number; the WLAN module fills it in.
void readWifiSerial();

// Page statistics, shown by the device page.
struct PageStats {
    int32_t largestLength = 0, largestSize = 0, largestRoom = 0, largestIndex = -1;
    int32_t smallestRoom = 2147483647, smallestLength = 0, smallestSize = 0, smallestIndex = -1;
    int32_t largestVarSize = VBUFFER_START, largestVarUsed = 0, largestVarIndex = -1;
};
extern PageStats pageStats;

// A template renderer (the renderer module sets it): renders the stream
// into out (at most limit bytes) and returns the rendered length. Without
// one, the template goes out as it is.
using TemplateRenderer = int32_t (*)(HttpRequestTask *request, FILE *in, char *out, int32_t limit);
extern TemplateRenderer templateRenderer;

class HttpRequestTask : public Task {
public:
    explicit HttpRequestTask(TcpConnection *connection);
    HttpRequestTask(HttpRequestTask *predecessor, int);
    ~HttpRequestTask() override;

    static HttpRequestTask *continueFrom(HttpRequestTask *predecessor);
    void reset(TcpConnection *connection);
    void run() override;
    int32_t onMessage(const TaskMessage &msg) override { return int32_t(msg.code); }
    int32_t step();
    const char *stateName() const;
    // Ends the request: successor, or drain and close. run() calls it.
    void finish();

    // Response writers.
    int32_t addHeader(const char *text);
    int32_t flushHeader();
    int32_t flushPage();
    void addCommonHeaders();
    void addConnection();
    void addContentLength(int64_t n);
    void addLastModified();
    void addContentType();
    void addCacheControl() { addHeader("Cache-Control: no-cache\r\n"); }
    void addPragmaNoCache() { addHeader("Pragma: No-cache\r\n"); }
    void addFrameOptions() { addHeader("X-Frame-Options: deny\r\n"); }
    int32_t sendOk();
    int32_t sendPage();
    int32_t sendFound(const char *location, const char *extra);
    int32_t sendBadRequest();
    int32_t sendNotFound();
    int32_t sendServerError();
    int32_t sendNotImplemented();
    int32_t redirect(const char *page, const char *extra);

    // Request parsing.
    int32_t readHeader();
    int32_t parseRequestLine(char *line);
    int32_t parseField(char *line);
    int32_t headerDone();
    int32_t readFormBody(int32_t length);
    int32_t writeBody();
    int32_t readBody();
    int32_t writeUpload(const void *data, int32_t length);
    int32_t dispatchPage();
    int32_t findPage(const char *path);
    int32_t sendFile();
    int32_t readPipe();
    int32_t writeBuffer();
    int32_t renderTemplate();

    // Template variables.
    void setVar(const char *name, const char *value, int32_t length = 0);
    void setIndexedVar(const char *prefix, int32_t index, const char *value);
    void setVarf(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void setIndexedVarf(const char *prefix, int32_t index, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    int32_t setCurrentTimeVar();
    int32_t varCount(const char *name) const;
    const char *getVar(const char *name) const;
    void setCommonVars();

    // Form data.
    const char *formVar(const char *name);
    int32_t applyFormParams(const char *maskPrefix, uint32_t *mask);
    int32_t urlEquals(const char *text) const;
    bool isMultipart() const { return boundary != nullptr; }

    const char *contentType = nullptr;
    char *attachmentName = nullptr;
    const char *contentLengthText = nullptr;
    const char *cookie = nullptr;
    const char *host = nullptr;
    char language[3] = {};
    const char *redirectTarget = nullptr;
    int32_t refreshSeconds = 6;
    int32_t fd = -1;
    char *varEnd = nullptr;
    char *templatePath = nullptr;
    int32_t http09 = 0;
    int32_t keepAliveMode = 0;
    int32_t requestsLeft = KEEPALIVE_BUDGET;
    int32_t contentLength = 0;
    int32_t bodyDone = 0;
    int32_t method = METHOD_GET;
    char *requestLine = nullptr;
    char *lineStart = nullptr;
    char *lineEnd = nullptr;
    int32_t scanPos = 0;
    int32_t bodyStart = 0;
    int32_t inputLen = 0;
    int32_t status = 500;
    time_t lastModified = 0;
    int32_t uploadFd = -1;
    TcpConnection *connection = nullptr;
    int32_t state = READ_HEADER;
    int32_t multipartState = NO_MP;
    int32_t headerSent = 0, headerLen = 0;
    int32_t pageSent = 0, pageLen = 0;
    int32_t pageIndex = -1;
    char *query = nullptr;
    int32_t sessionLevel = -1;
    char *varBuffer = nullptr;
    int32_t varCapacity = 0;
    char *page = nullptr;
    char header[HTTP_BUFFER];
    char url[URL_SIZE];
    char *queryEnd = nullptr;
    char input[HTTP_BUFFER];
    char *boundary = nullptr;

    // Beyond the wire model: the decoded form pairs, where this request's
    // input ends for a successor, the page's level, and whether the
    // request has been counted into the task limit.
    std::vector<std::pair<std::string, std::string>> formPairs;
    bool formParsed = false;
    int32_t requestEnd = -1;
    bool languageSuffix = false;
    bool uploadBroken = false;   // the upload file is dropped, the body still read
    bool refused = false;        // a multipart POST refused at header end
    int32_t trailerLen = 0;      // closing delimiter bytes still to read after the data
    char trailer[300] = {};
    int32_t trailerGot = 0;
    bool firstRequest = true;
    bool accessChecked = false;
    bool counted = false; // one of the connections being served
    int64_t headerDeadline = 0;

private:
    void parseForm();
    int32_t finishHeaderBody();
    int32_t accessAndLanguage();
};

// Number of connections being served (request tasks and their successors).
int32_t activeRequestTasks();

// Text helpers.
char *httpDate(char *out, const time_t *when);
const char *mimeType(const char *path);
char *headerKey(char *text);
int32_t splitQuery(char *path, char **query);
char *urlDecode(char *text);
char *cutAtMarkup(char *text);
void normalizePath(char *path, char *language);
// A Host value fit for a Location or a page: letters, digits, ".", "-",
// ":", "[" and "]" only.
bool hostIsClean(const char *host);

// Page-handler building blocks used by the engine.
int32_t show_page(PageTable *table, HttpRequestTask *request, const char *path);
int32_t redirectorPage(PageTable *table, HttpRequestTask *request, int32_t https);
