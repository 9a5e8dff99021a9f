#include "node/tarvexbusconnector.h"

#include <chrono>
#include <cstdint>
#include <random>

#include <boost/thread/lock_guard.hpp>
#include <unistd.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "log/clock.h"
#include "log/log.h"
#include "log/neverdestroyed.h"

namespace Zelk {

namespace {

static_assert(sizeof(unsigned int) == 4, "session uuids and module masks are 32-bit");

constexpr unsigned int WIDTH_FLAG = 0x80000000u;

// Identification response payload: hardware revision, (software revision),
// identifier distribution, header type.
constexpr unsigned char HARDWARE_REVISION = 1;
constexpr unsigned char ID_DISTRIBUTION = 100;
constexpr unsigned char HEADER_TYPE = 0;

// Node ids handed out by the server role: 31 to 254, shared by every bus
// connector of the process.
constexpr unsigned char FIRST_NODE_ID_COUNTER = 30;
constexpr unsigned char LAST_ASSIGNABLE_NODE_ID = 254;

can_Id_t const requestId(SERVICE_REQUEST_ID, BIT11);
can_Id_t const responseId(SERVICE_RESPONSE_ID, BIT11);

// The last node id handed out; its own lock makes test-and-increment one step
// across all bus connectors. Taken before a bus connector's own lock, never under it;
// nothing is logged under either.
struct NodeIdCounter {
    boost::mutex mutex;
    unsigned char last = FIRST_NODE_ID_COUNTER;
};

// Never destroyed: a server's receive thread and the fork handlers below may use it
// while the process exits.
NodeIdCounter& nodeIdCounter()
{
    static NeverDestroyed<NodeIdCounter> counter;
    return counter.get();
}

#if !defined(_WIN32)
// Held across a fork, so that a server made in the child finds it free. Registered
// before main: a fork that comes as the first server makes the counter must find it.
int const nodeIdCounterForkHandlers =
    ::pthread_atfork([] { nodeIdCounter().mutex.lock(); }, [] { nodeIdCounter().mutex.unlock(); },
                     [] { nodeIdCounter().mutex.unlock(); });
#endif

std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t high32(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }

// A clock reading and a record generation in one word. Two readings equal in their low
// 32 bits are equal unless 136 years apart.
std::uint64_t resetStamp(std::time_t seen, std::uint32_t generation)
{
    return (std::uint64_t{low32(static_cast<std::uint64_t>(seen))} << 32) | generation;
}

// A session uuid that differs between processes and between bus connectors of
// one process, even when they start in the same second; never 0, which means
// "id given at construction". Leaves the C library's rand() alone.
unsigned int drawSessionUuid()
{
    static std::atomic<std::uint32_t> draws{0};

    std::uint64_t entropy = 0;
    try {
        std::random_device device;
        entropy = (std::uint64_t{device()} << 32) | device();
    } catch (std::exception const&) {
        // No entropy source: time, process and draw count below still differ.
    }
    auto const ticks = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    auto const seconds = static_cast<std::uint64_t>(Clock::now());

    std::seed_seq seed{low32(entropy), high32(entropy), low32(ticks), high32(ticks),
                       low32(seconds), high32(seconds), static_cast<std::uint32_t>(::getpid()),
                       draws.fetch_add(1)};
    std::mt19937 generator(seed);
    std::uint32_t uuid = 0;
    while (uuid == 0)
        uuid = generator();
    return uuid;
}

} // namespace

TarvexBusConnector::TarvexBusConnector(TarvexDataManager* dataManager,
                                       NetworkConnector<can_t>* connector,
                                       unsigned char initialNodeId,
                                       unsigned char minConfigRevision)
    : m_ownNodeId(initialNodeId),
      m_minConfigRevision(minConfigRevision),
      m_sessionUuid(initialNodeId == NO_NODE_ID ? drawSessionUuid() : 0),
      m_dataManager(dataManager),
      m_connector(connector),
      m_lastHouseKeeping(Clock::now()),
      m_recordGeneration(1),
      m_collectingDataRun(false),
      m_dataRunLength(0),
      m_dataRun()
{
    for (std::atomic<std::uint64_t>& stamp : m_lastReset)
        stamp.store(0, std::memory_order_relaxed);

    if (initialNodeId == NO_NODE_ID)
        Log() << Log::Info << std::string("Generated uuid for this session ") << m_sessionUuid
              << Log::endl;
    else
        sendIDS(ALL_NODES);

    // Last: frames may arrive from now on.
    m_connector->setListener(this);
}

TarvexBusConnector::~TarvexBusConnector() = default;

void TarvexBusConnector::send(can_t const& frame)
{
    m_connector->send(&frame, sizeof(can_t));
}

void TarvexBusConnector::send(std::vector<can_t> const& frames)
{
    m_connector->send(frames.data(), sizeof(can_t) * frames.size());
}

void TarvexBusConnector::receiveMessage(std::vector<can_t> const& frames)
{
    m_collectingDataRun = true;
    try {
        for (can_t const& frame : frames)
            receiveMessage(frame);
        m_collectingDataRun = false;
        handOverDataRun();
    } catch (...) {
        // Nothing collected outlives this list.
        m_collectingDataRun = false;
        m_dataRunLength = 0;
        throw;
    }
}

void TarvexBusConnector::receiveMessage(can_t const& frame)
{
    if (m_collectingDataRun && isForeignData(frame, m_ownNodeId.load())) {
        if (m_dataRunLength == MAX_DATA_RUN)
            handOverDataRun();
        m_dataRun[m_dataRunLength++] = frame;
        return;
    }
    // What was collected before this frame goes first.
    handOverDataRun();

    unsigned char const own = m_ownNodeId.load();
    unsigned char const node = frame.msg.aero.nodeId;
    unsigned int const id = frame.canId.id();

    try {
        if (id == SERVICE_REQUEST_ID) {
            // Skips requests for other nodes and this node's own requests coming back.
            if ((node == ALL_NODES || node == own) && frame.msg.aero.messageCode != own)
                processServiceRequests(frame);
        } else if (id == SERVICE_RESPONSE_ID) {
            if (node != own)
                processServiceResponses(frame);
        } else if (id >= FIRST_DATA_ID && id <= LAST_DATA_ID) {
            if (node == own)
                return; // this node's own data coming back
            noteSignOfLife(node, Clock::now());
            m_dataManager->incomingData(frame);
        } else {
            Log() << Log::Warn << std::string("Received ID ") << frame.canId.toString()
                  << std::string(", not a supported ID. See Zelk standards addendum document.")
                  << Log::endl;
        }
    } catch (WrongDataTypeError const&) {
        // The decoder logged why; only this frame is dropped.
    }
}

unsigned char TarvexBusConnector::ownNodeId() const
{
    return m_ownNodeId.load();
}

unsigned int TarvexBusConnector::sessionUuid() const
{
    return m_sessionUuid;
}

can_t TarvexBusConnector::nodeServiceRequest(unsigned char node, unsigned char service) const
{
    return writeNodeServiceRequest(node, service, AS_NODATA, canAS_Data_t::fromUnsignedInt(0),
                                   m_ownNodeId.load(), requestId);
}

void TarvexBusConnector::sendIDS(unsigned char node)
{
    send(nodeServiceRequest(node, IDS));
}

void TarvexBusConnector::sendSTS(unsigned char node)
{
    send(nodeServiceRequest(node, STS));
}

void TarvexBusConnector::sendMIS(unsigned char node)
{
    send(nodeServiceRequest(node, MIS));
}

void TarvexBusConnector::sendDRS(can_Id_t id, unsigned char messageCode)
{
    unsigned int const request = id.id() | (id.idWidth() == BIT29 ? WIDTH_FLAG : 0u);
    send(writeDRSNodeServiceRequest(ALL_NODES, request, messageCode, requestId));
}

void TarvexBusConnector::requestModule(unsigned char node, unsigned short module,
                                       unsigned short mode)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_moduleManager.requestMode(node, module, mode);
}

