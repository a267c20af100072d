// The journal's exported calls.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/attempt.h"
#include "journal/journal.h"
#include "journal/json_text.h"

namespace {

// Wraps the journal's C++ functions as C calls, checking arguments before the work starts and
// turning results into plain numbers. t_begun holds the scope that BRAXNotifySendBegin opens and
// BRAXNotifySendEnd drops, so both must be called on the same thread. Between the two calls,
// CurrentSendId gives that scope's id to whatever runs on the thread.
thread_local std::unique_ptr<brax::journal::SendScope> t_begun;

}  // namespace

int BRAXNotifyAttemptObserverAdd(BRAXNOTIFYATTEMPTFN fn, void *pArg)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::journal::AddObserver(fn, pArg) ? 0 : -1; });
}

int BRAXNotifyAttemptObserverRemove(BRAXNOTIFYATTEMPTFN fn, void *pArg)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::journal::RemoveObserver(fn, pArg) ? 0 : -1; });
}

int BRAXNotifyAttemptReport(const char *szAttemptJson)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(szAttemptJson != nullptr, -1);
        Json::Value v;
        if (!brax::journal::ParseObject(szAttemptJson, v) || !v["channel"].isString() || v["channel"].asString().empty())
            return -1;
        brax::Attempt a;
        a.channel = v["channel"].asString();
        a.target = v["target"].asString();
        a.tag = v["tag"].asString();
        a.sent = v["sent"].isBool() && v["sent"].asBool();
        a.stage = v["stage"].asString();
        a.detail = v["detail"].asString();
        // A sent attempt has nothing left to retry, so "sent": true with "transient": true still
        // gives transient false.
        a.transient = v["transient"].isBool() && v["transient"].asBool() && !a.sent;
        // A missing, textual or fractional duration counts as 0 and does not fail the report.
        a.durationMs = v["durationMs"].isIntegral() ? v["durationMs"].asInt64() : 0;
        brax::ReportAttempt(a);
        return 0;
    });
}

int BRAXNotifySendBegin(char *szSendId, int cbSendId)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(szSendId != nullptr, -1);
        std::string id = brax::journal::CurrentSendId();
        // The size is checked before a scope is opened, so a buffer that is too small leaves no
        // send id behind on the thread. With no current id, a throwaway one is made just to be
        // measured: 16 hex digits and the closing zero, so 17 bytes are needed.
        const size_t need = (id.empty() ? brax::journal::NewSendId().size() : id.size()) + 1;
        BRAX_CHECK_ARG(cbSendId >= static_cast<int>(need), -1);
        // An id already current on this thread is handed out without a new scope. A second Begin
        // before End therefore returns the same id, and a single End closes both.
        if (id.empty()) {
            t_begun = std::make_unique<brax::journal::SendScope>();
            id = t_begun->Id();
        }
        std::memcpy(szSendId, id.c_str(), id.size() + 1);
        return 0;
    });
}

void BRAXNotifySendEnd(void)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [] { t_begun.reset(); });
}

int BRAXNotifyJournalList(const char *szTag, const char *szChannel, const char *szSendId, int flags, int limit,
                          char **pszJson)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(pszJson != nullptr, -1);
        brax::journal::Query q;
        q.tag = szTag ? szTag : "";
        q.channel = szChannel ? szChannel : "";
        q.sendId = szSendId ? szSendId : "";
        q.failed = (flags & BRAX_JOURNAL_FAILED) != 0;
        q.pending = (flags & BRAX_JOURNAL_PENDING) != 0;
        q.limit = limit;
        std::vector<brax::journal::Row> rows;
        bool busy = false;
        // A busy journal gives -2, so that the caller can tell it from other failures and try
        // again.
        if (!brax::journal::List(q, rows, &busy))
            return busy ? -2 : -1;
        std::string json = "[";
        for (size_t i = 0; i < rows.size(); ++i)
            json += (i ? "," : "") + brax::journal::RowJson(rows[i]);
        json += "]";
        // The copy comes from strdup and belongs to the caller, who releases it with free.
        // *pszJson is written on success alone; an empty result is the text "[]" with a return
        // value of 0.
        char *copy = strdup(json.c_str());
        if (!copy) {
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
        *pszJson = copy;
        return static_cast<int>(rows.size());
    });
}
