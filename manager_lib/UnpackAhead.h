#pragma once

// Unpacking a zip archive's files on a thread of its own, ahead of the one
// that writes them: inflating (and checking) the next entries takes one core
// while the writer waits on the drive.

#include "kiv_zip.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Unpacks the file entries of a list (folders are passed over) on threads
/// it owns, each with its own handle of the archive, taking the entries in
/// turn; the pieces are handed on in archive order. Each thread has a fixed
/// set of buffers: at most `chunks` pieces of `chunkSize` bytes are ready per
/// thread, so memory stays bounded however far the writer falls behind. A
/// thread stops at its first failing entry; all are stopped and joined by
/// Stop and the destructor.
class UnpackAhead
{
public:
	/// Nothing runs yet; `threads` threads will run (at least one).
	UnpackAhead(size_t chunkSize, size_t chunks, size_t threads);
	/// Stops and joins the threads.
	~UnpackAhead();
	UnpackAhead(const UnpackAhead &) = delete;
	UnpackAhead &operator=(const UnpackAhead &) = delete;

	/// Opens the archive at `package` once for each thread (false when it
	/// cannot be opened; nothing is started then) and starts unpacking the
	/// file entries of `entries`, which must have been listed from it.
	bool Start(const std::string &package, const std::vector<KivZipEntry> &entries);

	/// The next piece of the entry at `index` in the list, which must be the
	/// next file entry in order, waiting for it to be unpacked: Ok with
	/// `size` bytes at `data`, valid until the next call; Ok with a size of 0
	/// when the entry is complete (its size and CRC-32 matched); or the
	/// entry's failure (its data handed on before must be thrown away).
	/// Rethrows what ended a thread unexpectedly (memory ran out); throws
	/// std::logic_error for an entry asked for out of order.
	KivZipReadResult Next(size_t index, const char *&data, size_t &size);

	/// Stops and joins the threads (at once: they check between pieces).
	void Stop();

private:
	struct Piece
	{
		size_t index = 0;
		KivZipReadResult result = KivZipReadResult::Ok;
		size_t size = 0;
		std::vector<char> *pBuffer = nullptr;
	};

	/// One unpacking thread: its archive handle, its buffers, and the pieces
	/// it made that were not taken yet.
	struct Unpacker
	{
		KivZipArchive zip;
		std::vector<std::vector<char>> buffers;
		std::vector<std::vector<char> *> lstFree;
		std::deque<Piece> queue;
		bool bEnded = false;
		std::exception_ptr pFailure;
		std::condition_variable cvFree; ///< a buffer came free, or a stop was asked
		std::thread thread;
	};

	void Unpack(Unpacker &unpacker, size_t stFirst);
	std::vector<char> *TakeFreeBuffer(Unpacker &unpacker);

	const size_t m_stChunkSize;
	const size_t m_stChunks;
	std::vector<std::unique_ptr<Unpacker>> m_lstUnpackers;
	std::vector<KivZipEntry> m_lstEntries;
	/// For each entry, the unpacker that takes it.
	std::vector<size_t> m_lstOwner;

	std::mutex m_mutex;
	std::condition_variable m_cvReady; ///< a piece was handed, or a thread ended
	Unpacker *m_pInUseOwner = nullptr; ///< whose buffer the last Next handed out
	std::vector<char> *m_pInUse = nullptr;
	bool m_bStop = false;
};
