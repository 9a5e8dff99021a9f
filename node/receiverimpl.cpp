#include "node/receiverimpl.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "log/clock.h"
#include "log/defaultlogger.h"
#include "log/log.h"
#include "net/asioconnector.h"

namespace Zelk {

namespace {

// Node id of lookup keys: keys compare by identifier word only, so any id does.
constexpr unsigned char LOOKUP_NODE_ID = 1;

// Entries the walk list makes room for at first; it doubles from there.
constexpr std::size_t WALK_MIN_CAPACITY = 16;

std::unique_ptr<NetworkConnector<can_t>> checkedConnector(NetworkConnector<can_t>* connector)
{
    if (connector == nullptr)
        throw std::invalid_argument("Receiver needs a connector, got none");
    return std::unique_ptr<NetworkConnector<can_t>>(connector);
}

} // namespace

// ---- The owner's calls running on a thread ---------------------------------------------

// A call of the owner's thread that runs callbacks over an implementation: a pass of
// run(), or a subscription, whose reference calls its callback once while it is made.
// The calls of a thread link into a chain, since a callback may call in again, and may
// destroy the Receiver: its destructor marks every call over it, each of which then
// returns without touching it again.
class Receiver::ReceiverImpl::OwnerCall
{
public:
    explicit OwnerCall(ReceiverImpl const* impl)
        : m_impl(impl)
        , m_outer(t_innermost)
    {
        t_innermost = this;
    }

    ~OwnerCall() { t_innermost = m_outer; }

    OwnerCall(OwnerCall const&) = delete;
    OwnerCall& operator=(OwnerCall const&) = delete;

    /// Whether a callback destroyed the implementation this call runs over.
    bool destroyed() const { return m_destroyed; }

    /// Marks every call of this thread over `impl`, which is being destroyed.
    static void implDestroyed(ReceiverImpl const* impl)
    {
        for (OwnerCall* call = t_innermost; call != nullptr; call = call->m_outer)
            if (call->m_impl == impl)
                call->m_destroyed = true;
    }

private:
    static thread_local OwnerCall* t_innermost;

