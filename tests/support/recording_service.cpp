#include "recording_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>

namespace talvirune::support {
namespace {

// The library's pool of threads, whole once made: each thread has run a
// first task and waits for the next. A test that forks once the service
// started must not copy a lock that a thread still starting holds.
class StartedPool final : public httplib::TaskQueue {
public:
    StartedPool(std::size_t threads, std::atomic<bool>& started)
        : arrived_(static_cast<std::ptrdiff_t>(threads)), pool_(threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            // Small enough for the function's own room: nothing is freed after.
            pool_.enqueue([this] { arrived_.arrive_and_wait(); });
        }
        arrived_.wait();
        started = true;
    }

    void enqueue(std::function<void()> task) override { pool_.enqueue(std::move(task)); }
    void shutdown() override { pool_.shutdown(); }

private:
    std::latch arrived_;
    httplib::ThreadPool pool_;
};

}  // namespace

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // HTTP header names do not depend on case, while the map's keys do, hence the scan instead
        // of a lookup.
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            // The first match in the map's order wins. An absent header reads like an empty one;
            // has_header tells them apart.
            return value;
        }
    }
    return {};
}

RecordingService& RecordingService::shared() {
    static RecordingService service;
    return service;
}

RecordingService::RecordingService() : server_(std::make_unique<httplib::Server>()) {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.target, {}, request.body, {}, request.remote_port};
        for (const auto& [name, value] : request.headers) {
            recorded.headers.emplace(name, value);
        }
        for (const auto& [field, file] : request.files) {
            recorded.files.push_back({file.name, file.filename, file.content_type, file.content});
        }
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(recorded);
            responder = responder_;
        }
        const ScriptedReply reply = responder ? responder(recorded) : ScriptedReply{};
        response.status = reply.status;
        if (!reply.location.empty()) {
            response.set_header("Location", reply.location);
        }
        if (!reply.body.empty()) {
            response.set_content(reply.body, reply.content_type.c_str());
        }
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Put(".*", handle);
    server_->new_task_queue = [this] { return new StartedPool(CPPHTTPLIB_THREAD_POOL_COUNT, pool_started_); };
    // The socket listens once bound: connections wait for the thread's accept loop.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is ignored until the accept loop runs, which would hang the join.
    while (!server_->is_running() || !pool_started_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RecordingService::~RecordingService() {
    server_->stop();
    thread_.join();
}

std::string RecordingService::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void RecordingService::reset(ScriptedReply reply) {
    respond([reply](const RecordedRequest&) { return reply; });
}

void RecordingService::respond(Responder responder) {
    // The handler records and fetches under this same lock, so each request in the new record is
    // answered by the new responder.
    std::lock_guard lock(mutex_);
    requests_.clear();
    responder_ = std::move(responder);
}

std::vector<RecordedRequest> RecordingService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RecordedRequest RecordingService::only_request() const {
    const auto all = requests();
    // A failed EXPECT does not stop the test, so the empty record needs a value to return.
    EXPECT_EQ(all.size(), 1U);
    return all.empty() ? RecordedRequest{} : all.front();
}

}  // namespace talvirune::support
