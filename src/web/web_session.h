// Web sessions: 17 fixed slots keyed by a random 16-character cookie value,
// kept across a restart of the process in "/var/sessions.raw".
#pragma once

#include <cstdint>
#include <mutex>

constexpr uint32_t SESSION_MAGIC = 0x00010030;
constexpr int SESSION_SLOTS = 17;
constexpr int SESSION_RESERVED = 16;
constexpr int SESSION_KEY_LENGTH = 16;
constexpr int SESSION_FILE_SIZE = 824;

struct WebSession {
    char key[SESSION_KEY_LENGTH + 1];
    int32_t level;
    int64_t lastAccess;
    int64_t created;
    const char *userName;
    int32_t inUse;

    void clear();
    void open(int32_t inUseValue, const char *user, int32_t newLevel);
    int32_t expired(int64_t now);
};

class WebSessionTable {
public:
    WebSessionTable();
    int32_t find(const char *key, int32_t refresh);
    int32_t create(int32_t inUseValue, const char *user, int32_t level);
    void countOpen(int32_t *administrators, int32_t *users);
    int32_t save(const char *path);
    int32_t load(const char *path);
    // The file image, little-endian, field by field.
    void encode(uint8_t *out) const;

    uint32_t magic = SESSION_MAGIC;
    uint32_t reserved = 0;
    WebSession slots[SESSION_SLOTS];
    std::recursive_mutex mutex;
};

extern WebSessionTable webSessions;

// The session clock in ticks (1/100 s); tests set their own.
int64_t currentTicks();
void setSessionClock(int64_t (*clock)());

// The user name shown for a level: `admin_name` for 3, `any_name` for 2.
const char *sessionUserName(int32_t level);