    ReceiverImpl const* const m_impl;
    OwnerCall* const m_outer;
    bool m_destroyed = false;
};

thread_local Receiver::ReceiverImpl::OwnerCall* Receiver::ReceiverImpl::OwnerCall::t_innermost = nullptr;

// ---- The stoppable connector ------------------------------------------------------

Receiver::ReceiverImpl::StoppableConnector::StoppableConnector(std::unique_ptr<NetworkConnector<can_t>> transport)
    : m_transport(transport.release())
{
}

Receiver::ReceiverImpl::StoppableConnector::~StoppableConnector()
{
    shutDown();
}

void Receiver::ReceiverImpl::StoppableConnector::setListener(BusConnector<can_t>* listener)
{
    if (NetworkConnector<can_t>* transport = m_transport.load())
        transport->setListener(listener);
}

void Receiver::ReceiverImpl::StoppableConnector::send(void const* data, unsigned long size)
{
    if (NetworkConnector<can_t>* transport = m_transport.load())
        transport->send(data, size);
}

void Receiver::ReceiverImpl::StoppableConnector::shutDown()
{
    std::lock_guard<std::mutex> lock(m_shutDownMutex);
    NetworkConnector<can_t>* const transport = m_transport.load();
    if (transport == nullptr)
        return;
    // The pointer stays set while the destructor joins the transport's threads;
    // nothing but the owner's thread can reach it once that has returned.
    delete transport;
    m_transport.store(nullptr);
}

// ---- The gate to the owner -----------------------------------------------------------

Receiver::ReceiverImpl::OwnerGate::OwnerGate(Receiver& owner)
    : m_owner(owner)
    , m_open(false)
{
}

void Receiver::ReceiverImpl::OwnerGate::open()
{
    // Every pass calls this: the line the receive thread reads is written once.
    if (!m_open.load(std::memory_order_relaxed)) {
        m_plainOwner = typeid(m_owner) == typeid(Receiver);
        m_open.store(true, std::memory_order_release);
    }
}

void Receiver::ReceiverImpl::OwnerGate::handleSTS()
{
    if (isOpen())
        m_owner.handleSTS();
    else
        m_owner.Receiver::handleSTS();
}

void Receiver::ReceiverImpl::OwnerGate::handleMCS(unsigned short module, unsigned short mode)
{
    if (isOpen())
        m_owner.handleMCS(module, mode);
    else
        m_owner.Receiver::handleMCS(module, mode);
}

unsigned int Receiver::ReceiverImpl::OwnerGate::handleMIS()
{
    return isOpen() ? m_owner.handleMIS() : m_owner.Receiver::handleMIS();
}

unsigned int Receiver::ReceiverImpl::OwnerGate::handleDRS(unsigned int request)
{
    return isOpen() ? m_owner.handleDRS(request) : m_owner.Receiver::handleDRS(request);
}

void Receiver::ReceiverImpl::OwnerGate::incomingData(can_t const& frame)
{
    if (isOpen())
        m_owner.incomingData(frame);
    else
        m_owner.Receiver::incomingData(frame);
}

void Receiver::ReceiverImpl::OwnerGate::changeNodeId(unsigned char nodeId)
{
    if (isOpen())
        m_owner.changeNodeId(nodeId);
    else
        m_owner.Receiver::changeNodeId(nodeId);
}

void Receiver::ReceiverImpl::OwnerGate::incomingData(can_t const* frames, std::size_t count)
{
    // A derived owner gets the datagram through its own override of this operation, or
    // else frame by frame through incomingData(frame), which it may override too.
    if (isOpen() && !m_plainOwner) {
        static_cast<TarvexDataManager&>(m_owner).incomingData(frames, count);
        return;
    }
    // Receiver's own operation, frame by frame, in one step.
    if (ReceiverImpl* impl = m_owner.impl())
        impl->incomingData(frames, count);
}

// ---- The implementation -------------------------------------------------------------

Receiver::ReceiverImpl::ReceiverImpl(Receiver* owner, unsigned char minConfigRevision, unsigned char initialNodeId,
                                     std::string const& multicastAddress)
    : m_owner(owner)
    , m_dataReferences()
    , m_dataIndex()
    , m_walk()
    , m_ownerGate(*m_owner)
    , m_connector(std::make_unique<ASIOConnector>(multicastAddress, PORT, PORT))
    , m_busConnector(&m_ownerGate, &m_connector, initialNodeId, minConfigRevision)
{
    sendIdentificationRequest(initialNodeId);
}

Receiver::ReceiverImpl::ReceiverImpl(Receiver* owner, unsigned char minConfigRevision,
                                     NetworkConnector<can_t>* connector, unsigned char initialNodeId)
    : m_owner(owner)
    , m_dataReferences()
    , m_dataIndex()
    , m_walk()
    , m_ownerGate(*m_owner)
    , m_connector(checkedConnector(connector))
    , m_busConnector(&m_ownerGate, &m_connector, initialNodeId, minConfigRevision)
{
    sendIdentificationRequest(initialNodeId);
}

Receiver::ReceiverImpl::~ReceiverImpl()
{
    // A callback of a pass or of a subscription may be what destroys this: neither
    // must go on.
    OwnerCall::implDestroyed(this);

    Registry taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.swap(m_dataReferences);
        m_dataIndex.fill(nullptr);
        m_walk.clear();
    }
    // Outside the lock: releasing a callback may run foreign code.
    for (auto& entry : taken)
        entry.second.reset();
    taken.clear();

    // Joins the transport's threads: nothing calls into the bus connector or the
    // owner after this, so both may go.
    m_connector.shutDown();
}

void Receiver::ReceiverImpl::stop()
{
    m_connector.shutDown();
}

void Receiver::ReceiverImpl::sendIdentificationRequest(unsigned char nodeId)
{
    if (nodeId == NO_NODE_ID)
        return;
    can_t const request = writeNodeServiceRequest(TarvexBusConnector::ALL_NODES, IDS, AS_NODATA,
                                                  canAS_Data_t{{0, 0, 0, 0}}, nodeId,
                                                  can_Id_t(SERVICE_REQUEST_ID, BIT11));
    try {
        m_busConnector.send(request);
    } catch (...) {
        // The transport's threads may be inside the bus connector: stop them before
        // the members go.
        m_connector.shutDown();
        throw;
    }
}

