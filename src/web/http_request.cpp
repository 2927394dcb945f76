// One web request: header scanner, form and upload bodies, dispatch to the
// page's handler and the serving states; a kept-alive connection continues
// in a successor task.
#include "web/httpd.h"
#include "web/web_session.h"

#include "net/connection.h"
#include "params/param_table.h"
#include "runtime/file_utils.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "runtime/supervisor.h"
#include "runtime/translation.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

PageStats pageStats;
TemplateRenderer templateRenderer = nullptr;

namespace {

std::atomic<int32_t> activeConnections{0};

int64_t nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ticks left until a deadline, at least 1.
int64_t ticksUntil(int64_t deadlineMs)
{
    const int64_t left = (deadlineMs - nowMs()) / 10;
    return left < 1 ? 1 : left;
}

const char *const stateNames[] = {
    "READ_HEADER", "ONE_CR",    "ONE_LF",     "TWO_CR",    "NO_MP",       "SKIP_MP",
    "BODY_READ",   "BODY_WRITE", "ZIPCO_READ", "FILE_READ", "PIPE_READ",   "FILE_WRITE",
    "FILE_DONE",   "BUFFER_READ", "BUFFER_WRITE", "DONE",  "DEAD",
};

} // namespace

int32_t activeRequestTasks()
{
    return activeConnections.load();
}

HttpRequestTask::HttpRequestTask(TcpConnection *conn) : Task("HTTP_1")
{
    activeConnections.fetch_add(1);
    counted = true;
    reset(conn);
}

HttpRequestTask::HttpRequestTask(HttpRequestTask *, int) : Task("HTTP_2") {}

HttpRequestTask *HttpRequestTask::continueFrom(HttpRequestTask *predecessor)
{
    auto *next = new HttpRequestTask(predecessor, 0);
    next->reset(predecessor->connection);
    predecessor->connection = nullptr;
    next->counted = predecessor->counted;
    predecessor->counted = false;
    next->firstRequest = false;
    const int32_t from = predecessor->requestEnd < 0 ? predecessor->inputLen : predecessor->requestEnd;
    if (from < predecessor->inputLen) {
        next->inputLen = predecessor->inputLen - from;
        memcpy(next->input, predecessor->input + from, size_t(next->inputLen));
    }
    next->requestsLeft = predecessor->requestsLeft - 1;
    return next;
}

void HttpRequestTask::reset(TcpConnection *conn)
{
    connection = conn;
    if (connection && !connection->tlsPending)
        connection->owner = this;
    state = READ_HEADER;
    multipartState = NO_MP;
    method = METHOD_GET;
    status = 500;
    refreshSeconds = 6;
    requestsLeft = KEEPALIVE_BUDGET;
    fd = uploadFd = pageIndex = sessionLevel = -1;
    varCapacity = VBUFFER_START;
    varBuffer = static_cast<char *>(calloc(1, size_t(varCapacity)));
    varEnd = varBuffer;
    memset(url, 0, sizeof(url));
    lineStart = lineEnd = input;
}

HttpRequestTask::~HttpRequestTask()
{
    delete connection;
    if (counted)
        activeConnections.fetch_sub(1);
    if (uploadFd >= 0)
        close(uploadFd);
    if (fd >= 0)
        close(fd);
    free(attachmentName);
    free(boundary);
    free(templatePath);
    free(varBuffer);
    free(page);
}

const char *HttpRequestTask::stateName() const
{
    return state >= 0 && state <= DEAD ? stateNames[state] : "ERROR";
}

void HttpRequestTask::run()
{
    if (connection && connection->tlsPending && !connection->acceptTls(this, FIRST_REQUEST_TICKS)) {
        keepAliveMode = 1; // a failed handshake ends quietly
    } else {
        while (step())
            pollMessage();
    }
    finish();
    exit();
}

