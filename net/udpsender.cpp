#include "net/udpsender.h"

#include "log/log.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include <memory>
#include <exception>
#include <vector>

namespace Zelk {

namespace {

using Buffer = std::vector<unsigned char>;

const char* const FALLBACK_NOTICE =
    " Activating Fallback to loopback. Zelk will work only on the local machine";
const char* const FALLBACK_NOTICE_END = " until network problem is fixed";

} // namespace

UDPSender::UDPSender(boost::asio::io_service& service, boost::asio::ip::address const& group,
                     short port, bool disableLoopback, std::chrono::milliseconds fallbackPeriod)
    : m_endpoint(group, static_cast<unsigned short>(port))
    , m_socket(service, m_endpoint.protocol())
    , m_port(port)
    , m_fallback(false)
    , m_errorCount(0)
    , m_fallbackTimer(service)
    , m_queuedSends(0)
    , m_fallbackPeriod(boost::posix_time::milliseconds(fallbackPeriod.count()))
{
    if (disableLoopback)
        m_socket.set_option(boost::asio::ip::multicast::enable_loopback(false));
    // write sends on its caller's thread and must never wait for the socket there.
    m_socket.non_blocking(true);
}

UDPSender::~UDPSender()
{
    boost::system::error_code ignored;
    m_fallbackTimer.cancel(ignored);
    m_socket.close(ignored);
}

boost::asio::ip::udp::endpoint UDPSender::loopbackEndpoint() const
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(m_port));
}

void UDPSender::write(void const* data, unsigned long size)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const bool fallback = m_fallback.load();
    const boost::asio::ip::udp::endpoint destination = fallback ? loopbackEndpoint() : m_endpoint;
    if (m_queuedSends == 0) { // nothing queued that this datagram must follow
        boost::system::error_code error;
        std::size_t sent = 0;
        if (sendNow(data, size, destination, error, sent)) {
            // A whole send with the fallback off leaves its completion nothing to
            // do; any other runs on the service's thread, the Fail check included.
            if (error || sent != size || fallback)
                postCompletion(destination, size, error, sent);
            return;
        }
    }
    sendQueued(data, size, destination);
}

bool UDPSender::sendNow(void const* data, unsigned long size,
                        boost::asio::ip::udp::endpoint const& destination,
                        boost::system::error_code& error, std::size_t& sent)
{
    do
        sent = m_socket.send_to(boost::asio::buffer(data, size), destination, 0, error);
    while (error == boost::asio::error::interrupted);
    return error != boost::asio::error::would_block && error != boost::asio::error::try_again;
}

void UDPSender::sendQueued(void const* data, unsigned long size,
                           boost::asio::ip::udp::endpoint const& destination)
{
    try {
        // The send owns its bytes until its completion has run or been discarded.
        auto copy = std::make_shared<Buffer>(static_cast<unsigned char const*>(data),
                                             static_cast<unsigned char const*>(data) + size);
        m_socket.async_send_to(boost::asio::buffer(*copy), destination,
                               [this, copy, destination, size](
                                   boost::system::error_code const& error, std::size_t sent) {
                                   {
                                       std::lock_guard<std::mutex> lock(m_sendMutex);
                                       --m_queuedSends;
                                   }
                                   handle_send_to(destination, size, error, sent);
                               });
        ++m_queuedSends; // the completion waits for the lock held here
    } catch (std::exception const&) { // no memory for the copy or the operation
        // Dropped: report it as a failed send on the service's thread, where the
        // fallback state lives.
        postCompletion(destination, size, boost::asio::error::no_memory, 0);
    }
}

void UDPSender::postCompletion(boost::asio::ip::udp::endpoint const& destination,
                               unsigned long expected, boost::system::error_code const& error,
                               unsigned long sent)
{
    try {
        boost::asio::post(m_fallbackTimer.get_executor(), [this, destination, expected, error, sent] {
            handle_send_to(destination, expected, error, sent);
        });
    } catch (std::exception const&) {
    }
}

void UDPSender::handle_send_to(boost::asio::ip::udp::endpoint const& destination,
                               unsigned long expected, boost::system::error_code const& error,
                               unsigned long sent)
{
    if (error == boost::asio::error::message_size) {
        // The block's own size, not the network, failed it: nothing to fall back from.
        Log() << Log::Error << "Datagram of " << expected << " bytes not sent: too large for one UDP datagram"
              << Log::endl;
        return;
    }
    const bool failed = error || sent != expected;
    if (failed && !m_fallback.load()) {
        if (error)
            Log() << Log::Warn << "Network problems! Async send failed with: " << error.message()
                  << FALLBACK_NOTICE << FALLBACK_NOTICE_END << Log::endl;
        else
            Log() << Log::Warn << "Network problems! Async send returned wrong number of bytes written."
                  << FALLBACK_NOTICE << FALLBACK_NOTICE_END << Log::endl;
        m_fallback.store(true);
        m_errorCount = 0;
        m_fallbackTimer.expires_from_now(m_fallbackPeriod);
        m_fallbackTimer.async_wait(
            [this](boost::system::error_code const& timerError) { resetFallback(timerError); });
        return;
    }
    // Only sends to 127.0.0.1 tell whether the fallback works. Sends to the group
    // that were under way when it started fail for the reason that started it.
    if (failed && destination == loopbackEndpoint())
        ++m_errorCount;
    if (m_errorCount > MAX_FALLBACK_ERRORS)
        Log() << Log::Fail << "Network doesn't work even in loopback fallback mode."
              << " This indicates serious problems. Are all drivers installed correctly ?"
              << Log::endl;
}

void UDPSender::resetFallback(boost::system::error_code const& error)
{
    if (error) {
        Log() << Log::Error << "Fallback timer failed: " << error.message() << Log::endl;
        return;
    }
    Log() << Log::Info << "Deactivating loopback fallback." << Log::endl;
    m_fallback.store(false);
    m_errorCount = 0;
}

} // namespace Zelk