void Receiver::ReceiverImpl::run(bool houseKeeping, bool flush)
{
    // Whoever can call run() holds a fully built owner.
    m_ownerGate.open();
    // One reading serves the whole pass.
    std::time_t const now = Clock::now();
    if (houseKeeping)
        m_busConnector.doHouseKeeping(now);

    OwnerCall const call(this);
    bool const ownCopies = !m_deliveryCopiesInUse.exchange(true, std::memory_order_acquire);
    Pass nested;
    Pass& pass = ownCopies ? m_pass : nested;
    // However the pass ends: the kept lists are emptied (keeping their capacity) and
    // the delivery copies are free for the next pass; unless a callback destroyed all
    // of it.
    struct PassEnd
    {
        ~PassEnd()
        {
            if (call.destroyed())
                return;
            pass.requests.clear();
            pass.deliveries.clear();
            if (ownCopies)
                inUse.store(false, std::memory_order_release);
        }
        OwnerCall const& call;
        Pass& pass;
        bool ownCopies;
        std::atomic<bool>& inUse;
    } const end{call, pass, ownCopies, m_deliveryCopiesInUse};

    collect(pass, ownCopies, now);

    unsigned char const ownNodeId = m_busConnector.ownNodeId();
    for (can_Id_t const& id : pass.requests)
        m_busConnector.sendDRS(id, ownNodeId);

    deliver(pass, call);

    // Also when a callback destroyed the Receiver: the log is no part of it. A drain is
    // no post: it writes out the writer installed as it starts.
    if (flush)
        Singleton::getLogger()->writeEntries();
}

void Receiver::ReceiverImpl::collect(Pass& pass, bool ownCopies, std::time_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room for every entry first, so that noting a request or a taken value cannot fail
    // once the value is taken. Allocates only while the registry grows.
    pass.requests.reserve(m_walk.size());
    pass.deliveries.reserve(m_walk.size());
    try {
        for (WalkEntry const& entry : m_walk) {
            TypelessDataReference& reference = *entry.reference;
            if (reference.needRequestAt(now)) {
                pass.requests.push_back(entry.key->id());
                reference.requestedAt(now);
            }
            if (ownCopies && entry.ownCopy) {
                if (reference.takeDelivery())
                    pass.deliveries.push_back(Delivery{&reference, nullptr});
            } else if (std::unique_ptr<TypelessDataReference::PendingValue> copy = reference.takePendingValue()) {
                pass.deliveries.push_back(Delivery{&reference, std::move(copy)});
            }
        }
    } catch (...) {
        // Out of memory while taking: what was taken stays pending.
        restore(pass.deliveries, 0);
        throw;
    }
}

void Receiver::ReceiverImpl::deliver(Pass& pass, OwnerCall const& call)
{
    // Target first, then callback, without the lock, so a callback may call back in.
    std::vector<Delivery>& deliveries = pass.deliveries;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        Delivery& delivery = deliveries[i];
        try {
            if (delivery.copy)
                delivery.copy->deliver();
            else
                delivery.reference->deliverTaken();
        } catch (...) {
            if (!call.destroyed()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                restore(deliveries, i);
            }
            throw;
        }
        // `pass` may be gone with the rest of this.
        if (call.destroyed())
            return;
    }
}

void Receiver::ReceiverImpl::restore(std::vector<Delivery>& deliveries, std::size_t from)
{
    for (std::size_t i = from; i < deliveries.size(); ++i) {
        if (deliveries[i].copy)
            deliveries[i].copy->restore();
        else
            deliveries[i].reference->markChanged();
    }
}

void Receiver::ReceiverImpl::requestModule(unsigned char node, unsigned short module, unsigned short mode)
{
    m_busConnector.requestModule(node, module, mode);
}

