// Owner of an NString record made by BRAXNotifyStringNew.
#ifndef BRAX_COMMON_NSTRING_H
#define BRAX_COMMON_NSTRING_H

#include <memory>

#include "braxsysnotify.h"

namespace brax {

struct NStringDeleter {
    void operator()(NString *p) const { BRAXNotifyStringFree(p); }
};
using NStringPtr = std::unique_ptr<NString, NStringDeleter>;

}  // namespace brax

#endif
