// libcurl's handles and who holds them: the one template that frees what
// libcurl makes, the easy handle kept with its connections, the pool of
// connections a server's calls share, and the lease of a handle for one
// request.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "lib.hpp"

namespace talvirune {

// Frees what libcurl made, with `Free`.
template <auto Free>
struct CurlFree {
    void operator()(auto* made) const { Free(made); }
};
// What libcurl made, with its one owner.
template <typename T, auto Free>
using CurlOwned = std::unique_ptr<T, CurlFree<Free>>;

// libcurl's global set-up, done once. It is not thread-safe: before the
// threads that use libcurl start.
void init_curl_once();

// An easy handle, with the connections it keeps between requests and the
// sockets of its connections.
class KeptHandle {
public:
    static Result<std::unique_ptr<KeptHandle>> create();

    KeptHandle(const KeptHandle&) = delete;
    KeptHandle& operator=(const KeptHandle&) = delete;
    ~KeptHandle();

    CURL* easy() const { return easy_.get(); }
    // Has libcurl record the sockets it opens and closes for the handle:
    // set again after each reset of the handle.
    void record_sockets();
    // Whether a connection has anything to read while no request is under
    // way on it (a reply nobody asked for, a late one, a close or a reset).
    bool any_readable() const;
    // Whether the sockets closed from now on are those of a cancelled
    // transfer: each is reset, which drops what the kernel still holds for
    // it, where a normal close would send it all.
    void close_abortively(bool abortively);

private:
    class Sockets;
    KeptHandle(std::unique_ptr<Sockets> sockets, CurlOwned<CURL, curl_easy_cleanup> easy);

    // Declared first, destroyed last: the handle's clean-up closes its
    // connections through it.
    std::unique_ptr<Sockets> sockets_;
    CurlOwned<CURL, curl_easy_cleanup> easy_;
};

// Connections, TLS sessions and name lookups kept between the requests of
// the clients made with it, used from any thread: a GET after the first to
// the same origin pays no new handshake. A request that is not a GET goes
// on a new connection, closed after it, so that it is never sent twice; a
// kept connection with anything to read before a request is closed, never
// used. Requests that run at once each have a connection of their own; what
// each sends is its own (token, limits and checks, as without a pool).
class ConnectionPool {
public:
    // Also sets libcurl up (`init_curl_once`): call it before starting the
    // threads that use the pool. Fails when libcurl cannot share what it is
    // asked to.
    static Result<std::shared_ptr<ConnectionPool>> create();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

private:
    friend class Lease;
    // libcurl's share handle and its locks, and the idle handles.
    struct Share;
    explicit ConnectionPool(std::unique_ptr<Share> share);
    std::unique_ptr<Share> share_;
};

// The easy handle of one request: the client's own, or one its pool lends
// for the request and takes back after it, with the connection it left
// open. libcurl closes a connection whose transfer failed or was stopped,
// so a handle comes back with whole exchanges behind it only.
class Lease {
public:
    // `own` when there is no pool, else a handle of `pool`'s.
    static Result<Lease> of(std::unique_ptr<KeptHandle>* own, ConnectionPool* pool);

    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The handle for the next exchange: the one held, unless a connection
    // it keeps has something to read (the client's own, or one a redirect
    // came on), which would pass for the reply: then a new one.
    Result<KeptHandle*> next();

    // The pool's name lookups and TLS sessions for `easy`, which a reset
    // drops; nothing without a pool. Only a speed-up: a handle that cannot
    // take them goes without.
    void share_with(CURL* easy) const;

private:
    Lease(std::unique_ptr<KeptHandle>* own, ConnectionPool::Share* pool, std::unique_ptr<KeptHandle> lent);

    std::unique_ptr<KeptHandle>* own_;
    ConnectionPool::Share* pool_;
    std::unique_ptr<KeptHandle> lent_;
};

}  // namespace talvirune
