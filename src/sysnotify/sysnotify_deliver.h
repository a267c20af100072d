// The channels of one send after the desktop, and how a send that does not
// block its caller has them delivered: by the library's delivery program,
// started without a fork of the caller, or else by one detached child.
#ifndef BRAX_SYSNOTIFY_SYSNOTIFY_DELIVER_H
#define BRAX_SYSNOTIFY_SYSNOTIFY_DELIVER_H

#include <memory>
#include <string>
#include <vector>

#include "braxplatform.h"
#include "braxsysnotify.h"
#include "common/attempt.h"
#include "journal/journal.h"

namespace brax::sysnotify {

// The delivery program, in the private directory beside the library.
inline constexpr const char *kDeliverProgram = "braxsysnotify/braxsysnotify-deliver";

// What one send delivers after the desktop: the channels that are on, with
// the records and maps they are given. It is filled by the caller and
// carried out where the channels deliver.
struct Delivery {
    const char *tag = nullptr;
    NString *record = nullptr;
    int phoneFormat = 0;
    BRAXMAIL *mail = nullptr;  // non-null: mail goes out
    SzHash **mailMap = nullptr;
    bool sms = false;
    bool mobile = false;
    SzHash **mobileMap = nullptr;
    const char *templateFile = nullptr;
    // The spool entry of a send that did not block its caller: each channel
    // notes there when it begins and when it is done (-1: none).
    int intentFd = -1;
    // Non-empty: only this channel ("mail", "sms", "push", "webhook").
    std::string only;
    // The send id of a delivery whose process ended, being finished: a
    // channel whose every target already has a row in the journal had its
    // outcome recorded and is not sent again.
    std::string finishing;
};

// The channels in the dispatcher's order, in this process: the caller's for
// a blocking send, else the delivery program or the send's detached child.
// A send begins in the dispatcher, which reports the relay and desktop runs
// from the caller, and ends when this returns.
void DeliverChannels(const Delivery &d);

// The attempts DeliverChannels would make, in its order, as each channel
// names its targets; nothing is sent. A channel that cannot be used comes as
// one "skipped" attempt with the reason.
std::vector<Attempt> PlannedAttempts(const Delivery &d);

// Hands the channels to the delivery program (the send's id, the records and
// maps as one JSON document on its standard input). Before anything is
// delivered the document is kept in the spool as the send's delivery entry,
// which the program (or the child) holds locked while it works and removes
// at its end: a delivery whose process dies is finished by the runner
// (RecoverDelivery). The document is made, kept and the program started on
// a thread of its own, so that the caller goes on meanwhile: the records
// and maps of the delivery are only read, and must not change, until
// Finish(). Finish() returns once the program runs; when it is
// missing or cannot be started, or the caller observes its requests itself,
// Finish() has the channels delivered by one detached child of the caller
// instead: it forks, so call it when no other thread of the send runs.
class DetachedDelivery {
public:
    explicit DetachedDelivery(const Delivery &d);
    ~DetachedDelivery();
    DetachedDelivery(const DetachedDelivery &) = delete;
    DetachedDelivery &operator=(const DetachedDelivery &) = delete;
    // Waits until the program runs or could not be started.
    void WaitStarted();
    void Finish();

private:
    struct Start;
    const Delivery &d_;
    std::unique_ptr<Start> start_;
    bool started_ = false;
    bool waited_ = false;
    bool finished_ = false;
};

// The delivery program's work: the document it was given, delivered as the
// send's detached child would; then it becomes the retry runner when
// anything waits and no runner is alive. False when the text is not such a
// document.
bool DeliverDocument(const std::string &text);

// Finishes the delivery of a process that died, in the runner. A channel
// whose step is done is not delivered again; one that had not begun is
// delivered; one that had begun once and not ended is delivered once more
// (a target its peer had accepted before the death gets it a second time);
// one begun twice is recorded "gave up" (kEndedEarly). The entry goes.
void RecoverDelivery(journal::HeldIntent &held);

}  // namespace brax::sysnotify

#endif
