#pragma once

// Thin layer over IPv4 BSD sockets: process set-up, bounded waits, send,
// receive and close with the stream status codes (0 ok, 1 failure, 2 not
// ready within the time-out, 3 closed by the peer), host lookup, "http://"
// URL splitting, the owner of one open socket, a TCP client whose connect
// never blocks longer than the caller allows, and the non-blocking stream
// over a socket that the HTTP client talks through.

#include "KivDeleter.h"
#include "kiv_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

/// Ignores the broken-pipe signal for the whole process, so that a send to a
/// closed peer fails with code 1 instead of ending the program. Call once at
/// start-up, from the main thread, before any other thread exists.
void net_init();
/// Counterpart of net_init; does nothing. Call once at shut-down.
void net_shutdown();

/// Kinds of readiness net_wait waits for.
enum KivNetWaitKind
{
	KIV_NET_WAIT_READ = 0,   ///< readable (data waiting, or the peer closed)
	KIV_NET_WAIT_WRITE = 1,  ///< writable (also: a pending connect finished)
	KIV_NET_WAIT_EXCEPT = 2, ///< exceptional condition (out-of-band data)
};

/// Waits up to `timeoutMs` until `socket` is ready for `kind` (KivNetWaitKind).
/// Returns a positive count when ready, 0 when the time ran out, a negative
/// value on failure: an unknown kind, a negative descriptor, a descriptor too
/// large for the platform's wait set, or a failing wait.
int net_wait(int socket, int kind, uint32_t timeoutMs);

/// Waits up to `timeoutMs` until `socket` is writable, then makes one send.
/// Stores the count sent in *pSent (which may be less than `length`: the
/// caller loops). Returns 0 when bytes went out, 1 on failure (no place for
/// the count, `length` not positive, a send error such as a closed peer),
/// 2 when the socket did not become writable in time.
int net_send(int socket, const void *data, int32_t length, int32_t *pSent, uint32_t timeoutMs);

/// Makes one receive of at most `size` bytes of what is waiting; when
/// nothing is, waits up to `timeoutMs` for it (no wait when data is there). Stores the count in *pReceived
/// when given. Returns 0 when bytes came, 1 on failure (`size` not positive or a receive error), 2 when
/// nothing arrived in time, 3 when the peer closed.
int net_recv(int socket, void *buffer, int32_t size, int32_t *pReceived, uint32_t timeoutMs);

/// Closes the descriptor; returns 0. A failing close is a programming error
/// (a descriptor closed twice) and stops the program.
int net_close(int socket);

/// Looks `name` up as an IPv4 host and writes its first address as dotted
/// text ("a.b.c.d") into `out` (emptied first). Dotted text resolves to
/// itself. Returns true when resolved. Safe to call from several threads at
/// once. May block for as long as the system's resolver takes.
bool net_resolve(const std::string &name, std::string &out);

/// Splits an "http://" URL (scheme case-sensitive) into host, port and
/// path. Port defaults to 80 and path to "/"; "http://h:8080/a/b" gives h,
/// 8080 and "/a/b". Returns false, leaving `host` alone, when the URL does
/// not begin with "http://". A colon after the first slash belongs to the
/// path, not to the port.
bool net_split_url(const std::string &url, std::string &host, int &port, std::string &path);

/// Numeric text of a socket address of family AF_INET or AF_INET6; `address`
/// must point to a whole address of its family. Throws std::runtime_error
/// "Unknown AF type" for any other family.
std::string net_addr_to_str(const struct sockaddr *address);

/// Owner of one open socket and its peer address: the socket is closed
/// exactly once, by the destructor, when the last shared pointer goes.
class kiv_socket_presenter : public KivDeleter
{
public:
	/// Destroys the holder, closing its socket.
	void DeleteThis() override { delete this; }

	/// The descriptor it owns.
	int GetSocket() const { return m_iSocket; }
	/// The peer's port in host byte order.
	int GetPort() const;
	/// The peer's IPv4 address as dotted text.
	std::string GetAddress() const;

private:
	friend std::shared_ptr<kiv_socket_presenter> CreateSocketPresenter(int socket,
	                                                                   const struct sockaddr_in &address);
	kiv_socket_presenter(int socket, const struct sockaddr_in &address);
	~kiv_socket_presenter() override;
	kiv_socket_presenter(const kiv_socket_presenter &) = delete;
	kiv_socket_presenter &operator=(const kiv_socket_presenter &) = delete;

