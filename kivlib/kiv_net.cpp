#include "kiv_net.h"

#include "kiv_numstr.h"
#include "kiv_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// A broken invariant of the socket layer (a descriptor closed twice, a send
// that moved nothing without failing) stops the program in every build type,
// naming the function, this source file and the condition.
#define KIV_NET_ASSERT(cond, function)                                                                       \
	do                                                                                                       \
	{                                                                                                        \
		if (!(cond)) KivNetAssertFail(#cond, function, __LINE__);                                            \
	} while (0)

namespace
{
[[noreturn]] void KivNetAssertFail(const char *condition, const char *function, int line)
{
	fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "kiv_net", line, function, condition);
	fflush(stderr);
	abort();
}

// Linux reports a send to a closed peer with the broken-pipe signal unless
// told not to; net_init ignores the signal for the whole process, and this
// flag keeps a program that never called net_init alive as well.
#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

/// Fills the wait set for one socket; false when the descriptor cannot be put in one.
bool FillSet(fd_set &set, int socket)
{
	FD_ZERO(&set);
	if (socket < 0 || socket >= FD_SETSIZE) return false;
	FD_SET(socket, &set);
	return true;
}
} // namespace

void net_init()
{
	signal(SIGPIPE, SIG_IGN);
}

void net_shutdown() {}

int net_wait(int socket, int kind, uint32_t timeoutMs)
{
	if (kind < KIV_NET_WAIT_READ || kind > KIV_NET_WAIT_EXCEPT) return -1;
	fd_set set;
	if (!FillSet(set, socket)) return -1;
	uint32_t uStart = GetTicks();
	for (;;)
	{
		struct timeval tv;
		tv.tv_sec = timeoutMs / 1000;
		tv.tv_usec = (timeoutMs % 1000) * 1000;
		fd_set *pRead = kind == KIV_NET_WAIT_READ ? &set : nullptr;
		fd_set *pWrite = kind == KIV_NET_WAIT_WRITE ? &set : nullptr;
		fd_set *pExcept = kind == KIV_NET_WAIT_EXCEPT ? &set : nullptr;
		int iRes = select(socket + 1, pRead, pWrite, pExcept, &tv);
		if (iRes <= 0) return iRes;
		if (FD_ISSET(socket, &set)) return iRes;
		// A positive count without our bit: not expected with one socket,
		// but handled by waiting again within the caller's time.
		if (GetElapsed(uStart) > timeoutMs) return 0;
		SleepMs(1);
		FillSet(set, socket);
	}
}

int net_send(int socket, const void *data, int32_t length, int32_t *pSent, uint32_t timeoutMs)
{
	if (!pSent) return KIV_STREAM_ERROR;
	*pSent = 0;
	if (length <= 0) return KIV_STREAM_ERROR;
	int iWait = net_wait(socket, KIV_NET_WAIT_WRITE, timeoutMs);
	if (iWait == 0) return KIV_STREAM_TIMEOUT;
	if (iWait < 0) return KIV_STREAM_ERROR;
	ssize_t iRes = send(socket, data, static_cast<size_t>(length), kSendFlags);
	if (iRes > 0)
	{
		*pSent = static_cast<int32_t>(iRes);
		return KIV_STREAM_OK;
	}
	KIV_NET_ASSERT(iRes != 0, "net_send");
	return KIV_STREAM_ERROR;
}

