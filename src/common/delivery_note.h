// A line the dispatcher adds to the text of one channel's delivery (how many
// repeats were held back before it). It is set on the delivering thread
// around the channel's call; each channel's composer adds it to its text.
//
//   { brax::DeliveryNoteScope note("3 more like this were held back since 09:14.");
//     BRAXMailSendMessage(...); }
#ifndef BRAX_COMMON_DELIVERY_NOTE_H
#define BRAX_COMMON_DELIVERY_NOTE_H

#include <cstddef>
#include <string>

namespace brax {

class DeliveryNoteScope {
public:
    explicit DeliveryNoteScope(std::string note);
    ~DeliveryNoteScope();
    DeliveryNoteScope(const DeliveryNoteScope &) = delete;
    DeliveryNoteScope &operator=(const DeliveryNoteScope &) = delete;

private:
    std::string previous_;
};

// The text with this thread's note after separator; the text alone when
// there is none or when the result would be longer than limit bytes.
std::string WithDeliveryNote(const std::string &text, const char *separator, size_t limit = std::string::npos);

}  // namespace brax

#endif
