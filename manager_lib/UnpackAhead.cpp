/*
 * Unpacks a zip archive's file entries on one or more threads, ahead of the reader that calls
 * Next. Each thread has its own archive handle, its own buffers and its own queue. File entries
 * are dealt out in turn, so a reader walking the list in order finds each piece at the front of
 * the owning thread's queue. One mutex guards every queue, free list and flag; cvFree wakes a
 * thread waiting for a buffer, and m_cvReady wakes Next. Start must come before Next, and Stop
 * joins all threads before Start reuses the buffers.
 */
#include "UnpackAhead.h"

#include <chrono>
#include <functional>
#include <stdexcept>

namespace
{
/// Waits are sliced, so no wait outlasts a stop by more than this.
const std::chrono::milliseconds kWaitSlice(100);
const char kOutOfOrder[] = "the archive's entries were asked for out of order";
} // namespace

UnpackAhead::UnpackAhead(size_t chunkSize, size_t chunks, size_t threads)
    : m_stChunkSize(chunkSize), m_stChunks(chunks)
{
	// A thread count of zero becomes one, so the owner modulo in Start never divides by zero.
	for (size_t i = 0; i < (threads > 0 ? threads : 1); ++i)
		m_lstUnpackers.push_back(std::unique_ptr<Unpacker>(new Unpacker));
}

UnpackAhead::~UnpackAhead()
{
	Stop();
}

bool UnpackAhead::Start(const std::string &package, const std::vector<KivZipEntry> &entries)
{
	// Earlier threads are joined first, so the buffers, queues and flags below are reset with no
	// thread still using them.
	Stop();
	for (std::unique_ptr<Unpacker> &pUnpacker : m_lstUnpackers)
		if (!pUnpacker->zip.Open(package)) return false;
	m_lstEntries = entries;
	// The file entries are dealt out in turn.
	m_lstOwner.assign(entries.size(), 0);
	size_t stFiles = 0;
	for (size_t i = 0; i < entries.size(); ++i)
		if (!entries[i].IsFolder()) m_lstOwner[i] = stFiles++ % m_lstUnpackers.size();
	m_pInUse = nullptr;
	m_pInUseOwner = nullptr;
	// Cleared only after the old threads have been joined, so none of them can miss the stop.
	m_bStop = false;
	for (size_t k = 0; k < m_lstUnpackers.size(); ++k)
	{
		Unpacker &unpacker = *m_lstUnpackers[k];
		unpacker.buffers.resize(m_stChunks);
		unpacker.lstFree.clear();
		for (std::vector<char> &buffer : unpacker.buffers)
			unpacker.lstFree.push_back(&buffer);
		unpacker.queue.clear();
		unpacker.bEnded = false;
		unpacker.pFailure = nullptr;
		unpacker.thread = std::thread(&UnpackAhead::Unpack, this, std::ref(unpacker), k);
	}
	return true;
}

void UnpackAhead::Stop()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_bStop = true;
	}
	for (std::unique_ptr<Unpacker> &pUnpacker : m_lstUnpackers)
		pUnpacker->cvFree.notify_all();
	for (std::unique_ptr<Unpacker> &pUnpacker : m_lstUnpackers)
		if (pUnpacker->thread.joinable()) pUnpacker->thread.join();
}

std::vector<char> *UnpackAhead::TakeFreeBuffer(Unpacker &unpacker)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	// The wait is sliced. A stop takes priority even when a buffer is free, so the thread ends
	// without making another piece.
	while (!m_bStop && unpacker.lstFree.empty())
		unpacker.cvFree.wait_for(lock, kWaitSlice);
	if (m_bStop) return nullptr;
	std::vector<char> *pBuffer = unpacker.lstFree.back();
	unpacker.lstFree.pop_back();
	return pBuffer;
}

void UnpackAhead::Unpack(Unpacker &unpacker, size_t stMine)
{
	try
	{
		bool bDone = false; // stopped, or an entry failed
		for (size_t stIndex = 0; stIndex < m_lstEntries.size() && !bDone; ++stIndex)
		{
			const KivZipEntry &entry = m_lstEntries[stIndex];
			if (entry.IsFolder() || m_lstOwner[stIndex] != stMine) continue;
			KivZipEntryReader reader(unpacker.zip.Get(), entry);
			for (;;)
			{
				std::vector<char> *pBuffer = TakeFreeBuffer(unpacker);
				if (!pBuffer)
				{
					bDone = true;
					break;
				}
				// Buffers get their full size on first use and then keep it.
				if (pBuffer->size() != m_stChunkSize) pBuffer->resize(m_stChunkSize);
				Piece piece;
				piece.index = stIndex;
				piece.pBuffer = pBuffer;
				piece.result = reader.Read(pBuffer->data(), pBuffer->size(), piece.size);
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					unpacker.queue.push_back(piece);
				}
				m_cvReady.notify_all();
				// A failing piece is queued like any other, so Next hands the entry's failure to
				// the reader. A size of 0 marks the end of an entry.
				if (piece.result != KivZipReadResult::Ok) bDone = true;
				if (bDone || piece.size == 0) break;
			}
		}
	}
	catch (...)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Anything thrown, such as a failed allocation, is kept so that Next can rethrow it on the
		// reader's thread.
		unpacker.pFailure = std::current_exception();
	}
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Set on every exit path, so Next stops waiting for pieces from this thread.
		unpacker.bEnded = true;
	}
	m_cvReady.notify_all();
}

KivZipReadResult UnpackAhead::Next(size_t index, const char *&data, size_t &size)
{
	if (index >= m_lstEntries.size() || m_lstEntries[index].IsFolder()) throw std::logic_error(kOutOfOrder);
	Unpacker &unpacker = *m_lstUnpackers[m_lstOwner[index]];
	std::unique_lock<std::mutex> lock(m_mutex);
	// The buffer handed out last is returned only now, which keeps its data valid until this call.
	if (m_pInUse)
	{
		m_pInUseOwner->lstFree.push_back(m_pInUse);
		m_pInUseOwner->cvFree.notify_one();
		m_pInUse = nullptr;
		m_pInUseOwner = nullptr;
	}
	// A thread only waits for its own free buffers, and those are in its
	// queue (in the order asked for) or were just given back, so this wait
	// ends.
	while (unpacker.queue.empty() && !unpacker.bEnded)
		m_cvReady.wait_for(lock, kWaitSlice);
	if (unpacker.queue.empty())
	{
		// An empty queue on an ended thread means it threw, or it stopped after a failing entry
		// and will never produce this one.
		if (unpacker.pFailure) std::rethrow_exception(unpacker.pFailure);
		throw std::logic_error(kOutOfOrder);
	}
	const Piece piece = unpacker.queue.front();
	// On a mismatch the piece stays queued and the call throws.
	if (piece.index != index) throw std::logic_error(kOutOfOrder);
	unpacker.queue.pop_front();
	m_pInUse = piece.pBuffer;
	m_pInUseOwner = &unpacker;
	data = piece.pBuffer->data();
	size = piece.size;
	return piece.result;
}
