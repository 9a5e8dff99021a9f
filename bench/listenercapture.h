#pragma once

#include <cstdint>

#include "codec/tarvexfunctions.h"
#include "net/networkconnector.h"

namespace Zelk {
namespace Bench {

// A connector without a network: it keeps the listener the bus connector registers,
// so that a benchmark can hand frames straight to receiveMessage, and drops what is
// sent (counting the bytes).
class ListenerCapture : public NetworkConnector<can_t>
{
public:
    void setListener(BusConnector<can_t>* listener) override { m_listener = listener; }
    void send(void const*, unsigned long size) override { m_bytesSent += size; }

    // The bus connector of the Receiver built over this connector.
    BusConnector<can_t>* listener() const { return m_listener; }
    std::uint64_t bytesSent() const { return m_bytesSent; }

private:
    BusConnector<can_t>* m_listener = nullptr;
    std::uint64_t m_bytesSent = 0;
};

} // namespace Bench
} // namespace Zelk
