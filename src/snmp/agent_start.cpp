#include "snmp/agent_start.h"

#include "params/param_table.h"
#include "snmp/agent_config.h"

#include <cstdio>

uint8_t agentTrapSinkFlag = 0;

bool prepareSnmpAgent()
{
    if (!params->snmpv1->isOn() && !params->snmpv3->isOn())
        return false;
    if (!writeAgentConfig(nullptr, &agentTrapSinkFlag))
        printf("snmp: cannot write %s\n", agentConfigPath().c_str());
    return true;
}