void HttpRequestTask::finish()
{
    if (uploadFd >= 0) {
        close(uploadFd);
        uploadFd = -1;
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (!connection)
        return;
    if (keepAliveMode == 2 && status < 500 && requestsLeft > 0) {
        HttpRequestTask *next = continueFrom(this);
        if (next->start(49152) >= 0)
            return;
        connection = next->connection; // could not start: close here
        next->connection = nullptr;
        counted = next->counted;
        next->counted = false;
        delete next;
    }
    if (method == METHOD_POST) {
        char sink[512];
        while (connection->readInto(sink, sizeof(sink), 0) > 0) {
        }
    }
    delete connection;
    connection = nullptr;
    if (counted)
        activeConnections.fetch_sub(1);
    counted = false;
}

int32_t HttpRequestTask::step()
{
    if (headerLen > 0 && state != DONE && state != DEAD) {
        if (flushHeader() < 0) {
            state = DEAD;
            return 0;
        }
        return 1;
    }
    switch (state) {
    case READ_HEADER:
    case ONE_CR:
    case ONE_LF:
    case TWO_CR:
        return readHeader();
    case BODY_READ:
        return readBody();
    case BODY_WRITE:
        return writeBody();
    case FILE_READ:
        return sendFile();
    case PIPE_READ:
        return readPipe();
    case FILE_WRITE:
    case FILE_DONE:
        return writeBuffer();
    case BUFFER_READ:
        return renderTemplate();
    case BUFFER_WRITE:
        return sendPage();
    case DONE:
        if (headerLen > 0 && flushHeader() > 0)
            return 1;
        state = DEAD;
        return 0;
    case DEAD:
        headerLen = 0;
        keepAliveMode = 1;
        return 0;
    default:
        state = DEAD;
        return 0;
    }
}

int32_t HttpRequestTask::readHeader()
{
    while (scanPos < inputLen) {
        const char byte = input[scanPos];
        bool blank = false;
        switch (state) {
        case READ_HEADER:
            if (byte == '\r' || byte == '\n') {
                lineEnd = input + scanPos;
                state = byte == '\r' ? ONE_CR : ONE_LF;
            }
            break;
        case ONE_CR:
            if (byte == '\n')
                state = ONE_LF;
            else if (byte != '\r')
                state = READ_HEADER;
            break;
        case ONE_LF:
            if (byte == '\r')
                state = TWO_CR;
            else if (byte == '\n')
                blank = true;
            else
                state = READ_HEADER;
            break;
        case TWO_CR:
            if (byte == '\n')
                blank = true;
            else if (byte != '\r')
                state = READ_HEADER;
            break;
        default:
            break;
        }
        ++scanPos;
        if (blank) {
            if (boundary && multipartState != 0) {
                if (multipartState == NO_MP) {
                    // The request header ends here: refuse early, before any upload.
                    bodyStart = scanPos;
                    multipartState = SKIP_MP;
                    if (!accessAndLanguage())
                        return 0;
                }
                lineStart = input + scanPos;
                state = READ_HEADER;
                continue;
            }
            if (!boundary)
                bodyStart = scanPos;
            return headerDone();
        }
        if (state == ONE_LF && lineEnd >= lineStart && lineEnd < input + scanPos &&
            (input[scanPos - 1] == '\n')) {
            *lineEnd = 0;
            char *line = lineStart;
            if (multipartState == NO_MP) {
                const char *mark = method == METHOD_POST && !boundary && requestLine ? strstr(line, "boundary=") : nullptr;
                if (mark) {
                    std::string text(mark + 9);
                    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                        text = text.substr(1, text.size() - 2);
                    boundary = strdup(("--" + text).c_str());
                    if (!parseField(line))
                        return 0;
                } else if (!requestLine) {
                    if (!parseRequestLine(line))
                        return 0;
                    if (http09) {
                        bodyStart = scanPos;
                        return headerDone();
                    }
                } else if (!parseField(line)) {
                    state = DEAD;
                    return 0;
                }
            } else if (multipartState == SKIP_MP) {
                if (strcmp(line, boundary) == 0)
                    multipartState = 0;
            }
            lineStart = input + scanPos;
        }
    }
    if (inputLen >= HTTP_BUFFER) {
        state = DEAD;
        return 0;
    }
    // A first request has 20 s for its header; a successor's client must
    // start within the announced keep-alive time.
    if (headerDeadline == 0)
        headerDeadline = nowMs() + (firstRequest || inputLen > 0 ? FIRST_REQUEST_TICKS * 10 : KEEPALIVE_SECONDS * 1000);
    const int got = connection ? connection->readInto(input + inputLen, HTTP_BUFFER - inputLen, ticksUntil(headerDeadline))
                               : -1;
    if (got >= 1 && inputLen == 0 && !firstRequest)
        headerDeadline = nowMs() + FIRST_REQUEST_TICKS * 10;
    if (got >= 1) {
        inputLen += got;
        return 1;
    }
    keepAliveMode = 1;
    state = DEAD;
    return 0;
}

int32_t HttpRequestTask::parseRequestLine(char *line)
{
    requestLine = line;
    char *p;
    if (strncmp(line, "GET ", 4) == 0) {
        method = METHOD_GET;
        p = line + 4;
    } else if (strncmp(line, "HEAD ", 5) == 0) {
        method = METHOD_HEAD;
        p = line + 5;
    } else if (strncmp(line, "POST ", 5) == 0) {
        method = METHOD_POST;
        p = line + 5;
    } else {
        http09 = 0;
        sendNotImplemented();
        state = DONE;
        return 0;
    }
    http09 = 1;
    while (*p == ' ')
        ++p;
    const size_t length = strcspn(p, " ");
    if (length > URL_SIZE - 1) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    memcpy(url, p, length);
    url[length] = 0;
    queryEnd = url + length;
    p += length;
    if (*p == ' ') {
        while (*p == ' ')
            ++p;
        if (*p) {
            unsigned major = 0, minor = 0;
            int used = 0;
            if (strncmp(p, "HTTP/", 5) != 0 || !isdigit(uint8_t(p[5])) ||
                sscanf(p + 5, "%3u.%3u%n", &major, &minor, &used) != 2 || p[5 + used] != 0 ||
                !isdigit(uint8_t(p[5 + used - 1]))) {
                sendBadRequest();
                state = DONE;
                return 0;
            }
            if (major == 1 && minor <= 1) {
                http09 = 0;
            } else if (major != 0) {
                sendBadRequest();
                state = DONE;
                return 0;
            }
        }
    }
    if (method == METHOD_HEAD && http09) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    return 1;
}

int32_t HttpRequestTask::parseField(char *line)
{
    char *colon = strchr(line, ':');
    if (!colon)
        return 0;
    *colon = 0;
    headerKey(line);
    char *value = colon + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    if (strcmp(line, "CONTENT_LENGTH") == 0) {
        if (!contentLengthText)
            contentLengthText = value;
    } else if (strcmp(line, "COOKIE") == 0) {
        if (!cookie)
            cookie = value;
    } else if (strcmp(line, "HOST") == 0) {
        if (!host) {
            if (value[0] == '[') {
                char *close = strchr(value, ']');
                if (close)
                    close[1] = 0;
            } else {
                value[strcspn(value, ":")] = 0;
            }
            host = hostIsClean(value) ? value : "";
        }
    } else if (strcmp(line, "CONNECTION") == 0) {
        if (keepAliveMode != 1)
            keepAliveMode = strncmp(headerKey(value), "KEEP_ALIVE", 10) == 0 ? 2 : 1;
    }
    return 1;
}

namespace {

// The locale name of a language choice ("de" -> "de_DE.UTF-8"), or "".
const char *localeOf(const char *lang)
{
    P3List *choice = params->language;
    const int32_t index = choice->indexOf(lang);
    if (index < 0 || index >= choice->choiceCount())
        return nullptr;
    const char *locale = choice->choices()[index].label2;
    return locale ? locale : "";
}

} // namespace

// Path decoding, language and page lookup; for a multipart POST also the
// access check, so that a refused upload is never stored. 0: answered.
int32_t HttpRequestTask::accessAndLanguage()
{
    if (!requestLine) {
        sendServerError();
        state = DONE;
        return 0;
    }
    char *q = nullptr;
    if (!splitQuery(url, &q) || url[0] != '/') {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    if (method != METHOD_POST) {
        query = q;
        queryEnd = q ? q + strlen(q) : url + strlen(url);
    }
    char suffix[3] = {};
    normalizePath(url, suffix);
    languageSuffix = suffix[0] != 0;
    if (languageSuffix) {
        memcpy(language, suffix, 3);
    } else {
        const char *current = params->language->currentText();
        snprintf(language, sizeof(language), "%s", current ? current : "");
    }
    findPage(nullptr);
    if (boundary && pageTable && pageIndex >= 0) {
        const bool raw = pageTable->isRaw(pageIndex);
        if (!raw)
            setCommonVars();
        if (!pageTable->checkAccess(pageIndex, this)) {
            redirect("/index.html", nullptr);
            // Read and drop the announced body so the client sees the 302.
            int64_t left = contentLengthText ? strtoll(contentLengthText, nullptr, 10) : 0;
            left -= inputLen - scanPos;
            char sink[4096];
            while (left > 0) {
                const int got = connection->readInto(sink, int(std::min<int64_t>(left, sizeof(sink))),
                                                     BODY_PROGRESS_TICKS);
                if (got < 1)
                    break;
                left -= got;
            }
            return 0;
        }
        refused = false;
        accessChecked = true;
    }
    return 1;
}

int32_t HttpRequestTask::headerDone()
{
    if (!boundary && !accessAndLanguage())
        return 0;
    if (method != METHOD_POST) {
        requestEnd = scanPos;
        return dispatchPage();
    }
    lineStart = input + scanPos;
    state = BODY_WRITE;
    lineEnd = input + inputLen;
    if (!contentLengthText) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    const char *digits = contentLengthText;
    int64_t n = 0;
    if (!*digits) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    for (const char *p = digits; *p; ++p) {
        if (!isdigit(uint8_t(*p)) || n > INT32_MAX) {
            sendBadRequest();
            state = DONE;
            return 0;
        }
        n = n * 10 + (*p - '0');
    }
    if (n > INT32_MAX) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    const int64_t announced = n;
    if (boundary) {
        trailerLen = int32_t(strlen(boundary)) + 6;
        n -= (scanPos - bodyStart) + trailerLen;
    }
    if (n < 0) {
        sendBadRequest();
        state = DONE;
        return 0;
    }
    if (!boundary) {
        query = lineStart;
        if (!readFormBody(int32_t(n))) {
            keepAliveMode = 1;
            sendBadRequest();
            state = DONE;
            return 0;
        }
        queryEnd = query + n;
        requestEnd = scanPos + int32_t(n);
        return dispatchPage();
    }
    if (n <= MAX_UPLOAD) {
        uploadFd = openTempFile();
        if (uploadFd < 0) {
            sendServerError();
            state = DONE;
            return 0;
        }
    }
    bodyDone = 0;
    contentLength = int32_t(n);
    const int64_t total = n + trailerLen;
    const int64_t buffered = lineEnd - lineStart;
    if (buffered > total)
        lineEnd = lineStart + total;
    requestEnd = bodyStart + int32_t(announced);
    return 1;
}

int32_t HttpRequestTask::readFormBody(int32_t length)
{
    const int32_t start = int32_t(query - input);
    if (int64_t(start) + length > HTTP_BUFFER)
        return 0;
    while (inputLen < start + length) {
        const int got = connection->readInto(input + inputLen, start + length - inputLen, BODY_PROGRESS_TICKS);
        if (got < 1)
            return 0;
        inputLen += got;
    }
    return 1;
}

int32_t HttpRequestTask::writeUpload(const void *data, int32_t length)
{
    if (length <= 0 || uploadFd < 0)
        return 0;
    const ssize_t written = write(uploadFd, data, size_t(length));
    if (written >= 0)
        return int32_t(written);
    if (errno == EINTR || errno == EAGAIN)
        return 0;
    perror("write body");
    return -1;
}

int32_t HttpRequestTask::writeBody()
{
    const int32_t total = contentLength + trailerLen;
    int32_t chunk = int32_t(lineEnd - lineStart);
    if (chunk > total - bodyDone)
        chunk = total - bodyDone;
    if (chunk > 0) {
        // Bytes past the data are the closing delimiter.
        const int32_t data = std::max(0, std::min(chunk, contentLength - bodyDone));
        if (data > 0 && uploadFd >= 0) {
            const int32_t written = writeUpload(lineStart, data);
            if (written < 0) {
                // A full disk: drop the file, keep reading the body.
                close(uploadFd);
                uploadFd = -1;
            } else {
                lineStart += written;
                bodyDone += written;
                return 1;
            }
        }
        if (data > 0 && uploadFd < 0) {
            lineStart += data;
            bodyDone += data;
            return 1;
        }
        const int32_t tail = chunk - data;
        if (tail > 0) {
            const int32_t room = int32_t(sizeof(trailer)) - trailerGot;
            memcpy(trailer + trailerGot, lineStart, size_t(std::min(tail, room)));
            trailerGot += std::min(tail, room);
            lineStart += tail;
            bodyDone += tail;
        }
        return 1;
    }
    lineStart = lineEnd = header;
    if (bodyDone < total) {
        state = BODY_READ;
        return 1;
    }
    const std::string closing = std::string("\r\n") + boundary + "--\r\n";
    if (uploadFd >= 0 && (trailerGot != int32_t(closing.size()) || memcmp(trailer, closing.data(), closing.size()) != 0)) {
        close(uploadFd);
        uploadFd = -1;
    }
    return dispatchPage();
}

int32_t HttpRequestTask::readBody()
{
    const int32_t total = contentLength + trailerLen;
    int32_t n = std::min<int32_t>(total - bodyDone, int32_t(header + HTTP_BUFFER - lineEnd));
    if (n >= 1) {
        const int got = connection->readInto(lineEnd, n, BODY_PROGRESS_TICKS);
        if (got < 1) {
            keepAliveMode = 1;
            if (got == IO_TIMEOUT)
                sendBadRequest();
            state = DONE;
            return got == IO_TIMEOUT ? 1 : 0;
        }
        lineEnd += got;
    }
    state = BODY_WRITE;
    return 1;
}

int32_t HttpRequestTask::dispatchPage()
{
    if (!pageTable || pageIndex < 0) {
        sendNotFound();
        state = DONE;
        return 1;
    }
    int32_t result;
    const bool tls = connection && connection->session;
    struct stat info {};
    if (params->http_allowed->isOff() && !tls &&
        (stat(appPath("/flash/cert_pkey.pem").c_str(), &info) == 0 ||
         stat(appPath("/flash/cert_fsrv.pem").c_str(), &info) == 0)) {
        result = redirectorPage(pageTable, this, 1);
    } else {
        if (!accessChecked) {
            if (!pageTable->isRaw(pageIndex))
                setCommonVars();
            if (!pageTable->checkAccess(pageIndex, this)) {
                redirect("/index.html", nullptr);
                state = DONE;
                return 1;
            }
        }
        // A page in another language is remembered only for pages behind
        // the access check.
        if (languageSuffix && pageTable->level(pageIndex) >= 2 && !params->language->isValue(language)) {
            params->language->set(language, 2);
            ptable.saveIfModified();
        }
        if (languageSuffix || strstr(url, ".htm")) {
            const char *locale = localeOf(language);
            if (locale)
                setTranslationLanguage(locale);
        }
        result = pageTable->callHandler(pageIndex, this);
        if (state == DONE)
            return 1;
    }
    if (result <= 0) {
        sendServerError();
        state = DONE;
        return 1;
    }
    if (result != 1) {
        const int32_t next = result & 0xff;
        const int32_t descriptor = result >> 8;
        if (fd >= 0)
            close(fd);
        fd = -1;
        if (descriptor != 0) {
            fd = descriptor;
            struct stat info2 {};
            if (fstat(fd, &info2) == 0) {
                contentLength = S_ISREG(info2.st_mode) ? int32_t(info2.st_size) : 0;
                lastModified = info2.st_mtime;
            }
        }
        if (next == BUFFER_READ) {
            state = BUFFER_READ;
            return 1;
        }
        if (contentLength == 0)
            keepAliveMode = 1;
        sendOk();
        if (method == METHOD_HEAD || (next != FILE_READ && next != PIPE_READ)) {
            if (fd >= 0)
                close(fd);
            fd = -1;
            state = DONE;
            return 1;
        }
        state = next;
        if (flushHeader() < 0) {
            state = DEAD;
            return 0;
        }
        lineStart = lineEnd = header;
        return 1;
    }
    int descriptor = templatePath ? open(templatePath, O_RDONLY | O_CLOEXEC) : -1;
    struct stat file {};
    if (descriptor >= 0 && (fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode))) {
        close(descriptor);
        descriptor = -1;
    }
    if (descriptor < 0) {
        sendNotFound();
        state = DONE;
        return 1;
    }
    fd = descriptor;
    contentLength = int32_t(file.st_size);
    lastModified = file.st_mtime;
    if (method == METHOD_HEAD || contentLength == 0) {
        sendOk();
        close(fd);
        fd = -1;
        state = DONE;
    } else if (pageTable->isRaw(pageIndex)) {
        sendOk();
        if (flushHeader() < 0) {
            state = DEAD;
            return 0;
        }
        lineStart = lineEnd = header;
        state = FILE_READ;
    } else {
        state = BUFFER_READ;
    }
    return 1;
}

int32_t HttpRequestTask::sendFile()
{
    if (fd < 0)
        return 0;
    char chunk[FILE_CHUNK];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return 0;
        if (got == 0)
            break;
        if (connection->write(chunk, int(got), STREAM_WRITE_TICKS, false) != int(got)) {
            state = DEAD;
            return 0;
        }
    }
    state = FILE_DONE;
    return 1;
}