bool TarvexBusConnector::isModuleActive(unsigned char node, unsigned short module)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_moduleManager.isActive(node, module);
}

bool TarvexBusConnector::isClientActive(unsigned char node)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_clients.count(node) != 0;
}

void TarvexBusConnector::processServiceRequests(can_t const& frame)
{
    unsigned char const own = m_ownNodeId.load();
    unsigned char const sender = frame.msg.aero.messageCode;
    unsigned char const service = frame.msg.aero.serviceCode;

    switch (service) {
    case IDS: {
        if (own == NO_NODE_ID) {
            Log() << Log::Info
                  << std::string("IDS request can't be answered as long as Zelk didn't assign a node ID.")
                  << Log::endl;
            doHouseKeeping();
            return;
        }
        Log() << Log::Info << std::string("Got IDS from node ") << int(sender) << Log::endl;
        canAS_Data_t const identification{
            {HARDWARE_REVISION, m_minConfigRevision, ID_DISTRIBUTION, HEADER_TYPE}};
        send(writeNodeServiceResponse(own, IDS, AS_UCHAR4, identification, 0, responseId));

        if (resetClientTimer(sender)) {
            Log() << Log::Info << std::string("Node ") << int(sender)
                  << std::string(" is known, timeout counter reset.") << Log::endl;
        } else {
            askUnknownNode(sender);
        }
        return;
    }
    case STS:
        m_dataManager->handleSTS();
        Log() << Log::Info << std::string("STS triggered") << Log::endl;
        return;
    case MIS:
    case MCS: {
        if (!isClientActive(sender)) {
            // One text for both services.
            Log() << Log::Warn << std::string("Received MCS from unknown client.") << Log::endl;
            return;
        }
        if (service == MCS) {
            unsigned short const module = getFirstUnsignedShortsFromCan(frame);
            unsigned short const mode = getSecondUnsignedShortsFromCan(frame);
            m_dataManager->handleMCS(module, mode);
        } else {
            unsigned int const modules = m_dataManager->handleMIS();
            send(writeNodeServiceResponse(own, MIS, AS_ULONG, canAS_Data_t::fromUnsignedInt(modules),
                                          0, responseId));
        }
        return;
    }
    case DRS: {
        if (!resetClientTimer(sender)) {
            askUnknownNode(sender);
            return;
        }
        unsigned int const request = getUnsignedIntFromCan(frame);
        Log() << Log::Info << std::string("Will handle DRS ") << (request & ~WIDTH_FLAG) << Log::endl;
        m_dataManager->handleDRS(request);
        return;
    }
    case NCS: {
        if (own == SERVER_NODE_ID) {
            unsigned int const uuid = getUnsignedIntFromCan(frame);
            send(writeNCSResponse(uuid, getNewNodeId(uuid), responseId));
            return;
        }
        // Read whatever the data type says: only the number matters here.
        canAS_Data_t const& data = frame.msg.aero.data;
        std::uint32_t const uuid = (std::uint32_t{data.bytes[0]} << 24) | (std::uint32_t{data.bytes[1]} << 16) |
                                   (std::uint32_t{data.bytes[2]} << 8) | std::uint32_t{data.bytes[3]};
        if (uuid != m_sessionUuid)
            Log() << Log::Info << std::string("Someone asked for an NCS, I won't answer. Zelk must do this.")
                  << Log::endl;
        return;
    }
    default:
        Log() << Log::Warn << std::string("Unknown Node Service Request with service code ")
              << int(service) << Log::endl;
        return;
    }
}

