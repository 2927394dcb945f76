#include "usbsrv/zep_wire.h"

// DES_fcrypt is the reentrant traditional crypt; OpenSSL 3 marks it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr ZepMessageInfo kMessages[] = {
    {ZEP_VERSION, "version", ZepCodeKind::Handled, ZepEcho::LowByte, 0},
    {ZEP_DEVICE_LIST, "device list", ZepCodeKind::Handled, ZepEcho::Full, 0},
    {3, "ignored", ZepCodeKind::Ignored, ZepEcho::Full, 0},
    {ZEP_CLAIM_INTERFACE, "claim interface", ZepCodeKind::Handled, ZepEcho::Full, 3},
    {ZEP_RELEASE_INTERFACE, "release interface", ZepCodeKind::Handled, ZepEcho::Full, 3},
    {ZEP_CLOSE_DEVICE, "close device", ZepCodeKind::Handled, ZepEcho::Full, 2},
    {7, "ignored", ZepCodeKind::Ignored, ZepEcho::Full, 0},
    {ZEP_SUBMIT_URB, "submit urb", ZepCodeKind::Handled, ZepEcho::LowByte, -1},
    {ZEP_DISCARD_URB, "discard urb", ZepCodeKind::Handled, ZepEcho::Full, 4},
    {ZEP_DISCARD_ENDPOINT, "discard endpoint", ZepCodeKind::Handled, ZepEcho::Full, 3},
    {ZEP_CLEAR_HALT, "clear halt", ZepCodeKind::Handled, ZepEcho::Full, 3},
    {ZEP_RESET_DEVICE, "reset device", ZepCodeKind::Handled, ZepEcho::Full, 2},
    {ZEP_KEEPALIVE, "keep-alive", ZepCodeKind::Handled, ZepEcho::Full, 4},
    {18, "ignored", ZepCodeKind::Ignored, ZepEcho::Full, 0},
    {20, "ignored", ZepCodeKind::Ignored, ZepEcho::Full, 0},
    {ZEP_SET_CONFIGURATION, "set configuration", ZepCodeKind::Handled, ZepEcho::Full, -1},
    {ZEP_PORT_TAGS, "port tags", ZepCodeKind::Handled, ZepEcho::Full, 0},
    {ZEP_BUSY_MASK, "busy mask", ZepCodeKind::Handled, ZepEcho::Full, 0},
    {ZEP_DEVICE_NAME, "device name", ZepCodeKind::Handled, ZepEcho::Full, 0},
    {ZEP_OPEN_DEVICE, "open device", ZepCodeKind::Handled, ZepEcho::Full, int32_t(ZEP_OPEN_PAYLOAD_SIZE)},
    {ZEP_DEVICE_STATUS, "device status", ZepCodeKind::Handled, ZepEcho::Full, 2},
    {ZEP_VERSION_EX, "version ex", ZepCodeKind::Handled, ZepEcho::LowByte, 0},
    {ZEP_DEVICE_LIST_KEYED, "device list keyed", ZepCodeKind::Handled, ZepEcho::Full, -1},
};

constexpr ZepMessageInfo kEndsSession = {0, "forbidden", ZepCodeKind::EndsSession, ZepEcho::Full, 0};

// RFC 4648 base64 alphabet, indexed by 6-bit pieces of the challenge.
constexpr char kSaltAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char saltChar(uint32_t sixBits) { return kSaltAlphabet[sixBits & 0x3f]; }

// Device descriptor offsets of the four 16-bit fields a list entry swaps.
constexpr size_t kSwappedFields[] = {2, 8, 10, 12};

} // namespace

const ZepMessageInfo &zepMessageInfo(uint32_t code)
{
    for (const auto &info : kMessages)
        if (info.code == code)
            return info;
    return kEndsSession;
}

ZepRequestHeader ZepRequestHeader::decode(const uint8_t in[ZEP_REQUEST_HEADER_SIZE])
{
    ZepRequestHeader h;
    h.word0 = zepGet32(in);
    h.code = zepGet32(in + 4);
    h.tag = zepGet32(in + 8);
    h.length = zepGet32(in + 12);
    return h;
}

void ZepRequestHeader::encode(uint8_t out[ZEP_REQUEST_HEADER_SIZE]) const
{
    zepPut32(out, word0);
    zepPut32(out + 4, code);
    zepPut32(out + 8, tag);
    zepPut32(out + 12, length);
}

ZepReplyHeader ZepReplyHeader::forRequest(const ZepRequestHeader &request)
{
    ZepReplyHeader h;
    h.word0 = zepMessageInfo(request.code).echo == ZepEcho::LowByte ? request.word0 & 0xff : request.word0;
    h.code = request.code | ZEP_REPLY_FLAG;
    h.tag = request.tag;
    return h;
}

