// What the tests of the client and of its pool make: a client of an
// origin, a pool, and a bounded wait for what another thread does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api.hpp"
#include "pool.hpp"

namespace talvirune::support {

inline Client make_client(const std::string& origin, ClientSetup setup = {},
                          std::chrono::milliseconds time_limit = std::chrono::seconds(10)) {
    auto client = Client::create(origin, time_limit, std::move(setup));
    EXPECT_TRUE(client);
    return std::move(*client);
}

inline std::shared_ptr<ConnectionPool> make_pool() {
    auto pool = ConnectionPool::create();
    EXPECT_TRUE(pool);
    return pool ? std::move(*pool) : nullptr;
}

// Waits up to five seconds for `done`.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace talvirune::support
