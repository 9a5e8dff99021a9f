#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/tarvexfunctions.h"
#include "net/busconnector.h"
#include "net/networkconnector.h"

namespace Zelk {
namespace Bench {

// Sits between a real transport and the node's bus connector and counts the frames
// and datagrams that the transport hands to the node, with the time of the first and
// the last. Everything else passes through unchanged.
// The counters are written on the transport's receive thread only and read from any.
class CountingConnector : public NetworkConnector<can_t>, public BusConnector<can_t>
{
public:
    // Takes ownership of `transport`.
    explicit CountingConnector(NetworkConnector<can_t>* transport) : m_transport(transport) {}

    // Stops the transport (and so its receive thread) before the counters go.
    ~CountingConnector() override { m_transport.reset(); }

    // NetworkConnector: the node registers itself; we stand in between.
    void setListener(BusConnector<can_t>* listener) override
    {
        m_listener.store(listener, std::memory_order_release);
        m_transport->setListener(listener != nullptr ? this : nullptr);
    }
    void send(void const* data, unsigned long size) override { m_transport->send(data, size); }

    // BusConnector: what the transport delivers.
    void receiveMessage(can_t const& frame) override
    {
        count(1);
        m_listener.load(std::memory_order_acquire)->receiveMessage(frame);
    }
    void receiveMessage(std::vector<can_t> const& frames) override
    {
        count(frames.size());
        m_listener.load(std::memory_order_acquire)->receiveMessage(frames);
    }
    void send(can_t const& frame) override { m_listener.load(std::memory_order_acquire)->send(frame); }
    void send(std::vector<can_t> const& frames) override
    {
        m_listener.load(std::memory_order_acquire)->send(frames);
    }

    std::uint64_t frames() const { return m_frames.load(std::memory_order_relaxed); }
    std::uint64_t datagrams() const { return m_datagrams.load(std::memory_order_relaxed); }
    // Steady-clock nanoseconds of the first and the last datagram handed on (0: none).
    std::int64_t firstNs() const { return m_firstNs.load(std::memory_order_relaxed); }
    std::int64_t lastNs() const { return m_lastNs.load(std::memory_order_relaxed); }

private:
    void count(std::size_t frames)
    {
        std::int64_t const now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        if (m_datagrams.load(std::memory_order_relaxed) == 0)
            m_firstNs.store(now, std::memory_order_relaxed);
        m_lastNs.store(now, std::memory_order_relaxed);
        m_datagrams.fetch_add(1, std::memory_order_relaxed);
        m_frames.fetch_add(frames, std::memory_order_relaxed);
    }

    std::unique_ptr<NetworkConnector<can_t>> m_transport;
    std::atomic<BusConnector<can_t>*> m_listener{nullptr};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<std::uint64_t> m_datagrams{0};
    std::atomic<std::int64_t> m_firstNs{0};
    std::atomic<std::int64_t> m_lastNs{0};
};

} // namespace Bench
} // namespace Zelk
