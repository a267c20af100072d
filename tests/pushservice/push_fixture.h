// The fixture of the push service tests: a fresh root set up as a registered
// appliance (identity, versions, language, curl, the authorisation tool) whose
// push service is a stand-in on loopback.
#ifndef BRAX_TESTS_PUSH_FIXTURE_H
#define BRAX_TESTS_PUSH_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "brax_test.h"
#include "common/attempt.h"
#include "braxsysnotify.h"
#include "push_service.h"

namespace brax::test {

inline const char kSerial[] = "SN0001";
inline const char kApiKey[] = "apikey-7f3c";
inline const char kStoredToken[] = "tok-stored-5a5a";

class PushTest : public RootTest {
protected:
    void SetUp() override;

    // Points the appliance at another service (e.g. one serving HTTPS).
    void UseService(const PushService &service);
    // The value of a key of /etc/braxinfo.conf, "<absent>" when it is not there.
    std::string Info(const std::string &key) const;
    void SetInfo(const std::string &key, const std::string &value);
    // A token issued for the current serial number, description up to date.
    void Register(const std::string &token = kStoredToken);
    // The operations the authorisation tool ran, one per line.
    std::string AuthToolRuns() const;

    PushService service_;
};

// Records the delivery attempts reported while it lives.
class AttemptRecorder {
public:
    AttemptRecorder();
    ~AttemptRecorder();
    AttemptRecorder(const AttemptRecorder &) = delete;
    AttemptRecorder &operator=(const AttemptRecorder &) = delete;
    std::vector<brax::Attempt> Take();
};

// A map that frees itself; Set() adds pairs in order.
class Map {
public:
    Map();
    ~Map();
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;
    Map &Set(const std::string &key, const std::string &value);
    SzHash *get() { return h_; }
    SzHash **addr() { return &h_; }

private:
    SzHash *h_;
};

}  // namespace brax::test

#endif
