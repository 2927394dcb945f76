#include "usbsrv/zep_session.h"

#include "usbsrv/zep_wire.h"

#include <cstring>
#include <netinet/in.h>

socklen_t peerAddress(const ZepSession &session, sockaddr *out, socklen_t size)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (session.fd < 0 || getpeername(session.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = v6->sin6_port;
            memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
            if (size < sizeof v4)
                return 0;
            memcpy(out, &v4, sizeof v4);
            return sizeof v4;
        }
        length = sizeof(sockaddr_in6);
    } else if (address.ss_family == AF_INET) {
        length = sizeof(sockaddr_in);
    } else {
        return 0;
    }
    if (size < length)
        return 0;
    memcpy(out, &address, length);
    return length;
}

int sendSessionNotice(ZepSession *session, uint32_t code, int row, int port)
{
    if (!session || !session->deliver)
        return -1;
    uint8_t notice[ZEP_NOTICE_SIZE];
    zepEncodeNotice(code, uint8_t(row), uint8_t(port), notice);
    return session->deliver(session, notice, sizeof notice);
}
