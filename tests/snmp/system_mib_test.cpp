// The identity MIB: identity values at their OIDs, the control object's
// checks and phases, and the factory reset that no later save undoes.
#include "params/param_table.h"
#include "runtime/identity.h"
#include "snmp/auto_mib.h"
#include "snmp/system_mib.h"
#include "support/app_root.h"
#include "support/process.h"
#include "../params/table_snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned long> oid(std::initializer_list<unsigned long> below)
{
    std::vector<unsigned long> out(AUTO_MIB_ENTERPRISE, AUTO_MIB_ENTERPRISE + AUTO_MIB_ENTERPRISE_LENGTH);
    out.insert(out.end(), below);
    return out;
}

int32_t integer(const SystemMibValue &v)
{
    int32_t i = 0;
    memcpy(&i, v.data, sizeof i);
    return i;
}

TEST(SystemMib, AnswersTheIdentity)
{
    SystemMibValue v{};
    const auto mac = oid({2, 1, 3, 0});
    ASSERT_TRUE(systemMibExact(mac.data(), mac.size(), &v));
    EXPECT_EQ(v.type, AUTO_MIB_OCTET_STRING);
    ASSERT_EQ(v.length, 6u);
    EXPECT_EQ(memcmp(v.data, productParams.ethaddr0, 6), 0);

    struct Case {
        std::vector<unsigned long> oid;
        int32_t value;
    } cases[] = {
        {oid({2, 1, 4, 0}), static_cast<int32_t>(productParams.hw_project)},
        {oid({2, 1, 9, 0}), static_cast<int32_t>(productParams.serial_no)},
        {oid({2, 1, 12, 0}), static_cast<int32_t>(softwareInfoRecord.version)},
        {oid({2, 2, 1, 0}), static_cast<int32_t>(productParams.printer_ports)},
        {oid({2, 8, 1, 0}), 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(systemMibExact(c.oid.data(), c.oid.size(), &v));
        EXPECT_EQ(v.type, AUTO_MIB_INTEGER);
        EXPECT_EQ(integer(v), c.value);
    }
    for (const auto &absent : {oid({2, 1, 4}), oid({2, 1, 15, 0}), oid({2, 8, 1, 1})})
        EXPECT_FALSE(systemMibExact(absent.data(), absent.size(), &v));

    const auto describe = oid({1, 1, 0});
    ASSERT_TRUE(systemMibExact(describe.data(), describe.size(), &v));
    std::string description(static_cast<const char *>(v.data), v.length);
    EXPECT_EQ(description.rfind("KOV ", 0), 0u);
    EXPECT_LE(description.size(), 63u);
    EXPECT_NE(description.find("; version "), std::string::npos);

    // The walk is in OID order and ends after the control object.
    std::vector<unsigned long> at = oid({});
    int seen = 0;
    while (systemMibNext(at.data(), at.size(), &v)) {
        ASSERT_LT(compareOids(at.data(), at.size(), v.oid, v.oidLength), 0);
        at.assign(v.oid, v.oid + v.oidLength);
        ++seen;
    }
    EXPECT_EQ(at, oid({2, 8, 1, 0}));
    EXPECT_EQ(static_cast<size_t>(seen), systemMibObjectCount);
}

TEST(SystemMib, ControlChecksAndActsOnlyOnCommit)
{
    TempDir root;
    ScopedAppRoot scoped(root.path());
    TableSnapshot keep;
    mkdir(root.file("etc").c_str(), 0700);
    ASSERT_EQ(ptable.write(paramFilePath().c_str()), 0);

    const int32_t nine = 9;
    const long wideOne = 1;
    struct Case {
        int type;
        const void *value;
        size_t length;
        int status;
    } reserve[] = {
        {PARAM_ASN_OCTET_STRING, "x", 1, PARAM_SNMP_WRONG_TYPE},
        {PARAM_ASN_UNSIGNED32, &nine, 4, PARAM_SNMP_WRONG_TYPE},
        {PARAM_ASN_INTEGER, &nine, 2, PARAM_SNMP_WRONG_LENGTH},
        {PARAM_ASN_INTEGER, &nine, 4, PARAM_SNMP_NO_ERROR},
        {PARAM_ASN_INTEGER, &wideOne, 8, PARAM_SNMP_NO_ERROR},
    };
    for (const Case &c : reserve)
        EXPECT_EQ(writeSystemControl(PARAM_SNMP_RESERVE1, c.type, static_cast<const uint8_t *>(c.value), c.length),
                  c.status);

    // 9 in a request that fails later: undone before COMMIT, nothing happens.
    auto *bytes = reinterpret_cast<const uint8_t *>(&nine);
    EXPECT_EQ(writeSystemControl(PARAM_SNMP_ACTION, PARAM_ASN_INTEGER, bytes, 4), PARAM_SNMP_NO_ERROR);
    EXPECT_EQ(writeSystemControl(PARAM_SNMP_UNDO, PARAM_ASN_INTEGER, bytes, 4), PARAM_SNMP_NO_ERROR);
    EXPECT_EQ(writeSystemControl(PARAM_SNMP_COMMIT, PARAM_ASN_INTEGER, bytes, 4), PARAM_SNMP_NO_ERROR);
    EXPECT_EQ(access(root.file("etc/params.dat").c_str(), F_OK), 0);

    // 1 is accepted and does nothing.
    auto *one = reinterpret_cast<const uint8_t *>(&wideOne);
    for (int phase : {PARAM_SNMP_RESERVE1, PARAM_SNMP_RESERVE2, PARAM_SNMP_ACTION, PARAM_SNMP_COMMIT})
        EXPECT_EQ(writeSystemControl(phase, PARAM_ASN_INTEGER, one, 8), PARAM_SNMP_NO_ERROR);
    EXPECT_EQ(access(root.file("etc/params.dat").c_str(), F_OK), 0);
}

TEST(FactoryReset, NoLaterSaveBringsTheOldFileBack)
{
    TempDir root;
    ScopedAppRoot scoped(root.path());
    TableSnapshot keep;
    mkdir(root.file("etc").c_str(), 0700);
    params->sys_name->set("before-reset");
    ASSERT_EQ(ptable.write(paramFilePath().c_str()), 0);
    EXPECT_EQ(factoryReset(), 1);
    params->sys_name->set("after-reset");
    ptable.saveIfModified();
    EXPECT_EQ(access(root.file("etc/params.dat").c_str(), F_OK), -1);
}

} // namespace
