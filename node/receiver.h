#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "codec/tarvexfunctions.h"
#include "net/networkconnector.h"
#include "node/tarvexdatamanager.h"

namespace Zelk {

class TypelessDataReference;

/**
 * One node of the simulator network, as a program or a script sees it.
 *
 * A Receiver owns everything of its node: the transport, the bus connector
 * that speaks the node protocol, and the registry of data references (one per
 * subscribed identifier). It has no thread of its own: the owner drives it by
 * calling run() again and again; received frames reach it on the transport's
 * receive thread.
 *
 * Threads: construction, run, the subscriptions (requestData), the sends
 * (sendData), requestModule, get, inspect and destruction belong to the
 * owner's thread. Callbacks and target variables are only ever touched on the
 * thread that calls run() (and, once with the zero value, on the thread that
 * subscribes), never while a lock of the Receiver is held, so a callback may
 * subscribe or send on the same Receiver.
 *
 * A callback may also destroy its Receiver, in run() or in its first call
 * inside requestData: every call of that Receiver the thread is inside then
 * returns at once, touching nothing of it (requestData registers and sends
 * nothing). After the destruction the callback must not touch:
 * - the Receiver, or a reference that get() handed out;
 * - when run() called it, its own function object (a lambda's captures):
 *   the Receiver held it;
 * - when run() called a string or vector callback, its argument: the
 *   Receiver's own copy of the value (read or copy it before).
 * A value taken by copy (int, float, double, bool, char4) stays the
 * callback's.
 *
 * Identifiers: the registry holds at most one entry per identifier word;
 * an 11-bit and a 29-bit identifier of the same number are different.
 * Values can only be sent for identifiers that this Receiver subscribed to.
 *
 * Deriving: a node that runs modules derives from Receiver and overrides
 * handleSTS/handleMCS/handleMIS/handleDRS, which the transport's receive
 * thread calls. The receive thread runs from inside Receiver's constructor,
 * before the derived part is built, so it reaches the overrides only from
 * the first run() on: until then it calls Receiver's own operations, which
 * answer as a node without modules (STS and MCS do nothing, MIS reports 0,
 * DRS returns 0) and deliver data and node-id changes as always. A module
 * command missed that way is sent again by the requester's next housekeeping,
 * since the module mask reported meanwhile differs from the one it wants.
 * Such a class must call stop() first thing in its destructor: ~Receiver
 * stops the transport only after the derived part is gone, and an override
 * still running then would touch destroyed members.
 */
class Receiver : public TarvexDataManager
{
public:
    class ReceiverImpl;

    /// The multicast group every node of the network shares.
    static constexpr char const* MULTICAST_GROUP = "239.40.41.42";
    /// UDP port for receiving and for sending.
    static constexpr unsigned short PORT = 50707;
    /// Housekeeping runs on every this-many-th run() call of the process.
    static constexpr unsigned long HOUSEKEEPING_PERIOD = 20;

    /**
     * A node on the UDP multicast transport (group `multicastAddress`, port
     * 50707 for both directions). `minConfigRevision` is the minimum
     * configuration revision the server must report, and the software revision
     * this node reports. With `initialNodeId` NO_NODE_ID (255) the node asks
     * the server for an id; with any other id it starts with that id and sends
     * two identification requests while it is constructed.
     * Throws the transport's set-up error (boost::system::system_error for a
     * socket error or an address text that is no IP address, std::bad_cast for
     * a non-IPv4 group, boost::thread_resource_error); nothing is left behind.
     */
    explicit Receiver(unsigned char minConfigRevision,
                      unsigned char initialNodeId = NO_NODE_ID,
                      std::string const& multicastAddress = MULTICAST_GROUP);

    /**
     * A node on a connector made by the caller. `connector` must not be null
     * (std::invalid_argument otherwise); the Receiver owns it from the call on,
     * also when the constructor throws, and deletes it in stop() or in the
     * destructor (its destructor must end every call into the listener).
     */
    Receiver(unsigned char minConfigRevision, NetworkConnector<can_t>* connector,
             unsigned char initialNodeId);

