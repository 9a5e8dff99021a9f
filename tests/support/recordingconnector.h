#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/tarvexfunctions.h"
#include "net/networkconnector.h"
#include "tests/support/framebytes.h"

namespace Zelk {
namespace Test {

/**
 * A transport that sends nothing: it records every datagram handed to send()
 * as a copy of its bytes, and feeds frames to its listener on request, the
 * way the real transport's receive thread would. Thread-safe: send() may be
 * called from several threads at once while a test reads the record.
 */
class RecordingConnector : public NetworkConnector<can_t> {
public:
    void setListener(BusConnector<can_t>* listener) override
    {
        m_listener.store(listener);
        m_setListenerCalls.fetch_add(1);
    }

    void send(void const* data, unsigned long size) override
    {
        auto const* first = static_cast<std::uint8_t const*>(data);
        Bytes copy(first, first + size);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_datagrams.push_back(std::move(copy));
        }
        m_sent.notify_all();
    }

    BusConnector<can_t>* listener() const { return m_listener.load(); }
    int setListenerCalls() const { return m_setListenerCalls.load(); }

    /// Every datagram sent so far, oldest first.
    std::vector<Bytes> datagrams() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_datagrams;
    }

    /// Every datagram sent so far as hex text (see toHex), oldest first.
    std::vector<std::string> hexDatagrams() const
    {
        std::vector<std::string> texts;
        for (Bytes const& datagram : datagrams())
            texts.push_back(toHex(datagram));
        return texts;
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_datagrams.size();
    }

    /// Forgets the datagrams recorded so far.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagrams.clear();
    }

    /// Waits until at least `n` datagrams were recorded or `timeout` passed;
    /// returns whether they were. For tests with threads of their own only.
    bool waitForDatagrams(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_sent.wait_for(lock, timeout, [&] { return m_datagrams.size() >= n; });
    }

    /// Hands one frame to the listener as a 16-byte datagram would arrive.
    /// Without a listener the frame is dropped, like the real transport does.
    void deliver(can_t const& frame)
    {
        if (BusConnector<can_t>* listener = m_listener.load())
            listener->receiveMessage(frame);
    }

    /// Hands a list of frames to the listener as any other datagram would arrive.
    void deliver(std::vector<can_t> const& frames)
    {
        if (BusConnector<can_t>* listener = m_listener.load())
            listener->receiveMessage(frames);
    }

    /// Hands raw datagram bytes to the listener the way the transport splits
    /// them: exactly 16 bytes as one frame, another multiple of 16 (0
    /// included) as a list; returns false, delivering nothing, for any other
    /// length or when no listener is set.
    bool deliverBytes(Bytes const& datagram)
    {
        BusConnector<can_t>* listener = m_listener.load();
        if (listener == nullptr || datagram.size() % sizeof(can_t) != 0)
            return false;
        if (datagram.size() == sizeof(can_t)) {
            listener->receiveMessage(frameOf(datagram));
            return true;
        }
        listener->receiveMessage(framesOf(datagram));
        return true;
    }

private:
    std::atomic<BusConnector<can_t>*> m_listener{nullptr};
    std::atomic<int> m_setListenerCalls{0};
    // Guards m_datagrams.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_sent;
    std::vector<Bytes> m_datagrams;
};

} // namespace Test
} // namespace Zelk
