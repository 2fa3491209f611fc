#pragma once

// Real loopback servers for tests: a listening TCP socket on 127.0.0.1 with
// a port the system chooses, and an HTTP server on a thread that answers
// with exactly the bytes a test scripts (fixed length, no length, chunked
// with chosen chunk sizes, slow drip, early close, any status line), or
// serves bodies and files by path with Last-Modified/ETag and conditional
// 304 answers, and records every request it received.
//
// Typical use:
//   TestHttpServer server;                                   // listening at once
//   server.QueueReply(TestHttpReply::Fixed("hello"));         // next connection gets this
//   server.ServeBody("/a.json", "{}", "Mon, 01 Jan 2024 00:00:00 GMT", "\"v1\"");
//   std::string url = server.GetUrl("/a.json");               // "http://127.0.0.1:PORT/a.json"
//   ... run the code under test ...
//   std::vector<TestHttpRequest> requests = server.GetRequests();
//
// Only 127.0.0.1 is ever bound or connected to.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/// Owner of one socket descriptor; closes it when destroyed. Movable, not copyable.
class TestSocket
{
public:
	/// No socket.
	TestSocket() = default;
	/// Takes ownership of `fd` (-1 for none).
	explicit TestSocket(int fd) : m_iFd(fd) {}
	TestSocket(TestSocket &&other) noexcept : m_iFd(other.Release()) {}
	TestSocket &operator=(TestSocket &&other) noexcept;
	~TestSocket() { Reset(); }
	TestSocket(const TestSocket &) = delete;
	TestSocket &operator=(const TestSocket &) = delete;

	/// The descriptor, -1 when none.
	int Get() const { return m_iFd; }
	/// Whether a descriptor is held.
	bool IsOpen() const { return m_iFd != -1; }
	/// Gives up ownership and returns the descriptor.
	int Release();
	/// Closes the descriptor (if any).
	void Reset();

	/// Sends all bytes (blocking, no broken-pipe signal). False when the peer is gone.
	bool SendAll(const std::string &bytes) const;
	/// Receives up to `max` bytes, waiting at most `timeoutMs`. Returns the
	/// bytes; empty on time-out, close or error (see *pClosed).
	std::string ReceiveSome(size_t max, int timeoutMs, bool *pClosed = nullptr) const;
	/// Receives until `count` bytes arrived, the peer closed or `timeoutMs`
	/// passed in total; returns what arrived.
	std::string ReceiveExactly(size_t count, int timeoutMs) const;
	/// Receives until the bytes end with `terminator` (for example the empty
	/// line after request headers), the peer closed or `timeoutMs` passed.
	std::string ReceiveUntil(const std::string &terminator, int timeoutMs) const;
	/// Waits up to `timeoutMs` for the peer to close; true when it did (any
	/// bytes still arriving are read and dropped).
	bool WaitForPeerClose(int timeoutMs) const;
	/// Makes the next close reset the connection (SO_LINGER 0) instead of a clean close.
	void SetResetOnClose() const;

private:
	int m_iFd = -1;
};

/// A listening TCP socket on 127.0.0.1 with a port chosen by the system,
/// for tests that drive a connection byte by byte themselves.
class TestListener
{
public:
	/// Binds 127.0.0.1:0 and listens; check IsOpen().
	TestListener();
	/// Whether the socket is listening.
	bool IsOpen() const { return m_socket.IsOpen(); }
	/// The port it listens on.
	int GetPort() const { return m_iPort; }
	/// Waits up to `timeoutMs` for a connection; an unopened TestSocket when none came.
	TestSocket Accept(int timeoutMs);
	/// Stops listening (later connects are refused).
	void Close() { m_socket.Reset(); }

private:
	TestSocket m_socket;
	int m_iPort = 0;
};

/// A port on 127.0.0.1 that nothing listens on (bound once, then released):
/// a connect to it is refused. Another test could take it in the meantime,
/// which is rare enough for tests.
int TestFreeTcpPort();
/// A UDP port that was free a moment ago (bound once on all local
/// addresses, then released), for APIs that need a port number up front.
int TestFreeUdpPort();

