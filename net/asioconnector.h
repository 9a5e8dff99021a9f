#pragma once

#include "codec/tarvexfunctions.h"
#include "net/networkconnector.h"

#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Zelk {

class UDPReceiver;
class UDPSender;

/**
 * The transport: sends byte blocks of packed can_t records as UDP multicast
 * datagrams and hands the records of every received datagram to the
 * listener. A send thread runs the sender's completions and fallback timer,
 * a receive thread runs the receiver and, through receive(), the listener.
 */
class ASIOConnector : public NetworkConnector<can_t>
{
public:
    /**
     * Builds sender and receiver on group address (IPv4 dotted-decimal or
     * IPv6 text; names are not resolved) with the two ports (16-bit port
     * numbers) and starts both threads. Throws boost::system::system_error
     * for address text that is no IP address and for socket errors,
     * std::bad_cast for an IPv6 group, boost::thread_resource_error when a
     * thread cannot start; no thread is left running and no socket open then.
     */
    ASIOConnector(std::string const& address, int receivePort, int sendPort);

    /// Stops both services, joins both threads, closes both sockets and logs
    /// "Network shutdown finished". Not to be called from either thread.
    ~ASIOConnector() override;

    ASIOConnector(ASIOConnector const&) = delete;
    ASIOConnector& operator=(ASIOConnector const&) = delete;

    /// Takes effect for the next datagram; nullptr makes the connector drop
    /// datagrams silently again.
    void setListener(BusConnector<can_t>* listener) override;

    /// Sends size bytes as one datagram without waiting for the socket; see
    /// NetworkConnector::send and UDPSender::write.
    void send(void const* data, unsigned long size) override;

    /// Datagram callback of the receiver (receive thread): drops the datagram
    /// without a listener, logs and drops a length that is not a whole number
    /// of records, hands one record on in place and any other count as a list.
    void receive(void* data, unsigned long length);

    /// Thread bodies: run the send / receive service until it is stopped.
    void runOService();
    void runIService();

private:
    boost::asio::io_service m_oService;
    boost::asio::io_service m_iService;
    std::unique_ptr<UDPSender> m_sender;
    std::unique_ptr<UDPReceiver> m_receiver;
    std::unique_ptr<boost::asio::io_service::work> m_oWork;
    std::unique_ptr<boost::asio::io_service::work> m_iWork;
    boost::thread m_oThread;
    boost::thread m_iThread;
    std::atomic<BusConnector<can_t>*> m_listener{nullptr};
    std::vector<can_t> m_frames; // the list handed to the listener; receive thread only
};

} // namespace Zelk
