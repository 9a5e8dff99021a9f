#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "codec/tarvexfunctions.h"
#include "net/busconnector.h"
#include "net/networkconnector.h"
#include "node/connectedclient.h"
#include "node/nodesmodulemanager.h"
#include "node/tarvexdatamanager.h"

namespace Zelk {

/**
 * The node layer of one node: takes every frame the transport receives,
 * dispatches it by identifier (128 node-service request, 129 node-service
 * response, 301 to 1899 data, anything else dropped with a warning), answers
 * node-service requests, assigns node ids when this node is the server
 * (node 1), keeps the table of known peer nodes and their module masks, and
 * sends its own frames through the transport.
 *
 * Threads: the owner's thread constructs and destroys it and calls
 * doHouseKeeping, the send operations and the queries; the transport's
 * receive thread calls receiveMessage, and everything behind it (answers
 * are sent from there). Every public operation may be called while the
 * other thread is inside the object; receiveMessage is called by one thread
 * at a time. The data manager is never called with the internal lock held,
 * so it may call back into this object.
 */
class TarvexBusConnector : public BusConnector<can_t> {
public:
    static constexpr unsigned char SERVER_NODE_ID = 1;   ///< the Zelk server, which assigns node ids
    static constexpr unsigned char ALL_NODES = 0;        ///< node byte of a request to every node
    static constexpr unsigned int FIRST_DATA_ID = 301;
    static constexpr unsigned int LAST_DATA_ID = 1899;
    /// The periodic housekeeping step runs once more than this many whole
    /// seconds passed since the previous one (or while module commands are pending).
    static constexpr long HOUSEKEEPING_PERIOD = 15;
    /// Most data frames handed to the data manager in one step: one datagram's
    /// worth, so that what the data side does per step stays bounded.
    static constexpr std::size_t MAX_DATA_RUN = 90;

    /**
     * Joins the node layer to `connector` and registers itself as its
     * listener (the last step, so no frame arrives before construction is
     * complete). Neither pointer is owned; both must be non-null and outlive
     * this object, and the connector's threads must be stopped before it is
     * destroyed.
     *
     * `initialNodeId` NO_NODE_ID (255) starts without id: a session uuid is drawn (never
     * 0) and logged, and housekeeping asks the server for an id. Any other
     * value is the own id (1 makes this node the server); an identification
     * request then goes to every node.
     * `minConfigRevision` is the configuration revision required of the
     * server and reported as this node's software revision.
     */
    TarvexBusConnector(TarvexDataManager* dataManager, NetworkConnector<can_t>* connector,
                       unsigned char initialNodeId, unsigned char minConfigRevision);

    /// Sends nothing and calls neither the connector nor the data manager.
    ~TarvexBusConnector() override;

    TarvexBusConnector(TarvexBusConnector const&) = delete;
    TarvexBusConnector& operator=(TarvexBusConnector const&) = delete;

    /// Sends the frame as one datagram of 16 bytes.
    void send(can_t const& frame) override;

    /// Sends all frames in order as one datagram of 16 bytes each; an empty
    /// list sends an empty datagram.
    void send(std::vector<can_t> const& frames) override;

    /// Handles one received frame (receive thread). Never throws for frame
    /// content: a payload of the wrong data type drops only this frame.
    void receiveMessage(can_t const& frame) override;

    /// Handles each frame in order, through the virtual receiveMessage; a bad
    /// frame does not keep the others from being handled. Data frames from other
    /// nodes in a row reach the data manager in one incomingData(frames, count)
    /// call (at most MAX_DATA_RUN), made before the next other frame is handled.
    void receiveMessage(std::vector<can_t> const& frames) override;

    /// The own node id; 255 while none is assigned. Lock-free.
    unsigned char ownNodeId() const;

    /// The number that identifies this node's node-id requests; 0 when the
    /// node was given its id at construction.
    unsigned int sessionUuid() const;

    /// Identification, state-transmission and module-information requests to
    /// `node` (0: every node), carrying the own node id as message code.
    void sendIDS(unsigned char node);
    void sendSTS(unsigned char node);
    void sendMIS(unsigned char node);

    /// Asks every node to publish `id` (data request). Callers pass the own
    /// node id as `messageCode`.
    void sendDRS(can_Id_t id, unsigned char messageCode);

    /// Wants `module` (0 to 31; higher numbers change nothing) of `node` on
    /// (`mode` not 0) or off. The commands go out from housekeeping once the
    /// node has reported its modules.
    void requestModule(unsigned char node, unsigned short module, unsigned short mode);

