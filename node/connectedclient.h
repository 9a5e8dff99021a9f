#pragma once

#include <ctime>

namespace Zelk {

/**
 * What a bus connector keeps of one peer node: its id, the four bytes of its
 * identification response, and a watchdog (time of the last sign of life, and
 * whether the silent peer was already asked to identify itself again).
 * A plain value; its owner serialises access.
 */
class ConnectedClient
{
public:
    /// Seconds of silence after which a peer has timed out (16 whole seconds or more).
    static constexpr float time_out = 15.0f;

    /// Stores the values of the identification response; not poked, last seen now.
    ConnectedClient(unsigned char nodeId, unsigned char hardwareRevision,
                    unsigned char softwareRevision, unsigned char idDistribution,
                    unsigned char headerType);

    unsigned char nodeId() const { return m_nodeId; }

    /// The four bytes of the identification response, as stored.
    unsigned char hardwareRevision() const { return m_hardwareRevision; }
    unsigned char softwareRevision() const { return m_softwareRevision; }
    unsigned char idDistribution() const { return m_idDistribution; }
    unsigned char headerType() const { return m_headerType; }

    /// True from poke() until the next resetTimer().
    bool wasPoked() const { return m_poked; }

    /// Clock::now() of the last sign of life or poke.
    std::time_t lastSeen() const { return m_lastSeen; }

    /// Orders by node id.
    bool operator<(ConnectedClient const& other) const { return m_nodeId < other.m_nodeId; }

    /// A sign of life: clears the poke and restarts the time.
    void resetTimer();

    /// An identification request went to the silent peer: sets the poke and restarts
    /// the time.
    void poke();
    /// poke() at the reading `now` (Clock::now() of the caller).
    void poke(std::time_t now);

    /// True when more than `time_out` whole seconds passed since the last sign of life
    /// or poke. A clock set back gives a negative difference and so no time-out.
    bool hasTimedOut() const;
    /// hasTimedOut() judged at the reading `now` (Clock::now() of the caller).
    bool hasTimedOut(std::time_t now) const;

private:
    unsigned char m_nodeId;
    unsigned char m_hardwareRevision;
    unsigned char m_softwareRevision;
    unsigned char m_idDistribution;
    unsigned char m_headerType;
    bool m_poked;
    std::time_t m_lastSeen; // Clock::now() of the last sign of life or poke
};

} // namespace Zelk
