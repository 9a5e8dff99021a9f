#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace Zelk {

/**
 * Sends every block of bytes handed to it as one UDP datagram to a multicast
 * group. When a send fails it warns once and falls back to the local machine
 * (127.0.0.1, same port) for one fallback period; more than
 * MAX_FALLBACK_ERRORS failures of sends to 127.0.0.1 in that period log a
 * Fail entry. Sends to the group that fail during the period are not
 * counted: they were under way when the fallback started and failed for the
 * reason that started it. A block too large for one UDP datagram (over IPv4
 * more than 65507 bytes; some systems take less) fails by its own size, not
 * the network's: it is not sent, one Error line names its size, and it
 * neither starts the fallback nor counts as a failed send.
 *
 * write() may be called from any thread and sends on it when the socket
 * takes the datagram at once; only a completion that has something to do
 * (a failure, a short send, or any send during the fallback) is handed to the
 * thread that runs the io_service. When the socket's buffer is full, write
 * copies the bytes and leaves the send to that thread, and later writes queue
 * behind it until the queue has drained, so datagrams leave in write order.
 * Completions and the fallback timer run on the service's thread. The owner
 * destroys the sender only once that thread has stopped running the service.
 */
class UDPSender
{
public:
    /// How long the loopback fallback lasts after the failure that started it.
    static constexpr std::chrono::seconds FALLBACK_PERIOD{30};
    /// Failed sends tolerated during one fallback period; one more logs Fail.
    static constexpr int MAX_FALLBACK_ERRORS = 20;

    /**
     * Opens an unbound, non-blocking UDP socket for the group's protocol on
     * service. port is the bit pattern of the 16-bit port number (50707 arrives
     * negative). disableLoopback switches multicast loopback off, so that
     * receivers on this machine do not get what this socket sends.
     * fallbackPeriod exists for tests; the system uses FALLBACK_PERIOD.
     * Throws boost::system::system_error when the socket cannot be opened or
     * the loopback option or the non-blocking mode cannot be set; nothing is
     * left open then.
     */
    UDPSender(boost::asio::io_service& service, boost::asio::ip::address const& group, short port,
              bool disableLoopback,
              std::chrono::milliseconds fallbackPeriod = FALLBACK_PERIOD);

    /// Cancels the fallback timer and closes the socket.
    ~UDPSender();

    UDPSender(UDPSender const&) = delete;
    UDPSender& operator=(UDPSender const&) = delete;

    /**
     * Sends size bytes at data as one datagram (to the group, or to 127.0.0.1
     * during a fallback) and returns without waiting for the socket. data is
     * not read after write returns (a send left to the service's thread owns
     * a copy), so it may be reused at once. Reports and throws nothing:
     * failures are handled on the service's thread. A copy that cannot be
     * allocated counts as a failed send; a block too large for one datagram
     * does not (see handle_send_to).
     */
    void write(void const* data, unsigned long size);

    /**
     * Completion of one send: destination is where write sent it (the group
     * or 127.0.0.1), expected the size given to write, sent what the socket
     * reports. A datagram too large for UDP (error message_size) logs
     * "Datagram of <expected> bytes not sent: too large for one UDP datagram"
     * as an Error and changes nothing else. Any other failure with the
     * fallback off starts it; during the fallback only failures of sends to
     * 127.0.0.1 are counted, and every other completion logs Fail while the
     * count is above MAX_FALLBACK_ERRORS. Runs on the service's thread.
     */
    void handle_send_to(boost::asio::ip::udp::endpoint const& destination, unsigned long expected,
                        boost::system::error_code const& error, unsigned long sent);

    /// Completion of the fallback timer's wait. Runs on the service's thread.
    void resetFallback(boost::system::error_code const& error);

private:
    /// 127.0.0.1 with the sender's port: where sends go during the fallback.
    boost::asio::ip::udp::endpoint loopbackEndpoint() const;

    /// One send on the calling thread, without waiting. False when the
    /// socket's buffer is full; otherwise the outcome is in error and sent.
    /// m_sendMutex held.
    bool sendNow(void const* data, unsigned long size,
                 boost::asio::ip::udp::endpoint const& destination,
                 boost::system::error_code& error, std::size_t& sent);

    /// Copies the bytes and leaves their send to the service's thread, behind
    /// the sends queued there already. m_sendMutex held.
    void sendQueued(void const* data, unsigned long size,
                    boost::asio::ip::udp::endpoint const& destination);

    /// Runs handle_send_to with these arguments on the service's thread. If
    /// even that cannot be queued, the completion is lost.
    void postCompletion(boost::asio::ip::udp::endpoint const& destination, unsigned long expected,
                        boost::system::error_code const& error, unsigned long sent);

    boost::asio::ip::udp::endpoint m_endpoint;
    boost::asio::ip::udp::socket m_socket;
    int m_port;
    std::atomic<bool> m_fallback;
    int m_errorCount; // touched on the service's thread only
    boost::asio::deadline_timer m_fallbackTimer;
    std::mutex m_sendMutex; // serialises write (destination and send on the shared socket) and guards m_queuedSends
    // Sends left to the service's thread whose completion has not run yet. While
    // there are any, writes queue behind them instead of sending at once.
    unsigned long m_queuedSends;
    boost::posix_time::time_duration m_fallbackPeriod;
};

} // namespace Zelk
