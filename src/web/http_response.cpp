// Response headers, the fixed status responses and the text helpers of the
// web server.
#include "web/httpd.h"

#include "net/connection.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

struct MimeEntry {
    const char *extension;
    const char *type;
};

constexpr MimeEntry mimeTable[] = {
    {"JPG", "image/jpeg"},  {"JPEG", "image/jpeg"},       {"JPE", "image/jpeg"},
    {"GIF", "image/gif"},   {"PNG", "image/png"},         {"CSS", "text/css"},
    {"TXT", "text/plain"},  {"TEXT", "text/plain"},       {"BIN", "application/octet-stream"},
    {"ZIP", "application/zip"}, {"GZ", "application/zip"}, {"PHP", "application/x-httpd-php"},
    {"CGI", "application/x-httpd-cgi"}, {"JS", "application/x-javascript"},
};

} // namespace

char *httpDate(char *out, const time_t *when)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = when ? *when : time(nullptr);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday % 7], parts.tm_mday,
             months[parts.tm_mon % 12], (parts.tm_year + 1900) % 10000, parts.tm_hour % 100, parts.tm_min % 100,
             parts.tm_sec % 100);
    memcpy(out, text, 29);
    out[29] = 0;
    return out;
}

char *headerKey(char *text)
{
    for (char *p = text; *p; ++p)
        *p = *p == '-' ? '_' : char(toupper(uint8_t(*p)));
    return text;
}

const char *mimeType(const char *path)
{
    const char *dot = path ? strrchr(path, '.') : nullptr;
    if (!dot)
        return "text/html";
    char extension[12] = {};
    strncpy(extension, dot + 1, 11);
    headerKey(extension);
    for (const auto &entry : mimeTable)
        if (strcmp(entry.extension, extension) == 0)
            return entry.type;
    return "text/html";
}

int32_t splitQuery(char *path, char **query)
{
    if (query)
        *query = nullptr;
    char *out = path;
    const char *in = path;
    while (*in) {
        if (*in == '?') {
            if (query)
                *query = const_cast<char *>(in + 1);
            break;
        }
        if (*in == '#') {
            const char *mark = strchr(in, '?');
            if (mark && query)
                *query = const_cast<char *>(mark + 1);
            break;
        }
        if (*in == '%') {
            const int high = hexValue(in[1]);
            const int low = high < 0 ? -1 : hexValue(in[2]);
            if (in[1] == 0 || in[2] == 0 || high < 0 || low < 0) {
                *out = 0;
                return 0;
            }
            *out++ = char(high * 16 + low);
            in += 3;
            continue;
        }
        *out++ = *in == '+' ? ' ' : *in;
        ++in;
    }
    // The query stays where it is; the path ends before it.
    if (query && *query) {
        const size_t length = strlen(*query);
        memmove(out + 1, *query, length + 1);
        *out = 0;
        *query = out + 1;
    } else {
        *out = 0;
    }
    return 1;
}

char *urlDecode(char *text)
{
    char *out = text;
    for (const char *in = text; *in; ++in) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%' && hexValue(in[1]) >= 0 && hexValue(in[2]) >= 0) {
            *out++ = char(hexValue(in[1]) * 16 + hexValue(in[2]));
            in += 2;
        } else {
            *out++ = *in; // a "%" without two hex digits stays
        }
    }
    *out = 0;
    return text;
}

char *cutAtMarkup(char *text)
{
    text[strcspn(text, "<?")] = 0;
    return text;
}

bool hostIsClean(const char *host)
{
    if (!host || !*host)
        return false;
    for (const char *p = host; *p; ++p)
        if (!isalnum(uint8_t(*p)) && !strchr(".-:[]", *p))
            return false;
    return true;
}

int32_t HttpRequestTask::addHeader(const char *text)
{
    if (!text || !*text || state == DEAD)
        return headerLen;
    const size_t length = strlen(text);
    if (headerLen + length > size_t(HTTP_BUFFER)) {
        state = DEAD;
        return -1;
    }
    memcpy(header + headerLen, text, length);
    headerLen += int32_t(length);
    return headerLen;
}

namespace {

int32_t flushBuffer(TcpConnection *connection, const char *data, int32_t &sent, int32_t &length, int32_t &state)
{
    if (state == DEAD || !connection) {
        sent = length = 0;
        return -2;
    }
    if (sent < length) {
        const int written = connection->write(data + sent, length - sent, 0, false);
        if (written < 0) {
            sent = length = 0;
            state = DEAD;
            return -2;
        }
        sent += written;
    }
    if (sent >= length) {
        sent = length = 0;
        return 0;
    }
    return length - sent;
}

} // namespace

int32_t HttpRequestTask::flushHeader()
{
    return flushBuffer(connection, header, headerSent, headerLen, state);
}

int32_t HttpRequestTask::flushPage()
{
    if (!page) {
        pageSent = pageLen = 0;
        return -2;
    }
    return flushBuffer(connection, page, pageSent, pageLen, state);
}

void HttpRequestTask::addConnection()
{
    if (requestsLeft > 0 && keepAliveMode == 2 && status < 500) {
        char line[96];
        snprintf(line, sizeof(line), "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n",
                 KEEPALIVE_SECONDS, requestsLeft);
        addHeader(line);
    } else {
        addHeader("Connection: close\r\n");
    }
}