    /// Whether the last report of `node` has `module` active. A node that never
    /// reported counts as reported with no module active from then on, so the
    /// modules wanted there are switched on at the next housekeeping.
    bool isModuleActive(unsigned char node, unsigned short module);

    /// Whether `node` is in the table of known clients.
    bool isClientActive(unsigned char node);

    /**
     * The periodic work: identification request to each peer silent for more
     * than 15 s (then removal if it stays silent as long again; removing
     * node 1 on a node whose id came from the server sets the own id back to
     * 255), module commands, and every 16 s or while commands are pending the
     * node-id request (own id 255), a module-information request to every
     * node and the module commands as one datagram. Holds the internal lock
     * for its whole run; calls no data-manager operation.
     */
    void doHouseKeeping();
    /// doHouseKeeping() at the reading `now` (Clock::now() of the caller), so that a
    /// caller that reads the clock anyway needs no second reading. A periodic step
    /// (once in 16 s) reads it once more when its sends are done, for its time stamp.
    void doHouseKeeping(std::time_t now);

    /// Test support only: restarts the process-wide node-id counter of the
    /// server role, so that the next new uuid gets 31 again. Must not be used
    /// while a server bus connector is live outside a test: it would hand out
    /// ids twice.
    static void resetNodeIdCounterForTesting();

private:
    void processServiceRequests(can_t const& frame);
    void processServiceResponses(can_t const& frame);
    void handleIdentificationResponse(can_t const& frame);

    /// A sign of life from `node`: restarts its silence timer if it is a known
    /// client. Returns whether it is. Takes the internal lock.
    bool resetClientTimer(unsigned char node);

    /// Whether `frame` is a data frame from a node other than `own`.
    static bool isForeignData(can_t const& frame, unsigned char own);

    /// Notes the signs of life of the data run collected so far, then hands it
    /// to the data manager in one call and empties it. Nothing when it is empty.
    void handOverDataRun();

    /// The sign of life of a data frame from `node` at the clock reading `now`:
    /// resetClientTimer(), unless that would leave everything as it is, which is
    /// told without the lock.
    void noteSignOfLife(unsigned char node, std::time_t now);

    /// Restarts the timer of `client` and notes what that left. Lock held.
    void restartTimer(ConnectedClient& client);

    /// A record is about to be added or poked: no reset noted before counts as
    /// leaving it unchanged any more. Lock held.
    void recordsChanging();

    /// Logs that `node` is unknown and asks it to identify itself.
    void askUnknownNode(unsigned char node);

    /// Server role: the node id for a session uuid, the same one for a uuid
    /// seen before; 31 to 254 process-wide in order of requests, passing over
    /// the ids of known clients, then 255 (no id) with a Fail line.
    unsigned char getNewNodeId(unsigned int uuid);

    /// A request without payload from this node, carrying its own id as message code.
    can_t nodeServiceRequest(unsigned char node, unsigned char service) const;

    // Guards m_clients, m_nodeIdsByUuid, m_moduleManager, m_lastHouseKeeping
    // and every change of m_ownNodeId. Never held while m_dataManager is called.
    boost::mutex m_mutex;
    std::map<unsigned char, ConnectedClient> m_clients;     // known peers by node id
    std::map<unsigned int, unsigned char> m_nodeIdsByUuid;  // server role: ids handed out
    std::atomic<unsigned char> m_ownNodeId;                 // read lock-free
    unsigned char const m_minConfigRevision;
    unsigned int const m_sessionUuid;                       // 0: id given at construction
    TarvexDataManager* const m_dataManager;                 // not owned
    NetworkConnector<can_t>* const m_connector;             // not owned
    NodesModuleManager m_moduleManager;
    std::time_t m_lastHouseKeeping;                         // Clock::now() of the last periodic step

    // Every data frame is a sign of life of its sender, and nearly every one would
    // restart a timer to the value it already has. What the last reset of each node
    // left (lastSeen of its record, or the time of the look-up that found none; low
    // 32 bits) and the record generation of that moment, packed; 0 for none. Written
    // under m_mutex, read without it: while the generation and the clock still read
    // the same, another reset would change nothing.
    std::array<std::atomic<std::uint64_t>, 256> m_lastReset;
    std::atomic<std::uint32_t> m_recordGeneration;          // changed under m_mutex; never 0

    // Receive thread only. While a frame list is handled, its data frames from other
    // nodes are collected here, in order, and handed to the data manager together
    // before the next other frame and at the end of the list.
    bool m_collectingDataRun;
    std::size_t m_dataRunLength;
    std::array<can_t, MAX_DATA_RUN> m_dataRun;
};

} // namespace Zelk
