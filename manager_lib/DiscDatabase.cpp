// The disc database step of the worker (the two name tables, fetched once
// per run and kept as a cached copy for offline starts) and the worker's
// blocking HTTP download.

#include "Worker.h"

#include "HostLookup.h"
#include "IConfig.h"
#include "IFileUtil.h"
#include "StoppableStream.h"
#include "kiv_http.h"
#include "kiv_json.h"
#include "kiv_net.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <algorithm>
#include <stdexcept>

namespace
{

/// User agent of every request the worker makes.
constexpr const char kUserAgent[] = "KorvelManager";
/// Time-out of one wait inside the download loops; bounds how late a
/// cancellation is noticed.
constexpr uint32_t kPollMs = 100;
/// Time allowed for sending the request.
constexpr uint32_t kRequestMs = 5000;
/// Largest disc database reply accepted (each table is a few hundred kB).
constexpr uint64_t kMaxTableBytes = 32ULL * 1024 * 1024;
/// Members of the cached copy holding the two tables.
constexpr const wchar_t kCacheDiscsKey[] = L"discids";
constexpr const wchar_t kCachePlayersKey[] = L"playerids";

typedef std::map<uint32_t, std::string> NameTable;

/// Closes the client however the download ends.
struct ClientCloser
{
	kiv_client *pClient;
	~ClientCloser() { pClient->Close(); }
};

bool IsAborted(const HttpGetLimits &limits)
{
	return limits.pAbort && limits.pAbort->load();
}

/// Builds a table from a JSON object mapping decimal IDs to names, in
/// document order (a later duplicate wins; an ID of 0 is skipped). Throws
/// "Invalid JSON cast" for a reply of the wrong shape.
NameTable ReadNameTable(const kiv_json_ptr &root)
{
	NameTable table;
	for (const auto &member : AsObject(root)->GetMembers())
	{
		const uint32_t uId = StrToU(WStrToUtf8(member.first), 10);
		if (uId == 0) continue;
		table[uId] = WStrToUtf8(AsString(member.second)->GetValue());
	}
	return table;
}

/// Parses a downloaded table; false (nothing changed) when the text is not
/// JSON or not an object of strings.
bool ParseNameTable(const std::string &strText, NameTable &table)
{
	try
	{
		kiv_json_doc doc;
		kiv_json_ptr root = doc.Parse(strText.data(), strText.size());
		if (!root) return false;
		table = ReadNameTable(root);
		return true;
	}
	catch (const std::exception &)
	{
		return false;
	}
}

kiv_json_ptr TableToJson(const NameTable &table)
{
	std::shared_ptr<kiv_json_object> object = kiv_json_object::Create();
	for (const auto &entry : table)
		object->GetMembers().push_back(std::make_pair(Utf8ToWStr(UToStr(entry.first)),
		                                              kiv_json_string::Create(Utf8ToWStr(entry.second))));
	return object;
}

std::string DownloadToText(const std::string &strUrl, const std::atomic<bool> *pAbort)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::string strLastModified, strETag;
	HttpGetLimits limits;
	limits.uMaxBytes = kMaxTableBytes;
	limits.pAbort = pAbort;
	HttpGetToStream(strUrl, *stream, strLastModified, strETag, limits);
	stream->Seek(0, 0);
	return ReadAll(stream);
}

} // namespace

