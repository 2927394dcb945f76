// The agent configuration writer on random texts: each text either is
// refused when set, or comes back from the file exactly where it belongs,
// and no text adds or splits a line.
#include "params/param_table.h"
#include "snmp/agent_config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The library's reading of a quoted word: a backslash takes the next
// character as it is; the word ends at its closing quote.
std::string unquote(const std::string &line, size_t *at)
{
    std::string out;
    char quote = line[*at];
    size_t i = *at + 1;
    while (i < line.size() && line[i] != quote) {
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        out += line[i++];
    }
    *at = i + 1;
    return out;
}

struct Target {
    const char *name;
    StringParam *param;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    const Target targets[] = {
        {"sysName", params->sys_name},     {"sysContact", params->sys_contact},
        {"sysLocation", params->sys_descr}, {"community", params->snmpv1_community},
        {"password", params->admin_pwd},   {"passphrase", params->admin_passphrase},
        {"user", params->admin_name},
    };
    const Target &t = targets[data[0] % (sizeof targets / sizeof targets[0])];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    // "****" on a secret keeps the stored value: nothing new reaches the file.
    if (text == "****")
        return 0;

    std::string savedPassword = params->admin_pwd->getString();
    params->admin_pwd->set("fuzzpass1");
    std::string saved = t.param->getString();
    params->admin_cipher->set("aes");
    bool taken = t.param->set(text.c_str()) != 0 || saved == text;
    AgentConfig config = buildAgentConfig();
    t.param->set(saved.c_str());
    params->admin_pwd->set(savedPassword.c_str());
    params->admin_cipher->set("---");
    ptable.resetModified();
    if (!taken || text.empty())
        return 0;

    std::istringstream lines(config.text);
    int count = 0;
    bool found = false;
    for (std::string line; std::getline(lines, line); ++count) {
        std::string name = t.name;
        if (name.rfind("sys", 0) == 0 && line.rfind(name, 0) == 0)
            found = found || line.substr(12) == text;
        if (name == "community" && line.rfind("r", 0) == 0 && line.find("community ") != std::string::npos)
            found = found || line.substr(line.rfind(' ') + 1) == text;
        if (name == "user" && line.rfind("createUser ", 0) == 0)
            found = found || line.substr(11, text.size()) == text;
        if ((name == "password" || name == "passphrase") && line.rfind("createUser Admin ", 0) == 0) {
            size_t at = line.find('\'');
            std::string pwd = unquote(line, &at);
            std::string phrase;
            size_t next = line.find('\'', at);
            if (next != std::string::npos)
                phrase = unquote(line, &next);
            found = found || (name == "password" ? pwd : phrase) == text;
        }
    }
    // Texts are free of line ends, so the file keeps its shape.
    if (!found || count > 13)
        abort();
    return 0;
}