ZepReplyHeader ZepReplyHeader::decode(const uint8_t in[ZEP_REPLY_HEADER_SIZE])
{
    ZepReplyHeader h;
    h.word0 = zepGet32(in);
    h.code = zepGet32(in + 4);
    h.tag = zepGet32(in + 8);
    h.length = zepGet32(in + 12);
    h.statusClass = zepGet32(in + 16);
    h.statusDetail = int32_t(zepGet32(in + 20));
    return h;
}

void ZepReplyHeader::encode(uint8_t out[ZEP_REPLY_HEADER_SIZE]) const
{
    zepPut32(out, word0);
    zepPut32(out + 4, code);
    zepPut32(out + 8, tag);
    zepPut32(out + 12, length);
    zepPut32(out + 16, statusClass);
    zepPut32(out + 20, uint32_t(statusDetail));
}

void zepEncodeNotice(uint32_t code, uint8_t row, uint8_t port, uint8_t out[ZEP_NOTICE_SIZE])
{
    ZepRequestHeader h{1, code, 0, 2};
    h.encode(out);
    out[16] = row;
    out[17] = port;
}

void ZepDeviceEntry::encode(uint8_t out[ZEP_DEVICE_ENTRY_SIZE]) const
{
    out[0] = row;
    out[1] = port;
    out[2] = speed;
    out[3] = 0;
    memcpy(out + 4, descriptor, USB_DEVICE_DESCRIPTOR_SIZE);
    for (size_t offset : kSwappedFields)
        std::swap(out[4 + offset], out[4 + offset + 1]);
}

std::vector<uint8_t> zepEncodeDeviceList(const std::vector<ZepDeviceEntry> &entries)
{
    const size_t count = std::min<size_t>(entries.size(), 255);
    std::vector<uint8_t> out(3 + count * ZEP_DEVICE_ENTRY_SIZE);
    out[0] = uint8_t(count);
    zepPut16(&out[1], uint16_t(count * ZEP_DEVICE_ENTRY_SIZE));
    for (size_t i = 0; i < count; ++i)
        entries[i].encode(&out[3 + i * ZEP_DEVICE_ENTRY_SIZE]);
    return out;
}

int ZepKeyList::parse(const uint8_t *data, size_t length)
{
    count = 0;
    longForm = false;
    if (!data || length < 4 || length > ZEP_KEYLIST_MAX_LENGTH)
        return 0;
    if (memcmp(data, "KOV", 3) == 0)
        longForm = false;
    else if (memcmp(data, "KOv", 3) == 0)
        longForm = true;
    else
        return 0;
    const size_t entrySize = longForm ? 22 : 12;
    const size_t n = data[3];
    if (length != 4 + n * entrySize)
        return 0;
    const uint8_t *p = data + 4;
    for (size_t i = 0; i < n; ++i, p += entrySize) {
        ZepKeyEntry &e = entries[i];
        memset(e.key, 0, sizeof e.key);
        if (longForm) {
            e.port = zepGet16(p);
            memcpy(e.key, p + 2, ZEP_LONG_KEY_SIZE);
        } else {
            e.port = p[0];
            memcpy(e.key, p + 1, ZEP_SHORT_KEY_SIZE);
        }
    }
    count = int(n);
    return 1;
}

const ZepKeyEntry *ZepKeyList::find(int port) const
{
    for (int i = 0; i < count; ++i)
        if (entries[i].port == port)
            return &entries[i];
    return nullptr;
}

std::vector<uint8_t> ZepKeyList::encode() const
{
    std::vector<uint8_t> out{'K', 'O', uint8_t(longForm ? 'v' : 'V'), uint8_t(count)};
    for (int i = 0; i < count; ++i) {
        const ZepKeyEntry &e = entries[i];
        if (longForm) {
            out.push_back(uint8_t(e.port >> 8));
            out.push_back(uint8_t(e.port));
            out.insert(out.end(), e.key, e.key + ZEP_LONG_KEY_SIZE);
        } else {
            out.push_back(uint8_t(e.port));
            out.insert(out.end(), e.key, e.key + ZEP_SHORT_KEY_SIZE);
        }
    }
    return out;
}

ZepUrbHeader ZepUrbHeader::decode(const uint8_t in[ZEP_URB_HEADER_SIZE])
{
    ZepUrbHeader h;
    h.row = in[0];
    h.port = in[1];
    h.endpoint = in[2];
    h.type = in[3];
    h.inLength = zepGet32(in + 4);
    h.outLength = zepGet32(in + 8);
    return h;
}

void ZepUrbHeader::encode(uint8_t out[ZEP_URB_HEADER_SIZE]) const
{
    out[0] = row;
    out[1] = port;
    out[2] = endpoint;
    out[3] = type;
    zepPut32(out + 4, inLength);
    zepPut32(out + 8, outLength);
}