void HttpRequestTask::addCommonHeaders()
{
    char line[64] = "Date: ";
    httpDate(line + 6, nullptr);
    strcat(line, "\r\n");
    addHeader(line);
    addHeader("Server: KOV HTTP Server\r\n");
    addConnection();
    addHeader("Accept-Charset: UTF-8\r\n");
}

void HttpRequestTask::addContentLength(int64_t n)
{
    char line[48];
    snprintf(line, sizeof(line), "Content-Length: %lld\r\n", static_cast<long long>(n));
    addHeader(line);
}

void HttpRequestTask::addLastModified()
{
    char line[64] = "Last-Modified: ";
    httpDate(line + 15, &lastModified);
    strcat(line, "\r\n");
    addHeader(line);
}

void HttpRequestTask::addContentType()
{
    addHeader("Content-Type: ");
    if (contentType) {
        addHeader(contentType);
        if (attachmentName) {
            addHeader("\r\nContent-disposition: attachment; filename=");
            addHeader(attachmentName);
            free(attachmentName);
            attachmentName = nullptr;
        }
    } else {
        addHeader(mimeType(url));
    }
    addHeader("; charset=UTF-8\r\n");
}

int32_t HttpRequestTask::sendOk()
{
    status = 200;
    if (http09)
        return 0;
    addHeader("HTTP/1.1 200 OK\r\n");
    addCommonHeaders();
    if (contentLength != 0)
        addContentLength(contentLength);
    addLastModified();
    addContentType();
    addHeader("\r\n");
    return 0;
}

int32_t HttpRequestTask::sendPage()
{
    lastModified = time(nullptr);
    contentLength = pageLen;
    status = 200;
    if (!http09) {
        addHeader("HTTP/1.1 200 OK\r\n");
        addCommonHeaders();
        addCacheControl();
        addFrameOptions();
        if (pageLen != 0)
            addContentLength(pageLen);
        addLastModified();
        addContentType();
        addPragmaNoCache();
        addHeader("\r\n");
    }
    if (flushHeader() != 0)
        return 0;
    if (method == METHOD_HEAD)
        return 0; // a HEAD never gets a body
    return flushPage() > 0 ? 1 : 0;
}

namespace {

constexpr const char *HTML_CONTENT = "Content-Type: text/html; charset=UTF-8\r\n";

} // namespace

int32_t HttpRequestTask::sendFound(const char *location, const char *extra)
{
    keepAliveMode = 1;
    status = 302;
    if (!http09) {
        addHeader("HTTP/1.1 302 Moved Temporarily\r\n");
        addCommonHeaders();
        addHeader(HTML_CONTENT);
        addHeader("Location: ");
        addHeader(location);
        if (extra) {
            addHeader("\r\n");
            addHeader(extra);
        }
        addHeader("\r\n\r\n");
    }
    if (method != METHOD_HEAD) {
        addHeader("<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>"
                  "The document has moved\n<A HREF=\"");
        addHeader(location);
        addHeader("\">here</A>.\n</BODY></HTML>\n");
    }
    return flushHeader();
}

namespace {

struct StatusText {
    int32_t status;
    const char *line;
    const char *title;
    const char *text;
};

constexpr StatusText statusTexts[] = {
    {400, "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request",
     "Your client has issued a malformed or illegal request."},
    {500, "HTTP/1.1 500 Server Error\r\n", "500 Server Error",
     "The server encountered an internal error and could not complete your request."},
    {501, "HTTP/1.1 501 Not Implemented\r\n", "501 Not Implemented", "POST to non-script is not supported."},
};

} // namespace

namespace {

int32_t sendStatus(HttpRequestTask &request, const StatusText &entry, const char *quoted)
{
    request.keepAliveMode = 1;
    request.status = entry.status;
    if (!request.http09) {
        request.addHeader(entry.line);
        request.addCommonHeaders();
        request.addHeader(HTML_CONTENT);
        request.addHeader("\r\n");
    }
    if (request.method != METHOD_HEAD) {
        char text[256];
        snprintf(text, sizeof(text), "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\n<BODY><H1>%s</H1>\n", entry.title,
                 entry.title);
        request.addHeader(text);
        if (quoted) {
            request.addHeader("The requested URL ");
            request.addHeader(quoted);
            request.addHeader(" was not found on this server.");
        } else {
            request.addHeader(entry.text);
        }
        request.addHeader("\n</BODY></HTML>\n");
    }
    return request.flushHeader();
}

} // namespace

int32_t HttpRequestTask::sendBadRequest()
{
    return sendStatus(*this, statusTexts[0], nullptr);
}

int32_t HttpRequestTask::sendServerError()
{
    return sendStatus(*this, statusTexts[1], nullptr);
}

int32_t HttpRequestTask::sendNotImplemented()
{
    return sendStatus(*this, statusTexts[2], nullptr);
}

int32_t HttpRequestTask::sendNotFound()
{
    static constexpr StatusText notFound{404, "HTTP/1.1 404 Not Found\r\n", "404 Not Found", ""};
    return sendStatus(*this, notFound, cutAtMarkup(url));
}

int32_t HttpRequestTask::redirect(const char *target, const char *extra)
{
    char location[128];
    const char *path = target && *target == '/' ? target + 1 : (target ? target : "");
    const char *dot = strrchr(path, '.');
    if (language[0] && dot)
        snprintf(location, 126, "/%.*s_%s%s", int(dot - path), path, language, dot);
    else
        snprintf(location, 126, "/%s", path);
    sendFound(location, extra);
    state = DONE;
    return 1;
}
