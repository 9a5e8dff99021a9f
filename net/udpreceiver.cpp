/*
 * Receives the datagrams of one UDP port, optionally joined to an IPv4 multicast group, and passes
 * each one to a callback, in one of two ways chosen at construction. Asynchronous reading keeps
 * one receive into m_data pending and re-arms it from handle_receive_from only after the callback
 * has returned. Batched reading (Linux only) posts readBatches, which loops on recvmmsg into the
 * Batch buffers until stop() or an error. stop() sets m_stopped, which every path checks before
 * calling the callback or logging, and on the batched path it also shuts the read side to wake the
 * blocked read.
 */
#include "net/udpreceiver.h"

#include "log/log.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <typeinfo>

#if defined(__linux__)
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace Zelk {

#if defined(__linux__)
// Every buffer of a batched read, and the headers that point the kernel at them.
struct UDPReceiver::Batch
{
    // Points each header at its own iovec and each iovec at its own buffer of RECEIVE_BUFFER_SIZE
    // bytes; zeroing the header first leaves the name, control and flags fields empty.
    Batch()
    {
        for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
            pieces[i].iov_base = buffers[i].data();
            pieces[i].iov_len = RECEIVE_BUFFER_SIZE;
            headers[i] = mmsghdr();
            // No sender address: nobody looks at it.
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The headers hold pointers into this object's own arrays, so a copy would still point at the
    // original's buffers.
    Batch(Batch const&) = delete;
    Batch& operator=(Batch const&) = delete;

    std::array<std::array<char, RECEIVE_BUFFER_SIZE>, BATCH_SIZE> buffers;
    std::array<iovec, BATCH_SIZE> pieces;
    std::array<mmsghdr, BATCH_SIZE> headers;
};
#else
struct UDPReceiver::Batch
{
};
#endif

UDPReceiver::UDPReceiver(boost::function<void(void*, unsigned long)> callback,
                         boost::asio::io_service& service, boost::asio::ip::address const& group,
                         short port, Reading reading)
    : m_endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port))
    , m_socket(service, m_endpoint.protocol())
    , m_data()
    , m_callback(std::move(callback))
    , m_multicastAddress(group)
{
    // Checked before the socket is configured, so an unsupported batched request throws without
    // binding the port.
    if (reading == Reading::Batched) {
        if (!BATCHED_READS_AVAILABLE)
            throw std::invalid_argument("UDPReceiver: no batched reads on this system");
        m_batch = std::make_unique<Batch>();
    }

    m_socket.set_option(boost::asio::socket_base::reuse_address(true));
    m_socket.bind(m_endpoint);

    // The port is already bound at this point; the throw still closes the socket, because the
    // constructed members are destroyed.
    if (!group.is_v4())
        throw std::bad_cast();
    if (isMulticastV4()) {
        try {
            m_socket.set_option(boost::asio::ip::multicast::join_group(group.to_v4()));
        } catch (boost::system::system_error const& e) {
            Log() << Log::Error << "There is a serious network problem. When I tried to join "
                  << " the multicast group " << group.to_string() << " i got this error: "
                  << e.what()
                  << ". Until the network setup is fixed, Zelk will only work on the local machine."
                  << Log::endl;
        }
    }
    startReceive();
}

UDPReceiver::~UDPReceiver()
{
    // The error-code overloads keep the destructor from throwing, and leaving is tried only where
    // the constructor tried to join.
    boost::system::error_code ignored;
    if (isMulticastV4())
        m_socket.set_option(boost::asio::ip::multicast::leave_group(m_multicastAddress.to_v4()),
                            ignored);
    m_socket.close(ignored);
}

bool UDPReceiver::isMulticastV4() const
{
    return m_multicastAddress.is_v4() && m_multicastAddress.to_v4().is_multicast();
}

void UDPReceiver::stop()
{
    m_stopped.store(true);
#if defined(__linux__)
    if (m_batch) {
        // Linux shuts the read side of an unconnected socket too (the call still says
        // ENOTCONN): a blocked read returns, as does every later one. Such a return
        // looks like an empty datagram, hence the flag, set first and looked at after
        // every read.
        ::shutdown(m_socket.native_handle(), SHUT_RD);
    }
#endif
}

void UDPReceiver::startReceive()
{
    if (m_batch) {
        boost::asio::post(m_socket.get_executor(), [this] { readBatches(); });
        return;
    }
    // m_endpoint doubles as the sender address and is overwritten by each receive; nothing reads
    // it again after the bind.
    m_socket.async_receive_from(
        boost::asio::buffer(m_data, RECEIVE_BUFFER_SIZE), m_endpoint,
        [this](boost::system::error_code const& error, std::size_t bytes) {
            handle_receive_from(error, bytes);
        });
}

void UDPReceiver::handle_receive_from(boost::system::error_code const& error, unsigned long bytes)
{
    // Checked before the error, so after stop() not even an aborted receive is logged.
    if (m_stopped.load())
        return;
    if (error) {
        reportReceiveError(error);
        return;
    }
    // m_data is refilled only by the receive armed after the callback returns, so the bytes stay
    // valid just for the call.
    m_callback(m_data, bytes);
    startReceive();
}

void UDPReceiver::readBatches()
{
#if defined(__linux__)
    int const socket = m_socket.native_handle();
    for (;;) {
        // Blocks for the first datagram, then takes what else is queued without waiting.
        int const count = ::recvmmsg(socket, m_batch->headers.data(), BATCH_SIZE, MSG_WAITFORONE,
                                     nullptr);
        // Saved at once, before any later call can overwrite errno; EINTR retries the same read.
        int const failure = errno;
        if (m_stopped.load())
            return;
        if (count < 0) {
            if (failure == EINTR)
                continue;
            reportReceiveError(boost::system::error_code(failure, boost::system::system_category()));
            return;
        }
        // Each buffer is reused by the next recvmmsg, so the callback may rely on its bytes only
        // during its own call.
        for (int i = 0; i < count; ++i) {
            if (m_stopped.load())
                return;
            // A longer datagram arrives cut to the buffer; its length then says so.
            m_callback(m_batch->buffers[i].data(), m_batch->headers[i].msg_len);
        }
    }
#endif
}

void UDPReceiver::reportReceiveError(boost::system::error_code const& error)
{
    // Aborted operations, as when the socket closes, are logged at Info; every other error is
    // logged at Error.
    if (error == boost::asio::error::operation_aborted) {
        Log() << Log::Info << "Async receive aborted with: " << error.message()
              << ". If you see this on shutdown, everything is okay." << Log::endl;
    } else {
        Log() << Log::Error << "Async receive failed with: " << error.message()
              << ". This indicates a problem with the network stack or thread scheduler!"
              << Log::endl;
    }
}

} // namespace Zelk
