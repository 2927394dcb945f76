// The page table: every known request path with its access level, and the
// lookup of a request path to its template or file.
#include "web/httpd.h"
#include "web/web_session.h"

#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "runtime/translation.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

PageRecord webPages[WEB_PAGE_COUNT] = {
    {"soSimple", 0, 1, 0, nullptr, nullptr},
    {"/index.html", 0, 0, 0, nullptr, nullptr},
    {"/start.html", 2, 0, 1, nullptr, nullptr},
    {"/exit.html", 2, 0, 1, nullptr, nullptr},
    {"/sitemap.html", 3, 0, 1, nullptr, nullptr},
    {"/contact.html", 1, 0, 1, nullptr, nullptr},
    {"/network/ipv4.html", 3, 0, 1, nullptr, nullptr},
    {"/network/ip4vlan.html", 3, 0, 1, nullptr, nullptr},
    {"/network/ipv6.html", 3, 0, 1, nullptr, nullptr},
    {"/network/wlan.html", 3, 0, 1, nullptr, nullptr},
    {"/network/dns.html", 3, 0, 1, nullptr, nullptr},
    {"/network/snmp.html", 3, 0, 1, nullptr, nullptr},
    {"/network/bonjour.html", 3, 0, 1, nullptr, nullptr},
    {"/device/description.html", 3, 0, 1, nullptr, nullptr},
    {"/device/port.html", 3, 0, 1, nullptr, nullptr},
    {"/device/usb.html", 3, 0, 1, nullptr, nullptr},
    {"/device/time.html", 3, 0, 1, nullptr, nullptr},
    {"/network/email.html", 3, 0, 1, nullptr, nullptr},
    {"/device/notify.html", 3, 0, 1, nullptr, nullptr},
    {"/device/relay.html", 3, 0, 1, nullptr, nullptr},
    {"/security/ssl.html", 3, 0, 1, nullptr, nullptr},
    {"/security/details.html", 3, 0, 1, nullptr, nullptr},
    {"/security/http.html", 3, 0, 1, nullptr, nullptr},
    {"/security/port_access.html", 3, 0, 1, nullptr, nullptr},
    {"/security/authentication.html", 3, 0, 1, nullptr, nullptr},
    {"/security/certificate.html", 3, 0, 1, nullptr, nullptr},
    {"/security/sscert.html", 3, 0, 1, nullptr, nullptr},
    {"/security/rqcert.html", 3, 0, 1, nullptr, nullptr},
    {"/security/pkcs12.html", 3, 0, 1, nullptr, nullptr},
    {"/security/ca.html", 3, 0, 1, nullptr, nullptr},
    {"/security/mime.html", 3, 0, 1, nullptr, nullptr},
    {"/security/request.html", 3, 0, 1, nullptr, nullptr},
    {"/security/encrypt.html", 3, 0, 1, nullptr, nullptr},
    {"/security/devacc.html", 3, 0, 1, nullptr, nullptr},
    {"/security/certgen.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/certreq.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/certcastore.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/certmstore.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/certdstore.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/certpstore.cgi", 3, 0, 1, nullptr, nullptr},
    {"/security/showcert.html", 3, 0, 1, nullptr, nullptr},
    {"/security/showforg.html", 3, 0, 1, nullptr, nullptr},
    {"/security/showmime.html", 3, 0, 1, nullptr, nullptr},
    {"/security/showca.html", 3, 0, 1, nullptr, nullptr},
    {"/security/showrequ.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/backup.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/sdcard.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/reset.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/restart.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/restart.cgi", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/reset.cgi", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/setparams.cgi", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/update.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/updater.html", 3, 0, 1, nullptr, nullptr},
    {"/maintenance/updatecheck.html", 3, 0, 0, nullptr, nullptr},
    {"/maintenance/showparams.html", 3, 0, 1, nullptr, nullptr},
    {"/help/helpzh.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helppt.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpjp.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpes.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpcn.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpen.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpfr.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpkr.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpde.html", 0, 0, 0, nullptr, nullptr},
    {"/help/helpit.html", 0, 0, 0, nullptr, nullptr},
    {"/txt/parameters.txt", 3, 1, 1, nullptr, nullptr},
    {"/txt/hidden.txt", 3, 1, 1, nullptr, nullptr},
    {"/bin/parameters", 3, 1, 1, nullptr, nullptr},
    {"/bin/cert_req.pem", 3, 1, 1, nullptr, nullptr},
    {"/bin/cert_self.pem", 3, 1, 1, nullptr, nullptr},
    {"/bin/cert_forg.pem", 3, 1, 1, nullptr, nullptr},
    {"/info/index.html", 3, 0, 1, nullptr, nullptr},
    {"/info/threads", 3, 1, 1, nullptr, nullptr},
    {"/info/filter", 3, 1, 1, nullptr, nullptr},
    {"/info/usb", 3, 1, 1, nullptr, nullptr},
    {"/info/dir", 3, 1, 1, nullptr, nullptr},
    {"/info/file", 3, 1, 1, nullptr, nullptr},
    {"/info/net", 3, 1, 1, nullptr, nullptr},
    {"/info/dev", 3, 1, 1, nullptr, nullptr},
    {"/info/cleancerts", 3, 1, 1, nullptr, nullptr},
    {"/info/wlan", 3, 1, 1, nullptr, nullptr},
    {"/bin/cpu.bmp", 0, 1, 0, nullptr, nullptr},
};

int32_t pageCount = -1;
PageTable *pageTable = nullptr;

void readWifiSerial()
{
    // The WLAN module reads the card's serial number once it exists.
}

PageTable::PageTable(PageRecord *recordArray, int32_t recordCount) : records(recordArray), count(recordCount)
{
    pageCount = recordCount;
}

PageTable::~PageTable()
{
    pageCount = -1;
}

const char *PageTable::productName()
{
    return productParams.product_name;
}

int32_t PageTable::find(const char *path) const
{
    if (!path || !records || count <= 0)
        return -1;
    for (int32_t i = 0; i < count; ++i)
        if (strcmp(records[i].path, path) == 0)
            return i;
    const size_t length = strlen(path);
    if (length > 5 && strcmp(path + length - 5, ".html") == 0)
        return -1;
    return 0;
}

int32_t PageTable::chkPageNo(int32_t index) const
{
    if (index >= 0 && index < count)
        return 1;
    fprintf(stderr, "%s ERROR illegal pageIDX !! 0 <= %d < %d\n", "chkPageNo", index, count);
    return 0;
}

int32_t PageTable::isRaw(int32_t index) const
{
    return chkPageNo(index) && records[index].raw == 1 ? 1 : 0;
}

int32_t PageTable::callHandler(int32_t index, HttpRequestTask *request) const
{
    if (!chkPageNo(index))
        return 0;
    return records[index].handler ? records[index].handler(request) : 1;
}

const char *PageTable::currentPath(int32_t index, int32_t *dirLength) const
{
    if (!chkPageNo(index)) {
        if (dirLength)
            *dirLength = 0;
        return "";
    }
    if (dirLength)
        *dirLength = int32_t(records[index].lastSlash - records[index].path) - 1;
    return records[index].path;
}

void PageTable::setRedirectTarget(HttpRequestTask *request) const
{
    request->redirectTarget =
        request->pageIndex >= 0 && request->pageIndex < count ? records[request->pageIndex].path : "/index.html";
}

void PageTable::computeLastSlash()
{
    for (int32_t i = 0; i < count; ++i) {
        const char *slash = strrchr(records[i].path, '/');
        records[i].lastSlash = slash ? slash + 1 : records[i].path;
    }
}

namespace {

// The value of the cookie pair named exactly "SessKey".
std::string sessionKeyOf(const char *cookie)
{
    if (!cookie)
        return {};
    const char *p = cookie;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';')
            ++p;
        const char *end = strchr(p, ';');
        const size_t length = end ? size_t(end - p) : strlen(p);
        if (length > 8 && strncmp(p, "SessKey=", 8) == 0)
            return std::string(p + 8, std::min<size_t>(length - 8, SESSION_KEY_LENGTH));
        p += length;
    }
    return {};
}

} // namespace

