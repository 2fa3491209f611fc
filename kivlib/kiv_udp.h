#pragma once

// IPv4 UDP endpoints: a receiver bound to a local port that takes one
// datagram at a time with a time-out, a sender aimed at one fixed address,
// and a general endpoint (with its factory) that sends to any address and
// receives. Each endpoint is used by one thread at a time.

#include "KivDeleter.h"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

/// Receiver bound to one local port on all local addresses. Closes its
/// socket when destroyed.
class KivUdpReceiver
{
public:
	/// Closes the socket.
	virtual ~KivUdpReceiver();

	/// Waits up to `timeoutMs` for one datagram. Answers 0 with its bytes in
	/// `payload` (cut to the first 1024 bytes) and the sender's dotted IPv4
	/// address in `sender`; 2 when none arrived in time (or waiting failed);
	/// 1 when the receive failed; 3 for a datagram of zero bytes.
	int Receive(std::string &payload, std::string &sender, uint32_t timeoutMs);
	/// The local port the receiver is bound to (the one the system chose when
	/// it was created with port 0).
	int GetPort() const { return m_iPort; }

private:
	friend std::shared_ptr<KivUdpReceiver> CreateUdpReceiver(int port);
	KivUdpReceiver() = default;
	KivUdpReceiver(const KivUdpReceiver &) = delete;
	KivUdpReceiver &operator=(const KivUdpReceiver &) = delete;

	int m_iPort = 0;
	int m_iSocket = -1;
	struct sockaddr_in m_stAddress = {};
};

/// A receiver bound to `port` (0: any free port) on all local addresses,
/// without address reuse; empty pointer when the socket cannot be created or
/// bound (for example because another socket holds the port).
std::shared_ptr<KivUdpReceiver> CreateUdpReceiver(int port);

/// Sender of datagrams to one fixed IPv4 address and port. Closes its socket
/// when destroyed.
class KivUdpSender
{
public:
	/// Closes the socket.
	virtual ~KivUdpSender();

	/// Sends `data` as one datagram to the fixed destination; true when the
	/// system accepted it.
	bool Send(const std::string &data);

private:
	friend std::shared_ptr<KivUdpSender> CreateUdpSender(int port, const std::string &host, bool broadcast);
	KivUdpSender() = default;
	KivUdpSender(const KivUdpSender &) = delete;
	KivUdpSender &operator=(const KivUdpSender &) = delete;

	int m_iPort = 0;
	std::string m_strHost;
	bool m_bBroadcast = false;
	int m_iSocket = -1;
	struct sockaddr_in m_stAddress = {};
};

/// A sender to dotted IPv4 address `host` (not resolved by name) and `port`,
/// allowed to send broadcasts when `broadcast` is set. Empty pointer when
/// `host` is not dotted IPv4 text, the socket cannot be created or the
/// broadcast option cannot be set.
std::shared_ptr<KivUdpSender> CreateUdpSender(int port, const std::string &host, bool broadcast);

/// General UDP endpoint bound to a local port.
class IKivUdp
{
public:
	/// Sends `data` as one datagram to dotted IPv4 `address` and `port`;
	/// returns the count sent. Throws std::runtime_error "SendPacketTo
	/// failed: " + the negative result (-1) when the system refuses the send
	/// or `address` is not dotted IPv4 text.
	virtual int SendPacketTo(const std::string &data, const std::string &address, int port) = 0;
	/// Blocks until a datagram arrives and stores up to 65,535 of its bytes
	/// in `payload`. Answers 0, 1 when the receive failed, 3 for zero bytes.
	virtual int ReceivePacket(std::string &payload) = 0;

protected:
	virtual ~IKivUdp() = default;
};

/// IKivUdp over one socket bound to any local address and a port.
class KivUdp : public IKivUdp, public KivDeleter
{
public:
	int SendPacketTo(const std::string &data, const std::string &address, int port) override;
	int ReceivePacket(std::string &payload) override;
	/// Destroys the endpoint, closing its socket.
	void DeleteThis() override { delete this; }

private:
	friend class KivUdpFactory;
	KivUdp(int port, bool broadcast);
	~KivUdp() override;
	KivUdp(const KivUdp &) = delete;
	KivUdp &operator=(const KivUdp &) = delete;

	/// Creates, configures and binds the socket. Throws std::runtime_error
	/// "socket function failed", "setsockopt function failed" or "Bind failed".
	void Setup();

	int m_iPort;
	bool m_bBroadcast;
	int m_iSocket = -1;
	struct sockaddr_in m_stAddress = {};
};

/// Makes general UDP endpoints.
class IKivUdpFactory
{
public:
	/// An endpoint bound to `port` on all local addresses, allowed to send
	/// broadcasts when `broadcast` is set; empty pointer when it cannot be set up.
	virtual std::shared_ptr<IKivUdp> CreateUdp(int port, bool broadcast) = 0;

protected:
	virtual ~IKivUdpFactory() = default;
};

/// The factory of KivUdp endpoints.
class KivUdpFactory : public IKivUdpFactory
{
public:
	std::shared_ptr<IKivUdp> CreateUdp(int port, bool broadcast) override;
};
