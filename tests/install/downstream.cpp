// Two nodes of one process, the server (node 1) and node 2, on the multicast transport:
// the server publishes a radio frequency, node 2 subscribes to it. Exits 0 once node 2
// has received it, 1 after a few seconds without. Runs in a private network namespace
// (tests/install/check).

#include <chrono>
#include <iostream>
#include <thread>

#include <boost/function.hpp>
#include <codec/identifierconstants.h>
#include <node/receiver.h>

namespace {

using Frequency = Zelk::Ids::COM1_FREQ_KHZ;

constexpr unsigned char REVISION = 1;
constexpr unsigned char SERVER = 1;
constexpr unsigned char NODE = 2;
constexpr int FREQUENCY_KHZ = 118250;
constexpr int ATTEMPTS = 100;
constexpr auto ATTEMPT_PERIOD = std::chrono::milliseconds(50);

} // namespace

int main()
{
    Zelk::Receiver server(REVISION, SERVER);
    Zelk::Receiver node(REVISION, NODE);
    // Sending takes a registration on the sending node too.
    server.requestData(Frequency::Id(), boost::function<void (int)>());
    int received = 0;
    node.requestData(Frequency::Id(), &received);

    for (int attempt = 0; attempt < ATTEMPTS && received != FREQUENCY_KHZ; ++attempt) {
        server.sendData(Frequency::Id(), FREQUENCY_KHZ);
        std::this_thread::sleep_for(ATTEMPT_PERIOD);
        server.run(true);
        node.run(true);
    }
    if (received != FREQUENCY_KHZ) {
        std::cerr << "node 2 did not receive the server's value (has " << received << ")\n";
        return 1;
    }
    std::cout << "node 2 received " << received << " kHz from the server\n";
    return 0;
}
