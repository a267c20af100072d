// Early start of the web server port queries that a pattern fill makes.
//
// A pattern fill runs the web server control program twice (HTTP and HTTPS
// port) and waits for both answers. A caller that knows a pattern fill will
// follow (the dispatcher, before it reads the settings and builds the
// parameters) starts them here; the next pattern fill of the same thread
// takes their answers instead of starting the programs itself, so the
// programs run while the caller works. The programs are still run once per
// pattern fill: a second fill starts its own. Unused, they are closed, and
// waited for, with the object.
#ifndef BRAX_TEXT_PORT_QUERIES_H
#define BRAX_TEXT_PORT_QUERIES_H

#include <memory>

namespace brax::text {

class PortQueriesAhead {
public:
    PortQueriesAhead();
    ~PortQueriesAhead();
    PortQueriesAhead(const PortQueriesAhead &) = delete;
    PortQueriesAhead &operator=(const PortQueriesAhead &) = delete;

    struct Runs;

private:
    std::unique_ptr<Runs> runs_;
    Runs *outer_;
};

}  // namespace brax::text

#endif
