// The ZEP wire format: headers, codes, statuses and every payload layout the
// server reads or writes. Big-endian unless a layout says otherwise. Both the
// session code and the tests build and read messages only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ZepCode : uint32_t {
    ZEP_VERSION = 1,
    ZEP_DEVICE_LIST = 2,
    ZEP_CLAIM_INTERFACE = 4,
    ZEP_RELEASE_INTERFACE = 5,
    ZEP_CLOSE_DEVICE = 6,
    ZEP_SUBMIT_URB = 8,
    ZEP_DISCARD_URB = 9,
    ZEP_DISCARD_ENDPOINT = 11,
    ZEP_CLEAR_HALT = 12,
    ZEP_RESET_DEVICE = 13,
    ZEP_KEEPALIVE = 16,
    ZEP_DEVICE_REMOVED = 17,
    ZEP_PORT_DISCONNECTED = 19,
    ZEP_SET_CONFIGURATION = 21,
    ZEP_PORT_TAGS = 22,
    ZEP_BUSY_MASK = 23,
    ZEP_DEVICE_NAME = 24,
    ZEP_OPEN_DEVICE = 25,
    ZEP_DEVICE_STATUS = 26,
    ZEP_VERSION_EX = 27,
    ZEP_DEVICE_LIST_KEYED = 29,
};

constexpr uint32_t ZEP_REPLY_FLAG = 0x1000;
constexpr uint32_t ZEP_COMPLETION = 0x1008;
constexpr uint32_t ZEP_URB_PART = 0x101c;
constexpr uint32_t ZEP_ISO_MARKER = 0x12345678;

enum ZepStatusClass : uint32_t {
    ZEP_STATUS_OK = 0,
    ZEP_STATUS_PENDING = 1,
    ZEP_STATUS_GONE = 2,
    ZEP_STATUS_ERROR = 3,
    ZEP_STATUS_REFUSED = 5,
};

constexpr uint16_t ZEP_VERSION_MAJOR = 107;
constexpr uint16_t ZEP_VERSION_MINOR = 0;
constexpr uint16_t ZEP_VERSION_BUILD = 118;

constexpr size_t ZEP_REQUEST_HEADER_SIZE = 16;
constexpr size_t ZEP_REPLY_HEADER_SIZE = 24;
constexpr size_t ZEP_NOTICE_SIZE = 18;
constexpr size_t ZEP_DEVICE_ENTRY_SIZE = 22;
constexpr size_t ZEP_URB_HEADER_SIZE = 12;
constexpr size_t ZEP_ISO_DESCRIPTOR_SIZE = 16;
constexpr size_t ZEP_SETUP_SIZE = 8;
constexpr size_t ZEP_OWNER_RECORD_SIZE = 9;
constexpr size_t ZEP_OPEN_PAYLOAD_SIZE = 34;
constexpr size_t ZEP_CLIENT_NAME_SIZE = 32;
constexpr size_t ZEP_KEYLIST_MAX_LENGTH = 444;
constexpr int ZEP_KEYLIST_MAX_KEYED = 20;   // more entries hide keyed ports
constexpr size_t ZEP_DEVICE_NAME_MAX = 64;
constexpr size_t ZEP_STATUS_OWNER_MAX = 128; // owner record + name
constexpr size_t ZEP_TAG_BYTES_PER_PORT = 36;

// Device status flags.
constexpr uint32_t ZEP_DEV_OPEN = 0x1;
constexpr uint32_t ZEP_DEV_SECURE = 0x2;
constexpr uint32_t ZEP_DEV_REFUSED = 0x5;