void TarvexBusConnector::processServiceResponses(can_t const& frame)
{
    unsigned char const responder = frame.msg.aero.nodeId;
    unsigned char const service = frame.msg.aero.serviceCode;

    switch (service) {
    case IDS:
        handleIdentificationResponse(frame);
        return;
    case MIS: {
        unsigned int const modules = getUnsignedIntFromCan(frame);
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_moduleManager.setMode(responder, modules);
        return;
    }
    case NCS: {
        unsigned int const uuid = getUnsignedIntFromCan(frame);
        // A node given its id at construction asked for none, so no answer is
        // for it; otherwise a stray answer for uuid 0 would take even the
        // server's id away.
        if (m_sessionUuid == 0 || uuid != m_sessionUuid)
            return;
        unsigned char const assigned = frame.msg.aero.messageCode;
        {
            boost::lock_guard<boost::mutex> lock(m_mutex);
            m_ownNodeId.store(assigned);
        }
        sendIDS(ALL_NODES);
        m_dataManager->changeNodeId(assigned);
        return;
    }
    default:
        Log() << Log::Warn << std::string("Unknown Node Service Response with service code ")
              << int(service) << std::string(" from node ") << int(responder) << Log::endl;
        return;
    }
}

void TarvexBusConnector::handleIdentificationResponse(can_t const& frame)
{
    unsigned char const responder = frame.msg.aero.nodeId;
    unsigned char const own = m_ownNodeId.load();
    unsigned char const* payload = frame.msg.aero.data.bytes;
    unsigned char const hardwareRevision = payload[0];
    unsigned char const softwareRevision = payload[1];

    if (payload[2] != ID_DISTRIBUTION || payload[3] != HEADER_TYPE) {
        Log() << Log::Error << std::string("Node ") << int(responder)
              << std::string(" has an unacceptable id distribution or header type and was refused.")
              << Log::endl;
        return;
    }
    if (responder == NO_NODE_ID) {
        Log() << Log::Warn << std::string("An unconfigured node answered an IDS. This violates the protocol!")
              << Log::endl;
        return;
    }
    if (own == SERVER_NODE_ID && softwareRevision > m_minConfigRevision) {
        Log() << Log::Error << std::string("The client with node id ") << int(responder)
              << std::string(" requires a newer revision of the Zelk configuration. Upgrade your ")
              << std::string("Zelk to run this client.") << Log::endl;
        return;
    }
    if (responder == SERVER_NODE_ID && softwareRevision < m_minConfigRevision) {
        Log() << Log::Fail
              << std::string("This application requires Zelk with minimum config revision ")
              << int(m_minConfigRevision) << std::string(", but your Zelk has only ")
              << int(softwareRevision) << std::string(". You must update Zelk to run this application.")
              << Log::endl;
        return;
    }

    bool added = false;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        auto client = m_clients.find(responder);
        if (client != m_clients.end()) {
            restartTimer(client->second);
        } else {
            recordsChanging();
            m_clients.emplace(responder, ConnectedClient(responder, hardwareRevision, softwareRevision,
                                                         ID_DISTRIBUTION, HEADER_TYPE));
            added = true;
        }
    }
    if (!added)
        return;
    Log() << Log::Info << std::string("Node ") << int(responder) << std::string(" with hardware rev ")
          << int(hardwareRevision) << std::string(", software rev ") << int(softwareRevision)
          << std::string(" added to list of known clients.") << Log::endl;
    // Its answer tells which of its modules are active.
    send(writeMISNodeServiceRequest(responder, m_ownNodeId.load(), requestId));
}

