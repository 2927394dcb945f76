#include "snmp/agent_config.h"

#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "runtime/supervisor.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int32_t> trapSinkCounters[2] = {-1, -1};

namespace {

// The community the appliance ships with: known to everyone, so it never
// gets write access.
constexpr const char *DEFAULT_COMMUNITY = "zudiza";

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n > 0)
        out.append(text, static_cast<size_t>(n));
    free(text);
}

// A password or passphrase inside single quotes: the library's word reader
// takes a backslash as escaping the next character.
std::string quoted(const char *text)
{
    std::string out = "'";
    for (const char *c = text; *c; ++c) {
        if (*c == '\'' || *c == '\\')
            out += '\\';
        out += *c;
    }
    out += '\'';
    return out;
}

struct UserParams {
    StringParam *name;
    StringParam *pwd;
    P3List *hash;
    P3List *cipher;
    StringParam *passphrase;
    P3List *rights;
};

void appendUser(std::string &out, const UserParams &u)
{
    const char *keyword;
    if (u.rights->isValue("readwrite"))
        keyword = "rwuser";
    else if (u.rights->isValue("readonly"))
        keyword = "rouser";
    else
        return;
    if (!u.name->hasValue())
        return;
    const char *name = u.name->getString();
    const char *level = "noauth";
    appendf(out, "createUser %s", name);
    if (u.pwd->hasValue()) {
        appendf(out, " %s %s", u.hash->currentLabel(), quoted(u.pwd->getString()).c_str());
        level = "auth";
        if (!u.cipher->isValue("---")) {
            // Without a passphrase of its own the library keys the cipher
            // from the password.
            if (u.passphrase->hasValue())
                appendf(out, " %s %s ", u.cipher->currentLabel(), quoted(u.passphrase->getString()).c_str());
            else
                appendf(out, " %s", u.cipher->currentLabel());
            level = "priv";
        }
    } else if (strcmp(keyword, "rwuser") == 0) {
        // Anyone could write as a user without a password.
        printf("snmp: %s \"%s\" has no password in %s: read-only\n", u.rights->name, name, u.pwd->name);
        keyword = "rouser";
    }
    appendf(out, "\n%s \"%s\" %s\n", keyword, name, level);
}

const char *textOr(StringParam *p, const char *fallback)
{
    return p->hasValue() ? p->getString() : fallback;
}

} // namespace

std::string agentConfigPath()
{
    return appPath("/var/snmpd.conf");
}

AgentConfig buildAgentConfig()
{
    AgentConfig config;
    std::string &out = config.text;
    bool ipv6 = params->ipv6->isOn();
    appendf(out, "agentaddress udp:%d", snmpAgentPort > 0 ? snmpAgentPort : 161);
    if (ipv6)
        appendf(out, ",udp6:%d\n", snmpAgentPort > 0 ? snmpAgentPort : 161);
    else
        out += '\n';
    if (params->snmpv3->isOn()) {
        appendUser(out, {params->admin_name, params->admin_pwd, params->admin_hash, params->admin_cipher,
                         params->admin_passphrase, params->admin_rights});
        appendUser(out, {params->any_name, params->any_pwd, params->any_hash, params->any_cipher,
                         params->any_passphrase, params->any_rights});
    }
    if (params->snmpv1->isOn()) {
        const char *community = params->snmpv1_community->getString();
        char letter = params->snmpv1_ronly->isOn() ? 'o' : 'w';
        if (letter == 'w' && strcmp(community, DEFAULT_COMMUNITY) == 0) {
            printf("snmp: %s is the default community: read-only\n", params->snmpv1_community->name);
            letter = 'o';
        }
        appendf(out, "r%ccommunity  %s\n", letter, community);
        if (ipv6)
            appendf(out, "r%ccommunity6 %s\n", letter, community);
    }
    for (uint32_t n = 1; n <= 2; ++n) {
        Param *to = ptable.find("trapto_", 7, n);
        auto *commu = static_cast<StringParam *>(ptable.find("trapcommu_", 10, n));
        if (!to || !commu || !to->hasValue() || !commu->hasValue())
            continue;
        char address[64];
        if (to->getText(address, sizeof address) <= 0)
            continue;
        appendf(out, "trapsink %s %s\n", address, commu->getString());
        config.sinkWritten[n - 1] = true;
    }
    out += "sysObjectID .1.3.6.1.4.1.99317.1.1\n";
    appendf(out, "sysName     %s\n", textOr(params->sys_name, productParams.default_name));
    appendf(out, "sysDescr    KOV %s; SN %03u%04u%02u%05u, HW %u.%u, FW %u, SW %u.%u.%u\n",
            productParams.product_name, productParams.hw_project, productParams.year, productParams.month,
            productParams.serial_no, productParams.hw_major, productParams.hw_minor,
            firmwareParams.firmwareVersion, softwareInfoRecord.version, softwareInfoRecord.release,
            softwareInfoRecord.subrelease);
    if (params->sys_contact->hasValue())
        appendf(out, "sysContact  %s\n", params->sys_contact->getString());
    if (params->sys_descr->hasValue())
        appendf(out, "sysLocation %s\n", params->sys_descr->getString());
    return config;
}

int writeAgentConfig(Task *, uint8_t *trapSinkFlag)
{
    AgentConfig config = buildAgentConfig();
    std::string path = agentConfigPath();
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return 0;
    // An existing temporary file keeps its old mode under O_CREAT.
    bool ok = fchmod(fd, 0600) == 0;
    const char *data = config.text.data();
    size_t left = config.text.size();
    while (ok && left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return 0;
    }
    for (int i = 0; i < 2; ++i)
        trapSinkCounters[i] = config.sinkWritten[i] ? 0 : -1;
    if (trapSinkFlag && (config.sinkWritten[0] || config.sinkWritten[1]))
        *trapSinkFlag = 1;
    return 1;
}