int32_t HttpRequestTask::readPipe()
{
    if (lineEnd >= header + HTTP_BUFFER) {
        state = FILE_WRITE;
        return 1;
    }
    if (fd < 0)
        return 0;
    const ssize_t got = read(fd, lineEnd, size_t(header + HTTP_BUFFER - lineEnd));
    if (got > 0) {
        lineEnd += got;
        state = FILE_WRITE;
    } else if (got == 0) {
        state = FILE_DONE;
    } else if (errno == EAGAIN || errno == EINTR) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {pipeRead, POLLIN, 0}};
        if (poll(fds, 2, -1) > 0 && fds[1].revents)
            readMessage();
    } else {
        perror("pipe read");
        state = DEAD;
        return 0;
    }
    return 1;
}

int32_t HttpRequestTask::writeBuffer()
{
    if (lineStart == lineEnd) {
        if (state == FILE_DONE)
            return 0;
        state = PIPE_READ;
        lineStart = lineEnd = header;
        return 1;
    }
    const int written = connection->write(lineStart, int(lineEnd - lineStart), STREAM_WRITE_TICKS, false);
    if (written < 0) {
        fprintf(stderr, "Error, unexpected (%d)!!\n", written);
        state = DEAD;
        return 0;
    }
    lineStart += written;
    bodyDone += written;
    return 1;
}

