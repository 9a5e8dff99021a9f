#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace Zelk {

/**
 * Owns the receiving UDP socket of a node: binds the port on every local
 * IPv4 address (with reuse-address, so several nodes of one machine share the
 * port), joins the multicast group and hands the bytes of every datagram, in
 * the order of arrival, to a callback.
 *
 * Completions and the callback run on the thread that runs the io_service.
 * The owner destroys the receiver only once that thread has stopped running
 * the service.
 */
class UDPReceiver
{
public:
    /// Longest datagram taken; longer ones are cut to it (90 records).
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 1440;

    /// Most datagrams one batched read takes from the socket.
    static constexpr std::size_t BATCH_SIZE = 32;

    /// Whether this system has batched reads (recvmmsg).
#if defined(__linux__)
    static constexpr bool BATCHED_READS_AVAILABLE = true;
#else
    static constexpr bool BATCHED_READS_AVAILABLE = false;
#endif

    /// How the receiver waits for datagrams.
    enum class Reading {
        /// One asynchronous receive pending on the service's reactor, one
        /// completion per datagram. Any thread may run the service, also in steps.
        Asynchronous,
        /// One handler on the service that blocks in the socket's read and takes
        /// every datagram queued by then in one system call. It returns only
        /// after stop() or a receive error, so the service needs a thread of its
        /// own. Only where BATCHED_READS_AVAILABLE.
        Batched
    };

    /**
     * Binds 0.0.0.0 with port (the bit pattern of the 16-bit port number),
     * joins group when it is an IPv4 multicast address (a failed join is
     * logged and absorbed) and starts receiving on service: arms the first
     * asynchronous receive, or posts the batched read loop.
     * callback gets the start of a receive buffer and the byte count
     * (0 to RECEIVE_BUFFER_SIZE); it must not be empty and must not throw.
     * Throws boost::system::system_error when the socket cannot be opened,
     * configured or bound, std::bad_cast when group is not IPv4; the socket
     * is closed then. Throws std::invalid_argument for Reading::Batched where
     * batched reads are not available.
     */
    UDPReceiver(boost::function<void(void*, unsigned long)> callback,
                boost::asio::io_service& service, boost::asio::ip::address const& group,
                short port, Reading reading = Reading::Asynchronous);

    /// Leaves the group (a failure is ignored) and closes the socket.
    ~UDPReceiver();

    UDPReceiver(UDPReceiver const&) = delete;
    UDPReceiver& operator=(UDPReceiver const&) = delete;

    /**
     * Ends receiving for good, from any thread: no callback starts once this
     * has returned (one that runs finishes), nothing is logged any more, and a
     * batched read blocked in the socket returns. The owner calls it before it
     * joins the thread that runs the service.
     */
    void stop();

    /// Completion of the pending asynchronous receive: calls the callback and
    /// re-arms, or logs the error and stops receiving for good.
    void handle_receive_from(boost::system::error_code const& error, unsigned long bytes);

private:
    struct Batch;

    void startReceive();
    void readBatches();
    void reportReceiveError(boost::system::error_code const& error);
    bool isMulticastV4() const;

    boost::asio::ip::udp::endpoint m_endpoint;
    boost::asio::ip::udp::socket m_socket;
    char m_data[RECEIVE_BUFFER_SIZE]; // reused for every asynchronous receive

    boost::function<void(void*, unsigned long)> m_callback;
    boost::asio::ip::address m_multicastAddress;
    std::unique_ptr<Batch> m_batch; // buffers of the batched reads; empty when asynchronous
    std::atomic<bool> m_stopped{false};
};

} // namespace Zelk
