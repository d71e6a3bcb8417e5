// Serving a stream: the threads that run the calls, the bound on calls
// running and waiting, progress told, the lines of the input gathered and
// handed whole to the dispatcher, and every line written whole.
#include "mcp_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "fd_io.hpp"
#include "mcp_wire.hpp"
#include "messages.hpp"
#include "unique_fd.hpp"

namespace talvirune::mcp {
namespace {

// How often an upload's progress is told at most; its end is always told.
constexpr std::chrono::milliseconds kProgressEvery{250};

// The notification of `sent` bytes of `total` under the token `token`, JSON text.
std::string progress_line(const std::string& token, std::uint64_t sent, std::uint64_t total) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" +
           std::to_string(sent) + R"(,"progressToken":)" + token + R"(,"total":)" + std::to_string(total) +
           "}}";
}

// Why a line being gathered is dropped, when it is: it is answered as a
// whole all the same, once its line feed comes.
enum class Dropped : std::uint8_t { No, TooLong, OutOfMemory };

// The calls of one stream: a few threads run them while the reading thread
// goes on answering, and every line, whoever writes it, goes out whole.
class ThreadedStream final : public Stream {
public:
    ThreadedStream(Dispatcher& dispatcher, int output) : dispatcher_(dispatcher), output_(output) {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
            woken_ = UniqueFd(ends[0]);
            wake_ = UniqueFd(ends[1]);
        }
    }

    ThreadedStream(const ThreadedStream&) = delete;
    ThreadedStream& operator=(const ThreadedStream&) = delete;

    // Lets the calls that remain end, then the threads.
    ~ThreadedStream() override {
        finish();
        {
            const std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
        }
        job_ready_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    void send(std::string line) override { static_cast<void>(write_line(std::move(line))); }

    // One bound for every call, alone or in a batch: those running and
    // those waiting are all in `running_`.
    Started start(Call call, std::shared_ptr<BatchReplies> batch) override {
        Job job{std::move(call), std::make_shared<Running>(), std::move(batch), 0};
        {
            const std::lock_guard lock(jobs_mutex_);
            if (running_.count(job.call.id) != 0) {
                return Started::IdInUse;
            }
            if (running_.size() >= kCallsAtOnce + kCallsWaiting) {
                return Started::Full;
            }
            running_.emplace(job.call.id, job.running);
        }
        if (job.batch) {
            job.place = job.batch->keep_place();
        }
        enqueue(std::move(job));
        return Started::Yes;
    }

    void cancel(const std::string& id) override {
        std::optional<Job> left;
        {
            const std::lock_guard lock(jobs_mutex_);
            const auto found = running_.find(id);
            if (found == running_.end()) {
                return;
            }
            found->second->cancelled = true;
            const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                              [&](const Job& job) { return job.running == found->second; });
            if (waiting != waiting_.end()) {
                left = std::move(*waiting);
                waiting_.erase(waiting);
                running_.erase(found);
                notify_if_idle();
            }
        }
        if (left) {
            answer(*left, std::nullopt);
        }
    }

    // Writes `line` and a line feed whole; false once the output failed,
    // for this line or an earlier one.
    bool write_line(std::string line) {
        line.push_back('\n');
        const std::lock_guard lock(write_mutex_);
        if (lost_ != 0) {
            return false;
        }
        if (!write_all(output_, line)) {
            lose_output(errno);
            return false;
        }
        return true;
    }

    // The fixed reply of a server out of memory, written as it stands:
    // nothing left to allocate.
    void write_out_of_memory() {
        const std::lock_guard lock(write_mutex_);
        if (lost_ != 0) {
            return;
        }
        if (!write_all(output_, R"({"error":{"code":-32603,"message":")") ||
            !write_all(output_, texts::kOutOfMemory) ||
            !write_all(output_, "\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n")) {
            lose_output(errno);
        }
    }

    // Waits until every call started is done and answered.
    void finish() {
        std::unique_lock lock(jobs_mutex_);
        idle_.wait(lock, [this] { return waiting_.empty() && busy_ == 0; });
    }

    // The error number of the write that lost the output, or 0.
    int lost() const { return lost_; }