int32_t HttpRequestTask::renderTemplate()
{
    if (fd < 0 || page) {
        state = DONE;
        return 1;
    }
    FILE *in = fdopen(fd, "r");
    if (!in) {
        close(fd);
        fd = -1;
        return 0;
    }
    fd = -1;
    const int32_t ports = int32_t(productParams.usb_ports_phy);
    int64_t size = int64_t(contentLength) + 57344;
    if (ports >= 7)
        size = int64_t(contentLength) + ports * 10240 - 4096;
    page = static_cast<char *>(calloc(1, size_t(size)));
    if (!page) {
        fclose(in);
        return 0;
    }
    const int32_t limit = int32_t(size - 1024);
    if (templateRenderer) {
        pageLen = templateRenderer(this, in, page, limit);
    } else {
        pageLen = 0;
        size_t got;
        while (pageLen < limit && (got = fread(page + pageLen, 1, size_t(limit - pageLen), in)) > 0)
            pageLen += int32_t(got);
    }
    if (pageLen < 0)
        pageLen = 0;
    state = BUFFER_WRITE;
    const int32_t room = int32_t(size) - pageLen;
    if (pageLen > pageStats.largestLength) {
        pageStats.largestLength = pageLen;
        pageStats.largestSize = int32_t(size);
        pageStats.largestRoom = room;
        pageStats.largestIndex = pageIndex;
    }
    if (room < pageStats.smallestRoom) {
        pageStats.smallestRoom = room;
        pageStats.smallestLength = pageLen;
        pageStats.smallestSize = int32_t(size);
        pageStats.smallestIndex = pageIndex;
    }
    if (varCapacity > pageStats.largestVarSize)
        pageStats.largestVarSize = varCapacity;
    if (int32_t(varEnd - varBuffer) > pageStats.largestVarUsed) {
        pageStats.largestVarUsed = int32_t(varEnd - varBuffer);
        pageStats.largestVarIndex = pageIndex;
    }
    fclose(in);
    return 1;
}

