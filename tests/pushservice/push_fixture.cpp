/*
 * Prepares the files and settings that a push test starts from, and collects what the code under
 * test reports back. RootTest::SetUp has to run first, because the later steps write below the
 * root that it creates. Service address and registration are plain configuration keys, so a test
 * changes state by rewriting them between sends. Attempts arrive through a process-wide sink and
 * gather in one list, so two recorders alive at once would share it.
 */
#include "push_fixture.h"

#include <unistd.h>

namespace brax::test {

void PushTest::SetUp()
{
    RootTest::SetUp();
    MakeDir("/usr/bin");
    ASSERT_EQ(::symlink("/usr/bin/curl", P("/usr/bin/curl").c_str()), 0);
    UseService(service_);
    WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\nunique=\"DS420\"\n");
    WriteFile("/etc.defaults/VERSION", "buildnumber=\"4711\"\n");
    WriteFile("/usr/brax/etc/platform/identity.conf",
              std::string("hostname=\"nas1\"\nserial=\"") + kSerial + "\"\nmac=\"00:11:22:aa:bb:cc\"\n");
    InstallStandin("braxcloudserviceauth", "/usr/brax/sbin/braxcloudserviceauth");
    WriteFile("/var/standins/braxcloudserviceauth.key", std::string(kApiKey) + "\n");
    const char *mails = "[PushTest]\nCategory: System\nLevel: Info\nTitle: T\nDesktop: D\n"
                        "Subject: Volume %VOL% is full\nDear user,\nvolume %VOL% has no space left.\n";
    WriteFile("/var/cache/texts/enu/mails", mails);
    WriteFile("/usr/brax/braxman/webman/texts/enu/mails", mails);
}

void PushTest::UseService(const PushService &service)
{
    // The whole file is replaced, so the model keys are written again along with the new address.
    WriteFile("/etc.defaults/braxinfo.conf", "pushservice_server=\"" + service.BaseUrl() +
                                                 "\"\nunique=\"DS420-D\"\nupnpmodelname=\"HarBox DS-420\"\n");
}

std::string PushTest::Info(const std::string &key) const
{
    char buf[4096];
    if (BLIBCFileGetKeyValue("/etc/braxinfo.conf", key.c_str(), buf, sizeof(buf)) <= 0)
        return "<absent>";
    return buf;
}

void PushTest::SetInfo(const std::string &key, const std::string &value)
{
    // A failed ASSERT leaves just this helper; the calling test records the failure and carries
    // on.
    ASSERT_EQ(BLIBCINFOSetKeyValue(key.c_str(), value.c_str()), 0);
}

void PushTest::Register(const std::string &token)
{
    SetInfo("pushservice_hxtoken", token);
    SetInfo("pushservice_hxserial", kSerial);
    SetInfo("pushservice_hx_info_updated", "yes");
}

std::string PushTest::AuthToolRuns() const
{
    return Exists("/var/standins/braxcloudserviceauth.log") ? ReadFile("/var/standins/braxcloudserviceauth.log")
                                                            : "";
}

namespace {
std::vector<brax::Attempt> g_attempts;
void Record(const brax::Attempt &a) { g_attempts.push_back(a); }
}  // namespace

AttemptRecorder::AttemptRecorder()
{
    g_attempts.clear();
    brax::SetAttemptSink(Record);
}
AttemptRecorder::~AttemptRecorder() { brax::SetAttemptSink(nullptr); }
// Moving the vector out leaves g_attempts empty, so a later call returns just the attempts
// reported since this one.
std::vector<brax::Attempt> AttemptRecorder::Take() { return std::move(g_attempts); }

Map::Map() : h_(BLIBCSzHashAlloc(512)) {}
Map::~Map() { BLIBCSzHashFree(h_); }
Map &Map::Set(const std::string &key, const std::string &value)
{
    BLIBCSzHashSetValue(&h_, key.c_str(), value.c_str());
    return *this;
}

}  // namespace brax::test
