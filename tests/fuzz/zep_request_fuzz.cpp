// A ZEP request as a client sends it: header, then the payload the code
// reads (key list, URB header with iso descriptors and setup packet).
#include "usbsrv/zep_wire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < ZEP_REQUEST_HEADER_SIZE)
        return 0;
    const ZepRequestHeader request = ZepRequestHeader::decode(data);
    std::vector<uint8_t> payload(data + ZEP_REQUEST_HEADER_SIZE, data + size);
    const ZepMessageInfo &info = zepMessageInfo(request.code);
    ZepReplyHeader reply = ZepReplyHeader::forRequest(request);
    uint8_t out[ZEP_REPLY_HEADER_SIZE];
    reply.encode(out);
    if (info.kind != ZepCodeKind::Handled)
        return 0;
    if (request.code == ZEP_DEVICE_LIST_KEYED && request.length >= 1 && request.length <= ZEP_KEYLIST_MAX_LENGTH &&
        payload.size() >= request.length) {
        ZepKeyList list;
        if (list.parse(payload.data(), request.length)) {
            for (int port = 0; port <= 21; ++port)
                list.find(port);
            list.encode();
        }
    }
    if (request.code == ZEP_SUBMIT_URB && payload.size() >= ZEP_URB_HEADER_SIZE) {
        const ZepUrbHeader urb = ZepUrbHeader::decode(payload.data());
        size_t at = ZEP_URB_HEADER_SIZE;
        const int32_t packets = urb.type == 0 ? request.isoPackets() : 0;
        for (int32_t k = 0; k < packets && at + ZEP_ISO_DESCRIPTOR_SIZE <= payload.size(); ++k) {
            ZepIsoDescriptor::decode(payload.data() + at);
            at += ZEP_ISO_DESCRIPTOR_SIZE;
        }
        if (urb.type == 2 && at + ZEP_SETUP_SIZE <= payload.size())
            ZepSetupPacket::decode(payload.data() + at);
    }
    if (request.code == ZEP_DEVICE_STATUS && payload.size() >= 2) {
        const uint8_t record[ZEP_OWNER_RECORD_SIZE] = {};
        std::string name(payload.begin() + 2, payload.end());
        zepDeviceStatusPayload(payload[0], record, name.c_str());
    }
    return 0;
}