    // What ends a wait for input.
    enum class Woken : std::uint8_t { Input, Due, Stop };
    // Waits until `input` has something to read, or until `due` when given:
    // `Stop` when the output is lost meanwhile, or waiting fails.
    Woken wait_for_input(int input, std::optional<std::chrono::steady_clock::time_point> due) const {
        if (lost_ != 0) {
            return Woken::Stop;
        }
        std::array<pollfd, 2> watched{{{input, POLLIN, 0}, {woken_.get(), POLLIN, 0}}};
        switch (wait_until_ready(std::span(watched).first(woken_.get() < 0 ? 1 : 2),
                                 due.value_or(FdClock::time_point::max()))) {
        case Readiness::Ready:
            return watched[1].revents == 0 ? Woken::Input : Woken::Stop;
        case Readiness::Due:
            return Woken::Due;
        case Readiness::Failed:
            break;
        }
        return Woken::Stop;
    }

private:
    struct Running {
        std::atomic<bool> cancelled{false};
    };
    // A call to run, its state, and the batch it belongs to with its place
    // there, if any.
    struct Job {
        Call call;
        std::shared_ptr<Running> running;
        std::shared_ptr<BatchReplies> batch;
        std::size_t place = 0;
    };

    // Queues `job`, which `start` let in: the reading thread never waits.
    // Threads are made as calls need them, so that a session of pings costs
    // none; without any, or without room to queue it, the job runs at once.
    void enqueue(Job job) {
        add_worker_if_all_busy();
        if (!workers_.empty()) {
            try {
                {
                    const std::lock_guard lock(jobs_mutex_);
                    waiting_.push_back(std::move(job));
                }
                job_ready_.notify_one();
                return;
            } catch (const std::bad_alloc&) {
                // The job is left whole: it runs here.
            }
        }
        {
            const std::lock_guard lock(jobs_mutex_);
            ++busy_;
        }
        run(job);
        done();
    }

