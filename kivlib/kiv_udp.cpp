/*
 * Wraps IPv4 UDP sockets in three endpoints: a receiver bound to every local address, a sender
 * aimed at one parsed destination, and a general endpoint that sends anywhere and blocks on
 * receive. Each endpoint is built only through its factory function or class, which fills the
 * fields, opens the socket and gives back an empty pointer when any step fails. When that last
 * reference goes, the destructor closes whatever socket was opened, so an early return leaks
 * nothing.
 */
#include "kiv_udp.h"

#include "kiv_net.h"
#include "kiv_numstr.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>

namespace
{
const int kUdpProtocol = 17;
/// Largest part of a datagram Receive keeps; the rest is lost.
const size_t kReceiveBuffer = 1024;
/// Largest part of a datagram ReceivePacket keeps.
const size_t kPacketBuffer = 65535;

/// A new UDP socket that child processes do not inherit; -1 on failure.
int CreateUdpSocket()
{
	return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, kUdpProtocol);
}

/// Converts dotted IPv4 text. Text that is not an address must never turn
/// into 255.255.255.255 (the limited broadcast address), as the older
/// conversion call would make it.
bool ParseDotted(const std::string &text, struct in_addr &address)
{
	return inet_pton(AF_INET, text.c_str(), &address) == 1;
}
} // namespace

// ---- KivUdpReceiver ----

KivUdpReceiver::~KivUdpReceiver()
{
	if (m_iSocket != -1) net_close(m_iSocket);
}

std::shared_ptr<KivUdpReceiver> CreateUdpReceiver(int port)
{
	std::shared_ptr<KivUdpReceiver> pReceiver(new KivUdpReceiver());
	pReceiver->m_iPort = port;
	pReceiver->m_iSocket = CreateUdpSocket();
	// The empty pointer drops the only reference, so the receiver is destroyed with m_iSocket
	// still -1 and nothing is closed.
	if (pReceiver->m_iSocket == -1) return std::shared_ptr<KivUdpReceiver>();
	struct sockaddr_in &stAddress = pReceiver->m_stAddress;
	stAddress.sin_family = AF_INET;
	stAddress.sin_port = htons(static_cast<uint16_t>(port));
	stAddress.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(pReceiver->m_iSocket, reinterpret_cast<const struct sockaddr *>(&stAddress),
	         sizeof(stAddress)) != 0)
		return std::shared_ptr<KivUdpReceiver>(); // the destructor closes the socket
	struct sockaddr_in stBound = {};
	socklen_t stLength = sizeof(stBound);
	// Reading back the bound port turns a requested port 0 into the number the system chose; if
	// getsockname fails, the requested port is kept.
	if (getsockname(pReceiver->m_iSocket, reinterpret_cast<struct sockaddr *>(&stBound), &stLength) == 0)
		pReceiver->m_iPort = ntohs(stBound.sin_port);
	return pReceiver;
}

int KivUdpReceiver::Receive(std::string &payload, std::string &sender, uint32_t timeoutMs)
{
	// A time-out and a failed wait both give 2, so callers cannot tell them apart, and nothing is
	// read.
	if (net_wait(m_iSocket, 0, timeoutMs) <= 0) return 2;
	char buffer[kReceiveBuffer];
	// sockaddr_storage is large enough for any address family, so recvfrom never truncates the
	// sender address handed to net_addr_to_str.
	struct sockaddr_storage stFrom = {};
	socklen_t stFromLength = sizeof(stFrom);
	ssize_t iRes = recvfrom(m_iSocket, buffer, sizeof(buffer), 0,
	                        reinterpret_cast<struct sockaddr *>(&stFrom), &stFromLength);
	if (iRes < 0) return 1;
	// A zero-byte datagram leaves payload and sender as they were.
	if (iRes == 0) return 3;
	payload.assign(buffer, static_cast<size_t>(iRes));
	sender = net_addr_to_str(reinterpret_cast<const struct sockaddr *>(&stFrom));
	return 0;
}

// ---- KivUdpSender ----

KivUdpSender::~KivUdpSender()
{
	if (m_iSocket != -1) net_close(m_iSocket);
}

