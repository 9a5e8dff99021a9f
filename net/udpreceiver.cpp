#include "net/udpreceiver.h"

#include "log/log.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <typeinfo>

namespace Zelk {

UDPReceiver::UDPReceiver(boost::function<void(void*, unsigned long)> callback,
                         boost::asio::io_service& service, boost::asio::ip::address const& group,
                         short port)
    : m_endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port))
    , m_socket(service, m_endpoint.protocol())
    , m_data()
    , m_callback(std::move(callback))
    , m_multicastAddress(group)
{
    m_socket.set_option(boost::asio::socket_base::reuse_address(true));
    m_socket.bind(m_endpoint);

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

void UDPReceiver::startReceive()
{
    m_socket.async_receive_from(
        boost::asio::buffer(m_data, RECEIVE_BUFFER_SIZE), m_endpoint,
        [this](boost::system::error_code const& error, std::size_t bytes) {
            handle_receive_from(error, bytes);
        });
}

void UDPReceiver::handle_receive_from(boost::system::error_code const& error, unsigned long bytes)
{
    if (!error) {
        m_callback(m_data, bytes);
        startReceive();
    } else if (error == boost::asio::error::operation_aborted) {
        Log() << Log::Info << "Async receive aborted with: " << error.message()
              << ". If you see this on shutdown, everything is okay." << Log::endl;
    } else {
        Log() << Log::Error << "Async receive failed with: " << error.message()
              << ". This indicates a problem with the network stack or thread scheduler!"
              << Log::endl;
    }
}

} // namespace Zelk