    void add_worker_if_all_busy() {
        {
            const std::lock_guard lock(jobs_mutex_);
            if (workers_.size() >= kCallsAtOnce || busy_ + waiting_.size() < workers_.size()) {
                return;
            }
        }
        try {
            std::thread worker([this] { work(); });
            const std::lock_guard lock(jobs_mutex_);
            workers_.push_back(std::move(worker));
        } catch (const std::system_error&) {
            // No room for one more: the threads there are take the job in turn.
        }
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobs_mutex_);
                job_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (waiting_.empty()) {
                    return;
                }
                job = std::move(waiting_.front());
                waiting_.pop_front();
                ++busy_;
            }
            run(job);
            done();
        }
    }

    void done() {
        const std::lock_guard lock(jobs_mutex_);
        --busy_;
        notify_if_idle();
    }

    // Called with the jobs' lock held.
    void notify_if_idle() {
        if (waiting_.empty() && busy_ == 0) {
            idle_.notify_all();
        }
    }

    // Runs `job` unless it was cancelled first, and answers it unless it was
    // cancelled meanwhile.
    void run(Job& job) {
        const auto stopped = [this, running = job.running] { return lost_ != 0 || running->cancelled; };
        std::optional<std::string> reply;
        bool out_of_memory = false;
        try {
            if (!stopped()) {
                TransferWatch watch{stopped, {}};
                if (!job.call.progress_token.empty()) {
                    watch.sent = progress_teller(job.call.progress_token);
                }
                reply = dispatcher_.answer_call(job.call, &watch);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        {
            const std::lock_guard lock(jobs_mutex_);
            running_.erase(job.call.id);
        }
        if (stopped()) {
            reply.reset();
        } else if (out_of_memory) {
            write_out_of_memory();
        }
        answer(job, std::move(reply));
    }

    // Writes `reply`, the one to `job`'s call or nothing, as a line of its
    // own or in its batch's reply once that is whole.
    void answer(Job& job, std::optional<std::string> reply) {
        try {
            if (job.batch) {
                reply = job.batch->fill(job.place, std::move(reply));
            }
            if (reply) {
                static_cast<void>(write_line(std::move(*reply)));
            }
        } catch (const std::bad_alloc&) {
            write_out_of_memory();
        }
    }

    // Tells the progress of an upload under `token`: each value past the
    // last one told (an upload a redirect repeats starts again from 0), at
    // most every `kProgressEvery`, and its end.
    std::function<void(std::uint64_t, std::uint64_t)> progress_teller(std::string token) {
        return [this, token = std::move(token), told = std::chrono::steady_clock::time_point(),
                last = std::uint64_t{0}](std::uint64_t sent, std::uint64_t total) mutable {
            const auto now = std::chrono::steady_clock::now();
            if (sent <= last || (sent < total && now - told < kProgressEvery)) {
                return;
            }
            told = now;
            last = sent;
            static_cast<void>(write_line(progress_line(token, sent, total)));
        };
    }

    // Called with the write lock held. The calls running stop, and the
    // reading thread wakes to end.
    void lose_output(int error) {
        lost_ = error != 0 ? error : EIO;
        {
            const std::lock_guard lock(jobs_mutex_);
            for (auto& [id, running] : running_) {
                running->cancelled = true;
            }
        }
        if (wake_.get() >= 0) {
            static_cast<void>(::write(wake_.get(), "x", 1));
        }
    }

    Dispatcher& dispatcher_;
    const int output_;
    std::mutex write_mutex_;
    std::atomic<int> lost_{0};
    // A byte in this pipe wakes the reading thread when the output is lost.
    UniqueFd woken_;
    UniqueFd wake_;

    std::mutex jobs_mutex_;
    std::condition_variable job_ready_;
    std::condition_variable idle_;
    std::deque<Job> waiting_;
    // The calls started and not yet done, waiting or running, by id.
    std::map<std::string, std::shared_ptr<Running>> running_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Gathers the lines of the input and hands each whole to the server.
class LineReader {
public:
    LineReader(Dispatcher& dispatcher, ThreadedStream& stream) : dispatcher_(dispatcher), stream_(stream) {}

    // Takes `bytes`, answering each line they end; false once the output
    // is lost.
    bool take(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            gather(bytes.substr(0, end));
            if (end == std::string_view::npos) {
                break;
            }
            bytes.remove_prefix(end + 1);
            answer_line();
            if (stream_.lost() != 0) {
                return false;
            }
        }
        return true;
    }

    // Answers a last line that had no line feed.
    void end() {
        if (!line_.empty() || dropped_ != Dropped::No) {
            answer_line();
        }
    }

private:
    void gather(std::string_view piece) {
        if (dropped_ == Dropped::No && line_.size() + piece.size() > kMaxLineBytes) {
            // Kept no further, but followed to its end for the id it is
            // answered with: hosts write it last.
            dropped_ = Dropped::TooLong;
            long_line_.take(line_);
        }
        if (dropped_ == Dropped::TooLong) {
            long_line_.take(piece);
        } else if (dropped_ == Dropped::No) {
            try {
                line_.append(piece);
            } catch (const std::bad_alloc&) {
                dropped_ = Dropped::OutOfMemory;
            }
        }
        if (dropped_ != Dropped::No) {
            line_.clear();
            line_.shrink_to_fit();
        }
    }

    void answer_line() {
        if (dropped_ == Dropped::OutOfMemory) {
            stream_.write_out_of_memory();
        } else {
            try {
                auto answer = dropped_ == Dropped::TooLong ? too_long_reply(long_line_.id())
                                                           : dispatcher_.reply(line_, stream_);
                if (answer) {
                    static_cast<void>(stream_.write_line(std::move(*answer)));
                }
            } catch (const std::bad_alloc&) {
                stream_.write_out_of_memory();
            }
        }
        line_.clear();
        line_.shrink_to_fit();
        dropped_ = Dropped::No;
        long_line_ = LongLine();
    }

    Dispatcher& dispatcher_;
    ThreadedStream& stream_;
    std::string line_;
    Dropped dropped_ = Dropped::No;
    LongLine long_line_;
};

}  // namespace

int serve(Dispatcher& dispatcher, int input, std::FILE* output) {
    // What the stream held before is written ahead of the replies.
    if (std::fflush(output) != 0) {
        return errno;
    }
    ThreadedStream stream(dispatcher, ::fileno(output));
    LineReader reader(dispatcher, stream);
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    std::array<char, kChunk> chunk{};
    for (;;) {
        // Replies held back for the client's roots are written when due,
        // whether or not a line comes meanwhile.
        const auto woken = stream.wait_for_input(input, dispatcher.held_replies_due());
        if (woken == ThreadedStream::Woken::Stop) {
            break;
        }
        if (woken == ThreadedStream::Woken::Input) {
            const auto count = read_some(input, chunk.data(), chunk.size());
            if (count <= 0 || !reader.take(std::string_view(chunk.data(), static_cast<std::size_t>(count)))) {
                break;
            }
        }
        dispatcher.write_due_replies(stream);
    }
    if (stream.lost() == 0) {
        reader.end();
    }
    dispatcher.input_ended(stream);
    stream.finish();
    return stream.lost();
}

}  // namespace talvirune::mcp