// Byte order helpers over unaligned bytes.
inline uint16_t zepGet16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t zepGet32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void zepPut16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void zepPut32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline uint32_t zepGetLe32(const uint8_t *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void zepPutLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// What the server does with a request code.
enum class ZepCodeKind : uint8_t {
    EndsSession, // unknown or client-forbidden: the session ends, no reply
    Ignored,     // no payload read, no reply
    Handled,
};
enum class ZepEcho : uint8_t { Full, LowByte };

struct ZepMessageInfo {
    uint32_t code;
    const char *name;
    ZepCodeKind kind;
    ZepEcho echo;
    int32_t payload; // fixed payload size; -1 variable (submit, set configuration, keyed list)
};

// The row of a request code; codes absent from the table end the session.
const ZepMessageInfo &zepMessageInfo(uint32_t code);

struct ZepRequestHeader {
    uint32_t word0 = 0;
    uint32_t code = 0;
    uint32_t tag = 0;
    uint32_t length = 0;

    static ZepRequestHeader decode(const uint8_t in[ZEP_REQUEST_HEADER_SIZE]);
    void encode(uint8_t out[ZEP_REQUEST_HEADER_SIZE]) const;
    // Iso packet count of a submission: word0 bits 8..31 as a signed value.
    int32_t isoPackets() const { return int32_t(word0) >> 8; }
};

struct ZepReplyHeader {
    uint32_t word0 = 0;
    uint32_t code = 0;
    uint32_t tag = 0;
    uint32_t length = 0;
    uint32_t statusClass = ZEP_STATUS_OK;
    int32_t statusDetail = 0;

    // The reply to a request before its status is known: word0 echoed per the
    // code's rule, code with the reply flag, tag unchanged, 0/0.
    static ZepReplyHeader forRequest(const ZepRequestHeader &request);
    static ZepReplyHeader decode(const uint8_t in[ZEP_REPLY_HEADER_SIZE]);
    void encode(uint8_t out[ZEP_REPLY_HEADER_SIZE]) const;
    void setStatus(uint32_t cls, int32_t detail) { statusClass = cls; statusDetail = detail; }
};

// The two notices a server sends on its own: {1, code, 0, 2} + row + port.
void zepEncodeNotice(uint32_t code, uint8_t row, uint8_t port, uint8_t out[ZEP_NOTICE_SIZE]);

// USB device descriptor field offsets (little-endian 16-bit values).
constexpr size_t USB_DEVICE_DESCRIPTOR_SIZE = 18;

struct ZepDeviceEntry {
    uint8_t row = 0;
    uint8_t port = 0;
    uint8_t speed = 0;
    uint8_t descriptor[USB_DEVICE_DESCRIPTOR_SIZE] = {}; // USB order

    // bcdUSB, idVendor, idProduct and bcdDevice go out big-endian.
    void encode(uint8_t out[ZEP_DEVICE_ENTRY_SIZE]) const;
};

// Payload of the device list reply: count, count x 22, the entries.
std::vector<uint8_t> zepEncodeDeviceList(const std::vector<ZepDeviceEntry> &entries);

struct ZepKeyEntry {
    uint16_t port = 0;
    uint8_t key[20] = {};
};

struct ZepKeyList {
    static constexpr int MAX_ENTRIES = int((ZEP_KEYLIST_MAX_LENGTH - 4) / 12);
    bool longForm = false;
    int count = 0;
    ZepKeyEntry entries[MAX_ENTRIES];

    // 1 when data is a whole, consistent key list; 0 otherwise (list emptied).
    int parse(const uint8_t *data, size_t length);
    // The first entry for the port, or null.
    const ZepKeyEntry *find(int port) const;
    // Wire form, for clients.
    std::vector<uint8_t> encode() const;
};

struct ZepUrbHeader {
    uint8_t row = 0;
    uint8_t port = 0;
    uint8_t endpoint = 0;
    uint8_t type = 0; // usbfs URB type: 0 iso, 1 interrupt, 2 control, 3 bulk
    uint32_t inLength = 0;
    uint32_t outLength = 0;

    static ZepUrbHeader decode(const uint8_t in[ZEP_URB_HEADER_SIZE]);
    void encode(uint8_t out[ZEP_URB_HEADER_SIZE]) const;
    bool isIn() const { return endpoint & 0x80; }
};

// Little-endian on the wire, unlike everything else.
struct ZepIsoDescriptor {
    int32_t status = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t marker = 0;

    static ZepIsoDescriptor decode(const uint8_t in[ZEP_ISO_DESCRIPTOR_SIZE]);
    void encode(uint8_t out[ZEP_ISO_DESCRIPTOR_SIZE]) const;
};

// Control setup packet as the client sends it: the 16-bit fields big-endian.
struct ZepSetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static ZepSetupPacket decode(const uint8_t in[ZEP_SETUP_SIZE]);
    void encode(uint8_t out[ZEP_SETUP_SIZE]) const;
};

// {3, 4, 0, 0, 0, IPv4 in network order}.
void zepEncodeOwnerRecord(const uint8_t ipv4[4], uint8_t out[ZEP_OWNER_RECORD_SIZE]);

// Version payloads: 6 bytes, or 8 with the number of device rows.
std::vector<uint8_t> zepVersionPayload(bool extended, uint16_t tableSize);

// Device status payload: flags, then (record non-null) the owner record and
// the name up to its first "(", both cut to 128 bytes together.
std::vector<uint8_t> zepDeviceStatusPayload(uint32_t flags, const uint8_t *ownerRecord, const char *name);

// Port tag list: per entry the port byte, the tag, NUL; then one 0 byte.
struct ZepPortTag {
    uint8_t port;
    std::string tag;
};
std::vector<uint8_t> zepEncodePortTags(const std::vector<ZepPortTag> &tags);

// Port-key proofs, bound to a session's challenge (tag of its last version
// request). The short form is the 13-character traditional DES crypt of the
// key under a 2-character salt taken from the challenge; the long form the
// SHA-1 of 4 salt characters and at most 67 characters of the key.
constexpr size_t ZEP_SHORT_KEY_SIZE = 11;
constexpr size_t ZEP_LONG_KEY_SIZE = 20;
constexpr size_t ZEP_LONG_KEY_TEXT_MAX = 67;
void zepShortKeySalt(uint32_t challenge, char salt[3]);
void zepLongKeySalt(uint32_t challenge, char salt[5]);
// out: 13 characters and NUL.
void zepShortKeyCrypt(const char *key, uint32_t challenge, char out[14]);
void zepLongKeyDigest(const char *key, uint32_t challenge, uint8_t out[ZEP_LONG_KEY_SIZE]);
