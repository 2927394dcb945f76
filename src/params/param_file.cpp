// The parameter file: one "name = value" line per stored parameter.
#include "params/param_table.h"

#include "runtime/boot_log.h"
#include "runtime/paths.h"
#include "runtime/unwired.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_MAX_CHARS = 319;  // longer lines are skipped whole
constexpr int CARD_READY = 3;
constexpr const char *CARD_DIR = "/var/slot1";

// One save at a time: two writers would otherwise share the temporary file.
std::mutex saveMutex;
// Files a factory reset removed: a later save (a pending commit, an SNMP
// COMMIT) would bring the old settings back before the restart.
std::set<std::string> resetFiles;

bool stored(const Param *p) { return p && !p->has(PF_VOLATILE | PF_DISABLED); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void syncDirectoryOf(const std::string &path)
{
    std::string copy = path;
    int fd = ::open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Reads one line into buffer; false at the end of the file. A line longer
// than the buffer is consumed whole and reported through tooLong.
bool readLine(FILE *file, char (&buffer)[LINE_MAX_CHARS + 1], size_t *length, bool *tooLong)
{
    size_t n = 0;
    bool any = false;
    *tooLong = false;
    int c;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < LINE_MAX_CHARS)
            buffer[n++] = static_cast<char>(c);
        else
            *tooLong = true;
    }
    buffer[n] = '\0';
    *length = n;
    return any;
}

} // namespace

std::string paramFilePath() { return appPath("/etc/params.dat"); }

std::string cardParamFilePath() { return appPath("/var/slot1/params.dat"); }

// Writes the lines to a temporary file beside the target, flushes it to the
// disk and renames it over the target, so a failed save (full disk) leaves
// the old file whole.
int ParamTable::writeOne(const char *path)
{
    size_t width = 0;
    for (int32_t i = 0; i < count; ++i)
        if (stored(itemArray[i]))
            width = std::max(width, strlen(itemArray[i]->name));

    const std::string target = path;
    if (resetFiles.count(target))
        return 0;
    const std::string temporary = target + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    FILE *file = fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    bool ok = true;
    for (int32_t i = 0; i < count && ok; ++i) {
        Param *p = itemArray[i];
        if (!stored(p))
            continue;
        ok = fprintf(file, " %*s = ", static_cast<int>(width), p->name) >= 0 && p->print(file) >= 0 &&
             fputc('\n', file) != EOF;
    }
    ok = ok && fflush(file) == 0 && !ferror(file) && fsync(fileno(file)) == 0;
    ok = fclose(file) == 0 && ok;
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    syncDirectoryOf(target);
    return 0;
}

int ParamTable::write(const char *path)
{
    std::lock_guard<std::mutex> guard(saveMutex);
    if (writeOne(path) < 0)
        return -1;
    if (params->sw_features && (params->sw_features->get() & FEAT_SDCARD) && params->autoSync->isOn() &&
        unwired::cardSlotState() == CARD_READY) {
        if (writeOne(cardParamFilePath().c_str()) < 0)
            return -1;
        writeBootLog(appPath(CARD_DIR).c_str());
        sync();
    }
    return 0;
}

int ParamTable::read(FILE *file, bool fromUpload)
{
    uint32_t result = 0;
    char line[LINE_MAX_CHARS + 1];
    size_t length;
    bool tooLong;
    while (readLine(file, line, &length, &tooLong)) {
        if (tooLong)
            continue;
        while (length && (line[length - 1] == '\r' || line[length - 1] == '\n'))
            line[--length] = '\0';
        if (length < 4)
            continue;
        char *name = line;
        while (isBlank(*name))
            ++name;
        char *nameEnd = name;
        while (*nameEnd && *nameEnd != '=' && !isBlank(*nameEnd))
            ++nameEnd;
        Param *p = find(name, static_cast<int>(nameEnd - name));
        if (!p)
            continue;
        // Device-kept values come from the device, never from an upload.
        if (fromUpload && p->has(PF_READ_ONLY | PF_VOLATILE))
            continue;
        char *equals = strchr(nameEnd, '=');
        if (!equals)
            continue;
        char *value = equals + 1;
        while (isBlank(*value))
            ++value;
        char *valueEnd = line + length;
        while (valueEnd > value && isBlank(valueEnd[-1]))
            --valueEnd;
        const int valueLength = static_cast<int>(valueEnd - value);
        // The stored file holds the hash itself; an upload holds clear text.
        if (!fromUpload && p->has(PF_HASHED)) {
            p->flags.fetch_and(~static_cast<uint32_t>(PF_HASHED));
            result |= p->set(value, valueLength);
            p->flags.fetch_or(PF_HASHED);
        } else {
            result |= p->set(value, valueLength);
        }
    }
    return result ? 1 : 0;
}

int ParamTable::load(const char *path)
{
    int result = 0;
    if (FILE *file = fopen(path, "re")) {
        result = read(file, false);
        fclose(file);
    }
    // A file that names this user switches the web logins on instead.
    const char *anyName = params->any_name->value.load();
    if (params->sessKeys->isOff() && anyName && strcmp(anyName, "trelwick") == 0) {
        params->sessKeys->setIntChecked(1);
        params->any_name->set("User");
    }
    return result;
}

int ParamTable::loadUpload(int *fd)
{
    if (!fd || *fd < 0)
        return -1;
    int descriptor = *fd;
    *fd = -1;
    FILE *file = fdopen(descriptor, "r");
    if (!file) {
        ::close(descriptor);
        return -1;
    }
    int result = read(file, true);
    fclose(file);
    return result;
}

int factoryReset()
{
    std::lock_guard<std::mutex> guard(saveMutex);
    resetFiles.insert(paramFilePath());
    resetFiles.insert(cardParamFilePath());
    int removed = unlink(paramFilePath().c_str()) == 0 ? 1 : 0;
    if (params->autoSync->isOn()) {
        rename(cardParamFilePath().c_str(), appPath("/var/slot1/params.bup").c_str());
        sync();
    }
    return removed;
}
