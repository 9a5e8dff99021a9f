#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec/tarvexfunctions.h"
#include "net/networkconnector.h"

namespace Zelk {
namespace Test {

using Bytes = std::vector<std::uint8_t>;

/// The 16-byte wire image of a frame.
inline Bytes bytesOf(can_t const& frame)
{
    static_assert(sizeof(can_t) == 16, "a frame is 16 bytes on the wire");
    Bytes bytes(sizeof(can_t));
    std::memcpy(bytes.data(), &frame, sizeof(can_t));
    return bytes;
}

/// The wire image of frames packed back to back, as one datagram carries them.
inline Bytes bytesOf(std::vector<can_t> const& frames)
{
    Bytes bytes(frames.size() * sizeof(can_t));
    if (!frames.empty())
        std::memcpy(bytes.data(), frames.data(), bytes.size());
    return bytes;
}

/// The frame whose wire image is `bytes` (exactly 16 of them).
inline can_t frameOf(Bytes const& bytes)
{
    can_t frame{};
    std::memcpy(&frame, bytes.data(), bytes.size() < sizeof frame ? bytes.size() : sizeof frame);
    return frame;
}

/// Bytes as upper-case hex pairs separated by blanks ("00 00 00 80 ..."),
/// so that tests can spell frames out and failures show them readably.
inline std::string toHex(Bytes const& bytes)
{
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i != 0)
            text += ' ';
        text += pair;
    }
    return text;
}

inline std::string toHex(can_t const& frame) { return toHex(bytesOf(frame)); }

/// The bytes of a hex text as toHex writes it (blanks are skipped).
inline Bytes fromHex(std::string const& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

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
        std::vector<can_t> frames(datagram.size() / sizeof(can_t));
        if (!frames.empty())
            std::memcpy(frames.data(), datagram.data(), datagram.size());
        listener->receiveMessage(frames);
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