ZepIsoDescriptor ZepIsoDescriptor::decode(const uint8_t in[ZEP_ISO_DESCRIPTOR_SIZE])
{
    ZepIsoDescriptor d;
    d.status = int32_t(zepGetLe32(in));
    d.offset = zepGetLe32(in + 4);
    d.length = zepGetLe32(in + 8);
    d.marker = zepGetLe32(in + 12);
    return d;
}

void ZepIsoDescriptor::encode(uint8_t out[ZEP_ISO_DESCRIPTOR_SIZE]) const
{
    zepPutLe32(out, uint32_t(status));
    zepPutLe32(out + 4, offset);
    zepPutLe32(out + 8, length);
    zepPutLe32(out + 12, marker);
}

ZepSetupPacket ZepSetupPacket::decode(const uint8_t in[ZEP_SETUP_SIZE])
{
    ZepSetupPacket s;
    s.requestType = in[0];
    s.request = in[1];
    s.value = zepGet16(in + 2);
    s.index = zepGet16(in + 4);
    s.length = zepGet16(in + 6);
    return s;
}

void ZepSetupPacket::encode(uint8_t out[ZEP_SETUP_SIZE]) const
{
    out[0] = requestType;
    out[1] = request;
    zepPut16(out + 2, value);
    zepPut16(out + 4, index);
    zepPut16(out + 6, length);
}

void zepEncodeOwnerRecord(const uint8_t ipv4[4], uint8_t out[ZEP_OWNER_RECORD_SIZE])
{
    out[0] = 3;
    out[1] = 4;
    out[2] = out[3] = out[4] = 0;
    memcpy(out + 5, ipv4, 4);
}

std::vector<uint8_t> zepVersionPayload(bool extended, uint16_t tableSize)
{
    std::vector<uint8_t> out(extended ? 8 : 6);
    zepPut16(&out[0], ZEP_VERSION_MAJOR);
    zepPut16(&out[2], ZEP_VERSION_MINOR);
    zepPut16(&out[4], ZEP_VERSION_BUILD);
    if (extended)
        zepPut16(&out[6], tableSize);
    return out;
}

std::vector<uint8_t> zepDeviceStatusPayload(uint32_t flags, const uint8_t *ownerRecord, const char *name)
{
    std::vector<uint8_t> out(4);
    zepPut32(out.data(), flags);
    if (!ownerRecord)
        return out;
    out.insert(out.end(), ownerRecord, ownerRecord + ZEP_OWNER_RECORD_SIZE);
    if (name) {
        size_t n = strcspn(name, "(");
        n = std::min(n, ZEP_STATUS_OWNER_MAX - ZEP_OWNER_RECORD_SIZE);
        out.insert(out.end(), name, name + n);
    }
    return out;
}

std::vector<uint8_t> zepEncodePortTags(const std::vector<ZepPortTag> &tags)
{
    std::vector<uint8_t> out;
    for (const auto &t : tags) {
        if (t.tag.empty())
            continue;
        out.push_back(t.port);
        // A tag is at most 32 characters; stop at an embedded NUL.
        const size_t n = std::min(strnlen(t.tag.c_str(), t.tag.size()), ZEP_TAG_BYTES_PER_PORT - 2);
        out.insert(out.end(), t.tag.begin(), t.tag.begin() + long(n));
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

void zepShortKeySalt(uint32_t challenge, char salt[3])
{
    salt[0] = saltChar((challenge & 0x3f) ^ ((challenge >> 24) & 0x3f));
    salt[1] = saltChar(((challenge >> 16) & 0x3f) ^ ((challenge >> 8) & 0x3f));
    salt[2] = 0;
}

void zepLongKeySalt(uint32_t challenge, char salt[5])
{
    salt[0] = saltChar(challenge >> 24);
    salt[1] = saltChar(challenge >> 16);
    salt[2] = saltChar(challenge >> 8);
    salt[3] = saltChar(challenge);
    salt[4] = 0;
}

void zepShortKeyCrypt(const char *key, uint32_t challenge, char out[14])
{
    char salt[3];
    zepShortKeySalt(challenge, salt);
    char result[14] = {};
    DES_fcrypt(key ? key : "", salt, result);
    memcpy(out, result, 13);
    out[13] = 0;
}

void zepLongKeyDigest(const char *key, uint32_t challenge, uint8_t out[ZEP_LONG_KEY_SIZE])
{
    char text[4 + ZEP_LONG_KEY_TEXT_MAX + 1];
    zepLongKeySalt(challenge, text);
    const size_t n = key ? strnlen(key, ZEP_LONG_KEY_TEXT_MAX) : 0;
    memcpy(text + 4, key ? key : "", n);
    text[4 + n] = 0;
    SHA1(reinterpret_cast<const unsigned char *>(text), 4 + n, out);
}
