// What the network layer reads from the product identity and the
// parameters, in one place.
#pragma once

#include "net/ip_address.h"

class NetInterface;

#include <cstddef>
#include <cstdint>

namespace netenv {

int productId();
uint32_t compatId();
int phyAddress();           // the board's PHY address
int portCount();            // physical USB ports, also the number of port VLANs
const char *defaultName();  // the product's default device name

// Parameters by name, plus an index appended in decimal when it is 0 or
// more. A parameter that does not exist (or is disabled) is off, 0, empty.
bool paramExists(const char *name, int index = -1);
bool paramOn(const char *name, int index = -1);
int paramInt(const char *name, int index = -1);
// The text when the parameter has a value; false (empty buffer) otherwise.
bool paramText(const char *name, char *buffer, size_t size, int index = -1);
// IPv4 or IPv6 parameter; the empty IPv4 address when missing.
IpAddress paramAddress(const char *name, int index = -1);
// Stores an address that differs; true when it changed.
bool setParamAddress(const char *name, const IpAddress &address);
void setParamText(const char *name, const char *text);

// The syslog client's settings, as loaded from the parameter file (they
// are disabled for every other reader right after the load).
void syslogSettings(bool *on, IpAddress *server, int *port);

// The status LED's address pattern on boards that take patterns.
void showAddressLed(bool valid);
// The VLAN table of the parameters applied to the interface.
void applyVlanTable(NetInterface &iface);

} // namespace netenv
