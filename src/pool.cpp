// libcurl's global set-up, the easy handles kept with the sockets of their
// connections, the pool that lends them and shares name lookups and TLS
// sessions, and the lease of a handle for one request.
#include "pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace talvirune {
namespace {

// Easy handles a pool keeps between requests, each with its connections:
// as many as the requests that ran at once, up to this.
constexpr size_t kMaxIdleHandles = 8;
// Sockets of one handle open at once: its kept connections (libcurl keeps
// five), the one a request opens beside them, and the attempts of a
// connection under way.
constexpr size_t kMaxSockets = 16;
// Unsent bytes the kernel holds for a connection; the rest of a body waits
// in libcurl's buffer, so that a cancelled upload leaves little behind to
// send. Unlike a small send buffer, it does not bound the bytes in flight.
constexpr int kUnsentBytes = 128 * 1024;

// One lock for each kind of data a share holds, the share handle's own
// bookkeeping included (libcurl takes CURL_LOCK_DATA_SHARE to attach and
// detach an easy handle).
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lock_shared(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* locks) {
    (*static_cast<ShareLocks*>(locks))[static_cast<size_t>(data)].lock();
}

void unlock_shared(CURL* /*easy*/, curl_lock_data data, void* locks) {
    (*static_cast<ShareLocks*>(locks))[static_cast<size_t>(data)].unlock();
}

}  // namespace

void init_curl_once() {
    static const CURLcode code = [] {
        // The TLS layer would append every session's secrets, enough to read
        // the token and the password from a capture, to the file this names.
        ::unsetenv("SSLKEYLOGFILE");
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    (void)code;
}

// The sockets that libcurl opened for one easy handle and has not closed,
// each known by its inode too: should libcurl close one without calling
// back, its number, given to another file since, is not taken for it.
class KeptHandle::Sockets {
public:
    // libcurl's socket option callback: records each socket it opens.
    static int record_socket(void* sockets, curl_socket_t fd, curlsocktype /*purpose*/) {
        // A kernel that does not know it queues more, and a cancel is seen
        // later: the reset still drops what is queued.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
        return static_cast<Sockets*>(sockets)->add(fd) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
    }

    // libcurl's close callback. A cancelled transfer's socket is reset,
    // which drops what the kernel still holds for it: a normal close would
    // send it all.
    static int close_socket(void* sockets, curl_socket_t fd) {
        auto* record = static_cast<Sockets*>(sockets);
        record->remove(fd);
        if (record->close_abortively) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return ::close(fd);
    }

    bool any_readable() const {
        std::array<pollfd, kMaxSockets> watched{};
        nfds_t count = 0;
        for (const Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.names_its_socket()) {
                watched[count++] = pollfd{entry.fd, POLLIN | POLLRDHUP, 0};
            }
        }
        return count > 0 && ::poll(watched.data(), count, 0) != 0;
    }

    bool close_abortively = false;

private:
    struct Entry {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;

        bool names_its_socket() const {
            struct stat status {};
            return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
        }
    };

    // False when there is no room left to record `fd`.
    bool add(int fd) {
        Entry* free = nullptr;
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && !entry.names_its_socket()) {
                entry.fd = -1;
            }
            if (entry.fd < 0 && free == nullptr) {
                free = &entry;
            }
        }
        struct stat status {};
        if (free == nullptr || ::fstat(fd, &status) != 0) {
            return false;
        }
        *free = Entry{fd, status.st_dev, status.st_ino};
        return true;
    }

    void remove(int fd) {
        for (Entry& entry : entries_) {
            if (entry.fd == fd) {
                entry.fd = -1;
            }
        }
    }

    std::array<Entry, kMaxSockets> entries_{};
};

Result<std::unique_ptr<KeptHandle>> KeptHandle::create() {
    CurlOwned<CURL, curl_easy_cleanup> easy(curl_easy_init());
    if (!easy) {
        return CliError::message(curl_easy_strerror(CURLE_FAILED_INIT));
    }
    return std::unique_ptr<KeptHandle>(new KeptHandle(std::make_unique<Sockets>(), std::move(easy)));
}

KeptHandle::KeptHandle(std::unique_ptr<Sockets> sockets, CurlOwned<CURL, curl_easy_cleanup> easy)
    : sockets_(std::move(sockets)), easy_(std::move(easy)) {}

KeptHandle::~KeptHandle() = default;

