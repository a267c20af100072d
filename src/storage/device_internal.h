// Questions about the device registry that the personal notifications ask
// and the exported interface does not.
#ifndef BRAX_STORAGE_DEVICE_INTERNAL_H
#define BRAX_STORAGE_DEVICE_INTERNAL_H

namespace brax::storage {

// The number of devices of the package (any user) paired under that target
// id, or -1 when the registry cannot be read (logged).
int DevicesWithTarget(const char *szPkg, long targetId);

}  // namespace brax::storage

#endif