void HttpRequestTask::setVar(const char *name, const char *value, int32_t length)
{
    if (!name || !value || length < 0 || !varBuffer)
        return;
    std::string stored;
    auto append = [&stored](const char *text, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (text[i] == '\n')
                stored += "<br>";
            stored += text[i];
        }
        stored += '\0';
    };
    append(name, strlen(name));
    append(value, length == 0 ? strlen(value) : strnlen(value, size_t(length)));
    const int32_t used = int32_t(varEnd - varBuffer);
    if (used + int32_t(stored.size()) >= varCapacity) {
        int32_t size = (used + 1026 + int32_t(stored.size())) / 1024 * 1024;
        if (size <= used + int32_t(stored.size()))
            size += 1024;
        char *grown = static_cast<char *>(calloc(1, size_t(size)));
        if (!grown)
            return;
        memcpy(grown, varBuffer, size_t(used));
        free(varBuffer);
        varBuffer = grown;
        varEnd = grown + used;
        varCapacity = size;
    }
    memcpy(varEnd, stored.data(), stored.size());
    varEnd += stored.size();
}

void HttpRequestTask::setIndexedVar(const char *prefix, int32_t index, const char *value)
{
    char name[64];
    snprintf(name, sizeof(name), "%s%d", prefix, index);
    setVar(name, value);
}