int32_t PageTable::checkAccess(int32_t index, HttpRequestTask *request)
{
    if (params->sessKeys->isOff()) {
        request->setVar("SessUsr", sessionUserName(3));
        request->setVar("SessAdm", "1");
        return 1;
    }
    const int32_t pageLevel = level(index);
    if (pageLevel == 0)
        return 1;
    const std::string key = sessionKeyOf(request->cookie);
    if (key.empty()) {
        if (pageLevel == 1)
            return 1;
        request->setVar("ErrMsg", "Illegal request.You are not logged in.");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(webSessions.mutex);
    const int32_t slot = webSessions.find(key.c_str(), records[index].refreshSession);
    if (pageLevel == 1 && slot < 0)
        return 1;
    if (slot < 0) {
        request->setVar("ErrMsg", slot == -1 ? "Invalid session key" : "Session key timed out");
        return 0;
    }
    const WebSession &session = webSessions.slots[slot];
    if (pageLevel > 1 && (session.level < pageLevel || (slot == SESSION_RESERVED && pageLevel != 4))) {
        if (slot == SESSION_RESERVED)
            request->setVar("SessGod", "1");
        request->setVar("ErrMsg", "Insufficient rights");
        return 0;
    }
    request->setVar("SessKey", session.key);
    request->setVar("SessUsr", session.userName ? session.userName : "");
    request->setVarf("SessAdm", "%d", session.level == 3 ? 1 : 0);
    if (slot == SESSION_RESERVED)
        request->setVar("SessGod", "1");
    request->sessionLevel = session.level;
    return 1;
}

WebPageTable::WebPageTable() : PageTable(webPages, WEB_PAGE_COUNT)
{
    computeLastSlash();
    setvbuf(stdin, nullptr, _IOLBF, 0);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    readWifiSerial();
    webSessions.load(appPath("/var/sessions.raw").c_str());
    if (productParams.product_id == 365)
        productSubdir = PRODUCT_365_SUBDIR;
}

WebPageTable::~WebPageTable()
{
    webSessions.save(appPath("/var/sessions.raw").c_str());
}

const char *WebPageTable::productName()
{
    return productParams.product_name;
}

namespace {

bool exists(const std::string &path, bool *directory = nullptr)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    if (directory)
        *directory = S_ISDIR(info.st_mode);
    return true;
}

constexpr const char *templateExtensions[] = {"html", "htm", "mlc", "php", "cgi"};

// The first of base + each template extension that is a file.
bool firstFile(const std::string &base, std::string &found)
{
    for (const char *extension : templateExtensions) {
        const std::string next = base + extension;
        bool directory = false;
        if (exists(next, &directory) && !directory) {
            found = next;
            return true;
        }
    }
    return false;
}

} // namespace

