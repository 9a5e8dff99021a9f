/*
 * Holds one peer's identification bytes and a watchdog stamped with Clock::now(), which resetTimer
 * and poke restart and hasTimedOut measures.
 */
#include "node/connectedclient.h"

#include "log/clock.h"

namespace Zelk {

ConnectedClient::ConnectedClient(unsigned char nodeId, unsigned char hardwareRevision,
                                 unsigned char softwareRevision, unsigned char idDistribution,
                                 unsigned char headerType)
    : m_nodeId(nodeId)
    , m_hardwareRevision(hardwareRevision)
    , m_softwareRevision(softwareRevision)
    , m_idDistribution(idDistribution)
    , m_headerType(headerType)
    , m_poked(false)
    , m_lastSeen(Clock::now())
{
}

void ConnectedClient::resetTimer()
{
    m_poked = false;
    m_lastSeen = Clock::now();
}

void ConnectedClient::poke()
{
    poke(Clock::now());
}

void ConnectedClient::poke(std::time_t now)
{
    m_poked = true;
    m_lastSeen = now;
}

bool ConnectedClient::hasTimedOut() const
{
    return hasTimedOut(Clock::now());
}

bool ConnectedClient::hasTimedOut(std::time_t now) const
{
    // Whole seconds either side; negative after the clock was set back.
    long long const elapsed = static_cast<long long>(now) - static_cast<long long>(m_lastSeen);
    // For example, last seen at 100 and now 115 gives 15, which is not above 15.0, so there is no
    // time-out; now 116 gives 16 and times out.
    return static_cast<float>(elapsed) > time_out;
}

} // namespace Zelk
