#pragma once

#include <vector>

namespace Zelk {

/**
 * What the transport sees of the node layer: the listener that takes the
 * frames of received datagrams. The node layer also sends its frames
 * through it. Used with T = can_t.
 *
 * Both send operations may be entered at the same time from the caller's
 * thread and from the transport's receive thread (answers to service
 * requests are sent from inside receiveMessage); implementations accept that.
 * Both receiveMessage operations are called on the receive thread only, one
 * datagram at a time, in order of arrival.
 */
template <typename T>
class BusConnector {
public:
    virtual ~BusConnector() {}

    /// Sends one frame as one datagram of sizeof(T) bytes.
    virtual void send(T const& frame) = 0;

    /// Sends all frames, in list order, as one datagram; never split.
    /// An empty list sends an empty datagram.
    virtual void send(std::vector<T> const& frames) = 0;

    /// Takes the frame of a datagram of exactly one record. The reference
    /// points into the transport's receive buffer and is valid only during
    /// the call; copy the frame to keep it.
    virtual void receiveMessage(T const& frame) = 0;

    /// Takes the records of any other datagram whose length is a whole
    /// number of records, 0 included (an empty list), in datagram order.
    virtual void receiveMessage(std::vector<T> const& frames) = 0;
};

} // namespace Zelk