	int m_iSocket;
	struct sockaddr_in m_stAddress;
};

/// A new holder that owns `socket` (an open descriptor) with peer `address`.
std::shared_ptr<kiv_socket_presenter> CreateSocketPresenter(int socket, const struct sockaddr_in &address);

class KivNetStream;

/// TCP client over IPv4 whose connect never waits longer than the caller's
/// time-out. One thread at a time.
class kiv_client : public KivDeleter
{
public:
	/// Idle client: no socket, no holder.
	kiv_client() = default;
	/// Releases the holder (as Close).
	~kiv_client() override;
	/// Destroys a client made with CreateClient.
	void DeleteThis() override { delete this; }

	/// Resolves `host` (IPv4) and starts a non-blocking connect to `port`,
	/// waiting up to `timeoutMs`. Returns 0 when connected, 2 when the
	/// connect is still in progress (continue with WaitConnect), 1 on failure
	/// (name not resolved, socket not created, connection refused or
	/// unreachable); on failure the new socket is closed at once. A new
	/// attempt replaces any earlier connection's holder.
	int Connect(const std::string &host, int port, uint32_t timeoutMs);
	/// Continues a pending connect for up to `timeoutMs`: 0 connected, 2 still
	/// in progress, 1 failed or no connection attempt open. On failure the
	/// socket stays open until Close or the destructor.
	int WaitConnect(uint32_t timeoutMs);
	/// Copy of the pointer to the socket holder; empty before a connect
	/// attempt, after Close, and after a Connect that failed once its socket
	/// existed (a name that does not resolve leaves an earlier holder alone).
	std::shared_ptr<kiv_socket_presenter> GetPresenter() const { return m_pPresenter; }
	/// A new stream over the connection that shares the holder, so the
	/// connection stays open while the stream lives even after Close. Empty
	/// pointer when there is no holder.
	std::shared_ptr<KivNetStream> CreateStream();
	/// Releases the holder; the socket closes once no stream holds it.
	void Close();

private:
	kiv_client(const kiv_client &) = delete;
	kiv_client &operator=(const kiv_client &) = delete;

	/// Reads the socket's pending connect error: 0 when connected, else 1.
	int CheckConnected() const;

	int m_iSocket = -1;
	struct sockaddr_in m_stAddress = {};
	std::shared_ptr<kiv_socket_presenter> m_pPresenter;
};

/// A new idle client in a shared pointer (for owners that do not hold one by value).
std::shared_ptr<kiv_client> CreateClient();

/// INonblockingStream over a socket. Read and Write wait at most the given
/// time-out, then move what they can; the status is that of the last Read or
/// Write (1 before the first). One thread at a time.
class KivNetStream : public INonblockingStream, public KivDeleter
{
public:
	/// Receives up to `length` bytes; returns the count received.
	uint32_t Read(void *buffer, uint32_t length, uint32_t timeoutMs) override;
	/// True when a read would not wait (data waiting, or the peer closed).
	bool IsReadReady() override;
	/// Sends up to `length` bytes with one send; returns the count sent.
	uint32_t Write(const void *data, uint32_t length, uint32_t timeoutMs) override;
	/// 0 ok, 1 failure, 2 nothing moved in time, 3 closed by the peer.
	int GetStatus() override { return m_iStatus; }
	/// Destroys the stream, releasing its share of the holder.
	void DeleteThis() override { delete this; }

private:
	friend std::shared_ptr<KivNetStream>
	CreateNetStream(const std::shared_ptr<kiv_socket_presenter> &presenter);
	friend std::shared_ptr<KivNetStream> CreateNetStream(int socket);
	KivNetStream(int socket, std::shared_ptr<kiv_socket_presenter> presenter);
	~KivNetStream() override = default;
	KivNetStream(const KivNetStream &) = delete;
	KivNetStream &operator=(const KivNetStream &) = delete;

	/// Maps a socket function's result code to a stream status.
	void SetStatusFrom(int result);

	int m_iStatus = KIV_STREAM_ERROR;
	int m_iSocket;
	std::shared_ptr<kiv_socket_presenter> m_pPresenter;
};

/// A stream over the holder's socket that keeps the holder (and so the
/// socket) alive. Empty pointer when `presenter` is empty.
std::shared_ptr<KivNetStream> CreateNetStream(const std::shared_ptr<kiv_socket_presenter> &presenter);
/// A stream over a bare descriptor, which the stream never closes.
std::shared_ptr<KivNetStream> CreateNetStream(int socket);
