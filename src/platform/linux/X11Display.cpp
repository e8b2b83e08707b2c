/*
 * Opens and closes a connection to the default display to learn whether an X server accepts it.
 */
#include "LinuxBackends.h"

#include <xcb/xcb.h>

namespace vantrel {

bool x11DisplayReachable()
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    // xcb reports a failed connection through an error state on the returned object, not through a
    // null pointer.
    const bool reachable = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return reachable;
}

} // namespace vantrel