/// One request as the server received it.
struct TestHttpRequest
{
	/// Everything up to and including the empty line, exactly as received.
	std::string strHead;
	/// "GET", "HEAD", "POST", ...
	std::string strMethod;
	/// The request target, for example "/updates/control.json".
	std::string strPath;
	/// "HTTP/1.1".
	std::string strVersion;
	/// Header lines in arrival order, names and values as received (value
	/// without the ": " after the name).
	std::vector<std::pair<std::string, std::string>> lstHeaders;
	/// Body bytes (read according to Content-Length).
	std::string strBody;

	/// Value of the first header named `name` (any letter case); empty when absent.
	std::string GetHeader(const std::string &name) const;
	/// Whether a header named `name` (any letter case) was sent.
	bool HasHeader(const std::string &name) const;
};

/// One scripted answer: the exact bytes to write, in pieces with pauses,
/// and what to do with the connection afterwards. Build one with the
/// helpers below or fill the fields yourself.
struct TestHttpReply
{
	/// A run of bytes written after a pause.
	struct Piece
	{
		std::string strBytes;
		int iDelayMsBefore = 0;
	};
	/// Written in order; an empty list writes nothing.
	std::vector<Piece> lstPieces;
	/// After the last piece: true closes the connection cleanly; false keeps
	/// it open until the client closes it or the server stops.
	bool bClose = true;
	/// Close with a reset (RST) instead of a clean close.
	bool bReset = false;

	/// Appends a piece; returns *this for chaining.
	TestHttpReply &Then(const std::string &bytes, int delayMsBefore = 0);
	/// All bytes of all pieces joined.
	std::string AllBytes() const;

	/// Exact bytes, written at once, then close.
	static TestHttpReply Raw(const std::string &bytes);
	/// statusLine + CRLF + "Content-Length: N" + CRLF + extra header lines
	/// (each given without CRLF) + CRLF + body, then close.
	/// For example Fixed("abc") or Fixed("", "HTTP/1.0 304 Not Modified").
	static TestHttpReply Fixed(const std::string &body, const std::string &statusLine = "HTTP/1.1 200 OK",
	                           const std::vector<std::string> &extraHeaders = {});
	/// As Fixed but without Content-Length; the close marks the end of the body.
	static TestHttpReply NoLength(const std::string &body, const std::string &statusLine = "HTTP/1.1 200 OK",
	                              const std::vector<std::string> &extraHeaders = {});
	/// "Transfer-Encoding: chunked" with the body cut into chunks of the
	/// given sizes (the last size repeats; {} means one chunk), each chunk
	/// written as its own piece, then the last chunk "0" and an empty trailer.
	static TestHttpReply Chunked(const std::string &body, const std::vector<size_t> &chunkSizes = {},
	                             const std::string &statusLine = "HTTP/1.1 200 OK",
	                             const std::vector<std::string> &extraHeaders = {});
	/// The bytes of `reply` re-cut into pieces of `pieceSize` bytes with
	/// `delayMs` before each (the first included): a slow drip.
	static TestHttpReply Drip(const TestHttpReply &reply, size_t pieceSize, int delayMs);
	/// A fixed-length reply announcing the whole body but closing after the
	/// first `bodyBytesSent` body bytes: an early close.
	static TestHttpReply Truncated(const std::string &body, size_t bodyBytesSent,
	                               const std::string &statusLine = "HTTP/1.1 200 OK");
	/// Reads the request, then closes without answering anything.
	static TestHttpReply CloseAtOnce();
	/// Reads the request and then answers nothing, keeping the connection
	/// open until the client closes or the server stops.
	static TestHttpReply Silence();
	/// A plain "HTTP/1.1 404 Not Found" with a short body.
	static TestHttpReply NotFound();
};

