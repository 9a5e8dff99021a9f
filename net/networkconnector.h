#pragma once

#include "net/busconnector.h"

namespace Zelk {

/**
 * What the node layer sees of the transport: it takes a listener for the
 * received frames and sends byte blocks as datagrams. Used with T = can_t.
 * Owners delete implementations through this interface; the destructor
 * stops the transport and frees its sockets and threads. It returns only
 * once no call into the listener is running or can start any more: owners
 * rely on that to stop the traffic before the listener's owner goes.
 */
template <typename T>
class NetworkConnector {
public:
    virtual ~NetworkConnector() {}

    /// Stores the listener for received frames, replacing any earlier one;
    /// nullptr means none, and datagrams are then dropped without a message.
    /// The listener is not owned and must outlive the connector's threads.
    virtual void setListener(BusConnector<T>* listener) = 0;

    /// Sends the size bytes at data as exactly one datagram and returns at
    /// once, before the datagram has left. Reports nothing and throws
    /// nothing: send failures are handled inside the transport. The bytes
    /// need to stay valid only during the call. size 0 sends an empty
    /// datagram. Safe to call from several threads at once.
    virtual void send(void const* data, unsigned long size) = 0;
};

} // namespace Zelk
