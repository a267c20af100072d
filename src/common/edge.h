// The exported C edge: no C++ exception may leave an exported function.
//
//   int BRAXFoo(const char *sz) {
//       return brax::Edge(-1, BRAX_HERE, __func__, [&] { return FooImpl(sz); });
//   }
#ifndef BRAX_COMMON_EDGE_H
#define BRAX_COMMON_EDGE_H

#include <exception>
#include <type_traits>

#include "log.h"

namespace brax {

// Logs "<src>:<line> <fn>: <what>" at LOG_ERR and records 0x0100.
void LogEdgeException(const char *src, int line, const char *fn, const char *what);

// Calls f(); an escaping exception is logged and failValue returned.
template <class R, class F>
R Edge(R failValue, const char *src, int line, const char *fn, F &&f) noexcept
{
    try {
        return f();
    } catch (const std::exception &e) {
        LogEdgeException(src, line, fn, e.what());
    } catch (...) {
        LogEdgeException(src, line, fn, "unknown exception");
    }
    return failValue;
}

// The same for functions without a result.
template <class F>
void EdgeVoid(const char *src, int line, const char *fn, F &&f) noexcept
{
    try {
        f();
    } catch (const std::exception &e) {
        LogEdgeException(src, line, fn, e.what());
    } catch (...) {
        LogEdgeException(src, line, fn, "unknown exception");
    }
}

}  // namespace brax

#endif