// Inline: the receive thread looks up every frame (and this library is built as
// position-independent code, where only inline functions are inlined).
inline std::size_t Receiver::ReceiverImpl::dataSlot(can_Id_t id)
{
    unsigned int const number = id.id();
    if (number < TarvexBusConnector::FIRST_DATA_ID || number > TarvexBusConnector::LAST_DATA_ID)
        return NO_SLOT;
    return (number - TarvexBusConnector::FIRST_DATA_ID) + (id.idWidth() == BIT29 ? DATA_ID_COUNT : 0);
}

inline Receiver::ReceiverImpl::Entry const* Receiver::ReceiverImpl::find(can_Id_t id) const
{
    std::size_t const slot = dataSlot(id);
    if (slot != NO_SLOT)
        return m_dataIndex[slot];
    auto const it = m_dataReferences.find(TarvexMetadata(id, LOOKUP_NODE_ID));
    return it != m_dataReferences.end() ? &*it : nullptr;
}

TypelessDataReference* Receiver::ReceiverImpl::get(can_Id_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry const* const entry = find(id);
    return entry != nullptr ? entry->second.get() : nullptr;
}

bool Receiver::ReceiverImpl::inspect(can_Id_t id,
                                     boost::function<void (TypelessDataReference const&)> const& reader) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry const* const entry = find(id);
    if (entry == nullptr)
        return false;
    if (reader)
        reader(*entry->second);
    return true;
}

inline void Receiver::ReceiverImpl::readFrame(can_t const& frame)
{
    Entry const* const entry = find(frame.canId);
    if (entry == nullptr)
        return;
    // Runs on the transport's receive thread, which must not see an exception.
    try {
        entry->second->readFromCan(entry->first, frame);
    } catch (std::exception const& error) {
        Log() << Log::Error << "Dropped frame on ID " << frame.canId.toString() << ": " << error.what() << Log::endl;
    }
}

void Receiver::ReceiverImpl::incomingData(can_t const& frame)
{
    // As a datagram's run below, without the loop: most datagrams carry one frame.
    Singleton::PostBatch logBatch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        readFrame(frame);
    }
    logBatch.close();
}

void Receiver::ReceiverImpl::incomingData(can_t const* frames, std::size_t count)
{
    // One hold for a datagram's run (bounded by the bus connector): no callback runs
    // here, and each frame's error stays its own. The run's log lines (lost packets
    // mostly) are kept on this thread and queued together once it is done and the
    // registry is free again: a post may wait for a queue (held across a fork, whose
    // handlers may call run()), and must not keep the registry meanwhile. The batch
    // holds nothing that setLogger waits for.
    Singleton::PostBatch logBatch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < count; ++i)
            readFrame(frames[i]);
    }
    logBatch.close();
}

void Receiver::ReceiverImpl::changeNodeId(unsigned char nodeId)
{
    Log() << Log::Info << "Changing node id to " << static_cast<int>(nodeId) << Log::endl;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_dataReferences)
        entry.first.setNodeId(nodeId);
}

// ---- Registrations ---------------------------------------------------------------

void Receiver::ReceiverImpl::insert(can_Id_t id, std::unique_ptr<TypelessDataReference> reference)
{
    bool const ownCopy = reference->keepsDeliveryCopy();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Room first, so that an entry in the registry always gets its walk entry.
        if (m_walk.size() == m_walk.capacity())
            m_walk.reserve(std::max<std::size_t>(WALK_MIN_CAPACITY, 2 * m_walk.capacity()));
        // The own node id is read under the lock so that no key misses a concurrent
        // changeNodeId. try_emplace leaves `reference` alone when `id` is taken.
        auto const [entry, added] =
            m_dataReferences.try_emplace(TarvexMetadata(id, m_busConnector.ownNodeId()), std::move(reference));
        if (added) {
            auto const position = m_walk.begin() + std::distance(m_dataReferences.begin(), entry);
            m_walk.insert(position, WalkEntry{&entry->first, entry->second.get(), ownCopy});
            std::size_t const slot = dataSlot(id);
            if (slot != NO_SLOT)
                m_dataIndex[slot] = &*entry;
        }
    }
    // A refused duplicate is destroyed here, outside the lock.
}

