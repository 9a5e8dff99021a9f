#pragma once

#include "codec/tarvexfunctions.h"

#include <map>
#include <vector>

namespace Zelk {

/**
 * The module states of the other nodes: for each node, the mask of modules this
 * node wants active there and the mask that node last reported (bit k = module k,
 * modules 0 to 31; higher module numbers have no bit). Turns the difference into
 * module-configuration commands. No lock of its own; its owner serialises access.
 */
class NodesModuleManager
{
public:
    NodesModuleManager();
    ~NodesModuleManager();

    /// Wants `module` of `node` on (`mode` not 0) or off (`mode` 0). A module of 32 or
    /// more only creates the node's entry.
    void requestMode(unsigned char node, unsigned short module, unsigned short mode);

    /// Stores `mask` as the latest report of `node`.
    void setMode(unsigned char node, unsigned int mask);

    /// Whether the latest report of `node` has `module` active. A node without a report
    /// then counts as reported with mask 0.
    bool isActive(unsigned char node, unsigned short module);

    /// Forgets the report of `node`; what is wanted there stays.
    void removeNode(unsigned char node);

    /// The module-configuration requests (sent with `ownNodeId` as message code) that
    /// bring every node that was both requested and reported to its wanted mask:
    /// ordered by node, then by module; at most one per node and module.
    std::vector<can_t> generateCommands(unsigned char ownNodeId);

private:
    std::map<unsigned char, unsigned int> m_requestedModes; // node id -> wanted mask
    std::map<unsigned char, unsigned int> m_reportedModes;  // node id -> reported mask
};

} // namespace Zelk
