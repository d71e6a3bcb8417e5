#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // The client honours proxy variables; the tests talk to loopback directly.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
