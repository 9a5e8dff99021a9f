#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "codec/tarvexfunctions.h"
#include "codec/tarvexmetadata.h"
#include "net/networkconnector.h"
#include "node/datareference.h"
#include "node/receiver.h"
#include "node/tarvexbusconnector.h"

namespace Zelk {

/**
 * The state of one node behind a Receiver: the transport, the bus connector
 * and the registry of data references.
 *
 * Locking: m_mutex (the registry lock) is held only around registry lookups,
 * insertions, the use of a key's node id and message-code counter, and calls
 * into references that touch their state. No callback runs, no target variable
 * is written and no call into the bus connector or the transport is made while
 * it is held, so callbacks may call back into the same Receiver. It is never
 * nested with the bus connector's lock.
 */
class Receiver::ReceiverImpl
{
public:
    /// Starts the multicast transport on `multicastAddress`, port 50707 both
    /// ways, then the bus connector over it. Throws the transport's set-up
    /// error; nothing is left running.
    ReceiverImpl(Receiver* owner, unsigned char minConfigRevision, unsigned char initialNodeId,
                 std::string const& multicastAddress);

    /// The same over `connector`, which must not be null (std::invalid_argument)
    /// and is owned from the call on.
    ReceiverImpl(Receiver* owner, unsigned char minConfigRevision, NetworkConnector<can_t>* connector,
                 unsigned char initialNodeId);

    /// Empties the registry (destroying the references in registry order),
    /// stops the transport (unless stop() did already), then goes away with
    /// the bus connector.
    ~ReceiverImpl();

    ReceiverImpl(ReceiverImpl const&) = delete;
    ReceiverImpl& operator=(ReceiverImpl const&) = delete;

    /// One pass (the process-wide call counting is the Receiver's): housekeeping
    /// when `houseKeeping`, due data requests, deliveries, and the log when `flush`.
    /// The first pass lets the receive thread reach the owner's overrides.
    void run(bool houseKeeping, bool flush);

    /// Destroys the transport now, joining its threads; see Receiver::stop.
    void stop();

    void requestModule(unsigned char node, unsigned short module, unsigned short mode);
    TypelessDataReference* get(can_Id_t id);
    bool inspect(can_Id_t id, boost::function<void (TypelessDataReference const&)> const& reader) const;
    /// Hands `frame` to its registered reference; its log lines are queued once the
    /// registry lock is let go.
    void incomingData(can_t const& frame);
    /// The frames in order, as incomingData(frame) each, under one hold of the
    /// registry lock.
    void incomingData(can_t const* frames, std::size_t count);
    void changeNodeId(unsigned char nodeId);

    /// Subscriptions for T = int, float, double, bool, char4, std::string and
    /// std::vector<float>: see Receiver::requestData.
    template <typename T>
    void requestData_(can_Id_t id, T* target);
    template <typename T>
    void requestData_(can_Id_t id, boost::function<void (T const&)> callback);
    template <typename T>
    void requestData_(can_Id_t id, boost::function<void (T const&)> callback, T* target);

    /// Registers `reference` (not null, owned from the call on) and sends one data
    /// request; see Receiver::requestData(can_Id_t, TypelessDataReference*).
    void requestData(can_Id_t id, std::unique_ptr<TypelessDataReference> reference);

    /// Sends for T = int, float, double, bool, char4, std::string and
    /// std::vector<float>: see Receiver::sendData.
    template <typename T>
    void sendData_(can_Id_t id, T const& value);

    /// Sends the target variable's current value of the reference under `id`.
    void sendData(can_Id_t id);

    /**
     * Self-published int references, keyed by `id` taken as a 29-bit identifier
     * and the own node id. No data request is sent now; the next run() sends one.
     * A duplicate is refused like a duplicate subscription. The getter is not
     * used.
     */
    void offerData_(unsigned int id, int* target);
    void offerData_(unsigned int id, boost::function<void (int)> callback, boost::function<int ()> getter);

    TarvexBusConnector& busConnector() { return m_busConnector; }

    /// A callback taking its value by copy, as one taking it by reference; an
    /// empty callback stays empty.
    template <typename T>
    static boost::function<void (T const&)> byReference(boost::function<void (T)> callback)
    {
        if (callback.empty())
            return boost::function<void (T const&)>();
        return [callback](T const& value) { callback(value); };
    }

private:
    using Registry = std::map<TarvexMetadata, std::unique_ptr<TypelessDataReference>>;
    using Entry = Registry::value_type;

    /// Data identifiers, 301 to 1899 of either width: one slot each in m_dataIndex.
    static constexpr std::size_t DATA_ID_COUNT =
        TarvexBusConnector::LAST_DATA_ID - TarvexBusConnector::FIRST_DATA_ID + 1;
    static constexpr std::size_t NO_SLOT = 2 * DATA_ID_COUNT;

    /// The slot of `id` in m_dataIndex, or NO_SLOT for an identifier that is no data
    /// identifier.
    static std::size_t dataSlot(can_Id_t id);

    /// The registry entry of `id`, or null: by index for a data identifier. Registry
    /// lock held.
    Entry const* find(can_Id_t id) const;

    /// Hands `frame` to its registered reference, if any; logs and drops a frame
    /// the reference refuses. Registry lock held.
    void readFrame(can_t const& frame);

    /// A registry entry as a pass walks it: the registry's own key and reference.
    struct WalkEntry
    {
        TarvexMetadata const* key;
        TypelessDataReference* reference;
        bool ownCopy; // keepsDeliveryCopy(), asked once before registering
    };

    /// A changed value taken by a pass: delivered from the reference's own copy, or
    /// from `copy` when the reference keeps none or another pass was using the copies.
    struct Delivery
    {
        TypelessDataReference* reference;
        std::unique_ptr<TypelessDataReference::PendingValue> copy;
    };