    /// Drops every subscription (releasing the callbacks), stops the transport
    /// and joins its threads (unless stop() did already). No callback is
    /// called from then on.
    ~Receiver() override;

    /**
     * Takes the node off the network for good: destroys the transport, which
     * stops and joins its threads (logging "Network shutdown finished"; only
     * once, also when the Receiver is destroyed later). When stop() returns,
     * no call of the transport into this Receiver is running or will start:
     * no incomingData, changeNodeId or handleSTS/MCS/MIS/DRS.
     *
     * A class derived from Receiver that overrides a handle* operation must
     * call stop() first thing in its destructor (see the class comment).
     *
     * Idempotent. Owner's thread only, never from a call that the transport
     * makes (an override of handle*): it would wait for its own thread.
     * Afterwards the Receiver stays usable but deaf and mute: every send
     * (sendData, the data requests of requestData and run, housekeeping) is
     * dropped silently, subscriptions can still be made, and run() still
     * delivers the values that arrived before. The subscriptions and their
     * callbacks are released only by the destructor.
     */
    void stop();

    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;

    /**
     * One pass of processing; returns at once, never waits for the network.
     * From the first call on, the receive thread calls the overrides of a
     * derived class (see the class comment).
     * Counts the call process-wide (housekeeping on every 20th call of the
     * process, on the Receiver it is made on), re-sends due data requests and
     * delivers every changed value to its target variable and callback, in
     * registry order. With `flush` the queued log entries are written out on
     * this thread. A callback that throws ends run at once with its exception;
     * the values not delivered by this pass are delivered by the next one, and
     * the log is not written. A callback may destroy this Receiver (see the
     * class comment): the pass (and every pass of it that the callback's
     * thread is inside) then delivers nothing more, and run writes the log as
     * it would have.
     */
    void run(bool flush);

    /// Number of run() calls made on all Receivers of this process so far.
    /// For tests and diagnostics; housekeeping runs when it reaches a multiple
    /// of HOUSEKEEPING_PERIOD.
    static unsigned long runCount();

    /// Wants `module` of `node` switched on (`mode` not 0) or off (`mode` 0).
    /// Sends nothing now: the commands go out at a later housekeeping.
    void requestModule(unsigned char node, unsigned short module, unsigned short mode);

    /**
     * The reference registered under the identifier word of `id`, or null.
     * It stays owned by the Receiver. Its state is shared with the receive
     * thread: read it through inspect() instead while the node runs.
     */
    TypelessDataReference* get(can_Id_t id);

    /**
     * Calls `reader` with the reference registered under `id` while the
     * registry lock is held, so the reference's state can be read safely.
     * Returns false (and does not call `reader`) when `id` is not registered.
     * `reader` must not call into this Receiver (it would deadlock).
     */
    bool inspect(can_Id_t id,
                 boost::function<void (TypelessDataReference const&)> const& reader) const;

    /**
     * Subscriptions. Each makes a reference for `id` that zeroes `target` (when
     * not null) and calls `callback` (when not empty) once with the zero value
     * of its type before anything is registered, registers it unless `id` is
     * registered already (then the first subscription stays in force and the
     * new one is dropped), and sends one data request for `id` at once; the
     * next run() sends a second one. `target` must outlive the Receiver; it is
     * written by run() on the thread that calls it. An exception from the
     * first callback call leaves requestData with nothing registered or sent.
     * So does a first call that destroys this Receiver (see the class
     * comment), and requestData returns normally, having released the
     * callback.
     */
    void requestData(can_Id_t id, int* target);
    void requestData(can_Id_t id, float* target);
    void requestData(can_Id_t id, double* target);
    void requestData(can_Id_t id, bool* target);
    void requestData(can_Id_t id, char4* target);
    void requestData(can_Id_t id, std::string* target);
    void requestData(can_Id_t id, std::vector<float>* target);

