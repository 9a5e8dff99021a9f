#include "net/asioconnector.h"

#include "log/log.h"
#include "net/udpreceiver.h"
#include "net/udpsender.h"

#include <boost/asio/ip/address.hpp>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include <new>
#include <vector>

namespace Zelk {

static_assert(sizeof(can_t) == 16, "a datagram is an array of 16-byte records");

namespace {

// Blocking batched reads where the system has them and the build wants them; the
// reactor otherwise.
#if defined(TARVEX_BATCHED_RECEIVE)
constexpr bool BATCHED = UDPReceiver::BATCHED_READS_AVAILABLE;
#else
constexpr bool BATCHED = false;
#endif
constexpr UDPReceiver::Reading RECEIVING =
    BATCHED ? UDPReceiver::Reading::Batched : UDPReceiver::Reading::Asynchronous;

} // namespace

ASIOConnector::ASIOConnector(std::string const& address, int receivePort, int sendPort)
{
    // Should any step throw, the members built so far unwind in reverse order:
    // sockets close, services go; no thread runs before the last step.
    const boost::asio::ip::address group = boost::asio::ip::address::from_string(address);
    m_sender = std::make_unique<UDPSender>(m_oService, group, static_cast<short>(sendPort), false);
    boost::function<void(void*, unsigned long)> callback =
        boost::bind(&ASIOConnector::receive, this, boost::placeholders::_1, boost::placeholders::_2);
    m_frames.reserve(UDPReceiver::RECEIVE_BUFFER_SIZE / sizeof(can_t));
    m_receiver = std::make_unique<UDPReceiver>(callback, m_iService, group,
                                               static_cast<short>(receivePort), RECEIVING);
    m_oWork = std::make_unique<boost::asio::io_service::work>(m_oService);
    m_iWork = std::make_unique<boost::asio::io_service::work>(m_iService);

    m_oThread = boost::thread(&ASIOConnector::runOService, this);
    try {
        m_iThread = boost::thread(&ASIOConnector::runIService, this);
    } catch (...) {
        // A running thread must not outlive the service it runs.
        m_oWork.reset();
        m_oService.stop();
        m_oThread.join();
        throw;
    }
}

ASIOConnector::~ASIOConnector()
{
    m_oWork.reset();
    m_iWork.reset();
    m_oService.stop();
    m_iService.stop();
    // A batched read blocks in the socket rather than in the service: wake it.
    m_receiver->stop();
    m_oThread.join();
    m_iThread.join();
    // Completions that closing the sockets queues are never run: both services
    // have stopped and discard them when they are destroyed.
    m_receiver.reset();
    m_sender.reset();
    Log() << Log::Info << "Network shutdown finished" << Log::endl;
}

void ASIOConnector::setListener(BusConnector<can_t>* listener)
{
    m_listener.store(listener);
}

void ASIOConnector::send(void const* data, unsigned long size)
{
    m_sender->write(data, size);
}

void ASIOConnector::receive(void* data, unsigned long length)
{
    BusConnector<can_t>* const listener = m_listener.load();
    if (listener == nullptr)
        return;
    if (length % sizeof(can_t) != 0) {
        Log() << Log::Error << "Non-CAN or corrupted CAN message received. "
              << "If you are seeing a lot of these messages this indicates a serious problem with "
                 "your network."
              << Log::endl;
        return;
    }
    if (length == sizeof(can_t)) {
        listener->receiveMessage(*static_cast<can_t const*>(data));
        return;
    }
    // The list the listener gets is the same object every time, on this thread only:
    // reserved for the longest datagram, it needs no allocation.
    std::vector<can_t>& frames = m_frames;
    try {
        auto const* first = static_cast<can_t const*>(data);
        frames.assign(first, first + length / sizeof(can_t));
    } catch (std::bad_alloc const&) {
        try {
            Log() << Log::Error << "Out of memory: dropped a received datagram of "
                  << static_cast<unsigned int>(length) << " bytes." << Log::endl;
        } catch (std::bad_alloc const&) {
        }
        return;
    }
    listener->receiveMessage(frames);
}

void ASIOConnector::runOService()
{
    m_oService.run();
}

void ASIOConnector::runIService()
{
    m_iService.run();
}

} // namespace Zelk
