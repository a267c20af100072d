/*
 * Keeps one note per thread; nested scopes replace it and put the previous one back.
 */
#include "common/delivery_note.h"

#include <cstring>
#include <utility>

namespace brax {
namespace {
thread_local std::string t_note;
}

DeliveryNoteScope::DeliveryNoteScope(std::string note) : previous_(std::exchange(t_note, std::move(note))) {}

DeliveryNoteScope::~DeliveryNoteScope() { t_note = std::move(previous_); }

std::string WithDeliveryNote(const std::string &text, const char *separator, size_t limit)
{
    // Sizes are bytes: 10 + 1 + 5 fits a limit of 16; at 15 the whole note is dropped, not cut.
    if (t_note.empty() || text.size() + std::strlen(separator) + t_note.size() > limit)
        return text;
    return text + separator + t_note;
}

}  // namespace brax