bool TarvexBusConnector::resetClientTimer(unsigned char node)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    auto client = m_clients.find(node);
    if (client == m_clients.end()) {
        // Nothing to reset, and nothing will be until a record is added.
        m_lastReset[node].store(resetStamp(Clock::now(), m_recordGeneration.load(std::memory_order_relaxed)),
                                std::memory_order_relaxed);
        return false;
    }
    restartTimer(client->second);
    return true;
}

void TarvexBusConnector::restartTimer(ConnectedClient& client)
{
    client.resetTimer();
    m_lastReset[client.nodeId()].store(
        resetStamp(client.lastSeen(), m_recordGeneration.load(std::memory_order_relaxed)),
        std::memory_order_relaxed);
}

void TarvexBusConnector::recordsChanging()
{
    std::uint32_t next = m_recordGeneration.load(std::memory_order_relaxed) + 1;
    if (next == 0)
        next = 1; // 0 would match the stamps of nodes never reset
    m_recordGeneration.store(next, std::memory_order_relaxed);
}

inline bool TarvexBusConnector::isForeignData(can_t const& frame, unsigned char own)
{
    unsigned int const id = frame.canId.id();
    return id >= FIRST_DATA_ID && id <= LAST_DATA_ID && frame.msg.aero.nodeId != own;
}

