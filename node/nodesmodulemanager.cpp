/*
 * Tracks, per node, a 32-bit mask of the modules wanted there and the mask that node last
 * reported, and turns their difference into node-service requests. requestMode and setMode fill
 * the two maps independently; generateCommands walks the wanted map in node order and compares
 * each mask bit by bit with the report.
 */
#include "node/nodesmodulemanager.h"

namespace Zelk {

namespace {

unsigned short const modeOn = 1;
unsigned short const modeOff = 0;
// Modules 0 to 31 have a bit in a 32-bit mask.
unsigned short const maskModules = 32;

// The mask bit of a module; 0 for modules without a bit.
unsigned int moduleBit(unsigned short module)
{
    return static_cast<unsigned int>(ipow(2, module));
}

} // namespace

NodesModuleManager::NodesModuleManager() = default;

NodesModuleManager::~NodesModuleManager() = default;

void NodesModuleManager::requestMode(unsigned char node, unsigned short module, unsigned short mode)
{
    unsigned int const bit = moduleBit(module);
    // operator[] inserts a zero mask for a node not seen before, so even a module without a bit
    // creates the node's entry.
    unsigned int& wanted = m_requestedModes[node];
    if (mode != modeOff)
        wanted |= bit;
    else
        wanted &= ~bit;
}

void NodesModuleManager::setMode(unsigned char node, unsigned int mask)
{
    m_reportedModes[node] = mask;
}

bool NodesModuleManager::isActive(unsigned char node, unsigned short module)
{
    // operator[] inserts mask 0 for a node without a report, so from then on generateCommands
    // compares that node's wanted mask against 0.
    return (m_reportedModes[node] & moduleBit(module)) != 0;
}

void NodesModuleManager::removeNode(unsigned char node)
{
    // Without a report the node is skipped by generateCommands until setMode stores a new one.
    m_reportedModes.erase(node);
}

std::vector<can_t> NodesModuleManager::generateCommands(unsigned char ownNodeId)
{
    // Module-configuration commands go out as node-service requests.
    can_Id_t const requestId(SERVICE_REQUEST_ID, BIT11);
    std::vector<can_t> commands;
    for (auto const& [node, wanted] : m_requestedModes) {
        auto const reported = m_reportedModes.find(node);
        if (reported == m_reportedModes.end())
            continue; // nothing to compare with until the node reports
        unsigned int const have = reported->second;
        for (unsigned short module = 0; module < maskModules; ++module) {
            unsigned int const bit = moduleBit(module);
            // Example: wanted 0b101 and reported 0b011 give an on-command for module 2 and an
            // off-command for module 1; module 0 matches and sends nothing.
            if ((wanted & bit) && !(have & bit))
                commands.push_back(writeMCSNodeServiceRequest(node, module, modeOn, ownNodeId, requestId));
            else if ((have & bit) && !(wanted & bit))
                commands.push_back(writeMCSNodeServiceRequest(node, module, modeOff, ownNodeId, requestId));
        }
    }
    return commands;
}

} // namespace Zelk
