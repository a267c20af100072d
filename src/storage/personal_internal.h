// The delivery of queued personal notification events, for the sender and
// for the retry runner.
#ifndef BRAX_STORAGE_PERSONAL_INTERNAL_H
#define BRAX_STORAGE_PERSONAL_INTERNAL_H

#include <string>

#include "braxsysnotify.h"

namespace brax::storage {

// Failed deliveries after which a queued event is dropped.
constexpr int kMaxEventDeliveries = 5;


// Reports an event that could not be queued (channel "personal", stage
// "queue"), with the resend text that delivers it directly.
void ReportNotQueued(const NEvent &e);

// Delivers one event again from the resend text of an earlier attempt of
// channel "personal":
//   {"tag":"PhotoShared","username":"alice","pkg_name":"photos","target_id":101,"extra_info":"{...}"}
// in the calling process, to that target id (0: every paired device of the
// user and package), and logs it as sent when the service took it; the new attempt is reported as every attempt is.
// 0 when delivered, -1 otherwise (also for a text that is not such an object).
int ResendPersonal(const std::string &resend);

}  // namespace brax::storage

#endif
