#include "web/web_session.h"

#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/random_text.h"
#include "runtime/supervisor.h"
#include "runtime/translation.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

WebSessionTable webSessions;

namespace {

int64_t systemTicks()
{
    return int64_t(getTicks());
}

int64_t (*sessionClock)() = systemTicks;

void put32(uint8_t *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

void put64(uint8_t *out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint32_t get32(const uint8_t *in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(in[i]) << (8 * i);
    return value;
}

uint64_t get64(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= uint64_t(in[i]) << (8 * i);
    return value;
}

} // namespace

int64_t currentTicks()
{
    return sessionClock();
}

void setSessionClock(int64_t (*clock)())
{
    sessionClock = clock ? clock : systemTicks;
}

const char *sessionUserName(int32_t level)
{
    StringParam *name = level == 3 ? params->admin_name : params->any_name;
    const char *text = name->getString();
    if (name->has(PF_TRANSLATED) && text && *text)
        return getmuText(text);
    return text;
}

void WebSession::clear()
{
    inUse = -1;
    level = 0;
    lastAccess = 0;
    created = 0;
    userName = nullptr;
    key[0] = 0;
    key[SESSION_KEY_LENGTH] = 0;
}

void WebSession::open(int32_t inUseValue, const char *user, int32_t newLevel)
{
    inUse = inUseValue;
    userName = user;
    level = newLevel;
    lastAccess = created = currentTicks();
    if (!randomAlnum(key, SESSION_KEY_LENGTH)) {
        clear(); // never hand out a predictable key
        return;
    }
    key[SESSION_KEY_LENGTH] = 0;
}

int32_t WebSession::expired(int64_t now)
{
    if (params->sessKeyTimer->isOff())
        return 0;
    const int32_t timeout = params->sessKeyTimeout->get();
    if (timeout == 0)
        return 0;
    if ((now - lastAccess) / 100 > timeout) {
        clear();
        return 1;
    }
    return 0;
}

WebSessionTable::WebSessionTable()
{
    for (auto &slot : slots)
        slot.clear();
}

int32_t WebSessionTable::find(const char *key, int32_t refresh)
{
    if (!key || !*key)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const int64_t now = currentTicks();
    for (int i = 0; i < SESSION_SLOTS; ++i) {
        WebSession &slot = slots[i];
        if (slot.inUse == -1 || slot.key[0] == 0 || strncmp(slot.key, key, SESSION_KEY_LENGTH) != 0)
            continue;
        if (slot.expired(now))
            return -2;
        if (refresh)
            slot.lastAccess = now;
        return i;
    }
    return -1;
}

int32_t WebSessionTable::create(int32_t inUseValue, const char *user, int32_t level)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (level == 4) {
        slots[SESSION_RESERVED].open(inUseValue, user, level);
        return slots[SESSION_RESERVED].key[0] ? SESSION_RESERVED : -1;
    }
    const int64_t now = currentTicks();
    int candidate = -1;
    for (int i = level == 3 ? 2 : 0; i < SESSION_RESERVED; ++i) {
        WebSession &slot = slots[i];
        if (slot.inUse == -1 || slot.expired(now)) {
            slot.open(inUseValue, user, level);
            return slot.key[0] ? i : -1;
        }
        if (slot.level <= level && (candidate < 0 || slot.lastAccess < slots[candidate].lastAccess))
            candidate = i;
    }
    if (candidate < 0)
        return -1;
    slots[candidate].open(inUseValue, user, level);
    return slots[candidate].key[0] ? candidate : -1;
}

void WebSessionTable::countOpen(int32_t *administrators, int32_t *users)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const int64_t now = currentTicks();
    int32_t admins = 0, plain = 0;
    for (int i = 0; i < SESSION_RESERVED; ++i) {
        WebSession &slot = slots[i];
        if (slot.inUse == -1 || slot.expired(now))
            continue;
        if (slot.level == 3)
            ++admins;
        else if (slot.level == 2)
            ++plain;
    }
    if (administrators)
        *administrators = admins;
    if (users)
        *users = plain;
}

void WebSessionTable::encode(uint8_t *out) const
{
    memset(out, 0, SESSION_FILE_SIZE);
    put32(out, magic);
    put32(out + 4, reserved);
    for (int i = 0; i < SESSION_SLOTS; ++i) {
        uint8_t *at = out + 8 + 48 * i;
        const WebSession &slot = slots[i];
        memcpy(at, slot.key, SESSION_KEY_LENGTH);
        put32(at + 20, uint32_t(slot.level));
        put64(at + 24, uint64_t(slot.lastAccess));
        put64(at + 32, uint64_t(slot.created));
        put32(at + 40, 0); // the user name pointer is meaningless in the file
        put32(at + 44, uint32_t(slot.inUse));
    }
}

int32_t WebSessionTable::save(const char *path)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    FILE *file = fopen(path, "wb");
    if (!file)
        return 0;
    const int64_t now = currentTicks();
    for (int i = 0; i < SESSION_RESERVED; ++i) {
        WebSession &slot = slots[i];
        if (slot.inUse == -1 || slot.expired(now))
            continue;
        slot.lastAccess -= now;
        slot.created -= now;
    }
    uint8_t image[SESSION_FILE_SIZE];
    encode(image);
    const bool ok = fwrite(image, 1, sizeof(image), file) == sizeof(image);
    const bool closed = fclose(file) == 0;
    return ok && closed ? 1 : 0;
}

int32_t WebSessionTable::load(const char *path)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    uint8_t image[SESSION_FILE_SIZE];
    bool good = false;
    if (kickOffCount != 0) {
        if (FILE *file = fopen(path, "rb")) {
            good = fread(image, 1, sizeof(image), file) == sizeof(image) && get32(image) == SESSION_MAGIC;
            fclose(file);
        }
    }
    if (!good) {
        unlink(path);
        for (int i = 0; i < SESSION_RESERVED; ++i)
            slots[i].clear();
        return 0;
    }
    const int64_t now = currentTicks();
    for (int i = 0; i < SESSION_RESERVED; ++i) {
        const uint8_t *at = image + 8 + 48 * i;
        WebSession &slot = slots[i];
        slot.clear();
        const int32_t inUse = int32_t(get32(at + 44));
        if (inUse == -1)
            continue;
        memcpy(slot.key, at, SESSION_KEY_LENGTH);
        slot.key[SESSION_KEY_LENGTH] = 0;
        for (int c = 0; c < SESSION_KEY_LENGTH; ++c)
            if (!isalnum(uint8_t(slot.key[c])))
                slot.key[0] = 0;
        slot.level = int32_t(get32(at + 20));
        slot.lastAccess = int64_t(get64(at + 24));
        slot.created = int64_t(get64(at + 32));
        slot.inUse = inUse;
        if (slot.key[0] == 0 || (slot.level != 2 && slot.level != 3) || slot.expired(now)) {
            slot.clear();
            continue;
        }
        slot.userName = sessionUserName(slot.level);
    }
    return 1;
}
