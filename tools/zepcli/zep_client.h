// A ZEP client for tests and diagnostics: connects (plain or TLS), sends
// requests built with the server's own wire format and collects replies,
// completions and notices.
#pragma once

#include "usbsrv/zep_wire.h"

#include <cstdint>
#include <string>
#include <vector>

struct ZepMessage {
    bool notice = false;       // ZEP_DEVICE_REMOVED or ZEP_PORT_DISCONNECTED
    ZepRequestHeader noticeHeader;
    ZepReplyHeader reply;
    std::vector<uint8_t> payload;
};

struct ZepListedDevice {
    int row = 0;
    int port = 0;
    int speed = 0;
    uint8_t descriptor[USB_DEVICE_DESCRIPTOR_SIZE] = {}; // back in USB order
    uint16_t vendor() const { return uint16_t(descriptor[8] | descriptor[9] << 8); }
    uint16_t product() const { return uint16_t(descriptor[10] | descriptor[11] << 8); }
};

class ZepClient {
public:
    ZepClient() = default;
    ~ZepClient();
    ZepClient(const ZepClient &) = delete;
    ZepClient &operator=(const ZepClient &) = delete;

    // Host name or numeric address; false with a message in error().
    bool connect(const std::string &host, int port, bool tls, int timeoutMs = 5000);
    void close();
    const std::string &error() const { return error_; }

    bool sendRaw(const std::vector<uint8_t> &bytes);
    bool send(const ZepRequestHeader &header, const std::vector<uint8_t> &payload = {});
    // The next message; false on time-out or a closed connection.
    bool receive(ZepMessage &message, int timeoutMs = 5000);
    // Sends a request and waits for its reply (same code with the reply flag
    // and same tag); notices that arrive meanwhile are kept in notices().
    bool request(const ZepRequestHeader &header, const std::vector<uint8_t> &payload, ZepMessage &reply,
                 int timeoutMs = 5000);
    // Everything that arrives within timeoutMs, as raw bytes.
    std::vector<uint8_t> drain(int timeoutMs);

    // The challenge is the tag of the version request.
    bool version(uint32_t challenge, bool extended, ZepMessage &reply);
    bool list(const ZepKeyList *keys, std::vector<ZepListedDevice> &devices, ZepMessage *reply = nullptr);
    bool open(int row, int port, const std::string &name, ZepMessage &reply);
    bool close(int row, int port, ZepMessage &reply);
    bool setConfiguration(int row, int port, int value, const std::vector<std::pair<int, int>> &alternates,
                          ZepMessage &reply);
    bool status(int row, int port, ZepMessage &reply);
    // A control transfer (GET_DESCRIPTOR and the like) as ZEP_SUBMIT_URB.
    bool control(int row, int port, const ZepSetupPacket &setup, const std::vector<uint8_t> &out, ZepMessage &reply);
    // A bulk or interrupt transfer; its completion is the reply.
    bool transfer(int row, int port, uint8_t endpoint, uint8_t type, uint32_t inLength,
                  const std::vector<uint8_t> &out, ZepMessage &reply, int timeoutMs = 5000);

    // A submission with a tag of its own; word0 carries the iso packet count.
    bool submit(uint32_t word0, uint32_t tag, const ZepUrbHeader &urb, const std::vector<uint8_t> &rest);
    // Collects the parts (0x101c) and the final completion (0x1008) of the
    // URB with this tag: data gets every part's payload, final the last.
    bool collect(uint32_t tag, std::vector<uint8_t> &data, ZepMessage &final, int timeoutMs = 5000);
    // Reads or writes n bytes of a bulk endpoint in URBs of at most urbSize
    // bytes, one after another; false on an error status (in error()).
    bool bulkRead(int row, int port, uint8_t endpoint, uint64_t n, uint32_t urbSize, std::vector<uint8_t> &data);
    bool bulkWrite(int row, int port, uint8_t endpoint, const std::vector<uint8_t> &data, uint32_t urbSize);
    uint32_t newTag() { return nextTag_++; }

    std::vector<ZepMessage> &notices() { return notices_; }

private:
    int readSome(void *buffer, size_t size, int timeoutMs);
    bool readExact(void *buffer, size_t size, int timeoutMs);
    bool writeAll(const void *data, size_t size);

    int fd_ = -1;
    void *ssl_ = nullptr;
    void *sslContext_ = nullptr;
    uint32_t nextTag_ = 1;
    std::string error_;
    std::vector<ZepMessage> notices_;
};

// Key list entries for ports with keys: "port:key" texts, short or long form.
ZepKeyList zepClientKeys(const std::vector<std::pair<int, std::string>> &keys, uint32_t challenge, bool longForm);
// Parses a device list reply payload.
bool zepParseDeviceList(const std::vector<uint8_t> &payload, std::vector<ZepListedDevice> &devices);
