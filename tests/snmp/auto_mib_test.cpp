// The parameter MIB by OID: values and types of objects and constants,
// GETNEXT order, objects that do not answer, and the SET phases.
#include "params/param_table.h"
#include "snmp/auto_mib.h"
#include "support/app_root.h"
#include "support/process.h"
#include "../params/table_snapshot.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<unsigned long> oid(std::initializer_list<unsigned long> below)
{
    std::vector<unsigned long> out(AUTO_MIB_ENTERPRISE, AUTO_MIB_ENTERPRISE + AUTO_MIB_ENTERPRISE_LENGTH);
    out.insert(out.end(), below);
    return out;
}

const AutoMibVariable *get(const std::vector<unsigned long> &o, AutoMibValue *value)
{
    return autoMibExact(o.data(), o.size(), value);
}

std::string text(const AutoMibValue &v) { return std::string(static_cast<const char *>(v.data), v.length); }

int32_t integer(const AutoMibValue &v)
{
    int32_t i = 0;
    memcpy(&i, v.data, v.length < sizeof i ? v.length : sizeof i);
    return i;
}

// Every phase of a successful request, as the library runs them.
int setAll(const AutoMibVariable &v, int type, const void *value, size_t length)
{
    auto *bytes = static_cast<const uint8_t *>(value);
    int status = autoMibWrite(v, PARAM_SNMP_RESERVE1, type, bytes, length);
    if (status != PARAM_SNMP_NO_ERROR) {
        autoMibWrite(v, PARAM_SNMP_FREE, type, bytes, length);
        return status;
    }
    for (int phase : {PARAM_SNMP_RESERVE2, PARAM_SNMP_ACTION, PARAM_SNMP_COMMIT})
        EXPECT_EQ(autoMibWrite(v, phase, type, bytes, length), PARAM_SNMP_NO_ERROR);
    return status;
}

class AutoMib : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir(root.file("etc").c_str(), 0700);
        ptable.resetModified();
    }

    TempDir root;
    ScopedAppRoot scoped{root.path()};
    TableSnapshot keep;
};

TEST_F(AutoMib, AnswersObjectsAndConstantsAtTheirInstance)
{
    params->ip_addr->set("192.0.2.44");
    AutoMibValue v{};
    ASSERT_NE(get(oid({2, 4, 1, 0}), &v), nullptr);
    EXPECT_EQ(v.type, AUTO_MIB_IPADDRESS);
    ASSERT_EQ(v.length, 4u);
    EXPECT_EQ(memcmp(v.data, "\xc0\x00\x02\x2c", 4), 0);

    struct Case {
        std::vector<unsigned long> oid;
        bool answers;
        int32_t value;
    } cases[] = {
        {oid({2, 43, 2, 1, 1, 7, 0}), true, 7},
        {oid({2, 43, 1, 1, 0}), true, 20},
        {oid({2, 40, 10, 1, 0}), true, 8},
        {oid({2, 50, 2, 1, 1, 20, 0}), true, 20},
        {oid({2, 50, 2, 1, 1, 21, 0}), false, 0},  // the device rows go to 40, the row numbers to 20
        {oid({2, 4, 1}), false, 0},
        {oid({2, 4, 1, 1}), false, 0},
        {oid({2, 4, 1, 0, 0}), false, 0},
        {oid({2, 1, 22, 0}), false, 0},            // language is internal
        {oid({2, 1, 35, 0}), true, params->zep_port->get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oid.size());
        const AutoMibVariable *var = get(c.oid, &v);
        EXPECT_EQ(var != nullptr, c.answers);
        if (var && c.answers) {
            EXPECT_EQ(v.type, AUTO_MIB_INTEGER);
            EXPECT_EQ(integer(v), c.value);
        }
    }
}

