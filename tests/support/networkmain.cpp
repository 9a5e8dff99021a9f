// main() of every test binary that opens sockets: the process first moves into a
// network namespace of its own and refuses to run anywhere else.
#include "tests/support/privatenetwork.h"

#include <gtest/gtest.h>
#include <iostream>

int main(int argc, char** argv)
{
    std::string why;
    if (!Zelk::Test::enterPrivateNetwork(argc, argv, why)) {
        std::cerr << "No private network namespace: " << why << std::endl;
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
