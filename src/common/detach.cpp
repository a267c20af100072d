/*
 * Holds a process-wide flag that starts false and is only ever set.
 */
#include "common/detach.h"

#include <atomic>

namespace brax {
namespace {
std::atomic<bool> g_detachedChild{false};
}

void MarkDetachedChild() { g_detachedChild.store(true); }
bool InDetachedChild() { return g_detachedChild.load(); }

}  // namespace brax
