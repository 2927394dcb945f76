// Helpers of the generated table construction (param_table_data.cpp).
#pragma once

#include "net/ip_address.h"

#include <cstdint>

// Builds every parameter and fills `params` and the sorted items; runs once
// before main.
void buildParamTable();

IpAddress ipv4Default(const char *text);
// Choice labels marked for translation are translated once, as the table is built.
const char *translateLabel(const char *label);
