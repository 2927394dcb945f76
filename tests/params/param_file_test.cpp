// The parameter file: what is written, how loose lines are read, saves that
// fail, uploads, factory reset, and the commit around them.
#include "params/param_table.h"
#include "runtime/task.h"
#include "support/app_root.h"
#include "support/process.h"
#include "table_snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ParamFile : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir(root.file("etc").c_str(), 0700);
        // Nothing of an earlier test may be pending.
        ptable.resetModified();
    }

    int readText(const std::string &text, bool fromUpload = false)
    {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        int r = ptable.read(f, fromUpload);
        fclose(f);
        return r;
    }

    std::string writeAndRead()
    {
        EXPECT_EQ(ptable.write(paramFilePath().c_str()), 0);
        return root.read("etc/params.dat");
    }

    TempDir root;
    ScopedAppRoot scoped{root.path()};
    TableSnapshot keep;
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

} // namespace

TEST_F(ParamFile, WritesAlignedLinesOfStoredParameters)
{
    params->sys_name->set("printer room");
    params->admin_pwd->set("secret-pass");
    params->protection_level->set("protec_all");
    params->zep_tag_7->disable();
    const std::string file = writeAndRead();
    const auto all = lines(file);

    int32_t count;
    Param **items = ptable.items(&count);
    size_t width = 0, stored = 0;
    for (int32_t i = 0; i < count; ++i)
        if (!items[i]->has(PF_VOLATILE | PF_DISABLED)) {
            width = std::max(width, strlen(items[i]->name));
            ++stored;
        }
    ASSERT_EQ(all.size(), stored);
    for (const std::string &l : all) {
        ASSERT_GT(l.size(), width + 3) << l;
        EXPECT_EQ(l.substr(width + 1, 3), " = ") << l;
        EXPECT_EQ(l[0], ' ') << l;
    }
    const std::string pad(width - strlen("sys_name"), ' ');
    EXPECT_NE(file.find("\n " + pad + "sys_name = printer room\n"), std::string::npos);
    EXPECT_NE(file.find(" admin_pwd = secret-pass\n"), std::string::npos);  // in clear, as the file keeps it
    EXPECT_NE(file.find(" protection_level = protec_all\n"), std::string::npos);
    EXPECT_NE(file.find(" hw_filter_1 = 00:00:00:00:00:00\n"), std::string::npos);
    EXPECT_NE(file.find(" ipv6_addr = ::\n"), std::string::npos);
    EXPECT_NE(file.find(" sessKeys = off\n"), std::string::npos);
    EXPECT_NE(file.find(" zep_port = 9200\n"), std::string::npos);  // defaults too
    for (const char *absent : {" zep_tag_7 ", " usb_manu_1 ", " sw_features ", " button_cnt ", " relay_eves "})
        EXPECT_EQ(file.find(absent), std::string::npos) << absent;
    // Mode of a file that holds secrets.
    struct stat st;
    ASSERT_EQ(stat(paramFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ParamFile, ReadsLooseLinesAndSkipsTheRest)
{
    struct Case {
        const char *text;
        int result;
        int32_t port;  // zep_port afterwards
    };
    const Case cases[] = {
        {"zep_port=9300\n", 1, 9300},
        {" \t zep_port \t= \t9301 \t\r\n", 1, 9301},
        {"zep_port 9302\n", 0, 9301},  // no "="
        {"zep_port = 70000\n", 0, 9301},  // out of range
        {"zep_por\n", 0, 9301},
        {"zep_port = 9303", 1, 9303},  // last line without a line break
        {"nonsense = 5\nzep_port = 9304\n", 1, 9304},
        {"zep_port9305\nzep_port =9306\n", 1, 9306},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readText(c.text), c.result) << c.text;
        EXPECT_EQ(params->zep_port->get(), c.port) << c.text;
    }
    // A line longer than the read buffer is skipped whole, its tail is not a line.
    const std::string longLine = "sys_name = " + std::string(400, 'x') + " zep_port = 9400\n";
    EXPECT_EQ(readText(longLine + "zep_sslport = 9444\n"), 1);
    EXPECT_EQ(params->zep_port->get(), 9306);
    EXPECT_EQ(params->zep_sslport->get(), 9444);
    EXPECT_STREQ(params->sys_name->getString(), "");
    // Empty value: fails for a choice, clears a text.
    readText("protection_level =\nsys_contact = \n");
    EXPECT_STREQ(params->protection_level->currentText(), "protec_zep");
    // Lines of ports this product does not have are skipped.
    params->zep_tag_5->disable();
    EXPECT_EQ(readText("zep_tag_5 = fifth\n"), 0);
    EXPECT_STREQ(params->zep_tag_5->getString(), "");
}

TEST_F(ParamFile, UploadsLeaveDeviceKeptValuesAlone)
{
    const std::string upload = "life = 999\nsw_features = 4095\nip_setby = http\nusb_manu_1 = Evil\n"
                               "sys_name = from upload\n";
    const int32_t life = params->life->get();
    TempDir dir;
    dir.write("upload", upload);
    int fd = open(dir.file("upload").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ptable.loadUpload(&fd), 1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(params->life->get(), life);
    EXPECT_EQ(params->sw_features->get(), 0);
    EXPECT_STREQ(params->ip_setby->currentText(), "zconf");
    EXPECT_STREQ(params->usb_manu_1->getString(), "-");
    EXPECT_STREQ(params->sys_name->getString(), "from upload");
    int closed = -1;
    EXPECT_EQ(ptable.loadUpload(&closed), -1);

    // The stored file restores them.
    readText("life = 41\nip_setby = dhcp\n");
    EXPECT_EQ(params->life->get(), 41);
    EXPECT_STREQ(params->ip_setby->currentText(), "dhcp");
}

TEST_F(ParamFile, InjectedLinesNeverReachTheFile)
{
    EXPECT_EQ(params->sys_name->set("a\nadmin_pwd = takeover"), 0u);
    EXPECT_EQ(params->sys_name->set("a\radmin_pwd = takeover"), 0u);
    const std::string file = writeAndRead();
    EXPECT_EQ(file.find("takeover"), std::string::npos);
    ptable.resetModified();
    readText(file);
    EXPECT_EQ(ptable.resetModified(), 0u);  // what was written reads back without a change
}

TEST_F(ParamFile, LoadSwitchesTheMagicUserName)
{
    root.write("etc/params.dat", "any_name = trelwick\n");
    params->sessKeys->set("off");
    EXPECT_EQ(ptable.load(paramFilePath().c_str()), 1);
    EXPECT_TRUE(params->sessKeys->isOn());
    EXPECT_STREQ(params->any_name->getString(), "User");

    params->sessKeys->set("on");
    ptable.load(paramFilePath().c_str());
    EXPECT_STREQ(params->any_name->getString(), "trelwick");
    EXPECT_EQ(ptable.load(root.file("etc/missing").c_str()), 0);
}

TEST_F(ParamFile, CardCopyAndFactoryReset)
{
    mkdir(root.file("var").c_str(), 0700);
    mkdir(root.file("var/slot1").c_str(), 0700);
    params->autoSync->set("off");
    writeAndRead();
    EXPECT_NE(access(root.file("etc/params.dat").c_str(), F_OK), -1);
    EXPECT_EQ(access(root.file("var/slot1/params.dat").c_str(), F_OK), -1);

    params->sw_features->value = FEAT_SDCARD;
    params->autoSync->set("on");
    const std::string file = writeAndRead();
    EXPECT_EQ(root.read("var/slot1/params.dat"), file);

    EXPECT_EQ(factoryReset(), 1);
    EXPECT_EQ(access(root.file("etc/params.dat").c_str(), F_OK), -1);
    EXPECT_EQ(access(root.file("var/slot1/params.dat").c_str(), F_OK), -1);
    EXPECT_EQ(root.read("var/slot1/params.bup"), file);
    EXPECT_EQ(factoryReset(), 0);
}

TEST_F(ParamFile, FullDiskKeepsTheOldFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string etc = root.file("etc");
    params->sys_name->set("before");
    ASSERT_EQ(ptable.write(paramFilePath().c_str()), 0);
    const std::string before = root.read("etc/params.dat");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A small tmpfs over etc/, seen by this child only.
        if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k"))
            _exit(10);
        FILE *copy = fopen((etc + "/params.dat").c_str(), "w");
        if (!copy || fwrite(before.data(), 1, before.size(), copy) != before.size() || fclose(copy))
            _exit(11);
        FILE *filler = fopen((etc + "/filler").c_str(), "w");
        char block[4096] = {};
        while (filler && fwrite(block, 1, sizeof block, filler) == sizeof block && fflush(filler) == 0) {
        }
        if (filler)
            fclose(filler);
        params->sys_name->set("after");
        if (ptable.write(paramFilePath().c_str()) != -1)
            _exit(12);
        std::string now;
        FILE *in = fopen((etc + "/params.dat").c_str(), "r");
        char buffer[4096];
        for (size_t n; in && (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
            now.append(buffer, n);
        if (in)
            fclose(in);
        if (now != before)
            _exit(13);
        if (access((etc + "/params.dat.tmp").c_str(), F_OK) == 0)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 mount, 11 copy, 12 write succeeded, 13 old file changed, 14 leftover";
}

TEST_F(ParamFile, CommitCollectsChangeClasses)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> sets;
        uint32_t result;
        bool written;
    };
    const Case cases[] = {
        {{}, 0, false},
        {{{"usb_manu_1", "Stick"}, {"usb_slot_1", "3"}}, 0x80, false},
        {{{"zep_port", "9300"}, {"zep_tag_1", "left"}}, 0x83, true},
        {{{"zep_tag_2", "right"}}, 0x81, true},
        {{{"ip_addr", "10.0.0.9"}}, 0x85, true},
    };
    for (const Case &c : cases) {
        unlink(paramFilePath().c_str());
        for (auto &[name, value] : c.sets)
            ptable.find(name)->set(value);
        EXPECT_EQ(ptable.saveIfModified(), c.result) << c.result;
        EXPECT_EQ(access(paramFilePath().c_str(), F_OK) == 0, c.written) << c.result;
        EXPECT_EQ(ptable.resetModified(), 0u);  // every mark was taken
    }
    // The relay control resets the relay event mask.
    params->relay_eves->setInt(5);
    params->relay_ctrl->set("eve");
    EXPECT_EQ(ptable.resetModified() & CHANGE_SAVE, CHANGE_SAVE);
    EXPECT_EQ(params->relay_eves->get(), 0);
    // A disabled parameter counts only as "something changed".
    params->zep_tag_3->disable();
    params->zep_tag_3->setText("x", -1);
    EXPECT_EQ(ptable.resetModified(), 0x80u);
}

TEST_F(ParamFile, CommitBroadcastsReconfigurationAfterTheSave)
{
    struct Probe : Task {
        Probe() : Task("ParamProbe") {}
        void run() override {}
        int32_t onMessage(const TaskMessage &msg) override
        {
            codes.push_back(msg.code);
            return 0;
        }
        std::vector<uint32_t> codes;
    } probe;

    params->zep_tag_1->set("left");
    EXPECT_EQ(commitChanges(), 0x81u);
    EXPECT_EQ(probe.pollMessage(), 0);  // a save alone tells nobody
    EXPECT_NE(root.read("etc/params.dat").find(" zep_tag_1 = left\n"), std::string::npos);

    params->zep_port->set("9301");
    EXPECT_EQ(commitChanges(), 0x83u);
    ASSERT_EQ(probe.pollMessage(), 1);
    EXPECT_EQ(probe.codes, std::vector<uint32_t>{MSG_RECONFIGURE});
    EXPECT_NE(root.read("etc/params.dat").find(" zep_port = 9301\n"), std::string::npos);
}
