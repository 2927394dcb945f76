// Per-port access rules: port keys, allowed ids, TLS requirement, VLAN
// binding, port-1 availability, pre-reset and tags. Rules whose parameter is
// not found do not apply (except the id list, which then refuses).
#pragma once

#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include <cstdint>
#include <vector>

int portKeyCrypt(int port, uint32_t challenge, char out[14]);
int portKeyHash(int port, uint32_t challenge, uint8_t out[ZEP_LONG_KEY_SIZE]);
int checkDeviceKey(int port, uint32_t challenge, bool longForm, const ZepKeyList &keys);
int deviceIdAllowed(int row, int port);
int portAccessAllowed(int row, int port);
int vlanMatches(int port, const ZepSession *session);
int portRequiresEncryption(int port);
int sessionEncrypted(const ZepSession *session);
int portPreReset(int port);
int port1Unavailable(int port);
// The port tag list for the ports the session's VLAN admits.
std::vector<uint8_t> buildPortTagList(const ZepSession *session);