uint32_t HttpGetToStream(const std::string &strUrl, IBlockingStream &stream, std::string &strLastModified,
                         std::string &strETag, const HttpGetLimits &limits)
{
	// The deadline counts from here and covers everything: connect, request,
	// headers and body.
	const uint32_t uStart = GetTicks();
	auto checkStop = [&]()
	{
		if (IsAborted(limits)) throw std::runtime_error(WorkerMessage::kDownloadCancelled);
		if (GetElapsed(uStart) >= limits.uDeadlineMs)
			throw std::runtime_error(WorkerMessage::kDownloadTooSlow + strUrl);
	};

	std::string strHost, strPath;
	int iPort = 80;
	if (!net_split_url(strUrl, strHost, iPort, strPath))
		throw std::runtime_error(WorkerMessage::kConnectionFailed);

	std::shared_ptr<kiv_client> client = CreateClient();
	ClientCloser closer{client.get()};

	// Look the name up and connect, bounded as a whole (the system's own
	// time-outs are far longer than anyone waits for a start-up).
	std::string strAddress;
	if (!LookUpHost(strHost, strAddress,
	                [&]() {
		                return IsAborted(limits) ||
		                       GetElapsed(uStart) >= std::min(limits.uConnectMs, limits.uDeadlineMs);
	                }))
	{
		checkStop();
		throw std::runtime_error(WorkerMessage::kConnectionFailed);
	}
	checkStop();
	int iResult = client->Connect(strAddress, iPort, std::min(kPollMs, limits.uConnectMs));
	while (iResult == KIV_STREAM_TIMEOUT)
	{
		checkStop();
		const uint32_t uElapsed = GetElapsed(uStart);
		if (uElapsed >= limits.uConnectMs) throw std::runtime_error(WorkerMessage::kConnectionFailed);
		iResult = client->WaitConnect(std::min(kPollMs, limits.uConnectMs - uElapsed));
	}
	if (iResult != KIV_STREAM_OK) throw std::runtime_error(WorkerMessage::kConnectionFailed);

	// Every read and write of the HTTP client goes through a stream that
	// gives up when the download is cancelled or its deadline passes, so no
	// call below can outlast either, however the server trickles its bytes.
	std::shared_ptr<KivNetStream> netStream = client->CreateStream();
	std::shared_ptr<StoppableStream> guarded =
	    KivMakeShared<StoppableStream>(netStream.get(), limits.pAbort, uStart, limits.uDeadlineMs, kPollMs);
	// A failure of the guarded stream reports why it stopped, if it did.
	auto fail = [&](const char *szMessage)
	{
		checkStop();
		throw std::runtime_error(szMessage);
	};

	std::shared_ptr<Ikiv_http> http = CreateHttp(guarded.get(), kUserAgent);
	if (http->StartGet(strHost, strPath, true, kRequestMs, strLastModified, strETag) != 0)
		fail(WorkerMessage::kHttpGetFailed);

	const uint32_t uHeadersStart = GetTicks();
	while ((iResult = http->ReadHeaders(kPollMs)) == KIV_STREAM_TIMEOUT)
	{
		checkStop();
		if (GetElapsed(uHeadersStart) >= limits.uStallMs)
			throw std::runtime_error(WorkerMessage::kHeadersFailed);
	}
	if (iResult != KIV_STREAM_OK) fail(WorkerMessage::kHeadersFailed);

	const uint32_t uCode = http->GetResultCode();
	if (uCode == 304) return 304;
	if (uCode != 200) throw std::runtime_error(WorkerMessage::kHttpStatus + UToStr(uCode));

	const uint64_t uLength = http->GetContentLength();
	if (uLength > limits.uMaxBytes) throw std::runtime_error(WorkerMessage::kBodyTooLarge);
	strLastModified = http->GetLastModified();
	strETag = http->GetETag();

	// With a length, read exactly that many bytes; without one (or chunked),
	// read to the end of the body.
	unsigned char buffer[16384];
	uint64_t uReceived = 0;
	uint32_t uLastProgress = GetTicks();
	for (;;)
	{
		if (uLength != 0 && uReceived >= uLength) break;
		// Checked at every step, not only when nothing came: a server that
		// sends a byte now and then must not keep the download alive forever.
		checkStop();
		uint32_t uWant = sizeof(buffer);
		if (uLength != 0) uWant = static_cast<uint32_t>(std::min<uint64_t>(uWant, uLength - uReceived));
		uint32_t uGot = 0;
		iResult = http->ReadBody(buffer, uWant, &uGot, kPollMs);
		if (iResult == KIV_STREAM_CLOSED)
		{
			if (uLength != 0) fail(WorkerMessage::kBodyFailed);
			break;
		}
		if (iResult != KIV_STREAM_OK && iResult != KIV_STREAM_TIMEOUT) fail(WorkerMessage::kBodyFailed);
		if (uGot > 0)
		{
			if (uReceived + uGot > limits.uMaxBytes) throw std::runtime_error(WorkerMessage::kBodyTooLarge);
			if (stream.Write(buffer, uGot) != uGot) throw std::runtime_error(WorkerMessage::kWriteFailed);
			uReceived += uGot;
			uLastProgress = GetTicks();
			continue;
		}
		if (GetElapsed(uLastProgress) >= limits.uStallMs)
			throw std::runtime_error(WorkerMessage::kBodyFailed);
	}
	return 200;
}