void TarvexBusConnector::handOverDataRun()
{
    std::size_t const count = m_dataRunLength;
    if (count == 0)
        return;
    m_dataRunLength = 0;
    // One clock reading for the whole run: its signs of life count as noted then.
    std::time_t const now = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        noteSignOfLife(m_dataRun[i].msg.aero.nodeId, now);
    m_dataManager->incomingData(m_dataRun.data(), count);
}

inline void TarvexBusConnector::noteSignOfLife(unsigned char node, std::time_t now)
{
    // The reset noted last was made on this thread. If no record changed since (same
    // generation, read after `now` was) and `now` is what that reset wrote, the record
    // is as a reset at `now` would leave it: not poked, last seen then. A reset that
    // misses it reads the clock itself.
    std::uint32_t const generation = m_recordGeneration.load(std::memory_order_acquire);
    if (m_lastReset[node].load(std::memory_order_relaxed) != resetStamp(now, generation))
        resetClientTimer(node);
}

void TarvexBusConnector::askUnknownNode(unsigned char node)
{
    Log() << Log::Info << std::string("Node ") << int(node) << std::string(" is unknown, IDS sent.")
          << Log::endl;
    sendIDS(node);
}

unsigned char TarvexBusConnector::getNewNodeId(unsigned int uuid)
{
    unsigned char id = NO_NODE_ID;
    {
        // The counter first: it is held across a fork, and a thread that waits for it
        // must not keep this node's lock from the fork's handlers (housekeeping).
        NodeIdCounter& counter = nodeIdCounter();
        boost::lock_guard<boost::mutex> counterLock(counter.mutex);
        boost::lock_guard<boost::mutex> lock(m_mutex);
        auto known = m_nodeIdsByUuid.find(uuid);
        if (known != m_nodeIdsByUuid.end())
            return known->second; // asked again: same id

        // A node in the client table keeps its id, also one this server did not hand
        // out (it ran before): two nodes of one id would drop each other's values as
        // echoes. The own id (1) lies below the ids handed out.
        for (unsigned char next = counter.last; next < LAST_ASSIGNABLE_NODE_ID;) {
            if (m_clients.count(++next) == 0) {
                id = counter.last = next;
                m_nodeIdsByUuid.emplace(uuid, id);
                break;
            }
        }
    }
    // Outside both locks, as every line is logged.
    if (id == NO_NODE_ID)
        Log() << Log::Fail << std::string("More than 253 nodes attached, this is not going to work!") << Log::endl;
    return id;
}

void TarvexBusConnector::resetNodeIdCounterForTesting()
{
    NodeIdCounter& counter = nodeIdCounter();
    boost::lock_guard<boost::mutex> lock(counter.mutex);
    counter.last = FIRST_NODE_ID_COUNTER;
}

void TarvexBusConnector::doHouseKeeping()
{
    doHouseKeeping(Clock::now());
}

void TarvexBusConnector::doHouseKeeping(std::time_t now)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);

    for (auto client = m_clients.begin(); client != m_clients.end();) {
        if (!client->second.hasTimedOut(now)) {
            ++client;
        } else if (client->second.wasPoked()) {
            unsigned char const node = client->first;
            // Lost the server that gave this node its id: ask again.
            if (node == SERVER_NODE_ID && m_sessionUuid != 0)
                m_ownNodeId.store(NO_NODE_ID);
            m_moduleManager.removeNode(node);
            client = m_clients.erase(client);
        } else {
            sendIDS(client->first);
            recordsChanging();
            client->second.poke(now);
            ++client;
        }
    }

    unsigned char const own = m_ownNodeId.load();
    std::vector<can_t> const commands = m_moduleManager.generateCommands(own);

    long const elapsed = static_cast<long>(now - m_lastHouseKeeping);
    if (elapsed <= HOUSEKEEPING_PERIOD && commands.empty())
        return;

    if (own == NO_NODE_ID)
        send(writeNCSNodeServiceRequest(m_sessionUuid, requestId));
    send(writeMISNodeServiceRequest(ALL_NODES, own, requestId));
    send(commands);
    // Read anew: the next step counts from the end of this one's sends.
    m_lastHouseKeeping = Clock::now();
}

} // namespace Zelk