/// HTTP server on 127.0.0.1 with a port the system chooses, running on its
/// own thread (plus one thread per connection). Each connection carries one
/// request: the server reads the request head and any Content-Length body,
/// records it, picks the reply and writes it. Replies are chosen in this
/// order: the queue of scripted replies (QueueReply), the handler
/// (SetHandler), the bodies and files served by path, else 404. All methods
/// are thread-safe. The destructor stops the server.
class TestHttpServer
{
public:
	/// Starts listening and serving at once; check IsRunning().
	TestHttpServer();
	/// Stops the server (as Stop).
	~TestHttpServer();
	TestHttpServer(const TestHttpServer &) = delete;
	TestHttpServer &operator=(const TestHttpServer &) = delete;

	/// Whether the server is listening.
	bool IsRunning() const { return m_listener.IsOpen() && !m_bStop; }
	/// The port it listens on.
	int GetPort() const { return m_listener.GetPort(); }
	/// "127.0.0.1".
	std::string GetHost() const { return "127.0.0.1"; }
	/// "http://127.0.0.1:PORT" followed by `path` (which should start with "/").
	std::string GetUrl(const std::string &path = "/") const;

	/// The next connection that has no reply yet gets `reply` (first in, first out).
	void QueueReply(const TestHttpReply &reply);
	/// Decides the reply for requests that find the queue empty.
	void SetHandler(std::function<TestHttpReply(const TestHttpRequest &)> handler);
	/// Serves `body` at `path` (GET and HEAD; HEAD without the body) with
	/// status 200, Content-Length and, when not empty, the Last-Modified and
	/// ETag headers. A request whose If-None-Match equals `etag`, or whose
	/// If-Modified-Since equals `lastModified`, gets "HTTP/1.1 304 Not
	/// Modified" with no body. Replaces an earlier body at that path.
	void ServeBody(const std::string &path, const std::string &body, const std::string &lastModified = "",
	               const std::string &etag = "");
	/// As ServeBody with the file's content read at each request (404 when
	/// the file cannot be read).
	void ServeFile(const std::string &path, const std::string &filePath, const std::string &lastModified = "",
	               const std::string &etag = "");
	/// Stops serving `path`.
	void RemovePath(const std::string &path);

	/// Copies of all requests received so far, in arrival order.
	std::vector<TestHttpRequest> GetRequests() const;
	/// Number of requests received so far.
	size_t GetRequestCount() const;
	/// Waits up to `timeoutMs` until at least `count` requests arrived; true when they did.
	bool WaitForRequests(size_t count, int timeoutMs) const;
	/// Number of connections accepted so far (also those that sent no request).
	size_t GetConnectionCount() const { return m_stConnections; }

	/// Stops listening, ends every open connection and joins all threads.
	void Stop();

private:
	struct Served
	{
		std::string strBody;
		std::string strFilePath;
		bool bFile = false;
		std::string strLastModified;
		std::string strETag;
	};
	struct Connection
	{
		std::thread thread;
		int iFd = -1;
		std::atomic<bool> bDone{false};
	};

	void AcceptLoop();
	void Serve(Connection *pConnection, TestSocket socket);
	TestHttpReply ChooseReply(const TestHttpRequest &request);
	TestHttpReply ReplyFromPath(const TestHttpRequest &request);
	/// Sleeps up to `ms` in short steps; false when the server is stopping.
	bool Pause(int ms) const;

	TestListener m_listener;
	std::atomic<bool> m_bStop{false};
	std::atomic<size_t> m_stConnections{0};
	std::thread m_acceptThread;

	mutable std::mutex m_mutex;
	mutable std::condition_variable m_requestArrived;
	std::vector<TestHttpReply> m_lstQueue;
	std::function<TestHttpReply(const TestHttpRequest &)> m_handler;
	std::map<std::string, Served> m_mapServed;
	std::vector<TestHttpRequest> m_lstRequests;
	std::vector<std::unique_ptr<Connection>> m_lstConnections;
};
