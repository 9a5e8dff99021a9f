#pragma once

#include <cstddef>

#include "codec/tarvexfunctions.h"

namespace Zelk {

/**
 * The data side of a node, as the bus connector sees it: the bus connector
 * hands it data frames and node-service requests and tells it of a new own
 * node id. `Receiver` implements it.
 *
 * Every operation is called on the thread that delivers received frames (the
 * transport's receive thread), never while the bus connector holds its own
 * lock, so implementations may take locks of their own and may call back
 * into the bus connector (send, sendDRS, ownNodeId, ...).
 */
class TarvexDataManager {
public:
    virtual ~TarvexDataManager() {}

    /// A state-transmission request (STS) addressed to this node or to all
    /// nodes, from any sender.
    virtual void handleSTS() = 0;

    /// A module-configuration request (MCS) from a known client: switch
    /// `module` on (`mode` not 0) or off (`mode` 0).
    virtual void handleMCS(unsigned short module, unsigned short mode) = 0;

    /// A module-information request (MIS) from a known client. Returns the
    /// mask of active modules (bit k = module k), sent back as the payload
    /// of the module-information response.
    virtual unsigned int handleMIS() = 0;

    /// A data request (DRS) from a known client. `request` is the requested
    /// identifier with its width flag in bit 31 (set for 29-bit). The result
    /// is not used by the bus connector.
    virtual unsigned int handleDRS(unsigned int request) = 0;

    /// A data frame (identifier 301 to 1899) from another node, known or
    /// not. The reference is valid only during the call.
    virtual void incomingData(can_t const& frame) = 0;

    /// The server assigned this node its id; the bus connector already holds
    /// it (its ownNodeId() returns `nodeId`).
    virtual void changeNodeId(unsigned char nodeId) = 0;

    /// Consecutive data frames of one datagram (a bounded run), each as
    /// incomingData(frame) would take it, in order. A frame whose payload has
    /// the wrong data type is dropped alone; the ones after it are still handled.
    /// The frames are valid only during the call. An implementation overrides
    /// this to handle them in one step, e.g. under one lock.
    virtual void incomingData(can_t const* frames, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                incomingData(frames[i]);
            } catch (WrongDataTypeError const&) {
                // The decoder logged why; only this frame is dropped.
            }
        }
    }
};

} // namespace Zelk