TEST_F(AutoMib, SecretsAreMaskedAndZonesAreText)
{
    AutoMibValue v{};
    ASSERT_NE(get(oid({2, 7, 20, 0}), &v), nullptr);
    EXPECT_EQ(text(v), "****");
    params->admin_pwd->set("");
    ASSERT_NE(get(oid({2, 41, 12, 0}), &v), nullptr);
    EXPECT_EQ(text(v), "");
    params->admin_pwd->set("secret12");
    ASSERT_NE(get(oid({2, 41, 12, 0}), &v), nullptr);
    EXPECT_EQ(text(v), "****");

    const AutoMibVariable *zone = get(oid({2, 21, 5, 0}), &v);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(v.type, AUTO_MIB_OCTET_STRING);
    EXPECT_EQ(text(v), params->ntp_tzone->currentText());
}

TEST_F(AutoMib, WalkIsStrictlyIncreasingAndSkipsWhatDoesNotAnswer)
{
    // A parameter switched off for this product disappears from the walk.
    params->wifi_name->disable();
    std::vector<unsigned long> at = oid({});
    std::vector<std::vector<unsigned long>> seen;
    AutoMibValue v{};
    for (int guard = 0; guard < 2000; ++guard) {
        const AutoMibVariable *var = autoMibNext(at.data(), at.size(), &v);
        if (!var)
            break;
        AutoMibInstance next = autoMibInstance(*var);
        std::vector<unsigned long> o(next.oid, next.oid + next.length);
        ASSERT_LT(compareOids(at.data(), at.size(), o.data(), o.size()), 0);
        seen.push_back(o);
        at = o;
    }
    EXPECT_FALSE(seen.empty());
    for (const auto &o : seen) {
        EXPECT_NE(o, oid({2, 1, 22, 0}));
        EXPECT_NE(o, oid({2, 11, 3, 0}));
    }
    // 2.50.13 answers once, for beepPwr.
    int beep = 0;
    for (const auto &o : seen)
        beep += o == oid({2, 50, 13, 0});
    EXPECT_LE(beep, 1);
}

TEST_F(AutoMib, SetsGoThroughEveryPhase)
{
    AutoMibValue v{};
    const AutoMibVariable *port = get(oid({2, 1, 35, 0}), &v);
    ASSERT_NE(port, nullptr);
    int32_t before = params->zep_port->get();

    int32_t zero = 0;
    EXPECT_EQ(setAll(*port, PARAM_ASN_INTEGER, &zero, sizeof zero), PARAM_SNMP_WRONG_VALUE);
    EXPECT_EQ(params->zep_port->get(), before);

    // The library hands INTEGERs as a long.
    long wide = 9100;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setAll(*port, PARAM_ASN_INTEGER, &wide, sizeof wide), PARAM_SNMP_NO_ERROR);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "call wrapper zep_port\ncall wrapper zep_port\ncall wrapper zep_port\ncall wrapper zep_port\n");
    EXPECT_EQ(params->zep_port->get(), 9100);
    EXPECT_NE(root.read("etc/params.dat").find("9100"), std::string::npos);

    const AutoMibVariable *v1 = get(oid({2, 7, 21, 0}), &v);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(setAll(*v1, PARAM_ASN_OCTET_STRING, "x", 1), PARAM_SNMP_WRONG_TYPE);

    const AutoMibVariable *address = get(oid({2, 4, 1, 0}), &v);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(setAll(*address, PARAM_ASN_IPADDRESS, "\xc0\x00\x02\x07", 4), PARAM_SNMP_NO_ERROR);
    char shown[64];
    params->ip_addr->getText(shown, sizeof shown);
    EXPECT_STREQ(shown, "192.0.2.7");
    EXPECT_STREQ(params->ip_setby->currentText(), "snmp");

    // Read-only objects and constants take nothing.
    const AutoMibVariable *features = get(oid({2, 1, 50, 0}), &v);
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(autoMibWrite(*features, PARAM_SNMP_RESERVE1, PARAM_ASN_INTEGER, nullptr, 0), PARAM_SNMP_NO_ACCESS);
    const AutoMibVariable *rows = get(oid({2, 43, 1, 1, 0}), &v);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(autoMibWrite(*rows, PARAM_SNMP_RESERVE1, PARAM_ASN_INTEGER, nullptr, 0), PARAM_SNMP_NO_ACCESS);
}

} // namespace
