#include "UnpackAhead.h"

#include <chrono>
#include <stdexcept>

namespace
{
/// Waits are sliced, so no wait outlasts a stop by more than this.
const std::chrono::milliseconds kWaitSlice(100);
} // namespace

UnpackAhead::UnpackAhead(size_t chunkSize, size_t chunks) : m_stChunkSize(chunkSize), m_buffers(chunks) {}

UnpackAhead::~UnpackAhead()
{
	Stop();
}

bool UnpackAhead::Start(const std::string &package, const std::vector<KivZipEntry> &entries)
{
	Stop();
	if (!m_zip.Open(package)) return false;
	m_lstEntries = entries;
	m_queue.clear();
	m_lstFree.clear();
	for (std::vector<char> &buffer : m_buffers)
		m_lstFree.push_back(&buffer);
	m_pInUse = nullptr;
	m_bStop = false;
	m_bEnded = false;
	m_pFailure = nullptr;
	m_thread = std::thread(&UnpackAhead::Unpack, this);
	return true;
}

void UnpackAhead::Stop()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_bStop = true;
	}
	m_cvFree.notify_all();
	if (m_thread.joinable()) m_thread.join();
}

std::vector<char> *UnpackAhead::TakeFreeBuffer()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	while (!m_bStop && m_lstFree.empty())
		m_cvFree.wait_for(lock, kWaitSlice);
	if (m_bStop) return nullptr;
	std::vector<char> *pBuffer = m_lstFree.back();
	m_lstFree.pop_back();
	return pBuffer;
}

void UnpackAhead::Hand(const Piece &piece)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_queue.push_back(piece);
	}
	m_cvReady.notify_one();
}

void UnpackAhead::Unpack()
{
	try
	{
		bool bDone = false; // stopped, or an entry failed
		for (size_t stIndex = 0; stIndex < m_lstEntries.size() && !bDone; ++stIndex)
		{
			const KivZipEntry &entry = m_lstEntries[stIndex];
			if (entry.IsFolder()) continue;
			KivZipEntryReader reader(m_zip.Get(), entry);
			for (;;)
			{
				std::vector<char> *pBuffer = TakeFreeBuffer();
				if (!pBuffer)
				{
					bDone = true;
					break;
				}
				if (pBuffer->size() != m_stChunkSize) pBuffer->resize(m_stChunkSize);
				Piece piece;
				piece.index = stIndex;
				piece.pBuffer = pBuffer;
				piece.result = reader.Read(pBuffer->data(), pBuffer->size(), piece.size);
				Hand(piece);
				if (piece.result != KivZipReadResult::Ok) bDone = true;
				if (bDone || piece.size == 0) break;
			}
		}
	}
	catch (...)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_pFailure = std::current_exception();
	}
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_bEnded = true;
	}
	m_cvReady.notify_all();
}

KivZipReadResult UnpackAhead::Next(size_t index, const char *&data, size_t &size)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	if (m_pInUse)
	{
		m_lstFree.push_back(m_pInUse);
		m_pInUse = nullptr;
		m_cvFree.notify_one();
	}
	// The thread always moves on (it only waits for free buffers, and one
	// was just given back), so this wait ends.
	while (m_queue.empty() && !m_bEnded)
		m_cvReady.wait_for(lock, kWaitSlice);
	if (m_queue.empty())
	{
		if (m_pFailure) std::rethrow_exception(m_pFailure);
		throw std::logic_error("the archive's entries were asked for out of order");
	}
	const Piece piece = m_queue.front();
	if (piece.index != index) throw std::logic_error("the archive's entries were asked for out of order");
	m_queue.pop_front();
	m_pInUse = piece.pBuffer;
	data = piece.pBuffer->data();
	size = piece.size;
	return piece.result;
}