    /// What one pass collects under the registry lock and acts on after releasing it.
    struct Pass
    {
        std::vector<can_Id_t> requests;
        std::vector<Delivery> deliveries;
    };

    /// The walk over the registry (step 2 of a pass), under the registry lock: notes
    /// the due data requests and takes the changed values. With `ownCopies` the
    /// references that keep a delivery copy are taken into it. `now` is the pass's
    /// clock reading.
    void collect(Pass& pass, bool ownCopies, std::time_t now);

    /// A run() pass or a subscription on the owner's thread, told when a callback
    /// destroys this implementation meanwhile.
    class OwnerCall;

    /// Delivers what `pass` took, in registry order, without the lock. When a delivery
    /// throws, it and every later one are marked pending again, and the exception
    /// passes on. Returns at once, touching nothing more, when a callback destroyed
    /// this implementation (`call` tells).
    void deliver(Pass& pass, OwnerCall const& call);

    /// Under the registry lock: marks the values of `deliveries` from `from` on as
    /// pending again.
    static void restore(std::vector<Delivery>& deliveries, std::size_t from);

    /**
     * The data manager the bus connector sees. The receive thread runs from inside
     * the Receiver's constructor, while a derived class is not built yet: until the
     * owner's first run() this calls the Receiver's own operations (a qualified call,
     * which reads no vtable), from then on the owner's virtual ones.
     */
    class OwnerGate : public TarvexDataManager
    {
    public:
        explicit OwnerGate(Receiver& owner);

        /// From now on the owner's overrides; the owner's thread, at its first run().
        void open();

        void handleSTS() override;
        void handleMCS(unsigned short module, unsigned short mode) override;
        unsigned int handleMIS() override;
        unsigned int handleDRS(unsigned int request) override;
        void incomingData(can_t const& frame) override;
        void changeNodeId(unsigned char nodeId) override;
        void incomingData(can_t const* frames, std::size_t count) override;

    private:
        bool isOpen() const { return m_open.load(std::memory_order_acquire); }

        Receiver& m_owner;
        // Released by open(): whoever sees it set sees the owner fully built.
        std::atomic<bool> m_open;
        // Set by open() before m_open: the owner is a Receiver itself, no derived class.
        bool m_plainOwner = false;
    };

    /**
     * The connector the bus connector sees: owns the transport and forwards to
     * it until shutDown() destroys it; from then on every call is dropped. The
     * bus connector keeps a plain pointer to its connector for its whole life,
     * so this is what lets the transport stop before the bus connector goes.
     */
    class StoppableConnector : public NetworkConnector<can_t>
    {
    public:
        /// Owns `transport` (not null) from the call on.
        explicit StoppableConnector(std::unique_ptr<NetworkConnector<can_t>> transport);
        /// shutDown(), unless it ran already.
        ~StoppableConnector() override;

        StoppableConnector(StoppableConnector const&) = delete;
        StoppableConnector& operator=(StoppableConnector const&) = delete;

        /// Forwarded while the transport lives, dropped after shutDown().
        void setListener(BusConnector<can_t>* listener) override;
        void send(void const* data, unsigned long size) override;

        /// Destroys the transport, which stops and joins its threads; the
        /// first call only. Not to be called on a thread of the transport.
        void shutDown();

    private:
        // Read by every call, on the owner's and on the receive thread. Cleared
        // only once the transport's destructor has returned: a listener call
        // still running inside that destructor sends through the live transport.
        std::atomic<NetworkConnector<can_t>*> m_transport;
        std::mutex m_shutDownMutex; // makes concurrent shutDown() calls destroy once
    };

    /// A new DataReference<T> made from `args`, or null when its first callback call
    /// destroyed this implementation: the reference is gone then, and the caller must
    /// touch nothing more.
    template <typename T, typename... Args>
    std::unique_ptr<TypelessDataReference> newReference(Args&&... args);

    /// Inserts `reference` under `id` and the own node id unless `id` is
    /// registered; a refused reference is destroyed after the lock is released.
    void insert(can_Id_t id, std::unique_ptr<TypelessDataReference> reference);

    /// insert(), then one data request for `id`.
    void subscribe(can_Id_t id, std::unique_ptr<TypelessDataReference> reference);

    /// One identification request to every node, stamped with `nodeId`.
    void sendIdentificationRequest(unsigned char nodeId);

    Receiver* m_owner;
    Registry m_dataReferences;
    // The entries of the data identifiers by slot (dataSlot), beside the registry so that
    // a received frame's look-up is an index; guarded by m_mutex like the registry.
    // Entries are only added while the Receiver lives and all go at its destruction.
    std::array<Entry const*, NO_SLOT> m_dataIndex;
    // The registry's entries in registry order, for the walk of every pass: a flat
    // list, so that the walk follows no links through the map's nodes (the receive
    // thread writes into those with every frame). Changes with the registry.
    std::vector<WalkEntry> m_walk;
    OwnerGate m_ownerGate; // before the bus connector, which calls it
    StoppableConnector m_connector;
    TarvexBusConnector m_busConnector;
    // The registry lock: guards m_dataReferences and m_walk, the node ids and
    // message-code counters of its keys, and the state of every registered reference.
    mutable std::mutex m_mutex;
    // Set while a pass uses the references' delivery copies and m_pass. A pass that
    // starts meanwhile (a callback calling run(), or another thread) must not take
    // into a copy still to be delivered: it collects copies of its own instead.
    std::atomic<bool> m_deliveryCopiesInUse{false};
    // The lists of the pass that owns the delivery copies; kept with their capacity
    // so that a pass allocates nothing once they have grown to the registry's size.
    Pass m_pass;
};

} // namespace Zelk
