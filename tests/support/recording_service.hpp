// An HTTP service on 127.0.0.1 that records every request as received and
// answers what the running test scripted.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace talvirune::support {

struct FilePart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    // Path and query exactly as sent, percent-encoding included.
    std::string target;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::vector<FilePart> files;
    // The client's end of the connection: one port, one connection.
    int client_port = 0;

    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

struct ScriptedReply {
    ScriptedReply(int status_code = 200, std::string body_text = {}, std::string type = "application/json",
                  std::string location_url = {})
        : status(status_code),
          body(std::move(body_text)),
          content_type(std::move(type)),
          location(std::move(location_url)) {}

    int status;
    std::string body;
    std::string content_type;
    // Sent as the Location header when not empty.
    std::string location;
};

class RecordingService {
public:
    using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

    // The service shared by the whole test program, started on first use.
    static RecordingService& shared();

    RecordingService();
    ~RecordingService();

    std::string origin() const;
    int port() const { return port_; }
    // Forgets the requests and answers every later one with `reply`.
    void reset(ScriptedReply reply = {});
    // Forgets the requests and answers every later one with `responder`.
    void respond(Responder responder);
    std::vector<RecordedRequest> requests() const;
    // The only request received; fails the test if there were more or none.
    RecordedRequest only_request() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    // Set once every thread of the server's pool runs.
    std::atomic<bool> pool_started_{false};
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace talvirune::support