int net_recv(int socket, void *buffer, int32_t size, int32_t *pReceived, uint32_t timeoutMs)
{
	int32_t iLocal = 0;
	if (!pReceived) pReceived = &iLocal;
	*pReceived = 0;
	// A descriptor the wait set cannot hold is refused whether or not data
	// is waiting, so callers see one behaviour.
	if (size <= 0 || socket < 0 || socket >= FD_SETSIZE) return KIV_STREAM_ERROR;
	// Data that is already waiting is taken at once: one system call per
	// block, with a wait only when nothing has arrived yet.
	ssize_t iRes = recv(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
	if (iRes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
	{
		if (timeoutMs == 0) return KIV_STREAM_TIMEOUT;
		int iWait = net_wait(socket, KIV_NET_WAIT_READ, timeoutMs);
		if (iWait == 0) return KIV_STREAM_TIMEOUT;
		if (iWait < 0) return KIV_STREAM_ERROR;
		iRes = recv(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
		if (iRes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return KIV_STREAM_TIMEOUT;
	}
	if (iRes > 0)
	{
		*pReceived = static_cast<int32_t>(iRes);
		return KIV_STREAM_OK;
	}
	if (iRes == 0) return KIV_STREAM_CLOSED;
	return KIV_STREAM_ERROR;
}

int net_close(int socket)
{
	int iRes = close(socket);
	KIV_NET_ASSERT(iRes == 0, "net_close");
	return 0;
}

bool net_resolve(const std::string &name, std::string &out)
{
	out.clear();
	// getaddrinfo returns a result owned by the caller, so the worker thread
	// and the main thread can resolve at the same time (the older lookup
	// call shares one static result between all threads).
	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *pResult = nullptr;
	if (getaddrinfo(name.c_str(), nullptr, &hints, &pResult) != 0 || !pResult) return false;
	std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> owner(pResult, freeaddrinfo);
	for (const struct addrinfo *p = pResult; p; p = p->ai_next)
	{
		if (p->ai_family != AF_INET || !p->ai_addr || p->ai_addrlen < sizeof(struct sockaddr_in)) continue;
		const struct sockaddr_in *pAddr = reinterpret_cast<const struct sockaddr_in *>(p->ai_addr);
		const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(&pAddr->sin_addr.s_addr);
		for (int i = 0; i < 4; ++i)
		{
			if (i) out += ".";
			out += UToStr(static_cast<uint32_t>(pBytes[i]), 10, 0);
		}
		return true;
	}
	return false;
}

bool net_split_url(const std::string &url, std::string &host, int &port, std::string &path)
{
	port = 80;
	path = "/";
	static const char kScheme[] = "http://";
	const size_t kStart = sizeof(kScheme) - 1;
	if (url.compare(0, kStart, kScheme) != 0) return false;

	size_t stSlash = url.find('/', kStart);
	size_t stColon = url.find(':', kStart);
	// A colon right after the scheme names no host; a colon after the
	// first slash is part of the path.
	bool bSlash = stSlash != std::string::npos && stSlash > kStart;
	bool bColon = stColon != std::string::npos && stColon > kStart && (!bSlash || stColon < stSlash);

	if (!bColon)
	{
		host = url.substr(kStart, bSlash ? stSlash - kStart : std::string::npos);
		if (bSlash) path = url.substr(stSlash);
		return true;
	}

	host = url.substr(kStart, stColon - kStart);
	if (!bSlash)
	{
		if (stColon + 1 < url.size()) port = static_cast<int>(StrToU(url.substr(stColon), 10));
		return true;
	}
	if (stSlash - stColon > 1) port = static_cast<int>(StrToU(url.substr(stColon, stSlash - stColon), 10));
	path = url.substr(stSlash);
	return true;
}

std::string net_addr_to_str(const struct sockaddr *address)
{
	char szBuffer[80] = {};
	if (address && address->sa_family == AF_INET)
	{
		const struct sockaddr_in *pIn = reinterpret_cast<const struct sockaddr_in *>(address);
		inet_ntop(AF_INET, &pIn->sin_addr, szBuffer, sizeof(szBuffer));
		return szBuffer;
	}
	if (address && address->sa_family == AF_INET6)
	{
		const struct sockaddr_in6 *pIn6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
		inet_ntop(AF_INET6, &pIn6->sin6_addr, szBuffer, sizeof(szBuffer));
		return szBuffer;
	}
	throw std::runtime_error("Unknown AF type");
}

// ---- kiv_socket_presenter ----

kiv_socket_presenter::kiv_socket_presenter(int socket, const struct sockaddr_in &address)
    : m_iSocket(socket), m_stAddress(address)
{
}

kiv_socket_presenter::~kiv_socket_presenter()
{
	net_close(m_iSocket);
}

int kiv_socket_presenter::GetPort() const
{
	return ntohs(m_stAddress.sin_port);
}

std::string kiv_socket_presenter::GetAddress() const
{
	char szBuffer[INET_ADDRSTRLEN] = {};
	inet_ntop(AF_INET, &m_stAddress.sin_addr, szBuffer, sizeof(szBuffer));
	return szBuffer;
}

std::shared_ptr<kiv_socket_presenter> CreateSocketPresenter(int socket, const struct sockaddr_in &address)
{
	return std::shared_ptr<kiv_socket_presenter>(new kiv_socket_presenter(socket, address),
	                                             KivDeleter::deleter());
}

// ---- kiv_client ----

kiv_client::~kiv_client()
{
	Close();
}

int kiv_client::Connect(const std::string &host, int port, uint32_t timeoutMs)
{
	m_iSocket = -1;
	std::string strAddress;
	if (!net_resolve(host, strAddress)) return KIV_STREAM_ERROR;

	struct sockaddr_in stAddress = {};
	stAddress.sin_family = AF_INET;
	stAddress.sin_port = htons(static_cast<uint16_t>(port));
	if (inet_pton(AF_INET, strAddress.c_str(), &stAddress.sin_addr) != 1) return KIV_STREAM_ERROR;

	// Close-on-exec: a child process (the update script) must not inherit
	// and keep open a connection of ours.
	m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (m_iSocket == -1) return KIV_STREAM_ERROR;
	m_stAddress = stAddress;
	// From here on the holder owns the descriptor; replacing it releases the
	// previous connection.
	m_pPresenter = CreateSocketPresenter(m_iSocket, m_stAddress);

	int iResult = KIV_STREAM_ERROR;
	if (fcntl(m_iSocket, F_SETFL, O_NONBLOCK) != -1)
	{
		if (connect(m_iSocket, reinterpret_cast<const struct sockaddr *>(&m_stAddress),
		            sizeof(m_stAddress)) == 0)
			iResult = KIV_STREAM_OK;
		else if (errno == EINPROGRESS || errno == EINTR)
		{
			// A connect refused at once (loopback often does) must not be
			// waited on: its error has been reported and would no longer
			// show in the pending-error check.
			int iWait = net_wait(m_iSocket, KIV_NET_WAIT_WRITE, timeoutMs);
			if (iWait == 0)
				iResult = KIV_STREAM_TIMEOUT;
			else if (iWait > 0)
				iResult = CheckConnected();
		}
	}
	if (iResult == KIV_STREAM_ERROR) m_pPresenter.reset();
	return iResult;
}

int kiv_client::WaitConnect(uint32_t timeoutMs)
{
	// After Close the descriptor may already be reused by someone else.
	if (!m_pPresenter) return KIV_STREAM_ERROR;
	int iWait = net_wait(m_iSocket, KIV_NET_WAIT_WRITE, timeoutMs);
	if (iWait == 0) return KIV_STREAM_TIMEOUT;
	if (iWait < 0) return KIV_STREAM_ERROR;
	return CheckConnected();
}

int kiv_client::CheckConnected() const
{
	int iError = 0;
	socklen_t stLength = sizeof(iError);
	if (getsockopt(m_iSocket, SOL_SOCKET, SO_ERROR, &iError, &stLength) != 0) return KIV_STREAM_ERROR;
	return iError == 0 ? KIV_STREAM_OK : KIV_STREAM_ERROR;
}

std::shared_ptr<KivNetStream> kiv_client::CreateStream()
{
	return CreateNetStream(m_pPresenter);
}

void kiv_client::Close()
{
	m_pPresenter.reset();
}

std::shared_ptr<kiv_client> CreateClient()
{
	return std::shared_ptr<kiv_client>(new kiv_client(), KivDeleter::deleter());
}

// ---- KivNetStream ----

KivNetStream::KivNetStream(int socket, std::shared_ptr<kiv_socket_presenter> presenter)
    : m_iSocket(socket), m_pPresenter(std::move(presenter))
{
}

void KivNetStream::SetStatusFrom(int result)
{
	switch (result)
	{
	case KIV_STREAM_OK:
	case KIV_STREAM_TIMEOUT:
		m_iStatus = result;
		break;
	case KIV_STREAM_CLOSED:
	case 5:
		m_iStatus = KIV_STREAM_CLOSED;
		break;
	default:
		m_iStatus = KIV_STREAM_ERROR;
		break;
	}
}

uint32_t KivNetStream::Read(void *buffer, uint32_t length, uint32_t timeoutMs)
{
	// One receive moves at most what a signed 32-bit count can report.
	int32_t iSize = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
	int32_t iReceived = 0;
	SetStatusFrom(net_recv(m_iSocket, buffer, iSize, &iReceived, timeoutMs));
	return static_cast<uint32_t>(iReceived);
}

bool KivNetStream::IsReadReady()
{
	return net_wait(m_iSocket, KIV_NET_WAIT_READ, 0) > 0;
}

uint32_t KivNetStream::Write(const void *data, uint32_t length, uint32_t timeoutMs)
{
	int32_t iLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
	int32_t iSent = 0;
	SetStatusFrom(net_send(m_iSocket, data, iLength, &iSent, timeoutMs));
	return static_cast<uint32_t>(iSent);
}

std::shared_ptr<KivNetStream> CreateNetStream(const std::shared_ptr<kiv_socket_presenter> &presenter)
{
	if (!presenter) return std::shared_ptr<KivNetStream>();
	return std::shared_ptr<KivNetStream>(new KivNetStream(presenter->GetSocket(), presenter),
	                                     KivDeleter::deleter());
}

std::shared_ptr<KivNetStream> CreateNetStream(int socket)
{
	return std::shared_ptr<KivNetStream>(new KivNetStream(socket, std::shared_ptr<kiv_socket_presenter>()),
	                                     KivDeleter::deleter());
}