    void requestData(can_Id_t id, boost::function<void (int)> callback);
    void requestData(can_Id_t id, boost::function<void (float)> callback);
    void requestData(can_Id_t id, boost::function<void (double)> callback);
    void requestData(can_Id_t id, boost::function<void (bool)> callback);
    void requestData(can_Id_t id, boost::function<void (char4)> callback);
    void requestData(can_Id_t id, boost::function<void (std::string const&)> callback);
    void requestData(can_Id_t id, boost::function<void (std::vector<float> const&)> callback);

    void requestData(can_Id_t id, boost::function<void (int)> callback, int* target);
    void requestData(can_Id_t id, boost::function<void (float)> callback, float* target);
    void requestData(can_Id_t id, boost::function<void (double)> callback, double* target);
    void requestData(can_Id_t id, boost::function<void (bool)> callback, bool* target);
    void requestData(can_Id_t id, boost::function<void (char4)> callback, char4* target);
    void requestData(can_Id_t id, boost::function<void (std::string const&)> callback,
                     std::string* target);
    void requestData(can_Id_t id, boost::function<void (std::vector<float> const&)> callback,
                     std::vector<float>* target);

    /// Registers a reference the caller made (nothing is zeroed or called).
    /// `reference` must not be null (std::invalid_argument); the Receiver owns
    /// it from the call on and deletes it when `id` is registered already.
    void requestData(can_Id_t id, TypelessDataReference* reference);

    /**
     * Sends one value for `id`, stamped with the registered key's node id and
     * its next message code, as one datagram (a vector: one frame per element,
     * all in one datagram; an empty vector sends an empty datagram and uses no
     * message code). Sends nothing when `id` is not registered. A double goes
     * out in single precision. A string longer than five characters, or a
     * vector longer than MAX_VECTOR_LENGTH (4094 elements of 16 bytes fill
     * the 65507 bytes of one UDP datagram), throws std::invalid_argument:
     * nothing is sent and no message code is used.
     */
    void sendData(can_Id_t id, int value);
    void sendData(can_Id_t id, float value);
    void sendData(can_Id_t id, double value);
    void sendData(can_Id_t id, bool value);
    void sendData(can_Id_t id, char4 value);
    void sendData(can_Id_t id, std::string const& value);
    void sendData(can_Id_t id, std::vector<float> const& value);
    /// A string literal is a string, not a bool.
    void sendData(can_Id_t id, char const* value);

    /// Sends the current value of the target variable of the reference
    /// registered under `id`, as one datagram; an empty datagram when the
    /// reference has no target variable. Nothing when `id` is not registered.
    /// A string target longer than five characters (received strings may be
    /// longer) or a vector target longer than MAX_VECTOR_LENGTH (4094) throws
    /// std::invalid_argument like sendData(id, value): nothing is sent and no
    /// message code is used.
    void sendData(can_Id_t id);

    // TarvexDataManager, called by the bus connector on the receive thread
    // (never after stop() has returned). A derived class may override the
    // handle* operations and either form of incomingData (the one for a
    // datagram's run of data frames is TarvexDataManager's: without an
    // override it hands each frame to incomingData(frame)); the receive thread
    // calls the overrides from the first run() on, these versions before. It
    // must call stop() in its destructor.

    /// Does nothing.
    void handleSTS() override;
    /// Does nothing.
    void handleMCS(unsigned short module, unsigned short mode) override;
    /// The module mask this node reports: 0.
    unsigned int handleMIS() override;
    /// Returns 0.
    unsigned int handleDRS(unsigned int request) override;
    /// Hands a data frame to the reference registered under its identifier
    /// word; a frame for an identifier that is not registered is dropped.
    void incomingData(can_t const& frame) override;
    /// Logs the change and stamps every registered identifier with `nodeId`;
    /// message-code counters go on where they were.
    void changeNodeId(unsigned char nodeId) override;

    /// The implementation, for the Python module and tests; null only while
    /// the Receiver is being constructed.
    ReceiverImpl* impl() const { return m_impl.load(std::memory_order_acquire); }

private:
    // Published once the implementation is complete: the receive thread may
    // call incomingData/changeNodeId while the constructor is still running.
    std::atomic<ReceiverImpl*> m_impl;
};

} // namespace Zelk