int32_t HttpRequestTask::findPage(const char *path)
{
    free(templatePath);
    templatePath = nullptr;
    if (!path)
        path = url;
    if (!pageTable) {
        pageIndex = -1;
        return -1;
    }
    const std::string templates = appPath("/romfs/templates");
    int32_t index = pageTable->find(path);
    std::string pagePath;
    std::string found;
    if (index >= 1) {
        pagePath = pageTable->records[index].path;
    } else {
        std::string candidate = templates + std::string(path).substr(0, 2048);
        bool directory = false;
        if (!exists(candidate, &directory)) {
            const size_t dot = candidate.rfind('.');
            const size_t slash = candidate.rfind('/');
            if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
                pageIndex = -1;
                return -1;
            }
            if (!firstFile(candidate.substr(0, dot + 1), candidate)) {
                pageIndex = -1;
                return -1;
            }
        } else if (directory) {
            if (candidate.back() != '/')
                candidate += '/';
            if (!firstFile(candidate + "index.", candidate)) {
                pageIndex = -1;
                return -1;
            }
        }
        pagePath = candidate.substr(templates.size());
        index = pageTable->find(pagePath.c_str());
        found = candidate;
    }
    if (pageTable->productSubdir) {
        const std::string product =
            appPath("/romfs") + "/" + pageTable->productSubdir + pagePath;
        if (exists(product))
            found = product;
    }
    if (found.empty())
        found = templates + pagePath;
    templatePath = strdup(found.c_str());
    pageIndex = index;
    return index;
}

void normalizePath(char *path, char *language)
{
    // Drop doubled slashes and "." / ".." segments; ".." never climbs.
    char *out = path;
    const char *in = path;
    while (*in) {
        const char c = *in;
        *out++ = *in++;
        if (c != '/')
            continue;
        for (;;) {
            if (*in == '/') {
                ++in;
            } else if (in[0] == '.' && (in[1] == '/' || in[1] == 0)) {
                in += 1;
            } else if (in[0] == '.' && in[1] == '.' && (in[2] == '/' || in[2] == 0)) {
                in += 2;
            } else {
                break;
            }
        }
    }
    *out = 0;

    if (language)
        language[0] = 0;
    for (char *p = path; *p; ++p) {
        if (p[0] == '_' && isalpha(uint8_t(p[1])) && isalpha(uint8_t(p[2])) && isascii(p[1]) &&
            isascii(p[2]) && (p[3] == 0 || p[3] == '.')) {
            if (language) {
                language[0] = p[1];
                language[1] = p[2];
                language[2] = 0;
            }
            memmove(p, p + 3, strlen(p + 3) + 1);
            return;
        }
    }
    if (strlen(path) > 15 && strncmp(path, "/help/help", 10) == 0 && isascii(path[10]) &&
        isalpha(uint8_t(path[10])) && isascii(path[11]) && isalpha(uint8_t(path[11])) && language) {
        language[0] = path[10];
        language[1] = path[11];
        language[2] = 0;
    }
}
