// What the event queue asks the stopwatch beyond its exported calls.
#ifndef BRAX_STORAGE_STOPWATCH_INTERNAL_H
#define BRAX_STORAGE_STOPWATCH_INTERNAL_H

namespace brax::storage {

// BRAXNStopwatchWatch, also telling (when pAhead is given) whether the key's
// stored time lies ahead of the present uptime (stamped before a restart),
// where the elapsed time reads 0 as well.
int StopwatchWatch(const char *key, int *pElapsed, bool *pAhead);

}  // namespace brax::storage

#endif
