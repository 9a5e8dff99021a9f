#pragma once

#include <iosfwd>
#include <vector>

#include "codec/tarvexfunctions.h"

namespace Zelk {

class Log;

// Registry key of one identifier: the identifier, the node id that frames sent for it
// carry, and the 8-bit message-code counter shared by sent and received frames.
// Only the identifier orders keys; node id and counter are mutable state that changes
// while the key sits in an ordered container, hence the const mutators.
// No lock of its own: the registry that owns the key serialises access.
class TarvexMetadata
{
public:
    // Counter starts at 0.
    TarvexMetadata(can_Id_t id, unsigned char nodeId);

    can_Id_t id() const { return m_id; }
    // The identifier's width: BIT29 for a 29-bit identifier, else BIT11.
    AS_IDwidth isId29() const { return m_id.idWidth(); }
    unsigned char nodeId() const { return m_nodeId; }
    // Replaces the node id; the counter is untouched.
    void setNodeId(unsigned char nodeId) const { m_nodeId = nodeId; }

    // Advances the counter (mod 256) and returns the new value: the code of the next frame sent.
    unsigned char increaseMessageCode() const;

    // The frame for `value` (int, float, double, bool, char4 or std::string) with this key's
    // identifier and node id, numbered with the next code: writeToCan of tarvexfunctions.h.
    // The counter advances once the frame is made, so a string the encoder refuses (it
    // throws std::invalid_argument) uses up no code. What every send of a value builds.
    template <typename T>
    can_t writeFrame(T const& value) const;

    // The frames for a vector of float, one per element in order: the element index modulo
    // 256 in the service-code byte, each numbered with the next code. Empty for an empty
    // vector, which uses up no code. More than MAX_VECTOR_LENGTH (4094) elements do not fit
    // the one datagram they go out in: std::invalid_argument, and no code is used up.
    std::vector<can_t> writeFrames(std::vector<float> const& values) const;

    // Checks the code of a received frame against counter + 1. Match: true, silent.
    // Mismatch: logs Info "Lost <n> packets on ID <id>" with n = (received - expected) mod 256,
    // the counter follows the received code, result false.
    bool checkMessageCode(unsigned char received) const;

    // By identifier word alone (can_Id_t order).
    bool operator<(TarvexMetadata const& other) const { return m_id < other.m_id; }

private:
    mutable unsigned char m_nodeId;
    can_Id_t m_id;
    mutable unsigned char m_messageCode;
};

// Write the identifier's text, e.g. "(301, 11bit)"; node id and counter are not written.
// In namespace Zelk so argument-dependent lookup finds them from any namespace.
std::ostream& operator<<(std::ostream& stream, TarvexMetadata const& metadata);
Log& operator<<(Log& log, TarvexMetadata const& metadata);

} // namespace Zelk