template <typename T, typename... Args>
std::unique_ptr<TypelessDataReference> Receiver::ReceiverImpl::newReference(Args&&... args)
{
    OwnerCall const call(this);
    auto reference = std::make_unique<DataReference<T>>(std::forward<Args>(args)...);
    if (call.destroyed())
        return nullptr; // the reference goes here, its callback having returned
    return reference;
}

void Receiver::ReceiverImpl::subscribe(can_Id_t id, std::unique_ptr<TypelessDataReference> reference)
{
    insert(id, std::move(reference));
    m_busConnector.sendDRS(id, m_busConnector.ownNodeId());
}

void Receiver::ReceiverImpl::requestData(can_Id_t id, std::unique_ptr<TypelessDataReference> reference)
{
    if (!reference)
        throw std::invalid_argument("Receiver::requestData needs a reference, got none");
    subscribe(id, std::move(reference));
}

template <typename T>
void Receiver::ReceiverImpl::requestData_(can_Id_t id, T* target)
{
    subscribe(id, std::make_unique<DataReference<T>>(false, target));
}

// The reference calls its callback before it is registered; a callback that destroys
// the Receiver leaves nothing to register.
template <typename T>
void Receiver::ReceiverImpl::requestData_(can_Id_t id, boost::function<void (T const&)> callback)
{
    if (auto reference = newReference<T>(false, std::move(callback)))
        subscribe(id, std::move(reference));
}

template <typename T>
void Receiver::ReceiverImpl::requestData_(can_Id_t id, boost::function<void (T const&)> callback, T* target)
{
    if (auto reference = newReference<T>(false, std::move(callback), target))
        subscribe(id, std::move(reference));
}

void Receiver::ReceiverImpl::offerData_(unsigned int id, int* target)
{
    insert(can_Id_t(id, BIT29), std::make_unique<DataReference<int>>(true, target));
}

void Receiver::ReceiverImpl::offerData_(unsigned int id, boost::function<void (int)> callback,
                                        boost::function<int ()> /*getter*/)
{
    if (auto reference = newReference<int>(true, byReference(callback)))
        insert(can_Id_t(id, BIT29), std::move(reference));
}

// ---- Sends -----------------------------------------------------------------------

template <typename T>
void Receiver::ReceiverImpl::sendData_(can_Id_t id, T const& value)
{
    // One frame for a scalar, a list of one per element for a vector: as the value's
    // frames go out in one datagram either way, a scalar's needs no list.
    std::conditional_t<std::is_same_v<T, std::vector<float>>, std::vector<can_t>, can_t> frames;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry const* const entry = find(id);
        if (entry == nullptr)
            return;
        if constexpr (std::is_same_v<T, std::vector<float>>)
            frames = entry->first.writeFrames(value);
        else
            frames = entry->first.writeFrame(value);
    }
    m_busConnector.send(frames);
}

void Receiver::ReceiverImpl::sendData(can_Id_t id)
{
    std::vector<can_t> frames;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry const* const entry = find(id);
        if (entry == nullptr)
            return;
        frames = entry->second->write(entry->first);
    }
    // Also when empty: a reference without a target sends an empty datagram.
    m_busConnector.send(frames);
}

#define TARVEX_RECEIVER_VALUE_TYPE(T)                                                                  \
    template void Receiver::ReceiverImpl::requestData_<T>(can_Id_t, T*);                               \
    template void Receiver::ReceiverImpl::requestData_<T>(can_Id_t, boost::function<void (T const&)>); \
    template void Receiver::ReceiverImpl::requestData_<T>(can_Id_t, boost::function<void (T const&)>, T*); \
    template void Receiver::ReceiverImpl::sendData_<T>(can_Id_t, T const&);

TARVEX_RECEIVER_VALUE_TYPE(int)
TARVEX_RECEIVER_VALUE_TYPE(float)
TARVEX_RECEIVER_VALUE_TYPE(double)
TARVEX_RECEIVER_VALUE_TYPE(bool)
TARVEX_RECEIVER_VALUE_TYPE(char4)
TARVEX_RECEIVER_VALUE_TYPE(std::string)
TARVEX_RECEIVER_VALUE_TYPE(std::vector<float>)

#undef TARVEX_RECEIVER_VALUE_TYPE

} // namespace Zelk