void HttpRequestTask::setVarf(const char *name, const char *format, ...)
{
    char value[256];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof(value), format, args);
    va_end(args);
    setVar(name, value);
}

void HttpRequestTask::setIndexedVarf(const char *prefix, int32_t index, const char *format, ...)
{
    char value[256];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof(value), format, args);
    va_end(args);
    setIndexedVar(prefix, index, value);
}

int32_t HttpRequestTask::setCurrentTimeVar()
{
    const time_t now = time(nullptr);
    struct tm parts {};
    if (!localtime_r(&now, &parts))
        return 0;
    setVarf("current_time", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d\n", parts.tm_year + 1900, parts.tm_mon + 1,
            parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return 1;
}

const char *HttpRequestTask::getVar(const char *name) const
{
    for (const char *p = varBuffer; p && p < varEnd;) {
        const char *value = p + strlen(p) + 1;
        if (strcmp(p, name) == 0)
            return value;
        p = value + strlen(value) + 1;
    }
    return nullptr;
}

int32_t HttpRequestTask::varCount(const char *name) const
{
    const std::string key = std::string(name) + "#";
    const char *value = getVar(key.c_str());
    return value ? atoi(value) : -1;
}

void HttpRequestTask::setCommonVars()
{
    int32_t dirLength = 0;
    const char *path = pageTable ? pageTable->currentPath(pageIndex, &dirLength) : "";
    const char *slash = strrchr(path, '/');
    if (slash && slash - path >= 3)
        setVar("SubDir", path + 1, int32_t(slash - path - 1));
    else
        setVar("SubDir", "");
    setVar("FileName", slash ? slash + 1 : path);
    if (host && *host)
        setVar("Host", host);
    setVarf("HttpPort", "%d", httpServerPort);
    setVarf("HttpsPort", "%d", httpsServerPort);
    if (params->protection_test->isValue("test"))
        setVar("HeadInfo", getmuText("Port access control: test mode active until device restart."));
}

void HttpRequestTask::parseForm()
{
    if (formParsed)
        return;
    formParsed = true;
    if (!query || !queryEnd || queryEnd < query || boundary)
        return;
    const std::string data(query, size_t(queryEnd - query));
    size_t at = 0;
    while (at <= data.size() && !data.empty()) {
        size_t end = data.find('&', at);
        if (end == std::string::npos)
            end = data.size();
        const std::string pair = data.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            break;
        std::string name = pair.substr(0, equals);
        std::string value = pair.substr(equals + 1);
        urlDecode(name.data());
        name.resize(strlen(name.c_str()));
        urlDecode(value.data());
        value.resize(strlen(value.c_str()));
        formPairs.emplace_back(std::move(name), std::move(value));
        at = end + 1;
    }
}

const char *HttpRequestTask::formVar(const char *name)
{
    if (!name || !*name || boundary)
        return nullptr;
    parseForm();
    for (const auto &pair : formPairs)
        if (pair.first == name)
            return pair.second.c_str();
    return nullptr;
}

int32_t HttpRequestTask::applyFormParams(const char *maskPrefix, uint32_t *mask)
{
    size_t prefixLength = 0;
    if (maskPrefix && mask) {
        const char *underscore = strchr(maskPrefix, '_');
        prefixLength = underscore ? size_t(underscore - maskPrefix) + 1 : strlen(maskPrefix);
        *mask = 0;
    }
    if (boundary)
        return 0;
    parseForm();
    int32_t count = 0;
    for (auto &[rawName, rawValue] : formPairs) {
        std::string value = rawValue;
        while (!value.empty() && isspace(uint8_t(value.back())))
            value.pop_back();
        const char *name = rawName.c_str();
        if (prefixLength && prefixLength < rawName.size() && isupper(uint8_t(name[0])) &&
            strncmp(name, maskPrefix, prefixLength) == 0) {
            const int n = atoi(name + prefixLength) % 256;
            if (n >= 0 && n < 32)
                *mask |= 1u << n;
        }
        if (strncmp(name, "__", 2) == 0)
            name += 2;
        if (!islower(uint8_t(name[0])))
            continue;
        Param *param = ptable.find(name);
        if (!param || param->has(PF_READ_ONLY))
            continue;
        if (param->has(PF_HASHED) && !value.empty()) {
            bool high = false;
            for (char c : value)
                high = high || uint8_t(c) >= 128;
            if (value == "****" || high)
                continue;
        }
        if (param->set(value.c_str(), int(value.size())) != 0)
            ++count;
    }
    return count;
}

int32_t HttpRequestTask::urlEquals(const char *text) const
{
    return text && strcmp(url, text) == 0 ? 1 : 0;
}

int32_t show_page(PageTable *, HttpRequestTask *request, const char *path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "show_page %s:%d pipe failed: %s\n", "http_request.cpp", __LINE__, strerror(errno));
        return -1;
    }
    request->contentType = "text/html";
    free(request->attachmentName);
    request->attachmentName = nullptr;
    const std::string text = std::string("{.") + path + "}\n";
    writeAll(fds[1], text.data(), text.size());
    close(fds[1]);
    return fds[0] * 256 + BUFFER_READ;
}

int32_t redirectorPage(PageTable *table, HttpRequestTask *request, int32_t https)
{
    request->refreshSeconds = https ? -3 : 1;
    request->redirectTarget = "/start.html";
    return show_page(table, request, "/redirector.html");
}