void KeptHandle::record_sockets() {
    curl_easy_setopt(easy_.get(), CURLOPT_SOCKOPTFUNCTION, Sockets::record_socket);
    curl_easy_setopt(easy_.get(), CURLOPT_SOCKOPTDATA, sockets_.get());
    curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETFUNCTION, Sockets::close_socket);
    curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETDATA, sockets_.get());
}

bool KeptHandle::any_readable() const {
    return sockets_->any_readable();
}

void KeptHandle::close_abortively(bool abortively) {
    sockets_->close_abortively = abortively;
}

// libcurl does not support one connection cache shared by transfers that
// run at once on several threads (a known bug of 7.88: its connections are
// touched outside the share's locks). So the share holds only the name
// lookups and TLS sessions, and the connections stay with the easy
// handles, which the pool lends to one request at a time. Members are
// destroyed in reverse order: the idle handles detach from `handle` first,
// and both take `locks`.
struct ConnectionPool::Share {
    ShareLocks locks;
    CurlOwned<CURLSH, curl_share_cleanup> handle;
    std::mutex idle_lock;
    std::vector<std::unique_ptr<KeptHandle>> idle;

    // An idle handle whose connections have nothing to read, or a new one.
    // A handle with a connection that has something is dropped, and its
    // connections closed: what one holds would be read as the reply to the
    // next request.
    Result<std::unique_ptr<KeptHandle>> lend() {
        for (std::unique_ptr<KeptHandle> kept = take_idle(); kept; kept = take_idle()) {
            if (!kept->any_readable()) {
                return kept;
            }
        }
        return KeptHandle::create();
    }

    // Keeps `kept` for a later request, unless enough are kept. Allocates
    // nothing: `idle` has its room from the start.
    void take_back(std::unique_ptr<KeptHandle> kept) noexcept {
        const std::lock_guard lock(idle_lock);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(std::move(kept));
        }
    }

private:
    std::unique_ptr<KeptHandle> take_idle() {
        const std::lock_guard lock(idle_lock);
        if (idle.empty()) {
            return nullptr;
        }
        std::unique_ptr<KeptHandle> kept = std::move(idle.back());
        idle.pop_back();
        return kept;
    }
};

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create() {
    // Before any thread of the caller's starts: the global set-up and the
    // environment it changes are not thread-safe.
    init_curl_once();
    auto share = std::make_unique<Share>();
    share->idle.reserve(kMaxIdleHandles);
    share->handle.reset(curl_share_init());
    if (!share->handle) {
        return CliError::message(curl_share_strerror(CURLSHE_NOMEM));
    }
    CURLSH* handle = share->handle.get();
    for (const CURLSHcode code : {curl_share_setopt(handle, CURLSHOPT_USERDATA, &share->locks),
                                  curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock_shared),
                                  curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock_shared),
                                  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                                  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
        if (code != CURLSHE_OK) {
            return CliError::message(curl_share_strerror(code));
        }
    }
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(share)));
}

ConnectionPool::ConnectionPool(std::unique_ptr<Share> share) : share_(std::move(share)) {}
ConnectionPool::~ConnectionPool() = default;

Result<Lease> Lease::of(std::unique_ptr<KeptHandle>* own, ConnectionPool* pool) {
    if (pool == nullptr) {
        return Lease(own, nullptr, nullptr);
    }
    TRY_ASSIGN(std::unique_ptr<KeptHandle> lent, pool->share_->lend());
    return Lease(nullptr, pool->share_.get(), std::move(lent));
}

Lease::Lease(std::unique_ptr<KeptHandle>* own, ConnectionPool::Share* pool, std::unique_ptr<KeptHandle> lent)
    : own_(own), pool_(pool), lent_(std::move(lent)) {}

Lease::Lease(Lease&& other) noexcept
    : own_(other.own_), pool_(std::exchange(other.pool_, nullptr)), lent_(std::move(other.lent_)) {}

Lease::~Lease() {
    if (pool_ != nullptr) {
        pool_->take_back(std::move(lent_));
    }
}

Result<KeptHandle*> Lease::next() {
    std::unique_ptr<KeptHandle>& held = pool_ != nullptr ? lent_ : *own_;
    if (held->any_readable()) {
        TRY_ASSIGN(held, KeptHandle::create());
    }
    return held.get();
}

void Lease::share_with(CURL* easy) const {
    if (pool_ != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, pool_->handle.get());
    }
}

}  // namespace talvirune
