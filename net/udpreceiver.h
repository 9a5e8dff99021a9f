#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace Zelk {

/**
 * Owns the receiving UDP socket of a node: binds the port on every local
 * IPv4 address (with reuse-address, so several nodes of one machine share the
 * port), joins the multicast group and keeps exactly one asynchronous receive
 * pending, handing the bytes of every datagram to a callback.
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

    /**
     * Binds 0.0.0.0 with port (the bit pattern of the 16-bit port number),
     * joins group when it is an IPv4 multicast address (a failed join is
     * logged and absorbed) and arms the first receive on service.
     * callback gets the start of the receive buffer and the byte count
     * (0 to RECEIVE_BUFFER_SIZE); it must not be empty and must not throw.
     * Throws boost::system::system_error when the socket cannot be opened,
     * configured or bound, std::bad_cast when group is not IPv4; the socket
     * is closed then.
     */
    UDPReceiver(boost::function<void(void*, unsigned long)> callback,
                boost::asio::io_service& service, boost::asio::ip::address const& group,
                short port);

    /// Leaves the group (a failure is ignored) and closes the socket.
    ~UDPReceiver();

    UDPReceiver(UDPReceiver const&) = delete;
    UDPReceiver& operator=(UDPReceiver const&) = delete;

    /// Completion of the pending receive: calls the callback and re-arms, or
    /// logs the error and stops receiving for good.
    void handle_receive_from(boost::system::error_code const& error, unsigned long bytes);

private:
    void startReceive();
    bool isMulticastV4() const;

    boost::asio::ip::udp::endpoint m_endpoint;
    boost::asio::ip::udp::socket m_socket;
    char m_data[RECEIVE_BUFFER_SIZE]; // reused for every datagram

    boost::function<void(void*, unsigned long)> m_callback;
    boost::asio::ip::address m_multicastAddress;
};

} // namespace Zelk