void Worker::LoadDiscDatabase()
{
	try
	{
		const std::string strBase = m_pConfig->GetDiscDatabaseUrl();
		const std::string strDiscUrl = strBase + kDiscNamesPath;
		const std::string strPlayerUrl = strBase + kPlayerNamesPath;

		std::string strDiscText, strPlayerText;
		try
		{
			strDiscText = DownloadToText(strDiscUrl, &m_bQuit);
		}
		catch (const std::exception &)
		{
			// A download cut short because the program is ending is no failure.
			if (m_bQuit) return;
			AddError(WorkerMessage::kDownloadFailed + strDiscUrl);
			LoadCachedDiscDatabase();
			return;
		}
		if (m_bQuit) return;
		try
		{
			strPlayerText = DownloadToText(strPlayerUrl, &m_bQuit);
		}
		catch (const std::exception &)
		{
			// A download cut short because the program is ending is no failure.
			if (m_bQuit) return;
			AddError(WorkerMessage::kDownloadFailed + strPlayerUrl);
			LoadCachedDiscDatabase();
			return;
		}

		NameTable mapDiscs, mapPlayers;
		if (!ParseNameTable(strDiscText, mapDiscs) || !ParseNameTable(strPlayerText, mapPlayers))
		{
			AddError(WorkerMessage::kInvalidDatabase);
			LoadCachedDiscDatabase();
			return;
		}

		{
			auto lock = CreateThreadMutexSafe(m_pMutex);
			m_mapDiscNames = mapDiscs;
			m_mapPlayerNames = mapPlayers;
		}

		// Keep this pair of tables for starts without network.
		std::shared_ptr<kiv_json_object> cache = kiv_json_object::Create();
		cache->GetMembers().push_back(std::make_pair(std::wstring(kCacheDiscsKey), TableToJson(mapDiscs)));
		cache->GetMembers().push_back(
		    std::make_pair(std::wstring(kCachePlayersKey), TableToJson(mapPlayers)));
		const std::string strCacheText = kiv_json_doc().Serialize(cache);
		const std::wstring strCachePath =
		    m_pFileUtil->GetCacheFolder() + L"/" + Utf8ToWStr(kDiscDatabaseCacheName);
		KivReplaceFileAtomically(strCachePath, strCacheText);
	}
	catch (const std::exception &e)
	{
		// Whatever goes wrong here costs only the disc names; the worker
		// still becomes ready.
		AddError(std::string(WorkerMessage::kUnexpectedException) + e.what());
	}
}

bool Worker::LoadCachedDiscDatabase()
{
	try
	{
		const std::wstring strCachePath =
		    m_pFileUtil->GetCacheFolder() + L"/" + Utf8ToWStr(kDiscDatabaseCacheName);
		if (!m_pFileUtil->FileExists(strCachePath)) return false;
		const std::string strText = m_pFileUtil->ReadFile(strCachePath);
		kiv_json_doc doc;
		kiv_json_ptr root = doc.Parse(strText.data(), strText.size());
		if (!root) return false;
		const kiv_json_map mapMembers = AsObject(root)->GetMap();
		auto itDiscs = mapMembers.find(kCacheDiscsKey);
		auto itPlayers = mapMembers.find(kCachePlayersKey);
		if (itDiscs == mapMembers.end() || itPlayers == mapMembers.end()) return false;
		NameTable mapDiscs = ReadNameTable(itDiscs->second);
		NameTable mapPlayers = ReadNameTable(itPlayers->second);
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_mapDiscNames = mapDiscs;
		m_mapPlayerNames = mapPlayers;
		return true;
	}
	catch (const std::exception &)
	{
		// A damaged cached copy is simply not used.
		return false;
	}
}
