// Internals of the plug-in hook for its tests; not exported.
#ifndef BRAX_SYSNOTIFY_SDK_PLUGIN_H
#define BRAX_SYSNOTIFY_SDK_PLUGIN_H

namespace brax::sysnotify {

// The longest wait, in seconds, for the package map's lock (15 by default),
// for the rest of the process.
void SetPackageMapLockTimeoutForTest(int seconds);

}  // namespace brax::sysnotify

#endif
