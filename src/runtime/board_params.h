// The parameters and identity the board code reads and writes, in one
// place.
#pragma once

#include <cstdint>
#include <string>

namespace boardparam {

uint32_t features();                          // sw_features
bool isOn(const char *name);
// false when the parameter does not exist (or is disabled on this product).
bool readOnOff(const char *name, bool *on);
std::string text(const char *name);
void setText(const char *name, const std::string &text);
void addToInt(const char *name, int32_t delta); // within the parameter's range
// ip_addr holds an address that is not link-local.
bool validAddress();

} // namespace boardparam