std::shared_ptr<KivUdpSender> CreateUdpSender(int port, const std::string &host, bool broadcast)
{
	std::shared_ptr<KivUdpSender> pSender(new KivUdpSender());
	pSender->m_iPort = port;
	pSender->m_strHost = host;
	pSender->m_bBroadcast = broadcast;
	struct sockaddr_in &stAddress = pSender->m_stAddress;
	stAddress.sin_family = AF_INET;
	stAddress.sin_port = htons(static_cast<uint16_t>(port));
	// The host is parsed before the socket exists, so bad text returns without opening one.
	if (!ParseDotted(host, stAddress.sin_addr)) return std::shared_ptr<KivUdpSender>();
	pSender->m_iSocket = CreateUdpSocket();
	if (pSender->m_iSocket == -1) return std::shared_ptr<KivUdpSender>();
	// Without SO_BROADCAST the system refuses sendto to a broadcast address.
	if (broadcast)
	{
		int iOn = 1;
		if (setsockopt(pSender->m_iSocket, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn)) != 0)
			return std::shared_ptr<KivUdpSender>();
	}
	return pSender;
}

bool KivUdpSender::Send(const std::string &data)
{
	ssize_t iRes = sendto(m_iSocket, data.data(), data.size(), 0,
	                      reinterpret_cast<const struct sockaddr *>(&m_stAddress), sizeof(m_stAddress));
	// Only a negative result counts as failure.
	return iRes >= 0;
}

// ---- KivUdp ----

KivUdp::KivUdp(int port, bool broadcast) : m_iPort(port), m_bBroadcast(broadcast) {}

KivUdp::~KivUdp()
{
	if (m_iSocket != -1) net_close(m_iSocket);
}

void KivUdp::Setup()
{
	// If a later step throws, m_iSocket stays set, so the destructor still closes the socket.
	m_iSocket = CreateUdpSocket();
	if (m_iSocket == -1) throw std::runtime_error("socket function failed");
	if (m_bBroadcast)
	{
		int iOn = 1;
		if (setsockopt(m_iSocket, SOL_SOCKET, SO_BROADCAST, &iOn, sizeof(iOn)) != 0)
			throw std::runtime_error("setsockopt function failed");
	}
	m_stAddress.sin_family = AF_INET;
	m_stAddress.sin_port = htons(static_cast<uint16_t>(m_iPort));
	m_stAddress.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(m_iSocket, reinterpret_cast<const struct sockaddr *>(&m_stAddress), sizeof(m_stAddress)) != 0)
		throw std::runtime_error("Bind failed");
}

int KivUdp::SendPacketTo(const std::string &data, const std::string &address, int port)
{
	struct sockaddr_in stTo = {};
	stTo.sin_family = AF_INET;
	stTo.sin_port = htons(static_cast<uint16_t>(port));
	// Starting at -1 sends unparsable address text into the same throw as a refused send, with the
	// message "SendPacketTo failed: -1".
	ssize_t iRes = -1;
	if (ParseDotted(address, stTo.sin_addr))
		iRes = sendto(m_iSocket, data.data(), data.size(), 0,
		              reinterpret_cast<const struct sockaddr *>(&stTo), sizeof(stTo));
	if (iRes < 0)
		throw std::runtime_error("SendPacketTo failed: " + IToStr(static_cast<int32_t>(iRes), 10, 0));
	return static_cast<int>(iRes);
}

int KivUdp::ReceivePacket(std::string &payload)
{
	// The zero-filled 65535-byte string is allocated on each call, and it is large enough for any
	// IPv4 UDP payload.
	std::string buffer(kPacketBuffer, '\0');
	ssize_t iRes = recv(m_iSocket, &buffer[0], buffer.size(), 0);
	if (iRes < 0) return 1;
	// A zero-byte datagram is reported as 3 and leaves payload untouched.
	if (iRes == 0) return 3;
	payload.assign(buffer.data(), static_cast<size_t>(iRes));
	return 0;
}

// ---- KivUdpFactory ----

std::shared_ptr<IKivUdp> KivUdpFactory::CreateUdp(int port, bool broadcast)
{
	// The endpoint's destructor closes a socket that was created before a
	// later set-up step failed.
	std::shared_ptr<KivUdp> pUdp(new KivUdp(port, broadcast), KivDeleter::deleter());
	// Any std::exception from Setup becomes an empty pointer. Dropping pUdp then hands the
	// endpoint to KivDeleter's deleter.
	try
	{
		pUdp->Setup();
	}
	catch (const std::exception &)
	{
		return std::shared_ptr<IKivUdp>();
	}
	// The pointer converts to the interface type, sharing the same ownership and deleter.
	return pUdp;
}
